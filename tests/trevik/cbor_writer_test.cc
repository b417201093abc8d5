/*
 * Checks the CBOR encoder byte for byte against expected hex, and in round trips through
 * read_cbor_item. The golden tables pin the choice of width on both sides of its boundaries, while
 * two loops cover the half-precision values and a repeatable run of doubles. The remaining tests
 * are about refusal: nesting and text that the reader would reject must not be written, and a
 * CborWriter holds on to its first error until finish.
 */
#include "trevik/cbor_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "trevik/cbor_reader.h"
#include "trevik/cbor_test_util.h"

namespace trevik {
namespace {

using testing::from_hex;
using testing::to_hex;

// The encoder's error is recorded here, so a row that cannot be encoded shows the reason as well
// as the mismatch.
std::string encoded_hex(const CborValue& v) {
  auto r = encode_cbor(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? to_hex(*r) : "";
}

// A table row: name labels a failure, and hex is the complete expected encoding in lower case, as
// to_hex writes it.
struct Golden {
  const char* name;
  CborValue value;
  const char* hex;
};

TEST(CborWriterTest, IntegersTakeTheirShortestForm) {
  // Arguments up to 23 fit in the initial byte; larger ones take 1, 2, 4 or 8 more bytes. A
  // negative n is stored as -1 - n, so -256 becomes 255 (38ff) and -257 becomes 256 (390100).
  // -2^64 is outside int64_t and is therefore built from its raw argument.
  const Golden cases[] = {
      {"0", CborValue::uint(0), "00"},
      {"23", CborValue::uint(23), "17"},
      {"24", CborValue::uint(24), "1818"},
      {"255", CborValue::uint(255), "18ff"},
      {"256", CborValue::uint(256), "190100"},
      {"65535", CborValue::uint(65535), "19ffff"},
      {"65536", CborValue::uint(65536), "1a00010000"},
      {"2^32-1", CborValue::uint(0xffffffffull), "1affffffff"},
      {"2^32", CborValue::uint(0x100000000ull), "1b0000000100000000"},
      {"2^64-1", CborValue::uint(UINT64_MAX), "1bffffffffffffffff"},
      {"-1", CborValue::sint(-1), "20"},
      {"-24", CborValue::sint(-24), "37"},
      {"-25", CborValue::sint(-25), "3818"},
      {"-256", CborValue::sint(-256), "38ff"},
      {"-257", CborValue::sint(-257), "390100"},
      {"-65537", CborValue::sint(-65537), "3a00010000"},
      {"INT64_MIN", CborValue::sint(INT64_MIN), "3b7fffffffffffffff"},
      {"-2^64", CborValue::integer(CborInt::negative_raw(UINT64_MAX)), "3bffffffffffffffff"},
  };
  for (const Golden& c : cases) EXPECT_EQ(encoded_hex(c.value), c.hex) << c.name;
}

TEST(CborWriterTest, FloatsTakeTheShortestExactWidth) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // A narrower width is used only if it holds the value exactly. 65505 is no half and goes out as
  // a float, 1 + 2^-11 needs one mantissa bit more than a half has, and 1.1 needs all eight bytes.
  // The value just above float max lies halfway between the largest float and 2^128. NaN payloads
  // follow the same rule: in 0x7ff8000020000000 the lowest set bit is bit 29, the last one a float
  // keeps, while a payload in bit 0 needs the double.
  const Golden cases[] = {
      {"0.0", CborValue::floating(0.0), "f90000"},
      {"-0.0", CborValue::floating(-0.0), "f98000"},
      {"1.0", CborValue::floating(1.0), "f93c00"},
      {"1.5", CborValue::floating(1.5), "f93e00"},
      {"-4.0", CborValue::floating(-4.0), "f9c400"},
      {"65504 (largest half)", CborValue::floating(65504.0), "f97bff"},
      {"2^-14 (smallest normal half)", CborValue::floating(std::ldexp(1.0, -14)), "f90400"},
      {"2^-24 (smallest subnormal half)", CborValue::floating(5.960464477539063e-8), "f90001"},
      {"largest subnormal half", CborValue::floating(std::ldexp(1023.0, -24)), "f903ff"},
      {"3 * 2^-24", CborValue::floating(std::ldexp(3.0, -24)), "f90003"},
      {"-2^-24", CborValue::floating(-std::ldexp(1.0, -24)), "f98001"},
      {"2^-25 (below half)", CborValue::floating(std::ldexp(1.0, -25)), "fa33000000"},
      {"65505 (not a half)", CborValue::floating(65505.0), "fa477fe100"},
      {"100000.0", CborValue::floating(100000.0), "fa47c35000"},
      {"1 + 2^-11 (11 significant bits)", CborValue::floating(1.0 + std::ldexp(1.0, -11)),
       "fa3f801000"},
      {"largest float", CborValue::floating(3.4028234663852886e+38), "fa7f7fffff"},
      {"smallest float subnormal",
       CborValue::floating(static_cast<double>(std::numeric_limits<float>::denorm_min())),
       "fa00000001"},
      {"1.1", CborValue::floating(1.1), "fb3ff199999999999a"},
      {"1e300", CborValue::floating(1.0e300), "fb7e37e43c8800759c"},
      {"just above float max",
       CborValue::floating(std::bit_cast<double>(uint64_t{0x47effffff0000000})),
       "fb47effffff0000000"},
      {"infinity", CborValue::floating(kInf), "f97c00"},
      {"-infinity", CborValue::floating(-kInf), "f9fc00"},
      {"NaN", CborValue::floating(kNan), "f97e00"},
      {"-NaN", CborValue::floating(-kNan), "f9fe00"},
      {"NaN with single payload",
       CborValue::floating(std::bit_cast<double>(uint64_t{0x7ff8000020000000})), "fa7fc00001"},
      {"NaN with double payload",
       CborValue::floating(std::bit_cast<double>(uint64_t{0x7ff8000000000001})),
       "fb7ff8000000000001"},
  };
  for (const Golden& c : cases) EXPECT_EQ(encoded_hex(c.value), c.hex) << c.name;
}

// Every half-precision value (NaN payloads aside, which the reader does not keep)
// must come back out in the same three bytes it was read from.
TEST(CborWriterTest, EveryHalfValueRoundTripsByteExact) {
  // The counter is wider than 16 bits because a uint16_t could never exceed 0xffff, and the loop
  // would not end.
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    // An exponent of all ones with a nonzero mantissa is a NaN; with a zero mantissa it is an
    // infinity, which stays in the test.
    const bool nan = (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0;
    // The mask removes the sign, so two NaNs remain in the test: 0x7e00 and 0xfe00.
    if (nan && (h & 0x7fff) != 0x7e00) continue;
    const Bytes in = {0xf9, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
    auto item = read_cbor_item(in);
    ASSERT_TRUE(item.ok()) << h;
    auto out = encode_cbor(item->value);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(to_hex(*out), to_hex(in)) << "half bits " << h;
    // exact_half_bits must agree that a value read from a half fits a half. Dereferencing
    // as_float() relies on the item being a float, which the head 0xf9 with these two bytes gives.
    ASSERT_TRUE(exact_half_bits(*item->value.as_float()).has_value());
  }
}

// Any double, whatever width it goes out in, reads back with the same bits.
TEST(CborWriterTest, RandomDoublesRoundTripBitExact) {
  // The fixed start and the multiplication modulo 2^64 give the same 20000 draws in each run, so a
  // reported bit pattern can be reproduced.
  uint64_t state = 0x243f6a8885a308d3ull;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // For odd i, the shift of 29 + i % 24 clears between 30 and 52 low bits. With i = 1, 22 of the
    // 52 mantissa bits are left, few enough for a float if the exponent is in range too; with i =
    // 23 the mantissa is zero.
    uint64_t bits = state;
    // Bias half of the draws towards short forms by clearing low mantissa bits.
    if (i % 2) bits &= ~((uint64_t{1} << (29 + i % 24)) - 1);
    const CborValue v = CborValue::floating(std::bit_cast<double>(bits));
    auto out = encode_cbor(v);
    ASSERT_TRUE(out.ok());
    auto back = read_cbor_item(*out);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->value, v) << std::hex << bits;
  }
}

TEST(CborWriterTest, StringsAndContainersHaveDefiniteShortestLengths) {
  CborValue::Map two_entries;
  two_entries.emplace_back(CborValue::uint(1), CborValue::uint(2));
  two_entries.emplace_back(CborValue::uint(3), CborValue::uint(4));
  // Lengths and tag numbers use the same head as integers, so tag 15 fits in the initial byte (cf)
  // and tag 24 needs one more (d818). Text length counts bytes, not characters: the umlaut has
  // length 2.
  const Golden cases[] = {
      {"empty text", CborValue::text(""), "60"},
      {"text a", CborValue::text("a"), "6161"},
      {"text with umlaut", CborValue::text("\xc3\xbc"), "62c3bc"},
      {"empty bytes", CborValue::bytes({}), "40"},
      {"4 bytes", CborValue::bytes({1, 2, 3, 4}), "4401020304"},
      {"nested array",
       CborValue::array(
           {CborValue::uint(1), CborValue::array({CborValue::uint(2), CborValue::uint(3)})}),
       "8201820203"},
      {"integer-keyed map", CborValue::map(two_entries), "a201020304"},
      {"empty map", CborValue::map({}), "a0"},
      {"tag 1", CborValue::tagged(1, CborValue::uint(1363896240)), "c11a514b67b0"},
      {"tag 15", CborValue::tagged(15, CborValue::null()), "cff6"},
      {"tag 24", CborValue::tagged(24, CborValue::null()), "d818f6"},
      {"false", CborValue::boolean(false), "f4"},
      {"true", CborValue::boolean(true), "f5"},
      {"null", CborValue::null(), "f6"},
      {"undefined", CborValue::undefined(), "f7"},
  };
  for (const Golden& c : cases) EXPECT_EQ(encoded_hex(c.value), c.hex) << c.name;

  // Only the heads are compared, at two hex digits per byte. A length of 23 still fits in the
  // initial byte (0x60 + 23 = 0x77), 24 takes one length byte, 256 takes two and 65536 takes four.
  EXPECT_EQ(encoded_hex(CborValue::text(std::string(23, 'x'))).substr(0, 2), "77");
  EXPECT_EQ(encoded_hex(CborValue::text(std::string(24, 'x'))).substr(0, 4), "7818");
  EXPECT_EQ(encoded_hex(CborValue::bytes(Bytes(256, 0))).substr(0, 6), "590100");
  EXPECT_EQ(encoded_hex(CborValue::bytes(Bytes(65536, 0))).substr(0, 10), "5a00010000");
}

// Builds from the inside out: each round moves the value so far into a new array of one element.
// Zero levels give the bare integer.
CborValue nested_arrays(size_t levels) {
  CborValue v = CborValue::uint(0);
  for (size_t i = 0; i < levels; ++i) v = CborValue::array({std::move(v)});
  return v;
}

TEST(CborWriterTest, RefusesWhatTheReaderWouldRefuse) {
  // The limit is the reader's own, so whatever depth is written here can be read back. The
  // encoder's message names no byte position, unlike the reader's.
  EXPECT_TRUE(encode_cbor(nested_arrays(kCborMaxDepth)).ok());
  auto deep = encode_cbor(nested_arrays(kCborMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nesting deeper than 256 levels");

  // The position counts within the offending text, not within the output: 0xff is byte 1 of its
  // string, although another item precedes it in the array.
  auto bad = encode_cbor(CborValue::array({CborValue::text("ok"), CborValue::text("a\xff")}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "text string is not valid UTF-8 (byte 1 of the text)");
}

// Calls after a failure are allowed and do not clear it, not even a valid one such as uint(1). A
// caller can therefore write a whole item and check once, at finish. finish is called on an
// rvalue, so w is not used afterwards.
TEST(CborWriterTest, FirstFailureSticks) {
  CborWriter w;
  w.text("\xc0\xaf");  // overlong form of '/'
  w.uint(1);
  w.text("\xed\xa0\x80");  // a surrogate, a second failure
  auto r = std::move(w).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "text string is not valid UTF-8 (byte 0 of the text)");
}

}  // namespace
}  // namespace trevik
