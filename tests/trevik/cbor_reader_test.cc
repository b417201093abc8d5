/*
 * Checks read_cbor_item against hand-written bytes: which encodings it accepts, what value they
 * give, where it stops and how it words an error. read_ok and read_error reduce a result to one
 * comparable value, so the two large tests are plain tables of input and expectation. The byte
 * offsets in the messages are compared too, so moving the point where an error is raised changes
 * these expectations. The last test also sends a value back through encode_cbor and compares the
 * bytes.
 */
#include "trevik/cbor_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "trevik/cbor_test_util.h"
#include "trevik/cbor_writer.h"

namespace trevik {
namespace {

using testing::from_hex;

// A failed read is recorded with its hex and error, and null is returned so the caller's
// comparison still has a value. Where null is the expected value, that record is what fails the
// test.
CborValue read_ok(const std::string& hex) {
  Bytes in = from_hex(hex);
  auto r = read_cbor_item(in);
  EXPECT_TRUE(r.ok()) << hex << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r->value : CborValue::null();
}

// The text returned on success matches no expected message, so input that is wrongly accepted
// fails the comparison.
std::string read_error(const Bytes& in) {
  auto r = read_cbor_item(in);
  return r.ok() ? "(no error)" : r.error();
}

TEST(CborReaderTest, AcceptsEveryWidthAndLengthForm) {
  struct Case {
    const char* hex;
    CborValue want;
  };
  CborValue::Map ab;
  ab.emplace_back(CborValue::text("a"), CborValue::uint(1));
  ab.emplace_back(CborValue::text("b"), CborValue::array({CborValue::uint(2), CborValue::uint(3)}));
  // The width an item was written in leaves no trace in the value: three encodings of 1.0 give one
  // result. A negative integer is -1 minus its argument, so 3863 is -1 - 99 = -100. Chunks of an
  // indefinite string are joined: 42 0102 and 43 030405 between 5f and ff give five bytes.
  const Case cases[] = {
      {"00", CborValue::uint(0)},
      {"1817", CborValue::uint(23)},               // not shortest, still read
      {"1b0000000000000001", CborValue::uint(1)},  // not shortest, still read
      {"1bffffffffffffffff", CborValue::uint(UINT64_MAX)},
      {"3bffffffffffffffff", CborValue::integer(CborInt::negative_raw(UINT64_MAX))},
      {"3863", CborValue::sint(-100)},
      {"f93c00", CborValue::floating(1.0)},
      {"fa3f800000", CborValue::floating(1.0)},
      {"fb3ff0000000000000", CborValue::floating(1.0)},
      {"f90001", CborValue::floating(5.960464477539063e-8)},
      {"5f42010243030405ff", CborValue::bytes({1, 2, 3, 4, 5})},
      {"7f657374726561646d696e67ff", CborValue::text("streaming")},
      {"9fff", CborValue::array({})},
      {"9f018202039f0405ffff",
       CborValue::array({CborValue::uint(1),
                         CborValue::array({CborValue::uint(2), CborValue::uint(3)}),
                         CborValue::array({CborValue::uint(4), CborValue::uint(5)})})},
      {"bf61610161629f0203ffff", CborValue::map(ab)},
      {"c11a514b67b0", CborValue::tagged(1, CborValue::uint(1363896240))},
      {"c6f6", CborValue::tagged(6, CborValue::null())},  // tags 6..20 in the initial byte
      {"d4d818f6", CborValue::tagged(20, CborValue::tagged(24, CborValue::null()))},
      {"d80f00", CborValue::tagged(15, CborValue::uint(0))},
      {"f4", CborValue::boolean(false)},
      {"f5", CborValue::boolean(true)},
      {"f6", CborValue::null()},
      {"f7", CborValue::undefined()},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ok(c.hex), c.want) << c.hex;
}

// A repeated key is neither refused nor merged. Both entries for 1 stay in the order written,
// which leaves the choice between them to the code that uses the map.
TEST(CborReaderTest, KeepsMapEntriesAsWrittenRepeatsIncluded) {
  // {1: "a", 1: "b", -1: 0}
  CborValue v = read_ok(
      "a3016161016162"
      "2000");
  const CborValue::Map& m = *v.as_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].second, CborValue::text("a"));
  EXPECT_EQ(m[1].second, CborValue::text("b"));
  EXPECT_EQ(m[2].first, CborValue::sint(-1));
}

TEST(CborReaderTest, StopsAfterTheFirstItem) {
  // 82 01 02 is a complete array of two. The ff after it would be a stray break if it were read,
  // so success with 3 bytes consumed shows that the rest is left alone.
  Bytes in = from_hex("820102ffff00");
  auto r = read_cbor_item(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->consumed, 3u);
  EXPECT_EQ(r->value, CborValue::array({CborValue::uint(1), CborValue::uint(2)}));
}

// Each head must open one level with a single child: 0x81 is an array of one element and 0xc1 is
// tag 1. The final 0x00 is the integer 0 inside the innermost level.
Bytes nested(size_t levels, uint8_t head) {
  Bytes b(levels, head);
  b.push_back(0x00);
  return b;
}

TEST(CborReaderTest, RefusesBrokenInputNamingWhereItStopped) {
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  };
  // The offset is that of the item's head when its argument or content is cut short, and the end
  // of the input when a further item was due there: 6261 fails at byte 0, 9f01 at byte 2. The huge
  // length is 2^64 - 1, for which offset plus length would wrap around. Text chunks are checked
  // one by one, so c3 and bc fail when split although together they form a character. With 257
  // levels, the heads at bytes 0 to 255 pass and the one at byte 256 is refused.
  const Case cases[] = {
      {"no bytes", {}, "unexpected end of input at byte 0"},
      {"truncated argument", from_hex("8218"), "unexpected end of input at byte 1"},
      {"truncated text", from_hex("6261"), "unexpected end of input at byte 0"},
      {"huge claimed length", from_hex("5bffffffffffffffff0102"),
       "unexpected end of input at byte 0"},
      {"unclosed array", from_hex("9f01"), "unexpected end of input at byte 2"},
      {"reserved additional info", from_hex("1c"), "malformed data item at byte 0"},
      {"reserved tag head", from_hex("dc00"), "malformed data item at byte 0"},
      {"tag without content", from_hex("cf"), "unexpected end of input at byte 1"},
      {"indefinite integer", from_hex("811f"), "malformed data item at byte 1"},
      {"unassigned simple value", from_hex("e0"), "malformed data item at byte 0"},
      {"one-byte simple value", from_hex("f820"), "malformed data item at byte 0"},
      {"stray break", from_hex("ff"), "break outside an indefinite-length item at byte 0"},
      {"break in definite array", from_hex("8201ff"),
       "break outside an indefinite-length item at byte 2"},
      {"invalid UTF-8", from_hex("8162c328"), "text string is not valid UTF-8 at byte 1"},
      {"surrogate in UTF-8", from_hex("63eda080"), "text string is not valid UTF-8 at byte 0"},
      {"invalid UTF-8 in a chunk", from_hex("7f61c3ff"),
       "text string is not valid UTF-8 at byte 1"},
      {"code point split over chunks", from_hex("7f61c361bcff"),
       "text string is not valid UTF-8 at byte 1"},
      {"text chunk in byte string", from_hex("5f6161ff"),
       "indefinite-length string holds a chunk that is not a definite string of its kind at byte "
       "1"},
      {"integer chunk in text", from_hex("7f01ff"),
       "indefinite-length string holds a chunk that is not a definite string of its kind at byte "
       "1"},
      {"nested indefinite string", from_hex("5f5fffff"),
       "indefinite-length string holds a chunk that is not a definite string of its kind at byte "
       "1"},
      {"map ends after a key", from_hex("bf01ff"),
       "indefinite-length map ends between a key and its value at byte 2"},
      {"257 nested arrays", nested(257, 0x81), "nesting deeper than 256 levels at byte 256"},
      {"257 nested tags", nested(257, 0xc1), "nesting deeper than 256 levels at byte 256"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.in), c.want) << c.name;
}

TEST(CborReaderTest, NestingUpToTheLimitIsRead) {
  // The integer inside the innermost array does not count as a level, so kCborMaxDepth arrays
  // around it still pass. Comparing the bytes written back shows that no level was lost.
  auto r = read_cbor_item(nested(kCborMaxDepth, 0x81));
  ASSERT_TRUE(r.ok()) << r.error();
  auto back = encode_cbor(r->value);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, nested(kCborMaxDepth, 0x81));
}

}  // namespace
}  // namespace trevik
