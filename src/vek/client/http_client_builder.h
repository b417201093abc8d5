// Building the CAS HTTP clients: the base client from the client settings of
// the configuration, the base client shared by every build from one VekCommon,
// and the middleware chain: https-to-http rewrite (only when the caller names a
// Unix socket), authentication, logging, session header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/headers.h"
#include "http/transport_error.h"
#include "vek/runtime/error_printer.h"
#include "vek/client/auth_config.h"
#include "vek/api/client_error.h"
#include "vek/client/middleware.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_common.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/runtime_error.h"

namespace vek::client {

using api::ClientError;

using CustomHeaders = std::shared_ptr<const http::HeaderList>;

// Empty without headers; else 16 lower-case hex digits of a 64-bit hash of the
// headers sorted by (lower-cased) name, equal names in their given order.
std::string headers_tag(const CustomHeaders& headers);
// "{socket path or tcp}|{headers tag}".
std::string client_tag(const std::optional<std::string>& socket_path_in_force,
                       const CustomHeaders& headers);

// The base client: the connect time-out and the read time-out (the longest
// wait for data on an open connection; 0 counts as 1 s) of the client group.
// `socket_path` overrides the configured Unix socket.
common::Result<BaseClient, http::TransportError> http_client_raw(
    const config::VekConfig& config, const std::optional<std::string>& socket_path,
    const CustomHeaders& custom_headers);

// The shared base client of `common` for `tag`: the stored one when its tag is
// the same, else a new one from create(), which replaces it. Concurrent callers
// wait for one build.
common::Result<BaseClient, runtime::RuntimeError> get_or_create_http_client(
    runtime::VekCommon& common, const std::string& tag,
    const std::function<common::Result<BaseClient, http::TransportError>()>& create);

common::Result<ClientWithMiddleware, ClientError> build_auth_http_client(
    const runtime::VekContext& context, const std::optional<AuthConfig>& auth_config,
    std::string_view session_id, const std::optional<std::string>& socket_path,
    const CustomHeaders& custom_headers,
    error_printer::SourceLocation caller = error_printer::SourceLocation::current());

common::Result<ClientWithMiddleware, ClientError> build_http_client(
    const runtime::VekContext& context, std::string_view session_id,
    const std::optional<std::string>& socket_path, const CustomHeaders& custom_headers,
    error_printer::SourceLocation caller = error_printer::SourceLocation::current());

// As build_auth_http_client with a base client of its own (never shared) for
// long uploads: the same settings without the read time-out.
common::Result<ClientWithMiddleware, ClientError> build_auth_http_client_no_read_timeout(
    const runtime::VekContext& context, const std::optional<AuthConfig>& auth_config,
    std::string_view session_id, const std::optional<std::string>& socket_path,
    const CustomHeaders& custom_headers,
    error_printer::SourceLocation caller = error_printer::SourceLocation::current());

}  // namespace vek::client
