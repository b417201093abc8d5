// CborValue: one CBOR data item held in memory.
//
// Covers what frames carry: integers over the whole CBOR range (-2^64 .. 2^64-1),
// byte and text strings, arrays, maps whose keys may be any item (integers included)
// kept in wire order with repeats, tags, floats, booleans, null and undefined.
// A CborValue is a plain value: copies are deep, and values move between threads
// freely. Equality is structural; floats compare by their bits, so a NaN equals
// the same NaN and 0.0 differs from -0.0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trevik {

using Bytes = std::vector<uint8_t>;

// A CBOR integer: an unsigned one, or a negative one stored as CBOR stores it
// (the value is -1 - raw), so that the full range needs no wider type.
class CborInt {
 public:
  static CborInt from_u64(uint64_t v) { return CborInt(false, v); }
  static CborInt from_i64(int64_t v);
  // The negative integer -1 - raw.
  static CborInt negative_raw(uint64_t raw) { return CborInt(true, raw); }

  bool is_negative() const { return negative_; }
  // The raw CBOR argument: the value itself, or -1 - value for a negative one.
  uint64_t raw() const { return raw_; }

  // The value when it fits the type, else absent.
  std::optional<uint64_t> to_u64() const;
  std::optional<int64_t> to_i64() const;
  // Nearest double (exact up to 2^53 in magnitude).
  double to_double() const;
  // Exact decimal text, e.g. "-18446744073709551616".
  std::string to_string() const;

  bool operator==(const CborInt&) const = default;

 private:
  CborInt(bool negative, uint64_t raw) : negative_(negative), raw_(raw) {}
  bool negative_;
  uint64_t raw_;
};

class CborValue {
 public:
  using Array = std::vector<CborValue>;
  using Entry = std::pair<CborValue, CborValue>;
  // Entries in the order written or read; a key may repeat.
  using Map = std::vector<Entry>;

  enum class Kind { Integer, Bytes, Text, Array, Map, Tag, Float, Bool, Null, Undefined };

  struct Tagged {
    uint64_t tag = 0;
    std::unique_ptr<CborValue> content;  // never null

    Tagged(uint64_t t, CborValue c);
    Tagged(const Tagged& other);
    Tagged& operator=(const Tagged& other);
    Tagged(Tagged&&) noexcept = default;
    Tagged& operator=(Tagged&&) noexcept = default;
    bool operator==(const Tagged& other) const;
  };

  // Null by default.
  CborValue() = default;

  static CborValue integer(CborInt v) { return CborValue(std::in_place_type<CborInt>, v); }
  static CborValue uint(uint64_t v) { return integer(CborInt::from_u64(v)); }
  static CborValue sint(int64_t v) { return integer(CborInt::from_i64(v)); }
  static CborValue bytes(Bytes v) { return CborValue(std::in_place_type<Bytes>, std::move(v)); }
  static CborValue text(std::string v) {
    return CborValue(std::in_place_type<std::string>, std::move(v));
  }
  static CborValue array(Array v) { return CborValue(std::in_place_type<Array>, std::move(v)); }
  static CborValue map(Map v) { return CborValue(std::in_place_type<Map>, std::move(v)); }
  static CborValue tagged(uint64_t tag, CborValue content) {
    return CborValue(std::in_place_type<Tagged>, tag, std::move(content));
  }
  static CborValue floating(double v) { return CborValue(std::in_place_type<Float>, v); }
  static CborValue boolean(bool v) { return CborValue(std::in_place_type<bool>, v); }
  static CborValue null() { return CborValue(); }
  static CborValue undefined() { return CborValue(std::in_place_type<Undef>); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Typed views: null when the value is of another kind.
  const CborInt* as_integer() const { return std::get_if<CborInt>(&v_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
  Bytes* as_bytes() { return std::get_if<Bytes>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  std::string* as_text() { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  Map* as_map() { return std::get_if<Map>(&v_); }
  const Tagged* as_tagged() const { return std::get_if<Tagged>(&v_); }
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_undefined() const { return kind() == Kind::Undefined; }

  // A one-line rendering for messages, e.g. `Integer(-3)`, `Text("a")`,
  // `Bytes(h'0a0b')`, `Map({Text("k"): Bool(true)})`. Long renderings are cut
  // at kDebugLimit bytes and end with "...", so hostile input cannot blow up a
  // message.
  static constexpr size_t kDebugLimit = 256;
  std::string debug_string() const;

  bool operator==(const CborValue& other) const = default;

 private:
  struct Float {
    explicit Float(double x) : v(x) {}
    double v;
    bool operator==(const Float& other) const;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Undef {
    bool operator==(const Undef&) const = default;
  };
  // Alternative order matches Kind.
  using Storage =
      std::variant<CborInt, Bytes, std::string, Array, Map, Tagged, Float, bool, Null, Undef>;

  template <typename T, typename... A>
  explicit CborValue(std::in_place_type_t<T> t, A&&... a) : v_(t, std::forward<A>(a)...) {}

  void render(std::string& out) const;

  Storage v_ = Null{};
};

}  // namespace trevik
