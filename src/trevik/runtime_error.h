// RuntimeError: the cartridge runtime's error. Each variant holds its own data
// and has a fixed display text; new variants are added as new structs in Variant
// and a case in to_string().
#pragma once

#include <ostream>
#include <string>
#include <variant>

namespace trevik {

class RuntimeError {
 public:
  // A handler refused or failed its work (also a refused live-feed selector or
  // live reference). Displayed "Handler error: {text}".
  struct Handler {
    std::string text;
  };
  using Variant = std::variant<Handler>;

  RuntimeError(Handler v) : v_(std::move(v)) {}
  static RuntimeError handler(std::string text) { return Handler{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  std::string to_string() const;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const RuntimeError& e) {
  return os << e.to_string();
}

}  // namespace trevik
