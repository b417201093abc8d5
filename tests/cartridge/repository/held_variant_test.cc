// What a folder's record shows, without the hub, of the files a spec selects.
#include "cartridge/repository/held_variant.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cartridge {
namespace {

// The identity a finished download leaves in a folder's record: an unrefined identity given a
// narrowed URN and the status "ok". The `unidentified` folder below goes without both and is
// expected to hold nothing of a spec, even one of its own model.
RefinedModelSpec held_as(std::string spec, std::string urn = "media:candle;enc=utf-8;model-spec") {
  RefinedModelSpec r = RefinedModelSpec::unrefined(std::move(spec));
  r.narrowed_urn = std::move(urn);
  r.status = "ok";
  return r;
}

// The three effective lists run in parallel, entry i of each describing the same file, so sizes
// and digests take their length from `a.effective_files`; `files` has been moved from by then. The
// size 1 is a filler and no digest is given, as no such file exists on disk.
AppliedFilters recorded_selection(std::vector<std::string> include,
                                  std::vector<std::string> exclude,
                                  std::vector<std::string> files) {
  AppliedFilters a;
  a.include = std::move(include);
  a.exclude = std::move(exclude);
  a.effective_files = std::move(files);
  a.effective_file_sizes.assign(a.effective_files.size(), 1);
  a.effective_file_sha256s.assign(a.effective_files.size(), std::nullopt);
  return a;
}

// Words for the failure message only. The return after the switch is reached only by a value
// outside the three enumerators.
const char* name_of(HeldSelection h) {
  switch (h) {
    case HeldSelection::kHeld:
      return "held";
    case HeldSelection::kNotHeld:
      return "not held";
    case HeldSelection::kUnknown:
      return "unknown";
  }
  return "?";
}

// A table test: each row hands the judge a sidecar, an availability answer and a parsed spec
// directly, so neither a folder nor a server is set up.
TEST(HeldVariantTest, AFolderShowsWithoutTheHubWhatItHoldsOfASpecsSelection) {
  const std::vector<std::string> all = {"config.json", "model-00001-of-00003.safetensors",
                                        "model-00002-of-00003.safetensors",
                                        "model-00003-of-00003.safetensors", "tokenizer.json"};
  const std::vector<std::string> two_shards = {"config.json", "model-00001-of-00003.safetensors",
                                               "model-00002-of-00003.safetensors",
                                               "tokenizer.json"};
  // A plain pointer, so a literal joined to it must first become a std::string, as the rows below
  // do.
  const char* const third = "model-00003-of-00003.safetensors";
  // Downloaded with no filter: every shard.
  const ModelSpecMetadata whole{
      held_as("vo:org/S"), {}, recorded_selection({}, {}, all), std::nullopt};
  // Downloaded leaving the third shard out.
  const ModelSpecMetadata narrow{held_as(std::string("vo:org/S?exclude=") + third),
                                 {},
                                 recorded_selection({}, {third}, two_shards),
                                 std::nullopt};
  // Downloaded by glob: the first two shards.
  const ModelSpecMetadata globbed{held_as("vo:org/S?include=*00001*,*00002*"),
                                  {},
                                  recorded_selection({"*00001*", "*00002*"}, {}, two_shards),
                                  std::nullopt};
  // A GGUF folder holding the Q8 weights.
  const ModelSpecMetadata q8{
      held_as("vo:org/G?include=model-Q8_0.gguf", "media:enc=utf-8;gguf;model-spec;q8-0"),
      {},
      recorded_selection({"model-Q8_0.gguf"}, {}, {"model-Q8_0.gguf"}),
      std::nullopt};
  // Names its model but has no selection. The row using it asks for exclude=y, not the recorded
  // exclude=x, so that it does not match the held spec itself.
  const ModelSpecMetadata unrecorded{held_as("vo:org/S?exclude=x"), {}, std::nullopt, std::nullopt};
  // Differs from `whole` only in its identity, so the missing identity alone decides its row.
  const ModelSpecMetadata unidentified{
      RefinedModelSpec::unrefined("vo:org/S"), {}, recorded_selection({}, {}, all), std::nullopt};

  using L = LocalAvailability;
  using H = HeldSelection;
  struct Case {
    const char* name;
    std::optional<ModelSpecMetadata> sidecar;
    // The answer of the local file check, given here instead of being worked out from files.
    L cached;
    std::string spec;
    H expected;
  };
  // A firm answer is expected only where the record settles it, otherwise unknown. For example,
  // `whole` records five files; excluding the third shard leaves four, all recorded, so the answer
  // is held when the files are intact. With L::No the record cannot tell whether the changed file
  // is one of those four, so it is unknown. For the held spec itself every recorded file counts,
  // so L::No means not held. Globs stay unknown because the record lists only the files that were
  // selected, not others in the repository that a pattern might match.
  const Case cases[] = {
      {"no sidecar: not the store's folder", std::nullopt, L::Yes, "vo:org/S", H::kUnknown},
      {"the held spec itself", narrow, L::Yes, narrow.refined.canonical_spec, H::kHeld},
      {"the held spec, its files unchecked", narrow, L::Unknown, narrow.refined.canonical_spec,
       H::kHeld},
      {"the held spec, a recorded file gone", narrow, L::No, narrow.refined.canonical_spec,
       H::kNotHeld},
      {"no filter leaves the variant open", narrow, L::Yes, "vo:org/S", H::kHeld},
      {"another model", whole, L::Yes, "vo:org/Other", H::kNotHeld},
      {"a folder naming no model identity", unidentified, L::Yes, "vo:org/S?exclude=x",
       H::kNotHeld},
      {"an exclusion more than the selection's", whole, L::Yes,
       std::string("vo:org/S?exclude=") + third, H::kHeld},
      {"an exclusion more, a recorded file changed", whole, L::No,
       std::string("vo:org/S?exclude=") + third, H::kUnknown},
      {"an exclusion more, recorded files unchecked", whole, L::Unknown,
       std::string("vo:org/S?exclude=") + third, H::kUnknown},
      {"a glob within a selection of everything: the pattern may have left a match out", whole,
       L::Yes, "vo:org/S?include=*.safetensors", H::kUnknown},
      {"an exclusion fewer than the selection's", narrow, L::Yes, "vo:org/S?exclude=README.md",
       H::kUnknown},
      {"a glob where the selection left a file out", narrow, L::Yes,
       "vo:org/S?include=*.safetensors", H::kUnknown},
      {"the selection's own globs", globbed, L::Yes, "vo:org/S?include=*00002*,*00001*",
       H::kUnknown},
      {"exclusions only, where the selection had an include list", globbed, L::Yes,
       "vo:org/S?exclude=README.md", H::kUnknown},
      {"a glob the selection did not have", globbed, L::Yes, "vo:org/S?include=*00003*",
       H::kUnknown},
      {"files named one by one, all held", narrow, L::Yes,
       "vo:org/S?include=model-00001-of-00003.safetensors,tokenizer.json", H::kHeld},
      {"a file named that the folder lacks", narrow, L::Yes,
       std::string("vo:org/S?include=") + third, H::kNotHeld},
      {"a file named and excluded again", narrow, L::Yes,
       std::string("vo:org/S?include=config.json,") + third + "&exclude=" + third, H::kHeld},
      {"another variant's weights by name", q8, L::Yes, "vo:org/G?include=model-Q4_K_M.gguf",
       H::kNotHeld},
      {"another variant's weights by glob", q8, L::Yes, "vo:org/G?include=*Q4_K_M*", H::kUnknown},
      {"no record of the selection", unrecorded, L::Yes, "vo:org/S?exclude=y", H::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = ModelSpec::from_string(c.spec);
    // Must stop the test here, since `*spec` is read next and a failed parse has no value. The
    // comparison below uses EXPECT, so one wrong row does not hide the rest.
    ASSERT_TRUE(spec.ok()) << c.spec;
    const HeldSelection got = judge_held_files(c.sidecar, c.cached, *spec);
    EXPECT_EQ(got, c.expected) << name_of(got) << ", expected " << name_of(c.expected);
  }
}

}  // namespace
}  // namespace cartridge
