/*
 * Settles what a download group needs before it transfers anything. create_translator_config picks
 * the endpoint, token and headers, asking the token route over the network only when no endpoint
 * was given, and hands them on as a SessionContext. TranslatorConfig::create then sorts the
 * endpoint as local, in-memory or remote, makes the matching base folders and works out the shard
 * paths beneath them. Errors from the client and from the folders both reach the caller as
 * VekError.
 */
#include "vek/data/translator_config.h"

#include <fmt/format.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "urn/unicode.h"
#include "vek/client/http_client_builder.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"
#include "vek/core/make_directories.h"
#include "vek/data/api_client_failure.h"
#include "vek/runtime/cache_dir.h"
#include "vek/runtime/logging.h"

namespace vek::data {
namespace {

namespace logging = runtime::logging;

constexpr std::string_view kMemoryEndpoint = "memory://";
// Limits both halves of a remote cache folder's name: the code points taken from the endpoint and
// the characters kept of its hash. Another value gives endpoints new folder names, so caches
// already on disk would no longer be found.
constexpr size_t kNameChars = 16;

common::Result<void, DataError> create_dir(const std::filesystem::path& dir) {
  // The cache's folders are every user's of a cache that users share.
  if (auto made = core::make_directories(dir, core::FolderAccess::kSharersOfParent); !made.ok()) {
    return common::err(DataError(std::move(made).error()));
  }
  return {};
}

// Shared by the three ways the token route can fail below: building its client, fetching, and an
// answer with an unusable endpoint.
VekError client_rule(api::ClientError error) {
  return ApiClientFailure(std::move(error)).to_vek_error();
}

// Whether `endpoint` begins with the scheme "http://" or "https://", in any letter case.
bool is_http_endpoint(std::string_view endpoint) {
  auto has_scheme = [&](std::string_view scheme) {
    if (endpoint.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = endpoint[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return has_scheme("http://") || has_scheme("https://");
}

}  // namespace

std::optional<std::string> SessionContext::local_path(const config::VekConfig& config) const {
  const std::string& scheme = config.data.local_cas_scheme;
  if (!endpoint.starts_with(scheme)) {
    return std::nullopt;
  }
  return endpoint.substr(scheme.size());
}

std::filesystem::path compute_cache_path(const std::filesystem::path& root,
                                         std::string_view endpoint) {
  std::string name;
  size_t pos = 0;
  // Counts code points, not bytes: next_code_point moves `pos` past a whole sequence, so a name of
  // 16 characters can be longer than 16 bytes. A short endpoint ends the loop early; "ab-1/c"
  // gives "ab_1_c".
  for (size_t taken = 0; taken < kNameChars && pos < endpoint.size(); ++taken) {
    const size_t start = pos;
    const char32_t c = urn::unicode::next_code_point(endpoint, pos);
    // A replacement character whose source bytes are not its own encoding stands for bytes that
    // did not decode. Those become "_", so that malformed bytes are not copied into a folder name.
    const bool replaced =
        c == urn::unicode::kReplacementCharacter && endpoint.substr(start, pos - start) != "\uFFFD";
    if (!replaced && (urn::unicode::is_alphabetic(c) || urn::unicode::is_numeric(c))) {
      name.append(endpoint.substr(start, pos - start));
    } else {
      name += '_';
    }
  }
  // The hash covers the whole endpoint, so endpoints that share their first 16 characters, or
  // differ there only in punctuation, still get different folders.
  const std::string hash = core::compute_data_hash(endpoint).base64().substr(0, kNameChars);
  return root / (name + "-" + hash);
}

common::Result<TranslatorConfig, DataError> TranslatorConfig::create(
    const runtime::VekContext& context, SessionContext session) {
  const config::VekConfig& config = *context.config;
  const std::string& shard_dir = config.shard.cache_subdir;
  const std::string& session_dir = config.session.dir_name;
  // Kept as a lambda so that the root is looked up only in the branches that use it; a local
  // endpoint never asks for the Vek cache root.
  auto root = [&]() -> std::filesystem::path {
    return session.cache_dir ? std::filesystem::path(*session.cache_dir)
                             : runtime::vek_cache_root();
  };

  std::filesystem::path shard_cache;
  std::filesystem::path shard_session;
  if (std::optional<std::string> local = session.local_path(config)) {
    const std::filesystem::path base = std::filesystem::path(*local) / "vek";
    if (auto made = create_dir(base); !made) return common::err(std::move(made).error());
    shard_cache = base / shard_dir;
    shard_session = base / session_dir;
  } else if (session.endpoint == kMemoryEndpoint) {
    const std::filesystem::path base = root() / "memory";
    if (auto made = create_dir(base); !made) return common::err(std::move(made).error());
    shard_cache = base / shard_dir;
    shard_session = base / session_dir;
  } else {
    const std::filesystem::path base = compute_cache_path(root(), session.endpoint);
    const std::filesystem::path staging = base / config.data.staging_subdir;
    if (auto made = create_dir(base); !made) return common::err(std::move(made).error());
    if (auto made = create_dir(staging); !made) return common::err(std::move(made).error());
    shard_cache = base / shard_dir;
    shard_session = staging / session_dir;
  }

  // Has to come before the return, which moves the session and both paths away.
  logging::log_event(logging::Level::kInfo, {{"message", "TranslatorConfig initialized"},
                                             {"endpoint", session.endpoint},
                                             {"session_id", session.session_id},
                                             {"shard_cache", shard_cache.string()},
                                             {"shard_session", shard_session.string()}});
  return TranslatorConfig{std::move(session), std::move(shard_cache), std::move(shard_session),
                          context};
}

common::Result<std::shared_ptr<const TranslatorConfig>, VekError> create_translator_config(
    AuthOptions options, const GroupSession& session, const TokenRouteFactory& make_route) {
  const runtime::VekContext& context = session.context;
  const std::string session_id = utils::uuid_text(session.session_id);

  std::shared_ptr<client::TokenRefresher> refresher;
  std::optional<RouteToken> fetched;
  if (options.token_refresh_route) {
    auto route_headers =
        std::make_shared<const http::HeaderList>(std::move(options.token_refresh_route->headers));
    auto route_client = client::build_http_client(context, session_id, std::nullopt, route_headers);
    if (!route_client.ok()) return common::err(client_rule(std::move(route_client).error()));
    TokenRoute route =
        make_route(options.token_refresh_route->url, context, std::move(route_client).value());
    refresher = std::move(route.refresher);
    // The route is set up even when the endpoint is given, because its refresher is still wanted
    // for later renewals; only the fetch is skipped.
    if (!options.endpoint) {
      auto first = route.fetch();
      if (!first.ok()) return common::err(client_rule(std::move(first).error()));
      fetched = std::move(first).value();
      // An endpoint from the network names a remote service; a local directory or the
      // in-memory store is chosen by local configuration alone.
      if (!is_http_endpoint(fetched->cas_url)) {
        return common::err(client_rule(api::ClientError::InvalidResponse{
            fmt::format("the token route's CAS endpoint must be an http or https URL, got {}",
                        fetched->cas_url)}));
      }
    }
  }

  // `fetched` is set only when no endpoint was given, so the route's answer can never override the
  // caller's choice.
  std::string endpoint = options.endpoint ? std::move(*options.endpoint)
                         : fetched        ? fetched->cas_url
                                          : context.config->data.default_cas_endpoint;
  std::optional<std::string> token;
  std::optional<uint64_t> expiry;
  // Token and expiry are taken from the same source, never mixed. When the caller gave a token, a
  // fetched one is dropped and only the fetched endpoint is used.
  if (options.token_info) {
    token = std::move(options.token_info->token);
    expiry = options.token_info->expiry;
  } else if (fetched) {
    token = std::move(fetched->access_token);
    expiry = fetched->exp;
  }
  std::optional<client::AuthConfig> auth =
      client::AuthConfig::maybe_new(std::move(token), expiry, std::move(refresher));

  std::shared_ptr<const http::HeaderList> custom_headers;
  if (options.custom_headers) {
    custom_headers = std::make_shared<const http::HeaderList>(std::move(*options.custom_headers));
  }

  // Filled by position, so the values must follow the order of the fields in SessionContext.
  SessionContext session_context{std::move(endpoint), {std::string()},   std::move(auth),
                                 session_id,          session.cache_dir, std::move(custom_headers)};
  auto config = TranslatorConfig::create(context, std::move(session_context));
  if (!config.ok()) return common::err(VekError::from_data_error(std::move(config).error()));
  return std::make_shared<const TranslatorConfig>(std::move(config).value());
}

}  // namespace vek::data
