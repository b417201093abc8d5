/*
 * Encodes CBOR by building each head or scalar in a small stack array with the cbor.h encoders and
 * appending it to buf_. Strings add their payload after the head, and value() walks a CborValue,
 * calling the single-item methods for its nodes. The first failure is kept in error_, after which
 * writes add no bytes, and finish() hands over either the buffer or that error. Array, map and tag
 * heads only announce what follows, so whoever calls those methods must write the content next.
 */
#include "trevik/cbor_writer.h"

#include <cbor.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "trevik/cbor_limits.h"
#include "trevik/utf8.h"

namespace trevik {

namespace {

// Longest header or scalar: one initial byte plus an 8-byte argument.
constexpr size_t kMaxHead = 9;

bool exact_single(double v) {
  // Converting a finite double beyond float's range is undefined, so such values are turned away
  // before the cast.
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) return false;
  double back = static_cast<double>(static_cast<float>(v));
  // Comparing bits keeps the sign of zero and rejects a NaN whose payload would change.
  return std::bit_cast<uint64_t>(back) == std::bit_cast<uint64_t>(v);
}

}  // namespace

std::optional<uint16_t> exact_half_bits(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const uint16_t sign = static_cast<uint16_t>((bits >> 63) << 15);
  const uint64_t magnitude = bits & ~(uint64_t{1} << 63);
  const int biased = static_cast<int>(magnitude >> 52);
  const uint64_t mantissa = magnitude & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) {
    if (mantissa == 0) return sign | 0x7C00;                       // infinity
    if (magnitude == 0x7FF8000000000000ull) return sign | 0x7E00;  // plain quiet NaN
    return std::nullopt;
  }
  if (magnitude == 0) return sign;
  const int e = biased - 1023;  // double subnormals fall far below the half range
  if (e > 15 || e < -24) return std::nullopt;
  // A half keeps 10 of the 52 mantissa bits, so the low 42 must be zero. For 1.5, e is 0 and the
  // mantissa 2^51, giving 15 << 10 | 0x200 = 0x3E00.
  if (e >= -14) {
    if (mantissa & ((uint64_t{1} << 42) - 1)) return std::nullopt;
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 42));
  }
  // Subnormal half: the value is a multiple of 2^-24.
  const uint64_t significand = mantissa | (uint64_t{1} << 52);
  // The significand counts units of 2^(e - 52), so dividing by 2^-24 is a right shift by 28 - e.
  // For 2^-15 the shift is 43 and the result 0x200; for 2^-24 it is 52 and the result 1.
  const int shift = 28 - e;  // 43 .. 52
  if (significand & ((uint64_t{1} << shift) - 1)) return std::nullopt;
  return static_cast<uint16_t>(sign | (significand >> shift));
}

CborWriter::CborWriter(size_t reserve) { buf_.reserve(reserve); }

void CborWriter::append(const uint8_t* data, size_t n) { buf_.insert(buf_.end(), data, data + n); }

void CborWriter::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

// Each scalar goes through the library's encoder with room for its longest form;
// a zero return would mean the encoder found no room.
#define VANTOREL_CBOR_PUT(call_with_room)                         \
  do {                                                            \
    if (!ok()) return;                                            \
    uint8_t at[kMaxHead];                                         \
    size_t wrote = call_with_room;                                \
    if (wrote == 0) return fail("the CBOR writer found no room"); \
    append(at, wrote);                                            \
  } while (0)

// The macro's returns leave the calling method itself, so code placed after it runs only when the
// head was appended.
void CborWriter::uint(uint64_t v) { VANTOREL_CBOR_PUT(cbor_encode_uint(v, at, kMaxHead)); }

void CborWriter::integer(CborInt v) {
  if (v.is_negative()) {
    // The encoder takes the raw argument, not the magnitude: -3 has raw 2 and goes out as 0x22.
    VANTOREL_CBOR_PUT(cbor_encode_negint(v.raw(), at, kMaxHead));
  } else {
    uint(v.raw());
  }
}

void CborWriter::bytes(std::span<const uint8_t> data) {
  VANTOREL_CBOR_PUT(cbor_encode_bytestring_start(data.size(), at, kMaxHead));
  if (ok()) append(data.data(), data.size());
}

void CborWriter::bytes_header(size_t length) {
  VANTOREL_CBOR_PUT(cbor_encode_bytestring_start(length, at, kMaxHead));
}

void CborWriter::text(std::string_view s) {
  if (!ok()) return;
  // Checked before the head is written, so a refused text leaves no partial item in the buffer.
  size_t bad = find_invalid_utf8(s);
  if (bad != std::string_view::npos) {
    return fail("text string is not valid UTF-8 (byte " + std::to_string(bad) + " of the text)");
  }
  VANTOREL_CBOR_PUT(cbor_encode_string_start(s.size(), at, kMaxHead));
  if (ok()) append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void CborWriter::array_header(size_t count) {
  VANTOREL_CBOR_PUT(cbor_encode_array_start(count, at, kMaxHead));
}

// Counts pairs, so 2 * count items must follow, each key before its value.
void CborWriter::map_header(size_t count) {
  VANTOREL_CBOR_PUT(cbor_encode_map_start(count, at, kMaxHead));
}

void CborWriter::tag(uint64_t t) { VANTOREL_CBOR_PUT(cbor_encode_tag(t, at, kMaxHead)); }

void CborWriter::floating(double v) {
  if (!ok()) return;
  // Narrowest width first: 1.5 fits a half, 65536.0 is past a half's largest exponent and takes a
  // single, and 0.1 needs a double.
  if (std::optional<uint16_t> half = exact_half_bits(v)) {
    const uint16_t exponent = (*half >> 10) & 0x1F;
    const bool negative_nan = *half == 0xFE00;
    if ((exponent == 0 && (*half & 0x3FF) != 0) || negative_nan) {
      // The library's half writer rounds subnormals wrongly and drops a NaN's
      // sign, so these few forms are laid down here.
      const uint8_t at[3] = {0xF9, static_cast<uint8_t>(*half >> 8), static_cast<uint8_t>(*half)};
      // The initial byte 0xF9 announces a half, whose bits follow high byte first: 2^-24 goes out
      // as F9 00 01.
      return append(at, 3);
    }
    VANTOREL_CBOR_PUT(cbor_encode_half(static_cast<float>(v), at, kMaxHead));
    return;
  }
  if (exact_single(v)) {
    VANTOREL_CBOR_PUT(cbor_encode_single(static_cast<float>(v), at, kMaxHead));
    return;
  }
  VANTOREL_CBOR_PUT(cbor_encode_double(v, at, kMaxHead));
}

void CborWriter::boolean(bool v) { VANTOREL_CBOR_PUT(cbor_encode_bool(v, at, kMaxHead)); }

void CborWriter::null() { VANTOREL_CBOR_PUT(cbor_encode_null(at, kMaxHead)); }

void CborWriter::undefined() { VANTOREL_CBOR_PUT(cbor_encode_undef(at, kMaxHead)); }

#undef VANTOREL_CBOR_PUT

void CborWriter::value(const CborValue& v, size_t depth) {
  if (!ok()) return;
  using Kind = CborValue::Kind;
  const Kind kind = v.kind();
  // Tags count as a level, like arrays and maps. Starting from depth 0, kCborMaxDepth nested
  // containers pass and one more fails, while a scalar may still sit inside the deepest one. The
  // limit also bounds this recursion.
  if ((kind == Kind::Array || kind == Kind::Map || kind == Kind::Tag) && depth >= kCborMaxDepth) {
    return fail("nesting deeper than " + std::to_string(kCborMaxDepth) + " levels");
  }
  switch (kind) {
    case Kind::Integer:
      return integer(*v.as_integer());
    case Kind::Bytes:
      return bytes(*v.as_bytes());
    case Kind::Text:
      return text(*v.as_text());
    case Kind::Array: {
      const CborValue::Array& items = *v.as_array();
      array_header(items.size());
      for (const CborValue& item : items) value(item, depth + 1);
      return;
    }
    case Kind::Map: {
      const CborValue::Map& entries = *v.as_map();
      map_header(entries.size());
      for (const CborValue::Entry& e : entries) {
        value(e.first, depth + 1);
        value(e.second, depth + 1);
      }
      return;
    }
    case Kind::Tag: {
      const CborValue::Tagged& t = *v.as_tagged();
      tag(t.tag);
      return value(*t.content, depth + 1);
    }
    case Kind::Float:
      return floating(*v.as_float());
    case Kind::Bool:
      return boolean(*v.as_bool());
    case Kind::Null:
      return null();
    case Kind::Undefined:
      return undefined();
  }
}

common::Result<Bytes, std::string> CborWriter::finish() && {
  // Bytes written before the failure are not returned. On success the buffer is moved out, which
  // leaves the writer spent.
  if (error_) return common::err(std::move(*error_));
  return std::move(buf_);
}

common::Result<Bytes, std::string> encode_cbor(const CborValue& v) {
  CborWriter w;
  w.value(v);
  return std::move(w).finish();
}

}  // namespace trevik
