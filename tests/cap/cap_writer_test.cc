// The JSON form of cap definitions, written: key order, the keys left out, and both layouts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cap/cap.h"
#include "cap/standard/caps.h"
#include "urn/cap_urn.h"
#include "support/urn_parse.h"

namespace cap {
namespace {

using test_support::cap_urn;
using test_support::media_urn;

// Compact layout, with no space or line break between tokens. Unset keys such as version,
// documentation and carries are left out, while required, is_sequence and streaming are written
// even when false.
constexpr std::string_view kIdentityCompact =
    R"({"urn":"cap:effect=none","title":"Identity","aliases":["identity"],)"
    R"("cap_description":"The categorical identity morphism. Echoes input as output unchanged. )"
    R"(Mandatory in every capability set.","args":[{"media_urn":"media:","name":"input",)"
    R"("required":true,"is_sequence":false,"streaming":false,"sources":[{"stdin":"media:"}]}],)"
    R"("outputs":[{"media_urn":"media:","name":"output","output_description":)"
    R"("The input data, unchanged","optional":false,"is_sequence":false,"streaming":false}]})";

// Pretty layout: two spaces per level, one space after each colon and no line break at the end.
constexpr std::string_view kIdentityPretty = R"({
  "urn": "cap:effect=none",
  "title": "Identity",
  "aliases": [
    "identity"
  ],
  "cap_description": "The categorical identity morphism. Echoes input as output unchanged. Mandatory in every capability set.",
  "args": [
    {
      "media_urn": "media:",
      "name": "input",
      "required": true,
      "is_sequence": false,
      "streaming": false,
      "sources": [
        {
          "stdin": "media:"
        }
      ]
    }
  ],
  "outputs": [
    {
      "media_urn": "media:",
      "name": "output",
      "output_description": "The input data, unchanged",
      "optional": false,
      "is_sequence": false,
      "streaming": false
    }
  ]
})";

TEST(CapWriterTest, IdentityCapGoldens) {
  EXPECT_EQ(identity_cap().to_json_text(), kIdentityCompact);
  EXPECT_EQ(identity_cap().to_pretty_json_text(), kIdentityPretty);
}

// Fills the keys that the identity cap leaves out, so that their places in the output are fixed
// too. The URN is given with out first and with quotes, and is written with in first and without
// them.
TEST(CapWriterTest, EveryFieldInTableOrder) {
  Cap cap = Cap::with_description(cap_urn(R"(cap:out="media:record";in="media:text";summarize)"),
                                  "Sum \"it\"", {"sum", "s"}, "d");
  cap.version = 2;
  cap.abstract = true;
  cap.documentation = "# Purpose";
  // Entered as b, a and written as a, b: the keys are sorted, so the output does not depend on the
  // order of entry.
  cap.metadata = {{"b", "2"}, {"a", "1"}};
  CapArg arg = CapArg::create("media:text", "text", false,
                              {ArgSource::from_stdin("media:text"), ArgSource::from_position(0)});
  arg.accepts = "media:";
  arg.is_sequence = true;
  arg.streaming = true;
  arg.arg_description = "the text";
  // nlohmann::json keeps object keys sorted, so z and a change places in the output; array
  // elements keep their order, null included.
  arg.default_value = nlohmann::json::parse(R"({"z": 1, "a": [true, null, 1.5, -2]})");
  arg.metadata = nlohmann::json("m");
  cap.args.push_back(arg);
  // Stands beside the full argument with its optional fields unset: accepts, arg_description,
  // default_value and metadata vanish, and the false flags stay.
  cap.args.push_back(CapArg::create("media:flag", "flag", true, {ArgSource::from_cli_flag("--f")}));
  CapOutput output = CapOutput::create("media:record", "out", "o");
  output.optional = true;
  output.carries = OutputCarries::Input;
  output.is_sequence = true;
  output.streaming = true;
  // An empty object is a value and is written as {}, whereas unset metadata loses its key.
  output.metadata = nlohmann::json::object();
  cap.outputs.push_back(output);
  cap.metadata_json = nlohmann::json::parse(R"({"y": {}, "x": []})");
  cap.registered_by = RegisteredBy{"ana", "2024-01-01"};
  cap.supported_model_types = {"llama", "qwen2"};
  cap.default_model_spec = "vo:org/model";

  EXPECT_EQ(
      cap.to_json_text(),
      R"({"urn":"cap:in=media:text;out=media:record;summarize","version":2,"title":"Sum \"it\"",)"
      R"("aliases":["sum","s"],"abstract":true,"cap_description":"d","documentation":"# Purpose",)"
      R"("metadata":{"a":"1","b":"2"},"args":[{"media_urn":"media:text","name":"text",)"
      R"("accepts":"media:","required":false,"is_sequence":true,"streaming":true,)"
      R"("sources":[{"stdin":"media:text"},{"position":0}],"arg_description":"the text",)"
      R"("default_value":{"a":[true,null,1.5,-2],"z":1},"metadata":"m"},)"
      R"({"media_urn":"media:flag","name":"flag","required":true,"is_sequence":false,)"
      R"("streaming":false,"sources":[{"cli_flag":"--f"}]}],)"
      R"("outputs":[{"media_urn":"media:record","name":"out","output_description":"o",)"
      R"("optional":true,"carries":"input","is_sequence":true,"streaming":true,"metadata":{}}],)"
      R"("metadata_json":{"x":[],"y":{}},)"
      R"("registered_by":{"username":"ana","registered_at":"2024-01-01"},)"
      R"("supported_model_types":["llama","qwen2"],"default_model_spec":"vo:org/model"})");
}

// Empty arrays and objects stay on one line as [] and {}. aliases and sources are written when
// empty, but the key outputs is left out. The writer does not validate: an argument without
// sources breaks RULE2 and is written all the same.
TEST(CapWriterTest, PrettyLayoutOfEmptyContainers) {
  Cap cap = Cap::with_description(cap_urn("cap:effect=none"), "T", {}, "d");
  cap.metadata_json = nlohmann::json::object();
  cap.args.push_back(CapArg::create("media:", "input", true, {}));
  EXPECT_EQ(cap.to_pretty_json_text(), R"({
  "urn": "cap:effect=none",
  "title": "T",
  "aliases": [],
  "cap_description": "d",
  "args": [
    {
      "media_urn": "media:",
      "name": "input",
      "required": true,
      "is_sequence": false,
      "streaming": false,
      "sources": []
    }
  ],
  "metadata_json": {}
})");
}

// The byte FF cannot occur in UTF-8. It becomes U+FFFD and the rest of the title survives, where
// nlohmann's dump would throw by default.
TEST(CapWriterTest, IllFormedUtf8IsReplacedNotFatal) {
  Cap cap = Cap::with_description(cap_urn("cap:effect=none"), "bad \xFF byte", {"a"}, "d");
  // The replacement bytes sit in an ordinary literal between the raw ones, since a raw literal
  // would keep the escapes as plain characters.
  EXPECT_EQ(cap.to_json_text(), R"({"urn":"cap:effect=none","title":"bad )"
                                "\xEF\xBF\xBD"
                                R"( byte","aliases":["a"],"cap_description":"d"})");
}

}  // namespace
}  // namespace cap
