/*
 * Fixes the byte-level and text forms of DataHash, along with the helpers that produce or read
 * hashes. Keyed hashes are compared with reference bytes first, and later tests use computed
 * hashes as sample data for hex, ordering, base64 and JSON. The remaining tests cover streaming
 * through HashedWrite, little-endian integer I/O and the errors given for bad input. Much of this
 * depends on one layout: four 64-bit words, stored little-endian but printed most significant
 * digit first.
 */
#include "vek/core/data_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "common/json/reader.h"
#include "vek/core/data_hash_json.h"
#include "vek/core/hashed_write.h"
#include "vek/core/serialization_utils.h"
#include "vek_core_test_util.h"

namespace vek::core {
namespace {

using testing::bytes_from_hex;
using testing::bytes_of;

// With the default start each byte equals its own position, 0 to 31, so a misplaced byte shows at
// once in an expected value.
std::array<std::uint8_t, 32> counting_bytes(std::uint8_t from = 0) {
  std::array<std::uint8_t, 32> raw;
  std::iota(raw.begin(), raw.end(), from);
  return raw;
}

// Expected values from an independent BLAKE3 (b3sum --keyed with the two format keys); the
// hex is of the raw output bytes.
struct GoldenCase {
  const char* name;
  std::vector<std::uint8_t> input;
  const char* raw_hex;
  // Selects the function under test: true for compute_internal_node_hash, false for
  // compute_data_hash. The same inputs appear under both, with different expected results.
  bool internal_key;
};

TEST(DataHashTest, KeyedHashesMatchReferenceValues) {
  std::vector<std::uint8_t> pattern(100000);
  // The remainder is at most 250, so the cast loses nothing. A period of 251 does not line up with
  // power-of-two block sizes, so swapped or repeated blocks would change the input.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 251);
  const GoldenCase cases[] = {
      {"empty", {}, "ea266538ced5db966da729da3524ff4c3e52732fd7392b707b9c923b3be1cf67", false},
      {"hello", bytes_of("hello world"),
       "df1d2a422ee8523633cd0c2acdcf01404d8d446a354389c5e9e1eb18fe79219c", false},
      {"100k pattern", pattern, "ba162fb2d8f61ec47f7ba528d96d5bb03a4096534fc595fd0ea732b36ef386b9",
       false},
      {"node empty", {}, "0844d124d50c48a88d4e8b6182f26240494308e1746982fa961d2ff87befb68d", true},
      {"node hello", bytes_of("hello world"),
       "3497f2d5f6aa7fda47dd15a46920e4c7fc99aebaf2d58e40b7833906fe5b1da2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataHash h = c.internal_key ? compute_internal_node_hash(c.input) : compute_data_hash(c.input);
    auto raw = h.to_bytes();
    // Compares to_bytes() and not hex(), because hex() reverses the bytes within each word and
    // would not match the raw reference output.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), bytes_from_hex(c.raw_hex));
  }
  EXPECT_NE(compute_data_hash(bytes_of("x")), compute_internal_node_hash(bytes_of("x")));
}

TEST(DataHashTest, RawBytesAreLittleEndianWords) {
  auto h = DataHash::from_bytes(counting_bytes());
  EXPECT_EQ(h.word(0), 0x0706050403020100ull);
  EXPECT_EQ(h.word(3), 0x1f1e1d1c1b1a1918ull);
  EXPECT_EQ(h.to_bytes(), counting_bytes());
}

TEST(DataHashTest, HexPrintsEachWordMostSignificantFirst) {
  auto h = DataHash::from_bytes(counting_bytes());
  // Bytes 00 to 07 form the word 0x0706050403020100, which prints as "0706050403020100". The words
  // themselves keep their order; only the bytes inside each one appear reversed.
  EXPECT_EQ(h.hex(), "07060504030201000f0e0d0c0b0a090817161514131211101f1e1d1c1b1a1918");
  EXPECT_EQ(DataHash({1, 0, 0, 0xabc}).hex(),
            "0000000000000001000000000000000000000000000000000000000000000abc");
  EXPECT_EQ(DataHash().hex(), std::string(64, '0'));
}

TEST(DataHashTest, FromHexRoundTripsAndAcceptsUpperCase) {
  auto h = compute_data_hash(bytes_of("round trip"));
  auto parsed = DataHash::from_hex(h.hex());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, h);

  std::string upper = h.hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto from_upper = DataHash::from_hex(upper);
  ASSERT_TRUE(from_upper.ok());
  EXPECT_EQ(*from_upper, h);
  // Letter case is not remembered: a hash parsed from upper-case text prints in lower case again.
  EXPECT_EQ(from_upper->hex(), h.hex());
}

TEST(DataHashTest, FromHexRefusesEverythingElse) {
  const std::string good(64, 'a');
  // Besides the wrong lengths, several rows have exactly 64 characters, so a length check alone
  // would accept them. A sign, a leading space or "0x" is something common number parsers
  // tolerate, so each digit has to be checked.
  const std::string cases[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "g",
      "+" + std::string(63, 'a'),
      "-" + std::string(63, 'a'),
      " " + std::string(63, 'a'),
      "",
      "0x" + std::string(62, 'a'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto r = DataHash::from_hex(text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_invalid_hex());
    // The longest row is 65 bytes, below the 72-byte display limit, so the input is echoed back in
    // full.
    EXPECT_EQ(r.error().input(), text);
    EXPECT_EQ(r.error().to_string(), "Invalid hex input for DataHash (got '" + text + "')");
  }
  EXPECT_TRUE(DataHash::from_hex(good).ok());
}

TEST(DataHashTest, LongBadInputIsShortenedAtACharacterBoundary) {
  std::string hundred(100, 'z');
  auto r = DataHash::from_hex(hundred);
  ASSERT_FALSE(r.ok());
  // The limit applies to the kept text, not the total: 72 bytes plus three dots gives 75.
  EXPECT_EQ(r.error().input(), std::string(72, 'z') + "...");

  // "é" is two bytes: the 73rd byte of 71 ASCII + "é" + tail would split it at 72.
  std::string s = std::string(71, 'a') + "\xc3\xa9" + std::string(10, 'b');
  EXPECT_EQ(DataHashError::truncate_for_display(s), std::string(71, 'a') + "...");
  // A 4-byte character starting at byte 69 is cut before it: 69 bytes kept.
  std::string four = std::string(69, 'a') + "\xf0\x9f\x98\x80" + "tail";
  EXPECT_EQ(DataHashError::truncate_for_display(four), std::string(69, 'a') + "...");
  // Exactly 72 bytes is still within the limit, so nothing is cut and no dots are added.
  EXPECT_EQ(DataHashError::truncate_for_display(std::string(72, 'q')), std::string(72, 'q'));
}

TEST(DataHashTest, ErrorDebugAndBytesVariant) {
  DataHashError e(DataHashError::InvalidHex{"x\"y"});
  EXPECT_EQ(e.debug(), "InvalidHex { input: \"x\\\"y\" }");
  DataHashError b(DataHashError::InvalidBytes{"zz"});
  EXPECT_EQ(b.to_string(), "Invalid bytes input for DataHash (got 'zz')");
}

TEST(DataHashTest, OrderIsByWordsAndMatchesHexOrder) {
  // The first three words tie, so the last one must decide.
  EXPECT_LT(DataHash({5, 5, 5, 1}), DataHash({5, 5, 5, 2}));
  // Unsigned comparison: a word with the top bit set sorts last.
  EXPECT_LT(DataHash({1, 0, 0, 0}), DataHash({0x8000000000000000ull, 0, 0, 0}));

  std::vector<DataHash> hashes;
  for (int i = 0; i < 200; ++i) hashes.push_back(compute_data_hash(bytes_of(std::to_string(i))));
  // Raw-byte order differs from word order; hex order must not.
  std::vector<std::string> hexes;
  for (const auto& h : hashes) hexes.push_back(h.hex());
  std::sort(hashes.begin(), hashes.end());
  // The lists are sorted independently, one by operator< and one as strings. They agree because
  // the hex has fixed width with leading zeros, and '0' to '9' sort before 'a' to 'f' in ASCII.
  std::sort(hexes.begin(), hexes.end());
  for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i].hex(), hexes[i]);
}

TEST(DataHashTest, Base64IsUrlSafeUnpadded) {
  EXPECT_EQ(DataHash::from_bytes(counting_bytes()).base64(),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  std::array<std::uint8_t, 32> ones;
  ones.fill(0xFF);
  // 256 bits fill 42 six-bit digits and leave four bits over. Here those are 1111, padded to
  // 111100, which is 60, the digit '8'.
  EXPECT_EQ(DataHash::from_bytes(ones).base64(), std::string(42, '_') + "8");
  for (int i = 0; i < 50; ++i) {
    auto b = compute_data_hash(bytes_of(std::to_string(i))).base64();
    EXPECT_EQ(b.size(), 43u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(),
                            [](char c) { return std::isalnum(c) || c == '-' || c == '_'; }));
  }
}

TEST(DataHashTest, PassThroughHasherUsesWordZero) {
  U64DirectHasher hasher;
  EXPECT_EQ(hasher(DataHash({42, 1, 2, 3})), 42u);
  EXPECT_EQ(hasher(std::uint64_t{77}), 77u);
  PassThroughHashMap<DataHash, int> map;
  map[DataHash({1, 2, 3, 4})] = 1;
  map[DataHash({1, 2, 3, 5})] = 2;  // same bucket hash, different key
  EXPECT_EQ(map.size(), 2u);
  // Both keys hash to 1, their word 0, so the lookup finds the right entry only by comparing the
  // whole key down to the last word.
  EXPECT_EQ(map.at(DataHash({1, 2, 3, 5})), 2);
}

TEST(HashedWriteTest, HashesEverythingWrittenInAnyPieces) {
  std::vector<std::uint8_t> sink;
  VecWriter inner(sink);
  HashedWrite empty(inner);
  // Finalizing without any write must equal the hash of empty input.
  EXPECT_EQ(empty.finalize(), compute_data_hash(std::span<const std::uint8_t>()));

  auto data = testing::patterned(5000);
  std::vector<std::uint8_t> out;
  VecWriter vw(out);
  HashedWrite hw(vw);
  // The sizes add up to 5000, so the pieces cover all of the data. The zero-length ones check that
  // an empty write changes neither the output nor the hash.
  std::size_t cuts[] = {0, 1, 0, 999, 3000, 1000};
  std::size_t pos = 0;
  for (auto c : cuts) {
    ASSERT_TRUE(hw.write_all(std::span(data).subspan(pos, c)).ok());
    pos += c;
  }
  // The wrapped writer must receive the same bytes that are hashed, unchanged and in order.
  EXPECT_EQ(out, data);
  EXPECT_EQ(hw.finalize(), compute_data_hash(data));
}

TEST(SerializationUtilsTest, LittleEndianAndShortReads) {
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  std::uint64_t u64s[] = {0x0102030405060708ull, 1};
  std::uint32_t u32s[] = {0xA0B0C0D0u};
  ASSERT_TRUE(write_u64s(w, u64s).ok());
  ASSERT_TRUE(write_u32s(w, u32s).ok());
  // The values are packed with no count or padding: 8 + 8 + 4 = 20 bytes, each with its lowest
  // byte first.
  EXPECT_EQ(out, bytes_from_hex("080706050403020101000000000000"
                                "00d0c0b0a0"));

  // Two full values and half a third: the first two are filled, then EOF.
  std::vector<std::uint8_t> in(20, 0x11);
  SliceReader r(in);
  std::uint64_t vals[3] = {0, 0, 0};
  auto res = read_u64s(r, vals);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(res.error().message, "failed to fill whole buffer");
  EXPECT_EQ(vals[0], 0x1111111111111111ull);
  EXPECT_EQ(vals[1], 0x1111111111111111ull);
  // The four leftover bytes must not leak into the third value, which keeps the zero it was
  // initialized with.
  EXPECT_EQ(vals[2], 0u);
}

TEST(DataHashJsonTest, ReadsHexStringsAndReportsFaults) {
  auto h = compute_data_hash(bytes_of("json"));
  {
    // Whitespace before the value, including a newline, must be skipped.
    std::string text = " \t\n\"" + h.hex() + "\"";
    common::json::Reader r(text);
    DataHash out;
    ASSERT_TRUE(read_json(r, out)) << r.error().to_string();
    EXPECT_EQ(out, h);
  }
  {
    common::json::Reader r("5");
    DataHash out;
    ASSERT_FALSE(read_json(r, out));
    // On failure read_json returns false and the reader holds the reason, so the message is taken
    // from the reader.
    EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a merklehash");
  }
  {
    common::json::Reader r("\"abc\"");
    DataHash out;
    ASSERT_FALSE(read_json(r, out));
    // A string of the wrong shape carries the same text that DataHash::from_hex reports, with the
    // reader adding the position.
    EXPECT_EQ(r.error().message, "Invalid hex input for DataHash (got 'abc')");
    EXPECT_EQ(r.error().line, 1u);
  }
  {
    common::json::Reader r("   ");
    DataHash out;
    ASSERT_FALSE(read_json(r, out));
    // Input of nothing but whitespace counts as running out of data, not as a value of the wrong
    // type.
    EXPECT_EQ(r.error().message, "EOF while parsing a value");
  }
}

}  // namespace
}  // namespace vek::core
