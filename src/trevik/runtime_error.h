// RuntimeError: the error of every cartridge-runtime operation and of every cap
// handler. A plain value that owns its texts; each variant has a fixed display
// text.
//
// Only `Classified` carries what an ERR frame needs (code, attribution class,
// message, argument URN); so does a `Stream` error holding a remote error, which
// keeps the remote side's fields. Every other variant reaches the host as
// "HANDLER_ERROR" with class internal and the display text as its message (see
// err_frame_fields()).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "trevik/attribution_class.h"
#include "trevik/cbor_error.h"
#include "trevik/stream_error.h"

namespace trevik {

// The four values of an ERR frame that reports a failure.
struct ErrFrameFields {
  std::string code;
  AttributionClass attribution_class = AttributionClass::Internal;
  std::string message;
  std::optional<std::string> arg_urn;
  bool operator==(const ErrFrameFields&) const = default;
};

class RuntimeError {
 public:
  // The frame codec failed. "CBOR error: {}".
  struct Cbor {
    CborError error;
  };
  // An operating-system I/O call failed. "I/O error: {}" with `detail` when it
  // is given, else the system's text for `code`.
  struct Io {
    std::error_code code;
    std::string detail;
  };
  // No registered op serves the cap. "No handler registered for cap: {}".
  struct NoHandler {
    std::string cap_urn;
  };
  // A handler refused or failed its work (also the output streams' own faults
  // and a refused live-feed selector). "Handler error: {}".
  struct Handler {
    std::string text;
  };
  // "Cap '{cap_urn}' declares no output '{output}'".
  struct UnknownOutput {
    std::string cap_urn;
    std::string output;
  };
  // A failure with its own code and attribution. "{code}: {message}".
  struct Classified {
    std::string code;
    AttributionClass attribution_class = AttributionClass::Internal;
    std::string message;
    std::optional<std::string> arg_urn;  // media URN of the argument concerned
  };
  // "Cap URN parse error: {}".
  struct CapUrn {
    std::string text;
  };
  // "Deserialization error: {}".
  struct Deserialize {
    std::string text;
  };
  // "Serialization error: {}".
  struct Serialize {
    std::string text;
  };
  // "Peer request error: {}".
  struct PeerRequest {
    std::string text;
  };
  // "Peer response error: {}".
  struct PeerResponse {
    std::string text;
  };
  // "CLI error: {}".
  struct Cli {
    std::string text;
  };
  // "Missing required argument: {}".
  struct MissingArgument {
    std::string text;
  };
  // "Unknown subcommand: {}".
  struct UnknownSubcommand {
    std::string text;
  };
  // "Manifest error: {}".
  struct Manifest {
    std::string text;
  };
  // "Corrupted data: {}".
  struct CorruptedData {
    std::string text;
  };
  // "Protocol error: {}".
  struct Protocol {
    std::string text;
  };
  // An input or peer-response stream failed. "Stream error: {}".
  struct Stream {
    StreamError error;
  };
  using Variant =
      std::variant<Cbor, Io, NoHandler, Handler, UnknownOutput, Classified, CapUrn, Deserialize,
                   Serialize, PeerRequest, PeerResponse, Cli, MissingArgument, UnknownSubcommand,
                   Manifest, CorruptedData, Protocol, Stream>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> RuntimeError(V v) : v_(std::move(v)) {}

  static RuntimeError cbor(CborError e) { return Cbor{std::move(e)}; }
  static RuntimeError io(std::error_code code, std::string detail = {}) {
    return Io{code, std::move(detail)};
  }
  static RuntimeError no_handler(std::string cap_urn) { return NoHandler{std::move(cap_urn)}; }
  static RuntimeError handler(std::string text) { return Handler{std::move(text)}; }
  static RuntimeError unknown_output(std::string cap_urn, std::string output) {
    return UnknownOutput{std::move(cap_urn), std::move(output)};
  }
  // A classified error without argument URN.
  static RuntimeError classified(std::string code, AttributionClass cls, std::string message) {
    return Classified{std::move(code), cls, std::move(message), std::nullopt};
  }
  static RuntimeError cap_urn(std::string text) { return CapUrn{std::move(text)}; }
  static RuntimeError deserialize(std::string text) { return Deserialize{std::move(text)}; }
  static RuntimeError serialize(std::string text) { return Serialize{std::move(text)}; }
  static RuntimeError peer_request(std::string text) { return PeerRequest{std::move(text)}; }
  static RuntimeError peer_response(std::string text) { return PeerResponse{std::move(text)}; }
  static RuntimeError cli(std::string text) { return Cli{std::move(text)}; }
  static RuntimeError missing_argument(std::string text) {
    return MissingArgument{std::move(text)};
  }
  static RuntimeError unknown_subcommand(std::string text) {
    return UnknownSubcommand{std::move(text)};
  }
  static RuntimeError manifest(std::string text) { return Manifest{std::move(text)}; }
  static RuntimeError corrupted_data(std::string text) { return CorruptedData{std::move(text)}; }
  static RuntimeError protocol(std::string text) { return Protocol{std::move(text)}; }
  static RuntimeError stream(StreamError e) { return Stream{std::move(e)}; }

  // The same classified error with its argument URN set (an earlier one is
  // replaced). Only classified errors are attributed to an argument: on any other
  // variant this is a programming error and stops the process.
  RuntimeError with_arg_urn(std::string arg_urn) &&;

  const Variant& variant() const { return v_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  // The display text of the variant table above; a payload's own display text
  // fills the placeholder, unquoted.
  std::string to_string() const;
  // The text an ERR frame carries as its message: the message of a classified
  // error or of a stream error holding a remote error, else the display text.
  std::string failure_reason() const;
  // The code, class, message and argument URN with which a handler's failure is
  // reported to the host: a remote error's or a classified error's own fields,
  // otherwise "HANDLER_ERROR", internal, failure_reason() and no argument URN.
  // The result can always be framed: an error whose own code or message is blank
  // (no ERR frame may carry one) is reported as "HANDLER_ERROR" with its display
  // text instead, and a blank argument URN is left out.
  ErrFrameFields err_frame_fields() const;
  // Variant name and payload, e.g. `Handler("x")`, for diagnostic dumps.
  std::string debug_string() const;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const RuntimeError& e) {
  return os << e.to_string();
}

}  // namespace trevik
