/*
 * Checks the GGUF metadata reader from single bytes up to whole headers. The first tests drive
 * Cursor directly over flat and pieced bytes; the rest build a header with GgufWriter, often
 * shorten it with prefix, and run it through parse_gguf_kvs by way of parse_ok or parse_error.
 * Three endings are kept apart: a short or refused header and a malformed record give an error
 * string, bytes that run out after the header give a successful but incomplete outcome, and a full
 * set of records is complete. In an incomplete outcome records_read counts whole records, while
 * kvs holds string values alone, so the two numbers often differ.
 */
#include "cartridge/refine/gguf_reader.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "cartridge/refine/gguf_cursor.h"
#include "cartridge/refine/pieced_bytes.h"
#include "support/allocation_probe.h"
#include "support/gguf_writer.h"

namespace cartridge {
namespace {

using test_support::GgufWriter;
using Bytes = std::vector<uint8_t>;

// Needs n no larger than b.size(), since the end iterator is formed without a check.
Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Returns a value, so it cannot use the ASSERT macros, which return void. A parse that succeeds is
// recorded with ADD_FAILURE and yields an empty string, and the calling test carries on.
std::string parse_error(const Bytes& b) {
  auto r = parse_gguf_kvs(b);
  if (r.ok()) {
    ADD_FAILURE() << "parse succeeded";
    return {};
  }
  return r.error();
}

// The counterpart of parse_error: on failure it reports the parser's message and hands back a
// default outcome, so the caller's own checks still run after the recorded failure.
GgufParseOutcome parse_ok(const Bytes& b) {
  auto r = parse_gguf_kvs(b);
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    return {};
  }
  return std::move(r).value();
}

TEST(CursorTest, ReadsLittleEndianWithinBounds) {
  Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 'h', 'i'};
  Cursor c(b);
  EXPECT_EQ(*c.read_u32(), 0x04030201u);
  // The eight bytes start at offset 4, so the read must work where the offset is no multiple of
  // the value's size.
  EXPECT_EQ(*c.read_u64(), 0x0C0B0A0908070605ull);
  EXPECT_EQ(c.pos(), 12u);
  EXPECT_EQ(*c.read_string(2), "hi");
  EXPECT_EQ(c.pos(), 14u);
  // Position 14 is the end of the buffer, and skipping nothing there still succeeds.
  EXPECT_TRUE(c.skip(0).ok());
}

// Pieces laid end to end read as the one buffer they make, whichever seams
// they have, empty pieces included.
TEST(CursorTest, ReadsPiecesAsOneRun) {
  const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 'h', 'i'};
  for (size_t first = 0; first <= b.size(); ++first) {
    // Starting second at first lets the middle piece be empty. With 14 bytes this gives 15
    // positions per seam and 120 pairs, among them seams inside the u32, the u64 and the string.
    for (size_t second = first; second <= b.size(); ++second) {
      SCOPED_TRACE("seams at " + std::to_string(first) + " and " + std::to_string(second));
      PiecedBytes pieces;
      pieces.append(std::span(b).subspan(0, first));
      pieces.append(std::span(b).subspan(first, second - first));
      pieces.append(std::span(b).subspan(second));
      ASSERT_EQ(pieces.size(), b.size());
      Cursor c(pieces);
      EXPECT_EQ(*c.read_u32(), 0x04030201u);
      EXPECT_EQ(*c.read_u64(), 0x0C0B0A0908070605ull);
      EXPECT_EQ(*c.read_string(2), "hi");
      // The offset in the message counts from the start of the whole run, not from the start of
      // the last piece.
      EXPECT_EQ(c.read_u32().error().message, "read past end at offset 14 (need 4 bytes, have 0)");
    }
  }
}

TEST(CursorTest, PastEndMessagesAndOverflow) {
  Bytes b(10, 0);
  Cursor c(b);
  // Leaves 3 of the 10 bytes, so each read below falls short by a known amount.
  ASSERT_TRUE(c.skip(7).ok());
  auto r32 = c.read_u32();
  ASSERT_FALSE(r32.ok());
  EXPECT_EQ(r32.error().kind, CursorError::Kind::PastEnd);
  EXPECT_EQ(r32.error().message, "read past end at offset 7 (need 4 bytes, have 3)");
  EXPECT_EQ(c.read_u64().error().message, "read past end at offset 7 (need 8 bytes, have 3)");
  // A bounds check written as position plus length would wrap here: 7 + UINT64_MAX comes out as 6,
  // which looks as if it were inside the buffer. The length has to be compared with the bytes that
  // remain.
  EXPECT_EQ(c.read_string(UINT64_MAX).error().message,
            "read past end at offset 7 (need 18446744073709551615 bytes, have 3)");
  EXPECT_EQ(c.skip(UINT64_MAX).error().message,
            "skip past end at offset 7 (skip 18446744073709551615 bytes, have 3)");
  // The exact wrap to zero: 7 + (UINT64_MAX - 6) is 2^64.
  EXPECT_EQ(c.skip(UINT64_MAX - 6).error().kind, CursorError::Kind::PastEnd);
  EXPECT_EQ(c.pos(), 7u);  // failures do not move the cursor
  ASSERT_TRUE(c.skip(3).ok());
  EXPECT_EQ(c.skip(1).error().message, "skip past end at offset 10 (skip 1 bytes, have 0)");
}

// Running out of bytes leaves the cursor in place, but bad text is found only once the bytes have
// been taken, so the position moves past the string. Callers can tell the two apart by the error
// kind.
TEST(CursorTest, InvalidUtf8IsItsOwnFailureAfterAdvancing) {
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so the fault lies at index 2,
  // where the sequence starts.
  Bytes b = {'o', 'k', 0xC3, 0x28, 'z'};
  Cursor c(b);
  auto s = c.read_string(4);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, CursorError::Kind::InvalidUtf8);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(s.error().message.rfind("string is not valid UTF-8: ", 0), 0u);
  EXPECT_NE(s.error().message.find("index 2"), std::string::npos) << s.error().message;
  EXPECT_EQ(c.pos(), 4u);
}

// Header refusals, checked in order.
TEST(GgufHeaderTest, ShortfallsAndRefusals) {
  // The header is a 4-byte magic, a 4-byte version and two 8-byte counts. Cuts at 3, 6, 12 and 20
  // bytes therefore each end inside a different field, and the message names that field's offset.
  Bytes valid = GgufWriter(3).string("k", "v").bytes();
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // The magic is quoted in the message with quotes, backslashes and control characters escaped,
  // U+0085 included, while printable text such as U+00E9 passes unchanged. Bytes that are not
  // UTF-8 become <binary>. The version is judged before the counts are read, so eight bytes of a
  // version 4 file report the version, not a shortfall.
  const Case cases[] = {
      {{}, "malformed GGUF header: read past end at offset 0 (need 4 bytes, have 0)"},
      {prefix(valid, 3), "malformed GGUF header: read past end at offset 0 (need 4 bytes, have 3)"},
      {prefix(valid, 6), "malformed GGUF header: read past end at offset 4 (need 4 bytes, have 2)"},
      {prefix(valid, 12),
       "malformed GGUF header: read past end at offset 8 (need 8 bytes, have 4)"},
      {prefix(valid, 20),
       "malformed GGUF header: read past end at offset 16 (need 8 bytes, have 4)"},
      {GgufWriter(3).magic("GGML").bytes(), "missing GGUF magic at offset 0; got \"GGML\""},
      {{0xFF, 0xFE, 0x00, 0x01}, "missing GGUF magic at offset 0; got \"<binary>\""},
      {GgufWriter(3).magic("a\"\\\n").bytes(),
       "missing GGUF magic at offset 0; got \"a\\\"\\\\\\n\""},
      {GgufWriter(3).magic(std::string("\0\x01\x7F", 3) + "x").bytes(),
       "missing GGUF magic at offset 0; got \"\\0\\u{1}\\u{7f}x\""},
      {GgufWriter(3).magic("\xC3\xA9\xC3\xA9").bytes(),
       "missing GGUF magic at offset 0; got \"\xC3\xA9\xC3\xA9\""},
      {GgufWriter(3).magic("\xC2\x85xy").bytes(),
       "missing GGUF magic at offset 0; got \"\\u{85}xy\""},
      // The magic is checked before the length of the rest.
      {{'G', 'G', 'M', 'L', 0}, "missing GGUF magic at offset 0; got \"GGML\""},
      {GgufWriter(1).bytes(), "unsupported GGUF version 1"},
      {GgufWriter(4).bytes(), "unsupported GGUF version 4"},
      {prefix(GgufWriter(4).bytes(), 8), "unsupported GGUF version 4"},
      {GgufWriter(0xFFFFFFFF).bytes(), "unsupported GGUF version 4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.error);
}

TEST(GgufReaderTest, EmptyMapIsComplete) {
  // 2 and 3 are both accepted; the refusals above cover the neighbours 1 and 4.
  for (uint32_t version : {2u, 3u}) {
    Bytes b = GgufWriter(version).bytes();
    ASSERT_EQ(b.size(), 24u);
    GgufParseOutcome o = parse_ok(b);
    EXPECT_TRUE(o.complete());
    EXPECT_EQ(o.kvs.size(), 0u);
  }
}

TEST(GgufReaderTest, KeepsStringsAndSkipsEverythingElse) {
  // The numbers after a scalar's name are its type id and its width in bytes; a fixed array takes
  // element type, count and element width. A wrong width in the reader's skipping would misalign
  // the records that follow, so the strings placed last also check the skips before them.
  GgufWriter w(3);
  w.string("general.architecture", "llama")
      .scalar("u8", 0, 1)
      .scalar("i8", 1, 1)
      .scalar("u16", 2, 2)
      .scalar("i16", 3, 2)
      .u32("llama.context_length", 4096)
      .scalar("i32", 5, 4)
      .scalar("f32", 6, 4)
      .scalar("bool", 7, 1)
      .scalar("u64", 10, 8)
      .scalar("i64", 11, 8)
      .scalar("f64", 12, 8)
      .fixed_array("tokens.scores", 6, 3, 4)
      .fixed_array("flags", 7, 5, 1)
      .fixed_array("empty", 12, 0, 8)
      .string_array("tokenizer.ggml.tokens", {"<s>", "</s>", std::string("\xFF", 1)})
      .string("tokenizer.chat_template", "{{ bos_token }}\xE2\x9C\x93")
      .string("", "empty key");
  // One array element is the lone byte 0xFF, yet the parse succeeds: the elements of a skipped
  // string array are not checked for UTF-8, unlike keys and string values.
  GgufParseOutcome o = parse_ok(w.bytes());
  EXPECT_TRUE(o.complete());
  EXPECT_EQ(o.kvs.size(), 3u);
  EXPECT_EQ(o.kvs.get_string("general.architecture"), "llama");
  EXPECT_EQ(o.kvs.get_string("tokenizer.chat_template"), "{{ bos_token }}\xE2\x9C\x93");
  EXPECT_EQ(o.kvs.get_string(""), "empty key");
  // A key whose value is not a string is reported as absent, and the next line shows that lookup
  // is case-sensitive.
  EXPECT_FALSE(o.kvs.get_string("llama.context_length"));
  EXPECT_FALSE(o.kvs.get_string("General.architecture"));
}

TEST(GgufReaderTest, LastOccurrenceOfAKeyWins) {
  GgufParseOutcome o = parse_ok(GgufWriter().string("k", "first").string("k", "second").bytes());
  EXPECT_EQ(o.kvs.get_string("k"), "second");
}

TEST(GgufReaderTest, EveryCutInsideARecordIsATruncation) {
  GgufWriter w(3);
  w.declare_kv_count(5).string("a", "1").u32("n", 7).string("template", "hello there");
  Bytes full = w.bytes();
  std::vector<size_t> ends = w.record_ends();
  // The ends are offsets into the file. After the 24-byte header the records take 22, 17 and 39
  // bytes, which gives ends of 46, 63 and 102, so the loop tries the cuts from 63 to 101.
  ASSERT_EQ(ends.size(), 3u);

  // A cut anywhere in the third record (key length, key, type id, value
  // length, value) leaves exactly the two records before it.
  for (size_t cut = ends[1]; cut < ends[2]; ++cut) {
    GgufParseOutcome o = parse_ok(prefix(full, cut));
    EXPECT_FALSE(o.complete()) << cut;
    EXPECT_EQ(o.records_read, 2u) << cut;
    // Two records were read, but n is a u32 and is not kept, so only a is in the map.
    EXPECT_EQ(o.kvs.size(), 1u) << cut;
    EXPECT_FALSE(o.kvs.get_string("template")) << cut;
  }
  // Five records announced, three present.
  GgufParseOutcome o = parse_ok(full);
  EXPECT_FALSE(o.complete());
  EXPECT_EQ(o.records_read, 3u);
  EXPECT_EQ(o.kvs.get_string("template"), "hello there");
}

// A header read in pieces (as a probe's ranges come) parses exactly as the
// same bytes in one buffer: every prefix of it, cut at every seam.
TEST(GgufReaderTest, PiecesParseAsTheBufferTheyMake) {
  GgufWriter w(3);
  w.declare_kv_count(6)
      .string("general.architecture", "llama")
      .u32("n", 7)
      .string_array("tokens", {"a", "bc", "def"})
      .string("tokenizer.chat_template", "{{ messages }}");
  const Bytes full = w.bytes();
  // Flattens an outcome into one string so that errors, completeness, record count and kept
  // entries are compared together. Prefixes too short for the header take the error path, where
  // the offsets in the messages must agree as well.
  auto text = [](const common::Result<GgufParseOutcome, std::string>& r) {
    if (!r.ok()) return "error: " + r.error();
    std::string out = r->complete() ? "complete" : "truncated";
    out += " after " + std::to_string(r->records_read);
    for (const auto& [key, value] : r->kvs.entries()) out += " " + key + "=" + value;
    return out;
  };
  for (size_t n = 0; n <= full.size(); ++n) {
    const Bytes head = prefix(full, n);
    const std::string whole = text(parse_gguf_kvs(head));
    for (size_t seam = 0; seam <= n; ++seam) {
      PiecedBytes pieces;
      pieces.append(std::span(head).first(seam));
      pieces.append(std::span(head).subspan(seam));
      ASSERT_EQ(text(parse_gguf_kvs(pieces)), whole) << n << " bytes, seam at " << seam;
    }
  }
  // Pins the result itself, since the loop only shows that both forms agree. Four of the six
  // announced records are present, and two of those hold strings.
  EXPECT_EQ(text(parse_gguf_kvs(full)),
            "truncated after 4 general.architecture=llama tokenizer.chat_template={{ messages }}");
}

TEST(GgufReaderTest, EndingExactlyAfterTheLastRecordIsComplete) {
  GgufWriter w(3);
  w.string("a", "1").u32("n", 7);
  Bytes full = w.bytes();
  ASSERT_EQ(full.size(), w.record_ends().back());
  EXPECT_TRUE(parse_ok(full).complete());
  // Trailing bytes (the tensor information) are never read.
  full.insert(full.end(), {0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(parse_ok(full).complete());
}

TEST(GgufReaderTest, LargeFixedArrayIsSkippedByArithmetic) {
  GgufWriter w(3);
  w.fixed_array("tokens.scores", 6, 1000000, 4).string("after", "yes");
  Bytes full = w.bytes();
  GgufParseOutcome o = parse_ok(full);
  EXPECT_TRUE(o.complete());
  EXPECT_EQ(o.kvs.get_string("after"), "yes");

  // One byte short of the array's 4,000,000 bytes of data. The skip must measure the whole array
  // against what is left, or this record would count as read.
  Bytes cut = prefix(full, w.record_ends()[0] - 1);
  GgufParseOutcome t = parse_ok(cut);
  EXPECT_FALSE(t.complete());
  EXPECT_EQ(t.records_read, 0u);
}

TEST(GgufReaderTest, RecordErrors) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // These are errors and not truncations, although the files stop right after the type id or the
  // count: an unknown type is refused before its value is looked for. The pairs with counts 0 and
  // UINT64_MAX show that the count plays no part in the refusal. In the last case the good record
  // is lost with the failed parse.
  const Case cases[] = {
      {GgufWriter().record_header("x", 13).bytes(), "unknown KV type id 13 for key 'x'"},
      {GgufWriter().record_header("x", 0xFFFFFFFF).bytes(),
       "unknown KV type id 4294967295 for key 'x'"},
      {GgufWriter().array_header("nested", 9, 0).bytes(),
       "nested arrays are not part of GGUF spec"},
      {GgufWriter().array_header("nested", 9, UINT64_MAX).bytes(),
       "nested arrays are not part of GGUF spec"},
      {GgufWriter().array_header("odd", 13, 0).bytes(), "unknown array element type 13"},
      {GgufWriter().array_header("odd", 100, UINT64_MAX).bytes(), "unknown array element type 100"},
      // An error after a truncation-free prefix of good records.
      {GgufWriter().string("ok", "v").record_header("y", 42).bytes(),
       "unknown KV type id 42 for key 'y'"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.error);
}

TEST(GgufReaderTest, NonUtf8KeysAndStringValuesFailTheParse) {
  std::string bad_key = parse_error(GgufWriter().string(std::string("k\xFF", 2), "v").bytes());
  EXPECT_EQ(bad_key.rfind("string is not valid UTF-8: ", 0), 0u) << bad_key;
  // Keys of skipped values are checked too.
  std::string bad_u32_key = parse_error(GgufWriter().u32(std::string("\xC0\x80", 2), 1).bytes());
  EXPECT_EQ(bad_u32_key.rfind("string is not valid UTF-8: ", 0), 0u) << bad_u32_key;
  std::string bad_value = parse_error(GgufWriter().string("k", "\xED\xA0\x80").bytes());
  EXPECT_EQ(bad_value.rfind("string is not valid UTF-8: ", 0), 0u) << bad_value;
}

TEST(GgufReaderTest, HostileCountsAndLengthsRunIntoTheEnd) {
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t records_read;
  };
  // In the overflow case the count is 2^61, and times 8 bytes that is 2^64, which wraps to 0 and
  // would pass for an empty array. UINT64_MAX / 4 elements of 4 bytes come to 2^64 - 4, which fits
  // by itself but would wrap once added to a position.
  const Case cases[] = {
      {"huge key-value count", GgufWriter().declare_kv_count(UINT64_MAX).string("a", "b").bytes(),
       1},
      {"huge key length", GgufWriter().declare_kv_count(1).raw_u64(uint64_t{1} << 40).bytes(), 0},
      {"key length of 256 MiB", GgufWriter().declare_kv_count(1).raw_u64(uint64_t{1} << 28).bytes(),
       0},
      {"maximal key length", GgufWriter().declare_kv_count(1).raw_u64(UINT64_MAX).bytes(), 0},
      {"huge string length", GgufWriter().record_header("k", 8).raw_u64(UINT64_MAX - 3).bytes(), 0},
      {"array count overflowing the byte count",
       GgufWriter().array_header("a", 12, (UINT64_MAX / 8) + 1).bytes(), 0},
      {"array count just short of overflow",
       GgufWriter().array_header("a", 6, UINT64_MAX / 4).bytes(), 0},
      {"string array with a huge count of empty strings",
       GgufWriter().array_header("a", 8, UINT64_MAX).raw_u64(0).raw_u64(0).bytes(), 0},
      {"string array element with a huge length",
       GgufWriter().array_header("a", 8, 2).raw_u64(UINT64_MAX).bytes(), 0},
  };
  for (const Case& c : cases) {
    std::optional<test_support::AllocationProbe> probe;
    if (test_support::AllocationProbe::available()) probe.emplace();
    auto r = parse_gguf_kvs(c.bytes);
    // Read before the probe is destroyed and before the checks below can allocate for their
    // messages. Without a probe the value is 0, so the size limit then passes without testing
    // anything.
    size_t largest = probe ? probe->largest() : 0;
    probe.reset();
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_FALSE(r->complete()) << c.what;
    EXPECT_EQ(r->records_read, c.records_read) << c.what;
    // Nothing sized by the file's claims: every allocation stays small.
    EXPECT_LT(largest, 4096u) << c.what;
  }
}

// Shows that the probe does notice a 1 MiB request. If it reported 0 throughout, the limit in the
// previous test would hold for a parser that allocates whatever a file claims.
TEST(GgufReaderTest, AllocationProbeSeesLargeAllocations) {
  if (!test_support::AllocationProbe::available()) GTEST_SKIP() << "needs AddressSanitizer";
  test_support::AllocationProbe probe;
  std::vector<uint8_t> big(1 << 20);
  EXPECT_GE(probe.largest(), size_t{1} << 20);
}

}  // namespace
}  // namespace cartridge
