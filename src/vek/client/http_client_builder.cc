/*
 * Assembles ready-to-use HTTP clients from a base client, which holds the transport and default
 * headers, and a middleware chain made afresh for each build. The ordinary path computes a tag
 * from the socket path and headers, then looks in a one-entry cache kept in VekCommon and builds
 * only when the tag differs. Uploads without a read time-out bypass that cache. The cache entry is
 * guarded by its own mutex, while the remaining helpers work on their arguments alone.
 */
#include "vek/client/http_client_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "vek/client/auth_middleware.h"
#include "vek/client/cas_middlewares.h"
#include "vek/runtime/error_printer.h"
#include "vek/runtime/logging.h"

namespace vek::client {

namespace logging = runtime::logging;

namespace {

constexpr std::string_view kSharedClientEntry = "vek_client::shared_base_http_client";

// Holds one client with the tag it was built for. The mutex covers both, so a reader can't pair a
// new tag with an old client.
struct SharedClientSlot {
  std::mutex mu;
  std::optional<std::pair<std::string, BaseClient>> stored;
};

// Folds only A to Z, whatever the locale, which is enough for header names; other bytes pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// FNV-1a, 64 bits.
struct Hasher {
  uint64_t h = 0xcbf29ce484222325ULL;
  void bytes(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  }
  // Feeds the lowest byte first, so the hash doesn't depend on the machine's byte order: 258 goes
  // in as 2, 1 and then six zeros.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      unsigned char c = static_cast<unsigned char>(v >> (8 * i));
      bytes(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
};

// The caller's path wins over the configured one; an empty result means TCP.
std::optional<std::string> socket_in_force(const config::VekConfig& config,
                                           const std::optional<std::string>& socket_path) {
  return socket_path ? socket_path : config.client.unix_socket_path;
}

// Renders headers for the log. The name is lower-cased before the comparison, so "Authorization"
// is redacted just like "authorization"; the value of a redacted header never enters the text.
std::string redacted_headers_text(const CustomHeaders& headers) {
  if (!headers) return "None";
  std::string out = "{";
  bool first = true;
  for (const http::HeaderField& f : headers->fields()) {
    std::string name = lower(f.name);
    bool secret = name == "authorization" || name == "cookie" || name == "set-cookie";
    out += first ? "" : ", ";
    first = false;
    out += logging::quoted(name) + ": " + logging::quoted(secret ? "[REDACTED]" : f.value);
  }
  return out + "}";
}

// The order here is the order in which a request passes. The URL rewrite comes first so that later
// middlewares see the final URL, and logging comes after authentication and before the session
// header. The rewrite depends on the path the caller passed, not on the configured one.
std::vector<std::shared_ptr<Middleware>> chain(const std::optional<AuthConfig>& auth_config,
                                               std::string_view session_id,
                                               const std::optional<std::string>& socket_path) {
  std::vector<std::shared_ptr<Middleware>> out;
  if (socket_path) out.push_back(std::make_shared<HttpsToHttpMiddleware>());
  if (auth_config) out.push_back(std::make_shared<AuthMiddleware>(*auth_config));
  out.push_back(std::make_shared<LoggingMiddleware>());
  if (!session_id.empty())
    out.push_back(std::make_shared<SessionMiddleware>(std::string(session_id)));
  return out;
}

void note_auth(const std::optional<AuthConfig>& auth_config, const error_printer::SourceLocation& caller) {
  if (!auth_config) error_printer::detail::log_none_event("CAS auth disabled", caller);
}

// The longest wait for data on an open connection, from the configuration. A
// zero wait would fail every request before its answer could arrive: it is
// raised to the smallest that can work.
std::chrono::milliseconds read_timeout_of(const config::VekConfig& config) {
  constexpr std::chrono::milliseconds kSmallestReadTimeout{1000};
  constexpr std::chrono::milliseconds kLargestReadTimeout = std::chrono::hours(24 * 365);
  const auto configured = config.client.read_timeout.to_chrono();
  if (configured <= std::chrono::milliseconds::zero()) return kSmallestReadTimeout;
  if (configured >= kLargestReadTimeout) return kLargestReadTimeout;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(configured),
                  std::chrono::milliseconds(1));
}

// Shared by the cached and the uncached path. The headers are only attached to the result; they
// are merged into a request when it is sent.
common::Result<BaseClient, http::TransportError> build_base(
    const config::VekConfig& config, const std::optional<std::string>& socket_path,
    const CustomHeaders& custom_headers, bool with_read_timeout) {
  if (socket_in_force(config, socket_path)) {
    // The HTTP layer connects over TCP only; sending elsewhere than asked would
    // be worse than refusing.
    return common::err(http::TransportError{http::TransportError::Kind::Build,
                                            "Unix domain socket transport is not available"});
  }
  http::ClientOptions options = http::ClientOptions::defaults();
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      config.client.connect_timeout.to_chrono());
  // Without the flag, the read time-out stays whatever the default options hold.
  if (with_read_timeout) options.read_timeout = read_timeout_of(config);
  auto client = http::Client::create(std::move(options));
  if (!client.ok()) return common::err(std::move(client).error());
  return BaseClient{std::make_shared<const http::Client>(std::move(client).value()),
                    custom_headers};
}

}  // namespace

// The result is part of the cache key, so anything that changes what is sent must change it.
// Values are hashed with their case kept, names without. A null list gives an empty tag, whereas a
// list with no fields still gives 16 digits, so the two count as different clients.
std::string headers_tag(const CustomHeaders& headers) {
  if (!headers) return {};
  std::vector<const http::HeaderField*> sorted;
  for (const http::HeaderField& f : headers->fields()) sorted.push_back(&f);
  // The sort must be stable: repeated fields keep their relative order, and swapping two values of
  // one name gives another tag.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return lower(a->name) < lower(b->name); });
  Hasher h;
  h.u64(sorted.size());
  for (const http::HeaderField* f : sorted) {
    h.bytes(lower(f->name));
    // The separator ends the name and the length precedes the value, so bytes can't shift between
    // neighbours: name "ab" with value "c" is fed differently from name "a" with value "bc".
    h.bytes("\xff");
    h.u64(f->value.size());
    h.bytes(f->value);
  }
  return fmt::format("{:016x}", h.h);
}

// Without a socket and headers this is "tcp|". Time-outs are not part of the tag.
std::string client_tag(const std::optional<std::string>& socket_path_in_force,
                       const CustomHeaders& headers) {
  return socket_path_in_force.value_or("tcp") + "|" + headers_tag(headers);
}

common::Result<BaseClient, http::TransportError> http_client_raw(
    const config::VekConfig& config, const std::optional<std::string>& socket_path,
    const CustomHeaders& custom_headers) {
  return build_base(config, socket_path, custom_headers, /*with_read_timeout=*/true);
}

// Only the latest tag is kept, so asking for tags A, B, A in turn builds three times. A replaced
// client lives on for as long as earlier callers hold their copies, since BaseClient shares its
// transport by pointer.
common::Result<BaseClient, runtime::RuntimeError> get_or_create_http_client(
    runtime::VekCommon& common, const std::string& tag,
    const std::function<common::Result<BaseClient, http::TransportError>()>& create) {
  auto slot = common.cache_get_or_create<std::shared_ptr<SharedClientSlot>>(
      kSharedClientEntry, [] { return std::make_shared<SharedClientSlot>(); });
  // Held while create() runs, so that waiting callers find the finished client. create() must
  // therefore not call back into this function with the same VekCommon, or it would deadlock.
  std::lock_guard lock(slot->mu);
  if (slot->stored && slot->stored->first == tag) return slot->stored->second;
  auto built = create();
  // A failed build leaves the slot as it was: the client stored for another tag stays usable, and
  // the next call for this tag tries again.
  if (!built.ok()) {
    return common::err(runtime::RuntimeError::http_client_error(built.error().to_string()));
  }
  slot->stored.emplace(tag, built.value());
  return std::move(built).value();
}

// Only the base client is shared between builds; authentication and session belong to the chain,
// so clients with different credentials can use one transport. The missing-authentication event is
// logged before anything can fail.
common::Result<ClientWithMiddleware, ClientError> build_auth_http_client(
    const runtime::VekContext& context, const std::optional<AuthConfig>& auth_config,
    std::string_view session_id, const std::optional<std::string>& socket_path,
    const CustomHeaders& custom_headers, error_printer::SourceLocation caller) {
  note_auth(auth_config, caller);
  const config::VekConfig& config = *context.config;
  std::optional<std::string> in_force = socket_in_force(config, socket_path);
  std::string tag = client_tag(in_force, custom_headers);
  // The lambda captures by reference, which is fine because it is called, if at all, before this
  // call returns.
  auto base = get_or_create_http_client(
      *context.common, tag, [&] { return http_client_raw(config, socket_path, custom_headers); });
  if (!base.ok()) return common::err(
        ClientError(ClientError::InternalError{{base.error().to_string(), {}}}));
  if (in_force) {
    logging::log_event(
        logging::Level::kInfo,
        {{"message", "HTTP client configured with Unix socket"}, {"socket_path", *in_force}});
  } else {
    std::string idle = config::duration_debug(config.client.idle_connection_timeout);
    std::string max_idle = std::to_string(config.client.max_idle_connections);
    std::string headers = redacted_headers_text(custom_headers);
    logging::log_event(logging::Level::kInfo, {{"message", "HTTP client configured"},
                                               {"idle_timeout", idle},
                                               {"max_idle_connections", max_idle},
                                               {"custom_headers", headers}});
  }
  return ClientWithMiddleware(std::move(base).value(), chain(auth_config, session_id, socket_path));
}

// Passes its own caller on, so the "CAS auth disabled" event names the code that asked for the
// client and not this wrapper.
common::Result<ClientWithMiddleware, ClientError> build_http_client(
    const runtime::VekContext& context, std::string_view session_id,
    const std::optional<std::string>& socket_path, const CustomHeaders& custom_headers,
    error_printer::SourceLocation caller) {
  return build_auth_http_client(context, std::nullopt, session_id, socket_path, custom_headers,
                                caller);
}

common::Result<ClientWithMiddleware, ClientError> build_auth_http_client_no_read_timeout(
    const runtime::VekContext& context, const std::optional<AuthConfig>& auth_config,
    std::string_view session_id, const std::optional<std::string>& socket_path,
    const CustomHeaders& custom_headers, error_printer::SourceLocation caller) {
  note_auth(auth_config, caller);
  // Built directly and not through the shared slot: the tag doesn't record the read time-out, so a
  // shared client could be handed to callers expecting the other behaviour.
  auto base = build_base(*context.config, socket_path, custom_headers,
                         /*with_read_timeout=*/false);
  if (!base.ok()) return common::err(
        ClientError::from_request_failure(api::RequestFailure::from_transport(base.error(), {})));
  std::string connect = config::duration_debug(context.config->client.connect_timeout);
  logging::log_event(logging::Level::kInfo,
                     {{"message", "No-read-timeout HTTP client configured (for shard uploads)"},
                      {"connect_timeout", connect}});
  return ClientWithMiddleware(std::move(base).value(), chain(auth_config, session_id, socket_path));
}

}  // namespace vek::client
