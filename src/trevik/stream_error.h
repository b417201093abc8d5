// StreamError: the failure of an input stream or of a peer call's response
// stream, received by the stream's reader after the items delivered before it.
// A plain value (copyable, owns its texts); each variant has a fixed display text.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "trevik/attribution_class.h"

namespace trevik {

class StreamError {
 public:
  // The other side ended the stream with an ERR frame; its fields are kept as
  // received. Displayed "Remote error [{code}]: {message}".
  struct RemoteError {
    std::string code;
    AttributionClass attribution_class = AttributionClass::Internal;
    std::string message;
    std::optional<std::string> arg_urn;  // media URN of the argument concerned
    bool operator==(const RemoteError&) const = default;
  };
  // Displayed "Stream closed".
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  // The stream's frames stopped without an END (cancelled request, lost
  // connection). Displayed "the frames stopped before their END: ...".
  struct Abandoned {
    bool operator==(const Abandoned&) const = default;
  };
  // Displayed "CBOR decode error: {text}".
  struct Decode {
    std::string text;
    bool operator==(const Decode&) const = default;
  };
  // Displayed "I/O error: {text}".
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  // The stream broke the protocol (for example a live feed's ring overflowed
  // under the fail policy, or a refused live-feed argument). Displayed
  // "Protocol error: {text}".
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  using Variant = std::variant<RemoteError, Closed, Abandoned, Decode, Io, Protocol>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> StreamError(V v) : v_(std::move(v)) {}

  static StreamError remote(std::string code, AttributionClass cls, std::string message,
                            std::optional<std::string> arg_urn) {
    return RemoteError{std::move(code), cls, std::move(message), std::move(arg_urn)};
  }
  static StreamError closed() { return Closed{}; }
  static StreamError abandoned() { return Abandoned{}; }
  static StreamError decode(std::string text) { return Decode{std::move(text)}; }
  static StreamError io(std::string text) { return Io{std::move(text)}; }
  static StreamError protocol(std::string text) { return Protocol{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  // The display text of the variant table above.
  std::string to_string() const;
  // Variant name and payload, e.g. `Decode("bad head")`, for diagnostic dumps.
  std::string debug_string() const;

  bool operator==(const StreamError&) const = default;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const StreamError& e) {
  return os << e.to_string();
}

}  // namespace trevik
