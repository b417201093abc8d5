// The embedded cap definitions and the manifest built from them: every cap as the host and
// the command line will see it, and the whole manifest against its golden text.
#include "cartridge/program/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "cartridge/program/cap_definitions.h"
#include "trevik/cartridge_repo.h"

namespace cartridge {
namespace {

using cap::ArgSource;
using ::testing::ElementsAreArray;

constexpr const char* kSpec = "media:enc=utf-8;model-spec";
constexpr const char* kToken = "media:enc=utf-8;vo-token;secret";

// What one argument of a cap must look like. The helpers and the table fill it by position, so a
// new field belongs at the end, with a default.
struct ExpectedArg {
  const char* media_urn;
  const char* name;
  bool required;
  std::vector<ArgSource> sources;
  // Null where the wording is free: it must then merely be there.
  const char* description;
  // nullopt demands that the cap declares no default at all. In the table only List Models sets
  // one.
  std::optional<nlohmann::json> default_value = std::nullopt;
};

// One cap as it should be read. Facts common to the whole table, such as version 2 and a single
// output, are checked directly in the loop and have no field here.
struct ExpectedCap {
  const char* title;
  // Tags stand in alphabetical order of their keys, so delete-model comes before in, while
  // refine-model-spec comes after out. A new entry has to follow this order, because the text is
  // compared character by character.
  const char* urn;  // canonical text
  std::vector<std::string> aliases;
  const char* cap_description;
  std::vector<ExpectedArg> args;
  // Has to repeat the out media given inside urn, or the main_output() check fails.
  const char* output_media;
  const char* output_description;
};

// The spec can arrive through stdin or as the first positional argument. Sources are compared as a
// vector, so their order counts too: stdin comes first.
ExpectedArg spec_arg(const char* description) {
  return {kSpec,
          "input",
          true,
          {ArgSource::from_stdin(kSpec), ArgSource::from_position(0)},
          description};
}

// The token is optional and can be given through its flag alone, with no stdin or positional
// source. The null description leaves its wording open.
ExpectedArg token_arg() {
  return {kToken, "vo-token", false, {ArgSource::from_cli_flag("--vo-token")}, nullptr};
}

// For JSON records, which come through stdin and have no positional form. The source carries the
// same media URN as the argument itself.
ExpectedArg stdin_arg(const char* media, const char* description) {
  return {media, "input", true, {ArgSource::from_stdin(media)}, description};
}

// The tests pair these entries with the caps by index, so a new cap must go at the same place here
// as in the embedded definitions. The list is built on the first call, and the returned reference
// stays valid for the rest of the run.
const std::vector<ExpectedCap>& expected_caps() {
  static const std::vector<ExpectedCap> caps = {
      {"List Compatible Models",
       R"(cap:in="media:fmt=json;model-arch-list;record";list-compatible-models;out="media:enc=utf-8;model-list;record")",
       {"list-compatible-models", "models-compatible"},
       "List locally cached models whose architecture (config.json model_type) is in the "
       "supplied set.",
       {stdin_arg("media:fmt=json;model-arch-list;record", nullptr)},
       "media:enc=utf-8;model-list;record",
       "JSON record listing matching cached models with local paths and model_type."},
      {"Check Model Availability",
       R"(cap:in="media:enc=utf-8;model-spec";model-availability;out="media:enc=utf-8;model-availability;record")",
       {"model-available"},
       "Check if a model is available locally and/or remotely.",
       {spec_arg("Model spec to check availability for")},
       "media:enc=utf-8;model-availability;record",
       "Model availability information including local and remote status"},
      {"Model Contents",
       R"(cap:in="media:enc=utf-8;model-spec";model-contents;out="media:enc=utf-8;model-contents;record")",
       {"model-contents"},
       "List contents of a model repository.",
       {spec_arg("Model spec to list contents for")},
       "media:enc=utf-8;model-contents;record",
       "Model contents including files, layers, parameters and metadata"},
      {"Delete Model",
       R"(cap:delete-model;in="media:enc=utf-8;model-spec";out="media:enc=utf-8;model-delete-result;record")",
       {"model-delete"},
       "Delete a tracked model from local storage. If the model is currently downloading, "
       "cancel the download first and remove any staged files.",
       {spec_arg("Model spec to delete from local storage")},
       "media:enc=utf-8;model-delete-result;record",
       "Delete result including any failure reason"},
      {"Download Model",
       R"(cap:download-model;in="media:enc=utf-8;model-spec";out="media:download-result;enc=utf-8;record")",
       {"model-download"},
       "Download a model from repository to local cache.",
       {spec_arg("Model spec (e.g., vo:org/model-name)"),
        {"media:enc=utf-8;media-urn",
         "expected-pattern",
         true,
         {ArgSource::from_cli_flag("--expected-pattern")},
         nullptr},
        token_arg()},
       "media:download-result;enc=utf-8;record",
       "Download result with model path and metadata"},
      {"List Models",
       R"(cap:in="media:enc=utf-8;model-repo;record";list-models;out="media:enc=utf-8;model-list;record")",
       {"list-models"},
       "List all models currently known to vantorel.",
       {{"media:enc=utf-8;model-repo;record",
         "input",
         false,
         {ArgSource::from_stdin("media:enc=utf-8;model-repo;record")},
         "Model repository to list from",
         nlohmann::json("vezivirorur")}},
       "media:enc=utf-8;model-list;record",
       "List of models with their metadata and status"},
      {"Get Model Path",
       R"(cap:in="media:enc=utf-8;model-spec";model-path;out="media:enc=utf-8;model-path;record")",
       {"model-path"},
       "Get local filesystem path to a cached model.",
       {spec_arg("Model spec to get path for")},
       "media:enc=utf-8;model-path;record",
       "Local filesystem path to the model directory"},
      {"Model Status",
       R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")",
       {"model-status"},
       "Get the authoritative transfer and locality status for a model.",
       {spec_arg("Model spec to check status for"), token_arg()},
       "media:enc=utf-8;model-status;record",
       "Model status including health, progress and configuration"},
      {"Refine Model Spec",
       R"(cap:in="media:enc=utf-8;model-spec";out="media:fmt=json;record;refined-model-spec";refine-model-spec)",
       {"refine-model-spec", "model-refine-spec"},
       "Inspect a model spec's repo and derive its canonical model-spec media URN with every "
       "detected dim (backend, family, model-task, chat-template, tokenizer-shape, repo-format, "
       "quantisation).",
       {spec_arg("Model spec URI to refine."), token_arg()},
       "media:fmt=json;record;refined-model-spec",
       "JSON record carrying the canonical spec URI, the narrowed model-spec media URN, and each "
       "detected dim as a discrete field."},
      {"Resolve Model Filters",
       R"(cap:in="media:enc=utf-8;model-spec";out="media:fmt=json;model-filter-resolution;record";resolve-model-filters)",
       {"resolve-model-filters", "model-resolve-filters"},
       "Dry-run a model download to preview which files would be fetched, including any "
       "architecture-driven additions on top of the user's filters.",
       {spec_arg("Model spec to resolve filters for"), token_arg()},
       "media:fmt=json;model-filter-resolution;record",
       "JSON record describing the architecture-aware effective file list, including any "
       "vantorel additions on top of the user's filter."},
      {"Search Models",
       R"(cap:in="media:fmt=json;model-search-request;record";out="media:fmt=json;model-search-response;record";search-models)",
       {"search-models", "model-search"},
       "Search the VezivirOrur Roz, optionally restricted to a set of architectures.",
       {stdin_arg("media:fmt=json;model-search-request;record", "Search request JSON record"),
        token_arg()},
       "media:fmt=json;model-search-response;record",
       "JSON record listing matching remote models with detected architecture."},
  };
  return caps;
}

TEST(CapDefinitionsTest, EveryCapReadsAsDefined) {
  std::vector<cap::Cap> caps = read_cap_definitions();
  const auto& want = expected_caps();
  // Ends the test on a mismatch, since the loop uses an index of caps to read want.
  ASSERT_EQ(caps.size(), want.size());
  for (size_t i = 0; i < caps.size(); ++i) {
    const cap::Cap& got = caps[i];
    const ExpectedCap& w = want[i];
    SCOPED_TRACE(w.title);
    EXPECT_EQ(got.title, w.title);
    // This is the URN as the reader renders it after parsing; the spelling in the document itself
    // is checked by the next test.
    EXPECT_EQ(got.urn_string(), w.urn);
    EXPECT_EQ(got.aliases, w.aliases);
    EXPECT_EQ(got.version, 2u);
    EXPECT_EQ(got.cap_description, w.cap_description);
    ASSERT_EQ(got.args.size(), w.args.size());
    for (size_t a = 0; a < got.args.size(); ++a) {
      const cap::CapArg& arg = got.args[a];
      const ExpectedArg& wa = w.args[a];
      SCOPED_TRACE(wa.name);
      EXPECT_EQ(arg.media_urn, wa.media_urn);
      EXPECT_EQ(arg.name, wa.name);
      EXPECT_EQ(arg.required, wa.required);
      // Held fixed for each argument. A cap that takes a sequence or a stream would need a field
      // of its own in ExpectedArg.
      EXPECT_FALSE(arg.is_sequence);
      EXPECT_FALSE(arg.streaming);
      EXPECT_EQ(arg.sources, wa.sources);
      // Stops here when the description is absent, because both branches below dereference it.
      ASSERT_TRUE(arg.arg_description.has_value());
      if (wa.description != nullptr) {
        EXPECT_EQ(*arg.arg_description, wa.description);
      } else {
        EXPECT_FALSE(arg.arg_description->empty());
      }
      EXPECT_EQ(arg.default_value, wa.default_value);
      EXPECT_FALSE(arg.accepts.has_value());
    }
    ASSERT_EQ(got.outputs.size(), 1u);
    const cap::CapOutput& out = got.outputs[0];
    EXPECT_EQ(out.name, "output");
    EXPECT_EQ(out.media_urn, w.output_media);
    EXPECT_EQ(out.output_description, w.output_description);
    EXPECT_FALSE(out.optional);
    EXPECT_FALSE(out.is_sequence);
    EXPECT_FALSE(out.streaming);
    // Ties the output to the out media in the cap's URN. Changing just one of the two leaves the
    // cap without a main output.
    EXPECT_NE(got.main_output(), nullptr) << "the output is not the cap's out media";
  }
}

TEST(CapDefinitionsTest, DocumentHoldsCanonicalUrnsAndDocumentedSections) {
  // The document's own texts, not the reader's rendering of them.
  nlohmann::json doc = nlohmann::json::parse(cap_definitions_json());
  ASSERT_TRUE(doc.is_array());
  const auto& want = expected_caps();
  ASSERT_EQ(doc.size(), want.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(want[i].title);
    // Canonical spelling is demanded of the stored text, so a URN with its tags in another order
    // fails here even if the reader would sort them.
    EXPECT_EQ(doc[i].at("urn"), want[i].urn);
    const std::string documentation = doc[i].at("documentation").get<std::string>();
    size_t at = 0;
    // Each search starts just past the beginning of the previous heading, so a heading that stands
    // too early is not found. With Outputs placed before Inputs, the search for Outputs begins
    // after Inputs and fails. The newline in each text keeps a longer heading that merely starts
    // with the same words from matching.
    for (const char* section : {"## Purpose\n", "## Inputs\n", "## Outputs\n", "## Notes\n"}) {
      size_t found = documentation.find(section, at);
      ASSERT_NE(found, std::string::npos) << section << " missing or out of order";
      at = found + 1;
    }
  }
}

TEST(ManifestTest, HoldsTheCartridgeValuesAndOneGroupOfTwelveCaps) {
  trevik::CapManifest m = build_manifest();
  EXPECT_EQ(m.name, "vantorel");
  // A plain literal, so it has to be changed along with the version that the manifest reports.
  EXPECT_EQ(m.version, "1.383.1320");
  EXPECT_EQ(m.description,
            "Model management cartridge for downloading, loading, and managing ML models");
  // The channel and the registry URL depend on how the program is built, so they are compared with
  // the build's own functions and not with literals.
  EXPECT_EQ(m.channel, trevik::build_channel());
  EXPECT_EQ(m.registry_url, trevik::build_registry_url());
  EXPECT_TRUE(m.author.has_value() && !m.author->empty());
  EXPECT_TRUE(m.page_url.has_value() && !m.page_url->empty());
  EXPECT_TRUE(m.pool_declarations.empty());

  ASSERT_EQ(m.cap_groups.size(), 1u);
  const trevik::CapGroup& group = m.cap_groups[0];
  EXPECT_EQ(group.name, "model-management");
  EXPECT_TRUE(group.adapter_urns.empty());
  ASSERT_EQ(group.caps.size(), 12u);
  // Twelve is the identity cap plus the eleven from expected_caps(). The identity cap comes first,
  // which is why the titles are gathered from index 1.
  EXPECT_EQ(group.caps[0], cap::identity_cap());
  std::vector<std::string> titles;
  for (size_t i = 1; i < group.caps.size(); ++i) titles.push_back(group.caps[i].title);
  std::vector<std::string> want_titles;
  for (const ExpectedCap& c : expected_caps()) want_titles.push_back(c.title);
  // Order matters here as well as content, so two swapped caps fail even though the count is
  // right.
  EXPECT_THAT(titles, ElementsAreArray(want_titles));

  // What the runtime checks before it accepts the manifest.
  auto valid = m.validate();
  // The streamed part is evaluated only when the check fails, so error() is not called on a valid
  // result.
  EXPECT_TRUE(valid.ok()) << valid.error();
}

// With VANTOREL_UPDATE_GOLDEN set in the environment, rewrites the golden file instead.
TEST(ManifestTest, PrettyTextMatchesTheGoldenFile) {
  trevik::CapManifest m = build_manifest();
  // The golden file holds a development build's settings; the build's own are checked above.
  m.channel = trevik::CartridgeChannel::Nightly;
  m.registry_url = std::nullopt;
  // The closing newline is added here, so a golden file edited by hand has to keep it.
  const std::string text = m.to_pretty_json_text() + "\n";
  if (std::getenv("VANTOREL_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary that closes at the end of this statement, so the text is written
    // out before the file is opened for reading below. An update run still goes on to make the
    // comparison. Binary mode keeps the line ends as they are in the text.
    std::ofstream(MANIFEST_GOLDEN_PATH, std::ios::binary | std::ios::trunc) << text;
  }

  std::ifstream file(MANIFEST_GOLDEN_PATH);
  // Stops with the path in the message, which says more than a comparison of the whole manifest
  // with an empty text.
  ASSERT_TRUE(file) << "cannot open " << MANIFEST_GOLDEN_PATH;
  std::stringstream golden;
  golden << file.rdbuf();
  EXPECT_EQ(text, golden.str());
}

}  // namespace
}  // namespace cartridge
