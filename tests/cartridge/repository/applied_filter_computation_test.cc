// The file selection of a model computed from the hub's information, without
// a download, against a fake hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/model/refine_axes.h"
#include "common/debug_text.h"
#include "fake_hub.h"
#include "support/captured_diagnostics.h"
#include "urn/unicode.h"

namespace cartridge {
namespace {

using fake_hub::HubFile;
using fake_hub::HubModel;
using fake_hub::kNoToken;
using fake_hub::pattern;
using fake_hub::spec;

// The file bodies are short so that sizes can be checked by hand: "{}" is 2 bytes, "tok" 3 and "q4
// weights" 10. README.md is listed without a size or digest.
std::vector<HubFile> gguf_repo() {
  return {{"config.json", "{}"},
          {"tokenizer.model", "tok"},
          {"m-Q4_K_M.gguf", "q4 weights"},
          {"m-Q8_0.gguf", "q8 weights, larger"},
          {"README.md", "readme", /*listed_size=*/false, /*listed_sha=*/false}};
}

// The base class supplies the fake server, publish(), make(), the output stream and the captured
// log that the tests use. Deriving from it only gives these tests their own suite name.
class AppliedFilterComputationTest : public fake_hub::HubTest {};

TEST_F(AppliedFilterComputationTest, ForeignPrefixIsRefusedBeforeAnyRequest) {
  auto repo = make();
  // The upper-case VO shows that the prefix is compared with its letter case.
  for (const char* text : {"other:o/m", "VO:o/m"}) {
    auto r = repo->resolve_filters(spec(text), kNoToken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Repository error: Repository mismatch: expected 'vo', got '" +
                                         spec(text).repo_prefix + "'");
  }
  // An empty request list proves that the prefix is checked before the hub is contacted.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AppliedFilterComputationTest, InformationWithoutAFileListFailsEveryComputation) {
  HubModel m;
  // Resetting the list means that the hub sends no listing at all, which is an error. The message
  // quotes the spec with its filters, and the plain and the pattern-based computation must give
  // the same text.
  m.files.reset();
  publish(m);
  auto repo = make();
  const ModelSpec s = spec("vo:o/m?include=*.gguf");
  const std::string expected =
      "Repository error: Model vo:o/m?include=*.gguf has no file listing in repository metadata";

  auto resolved = repo->resolve_filters(s, kNoToken);
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().to_string(), expected);
  auto capped = repo->compute_applied_filters_with_cap(
      s, pattern("media:enc=utf-8;model-spec;gguf"), out, kNoToken);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().to_string(), expected);
}

// The include pattern *Q4* matches only m-Q4_K_M.gguf. config.json and tokenizer.model are added
// back because the model needs them, and README.md stays out.
TEST_F(AppliedFilterComputationTest, SelectionBySpecFiltersWithSizesDigestsAndAuxiliaryFiles) {
  HubModel m;
  m.files = gguf_repo();
  m.info_model_type = "llama";
  publish(m);
  auto repo = make();

  auto applied = repo->resolve_filters(spec("vo:o/m?include=*Q4*"), kNoToken);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(applied->include, std::vector<std::string>{"*Q4*"});
  EXPECT_EQ(applied->model_type, "llama");
  // llama ships a SentencePiece tokenizer, so tokenizer.model is mandatory.
  EXPECT_EQ(applied->mandatory_added, (std::vector<std::string>{"config.json", "tokenizer.model"}));
  // The names are sorted, and sizes and digests run parallel to them by index: config.json 2, the
  // weight 10, tokenizer.model 3, which adds up to the 15 bytes checked below.
  EXPECT_EQ(applied->effective_files,
            (std::vector<std::string>{"config.json", "m-Q4_K_M.gguf", "tokenizer.model"}));
  EXPECT_EQ(applied->effective_file_sizes, (std::vector<uint64_t>{2, 10, 3}));
  // Fatal, because the digest at index 1 is read next.
  ASSERT_EQ(applied->effective_file_sha256s.size(), 3u);
  EXPECT_EQ(applied->effective_file_sha256s[1], common::sha256_hex("q4 weights"));
  EXPECT_EQ(applied->effective_bytes, 15u);
}

// The model type in the hub's information wins over config.json: the first row gets llama although
// the file says bert, and the file is not even requested. Without either source the selection
// still succeeds, with no model type.
TEST_F(AppliedFilterComputationTest, ModelTypeFromInformationOrConfigurationFile) {
  struct Case {
    const char* label;
    std::optional<std::string> info_type;
    std::optional<std::string> config_json;
    std::optional<std::string> model_type;
    // Counts the requests of both computations in a row together, so 1 means that the second one
    // caused no request.
    size_t config_requests;
  } cases[] = {
      {"named by the information: no configuration read", "llama", R"({"model_type":"bert"})",
       "llama", 0},
      {"read from the configuration file", std::nullopt, R"({"model_type":"mistral"})", "mistral",
       1},
      {"no configuration file: no model type", std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows publish the same model, so without caches of their own a row would be answered with
    // what an earlier row left behind.
    fake_hub::OwnCaches fresh;
    HubModel m;
    m.files = gguf_repo();
    m.info_model_type = c.info_type;
    m.config_json = c.config_json;
    publish(m);
    auto repo = make();
    repo->use_caches(fresh.caches());
    // The server keeps counting across rows, which is why the check below uses the difference.
    const size_t before = server.request_count("/o/m/resolve/main/config.json");

    auto plain = repo->compute_applied_filters(spec("vo:o/m"), kNoToken);
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    EXPECT_EQ(plain->model_type, c.model_type);
    auto capped = repo->compute_applied_filters_with_cap(
        spec("vo:o/m"), pattern("media:enc=utf-8;model-spec;gguf"), out, kNoToken);
    ASSERT_TRUE(capped.ok()) << capped.error().to_string();
    EXPECT_EQ(capped->model_type, c.model_type);
    // The second computation is answered from the cache.
    EXPECT_EQ(server.request_count("/o/m/resolve/main/config.json") - before, c.config_requests);
  }
}

TEST_F(AppliedFilterComputationTest, ReadFailuresAreTheResult) {
  // A 404 for the model's information is reported as a missing model, without the "Repository
  // error" prefix that other failures in this suite carry.
  server.route("GET", "/api/models/o/gone",
               [](const auto&) { return test_support::Reply::with_status(404); });
  HubModel m;
  m.id = "o/badcfg";
  m.files = gguf_repo();
  // A configuration that is present but is not JSON is an error, unlike an absent one, which
  // simply yields no model type.
  m.config_json = "{ not json";
  publish(m);
  auto repo = make();

  auto missing = repo->resolve_filters(spec("vo:o/gone"), kNoToken);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Model 'o/gone' not found in repository");

  // Only the kind of error is checked, because the parser's own wording may differ.
  auto bad_config = repo->compute_applied_filters(spec("vo:o/badcfg"), kNoToken);
  ASSERT_FALSE(bad_config.ok());
  EXPECT_TRUE(bad_config.error().is<VantorelError::Serialization>())
      << bad_config.error().to_string();
}

// The listing has two gguf weights and one safetensors weight, so each pattern below selects a
// different subset. config.json comes along with each selection that succeeds.
TEST_F(AppliedFilterComputationTest, CapPatternNarrowsTheSelection) {
  HubModel m;
  m.files = std::vector<HubFile>{{"config.json", "{}"},
                                 {"m-Q4_K_M.gguf", "q4"},
                                 {"m-Q8_0.gguf", "q8"},
                                 {"model.safetensors", "st"}};
  m.info_model_type = "bert";
  publish(m);
  auto repo = make();

  auto q8 = repo->compute_applied_filters_with_cap(
      spec("vo:o/m"), pattern("media:enc=utf-8;model-spec;gguf;q8-0"), out, kNoToken);
  // The q8-0 tag in the pattern leaves m-Q8_0.gguf as the only weight. This is ordinary narrowing,
  // so nothing may be logged.
  ASSERT_TRUE(q8.ok()) << q8.error().to_string();
  EXPECT_EQ(q8->effective_files, (std::vector<std::string>{"config.json", "m-Q8_0.gguf"}));
  EXPECT_TRUE(logged("warn").empty());

  // The spec asks for the safetensors file, which the gguf pattern cannot
  // load: its filters are set aside for every cap-compatible file, with a
  // warning on the request's stream.
  auto fallback = repo->compute_applied_filters_with_cap(spec("vo:o/m?include=*.safetensors"),
                                                         pattern("media:enc=utf-8;model-spec;gguf"),
                                                         out, kNoToken);
  ASSERT_TRUE(fallback.ok()) << fallback.error().to_string();
  EXPECT_EQ(fallback->effective_files,
            (std::vector<std::string>{"config.json", "m-Q4_K_M.gguf", "m-Q8_0.gguf"}));
  // Exactly one warning is expected, and only a fragment of its text is compared, so the rest of
  // the message can change.
  auto warnings = logged("warn");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("eliminated every cap-compatible file"), std::string::npos);

  // No weight file carries the q2-k quantisation.
  auto none = repo->compute_applied_filters_with_cap(
      spec("vo:o/m"), pattern("media:enc=utf-8;model-spec;gguf;q2-k"), out, kNoToken);
  // Unlike a spec whose filters clash with the pattern, a pattern that no listed weight satisfies
  // cannot be relaxed. The search from position 0 with a result of 0 is a prefix check, which
  // leaves the end of the message open. The 4 counts every listed file, config.json included.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string().rfind(
                "Repository error: repo cannot satisfy the cap's expected pattern: no weight file "
                "among the 4 listed files matches the required dims",
                0),
            0u)
      << none.error().to_string();

  auto refused = repo->compute_applied_filters_with_cap(
      spec("vo:o/m"), pattern("media:enc=utf-8;gguf"), out, kNoToken);
  // This pattern lacks the model-spec tag that the accepted gguf pattern above carries, and that
  // alone makes it an error instead of an unfiltered selection.
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<VantorelError::RepositoryError>());
}

// Names in the listing that could not be fetched or stored inside the
// model's directory never reach a file selection: every computation leaves
// them out, and the first to meet a listing says so in one warning naming
// them all (a command computes a selection several times; it warns once).
// The safe files are selected exactly as from a listing without the unsafe
// ones.
TEST_F(AppliedFilterComputationTest, UnsafeListedNamesAreLeftOutOfEverySelection) {
  // A name can have several faults, and its reasons are then joined in a fixed order. a/../../b
  // rises above its start and so climbs out, while a/../m-Q6_K.gguf goes down one level and back
  // and is named only for its ".." segment. Both are left out, so a name that would resolve inside
  // the directory is no exception.
  const std::string climbs = "\"..\" segments that climb out of the model directory";
  const std::string absolute = "an absolute path, outside the model directory";
  const std::string control = "a control character";
  // Each name, and what its warning says is wrong with it.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"../evil.txt", climbs},
      {"/etc/passwd", absolute},
      {"a/../../b", climbs},
      {"a/../m-Q6_K.gguf", "a \"..\" segment"},
      {"evil\x01.gguf", control},
      {"del\x7f.gguf", control},
      {"csi\xc2\x9b.gguf", control},
      {"../tokenizer.json", climbs},
      {"/abs/m-Q2_K.gguf", absolute},
      {"/abs/../../m-Q2_K.gguf", absolute + ", " + climbs},
      {"./m-Q3_K_M.gguf", "a \".\" segment"},
      {"./a/./b.safetensors", "a \".\" segment"},
      {"sub//m-Q5_0.gguf", "an empty segment"},
      {"sub/", "an empty segment"},
      {"./x/../../tab\tname.gguf", climbs + ", a \".\" segment, " + control},
      {".quorvex-model-spec.json", "the name of the model's record"},
      {".quorvex-model-spec.json.4242.17.1.tmp",
       "the name of a temporary file of the model's record"},
      {".quorvex-model-spec.json.123.tmp", "the name of a temporary file of the model's record"}};
  // The bare names are kept apart from their reasons because the later checks look each one up in
  // the selections.
  std::vector<std::string> unsafe;
  for (const auto& [name, reason] : named) unsafe.push_back(name);
  std::vector<HubFile> safe = gguf_repo();
  safe.push_back({"sub/..m-Q6_K.gguf", "nested weights"});  // dots inside a name are fine
  // The baseline model: the same safe files and model type under another id, so that any
  // difference in a result can come only from the added names.
  HubModel clean;
  clean.id = "o/clean";
  clean.files = safe;
  clean.info_model_type = "bert";
  publish(clean);
  HubModel mixed = clean;
  for (size_t i = 0; i < unsafe.size(); ++i) {
    // Spread among the safe files, so that order plays no part.
    const auto at =
        mixed.files->begin() + static_cast<std::ptrdiff_t>(std::min(i % 4, mixed.files->size()));
    // The position i % 4 cycles through the first four places, and the minimum keeps the iterator
    // in range should the safe list ever be shorter. Each file gets a different body.
    mixed.files->insert(at, HubFile{unsafe[i], "bad " + std::to_string(i)});
  }
  // One listing per computation and spec below, each named in its own warning.
  for (int k = 0; k < 6; ++k) {
    // Six copies are needed for three computations times two filter texts. Reusing an id would
    // hide the warning, since it is given once per listing. Adding a computation or a filter text
    // below means raising this count too.
    mixed.id = "o/m" + std::to_string(k);
    publish(mixed);
  }
  // Every name in the order the listing has it, with what is wrong with it.
  std::string listed_unsafe;
  // Walks the listing and not the table of names, because the insertions above changed the order.
  // Safe files match no entry and add nothing to the text.
  for (const HubFile& f : *mixed.files) {
    for (const auto& [name, reason] : named) {
      if (name != f.name) continue;
      if (!listed_unsafe.empty()) listed_unsafe += ", ";
      listed_unsafe += common::debug_quoted(name) + " (" + reason + ")";
    }
  }
  // Diagnostics show every text printable, the C1 control of one name included.
  const auto warning = [&](const std::string& id) {
    // The expected text goes through the same conversion to printable form as the real
    // diagnostics. Without it, names with control characters would not compare equal.
    return urn::unicode::to_printable_text("Ignoring unsafe file names listed for " + id + ": " +
                                           listed_unsafe);
  };
  const urn::MediaUrn gguf = pattern("media:enc=utf-8;model-spec;gguf");
  auto repo = make();

  // The assertions inside this helper return only from the helper and not from the test. The
  // checks on sizes and digests matter because these lists run parallel to the names, and removing
  // a name without its entries would shift them.
  auto expect_clean = [&](const Repository::Result<AppliedFilters>& got,
                          const Repository::Result<AppliedFilters>& expected) {
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(expected.ok()) << expected.error().to_string();
    EXPECT_EQ(got->effective_files, expected->effective_files);
    EXPECT_EQ(got->effective_file_sizes, expected->effective_file_sizes);
    EXPECT_EQ(got->effective_file_sha256s, expected->effective_file_sha256s);
    EXPECT_EQ(got->mandatory_added, expected->mandatory_added);
    // Follows from the comparison above as long as the baseline is right, but it names the
    // offending file when it fails.
    for (const std::string& name : unsafe) {
      EXPECT_EQ(std::count(got->effective_files.begin(), got->effective_files.end(), name), 0)
          << common::debug_quoted(name);
    }
  };
  // Wraps three calls with different parameters in one signature, so that the loop can treat them
  // alike. The lambdas refer to the local repository, pattern and stream, so they must not outlive
  // the test.
  struct Computation {
    const char* label;
    std::function<Repository::Result<AppliedFilters>(const ModelSpec&)> run;
  } computations[] = {
      {"resolve_filters", [&](const ModelSpec& s) { return repo->resolve_filters(s, kNoToken); }},
      {"compute_applied_filters",
       [&](const ModelSpec& s) { return repo->compute_applied_filters(s, kNoToken); }},
      {"compute_applied_filters_with_cap",
       [&](const ModelSpec& s) {
         return repo->compute_applied_filters_with_cap(s, gguf, out, kNoToken);
       }},
  };
  int listing = 0;
  for (const Computation& c : computations) {
    SCOPED_TRACE(c.label);
    for (const char* text : {"", "?include=*.gguf"}) {
      SCOPED_TRACE(text);
      // The counter moves on with every pair of computation and filter text, which uses up o/m0 to
      // o/m5.
      const std::string id = "o/m" + std::to_string(listing++);
      // Created anew in each round, so the warnings counted below belong to this round alone.
      test_support::CapturedDiagnostics diagnostics;
      // The baseline runs while diagnostics are captured, so the single warning expected below
      // also proves that a clean listing causes none.
      auto expected = c.run(spec(std::string("vo:o/clean") + text));
      auto got = c.run(spec("vo:" + id + text));
      expect_clean(got, expected);
      // The second run has to give the same selection without warning again, which is why one
      // warning is expected after two runs.
      auto again = c.run(spec("vo:" + id + text));
      expect_clean(again, expected);
      const std::vector<std::string> warnings = diagnostics.warnings();
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], warning(id));
    }
  }
  // The safe nested file is among them.
  auto plain = repo->compute_applied_filters(spec("vo:o/m0"), kNoToken);
  // The id was already used in the first round, and no warning is checked here.
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(
      std::count(plain->effective_files.begin(), plain->effective_files.end(), "sub/..m-Q6_K.gguf"),
      1);
}

// A sharded model loads through its shard index, which the auxiliary list
// names; a pattern that admits only weight files must not drop it.
TEST_F(AppliedFilterComputationTest, ShardIndexOfAShardedModelStaysUnderACapPattern) {
  // The listing has 302 files: a configuration, a shard index and 300 shards. The shards are
  // weights that the pattern admits, but the index is not one.
  HubModel m;
  std::vector<HubFile> files{{"config.json", R"({"model_type":"llama"})"},
                             {"model.safetensors.index.json", R"({"weight_map":{}})"}};
  std::vector<std::string> shards;
  for (int i = 1; i <= 300; ++i) {
    char name[64];
    // Five-digit padding keeps the names in numeric order when sorted, giving
    // model-00001-of-00300.safetensors first.
    std::snprintf(name, sizeof name, "model-%05d-of-00300.safetensors", i);
    shards.emplace_back(name);
    files.push_back({name, "shard " + std::to_string(i)});
  }
  m.files = files;
  m.info_model_type = "llama";
  publish(m);
  auto repo = make();

  // The pattern with the safetensors tag and the one with only candle must give the same
  // selection.
  for (const char* text :
       {"media:enc=utf-8;model-spec;candle;safetensors", "media:enc=utf-8;model-spec;candle"}) {
    SCOPED_TRACE(text);
    auto applied =
        repo->compute_applied_filters_with_cap(spec("vo:o/m"), pattern(text), out, kNoToken);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    // The list holds only what had to be added back. config.json is selected too but is absent
    // here, whereas the earlier include pattern *Q4* made it an addition.
    EXPECT_EQ(applied->mandatory_added, std::vector<std::string>{"model.safetensors.index.json"});
    std::vector<std::string> expected{"config.json", "model.safetensors.index.json"};
    expected.insert(expected.end(), shards.begin(), shards.end());
    // Sorting is needed because the hyphen in the shard names comes before the dot in
    // model.safetensors.index.json, so the index moves from second place to the very end.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(applied->effective_files, expected);
    const auto index = std::find(applied->effective_files.begin(), applied->effective_files.end(),
                                 "model.safetensors.index.json");
    ASSERT_NE(index, applied->effective_files.end());
    // The position found for the name is reused for sizes and digests, which checks that a file
    // added back carries its own values and not those of a neighbour.
    const size_t at = static_cast<size_t>(index - applied->effective_files.begin());
    EXPECT_EQ(applied->effective_file_sizes[at], std::string(R"({"weight_map":{}})").size());
    EXPECT_EQ(applied->effective_file_sha256s[at], common::sha256_hex(R"({"weight_map":{}})"));
  }
}

// A repository holding its weights twice, sharded as its index says and as
// one consolidated file: the selection reads the index (on the main branch)
// and leaves the copy it does not name out. An index it cannot read as one
// leaves the selection as it is.
TEST_F(AppliedFilterComputationTest, TheSafetensorsIndexLeavesTheConsolidatedCopyOut) {
  // Two adjacent raw strings are joined into one JSON text here. Its weight map names both shards
  // but not consolidated.safetensors, and that difference is what the selection acts on.
  const std::string shards_index =
      R"({"metadata":{},"weight_map":{"a":"model-00001-of-00002.safetensors",)"
      R"("b":"model-00002-of-00002.safetensors"}})";
  HubModel m;
  m.files = std::vector<HubFile>{{"config.json", R"({"model_type":"mistral"})"},
                                 {"consolidated.safetensors", "all weights at once"},
                                 {"model-00001-of-00002.safetensors", "first half"},
                                 {"model-00002-of-00002.safetensors", "second half"},
                                 {"model.safetensors.index.json", shards_index},
                                 {"tokenizer.json", "{}"}};
  m.info_model_type = "mistral";
  publish(m);
  const std::string index_on_main = "/o/m/resolve/main/model.safetensors.index.json";
  const std::vector<std::string> sharded = {"config.json", "model-00001-of-00002.safetensors",
                                            "model-00002-of-00002.safetensors",
                                            "model.safetensors.index.json", "tokenizer.json"};
  // The consolidated file goes to index 1, right after config.json, to keep the expected list in
  // sorted order.
  std::vector<std::string> everything = sharded;
  everything.insert(everything.begin() + 1, "consolidated.safetensors");

  struct Case {
    const char* label;
    std::optional<std::string> index;  // none: the hub answers 404
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {"an index naming the shards", shards_index, sharded},
      {"no index on the main branch", std::nullopt, everything},
      {"an index that is no JSON", "weights", everything},
      {"an index without a weight map", R"({"metadata":{}})", everything},
      {"an index naming none of the files", R"({"weight_map":{"a":"other.safetensors"}})",
       everything},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Changes only what is served for the index on the main branch; the published listing stays
    // the same in every row. The body is copied into the handler, so it does not refer back to the
    // row.
    server.route("GET", index_on_main, [index = c.index](const auto&) {
      return index ? test_support::Reply::with_status(200, *index)
                   : test_support::Reply::with_status(404);
    });
    // An index remembered from the row before would otherwise answer for this one.
    fake_hub::OwnCaches fresh;
    auto repo = make();
    repo->use_caches(fresh.caches());
    const size_t before = server.request_count(index_on_main);

    auto plain = repo->resolve_filters(spec("vo:o/m"), kNoToken);
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    EXPECT_EQ(plain->effective_files, c.selected);
    auto capped = repo->compute_applied_filters_with_cap(
        spec("vo:o/m"), pattern("media:candle;enc=utf-8;model-spec;repo-safetensors"), out,
        kNoToken);
    ASSERT_TRUE(capped.ok()) << capped.error().to_string();
    // The pattern-based computation has to agree with the plain one in files and in total bytes,
    // so the duplicate copy is dropped on both paths.
    EXPECT_EQ(capped->effective_files, c.selected);
    EXPECT_EQ(capped->effective_bytes, plain->effective_bytes);
    // Read once, then from the cache.
    EXPECT_EQ(server.request_count(index_on_main) - before, 1u);

    // A spec that picks the consolidated file out gets it.
    auto named = repo->resolve_filters(spec("vo:o/m?include=consolidated.safetensors"), kNoToken);
    // Holds in every row, also where the index names only the shards: with just the consolidated
    // file selected, dropping it would leave no weights. The auxiliary files are still added.
    ASSERT_TRUE(named.ok()) << named.error().to_string();
    EXPECT_EQ(named->effective_files,
              (std::vector<std::string>{"config.json", "consolidated.safetensors",
                                        "model.safetensors.index.json", "tokenizer.json"}));
  }

  // A hub that fails to serve the index fails the selection, as it does for
  // the model information.
  server.script("GET", index_on_main, {test_support::Reply::with_status(500)});
  // The scripted 500 has to be met by a real request, so this repository starts with empty caches.
  // A 404 means that there is no index and leaves the selection alone, whereas a server error
  // leaves the question open and is passed on.
  fake_hub::OwnCaches fresh;
  auto repo = make();
  repo->use_caches(fresh.caches());
  auto failed = repo->resolve_filters(spec("vo:o/m"), kNoToken);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<VantorelError::Network>()) << failed.error().to_string();

  // A selection without safetensors weights never reads the index.
  const size_t before = server.request_count(index_on_main);
  // The pattern *.nothing matches no file, so only the auxiliary files remain. The shard index is
  // not among them, since without safetensors weights it has no use, and the unchanged request
  // count shows that it was not fetched.
  auto tokenizer_only = repo->resolve_filters(spec("vo:o/m?include=*.nothing"), kNoToken);
  ASSERT_TRUE(tokenizer_only.ok()) << tokenizer_only.error().to_string();
  EXPECT_EQ(tokenizer_only->effective_files,
            (std::vector<std::string>{"config.json", "tokenizer.json"}));
  EXPECT_EQ(server.request_count(index_on_main), before);
}

}  // namespace
}  // namespace cartridge
