// The file selection of a model computed from the hub's information, without
// a download, against a fake hub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hub.h"

namespace cartridge {
namespace {

using fake_hub::HubFile;
using fake_hub::HubModel;
using fake_hub::kNoToken;
using fake_hub::pattern;
using fake_hub::spec;

std::vector<HubFile> gguf_repo() {
  return {{"config.json", "{}"},
          {"tokenizer.model", "tok"},
          {"m-Q4_K_M.gguf", "q4 weights"},
          {"m-Q8_0.gguf", "q8 weights, larger"},
          {"README.md", "readme", /*listed_size=*/false, /*listed_sha=*/false}};
}

class AppliedFilterComputationTest : public fake_hub::HubTest {};

TEST_F(AppliedFilterComputationTest, ForeignPrefixIsRefusedBeforeAnyRequest) {
  auto repo = make();
  for (const char* text : {"other:o/m", "VO:o/m"}) {
    auto r = repo->resolve_filters(spec(text), kNoToken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Repository error: Repository mismatch: expected 'vo', got '" +
                                         spec(text).repo_prefix + "'");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AppliedFilterComputationTest, InformationWithoutAFileListFailsEveryComputation) {
  HubModel m;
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
  EXPECT_EQ(applied->effective_files,
            (std::vector<std::string>{"config.json", "m-Q4_K_M.gguf", "tokenizer.model"}));
  EXPECT_EQ(applied->effective_file_sizes, (std::vector<uint64_t>{2, 10, 3}));
  ASSERT_EQ(applied->effective_file_sha256s.size(), 3u);
  EXPECT_EQ(applied->effective_file_sha256s[1], common::sha256_hex("q4 weights"));
  EXPECT_EQ(applied->effective_bytes, 15u);
}

TEST_F(AppliedFilterComputationTest, ModelTypeFromInformationOrConfigurationFile) {
  struct Case {
    const char* label;
    std::optional<std::string> info_type;
    std::optional<std::string> config_json;
    std::optional<std::string> model_type;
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
    fake_hub::OwnCaches fresh;
    HubModel m;
    m.files = gguf_repo();
    m.info_model_type = c.info_type;
    m.config_json = c.config_json;
    publish(m);
    auto repo = make();
    repo->use_caches(fresh.caches());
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
  server.route("GET", "/api/models/o/gone",
               [](const auto&) { return test_support::Reply::with_status(404); });
  HubModel m;
  m.id = "o/badcfg";
  m.files = gguf_repo();
  m.config_json = "{ not json";
  publish(m);
  auto repo = make();

  auto missing = repo->resolve_filters(spec("vo:o/gone"), kNoToken);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Model 'o/gone' not found in repository");

  auto bad_config = repo->compute_applied_filters(spec("vo:o/badcfg"), kNoToken);
  ASSERT_FALSE(bad_config.ok());
  EXPECT_TRUE(bad_config.error().is<VantorelError::Serialization>())
      << bad_config.error().to_string();
}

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
  auto warnings = logged("warn");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("eliminated every cap-compatible file"), std::string::npos);

  // No weight file carries the q2-k quantisation.
  auto none = repo->compute_applied_filters_with_cap(
      spec("vo:o/m"), pattern("media:enc=utf-8;model-spec;gguf;q2-k"), out, kNoToken);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string().rfind(
                "Repository error: repo cannot satisfy the cap's expected pattern: no weight file "
                "among the 4 listed files matches the required dims",
                0),
            0u)
      << none.error().to_string();

  auto refused = repo->compute_applied_filters_with_cap(
      spec("vo:o/m"), pattern("media:enc=utf-8;gguf"), out, kNoToken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<VantorelError::RepositoryError>());
}

}  // namespace
}  // namespace cartridge
