// CborError: the error of the frame codec, of frame input and output and of the
// opening handshake. Each variant has a fixed display text (to_string()).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

namespace trevik {

// Holds exactly one alternative at a time; callers tell them apart with is() or get(), not by the
// text.
class CborError {
 public:
  struct Io {
    std::error_code code;
  };
  struct Encode {
    std::string text;
  };
  struct Decode {
    std::string text;
  };
  // Both numbers are in bytes: size 5000 with max 4096 reads "Frame too large: 5000 bytes (max
  // 4096)".
  struct FrameTooLarge {
    uint64_t size;
    uint64_t max;
  };
  struct InvalidFrame {
    std::string text;
  };
  struct UnexpectedEof {};
  struct Protocol {
    std::string text;
  };
  struct Handshake {
    std::string text;
  };
  using Variant = std::variant<Io, Encode, Decode, FrameTooLarge, InvalidFrame, UnexpectedEof,
                               Protocol, Handshake>;

  // There is no "no error" state: a default-constructed CborError already reads as an unexpected
  // end of stream.
  CborError() : v_(UnexpectedEof{}) {}
  // Deliberately implicit, so that the factories below can return a bare alternative such as
  // Io{code}; the constraint keeps types that the variant cannot hold from converting.
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> CborError(V v) : v_(std::move(v)) {}

  static CborError io(std::error_code code) { return Io{code}; }
  static CborError encode(std::string text) { return Encode{std::move(text)}; }
  static CborError decode(std::string text) { return Decode{std::move(text)}; }
  static CborError frame_too_large(uint64_t size, uint64_t max) { return FrameTooLarge{size, max}; }
  static CborError invalid_frame(std::string text) { return InvalidFrame{std::move(text)}; }
  static CborError unexpected_eof() { return UnexpectedEof{}; }
  static CborError protocol(std::string text) { return Protocol{std::move(text)}; }
  static CborError handshake(std::string text) { return Handshake{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  // Null when another alternative is held. The pointer leads into this object, so it must not
  // outlive it or an assignment to it.
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  // "I/O error: ...", "CBOR encoding error: ...", "Invalid frame: ...", ...
  std::string to_string() const;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const CborError& e) {
  return os << e.to_string();
}

}  // namespace trevik
