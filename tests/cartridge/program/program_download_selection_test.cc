// What a download fetches for a cap's pattern, through the command line against
// a test hub: everything its model needs to be loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;

std::set<std::string> listed_names(const nlohmann::json& list) {
  std::set<std::string> names;
  if (list.is_array()) {
    for (const auto& n : list) names.insert(n.get<std::string>());
  }
  return names;
}

class ProgramDownloadSelectionTest : public ProgramModelOpsTest {
 protected:
  // A download through the command line that must succeed: its answer, with
  // what it printed on standard error in `err`.
  nlohmann::json download(const std::string& spec, const std::string& pattern,
                          std::string* err = nullptr) {
    ChildRun r = run_command({"model-download", spec, "--expected-pattern", pattern});
    EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
    if (err != nullptr) *err = r.err;
    // Standard output holds the answer and nothing else.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << "printed: " << r.out;
    return doc.is_object() ? doc : nlohmann::json::object();
  }

  fs::path folder(const std::string& name) const { return cache_.path() / name; }
};

// A PyTorch model in two shards comes with the index that puts them together,
// as resolve-model-filters says it would.
TEST_F(ProgramDownloadSelectionTest, AShardedPytorchModelArrivesWithItsIndex) {
  const std::string config = R"({"model_type":"gpt2","architectures":["GPT2LMHeadModel"]})";
  const std::string index = R"({"weight_map":{"h.0":"pytorch_model-00001-of-00002.bin",)"
                            R"("h.1":"pytorch_model-00002-of-00002.bin"}})";
  fake_hub::HubModel m;
  m.id = "org/GPT2-Sharded";
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "config.json", .body = config},
      {.name = "pytorch_model-00001-of-00002.bin", .body = "first shard"},
      {.name = "pytorch_model-00002-of-00002.bin", .body = "second shard"},
      {.name = "pytorch_model.bin.index.json", .body = index},
      {.name = "vocab.json", .body = "{}"},
      {.name = "merges.txt", .body = "#version: 0.2"}};
  m.config_json = config;
  fake_hub::publish(hub_, m);
  const std::string spec = "vo:org/GPT2-Sharded";

  ChildRun resolved = run_command({"resolve-model-filters", spec});
  ASSERT_TRUE(resolved.status.exited_with(0)) << resolved.err;
  nlohmann::json preview = nlohmann::json::parse(resolved.out, nullptr, false);
  ASSERT_TRUE(preview.is_object()) << resolved.out;
  EXPECT_EQ(
      listed_names(preview["applied"]["effective_files"]).count("pytorch_model.bin.index.json"), 1u)
      << preview;

  nlohmann::json done = download(spec, "media:candle;enc=utf-8;model-spec;repo-pytorch-bin");
  ASSERT_EQ(done["success"], true) << done;
  nlohmann::json applied = done["applied_filters"];
  EXPECT_EQ(listed_names(applied["effective_files"]),
            (std::set<std::string>{"config.json", "merges.txt", "pytorch_model-00001-of-00002.bin",
                                   "pytorch_model-00002-of-00002.bin",
                                   "pytorch_model.bin.index.json", "vocab.json"}))
      << applied;
  EXPECT_EQ(listed_names(applied["mandatory_added"]).count("pytorch_model.bin.index.json"), 1u)
      << applied;
  EXPECT_EQ(fake_hub::read_file(folder("vo_org_GPT2-Sharded") / "pytorch_model.bin.index.json"),
            index);
}

}  // namespace
}  // namespace cartridge
