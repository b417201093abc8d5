// The record layer, shown on a worked example: a lease record with a nested span list and an
// enumeration, read in both its object and its array form.
#include "common/json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"
#include "common/json/variant.h"

namespace example {

namespace json = common::json;

// Both members are required by the reader below. Its order, start then end, also fixes the array
// form, so [8, 9] reads as start 8 and end 9.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // The tests compare whole spans, and vectors of them, with EXPECT_EQ, which needs this operator.
  bool operator==(const Span&) const = default;
};

// Kept in the same namespace as Span so that argument-dependent lookup finds it when the generic
// code in common::json reads a Span, be it alone or as an element of a vector, map or optional.
bool read_json(json::Reader& r, Span& v) {
  return json::Record(r, "Span").required("start", v.start).required("end", v.end).read();
}

enum class Phase { kIdle, kBusy, kDone };

bool read_json(json::Reader& r, Phase& out) {
  // The order of this table is the order in which an error lists the names: `Idle`, `Busy`,
  // `Done`. Names are matched with their case, so "busy" is refused. A new enumerator needs a row
  // here before it can be read.
  static constexpr json::Variant<Phase> kPhases[] = {
      {"Idle", Phase::kIdle}, {"Busy", Phase::kBusy}, {"Done", Phase::kDone}};
  return json::read_enum(r, out, kPhases);
}

// Positional order: holder, expires, renewable, spans, note, phase, flag.
struct Lease {
  std::string holder;               // required
  std::uint64_t expires = 0;        // required
  bool renewable = false;           // may be left out, also in the array form
  std::vector<Span> spans;          // may be left out, also in the array form
  std::optional<std::string> note;  // may be missing or null; needs its place in an array
  std::optional<Phase> phase;       // likewise
  std::uint8_t flag = 0;            // may be left out; only 0 or 1
};

// Narrows the plain byte reader in two stages. 256 already fails in read_json with "expected u8",
// while 2 fits a byte and is refused by the check here. On that second failure out already holds
// the refused value, so a caller must go by the result.
bool read_flag(json::Reader& r, std::uint8_t& out) {
  if (!read_json(r, out)) return false;
  // std::to_string takes the byte as an integer, so the message shows the digit 2 and not the
  // character with that code.
  if (out > 1) return r.fail("invalid value: " + std::to_string(out) + ", expected 0 or 1");
  return true;
}

// The order of the declarations is part of the format: it gives each member its place in the array
// form, the index named in length errors, and the order in which missing members are reported.
// With holder at 0, note is at 4. Moving a line therefore changes which arrays are accepted. An
// object may still bring its members in any order.
bool read_json(json::Reader& r, Lease& v) {
  return json::Record(r, "Lease")
      .required("holder", v.holder)
      .required("expires", v.expires)
      .defaulted("renewable", v.renewable)
      .defaulted("spans", v.spans)
      .optional("note", v.note)
      .optional("phase", v.phase)
      .defaulted("flag", v.flag, read_flag)
      .read();
}

// Refuses members it does not declare.
struct Limits {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::optional<std::string> unit;
};

// With deny_unknown an undeclared name ends the read at that name instead of having its value
// skipped, as happens for a Lease. The error then lists the declared names in this order, the
// optional `unit` among them.
bool read_json(json::Reader& r, Limits& v) {
  return json::Record(r, "Limits")
      .required("low", v.low)
      .required("high", v.high)
      .optional("unit", v.unit)
      .deny_unknown()
      .read();
}

}  // namespace example

namespace common::json {
namespace {

using example::Lease;
using example::Limits;
using example::Phase;
using example::Span;

// Reads a text that must be refused and hands back its error. ASSERT macros can't be used in a
// function that returns a value, so an accepted text is recorded as a failure and a default Error
// is returned; the caller's own comparisons then still run.
template <typename T>
Error error_of(std::string_view text) {
  auto result = read_document<T>(text);
  EXPECT_FALSE(result.ok()) << "accepted: " << text;
  if (result.ok()) return Error{};
  return result.error();
}

// Covers several rules in one text: one list mixes a span in object form with one in array form,
// the undeclared "zzz" is skipped with all it nests, a null note reads as no value, and expires
// holds the largest 64-bit unsigned number.
TEST(RecordTest, ReadsObjectFormInAnyOrder) {
  auto lease = read_document<Lease>(R"({
    "spans": [{"end": 7, "start": 3}, [8, 9]],
    "zzz": {"nested": [1, {"deeper": null}], "more": "x"},
    "expires": 18446744073709551615,
    "phase": "Busy",
    "holder": "ana",
    "note": null
  })");
  ASSERT_TRUE(lease.ok()) << lease.error().to_string();
  EXPECT_EQ(lease->holder, "ana");
  EXPECT_EQ(lease->expires, 18446744073709551615u);
  EXPECT_FALSE(lease->renewable);
  EXPECT_EQ(lease->spans, (std::vector<Span>{{3, 7}, {8, 9}}));
  EXPECT_EQ(lease->note, std::nullopt);
  EXPECT_EQ(lease->phase, Phase::kBusy);
  EXPECT_EQ(lease->flag, 0);
}

// Only the two required members are given. The others end up with the initial values from the
// struct, as a defaulted or optional member that is missing is no error.
TEST(RecordTest, MissingMembersTakeTheirDefaults) {
  auto lease = read_document<Lease>(R"({"holder": "b", "expires": 5})");
  ASSERT_TRUE(lease.ok()) << lease.error().to_string();
  EXPECT_FALSE(lease->renewable);
  EXPECT_TRUE(lease->spans.empty());
  EXPECT_EQ(lease->note, std::nullopt);
  EXPECT_EQ(lease->phase, std::nullopt);
}

// Each element is matched to a member by its place alone, so the seven values here follow the
// order of declaration. The nested span and the enumeration are read by the same readers as in the
// object form.
TEST(RecordTest, ReadsArrayForm) {
  auto full = read_document<Lease>(R"(["c", 9, true, [[1, 2]], "hi", "Done", 1])");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->holder, "c");
  EXPECT_EQ(full->expires, 9u);
  EXPECT_TRUE(full->renewable);
  EXPECT_EQ(full->spans, (std::vector<Span>{{1, 2}}));
  EXPECT_EQ(full->note, "hi");
  EXPECT_EQ(full->phase, Phase::kDone);
  EXPECT_EQ(full->flag, 1);

  // The defaulted flag may be left out; the optional members before it may not.
  auto without_flag = read_document<Lease>(R"(["c", 9, true, [], null, null])");
  ASSERT_TRUE(without_flag.ok()) << without_flag.error().to_string();
  EXPECT_EQ(without_flag->phase, std::nullopt);
}

// One row of the error table. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct RecordCase {
  std::string_view name;
  std::string_view text;
  std::string_view message;
  // Counted from 1, at the last character the reader had taken in when it failed. For a refused
  // number that is its last digit, and for a refused member name its closing quote.
  std::size_t column;
};

class LeaseErrorTest : public ::testing::TestWithParam<RecordCase> {};

// The line is fixed at 1 because no text in the table holds a line break. Errors on a later line
// have a test of their own below.
TEST_P(LeaseErrorTest, MessageAndColumn) {
  const RecordCase& c = GetParam();
  Error error = error_of<Lease>(c.text);
  EXPECT_EQ(error.message, c.message);
  EXPECT_EQ(error.line, 1u);
  EXPECT_EQ(error.column, c.column);
}

// Columns can be checked by counting. In Duplicate the second "holder" fills columns 17 to 24, so
// 24 is its closing quote, and the value after it isn't reached. In ListNotArray the opening brace
// at 11 is enough to refuse the value. In ArrayTooLong all seven members have been read, and the
// error stands on the first character of the eighth element, at 36. In ArrayWithoutOptionals the
// length is 4 because note, the first member with no default, has index 4.
INSTANTIATE_TEST_SUITE_P(
    Table, LeaseErrorTest,
    ::testing::Values(
        // Required members are tested in declaration order at the closing brace.
        RecordCase{"MissingFirstRequired", R"({"note": "x"})", "missing field `holder`", 13},
        RecordCase{"MissingSecondRequired", R"({"holder": "a"})", "missing field `expires`", 15},
        RecordCase{"Duplicate", R"({"holder": "a", "holder": "a", "expires": 1})",
                   "duplicate field `holder`", 24},
        RecordCase{"DuplicateDefaulted", R"({"renewable": true, "renewable": true})",
                   "duplicate field `renewable`", 31},
        RecordCase{"NullForRequired", R"({"holder": null, "expires": 1})",
                   "invalid type: null, expected a string", 15},
        RecordCase{"NullForDefaulted", R"({"holder": "a", "expires": 1, "renewable": null})",
                   "invalid type: null, expected a boolean", 47},
        RecordCase{"NegativeInteger", R"({"holder": "a", "expires": -1})",
                   "invalid value: integer `-1`, expected u64", 29},
        RecordCase{"FractionalInteger", R"({"holder": "a", "expires": 1.5})",
                   "invalid type: floating point `1.5`, expected u64", 30},
        RecordCase{"TooLargeInteger", R"({"holder": "a", "expires": 18446744073709551616})",
                   "invalid type: floating point `18446744073709551616.0`, expected u64", 47},
        RecordCase{"NestedRange", R"({"spans": [{"start": 4294967296, "end": 1}]})",
                   "invalid value: integer `4294967296`, expected u32", 31},
        RecordCase{"CustomCheck", R"({"holder": "a", "expires": 1, "flag": 2})",
                   "invalid value: 2, expected 0 or 1", 39},
        RecordCase{"TooLargeForByte", R"({"holder": "a", "expires": 1, "flag": 256})",
                   "invalid value: integer `256`, expected u8", 41},
        RecordCase{"UnknownVariant", R"({"phase": "busy"})",
                   "unknown variant `busy`, expected one of `Idle`, `Busy`, `Done`", 16},
        RecordCase{"ListNotArray", R"({"spans": {}})", "invalid type: map, expected a sequence",
                   11},
        RecordCase{"NestedWrongType", R"({"spans": [5]})",
                   "invalid type: integer `5`, expected struct Span", 12},
        RecordCase{"String", R"("lease")", "invalid type: string \"lease\", expected struct Lease",
                   7},
        RecordCase{"Number", "42", "invalid type: integer `42`, expected struct Lease", 2},
        RecordCase{"Null", "null", "invalid type: null, expected struct Lease", 4},
        RecordCase{"Boolean", "true", "invalid type: boolean `true`, expected struct Lease", 4},
        // Array form: the first left-out member without a default is named by its index.
        RecordCase{"ArrayEmpty", "[]", "invalid length 0, expected struct Lease with 7 elements",
                   2},
        RecordCase{"ArrayWithoutOptionals", R"(["a", 1, false, []])",
                   "invalid length 4, expected struct Lease with 7 elements", 19},
        RecordCase{"ArrayTooLong", R"(["a", 1, false, [], null, null, 0, "extra"])",
                   "trailing characters", 36},
        RecordCase{"ArrayTrailingComma", R"(["a", 1, false, [], null, null, 0,])", "trailing comma",
                   35},
        RecordCase{"NestedArrayShort", R"({"spans": [[3]]})",
                   "invalid length 1, expected struct Span with 2 elements", 14},
        RecordCase{"NestedArrayLong", R"({"spans": [[3, 7, 9]]})", "trailing characters", 19},
        RecordCase{"TrailingText", R"({"holder": "a", "expires": 1} x)", "trailing characters",
                   31}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// The same record is first read with declared names only, where a null unit is fine, and then with
// one undeclared name.
TEST(RecordTest, UnknownMembersRefusedWhenDenied) {
  auto ok = read_document<Limits>(R"({"low": 1, "high": 2, "unit": null})");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();

  // "extra" fills columns 12 to 18, so the error is raised at its closing quote, before its value
  // and before the still missing `high` is looked for.
  Error error = error_of<Limits>(R"({"low": 1, "extra": 0, "high": 2})");
  EXPECT_EQ(error.message, "unknown field `extra`, expected one of `low`, `high`, `unit`");
  EXPECT_EQ(error.column, 18u);
}

TEST(RecordTest, ErrorTextNamesLineAndColumn) {
  Error error =
      error_of<Lease>("{\n  \"holder\": \"a\",\n  \"expires\": 1,\n  \"holder\": \"b\"\n}");
  EXPECT_EQ(error.to_string(), "duplicate field `holder` at line 4 column 10");
}

TEST(RecordTest, NestingLimitCountsRecordsAndSkippedMembers) {
  // The record itself is one level; the skipped member may nest 126 more.
  auto deep = [](int levels) {
    return R"({"holder": "a", "expires": 1, "skip": )" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  // 126 arrays and the record make 127 levels, the deepest that is read. One more array makes 128
  // and fails, which shows that skipping a value counts its depth too.
  EXPECT_TRUE(read_document<Lease>(deep(126)).ok());
  EXPECT_EQ(error_of<Lease>(deep(127)).message, "recursion limit exceeded");
}

// A map takes its names as data, so a repeat of "b" replaces [1, 2] with [5, 6] and the size stays
// 2. In a Record the same repeat would be a duplicate field error.
TEST(RecordTest, ContainersOfRecords) {
  auto map = read_document<std::map<std::string, Span>>(
      R"({"b": [1, 2], "a": {"start": 3, "end": 4}, "b": [5, 6]})");
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("a"), (Span{3, 4}));
  EXPECT_EQ(map->at("b"), (Span{5, 6}));  // a repeated name keeps its last value

  // The null is taken by the optional and gives an empty element; the Span reader by itself
  // accepts no null.
  auto optionals = read_document<std::vector<std::optional<Span>>>("[null, [1, 2]]");
  ASSERT_TRUE(optionals.ok());
  EXPECT_EQ(optionals->at(0), std::nullopt);
  EXPECT_EQ(optionals->at(1), (Span{1, 2}));

  using SpanMap = std::map<std::string, Span>;
  EXPECT_EQ(error_of<SpanMap>("[]").message, "invalid type: sequence, expected a map");
}

// The input may also be a vector of bytes. The tab before the value and the line ending after it
// are blanks, so they don't count as trailing characters.
TEST(RecordTest, ReadsFromBytes) {
  const std::string text = "\t[3, 7]\r\n";
  const std::vector<std::uint8_t> body(text.begin(), text.end());
  auto span = read_document<Span>(body);
  ASSERT_TRUE(span.ok()) << span.error().to_string();
  EXPECT_EQ(*span, (Span{3, 7}));
}

// Tests each integer type at its limit and one step beyond. A number out of range is refused with
// its digits in the message; it is neither wrapped nor clamped.
TEST(RecordTest, IntegerBoundaries) {
  EXPECT_EQ(*read_document<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(error_of<std::uint32_t>("4294967296").message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*read_document<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  // This is one above the largest signed value but still fits 64 unsigned bits, so it is reported
  // as an integer. 18446744073709551616 in the Lease table fits neither, and so is reported as
  // floating point.
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808").message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of<std::int32_t>("-2147483649").message,
            "invalid value: integer `-2147483649`, expected i32");
  // A minus sign alone doesn't rule out an unsigned target: -0 is zero and is accepted, while -1
  // is refused in the Lease table.
  EXPECT_EQ(*read_document<std::uint64_t>("-0"), 0u);
  // An exponent makes the number floating point even if its value is whole, so 1e2 is refused and
  // shown as 100.0. The other way round is allowed: 7 reads as a double.
  EXPECT_EQ(error_of<std::uint32_t>("1e2").message,
            "invalid type: floating point `100.0`, expected u32");
  EXPECT_EQ(error_of<std::uint32_t>("\"5\"").message, "invalid type: string \"5\", expected u32");
  EXPECT_EQ(*read_document<double>("7"), 7.0);
  EXPECT_EQ(error_of<double>("1e400").message, "number out of range");
}

// --- enumerations -------------------------------------------------------------------------

struct EnumCase {
  // Used as part of the test's name, with the same limits as in the table above.
  std::string_view name;
  std::string_view text;
  std::string_view message;  // empty: reads as Busy
};

class PhaseTest : public ::testing::TestWithParam<EnumCase> {};

// The expected message also picks the branch: every accepted row must give kBusy, so the name and
// the object form are held to the same result.
TEST_P(PhaseTest, Reads) {
  const EnumCase& c = GetParam();
  auto phase = read_document<Phase>(c.text);
  if (c.message.empty()) {
    ASSERT_TRUE(phase.ok()) << phase.error().to_string();
    EXPECT_EQ(*phase, Phase::kBusy);
  } else {
    ASSERT_FALSE(phase.ok());
    EXPECT_EQ(phase.error().message, c.message);
  }
}

// A variant may be written as its name or as an object with that name as its single member and
// null as the value. With the default form a value that is neither string nor object gives
// "expected value", null included. An object with no member or with two is refused as a whole,
// even if each name is known.
INSTANTIATE_TEST_SUITE_P(
    Table, PhaseTest,
    ::testing::Values(
        EnumCase{"Name", "\"Busy\"", ""}, EnumCase{"ObjectForm", R"({"Busy": null})", ""},
        EnumCase{"ObjectFormWithBlanks", R"( { "Busy" : null } )", ""},
        EnumCase{"WrongCase", "\"busy\"",
                 "unknown variant `busy`, expected one of `Idle`, `Busy`, `Done`"},
        EnumCase{"UnknownInObjectForm", R"({"Late": null})",
                 "unknown variant `Late`, expected one of `Idle`, `Busy`, `Done`"},
        EnumCase{"Number", "5", "expected value"}, EnumCase{"Null", "null", "expected value"},
        EnumCase{"Array", "[\"Busy\"]", "expected value"},
        EnumCase{"ValueNotNull", R"({"Busy": 1})",
                 "invalid type: integer `1`, expected unit variant"},
        EnumCase{"ValueEmptyObject", R"({"Busy": {}})", "invalid type: map, expected unit variant"},
        EnumCase{"EmptyObject", "{}", "invalid value: map, expected map with a single key"},
        EnumCase{"TwoMembers", R"({"Busy": null, "Idle": null})",
                 "invalid value: map, expected map with a single key"}),
    [](const ::testing::TestParamInfo<EnumCase>& info) { return std::string(info.param.name); });

// Shows what EnumForm changes, and how the list of names is worded: one name stands alone, two are
// joined by "or", and three or more, as for Phase, follow "one of".
TEST(VariantTest, FormsAndExpectations) {
  enum class Stage { kUp, kSync };
  static constexpr Variant<Stage> kStages[] = {{"uploading", Stage::kUp},
                                               {"syncing", Stage::kSync}};
  // wrong_type is the text after "expected" when the value is neither string nor object, in place
  // of the plain "expected value". empty_object_as_unit lets {} stand where null is due; an object
  // with members, such as {"a": 1}, is still refused.
  const EnumForm string_or_map{.wrong_type = "string or map", .empty_object_as_unit = true};
  // Passes the reader explicitly, since the form differs from call to call and a read_json
  // overload for Stage would have no place to receive it.
  auto read = [&](std::string_view text, const EnumForm& form) {
    return read_document<Stage>(
        text, [&](Reader& r, Stage& s) { return read_enum(r, s, kStages, form); });
  };
  EXPECT_EQ(*read(R"({"syncing": {}})", string_or_map), Stage::kSync);
  EXPECT_EQ(*read(R"({"uploading": null})", string_or_map), Stage::kUp);
  EXPECT_EQ(read("\"merging\"", string_or_map).error().message,
            "unknown variant `merging`, expected `uploading` or `syncing`");
  EXPECT_EQ(read("7", string_or_map).error().message,
            "invalid type: integer `7`, expected string or map");
  EXPECT_EQ(read(R"({"syncing": {"a": 1}})", string_or_map).error().message,
            "invalid type: map, expected unit variant");

  // With the object form switched off, an object is just a value of the wrong type, so even the
  // known name "syncing" isn't looked at and the wrong_type text is used.
  const EnumForm names_only{.wrong_type = "variant identifier", .object_form = false};
  EXPECT_EQ(read(R"({"syncing": null})", names_only).error().message,
            "invalid type: map, expected variant identifier");

  enum class One { kInput };
  static constexpr Variant<One> kOne[] = {{"input", One::kInput}};
  auto one =
      read_document<One>("\"output\"", [](Reader& r, One& o) { return read_enum(r, o, kOne); });
  EXPECT_EQ(one.error().message, "unknown variant `output`, expected `input`");
}

// An untagged enumeration: exactly one of three single-member objects.
struct Source {
  // Tells which of the two members below counts. Their values can't, as position 0 is a valid
  // input.
  enum class Kind { kStdin, kPosition, kFlag } kind = Kind::kStdin;
  std::string text;
  std::uint64_t position = 0;
};

// Tries the three forms in order on the same value and stops at the first that reads. Each form
// reads into a local and sets out only after success, so a failed attempt leaves nothing behind
// for the next one.
bool read_source(Reader& r, Source& out) {
  return read_untagged(
      r, "Source",
      {[&](Reader& r) {
         std::string media;
         // Both restrictions are needed to keep the forms apart. Without deny_unknown, an object
         // with "stdin" and "cli_flag" would pass here with the flag ignored; without object_only,
         // ["media:"] would pass as the array form.
         if (!Record(r, "Stdin").required("stdin", media).deny_unknown().object_only().read()) {
           return false;
         }
         out = Source{Source::Kind::kStdin, media, 0};
         return true;
       },
       [&](Reader& r) {
         std::uint64_t position = 0;
         if (!Record(r, "Position")
                  .required("position", position)
                  .deny_unknown()
                  .object_only()
                  .read()) {
           return false;
         }
         out = Source{Source::Kind::kPosition, "", position};
         return true;
       },
       [&](Reader& r) {
         std::string flag;
         if (!Record(r, "Flag").required("cli_flag", flag).deny_unknown().object_only().read()) {
           return false;
         }
         out = Source{Source::Kind::kFlag, flag, 0};
         return true;
       }});
}

// Position and flag are each read after earlier forms have failed, which shows that a failed
// attempt doesn't use up the input.
TEST(VariantTest, UntaggedTakesTheFirstFormThatFits) {
  auto read = [](std::string_view text) { return read_document<Source>(text, read_source); };
  auto position = read(R"({"position": 0})");
  ASSERT_TRUE(position.ok()) << position.error().to_string();
  EXPECT_EQ(position->kind, Source::Kind::kPosition);
  auto flag = read(R"( {"cli_flag": "--x"} )");
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(flag->kind, Source::Kind::kFlag);
  EXPECT_EQ(flag->text, "--x");

  // Whatever made the single forms fail, be it range, type, a repeat or an extra member, the
  // caller sees one common message.
  for (std::string_view text : {R"({"position": -1})", R"({"position": 1.5})",
                                R"({"position": "3"})", R"({"stdin": "media:", "cli_flag": "--x"})",
                                R"({"stdin": "a", "stdin": "a"})", "{}", R"(["media:"])", "null"}) {
    auto result = read(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().message, "data did not match any variant of untagged enum Source")
        << text;
    // The error is placed at the end of the whole value, not where a form gave up. Each text is
    // just the value on one line, so that column equals its length; for "null" it is 4.
    EXPECT_EQ(result.error().column, text.size()) << text;
  }
  // A value that is not JSON keeps its syntax error.
  EXPECT_EQ(read(R"({"position": 01})").error().message, "invalid number");
}

// An internally tagged enumeration: "type" names the case beside the case's members.
struct Event {
  // kUnknown is a regular result for a tag that read_event doesn't know, not a sign of failure.
  enum class Kind { kMoved, kNote, kUnknown } kind = Kind::kUnknown;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::string text;
  bool urgent = false;
};

// Works in two passes: peek_tag finds the tag and leaves the value unread, then the record for
// that case reads it from its start. This is why "type" may come last in an object, after x and y.
// In the array form the tag is the first element.
bool read_event(Reader& r, Event& out) {
  std::string tag;
  if (!peek_tag(r, "type", "internally tagged enum Event", tag)) return false;
  if (tag == "moved") {
    out.kind = Event::Kind::kMoved;
    // tagged lets the record pass over the tag, and leaves it out of the count: ["moved", 1] has
    // length 1 of 2. surplus_is_invalid_length changes the error for too many elements, so
    // ["moved", 1, 2, 3] gives "invalid length 3" where a Lease would give "trailing characters".
    return Record(r, "")
        .expecting("struct variant Event::Moved")
        .tagged("type")
        .surplus_is_invalid_length()
        .required("x", out.x)
        .required("y", out.y)
        .read();
  }
  if (tag == "note") {
    out.kind = Event::Kind::kNote;
    // The count in the message covers the defaulted member too: ["note"] is told that 2 elements
    // are expected, although ["note", "hi"] is enough.
    return Record(r, "")
        .expecting("struct variant Event::Note")
        .tagged("type")
        .surplus_is_invalid_length()
        .required("text", out.text)
        .defaulted("urgent", out.urgent)
        .read();
  }
  // The value is still unread after peek_tag, so it must be skipped here; otherwise the document's
  // end check would meet it as trailing text. Its members aren't checked, so an x that is an
  // object does no harm.
  out.kind = Event::Kind::kUnknown;
  return r.skip_value();
}

TEST(VariantTest, InternallyTagged) {
  auto read = [](std::string_view text) { return read_document<Event>(text, read_event); };
  auto moved = read(R"({"y": 2, "x": 1, "type": "moved", "other": [1]})");
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_EQ(moved->kind, Event::Kind::kMoved);
  EXPECT_EQ(moved->x, 1u);
  EXPECT_EQ(moved->y, 2u);

  auto note = read(R"(["note", "hi"])");
  ASSERT_TRUE(note.ok()) << note.error().to_string();
  EXPECT_EQ(note->text, "hi");
  EXPECT_FALSE(note->urgent);

  EXPECT_EQ(read(R"({"type": "compacting", "x": {}})")->kind, Event::Kind::kUnknown);

  struct TagCase {
    std::string_view text;
    std::string_view message;
  };
  // The errors come from three stages: a missing, repeated or mistyped tag and an empty array from
  // peek_tag, member and length errors from the record, and trailing text from read_document once
  // the event has been read.
  const TagCase cases[] = {
      {R"({"x": 1})", "missing field `type`"},
      {R"({"type": "moved", "type": "moved", "x": 1, "y": 2})", "duplicate field `type`"},
      {R"({"type": 5})", "invalid type: integer `5`, expected a string"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Event"},
      {"null", "invalid type: null, expected internally tagged enum Event"},
      {R"({"type": "moved", "x": 1})", "missing field `y`"},
      {R"({"type": "moved", "x": 1, "x": 1, "y": 1})", "duplicate field `x`"},
      {R"(["moved", 1])", "invalid length 1, expected struct variant Event::Moved with 2 elements"},
      {R"(["moved", 1, 2, 3])",
       "invalid length 3, expected struct variant Event::Moved with 2 elements"},
      {R"(["note"])", "invalid length 0, expected struct variant Event::Note with 2 elements"},
      {"[]", "invalid length 0, expected internally tagged enum Event"},
      {R"({"type": "moved", "x": 1, "y": 2} {})", "trailing characters"},
  };
  for (const TagCase& c : cases) {
    auto result = read(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace common::json
