/*
 * Exercises the UTF-8 routines from a single sequence up to whole texts: decoding and validating
 * one sequence at a byte offset, encoding one scalar, and replacing invalid parts of a text by
 * U+FFFD. Decoding, validating and replacing are driven by tables, where a row struct, an empty
 * fixture and a parameterised test belong together; plain tests cover encoding, the path that
 * copies nothing and random input. The rows sit on both sides of the limits between widths, of the
 * surrogate gap and of the top scalar 0x10FFFF. The tests share no state.
 */
#include "formal/runtime/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

namespace formal::runtime {
namespace {

// One decoding row. The offset counts bytes, not characters, and rows that expect a failure put 0
// in the value as a mere filler.
struct GetCase {
  const char* name;
  std::string bytes;
  std::size_t pos;
  bool found;
  std::uint32_t value;  // checked when found
};

// Test names and failure messages show the case's name.
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class Utf8GetCoreTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(Utf8GetCoreTest, Decodes) {
  const GetCase& c = GetParam();
  Utf8Char r = utf8_get_core(c.bytes, c.pos);
  EXPECT_EQ(r.found, c.found);
  // The value is compared only after a successful decode, so the table promises nothing about what
  // a failed one leaves there.
  if (c.found) {
    EXPECT_EQ(r.value, c.value);
  }
}

// Worked row: E2 82 AC gives 0x2 << 12 | 0x02 << 6 | 0x2C = 0x20AC. Overlong rows spell a value
// that fits a shorter form, as E0 9F BF would give 0x7FF, which two bytes hold. F4 90 80 80 would
// be 0x110000, one past the top. The row names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8GetCoreTest,
    ::testing::Values(GetCase{"ascii", "A", 0, true, 0x41},
                      GetCase{"ascii_later", "xyz", 2, true, 'z'},
                      GetCase{"two_bytes", "\xC3\xA9", 0, true, 0xE9},
                      GetCase{"two_bytes_truncated", "\xC3", 0, false, 0},
                      GetCase{"two_bytes_overlong", "\xC1\xBF", 0, false, 0},
                      GetCase{"three_bytes", "\xE2\x82\xAC", 0, true, 0x20AC},
                      GetCase{"three_bytes_after_ascii", "a\xE2\x82\xAC", 1, true, 0x20AC},
                      GetCase{"three_bytes_truncated", "\xE2\x82", 0, false, 0},
                      GetCase{"three_bytes_overlong", "\xE0\x9F\xBF", 0, false, 0},
                      GetCase{"below_surrogates", "\xED\x9F\xBF", 0, true, 0xD7FF},
                      GetCase{"surrogate", "\xED\xA0\x80", 0, false, 0},
                      GetCase{"private_use_after_surrogates", "\xEE\x80\x80", 0, true, 0xE000},
                      GetCase{"four_bytes", "\xF0\x9F\x98\x80", 0, true, 0x1F600},
                      GetCase{"four_bytes_max", "\xF4\x8F\xBF\xBF", 0, true, 0x10FFFF},
                      GetCase{"four_bytes_too_big", "\xF4\x90\x80\x80", 0, false, 0},
                      GetCase{"four_bytes_overlong", "\xF0\x8F\xBF\xBF", 0, false, 0},
                      GetCase{"four_bytes_truncated", "\xF0\x9F\x98", 0, false, 0},
                      GetCase{"continuation_lead", "\x80\x80", 0, false, 0},
                      GetCase{"lead_f8", "\xF8\x80\x80\x80\x80", 0, false, 0}),
    [](const ::testing::TestParamInfo<GetCase>& info) { return info.param.name; });

TEST(Utf8Test, PushUnicodeScalarEncodesEveryWidth) {
  struct Case {
    std::uint32_t c;
    std::string bytes;
  };
  // Pairs such as 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000 are the last scalar of one
  // width and the first of the next.
  const Case cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xC9, "\xC3\x89"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    // The text already there shows that the encoder appends, and that its result counts only the
    // added bytes: for 0x20AC it returns 3 while the string grows to 6.
    std::string out = "pre";
    EXPECT_EQ(push_unicode_scalar(out, c.c), c.bytes.size()) << c.c;
    EXPECT_EQ(out, "pre" + c.bytes) << c.c;
    // Decoding gives the scalar back.
    Utf8Char back = utf8_get_core(c.bytes, 0);
    EXPECT_TRUE(back.found);
    EXPECT_EQ(back.value, c.c);
  }
  // Zero must come out as one real byte. It is tested apart from the table because a string built
  // from the literal "\0" would be empty.
  std::string nul;
  EXPECT_EQ(push_unicode_scalar(nul, 0), 1u);
  EXPECT_EQ(nul, std::string(1, '\0'));
}

// One validation row. The expected next position is an offset into the whole string, not a length:
// the row that starts at 2 with a two-byte sequence expects 4.
struct ValidateCase {
  const char* name;
  std::string bytes;
  std::size_t pos;
  bool valid;
  std::size_t next;  // checked when valid
};

// Test names and failure messages show the case's name.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateOneTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateOneTest, ChecksOneSequence) {
  const ValidateCase& c = GetParam();
  Utf8Step s = validate_one(c.bytes, c.pos);
  EXPECT_EQ(s.valid, c.valid);
  if (c.valid) {
    EXPECT_EQ(s.next, c.next);
  }
}

// Only the sequence at the offset is judged. C2 41 fails because 41 is no continuation byte, and
// ED A0 80 to ED BF BF would be the surrogates 0xD800 to 0xDFFF. The zero byte needs the count
// form of the string constructor, as a literal would end before it.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateOneTest,
    ::testing::Values(ValidateCase{"ascii", "a", 0, true, 1},
                      ValidateCase{"nul", std::string(1, '\0'), 0, true, 1},
                      ValidateCase{"two", "\xC2\x80", 0, true, 2},
                      ValidateCase{"two_at_offset", "ab\xDF\xBF", 2, true, 4},
                      ValidateCase{"two_overlong_c0", "\xC0\x80", 0, false, 0},
                      ValidateCase{"two_overlong_c1", "\xC1\xBF", 0, false, 0},
                      ValidateCase{"two_without_continuation", "\xC2\x41", 0, false, 0},
                      ValidateCase{"two_truncated", "\xC2", 0, false, 0},
                      ValidateCase{"three", "\xE0\xA0\x80", 0, true, 3},
                      ValidateCase{"three_overlong", "\xE0\x80\x80", 0, false, 0},
                      ValidateCase{"three_last_before_surrogates", "\xED\x9F\xBF", 0, true, 3},
                      ValidateCase{"three_surrogate_low", "\xED\xA0\x80", 0, false, 0},
                      ValidateCase{"three_surrogate_high", "\xED\xBF\xBF", 0, false, 0},
                      ValidateCase{"three_max", "\xEF\xBF\xBF", 0, true, 3},
                      ValidateCase{"three_truncated", "\xE2\x82", 0, false, 0},
                      ValidateCase{"three_bad_second", "\xE2\x41\x82", 0, false, 0},
                      ValidateCase{"four", "\xF0\x90\x80\x80", 0, true, 4},
                      ValidateCase{"four_overlong", "\xF0\x8F\xBF\xBF", 0, false, 0},
                      ValidateCase{"four_max", "\xF4\x8F\xBF\xBF", 0, true, 4},
                      ValidateCase{"four_too_big", "\xF4\x90\x80\x80", 0, false, 0},
                      ValidateCase{"four_lead_f5", "\xF5\x80\x80\x80", 0, false, 0},
                      ValidateCase{"four_truncated", "\xF0\x9F\x98", 0, false, 0},
                      ValidateCase{"lead_f8", "\xF8\x88\x80\x80\x80", 0, false, 0},
                      ValidateCase{"lead_ff", "\xFF", 0, false, 0},
                      ValidateCase{"stray_continuation", "\x80", 0, false, 0}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) { return info.param.name; });

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

// Test names and failure messages show the case's name.
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class DecodeLossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(DecodeLossyTest, ReplacesEachInvalidSequenceOnce) {
  std::string storage;
  // The storage is declared before the view, so it outlives a result that may point into it.
  std::string_view r = decode_lossy(GetParam().in, storage);
  EXPECT_EQ(r, GetParam().out);
  EXPECT_TRUE(is_valid_utf8(r));
}

// A macro rather than a constant, so that it joins neighbouring literals. Separate pieces also end
// a hex escape: in one literal, a B after \xBD would be read as another hex digit.
#define FFFD "\xEF\xBF\xBD"
// An invalid lead takes the continuation bytes after it along, so ED A0 80 gives one replacement,
// not three. FF FE gives two, because FE does not continue anything.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeLossyTest,
    ::testing::Values(LossyCase{"stray_continuations", "\x41\x80\x80\x42", "A" FFFD "B"},
                      LossyCase{"truncated_at_end", "\xE2\x82", FFFD},
                      LossyCase{"truncated_before_ascii", "x\xE2\x82y", "x" FFFD "y"},
                      LossyCase{"lead_without_continuation", "\xC3(", FFFD "("},
                      LossyCase{"two_bad_leads", "\xFF\xFE", FFFD FFFD},
                      LossyCase{"overlong_with_its_continuation", "\xC0\x80z", FFFD "z"},
                      LossyCase{"surrogate_is_one_replacement",
                                "a\xED\xA0\x80"
                                "b",
                                "a" FFFD "b"},
                      LossyCase{"too_big_is_one_replacement", "\xF4\x90\x80\x80!", FFFD "!"},
                      LossyCase{"only_continuations", "\x80\x80\x80", FFFD},
                      LossyCase{"valid_runs_kept", "\xC3\xA9\xFF\xE2\x82\xAC",
                                "\xC3\xA9" FFFD "\xE2\x82\xAC"},
                      LossyCase{"replacement_char_itself_is_valid", FFFD, FFFD}),
    [](const ::testing::TestParamInfo<LossyCase>& info) { return info.param.name; });
#undef FFFD

TEST(Utf8Test, DecodeLossyReturnsValidInputItself) {
  for (std::string_view valid : {std::string_view(""), std::string_view("plain"),
                                 std::string_view("h\xC3\xA9llo \xF0\x9F\x98\x80")}) {
    std::string storage = "untouched";
    std::string_view r = decode_lossy(valid, storage);
    // Comparing addresses, not just contents, proves that valid input is returned without a copy;
    // the marker text in the storage proves that nothing was written there.
    EXPECT_EQ(r.data(), valid.data());
    EXPECT_EQ(r.size(), valid.size());
    EXPECT_EQ(storage, "untouched");
  }
}

// Random bytes: the output is always valid, and valid input passes unchanged.
TEST(Utf8Test, DecodeLossyOutputIsAlwaysValid) {
  // The fixed seed makes each run draw the same inputs, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Bias towards the interesting bytes (leads and continuations).
  const unsigned char pool[] = {'a',  0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED,
                                0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF, 0xA0, 0x90, 0x8F};
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 11, so empty input and sequences cut off by the end both turn up.
    std::string in(rng() % 12, '\0');
    for (char& ch : in) ch = static_cast<char>(pool[rng() % sizeof(pool)]);
    std::string storage;
    std::string_view out = decode_lossy(in, storage);
    ASSERT_TRUE(is_valid_utf8(out)) << ::testing::PrintToString(in);
    if (is_valid_utf8(in)) {
      ASSERT_EQ(out, in);
    }
  }
}

}  // namespace
}  // namespace formal::runtime
