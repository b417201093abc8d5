// StreamError: the failure of an input stream, received by the stream's reader
// after the items delivered before it. Each variant has a fixed display text; new
// variants are added as new structs in Variant and a case in to_string().
#pragma once

#include <ostream>
#include <string>
#include <variant>

namespace trevik {

class StreamError {
 public:
  // The stream broke the protocol (for example a live feed's ring overflowed
  // under the fail policy). Displayed "Protocol error: {text}".
  struct Protocol {
    std::string text;
  };
  using Variant = std::variant<Protocol>;

  StreamError(Protocol v) : v_(std::move(v)) {}
  static StreamError protocol(std::string text) { return Protocol{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  std::string to_string() const;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const StreamError& e) {
  return os << e.to_string();
}

}  // namespace trevik
