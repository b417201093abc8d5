/*
 * Pins down how runtime strings are built, measured, grown, edited and released. Most tests build
 * a string with str, pass it to an operation that takes over one reference, and check the result
 * with expect_string. Whether that reference was the sole one decides between reuse and copying,
 * so many tests add a reference first to force the shared path. The fixture compares live objects
 * at the end, so each test must release what it still owns. The death tests cover sizes that
 * cannot be represented or allocated, and a forbidden self-append.
 */
#include "formal/runtime/tarn_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "formal/runtime_fixture.h"

namespace formal::runtime {
namespace {

class TarnStringTest : public testing::RuntimeTest {};

// A string of the given bytes whose capacity is exactly its size.
Obj str(std::string_view bytes) { return tarn_mk_string(bytes); }

// Size counts bytes including the closing NUL, while length counts characters. For "\xC3\xA9" the
// size is 3 and the length 1. The length is passed separately because it cannot be derived from
// the byte count.
void expect_string(Obj s, std::string_view bytes, std::uint64_t length) {
  EXPECT_EQ(tag_of(s), kTagString);
  EXPECT_EQ(string_view_of(s), bytes);
  EXPECT_EQ(string_size(s), bytes.size() + 1);
  EXPECT_EQ(string_length(s), length);
  EXPECT_GE(string_capacity(s), string_size(s));
  EXPECT_EQ(string_bytes(s)[bytes.size()], '\0');
}

TEST_F(TarnStringTest, MakeCountsScalarValuesAndFitsExactly) {
  struct Case {
    std::string_view bytes;
    std::uint64_t length;
  };
  // The multi-byte rows separate the two counts: "h\xC3\xA9llo" has 6 bytes but length 5, so its
  // capacity is 7.
  const Case cases[] = {{"", 0},
                        {"abc", 3},
                        {"\xC3\xA9", 1},
                        {"h\xC3\xA9llo", 5},
                        {"\xE6\x97\xA5\xE6\x9C\xAC", 2},
                        {"\xF0\x9F\x98\x80!", 2}};
  std::uint64_t beats = HEARTBEATS;
  for (const Case& c : cases) {
    Obj s = str(c.bytes);
    expect_string(s, c.bytes, c.length);
    EXPECT_EQ(string_capacity(s), c.bytes.size() + 1);
    // The 33 is a 32-byte header plus the NUL, so "abc" occupies 36 bytes.
    EXPECT_EQ(object_size(s), c.bytes.size() + 33);
    EXPECT_EQ(ref_count(s), 1);
    tarn_dec_ref(s);
  }
  EXPECT_EQ(HEARTBEATS, beats);  // strings are not counted
}

TEST_F(TarnStringTest, EmptyStringIsASingleNul) {
  Obj s = str("");
  EXPECT_EQ(string_size(s), 1u);
  EXPECT_EQ(string_capacity(s), 1u);
  EXPECT_EQ(string_length(s), 0u);
  EXPECT_EQ(string_bytes(s)[0], '\0');
  tarn_dec_ref(s);
}

// The length is stored as given and not recounted: three bytes report 42 characters.
TEST_F(TarnStringTest, UncheckedTakesTheCallersLength) {
  Obj s = tarn_mk_string_unchecked("abc", 42);
  EXPECT_EQ(string_length(s), 42u);
  tarn_dec_ref(s);
}

TEST_F(TarnStringTest, FromBytesRepairsInvalidUtf8) {
  Obj s = tarn_mk_string_from_bytes("\x41\x80\x80\x42");
  // The two stray continuation bytes together become one U+FFFD, which gives three characters in
  // five bytes. The literal is split because B is a hex digit and would otherwise be read as part
  // of the \xBD escape.
  expect_string(s,
                "A\xEF\xBF\xBD"
                "B",
                3);
  tarn_dec_ref(s);
  Obj v = tarn_mk_string_from_bytes("\xC3\xA9t\xC3\xA9");
  expect_string(v, "\xC3\xA9t\xC3\xA9", 3);
  tarn_dec_ref(v);
}

TEST_F(TarnStringTest, MkCapacityDoubles) {
  EXPECT_EQ(mk_capacity(0), 0u);
  EXPECT_EQ(mk_capacity(15), 30u);
  // 2^63 - 1 is the largest input whose double, 2^64 - 2, still fits; the death test below tries
  // 2^63.
  EXPECT_EQ(mk_capacity((std::uint64_t{1} << 63) - 1), ~std::uint64_t{0} - 1);
}

// The needed size is 9 + 5 + 1 = 15. It exceeds the capacity of 10, so the string moves to a
// larger block. The append consumes s1 but only borrows s2, which the test must still release.
TEST_F(TarnStringTest, ExclusiveAppendGrowsToCapacityPlusNeededSize) {
  Obj s1 = str("123456789");  // size 10, capacity 10
  Obj s2 = str("abcde");      // 5 bytes
  Obj r = tarn_string_append(s1, s2);
  expect_string(r, "123456789abcde", 14);
  EXPECT_EQ(string_capacity(r), 25u);  // 10 + 15
  EXPECT_EQ(object_size(r), 25u + 32);
  EXPECT_EQ(ref_count(r), 1);
  EXPECT_EQ(live(), 2);  // s1's block was replaced, not kept
  tarn_dec_ref(r);
  tarn_dec_ref(s2);
}

// A shared string must not change under its other owner, so the result is a new object. Its
// capacity comes from the needed size alone, 2 * 15 = 30, and not from the old capacity.
TEST_F(TarnStringTest, SharedAppendCopiesIntoTwiceTheNeededSize) {
  Obj s1 = str("123456789");
  tarn_inc_ref(s1);  // shared
  Obj s2 = str("abcde");
  Obj r = tarn_string_append(s1, s2);
  EXPECT_NE(r, s1);
  expect_string(r, "123456789abcde", 14);
  EXPECT_EQ(string_capacity(r), 30u);
  EXPECT_EQ(ref_count(s1), 1);  // the owned reference was given up
  expect_string(s1, "123456789", 9);
  for (Obj o : {r, s1, s2}) tarn_dec_ref(o);
}

TEST_F(TarnStringTest, AppendAddsLengthsInScalarValues) {
  Obj s2 = str("\xF0\x9F\x98\x80x");
  // The temporary string needs no release here, because the append takes over its reference. The
  // lengths add up as 1 + 2.
  Obj r = tarn_string_append(str("\xC3\xA9"), s2);
  expect_string(r, "\xC3\xA9\xF0\x9F\x98\x80x", 3);
  tarn_dec_ref(r);
  tarn_dec_ref(s2);
}

// Even with nothing to add, the shared case must return a separate object, since the caller gave
// up its reference to the original.
TEST_F(TarnStringTest, AppendingTheEmptyStringChangesNothing) {
  Obj empty = str("");
  Obj s = str("abc");
  Obj r = tarn_string_append(s, empty);
  EXPECT_EQ(r, s);  // exclusive: the same object
  expect_string(r, "abc", 3);
  EXPECT_EQ(string_capacity(r), 4u);
  tarn_inc_ref(r);
  Obj copy = tarn_string_append(r, empty);  // shared: a copy
  EXPECT_NE(copy, r);
  expect_string(copy, "abc", 3);
  for (Obj o : {copy, r, empty}) tarn_dec_ref(o);
}

// "a" starts with size and capacity 2. The first append needs 3 and grows to 2 + 3 = 5, the next
// two fit, the fourth needs 6 and grows to 5 + 6 = 11. That lasts until size 12 is needed, which
// gives 11 + 12 = 23.
TEST_F(TarnStringTest, RepeatedExclusiveAppendsGrowAboutDoubling) {
  Obj s = str("a");
  Obj b = str("b");
  // Capacity after each append: grows to capacity + needed size only when full.
  const std::uint64_t expected[] = {5, 5, 5, 11, 11, 11, 11, 11, 11, 23};
  std::string text = "a";
  for (std::uint64_t cap : expected) {
    // Kept for the pointer comparison only; it must not be dereferenced after the append, which
    // may have replaced the block.
    Obj before = s;
    std::uint64_t old_capacity = string_capacity(s);
    s = tarn_string_append(s, b);
    text += "b";
    expect_string(s, text, text.size());
    EXPECT_EQ(string_capacity(s), cap) << text;
    EXPECT_EQ(s == before, text.size() + 1 <= old_capacity) << text;  // in place when it fit
  }
  tarn_dec_ref(s);
  tarn_dec_ref(b);
}

TEST_F(TarnStringTest, ExclusiveAppendWithRoomStaysInPlace) {
  Obj s = string_ensure_capacity(str("ab"), 10);
  ASSERT_EQ(string_capacity(s), 3u + 13);  // 3 + (3 + 10)
  Obj cd = str("cd");
  Obj r = tarn_string_append(s, cd);
  EXPECT_EQ(r, s);
  expect_string(r, "abcd", 4);
  EXPECT_EQ(string_capacity(r), 16u);
  tarn_dec_ref(r);
  tarn_dec_ref(cd);
}

// One reference is consumed as the first argument, and the other keeps s alive while it is read as
// the second. With a single reference the same call is fatal, as the last test shows.
TEST_F(TarnStringTest, SharedAppendOfAStringToItself) {
  Obj s = str("ab");
  tarn_inc_ref(s);
  Obj r = tarn_string_append(s, s);
  expect_string(r, "abab", 4);
  EXPECT_EQ(ref_count(s), 1);
  tarn_dec_ref(r);
  tarn_dec_ref(s);
}

// Pushing a character: in place when exclusive and there is room, otherwise
// as an append of its UTF-8 bytes would grow or copy.
TEST_F(TarnStringTest, PushAppendsOneCharacter) {
  // The capacity is 16, so both pushes fit. The second adds two bytes but one character, taking
  // the size from 4 to 6 and the length from 3 to 4.
  Obj roomy = string_ensure_capacity(str("ab"), 10);
  Obj r = tarn_string_push(roomy, '\n');
  EXPECT_EQ(r, roomy);
  expect_string(r, "ab\n", 3);
  r = tarn_string_push(r, 0xE9);
  expect_string(r, "ab\n\xC3\xA9", 4);
  tarn_dec_ref(r);

  Obj exact = str("x");  // size 2, capacity 2: grows to 2 + (2 + 4)
  r = tarn_string_push(exact, 0x1F600);
  expect_string(r, "x\xF0\x9F\x98\x80", 2);
  EXPECT_EQ(string_capacity(r), 8u);
  EXPECT_EQ(live(), 1);
  tarn_dec_ref(r);

  Obj shared = str("abc");
  tarn_inc_ref(shared);
  r = tarn_string_push(shared, '!');
  EXPECT_NE(r, shared);
  expect_string(r, "abc!", 4);
  EXPECT_EQ(string_capacity(r), 10u);  // twice the needed size
  expect_string(shared, "abc", 3);
  EXPECT_EQ(ref_count(shared), 1);
  tarn_dec_ref(r);
  tarn_dec_ref(shared);
}

// The contents take 5 bytes plus the NUL. Asking for 0 extra bytes fits and returns the same
// object; asking for 1 needs 7 and moves to capacity 6 + 7 = 13.
TEST_F(TarnStringTest, EnsureCapacityKeepsContentsAndFreesTheOldBlock) {
  Obj s = str("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(string_ensure_capacity(s, 0), s);
  Obj g = string_ensure_capacity(s, 1);
  expect_string(g, "\xC3\xA9t\xC3\xA9", 3);
  EXPECT_EQ(string_capacity(g), 6u + 7);
  EXPECT_EQ(live(), 1);
  tarn_dec_ref(g);
}

// One row of the table: shared adds a second reference before the call, and same_object tells
// whether the call must return the object it was given.
struct SetCase {
  const char* name;
  std::string bytes;
  bool shared;
  std::uint32_t c;
  std::string expected;
  bool same_object;
};

// Test names and failure messages show the case's name.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class Utf8SetTest : public testing::RuntimeTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(Utf8SetTest, ReplacesTheFirstCharacter) {
  const SetCase& c = GetParam();
  Obj s = tarn_mk_string(c.bytes);
  // Read before the call, which may free s. One character replaces another, so the length must
  // come out unchanged even when the byte count differs.
  std::uint64_t length = string_length(s);
  if (c.shared) tarn_inc_ref(s);
  Obj r = tarn_string_utf8_set(s, c.c);
  EXPECT_EQ(r == s, c.same_object);
  expect_string(r, c.expected, length);
  if (c.shared) {
    // If a new object comes back, the call has given up one of the two references to s. If s
    // itself comes back, r and s are the same object and both references remain.
    EXPECT_EQ(ref_count(s), c.same_object ? 2 : 1);
    expect_string(s, c.same_object ? c.expected : c.bytes, length);
    tarn_dec_ref(s);
  }
  tarn_dec_ref(r);
}

// An exclusive string is edited in place only where one byte replaces one byte. Every row that
// changes the width of the first character expects a new object, even without sharing. The empty
// string has nothing to replace and comes back as it is, shared or not.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8SetTest,
    ::testing::Values(
        SetCase{"empty", "", false, 'x', "", true},
        SetCase{"empty_shared", "", true, 0xC9, "", true},
        SetCase{"exclusive_ascii_in_place", "abc", false, 'X', "Xbc", true},
        SetCase{"shared_ascii_copied", "abc", true, 'X', "Xbc", false},
        SetCase{"shared_ascii_to_two_bytes", "abc", true, 0xC9,
                "\xC3\x89"
                "bc",
                false},
        SetCase{"exclusive_ascii_to_two_bytes", "abc", false, 0xC9,
                "\xC3\x89"
                "bc",
                false},
        SetCase{"two_bytes_to_ascii", "\xC3\xA9z", false, 'e', "ez", false},
        SetCase{"three_bytes_to_four", "\xE6\x97\xA5x", false, 0x1F600, "\xF0\x9F\x98\x80x", false},
        SetCase{"four_bytes_to_three", "\xF0\x9F\x98\x80", true, 0x20AC, "\xE2\x82\xAC", false},
        SetCase{"single_char", "a", false, 0x10FFFF, "\xF4\x8F\xBF\xBF", false}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return info.param.name; });

// Neither 0x80 nor 0xF8 can begin a UTF-8 character, so there is no first character to replace.
// The shared string is returned without a copy, which is why two references are released.
TEST_F(TarnStringTest, Utf8SetLeavesAContinuationFirstByteAlone) {
  // Not valid UTF-8, so only reachable through the unchecked constructor.
  for (std::string_view bytes : {std::string_view("\x80"
                                                  "ab"),
                                 std::string_view("\xF8x")}) {
    Obj s = tarn_mk_string_unchecked(bytes, 2);
    tarn_inc_ref(s);
    EXPECT_EQ(tarn_string_utf8_set(s, 'q'), s);
    EXPECT_EQ(string_view_of(s), bytes);
    EXPECT_EQ(ref_count(s), 2);
    tarn_dec_ref(s);
    tarn_dec_ref(s);
  }
}

class TarnStringDeathTest : public testing::RuntimeTest {};

TEST_F(TarnStringDeathTest, CapacityFailuresAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kOverflow = "^INTERNAL PANIC: integer overflow in runtime computation\n$";
  // Unlike kOverflow, this pattern has no leading ^, so other output may come before the message.
  constexpr const char* kOutOfMemory = "INTERNAL PANIC: out of memory\n$";
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        mk_capacity(std::uint64_t{1} << 63);
      },
      ::testing::ExitedWithCode(1), kOverflow);
  // "abc" has size 4 and capacity 4.
  struct Case {
    std::uint64_t extra;
    const char* expected;
  };
  // Growth asks for capacity 4 + (4 + extra), and the header adds 32. With extra = 2^64 - 40 the
  // capacity is 2^64 - 32, and the header brings the sum to exactly 2^64, which overflows. One
  // less gives 2^64 - 1, which can be represented but not allocated.
  const Case cases[] = {
      {~std::uint64_t{0} - 2, kOverflow},      // size + extra overflows
      {~std::uint64_t{0} - 39, kOverflow},     // capacity + need reaches 2^64 - 32
      {~std::uint64_t{0} - 40, kOutOfMemory},  // fits, but the block is too big
      {std::uint64_t{1} << 63, kOutOfMemory},  // block beyond 2^63 - 8 bytes
      {std::uint64_t{1} << 62, kOutOfMemory},  // the allocator cannot supply it
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          unsetenv("TARN_ABORT_ON_PANIC");
          string_ensure_capacity(tarn_mk_string("abc"), c.extra);
        },
        ::testing::ExitedWithCode(1), c.expected)
        << c.extra;
  }
}

TEST_F(TarnStringDeathTest, HugeStringsAreOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const char byte = 'x';
  // Only one byte really exists behind the view, so the size has to be refused before characters
  // are counted or copied. The block would need 2^63 - 48 + 33 = 2^63 - 15 bytes.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        // Refused before any byte is read.
        tarn_mk_string(std::string_view(&byte, (std::size_t{1} << 63) - 48));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: out of memory\n$");
}

// Here the single reference is both consumed as the target and borrowed as the source, so growing
// the target could replace the block still being read.
TEST_F(TarnStringDeathTest, ExclusiveSelfAppendIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        Obj s = tarn_mk_string("ab");
        tarn_string_append(s, s);
      },
      ::testing::ExitedWithCode(1),
      "^INTERNAL PANIC: tarn_string_append: an exclusive string appended to itself\n$");
}

}  // namespace
}  // namespace formal::runtime
