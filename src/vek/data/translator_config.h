// The settings one download group resolves once before it downloads: the CAS
// endpoint, its authentication, the session id and extra headers
// (SessionContext), and where the endpoint's shard caches live on disk
// (TranslatorConfig).
//
// Both are immutable once made and shared by the group's download session.
// TranslatorConfig::create creates the endpoint's cache directory (and the
// staging directory of a remote endpoint) but never the shard directories
// themselves; nothing is removed when the configuration goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/headers.h"
#include "vek/api/client_error.h"
#include "vek/client/auth_config.h"
#include "vek/client/middleware.h"
#include "vek/data/auth_options.h"
#include "vek/data/data_error.h"
#include "vek/data/vek_error.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/utils/uuid_v7.h"

namespace vek::data {

struct SessionContext {
  // A local directory (after the configured local CAS scheme), exactly
  // "memory://", or the URL of a remote CAS service.
  std::string endpoint;
  // Carried along; the download path does not read it.
  std::vector<std::string> prefixes;
  std::optional<client::AuthConfig> auth;
  // Lower-case hyphenated UUID, sent with every CAS request.
  std::string session_id;
  // Replaces the Vek cache root when set.
  std::optional<std::string> cache_dir;
  std::shared_ptr<const http::HeaderList> custom_headers;

  // The rest of `endpoint` after the configured local CAS scheme (byte-exact,
  // case-sensitive; possibly empty); none when it does not begin with it.
  std::optional<std::string> local_path(const config::VekConfig& config) const;
};

struct TranslatorConfig {
  SessionContext session;
  std::filesystem::path shard_cache;
  std::filesystem::path shard_session;
  runtime::VekContext context;

  // Derives the cache directories from the endpoint and creates the endpoint's
  // directory with its missing parents (permissions 0777 less the umask).
  // Local endpoint: <path>/vek holds "shard-cache" and "shard-session" (the
  // cache root is not used). "memory://": <root>/memory holds both. Otherwise:
  // compute_cache_path(root, endpoint) holds the shard cache and the staging
  // directory, which holds the session directory. The root is the session's
  // cache_dir, else the Vek cache root. A directory that cannot be created
  // gives DataError::Io.
  static common::Result<TranslatorConfig, DataError> create(const runtime::VekContext& context,
                                                            SessionContext session);
};

// The cache directory of a remote endpoint: root / "{name}-{hash}", name being
// the endpoint's first 16 characters with every character that is not
// alphanumeric (in the Unicode sense) replaced by "_", hash the first 16
// characters of the base64 text of the endpoint's data hash.
std::filesystem::path compute_cache_path(const std::filesystem::path& root,
                                         std::string_view endpoint);

// What the token route answers: the CAS endpoint and a token for it.
struct RouteToken {
  std::string cas_url;
  uint64_t exp = 0;
  std::string access_token;
};

// A group's token route: the refresher its CAS client renews tokens through,
// and the one fetch (retried as the route's client decides) of a first token
// and the endpoint.
struct TokenRoute {
  std::shared_ptr<client::TokenRefresher> refresher;
  std::function<common::Result<RouteToken, api::ClientError>()> fetch;
};

// Makes the token route over `url` for a context and the route's HTTP client.
using TokenRouteFactory = std::function<TokenRoute(
    const std::string& url, const runtime::VekContext& context, client::ClientWithMiddleware)>;

// The session a group belongs to, as far as its configuration is concerned.
struct GroupSession {
  runtime::VekContext context;
  utils::UuidBytes session_id{};
  std::optional<std::string> cache_dir;
};

// Resolves `options` for a group of `session`: with a token route, builds the
// route's client (session id and the route's headers, no authentication) and
// its token route with `make_route`; without an endpoint, fetches the endpoint
// and (unless a token is given) the token from the route once. The endpoint is
// then the given one, else the fetched one, else the configured default; the
// token the given one, else the fetched one. Client failures become VekError
// by the client rule, directory failures VekError::Io. Blocks while it waits
// for the route.
common::Result<std::shared_ptr<const TranslatorConfig>, VekError> create_translator_config(
    AuthOptions options, const GroupSession& session, const TokenRouteFactory& make_route);

}  // namespace vek::data
