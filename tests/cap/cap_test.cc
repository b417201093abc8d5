// Cap definitions as values: constructors, the main-input and main-output queries, and the
// standard identity cap.
#include "cap/cap.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cap/standard/caps.h"
#include "urn/cap_urn.h"
#include "urn/media_urn.h"
#include "support/urn_parse.h"

namespace cap {
namespace {

using test_support::cap_urn;
using test_support::media_urn;

// Gives a cap without arguments or outputs, so each query test adds just the ones it is about.
Cap bare_cap(std::string_view urn_text) {
  return Cap::with_description(cap_urn(urn_text), "T", {"t"}, "d");
}

// Checks what each factory leaves unset. Both values of required are tried, so that a constructor
// ignoring its parameter would be noticed.
TEST(CapConstructorsTest, DefaultsOfEachRecord) {
  for (bool required : {false, true}) {
    CapArg arg = CapArg::create("media:", "input", required, {ArgSource::from_position(0)});
    EXPECT_EQ(arg.required, required);
    EXPECT_FALSE(arg.is_sequence);
    EXPECT_FALSE(arg.streaming);
    EXPECT_EQ(arg.accepts, std::nullopt);
    EXPECT_EQ(arg.arg_description, std::nullopt);
    EXPECT_EQ(arg.default_value, std::nullopt);
    EXPECT_EQ(arg.metadata, std::nullopt);
    EXPECT_EQ(arg.sources, (std::vector<ArgSource>{ArgSource::from_position(0)}));
  }

  CapOutput output = CapOutput::create("media:", "output", "desc");
  EXPECT_FALSE(output.optional);
  EXPECT_EQ(output.carries, std::nullopt);
  EXPECT_FALSE(output.is_sequence);
  EXPECT_FALSE(output.streaming);
  EXPECT_EQ(output.metadata, std::nullopt);

  Cap cap = Cap::with_description(cap_urn("cap:effect=none"), "Title", {"a", "b"}, "desc");
  EXPECT_EQ(cap.version, 0u);
  EXPECT_FALSE(cap.abstract);
  EXPECT_EQ(cap.title, "Title");
  EXPECT_EQ(cap.aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cap.cap_description, "desc");
  EXPECT_EQ(cap.documentation, std::nullopt);
  EXPECT_EQ(cap.metadata_json, std::nullopt);
  EXPECT_EQ(cap.registered_by, std::nullopt);
  EXPECT_EQ(cap.default_model_spec, std::nullopt);
  EXPECT_TRUE(cap.metadata.empty());
  EXPECT_TRUE(cap.args.empty());
  EXPECT_TRUE(cap.outputs.empty());
  EXPECT_TRUE(cap.supported_model_types.empty());
}

// The accessors return a pointer to the payload when the source is of that kind and null
// otherwise, so a caller can test and read in one step. Position 3 is used because it differs from
// a zero default.
TEST(ArgSourceTest, KindsAndPayloads) {
  ArgSource in = ArgSource::from_stdin("media:");
  ArgSource at = ArgSource::from_position(3);
  ArgSource flag = ArgSource::from_cli_flag("--vo-token");
  EXPECT_EQ(in.kind_name(), "stdin");
  EXPECT_EQ(at.kind_name(), "position");
  EXPECT_EQ(flag.kind_name(), "cli_flag");
  ASSERT_NE(in.stdin_urn(), nullptr);
  EXPECT_EQ(*in.stdin_urn(), "media:");
  EXPECT_EQ(in.position(), nullptr);
  EXPECT_EQ(in.cli_flag(), nullptr);
  ASSERT_NE(at.position(), nullptr);
  EXPECT_EQ(*at.position(), 3u);
  EXPECT_EQ(at.stdin_urn(), nullptr);
  ASSERT_NE(flag.cli_flag(), nullptr);
  EXPECT_EQ(*flag.cli_flag(), "--vo-token");
  // A flag and a stdin source with the same text are different sources.
  EXPECT_NE(ArgSource::from_stdin("x"), ArgSource::from_cli_flag("x"));
}

// Both inputs denote the same cap. The in and out tags are plain media: there, which the canonical
// text leaves out, so only the effect tag remains.
TEST(CapQueriesTest, UrnStringIsCanonical) {
  EXPECT_EQ(identity_cap().urn_string(), "cap:effect=none");
  EXPECT_EQ(bare_cap(R"(cap:out="media:";effect=none;in="media:")").urn_string(),
            "cap:effect=none");
}

// One stdin source on any argument is enough. Here it is the second source of the second argument,
// so a check of only the first argument or first source would fail. Its URN, media:, need not
// equal the media:b of the argument.
TEST(CapQueriesTest, AcceptsStdin) {
  Cap cap = bare_cap("cap:effect=none");
  EXPECT_FALSE(cap.accepts_stdin());
  cap.args.push_back(CapArg::create("media:a", "a", true, {ArgSource::from_position(0)}));
  cap.args.push_back(CapArg::create("media:b", "b", true, {ArgSource::from_cli_flag("--b")}));
  EXPECT_FALSE(cap.accepts_stdin());
  cap.args.back().sources.push_back(ArgSource::from_stdin("media:"));
  EXPECT_TRUE(cap.accepts_stdin());
}

TEST(CapQueriesTest, MainOutput) {
  Cap identity = identity_cap();
  ASSERT_NE(identity.main_output(), nullptr);
  EXPECT_EQ(identity.main_output()->name, "output");

  Cap none = bare_cap("cap:effect=none");
  EXPECT_EQ(none.main_output(), nullptr);

  // With a void output type there is no main output, even though the cap lists outputs.
  Cap void_out = bare_cap(R"(cap:in="media:text";out="media:void";render)");
  void_out.outputs.push_back(CapOutput::create("media:text", "a", ""));
  void_out.outputs.push_back(CapOutput::create("media:image", "b", ""));
  EXPECT_EQ(void_out.main_output(), nullptr);

  // The first equivalent output wins; an unparsable one is passed over.
  Cap cap = bare_cap(R"(cap:in="media:text";out="media:enc=utf-8;record";render)");
  // The list is walked in order: media:image is no match, the second text does not parse, and the
  // third has the tags of the cap's output type in another order and matches. The fourth is
  // spelled exactly like the type but comes too late, so comparing plain texts would wrongly give
  // second.
  cap.outputs.push_back(CapOutput::create("media:image", "other", ""));
  cap.outputs.push_back(CapOutput::create("not a urn", "broken", ""));
  cap.outputs.push_back(CapOutput::create("media:record;enc=utf-8", "first", ""));
  cap.outputs.push_back(CapOutput::create("media:enc=utf-8;record", "second", ""));
  ASSERT_NE(cap.main_output(), nullptr);
  EXPECT_EQ(cap.main_output()->name, "first");
}

TEST(CapQueriesTest, IsMainInput) {
  // The matching stdin source comes last, after a position and a text that is not a URN, so
  // neither may end the search.
  CapArg arg = CapArg::create("media:enc=utf-8;model-spec", "spec", true,
                              {ArgSource::from_position(0), ArgSource::from_stdin("garbage"),
                               ArgSource::from_stdin("media:enc=utf-8;model-spec")});
  // Refinement one way only is not equivalence; tag order does not matter.
  EXPECT_FALSE(arg.is_main_input(media_urn("media:")));
  EXPECT_TRUE(arg.is_main_input(media_urn("media:model-spec;enc=utf-8")));

  // The argument's own media_urn equals the URN asked for, yet the answer is no, because only
  // stdin sources count.
  CapArg positional = CapArg::create("media:", "p", true, {ArgSource::from_position(0)});
  EXPECT_FALSE(positional.is_main_input(media_urn("media:")));
}

// Pins the standard cap in full, since other code may look for this exact URN and alias.
TEST(IdentityCapTest, Content) {
  Cap cap = identity_cap();
  EXPECT_EQ(cap.urn, identity_urn());
  EXPECT_EQ(identity_urn().to_string(), CAP_IDENTITY);
  // The canonical text names neither side, but both read back as media:, the value that an omitted
  // in or out tag stands for.
  EXPECT_EQ(cap.urn.in_urn(), "media:");
  EXPECT_EQ(cap.urn.out_urn(), "media:");
  EXPECT_EQ(cap.version, 0u);
  EXPECT_EQ(cap.title, "Identity");
  EXPECT_EQ(cap.aliases, (std::vector<std::string>{"identity"}));
  EXPECT_EQ(cap.cap_description,
            "The categorical identity morphism. Echoes input as output unchanged. Mandatory in "
            "every capability set.");
  ASSERT_EQ(cap.args.size(), 1u);
  EXPECT_EQ(cap.args[0],
            CapArg::create("media:", "input", true, {ArgSource::from_stdin("media:")}));
  ASSERT_EQ(cap.outputs.size(), 1u);
  EXPECT_EQ(cap.outputs[0], CapOutput::create("media:", "output", "The input data, unchanged"));
  // The stdin source is media: as well, so the only argument is the main input for the cap's input
  // type.
  EXPECT_TRUE(cap.args[0].is_main_input(media_urn("media:")));
  EXPECT_TRUE(cap.accepts_stdin());
}

}  // namespace
}  // namespace cap
