// The codes that the cartridge runtime itself puts into ERR frames. Cap handlers
// choose their own codes for classified errors.
#pragma once

#include <string_view>

namespace trevik::error_codes {

// A HELLO after the handshake; a REQ frame with a payload. Class internal.
inline constexpr std::string_view kProtocolError = "PROTOCOL_ERROR";
// A REQ frame without a cap. Class internal.
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
// No registered op serves the requested cap. Class environment.
inline constexpr std::string_view kNoHandler = "NO_HANDLER";
// A request other than identity before the host's POLICY frame. Class internal.
inline constexpr std::string_view kProtocolViolation = "PROTOCOL_VIOLATION";
// A handler failed with an error that carries no code of its own. Class internal.
inline constexpr std::string_view kHandlerError = "HANDLER_ERROR";
// The host cancelled a request whose cancel reason has no code of its own.
inline constexpr std::string_view kCancelled = "CANCELLED";
// A heartbeat's desired capacities are malformed or name an unknown pool.
inline constexpr std::string_view kUnknownPool = "UNKNOWN_POOL";

}  // namespace trevik::error_codes
