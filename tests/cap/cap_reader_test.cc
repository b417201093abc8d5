// The JSON form of cap definitions, read: the accepted forms, every error of the format with
// the line and column where reading stopped, and what a read-then-written cap looks like.
#include "cap/cap_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cap/standard/caps.h"

namespace common::json {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of Error itself and not in the anonymous one below. Without it a failed comparison would not
// show the error through to_string().
void PrintTo(const Error& error, std::ostream* out) { *out << error.to_string(); }
}  // namespace common::json

namespace cap {
namespace {

using common::json::Error;

// A cap list of one minimal identity cap with `members` added after its aliases.
constexpr std::string_view kPrefix = R"([{"urn":"cap:effect=none","title":"T","aliases":["a"],)";

std::string with_members(std::string_view members) {
  return std::string(kPrefix) + std::string(members) + "}]";
}

// An argument object with the given sources, valid otherwise.
std::string arg_with_sources(std::string_view sources) {
  // The text goes in verbatim as the value of the last member, and only the closing brace of the
  // argument follows it. A caller can therefore end the array itself and add more argument members
  // after it, as the default_value test does.
  return with_members(R"("args":[{"media_urn":"media:","name":"n","required":true,"sources":)" +
                      std::string(sources) + "}]");
}

// A refused text records a non-fatal failure and gives an empty list, so callers assert the size
// before they index. The ASSERT macros cannot be used here because they return void from the
// enclosing function. The streamed operands are evaluated only when the expectation fails, so
// error() is not asked of a successful result.
std::vector<Cap> read_ok(std::string_view text) {
  auto caps = read_caps(text);
  EXPECT_TRUE(caps.ok()) << text << "\n-> " << caps.error().to_string();
  if (!caps.ok()) return {};
  return std::move(caps).value();
}

// The counterpart of read_ok: an accepted text records a failure and gives a default Error, so
// that error() is not called on a successful result.
Error read_error(std::string_view text) {
  auto caps = read_caps(text);
  EXPECT_FALSE(caps.ok()) << "accepted: " << text;
  if (caps.ok()) return Error{};
  return caps.error();
}

TEST(CapReaderTest, EmptyListAndTrailingCharacters) {
  EXPECT_TRUE(read_ok("[]").empty());
  // Space, tab, carriage return and newline are skipped before and after the list, and they are
  // not taken for trailing characters.
  EXPECT_TRUE(read_ok(" \t\r\n[ ]\n \t\r\n").empty());
  EXPECT_EQ(read_error("[] x"), (Error{"trailing characters", 1, 4}));
  EXPECT_EQ(read_error("[]\n]"), (Error{"trailing characters", 2, 1}));
  // An input that ends too early fails one past its last byte.
  EXPECT_EQ(read_error("[\n{\"urn\""), (Error{"EOF while parsing an object", 2, 7}));
  // A complete second list is refused as well. The prefix has 54 bytes, the version member 11 and
  // the closing brace and bracket 2, which makes 67, so the second list opens at column 68.
  EXPECT_EQ(read_error(with_members(R"("version":2)") + "[]"),
            (Error{"trailing characters", 1, 68}));
}

// The first cap hides an unknown key with nested containers, which must be skipped as a whole for
// the second cap to be found. The second cap gives its keys in another order, which must not
// matter.
TEST(CapReaderTest, ReadsCapsInTextOrderAndSkipsUnknownCapKeys) {
  auto caps = read_ok(R"([
    {"urn": "cap:effect=none", "title": "A", "aliases": ["a"], "future": {"x": [1, {"y": null}]}},
    {"aliases": ["b", "bb"], "title": "B", "urn": "cap:in=media:text;out=media:record;op=x"}
  ])");
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].title, "A");
  EXPECT_EQ(caps[1].title, "B");
  EXPECT_EQ(caps[1].aliases, (std::vector<std::string>{"b", "bb"}));
  // The canonical text sorts the tags, so in, op, out replaces the written order in, out, op.
  EXPECT_EQ(caps[1].urn_string(), "cap:in=media:text;op=x;out=media:record");
}

// Writing and reading back must give an equal cap, from the compact text and from the indented
// one.
TEST(CapReaderTest, IdentityCapRoundTrips) {
  const std::string text = "[" + identity_cap().to_json_text() + "]";
  auto caps = read_ok(text);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0], identity_cap());
  const std::string pretty = "[" + identity_cap().to_pretty_json_text() + "]";
  EXPECT_EQ(read_ok(pretty), caps);
}

// The keys come in an order unlike that of the positional form, ending with the URN, so the reader
// must not rely on the URN being known while it reads the other fields.
TEST(CapReaderTest, ReadsEveryFieldAndKeepsTextsAsWritten) {
  auto caps = read_ok(R"([{
    "default_model_spec": "vo:m",
    "supported_model_types": ["llama"],
    "registered_by": {"registered_at": "yesterday", "username": "ana", "extra": 1},
    "metadata_json": {"b": 1, "a": 2},
    "outputs": [{"media_urn": "media:record;enc=utf-8", "name": "o", "output_description": "d",
                 "optional": true, "carries": "input", "is_sequence": true, "streaming": true,
                 "metadata": [1]}],
    "args": [{"media_urn": "media:text", "name": "t", "accepts": "media:", "required": false,
              "is_sequence": true, "streaming": true, "sources": [{"position": 0}],
              "arg_description": "x", "default_value": "vezivirorur", "metadata": null}],
    "abstract": true,
    "aliases": ["Sum", "sum"],
    "metadata": {"k": "v", "k": "w"},
    "documentation": "doc",
    "cap_description": null,
    "title": "  T ",
    "version": 4294967295,
    "urn": "cap:out=\"media:record;enc=utf-8\";in=media:text;summarize"
  }])");
  ASSERT_EQ(caps.size(), 1u);
  const Cap& cap = caps[0];
  // 4294967295 is 2^32 - 1, the largest version that fits 32 unsigned bits.
  EXPECT_EQ(cap.version, 4294967295u);
  // Spaces around the title are kept, and the two aliases below differ only in case and both stay.
  EXPECT_EQ(cap.title, "  T ");
  EXPECT_EQ(cap.aliases, (std::vector<std::string>{"Sum", "sum"}));
  EXPECT_TRUE(cap.abstract);
  // An explicit null reads the same as a missing key.
  EXPECT_EQ(cap.cap_description, std::nullopt);
  EXPECT_EQ(cap.documentation, "doc");
  // The text gives k twice, first v and then w. Inside this free map the last value wins, while a
  // repeated key of the cap itself is an error, as the DuplicateKey case shows.
  EXPECT_EQ(cap.metadata, (std::map<std::string, std::string>{{"k", "w"}}));
  EXPECT_EQ(cap.metadata_json, nlohmann::json::parse(R"({"a": 2, "b": 1})"));
  // The unknown key named extra is skipped, and registered_at stays plain text: a word that is no
  // timestamp is accepted.
  EXPECT_EQ(cap.registered_by, (RegisteredBy{"ana", "yesterday"}));
  EXPECT_EQ(cap.supported_model_types, (std::vector<std::string>{"llama"}));
  EXPECT_EQ(cap.default_model_spec, "vo:m");
  ASSERT_EQ(cap.args.size(), 1u);
  const CapArg& arg = cap.args[0];
  EXPECT_EQ(arg.media_urn, "media:text");
  EXPECT_EQ(arg.accepts, "media:");
  EXPECT_FALSE(arg.required);
  EXPECT_TRUE(arg.is_sequence);
  EXPECT_TRUE(arg.streaming);
  EXPECT_EQ(arg.sources, (std::vector<ArgSource>{ArgSource::from_position(0)}));
  EXPECT_EQ(arg.default_value, nlohmann::json("vezivirorur"));
  // A null here means that there is no metadata; it is not stored as a JSON null.
  EXPECT_EQ(arg.metadata, std::nullopt);
  ASSERT_EQ(cap.outputs.size(), 1u);
  const CapOutput& output = cap.outputs[0];
  // Media URN texts of outputs are not normalised.
  EXPECT_EQ(output.media_urn, "media:record;enc=utf-8");
  EXPECT_TRUE(output.optional);
  // The text form "input" becomes the enum value; the Carries test covers its other spelling.
  EXPECT_EQ(output.carries, OutputCarries::Input);
  EXPECT_EQ(output.metadata, nlohmann::json::parse("[1]"));
  // Only the URN is rewritten, in canonical text.
  EXPECT_EQ(cap.urn_string(), R"(cap:in=media:text;out="media:enc=utf-8;record";summarize)");
}

// Each optional member is given with its default, as zero, false, null or an empty container. The
// writer must drop them all, so the text shrinks to the URN, the title and the aliases.
TEST(CapReaderTest, DefaultsAreLeftOutWhenWrittenBack) {
  auto caps = read_ok(
      with_members(R"("version":0,"abstract":false,"args":[],"outputs":[],"metadata":{},)"
                   R"("supported_model_types":[],"documentation":null,"metadata_json":null,)"
                   R"("registered_by":null,"default_model_spec":null)"));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].to_json_text(), R"({"urn":"cap:effect=none","title":"T","aliases":["a"]})");
}

TEST(CapReaderTest, FreeValuesComeBackWithKeysInByteOrder) {
  // The sources array is closed inside the inserted text so that default_value can follow as
  // another member of the same argument. Its key b occurs twice, first with an object and then
  // with 3, and a stands between them.
  auto caps = read_ok(arg_with_sources(R"([{"stdin":"media:"}],"default_value":)"
                                       R"({"b":{"z":1,"B":2},"a":[{"y":0,"x":-1}],"b":3})"));
  ASSERT_EQ(caps.size(), 1u);
  // An ordered_json keeps the order in which members were inserted, so the dump shows the key
  // order of the serialized cap and this container does not sort it.
  const nlohmann::ordered_json written = caps[0].serialize();
  // A repeated key keeps its last value.
  EXPECT_EQ(written["args"][0]["default_value"].dump(), R"({"a":[{"x":-1,"y":0}],"b":3})");
}

// One spelling of an argument source and what it must read as. The name becomes part of the test
// name, so it must be unique within the table and use only letters and digits.
struct SourceCase {
  std::string_view name;
  std::string_view source;
  std::optional<ArgSource> expected;  // nothing: no form fits
};

class ArgSourceFormTest : public ::testing::TestWithParam<SourceCase> {};

// Each source is read as the only element of an otherwise valid argument, so an error can come
// only from the source. It calls read_caps directly because one body serves both outcomes.
TEST_P(ArgSourceFormTest, ReadsOrRefuses) {
  const SourceCase& c = GetParam();
  const std::string text = arg_with_sources("[" + std::string(c.source) + "]");
  auto caps = read_caps(text);
  if (c.expected) {
    ASSERT_TRUE(caps.ok()) << caps.error().to_string();
    EXPECT_EQ((*caps)[0].args[0].sources, (std::vector<ArgSource>{*c.expected}));
    return;
  }
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error().message, "data did not match any variant of untagged enum ArgSource");
  // Reading stops at the end of the refused source.
  EXPECT_EQ(caps.error().column, text.rfind(c.source) + c.source.size());
}

// A source is an object with exactly one known key and a value of the right type. Stdin text is
// not checked to be a URN. A position must be an integer from 0 to 2^64 - 1, so
// 18446744073709551615 reads and one more does not; 1e2 is refused although it equals 100, because
// an exponent makes it a floating-point number. Two keys, a repeated key, no key and an unknown
// key all end in the same message.
INSTANTIATE_TEST_SUITE_P(
    Forms, ArgSourceFormTest,
    ::testing::Values(
        SourceCase{"Stdin", R"({"stdin": "media:enc=utf-8"})",
                   ArgSource::from_stdin("media:enc=utf-8")},
        SourceCase{"StdinNotParsed", R"({"stdin": "no urn at all"})",
                   ArgSource::from_stdin("no urn at all")},
        SourceCase{"PositionZero", R"({"position": 0})", ArgSource::from_position(0)},
        SourceCase{"PositionMax", R"({"position": 18446744073709551615})",
                   ArgSource::from_position(18446744073709551615u)},
        SourceCase{"CliFlag", R"({"cli_flag": "--vo-token"})",
                   ArgSource::from_cli_flag("--vo-token")},
        SourceCase{"NegativePosition", R"({"position": -1})", std::nullopt},
        SourceCase{"FractionPosition", R"({"position": 1.5})", std::nullopt},
        SourceCase{"ExponentPosition", R"({"position": 1e2})", std::nullopt},
        SourceCase{"PositionTooLarge", R"({"position": 18446744073709551616})", std::nullopt},
        SourceCase{"StringPosition", R"({"position": "0"})", std::nullopt},
        SourceCase{"NumberStdin", R"({"stdin": 5})", std::nullopt},
        SourceCase{"NullFlag", R"({"cli_flag": null})", std::nullopt},
        SourceCase{"TwoMembers", R"({"stdin": "media:", "cli_flag": "--vo-token"})", std::nullopt},
        SourceCase{"KeyTwice", R"({"stdin": "media:", "stdin": "media:"})", std::nullopt},
        SourceCase{"Empty", "{}", std::nullopt},
        SourceCase{"UnknownKey", R"({"env": "X"})", std::nullopt},
        SourceCase{"Array", R"(["media:"])", std::nullopt},
        SourceCase{"Text", R"("media:")", std::nullopt}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST(CapReaderTest, Carries) {
  // The parameter brings its own leading comma, so an empty string leaves the key out altogether.
  auto output_with = [](std::string_view carries) {
    return with_members(R"("outputs":[{"media_urn":"media:","name":"o","output_description":"d")" +
                        std::string(carries) + "}]");
  };
  // The value may be the bare name or an object with that name as key and null as value. Both read
  // alike, and both are written back as the bare name.
  for (std::string_view form : {R"(,"carries":"input")", R"(,"carries":{"input":null})"}) {
    auto caps = read_ok(output_with(form));
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].outputs[0].carries, OutputCarries::Input);
    EXPECT_EQ(caps[0].serialize()["outputs"][0]["carries"], "input");
  }
  // Null and a missing key both mean that nothing is carried, and the key is then left out when
  // the cap is written.
  for (std::string_view form : {R"(,"carries":null)", ""}) {
    auto caps = read_ok(output_with(form));
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].outputs[0].carries, std::nullopt);
    EXPECT_FALSE(caps[0].serialize()["outputs"][0].contains("carries"));
  }
  EXPECT_EQ(read_error(output_with(R"(,"carries":"output")")).message,
            "unknown variant `output`, expected `input`");
}

TEST(CapReaderTest, PositionalForms) {
  // urn, version, title, cap_description, documentation, metadata, aliases: positions 7 to 9
  // have defaults, metadata_json at 10 has none.
  constexpr std::string_view kSeven = R"("cap:effect=none",0,"T",null,null,{},["a"])";
  // The seven values take 42 bytes after two opening brackets, so the inner closing bracket is at
  // column 45. Positions are 0-based: 7, 8 and 9 are filled from defaults, and the reader gives up
  // at position 10, which is the length it reports.
  EXPECT_EQ(read_error("[[" + std::string(kSeven) + "]]"),
            (Error{"invalid length 10, expected struct CapWire with 14 elements", 1, 45}));

  // Five more values make twelve, positions 0 to 11, with metadata_json at 10 and registered_by at
  // 11. The last two fields, supported_model_types and default_model_spec, are missing and take
  // their defaults. The registration is itself positional, with the username first.
  auto twelve = read_ok("[[" + std::string(kSeven) + R"(,true,[],[],{"m":1},["u","now"]]])");
  ASSERT_EQ(twelve.size(), 1u);
  EXPECT_TRUE(twelve[0].abstract);
  EXPECT_EQ(twelve[0].metadata_json, nlohmann::json::parse(R"({"m":1})"));
  EXPECT_EQ(twelve[0].registered_by, (RegisteredBy{"u", "now"}));
  EXPECT_TRUE(twelve[0].supported_model_types.empty());
  EXPECT_EQ(twelve[0].default_model_spec, std::nullopt);

  // All fourteen positions are given, so the last two values must land in supported_model_types
  // and default_model_spec.
  auto fourteen =
      read_ok("[[" + std::string(kSeven) + R"(,false,[],[],null,null,["llama"],"spec"]])");
  ASSERT_EQ(fourteen.size(), 1u);
  EXPECT_EQ(fourteen[0].default_model_spec, "spec");
  // This array has fifteen values. Once the fourteenth is read the array must close, so the extra
  // 0 counts as trailing characters and not as a wrong length.
  EXPECT_EQ(
      read_error("[[" + std::string(kSeven) + R"(,false,[],[],null,null,[],null,0]])").message,
      "trailing characters");

  // The URN and alias checks hold for the positional form too.
  EXPECT_EQ(read_error(R"([[5,0,"T",null,null,{},["a"],false,[],[],null,null]])").message,
            "urn must be a string in canonical format (e.g., "
            "'cap:in=\"media:...\";op=...;out=\"media:...\"')");

  // Arguments, outputs and registrations in positional form need all their values.
  constexpr std::string_view kArgNine =
      R"(["media:","n",null,true,false,false,[{"position":0}],null,null])";
  // Nine values stop just short of metadata, the tenth. It may be null but not left out, whereas
  // the object form allows the key to be missing.
  EXPECT_EQ(read_error(with_members(R"("args":[)" + std::string(kArgNine) + "]")).message,
            "invalid length 9, expected struct CapArg with 10 elements");
  // The help text is at position 7 and the default value at position 8, so a reader that swapped
  // neighbouring fields would fail here.
  auto arg_ten = read_ok(with_members(
      R"("args":[["media:","n",null,true,false,false,[{"position":0}],"help",7,null]])"));
  ASSERT_EQ(arg_ten.size(), 1u);
  EXPECT_EQ(arg_ten[0].args[0].arg_description, "help");
  EXPECT_EQ(arg_ten[0].args[0].default_value, nlohmann::json(7));
  EXPECT_EQ(
      read_error(with_members(R"("outputs":[["media:","o","d",false,null,false,false]])")).message,
      "invalid length 7, expected struct CapOutput with 8 elements");
  // In an output, carries comes fifth, after optional, and streaming seventh, after is_sequence.
  // The two flags differ here, false and then true, so mixing them up would show.
  auto output_eight =
      read_ok(with_members(R"("outputs":[["media:","o","d",true,"input",false,true,null]])"));
  ASSERT_EQ(output_eight.size(), 1u);
  EXPECT_EQ(output_eight[0].outputs[0].carries, OutputCarries::Input);
  EXPECT_TRUE(output_eight[0].outputs[0].streaming);
  // Too few values give a length error that names the count, while too many, as in the next check,
  // give trailing characters.
  EXPECT_EQ(read_error(with_members(R"("registered_by":["u"])")).message,
            "invalid length 1, expected struct RegisteredBy with 2 elements");
  EXPECT_EQ(read_error(with_members(R"("registered_by":["u","t","x"])")).message,
            "trailing characters");
}

// The highest accepted version; the VersionTooLarge case below refuses the number one above it.
TEST(CapReaderTest, VersionUpperBoundReads) {
  auto max = read_ok(with_members(R"("version":4294967295)"));
  ASSERT_EQ(max.size(), 1u);
  EXPECT_EQ(max[0].version, 4294967295u);
}

// Nesting: the list is level 1 and each cap object level 2, so a free value nested n deep
// inside a cap reaches level n + 2.
std::string nested_metadata(int depth) {
  // A depth of 3 gives [[[]]], so the innermost array is empty and the depth is simply the number
  // of opening brackets.
  return with_members(R"("metadata_json":)" + std::string(depth, '[') + std::string(depth, ']'));
}

// With the two outer levels, 125 brackets reach level 127, which still reads, and 126 reach level
// 128, which is refused.
TEST(CapReaderTest, DepthLimit) {
  auto deepest = read_ok(nested_metadata(125));
  ASSERT_EQ(deepest.size(), 1u);
  Error error = read_error(nested_metadata(126));
  EXPECT_EQ(error.message, "recursion limit exceeded");
  EXPECT_EQ(error.line, 1u);
  // The error is placed at the bracket that goes too deep, the 126th: 54 bytes of prefix, 16 of
  // key and colon, and 126 brackets give column 196. The closing brackets are not reached.
  EXPECT_EQ(error.column, kPrefix.size() + std::string_view(R"("metadata_json":)").size() + 126);
}

// The error expected where reading stops at the last byte of the last occurrence of `anchor`
// in `text`: the last byte of a value of the wrong type or range, the closing quote of a
// refused member name, the closing brace or bracket of a container that misses something.
Error stop_at(std::string_view text, std::string_view anchor, std::string message) {
  // The last occurrence is taken, so an anchor may repeat text that stands earlier, and a plain
  // closing brace means the last brace of the whole text.
  const std::size_t start = text.rfind(anchor);
  // A mistyped anchor fails on its own account here, instead of giving a position computed from
  // npos.
  EXPECT_NE(start, std::string_view::npos) << anchor;
  if (start == std::string_view::npos) return Error{};
  const std::size_t last = start + anchor.size() - 1;
  const std::size_t line_start = text.rfind('\n', last);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + last, '\n'));
  const std::size_t column = line_start == std::string_view::npos ? last + 1 : last - line_start;
  return Error{std::move(message), line, column};
}

// One refused text with its message and the anchor that stop_at turns into a line and column. The
// text and message are owning strings because many rows build them by joining pieces.
struct ErrorCase {
  std::string_view name;
  std::string text;
  std::string message;
  std::string anchor;
};

class CapReaderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Compares the whole Error, so a right message at the wrong place fails too. The input is streamed
// to identify the row.
TEST_P(CapReaderErrorTest, MessageLineAndColumn) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(read_error(c.text), stop_at(c.text, c.anchor, c.message)) << c.text;
}

// The accepted keys in the order in which the message lists them, which is also the order of the
// positional form.
const std::string kArgKeys =
    "one of `media_urn`, `name`, `accepts`, `required`, `is_sequence`, `streaming`, `sources`, "
    "`arg_description`, `default_value`, `metadata`";
const std::string kOutputKeys =
    "one of `media_urn`, `name`, `output_description`, `optional`, `carries`, `is_sequence`, "
    "`streaming`, `metadata`";
const std::string kUrnNotText =
    "urn must be a string in canonical format (e.g., "
    "'cap:in=\"media:...\";op=...;out=\"media:...\"')";
// The message quotes the URN in canonical form. The NoAliases case writes it with explicit in and
// out tags and still expects this short text.
const std::string kNoAlias =
    "cap 'cap:effect=none' must declare at least one alias (the `aliases` field is required and "
    "non-empty)";

INSTANTIATE_TEST_SUITE_P(
    Table, CapReaderErrorTest,
    ::testing::Values(
        // The list itself.
        ErrorCase{"ListIsObject", "{}", "invalid type: map, expected a sequence", "{"},
        ErrorCase{"ListIsText", R"( "caps")", "invalid type: string \"caps\", expected a sequence",
                  "\"caps\""},
        ErrorCase{"ElementIsNumber", "[5]", "invalid type: integer `5`, expected struct CapWire",
                  "5"},
        ErrorCase{"ElementIsNull", "[\n  null\n]", "invalid type: null, expected struct CapWire",
                  "null"},
        // Required keys, tested urn, title, aliases at the closing brace.
        ErrorCase{"MissingAll", "[{}]", "missing field `urn`", "}"},
        ErrorCase{"MissingTitleAndUrn", R"([{"aliases":["a"]}])", "missing field `urn`", "}"},
        ErrorCase{"MissingTitle", "[{\"urn\":\"cap:effect=none\",\n\"aliases\":[\"a\"]}]",
                  "missing field `title`", "}"},
        ErrorCase{"MissingAliases", R"([{"urn":"cap:effect=none","title":"T"}])",
                  "missing field `aliases`", "}"},
        ErrorCase{"DuplicateKey", R"([{"title":"a","title":"b"}])", "duplicate field `title`",
                  R"("title")"},
        ErrorCase{"DuplicateOptional", with_members(R"("documentation":null,"documentation":"")"),
                  "duplicate field `documentation`", R"("documentation")"},
        // The URN, checked once the object is read.
        ErrorCase{"UrnNumber", R"([{"urn":5,"title":"T","aliases":["a"]}])", kUrnNotText, "}"},
        ErrorCase{"UrnNull", R"([{"urn":null,"title":"T","aliases":["a"]}])", kUrnNotText, "}"},
        ErrorCase{"UrnArray", R"([{"urn":["cap:effect=none"],"title":"T","aliases":["a"]}])",
                  kUrnNotText, "}"},
        ErrorCase{"UrnNotCap", R"([{"urn":"media:text","title":"T","aliases":["a"]}])",
                  "Cap identifier must start with 'cap:'", "}"},
        ErrorCase{"UrnEmpty", R"([{"urn":"","title":"T","aliases":["a"]}])",
                  "Cap identifier cannot be empty", "}"},
        ErrorCase{"NoAliases",
                  R"([{"urn":"cap:out=media:;in=media:;effect=none","title":"T","aliases":[]}])",
                  kNoAlias, "}"},
        // Values of the wrong type.
        ErrorCase{"TitleNull", R"([{"title":null}])", "invalid type: null, expected a string",
                  "null"},
        ErrorCase{"AliasesText", R"([{"aliases":"a"}])",
                  "invalid type: string \"a\", expected a sequence", R"("a")"},
        ErrorCase{"AliasNumber", R"([{"aliases":["a",1]}])",
                  "invalid type: integer `1`, expected a string", "1"},
        ErrorCase{"AbstractText", with_members(R"("abstract":"yes")"),
                  "invalid type: string \"yes\", expected a boolean", R"("yes")"},
        ErrorCase{"MetadataArray", with_members(R"("metadata":[])"),
                  "invalid type: sequence, expected a map", "["},
        ErrorCase{"MetadataValueNumber", with_members(R"("metadata":{"k":1})"),
                  "invalid type: integer `1`, expected a string", "1"},
        ErrorCase{"MetadataNull", with_members(R"("metadata":null)"),
                  "invalid type: null, expected a map", "null"},
        ErrorCase{"ArgsObject", with_members(R"("args":{})"),
                  "invalid type: map, expected a sequence", "{"},
        ErrorCase{"ArgIsText", with_members(R"("args":["x"])"),
                  "invalid type: string \"x\", expected struct CapArg", R"("x")"},
        ErrorCase{"OutputIsNumber", with_members(R"("outputs":[1])"),
                  "invalid type: integer `1`, expected struct CapOutput", "1"},
        ErrorCase{"RegisteredByText", with_members(R"("registered_by":"me")"),
                  "invalid type: string \"me\", expected struct RegisteredBy", R"("me")"},
        ErrorCase{"ModelTypesNull", with_members(R"("supported_model_types":null)"),
                  "invalid type: null, expected a sequence", "null"},
        ErrorCase{"DefaultModelSpecNumber", with_members(R"("default_model_spec":1)"),
                  "invalid type: integer `1`, expected a string", "1"},
        ErrorCase{"VersionTooLarge", with_members(R"("version":4294967296)"),
                  "invalid value: integer `4294967296`, expected u32", "4294967296"},
        ErrorCase{"VersionNegative", with_members(R"("version":-1)"),
                  "invalid value: integer `-1`, expected u32", "-1"},
        ErrorCase{"VersionFraction", with_members(R"("version":2.0)"),
                  "invalid type: floating point `2.0`, expected u32", "2.0"},
        ErrorCase{"VersionText", with_members(R"("version":"2")"),
                  "invalid type: string \"2\", expected u32", R"("2")"},
        // Arguments, outputs and registrations.
        ErrorCase{"ArgUnknownKey",
                  with_members(R"("args":[{"media_urn":"media:","name":"n","required":true,)"
                               R"("sources":[],"Name":"x"}])"),
                  "unknown field `Name`, expected " + kArgKeys, R"("Name")"},
        ErrorCase{"ArgMissingRequired",
                  with_members(R"("args":[{"media_urn":"media:","name":"n","sources":[]}])"),
                  "missing field `required`", "[]}"},
        ErrorCase{"ArgMissingSources",
                  with_members(R"("args":[{"media_urn":"media:","name":"n","required":true}])"),
                  "missing field `sources`", "true}"},
        ErrorCase{"ArgDuplicateKey", with_members(R"("args":[{"name":"n","name":"n"}])"),
                  "duplicate field `name`", R"("name")"},
        ErrorCase{"ArgRequiredNull", with_members(R"("args":[{"required":null}])"),
                  "invalid type: null, expected a boolean", "null"},
        ErrorCase{"OutputUnknownKey",
                  with_members(R"("outputs":[{"media_urn":"media:","name":"o",)"
                               R"("output_description":"d","carries_input":true}])"),
                  "unknown field `carries_input`, expected " + kOutputKeys, R"("carries_input")"},
        ErrorCase{"OutputMissingDescription",
                  with_members(R"("outputs":[{"media_urn":"media:","name":"o"}])"),
                  "missing field `output_description`", R"("o"})"},
        ErrorCase{"OutputCarriesOther", with_members(R"("outputs":[{"carries":"output"}])"),
                  "unknown variant `output`, expected `input`", R"("output")"},
        ErrorCase{"RegisteredByMissing", with_members(R"("registered_by":{"username":"u"})"),
                  "missing field `registered_at`", R"("u"})"},
        ErrorCase{"SourcesObject",
                  with_members(R"("args":[{"media_urn":"media:","name":"n","required":true,)"
                               R"("sources":{}}])"),
                  "invalid type: map, expected a sequence", R"("sources":{)"},
        // Syntax and limits.
        ErrorCase{"MissingValue", R"([{"urn":}])", "expected value", "}"},
        ErrorCase{"TrailingComma", R"([{"urn":"cap:effect=none","title":"T","aliases":["a"],}])",
                  "trailing comma", "}"},
        ErrorCase{"SecondCapFails",
                  "[\n" + std::string(R"({"urn":"cap:effect=none","title":"T","aliases":["a"]})") +
                      "\n," + R"({"urn":"cap:effect=none","title":"T","aliases":[]}])",
                  kNoAlias, "}"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cap
