// The definition rules: every rule message, and the order in which the checks run (the first
// broken rule is the one reported).
#include "cap/cap_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cap/standard/caps.h"
#include "urn/cap_urn.h"

namespace cap {
namespace {

// The text is the media URN of the stdin source itself, which may differ from the media_urn of the
// argument that holds it. Rule15TagOrder puts media:model-spec;enc=utf-8 on an argument of
// media:spec and passes, because RULE15 compares the source's URN with in=.
ArgSource in(std::string media) { return ArgSource::from_stdin(std::move(media)); }
// Positions count from zero across the whole cap, not per argument: at(0) and at(2) on two
// arguments leave a gap at 1, which RULE6 reports, and at(0) on both breaks RULE5.
ArgSource at(std::uint64_t position) { return ArgSource::from_position(position); }
ArgSource flag(std::string flag) { return ArgSource::from_cli_flag(std::move(flag)); }

// required is fixed to true and no row varies it. An empty source list is accepted at this point;
// it is validate_cap_args that refuses it, under RULE2.
CapArg arg(std::string media, std::string name, std::vector<ArgSource> sources) {
  return CapArg::create(std::move(media), std::move(name), true, std::move(sources));
}

// Takes the argument by value and returns the changed copy, so that it can wrap arg() inside a
// table row, where no statement can be written.
CapArg streaming(CapArg a) {
  a.streaming = true;
  return a;
}

// Having accepts set is allowed next to a position source and breaks RULE18 next to a stdin
// source; the rows pair it with one of each.
CapArg accepting(CapArg a) {
  a.accepts = "media:";
  return a;
}

CapOutput output(std::string media, std::string name) {
  return CapOutput::create(std::move(media), std::move(name), "d");
}

// Marks the output as carrying the cap's input. RULE22 refuses this on the main output, and on
// other outputs when in= is media:void.
CapOutput carrying(CapOutput o) {
  o.carries = OutputCarries::Input;
  return o;
}

// Cap URNs: no input (void) or a specific or the generic one; a record out.
constexpr std::string_view kNoInput = "cap:in=media:void;out=media:record;op=test";
constexpr std::string_view kTextInput = "cap:in=media:text;out=media:record;op=test";
// Leaves out in= and out=. The rules then see in= as the generic media:, so RULE15 wants a stdin
// source of media:, and one of media:text is not enough.
constexpr std::string_view kAnyInput = "cap:op=test";
// Pairs a real input with a void output, which turns RULE21 round: no output may be declared,
// where otherwise exactly one must be equivalent to out=.
constexpr std::string_view kNoOutput = "cap:in=media:text;out=media:void;op=test";
constexpr std::string_view kNothing = "cap:in=media:void;out=media:void;op=test";

// Parses the URN and puts the lists straight into the cap's fields without checking them, so a
// definition that breaks a rule still reaches the validator.
Cap make_cap(std::string_view urn_text, std::vector<CapArg> args,
             std::vector<CapOutput> outputs = {}) {
  auto urn = urn::CapUrn::from_string(urn_text);
  // EXPECT rather than ASSERT: a fatal assertion expands to a plain return, which does not compile
  // in a function that returns a Cap.
  EXPECT_TRUE(urn.ok()) << urn_text;
  Cap cap = Cap::with_description(std::move(urn).value(), "T", {"t"}, "d");
  cap.args = std::move(args);
  cap.outputs = std::move(outputs);
  return cap;
}

// One row of either table. The argument table leaves outputs empty and the output table leaves
// args empty, as each validator is run on its own. name and urn are views and must point at text
// that outlives the registered tests, which string literals do; issue owns its text.
struct RuleCase {
  std::string_view name;
  std::string_view urn;
  std::vector<CapArg> args;
  std::vector<CapOutput> outputs;
  std::string issue;  // empty: the rule set passes
};

// Returns void because ASSERT_FALSE needs that. If the assertion fails it leaves this function, so
// error() is not read from a result that holds none.
void expect_outcome(const Cap& cap, const common::Result<void, ValidationError>& result,
                    const std::string& issue) {
  if (issue.empty()) {
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    return;
  }
  ASSERT_FALSE(result.ok()) << "expected: " << issue;
  // The whole text is compared, so a changed quote mark or dash fails the row, and a row that
  // breaks two rules shows which one is tested first.
  EXPECT_EQ(result.error().issue(), issue);
  // Compared with the cap's own text and not the row's, since the two can differ in the order of
  // tags: kTextInput has in, out, op, and ErrorDisplayText shows in, op, out.
  EXPECT_EQ(result.error().cap_urn(), cap.urn_string());
}

class ArgRulesTest : public ::testing::TestWithParam<RuleCase> {};

// Runs the argument rules alone: the rows declare no outputs although kNoInput and kTextInput
// promise a record, which validate_cap_outputs would refuse under RULE21.
TEST_P(ArgRulesTest, FirstBrokenRule) {
  const RuleCase& c = GetParam();
  const Cap cap = make_cap(c.urn, c.args, c.outputs);
  // RULE1 compares media URNs as text and RULE15 by equivalence: arguments of media:a;b and
  // media:b;a may stand side by side, yet a stdin source meets an in= that has the same tags in
  // another order. A stdin text that cannot be parsed, such as text/plain, counts as no match and
  // gets the ordinary RULE15 message.
  expect_outcome(cap, validate_cap_args(cap), c.issue);
}

// Gives each row a readable test name in place of an index. GoogleTest accepts letters, digits and
// underscores here and wants the names unique within a suite, so a new row must follow both.
std::string name_of(const ::testing::TestParamInfo<RuleCase>& info) {
  return std::string(info.param.name);
}

// Rows that break two rules fix the order of checks. Rule1BeforeRule2 has media:a twice and an
// empty source list, and expects RULE1. RULE4, RULE10 and RULE7 share one pass: in
// Rule7OfEarlierArgumentFirst the first argument mixes flag and position, the second repeats
// stdin, and the first is reported though RULE4 has the lower number. Within an argument the
// sources are read in turn, so -v is refused as reserved before --x is seen as a second flag.
// Positions 0 and 0 give RULE5, not a gap.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgRulesTest,
    ::testing::Values(
        RuleCase{"NoArgumentsNoInput", kNoInput, {}, {}, ""},
        // RULE1: exact texts.
        RuleCase{"Rule1",
                 kNoInput,
                 {arg("media:a", "a", {at(0)}), arg("media:b", "b", {at(1)}),
                  arg("media:a", "c", {at(2)})},
                 {},
                 "RULE1: Duplicate media_urn 'media:a'"},
        RuleCase{"Rule1ComparesTexts",
                 kNoInput,
                 {arg("media:a;b", "a", {at(0)}), arg("media:b;a", "b", {at(1)})},
                 {},
                 ""},
        RuleCase{"Rule1BeforeRule2",
                 kNoInput,
                 {arg("media:a", "a", {}), arg("media:a", "b", {at(0)})},
                 {},
                 "RULE1: Duplicate media_urn 'media:a'"},
        RuleCase{"Rule2",
                 kNoInput,
                 {arg("media:a", "a", {at(0)}), arg("media:b", "b", {})},
                 {},
                 "RULE2: Argument 'media:b' has empty sources"},
        // RULE4, RULE10 and RULE7: one pass over the arguments.
        RuleCase{"Rule4Stdin",
                 kTextInput,
                 {arg("media:text", "a", {in("media:text"), in("media:text")})},
                 {},
                 "RULE4: Argument 'media:text' has duplicate source type 'stdin'"},
        RuleCase{"Rule4Position",
                 kNoInput,
                 {arg("media:a", "a", {at(0), flag("--a"), at(1)})},
                 {},
                 "RULE4: Argument 'media:a' has duplicate source type 'position'"},
        RuleCase{"Rule4CliFlag",
                 kNoInput,
                 {arg("media:a", "a", {flag("--a"), flag("--b")})},
                 {},
                 "RULE4: Argument 'media:a' has duplicate source type 'cli_flag'"},
        RuleCase{"Rule10ShortHelp",
                 kNoInput,
                 {arg("media:a", "a", {flag("-h")})},
                 {},
                 "RULE10: Argument 'media:a' uses reserved cli_flag '-h'"},
        RuleCase{"Rule10Version",
                 kNoInput,
                 {arg("media:a", "a", {flag("--version")})},
                 {},
                 "RULE10: Argument 'media:a' uses reserved cli_flag '--version'"},
        RuleCase{"Rule10Manifest",
                 kNoInput,
                 {arg("media:a", "a", {flag("manifest")})},
                 {},
                 "RULE10: Argument 'media:a' uses reserved cli_flag 'manifest'"},
        RuleCase{"Rule10IsCaseSensitive",
                 kNoInput,
                 {arg("media:a", "a", {flag("--Help")}), arg("media:b", "b", {flag("-V")})},
                 {},
                 ""},
        RuleCase{"Rule10BeforeRule4OfLaterSource",
                 kNoInput,
                 {arg("media:a", "a", {flag("-v"), flag("--x")})},
                 {},
                 "RULE10: Argument 'media:a' uses reserved cli_flag '-v'"},
        RuleCase{"Rule7",
                 kNoInput,
                 {arg("media:a", "a", {at(0), flag("--a")})},
                 {},
                 "RULE7: Argument 'media:a' has both position and cli_flag sources"},
        RuleCase{"Rule7OfEarlierArgumentFirst",
                 kTextInput,
                 {arg("media:a", "a", {flag("--a"), at(0)}),
                  arg("media:text", "b", {in("media:text"), in("media:text")})},
                 {},
                 "RULE7: Argument 'media:a' has both position and cli_flag sources"},
        // RULE3: the first two arguments with a stdin source are named.
        RuleCase{"Rule3",
                 kTextInput,
                 {arg("media:a", "a", {at(0)}), arg("media:text", "b", {in("media:text")}),
                  arg("media:c", "c", {in("media:text")}), arg("media:d", "d", {in("media:d")})},
                 {},
                 "RULE3: Arguments 'media:text' and 'media:c' both declare a stdin source; a "
                 "cap has one main input"},
        // RULE17: empty, not a name, shared; in that order per argument.
        RuleCase{"Rule17NoName",
                 kNoInput,
                 {arg("media:a", "a", {at(0)}), arg("media:b", "", {at(1)})},
                 {},
                 "RULE17: Argument 'media:b' has no name"},
        RuleCase{"Rule17InvalidName",
                 kNoInput,
                 {arg("media:a", "1x", {at(0)})},
                 {},
                 "RULE17: Argument name '1x' is not a valid name"},
        RuleCase{"Rule17SharedName",
                 kNoInput,
                 {arg("media:a", "n", {at(0)}), arg("media:b", "m", {at(1)}),
                  arg("media:c", "n", {at(2)})},
                 {},
                 "RULE17: Arguments 'media:a' and 'media:c' share the name 'n'"},
        // RULE18.
        RuleCase{"Rule18",
                 kTextInput,
                 {accepting(arg("media:text", "a", {in("media:text")}))},
                 {},
                 "RULE18: Argument 'media:text' declares both a stdin source and accepts"},
        RuleCase{"Rule18AcceptsWithPosition",
                 kNoInput,
                 {accepting(arg("media:a", "a", {at(0)}))},
                 {},
                 ""},
        // RULE15: the main input.
        RuleCase{"Rule15VoidInputWithStdin",
                 kNoInput,
                 {arg("media:a", "a", {in("media:a")})},
                 {},
                 "RULE15: in= is 'media:void' but 1 arg(s) declare a stdin source"},
        RuleCase{"Rule15NoEquivalentStdin",
                 kTextInput,
                 {arg("media:image", "a", {in("media:image")})},
                 {},
                 "RULE15: in= is 'media:text' but no arg declares a stdin source equivalent to it"},
        RuleCase{"Rule15NoStdinAtAll",
                 kTextInput,
                 {arg("media:text", "a", {at(0)})},
                 {},
                 "RULE15: in= is 'media:text' but no arg declares a stdin source equivalent to it"},
        RuleCase{"Rule15UnparsableStdinIsNoMatch",
                 kTextInput,
                 {arg("media:text", "a", {in("text/plain")})},
                 {},
                 "RULE15: in= is 'media:text' but no arg declares a stdin source equivalent to it"},
        RuleCase{"Rule15GenericInputNeedsGenericStdin",
                 kAnyInput,
                 {arg("media:text", "a", {in("media:text")})},
                 {},
                 "RULE15: in= is 'media:' but no arg declares a stdin source equivalent to it"},
        RuleCase{"Rule15GenericInput", kAnyInput, {arg("media:", "a", {in("media:")})}, {}, ""},
        RuleCase{"Rule15TagOrder",
                 "cap:in=\"media:enc=utf-8;model-spec\";out=media:record;op=test",
                 {arg("media:spec", "a", {in("media:model-spec;enc=utf-8")})},
                 {},
                 ""},
        // RULE14: only the main input may stream.
        RuleCase{
            "Rule14",
            kTextInput,
            {arg("media:text", "a", {in("media:text")}), streaming(arg("media:b", "b", {at(0)}))},
            {},
            "RULE14: Argument 'media:b' declares streaming=true but is not the main input (no "
            "stdin source equivalent to in='media:text') — only the main input may be "
            "consumed without a length promise"},
        RuleCase{"Rule14MainInputStreams",
                 kTextInput,
                 {streaming(arg("media:text", "a", {in("media:text")}))},
                 {},
                 ""},
        // RULE5, RULE6: positions 0 to n-1, each once, in any order.
        RuleCase{"Rule5BeforeRule6",
                 kNoInput,
                 {arg("media:a", "a", {at(0)}), arg("media:b", "b", {at(0)})},
                 {},
                 "RULE5: Duplicate position 0 in argument 'media:b'"},
        RuleCase{"Rule6Gap",
                 kNoInput,
                 {arg("media:a", "a", {at(0)}), arg("media:b", "b", {at(2)})},
                 {},
                 "RULE6: Position gap - expected 1 but found 2"},
        RuleCase{"Rule6NotFromZero",
                 kNoInput,
                 {arg("media:a", "a", {at(1)})},
                 {},
                 "RULE6: Position gap - expected 0 but found 1"},
        RuleCase{"Rule6AnyOrder",
                 kNoInput,
                 {arg("media:a", "a", {at(1)}), arg("media:b", "b", {flag("--b")}),
                  arg("media:c", "c", {at(0)})},
                 {},
                 ""},
        // RULE9.
        RuleCase{"Rule9",
                 kNoInput,
                 {arg("media:a", "a", {flag("--x")}), arg("media:b", "b", {flag("--y")}),
                  arg("media:c", "c", {flag("--x")})},
                 {},
                 "RULE9: Duplicate cli_flag '--x' in argument 'media:c'"}),
    name_of);

class OutputRulesTest : public ::testing::TestWithParam<RuleCase> {};

// The rows give no arguments even where in= is media:text, which validate_cap_args would refuse
// under RULE15; the output rules are not disturbed by that.
TEST_P(OutputRulesTest, FirstBrokenRule) {
  const RuleCase& c = GetParam();
  const Cap cap = make_cap(c.urn, c.args, c.outputs);
  // The main output is found by its media URN, not by its place in the list:
  // Rule22MainOutputCarries puts media:record second and still names it as the main one.
  expect_outcome(cap, validate_cap_outputs(cap), c.issue);
}

// RULE20 compares by equivalence, so media:a;b and media:b;a clash here although RULE1 lets the
// same pair pass as arguments. It runs before RULE21: two outputs of media:record are reported as
// duplicates, not as a count of 2, which leaves 0 as the failing count when out= is not void. An
// output's name is judged before its URN, so text/plain with the name a.b is a RULE19 error. In
// RULE22 the main output comes first: when both outputs carry under kNoInput, the message about
// the main one is given.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputRulesTest,
    ::testing::Values(
        RuleCase{"VoidOutputNoOutputs", kNoOutput, {}, {}, ""},
        RuleCase{"MainOutputOnly", kTextInput, {}, {output("media:record", "o")}, ""},
        RuleCase{"MainOutputInOtherTagOrder",
                 "cap:in=media:text;out=\"media:enc=utf-8;record\";op=test",
                 {},
                 {output("media:record;enc=utf-8", "o")},
                 ""},
        // RULE21 when the cap declares no outputs.
        RuleCase{"Rule21NoOutputs",
                 kTextInput,
                 {},
                 {},
                 "RULE21: out= is 'media:record' but 0 outputs are equivalent to it; exactly one "
                 "must be"},
        // RULE19: empty, not a name, shared.
        RuleCase{"Rule19NoName",
                 kTextInput,
                 {},
                 {output("media:record", "o"), output("media:x", "")},
                 "RULE19: Output 'media:x' has no name"},
        RuleCase{"Rule19InvalidName",
                 kTextInput,
                 {},
                 {output("media:record", "null")},
                 "RULE19: Output name 'null' is not a valid name"},
        RuleCase{"Rule19SharedName",
                 kTextInput,
                 {},
                 {output("media:record", "o"), output("media:x", "o")},
                 "RULE19: Outputs 'media:record' and 'media:x' share the name 'o'"},
        RuleCase{"Rule19BeforeRule20",
                 kTextInput,
                 {},
                 {output("text/plain", "a.b")},
                 "RULE19: Output name 'a.b' is not a valid name"},
        // RULE20: media URNs, compared by equivalence.
        RuleCase{"Rule20NotMedia",
                 kTextInput,
                 {},
                 {output("media:record", "o"), output("cap:x", "p")},
                 "RULE20: Output media_urn 'cap:x' is not a media URN: invalid media URN prefix: "
                 "expected 'media', got 'cap'"},
        RuleCase{"Rule20Unparsable",
                 kTextInput,
                 {},
                 {output("text/plain", "o")},
                 "RULE20: Output media_urn 'text/plain' is not a media URN: failed to parse "
                 "media URN: Tagged URN must have a prefix followed by ':'"},
        RuleCase{"Rule20Equivalent",
                 kTextInput,
                 {},
                 {output("media:a;b", "o"), output("media:b;a", "p")},
                 "RULE20: Duplicate output media_urn 'media:b;a'"},
        RuleCase{"Rule20BeforeExactlyOne",
                 kTextInput,
                 {},
                 {output("media:record", "o"), output("media:record", "p")},
                 "RULE20: Duplicate output media_urn 'media:record'"},
        // RULE21 with outputs.
        RuleCase{"Rule21VoidOutput",
                 kNoOutput,
                 {},
                 {output("media:record", "o")},
                 "RULE21: out= is 'media:void' but 1 output(s) are declared"},
        RuleCase{"Rule21NoneEquivalent",
                 kTextInput,
                 {},
                 {output("media:image", "o"), output("media:enc=utf-8;record", "p")},
                 "RULE21: out= is 'media:record' but 0 outputs are equivalent to it; exactly one "
                 "must be"},
        // RULE22: carries.
        RuleCase{"Rule22OtherOutputMayCarry",
                 kTextInput,
                 {},
                 {output("media:record", "o"), carrying(output("media:text", "echo"))},
                 ""},
        RuleCase{"Rule22MainOutputCarries",
                 kTextInput,
                 {},
                 {output("media:x", "x"), carrying(output("media:record", "o"))},
                 "RULE22: The main output 'media:record' declares carries"},
        RuleCase{"Rule22NoInputOtherOutputCarries",
                 kNoInput,
                 {},
                 {output("media:record", "o"), carrying(output("media:x", "x")),
                  carrying(output("media:y", "y"))},
                 "RULE22: Output 'media:x' carries the input but the cap takes none"},
        RuleCase{"Rule22NoInputMainOutputCarriesFirst",
                 kNoInput,
                 {},
                 {carrying(output("media:record", "o")), carrying(output("media:x", "x"))},
                 "RULE22: The main output 'media:record' declares carries"},
        RuleCase{"Rule22NoInputNothingCarried",
                 kNoInput,
                 {},
                 {output("media:record", "o"), output("media:x", "x")},
                 ""},
        RuleCase{"NothingInNothingOut", kNothing, {}, {}, ""}),
    name_of);

// The identity cap's URN names neither in= nor out=, so both count as media:, and its one stdin
// source and one output of media: satisfy RULE15 and RULE21.
TEST(CapValidationTest, IdentityCapPassesBothRuleSets) {
  const Cap identity = identity_cap();
  EXPECT_TRUE(validate_cap_args(identity).ok());
  EXPECT_TRUE(validate_cap_outputs(identity).ok());
}

// The stdin source matches in=, so the missing name is the fault left to report. to_string puts
// the cap and the words "has invalid schema" in front of the issue text that the tables compare.
TEST(CapValidationTest, ErrorDisplayText) {
  const Cap cap = make_cap(kTextInput, {arg("media:text", "", {in("media:text")})});
  auto result = validate_cap_args(cap);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ValidationError::Kind::InvalidCapSchema);
  EXPECT_EQ(result.error().to_string(),
            "Cap 'cap:in=media:text;op=test;out=media:record' has invalid schema: RULE17: "
            "Argument 'media:text' has no name");
}

// A name starts with an ASCII letter or an underscore and goes on with letters, digits,
// underscores or hyphens; a single underscore is enough. The words true, false and null are
// refused in exactly this case, so True and NULL pass.
TEST(CapValidationTest, DefinitionNames) {
  for (std::string_view name : {"input", "_x", "a-b", "A1", "True", "NULL", "x_-9", "_"}) {
    EXPECT_TRUE(is_valid_definition_name(name)) << name;
  }
  // The last two entries put a non-ASCII letter first and after a valid start. The second spells
  // out the UTF-8 bytes, so it does not depend on how the compiler reads this source file.
  for (std::string_view name :
       {"", "1x", "a.b", "true", "false", "null", "-a", "a b", "é", "a\xC3\xA9"}) {
    EXPECT_FALSE(is_valid_definition_name(name)) << name;
  }
}

}  // namespace
}  // namespace cap
