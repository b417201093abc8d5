/*
 * These tests cover the step that narrows a repository's file listing to the files a cap can load.
 * A table row or a small inline listing goes into filter_for_cap with a parsed model spec, the
 * requirements read from a URN pattern, and a recording log. The result has two layers:
 * cap_compatible holds what the pattern lets through, and selected is that list after the spec's
 * include and exclude globs. If the globs leave nothing, selected falls back to the first layer, a
 * flag is set and a warning is logged. A listing with no fitting weight file is an error instead.
 * The related files_left_out_by_cap is checked for the names it reports when an include list and a
 * pattern disagree.
 */
#include "cartridge/model/cap_file_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cartridge/model/model_spec_test_util.h"
#include "support/recording_log.h"

namespace cartridge {
namespace {

using test_support::LogLine;
using test_support::model_spec;
using test_support::RecordingLog;

// Sizes count up from 1, so {"a", "b"} becomes {a, 1} and {b, 2}. Because each entry has its own
// size, a comparison of whole entries notices a size attached to the wrong name.
std::vector<RemoteFileEntry> listing(const std::vector<std::string>& names) {
  std::vector<RemoteFileEntry> out;
  uint64_t size = 1;
  for (const std::string& n : names) out.push_back({n, size++});
  return out;
}

// Drops the sizes but keeps the order, so the vector comparisons built on it also check that the
// filter preserves listing order.
std::vector<std::string> names(const std::vector<RemoteFileEntry>& entries) {
  std::vector<std::string> out;
  for (const RemoteFileEntry& e : entries) out.push_back(e.name);
  return out;
}

// Works in two steps, text to URN and URN to requirements, and each reports its own failure text.
// Patterns used in the tables must therefore be ones that from_pattern accepts; the refused ones
// are tested with CapRequirements itself.
CapRequirements requirements(std::string_view pattern) {
  auto urn = urn::MediaUrn::from_string(pattern);
  if (!urn.ok()) ADD_FAILURE() << "test URN does not parse: " << pattern;
  auto req = CapRequirements::from_pattern(*urn);
  if (!req.ok()) ADD_FAILURE() << req.error().to_string();
  return std::move(req).value();
}

// Separates two ways of matching. "config.json" counts only as the whole path, so
// "sub/config.json" is no side file, while "tokenizer.json" counts as an ending, so both
// "sub/tokenizer.json" and "mytokenizer.json" are.
TEST(SidecarFilenameTest, FixedNamesAndSuffixes) {
  for (const char* name : {"config.json",
                           "generation_config.json",
                           "tokenizer.json",
                           "tokenizer_config.json",
                           "special_tokens_map.json",
                           "preprocessor_config.json",
                           "processor_config.json",
                           "image_processor_config.json",
                           "added_tokens.json",
                           "chat_template.json",
                           "chat_template.jinja",
                           "configuration.json",
                           "vocab.json",
                           "merges.txt",
                           "tokenizer.model",
                           "license",
                           "license.txt",
                           "readme.md",
                           ".gitattributes",
                           "cl100k.tiktoken",
                           "sub/tokenizer.json",
                           "mytokenizer.json"}) {
    EXPECT_TRUE(is_sidecar_filename(name)) << name;
  }
  // Near misses that must stay out: an extra extension after a known name, a licence file with an
  // unlisted extension, and the empty name. "README.md" fails here because the function expects a
  // name already in lower case; in the filter tests below the same file passes as a side file,
  // since the path is lower-cased first.
  for (const char* name :
       {"sub/config.json", "sub/chat_template.jinja", "README.md", "model.safetensors",
        "config.json.bak", "tokenizer.json.gz", "license.md", "model.gguf", ""}) {
    EXPECT_FALSE(is_sidecar_filename(name)) << name;
  }
}

// The files that can serve each kind of requirement, from one listing holding
// every kind of file.
TEST(FilterForCapTest, CapCompatibilityByRequirement) {
  // Chosen so that each rule has something to keep and something to drop. "model-Q8_0.GGUF" tests
  // case folding, "model-unknown.gguf" carries no quantisation tag, and "sub/config.json" is not a
  // side file, so it survives only where no backend restricts the listing.
  const std::vector<std::string> all = {
      "README.md",          "config.json",       "tokenizer.json",
      "model-Q4_K_M.gguf",  "model-Q8_0.GGUF",   "mmproj-model-f16.gguf",
      "model-unknown.gguf", "model.safetensors", "pytorch_model.bin",
      "model.pt",           "notes.txt",         "sub/config.json",
  };
  // The compatible names are written in listing order, because the comparison is sensitive to
  // order.
  struct Case {
    const char* pattern;
    std::vector<std::string> compatible;
  };
  // As an example, the mlx row keeps the three side files and "model.safetensors", but drops
  // "pytorch_model.bin" and "model.pt", which candle without a repo format accepts. Adding
  // repo-safetensors or repo-pytorch-bin to candle then splits those weights into two disjoint
  // sets. "model-unknown.gguf" passes for plain gguf and fails as soon as a quantisation is asked
  // for, because it has no tag to match.
  const std::vector<Case> cases = {
      {"media:enc=utf-8;model-spec", all},
      {"media:enc=utf-8;model-spec;gguf",
       {"README.md", "config.json", "tokenizer.json", "model-Q4_K_M.gguf", "model-Q8_0.GGUF",
        "mmproj-model-f16.gguf", "model-unknown.gguf"}},
      // A quantisation checks non-projector GGUF files by the tag in their
      // name; projectors and side files pass.
      {"media:enc=utf-8;model-spec;gguf;q4-k-m",
       {"README.md", "config.json", "tokenizer.json", "model-Q4_K_M.gguf",
        "mmproj-model-f16.gguf"}},
      {"media:enc=utf-8;model-spec;gguf;q8-0",
       {"README.md", "config.json", "tokenizer.json", "model-Q8_0.GGUF", "mmproj-model-f16.gguf"}},
      // Without a backend the quantisation still checks GGUF files, but lets
      // every other file through.
      {"media:enc=utf-8;model-spec;q4-k-m",
       {"README.md", "config.json", "tokenizer.json", "model-Q4_K_M.gguf", "mmproj-model-f16.gguf",
        "model.safetensors", "pytorch_model.bin", "model.pt", "notes.txt", "sub/config.json"}},
      {"media:enc=utf-8;model-spec;mlx",
       {"README.md", "config.json", "tokenizer.json", "model.safetensors"}},
      {"media:enc=utf-8;model-spec;candle",
       {"README.md", "config.json", "tokenizer.json", "model.safetensors", "pytorch_model.bin",
        "model.pt"}},
      {"media:enc=utf-8;model-spec;candle;repo-safetensors",
       {"README.md", "config.json", "tokenizer.json", "model.safetensors"}},
      {"media:enc=utf-8;model-spec;candle;repo-pytorch-bin",
       {"README.md", "config.json", "tokenizer.json", "pytorch_model.bin", "model.pt"}},
      {"media:enc=utf-8;model-spec;tokenizer-embedded-gguf",
       {"README.md", "config.json", "tokenizer.json", "model-Q4_K_M.gguf", "model-Q8_0.GGUF",
        "mmproj-model-f16.gguf", "model-unknown.gguf"}},
      // Task, family and chat template are not checked against files.
      {"media:enc=utf-8;model-spec;llm;llama;chat-template-jinja;tokenizer-unified", all},
  };
  // With neither include nor exclude in the spec, the second layer has nothing to do, which is why
  // selected must equal cap_compatible for each row.
  const ModelSpec no_filters = model_spec("vo:o/m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A fresh log for each row keeps the emptiness check below from seeing lines of an earlier
    // row.
    RecordingLog log;
    auto filtered = filter_for_cap(listing(all), no_filters, requirements(c.pattern), log);
    // Must be fatal: the lines after it dereference the result, which holds a value only on
    // success.
    ASSERT_TRUE(filtered.ok()) << filtered.error().to_string();
    EXPECT_EQ(names(filtered->cap_compatible), c.compatible);
    // Compares whole entries and not just names, so the sizes have to agree between the two layers
    // as well.
    EXPECT_EQ(filtered->selected, filtered->cap_compatible);
    EXPECT_FALSE(filtered->user_filter_ignored);
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(FilterForCapTest, EntriesAreCopiedWholeInListingOrder) {
  // The names are deliberately unsorted and one size is unknown. The filter may neither sort the
  // entries nor replace a missing size with a number.
  const std::vector<RemoteFileEntry> all = {
      {"b.gguf", 7}, {"a.safetensors", 3}, {"a-Q4_0.gguf", std::nullopt}, {"config.json", 9}};
  RecordingLog log;
  auto filtered = filter_for_cap(all, model_spec("vo:o/m"),
                                 requirements("media:enc=utf-8;model-spec;gguf"), log);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(filtered->cap_compatible,
            (std::vector<RemoteFileEntry>{
                {"b.gguf", 7}, {"a-Q4_0.gguf", std::nullopt}, {"config.json", 9}}));
}

TEST(FilterForCapTest, UserFiltersNarrowTheCapCompatibleFiles) {
  RecordingLog log;
  // The gguf backend first removes "m.safetensors". The include list then keeps "config.json" by
  // its exact name and "m-Q8_0.gguf" by *Q8_0*, so "m-Q4_K_M.gguf" stays in cap_compatible but is
  // missing from selected.
  auto filtered =
      filter_for_cap(listing({"config.json", "m-Q4_K_M.gguf", "m-Q8_0.gguf", "m.safetensors"}),
                     model_spec("vo:o/m?include=*Q8_0*,config.json"),
                     requirements("media:enc=utf-8;model-spec;gguf"), log);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(names(filtered->cap_compatible),
            (std::vector<std::string>{"config.json", "m-Q4_K_M.gguf", "m-Q8_0.gguf"}));
  EXPECT_EQ(names(filtered->selected), (std::vector<std::string>{"config.json", "m-Q8_0.gguf"}));
  // The flag stays false because the globs left two files; it reports the fallback, not the mere
  // presence of a user filter.
  EXPECT_FALSE(filtered->user_filter_ignored);
  EXPECT_TRUE(log.lines.empty());
}

// User filters are matched against the path as listed (case-sensitively),
// the cap's extension rules against its lower-cased form.
TEST(FilterForCapTest, UserFiltersSeeTheListedPath) {
  RecordingLog log;
  // Both names pass the gguf rule, since that rule looks at the lower-cased path. The glob *.GGUF
  // sees the original spelling and so matches only the first. Lower-casing the path before the
  // globs run would make this include list match nothing and trigger the fallback.
  auto filtered =
      filter_for_cap(listing({"M-Q4_0.GGUF", "n-Q4_0.gguf"}), model_spec("vo:o/m?include=*.GGUF"),
                     requirements("media:enc=utf-8;model-spec;gguf"), log);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(names(filtered->cap_compatible),
            (std::vector<std::string>{"M-Q4_0.GGUF", "n-Q4_0.gguf"}));
  EXPECT_EQ(names(filtered->selected), (std::vector<std::string>{"M-Q4_0.GGUF"}));
}

TEST(FilterForCapTest, FallsBackToEveryCapCompatibleFileWithAWarning) {
  // include and exclude hold the text expected in the warning, with "None" for a list the spec
  // does not give and "Some([...])" with quoted globs for one it does.
  struct Case {
    const char* spec;
    const char* include;
    const char* exclude;
  };
  // Each spec removes all three compatible files in a different way. The first shows that side
  // files get no exemption from user globs: *.safetensors matches neither "README.md" nor
  // "config.json". In the third, the exclude list takes the GGUF file and "config.json", and
  // "README.md" fails because it matches neither *Q8* nor x.
  const std::vector<Case> cases = {
      {"vo:o/m?include=*.safetensors", "Some([\"*.safetensors\"])", "None"},
      {"vo:o/m?exclude=*", "None", "Some([\"*\"])"},
      {"vo:o/m?exclude=*.gguf,*.json&include=*Q8*,x", "Some([\"*Q8*\", \"x\"])",
       "Some([\"*.gguf\", \"*.json\"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const ModelSpec s = model_spec(c.spec);
    RecordingLog log;
    auto filtered =
        filter_for_cap(listing({"README.md", "m-Q4_K_M.gguf", "m.safetensors", "config.json"}), s,
                       requirements("media:enc=utf-8;model-spec;gguf;q4-k-m"), log);
    ASSERT_TRUE(filtered.ok()) << filtered.error().to_string();
    // "m.safetensors" is refused by the gguf backend before any user glob is applied. It does not
    // come back in the fallback, and this is why the message counts 3 files and not 4.
    const std::vector<std::string> compatible = {"README.md", "m-Q4_K_M.gguf", "config.json"};
    EXPECT_EQ(names(filtered->cap_compatible), compatible);
    EXPECT_EQ(names(filtered->selected), compatible);
    EXPECT_TRUE(filtered->user_filter_ignored);
    // The spec is quoted through to_string, not as typed in the table, so the message follows
    // whatever form ModelSpec prints. Include is named before exclude even when the spec gives
    // them the other way round, as the third row does.
    const std::string message =
        "user-supplied include/exclude on '" + s.to_string() +
        "' eliminated every cap-compatible file; ignoring user filter and using all 3 "
        "cap-compatible file(s). User filter: include=" +
        c.include + " exclude=" + c.exclude;
    // Comparing the whole vector also proves that the warning is logged exactly once. The last
    // field is the bare model-spec URN, without the gguf and q4-k-m tags of the requirements in
    // use.
    EXPECT_EQ(log.lines, (std::vector<LogLine>{{"warn", message, "media:enc=utf-8;model-spec"}}));
  }
}

TEST(FilterForCapTest, RefusesAListingWithoutAFittingWeightFile) {
  // dims is the part of the message that lists the required axes. It names only backend, repo
  // format, tokenizer shape and quantisation; task, family and chat template do not appear there.
  struct Case {
    std::vector<std::string> files;
    const char* pattern;
    const char* dims;
  };
  // The first row has no requirements at all and is still refused, because side files alone cannot
  // satisfy a cap. In the third, one weight file has the wrong quantisation and the other the
  // wrong format, so only "README.md" is left. The last shows that an empty listing gives the same
  // error, with a count of 0.
  const std::vector<Case> cases = {
      {{"config.json", "tokenizer.json"},
       "media:enc=utf-8;model-spec",
       "backend=None, repo-format=None, tokenizer-shape=None, quantisation=None"},
      {{"config.json", "tokenizer.json"},
       "media:enc=utf-8;model-spec;candle;repo-safetensors;tokenizer-unified",
       "backend=Some(Candle), repo-format=Some(Safetensors), tokenizer-shape=Some(UnifiedJson), "
       "quantisation=None"},
      {{"README.md", "m-Q8_0.gguf", "m.safetensors"},
       "media:enc=utf-8;model-spec;gguf;q4-k-m",
       "backend=Some(Gguf), repo-format=None, tokenizer-shape=None, quantisation=Some(\"q4-k-m\")"},
      {{},
       "media:enc=utf-8;model-spec;mlx",
       "backend=Some(Mlx), repo-format=None, tokenizer-shape=None, quantisation=None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    RecordingLog log;
    auto filtered =
        filter_for_cap(listing(c.files), model_spec("vo:o/m"), requirements(c.pattern), log);
    ASSERT_FALSE(filtered.ok());
    const auto* e = filtered.error().get_if<VantorelError::RepositoryError>();
    ASSERT_NE(e, nullptr) << filtered.error().to_string();
    // The count covers the whole listing, not the files that passed: the third row reports 3
    // although just one file got through.
    EXPECT_EQ(e->message,
              "repo cannot satisfy the cap's expected pattern: no weight file among "
              "the " +
                  std::to_string(c.files.size()) + " listed files matches the required dims (" +
                  c.dims +
                  "). The repository may only contain sidecar files (config, "
                  "tokenizer, README), or its weights are in a shape this cap cannot "
                  "load.");
    // A refusal is reported through the returned error alone; the log is kept for the fallback.
    EXPECT_TRUE(log.lines.empty());
  }
}

// A projector alone is a weight file by name: the floor only asks for a file
// that is not a side file.
TEST(FilterForCapTest, AProjectorCountsAsAWeightFile) {
  RecordingLog log;
  // No file here has the q4-k-m tag. The projector skips the quantisation check and is not a side
  // file, so it alone meets the demand for a weight file and the call succeeds.
  auto filtered =
      filter_for_cap(listing({"config.json", "mmproj-m-f16.gguf"}), model_spec("vo:o/m"),
                     requirements("media:enc=utf-8;model-spec;gguf;q4-k-m"), log);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(names(filtered->selected),
            (std::vector<std::string>{"config.json", "mmproj-m-f16.gguf"}));
}

// The files a spec's include list names that a selection for the cap leaves
// out: what does not fit, the auxiliary files (shard indexes) aside.
TEST(FilesLeftOutByCapTest, NamesWhatTheSpecSelectsAndThePatternRefuses) {
  // Holds a nested ONNX file in two folders, so that an exclude glob can remove one and leave the
  // other, and two shard indexes that end in .json without being side files by name.
  const std::vector<std::string> all = {
      "config.json",
      "model.safetensors",
      "onnx/model.onnx",
      "model-Q4_K_M.gguf",
      "model.safetensors.index.json",
      "notes.txt",
      "sub/model.onnx",
      "pytorch_model.bin.index.json",
  };
  struct Case {
    const char* spec;
    const char* pattern;
    std::vector<std::string> left_out;
  };
  const std::vector<Case> cases = {
      {"vo:o/m?include=*.safetensors,onnx/model.onnx",
       "media:candle;enc=utf-8;model-spec",
       {"onnx/model.onnx"}},
      // Every file the spec names; its exclude list keeps sub/model.onnx out.
      {"vo:o/m?include=*.onnx,*.txt,*.gguf&exclude=sub/*",
       "media:candle;enc=utf-8;model-spec",
       {"onnx/model.onnx", "model-Q4_K_M.gguf", "notes.txt"}},
      // The shard indexes are fetched whatever the pattern.
      {"vo:o/m?include=*.json", "media:enc=utf-8;gguf;model-spec", {}},
      {"vo:o/m?include=*.safetensors", "media:enc=utf-8;gguf;model-spec", {"model.safetensors"}},
      {"vo:o/m?include=*.onnx", "media:enc=utf-8;model-spec", {}},
      // Without an include list the pattern makes the selection: nothing is
      // named, however much it leaves out.
      {"vo:o/m", "media:candle;enc=utf-8;model-spec", {}},
      {"vo:o/m?exclude=*.gguf", "media:candle;enc=utf-8;model-spec", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " for " + c.pattern);
    EXPECT_EQ(files_left_out_by_cap(listing(all), model_spec(c.spec), requirements(c.pattern)),
              c.left_out);
  }
  // The names are quoted in the message, so one that contains a space, such as "a b", can still be
  // told apart from two names.
  EXPECT_EQ(files_left_out_by_cap_text({"onnx/model.onnx", "a b"}),
            "left out files that the model spec selects but that do not fit the expected "
            "pattern: [\"onnx/model.onnx\", \"a b\"]");
}

// from_pattern refuses a repo format other than the candle ones, so this state cannot come from a
// URN. The requirements are filled in by hand to reach the check inside the filter.
TEST(FilterForCapDeathTest, CandleWithAGgufOrMlxRepoFormatIsABrokenInvariant) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a plain fork, which matters if other threads exist by then.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (RepoFormat format : {RepoFormat::Gguf, RepoFormat::Mlx}) {
    CapRequirements req;
    req.backend = Backend::Candle;
    req.repo_format = format;
    RecordingLog log;
    const std::string expected =
        "internal invariant violated: Backend::Candle paired with RepoFormat::" +
        std::string(variant_name(format)) + "; the URN parser rejects this combination";
    // Expects a normal exit with code 1, not an abort signal. The expected text is matched as a
    // pattern against what the child writes to stderr, so it may be surrounded by other output.
    EXPECT_EXIT((void)filter_for_cap(listing({"model.gguf"}), model_spec("vo:o/m"), req, log),
                ::testing::ExitedWithCode(1), expected);
  }
}

}  // namespace
}  // namespace cartridge
