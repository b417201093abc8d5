// What a download fetches for a cap's pattern, through the command line against
// a test hub: everything its model needs to be loaded, and a word for every
// file the spec selects that the pattern leaves out.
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
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kLeftOutWarning[] =
    "left out files that the model spec selects but that do not fit the expected pattern";

std::set<std::string> listed_names(const nlohmann::json& list) {
  std::set<std::string> names;
  if (list.is_array()) {
    for (const auto& n : list) names.insert(n.get<std::string>());
  }
  return names;
}

// How often `needle` occurs in `text`.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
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

// A file the spec's own include list names that the pattern's backend cannot
// load is left out of the download, and one warning names it; the answer on
// standard output is the download's alone.
TEST_F(ProgramDownloadSelectionTest, FilesTheSpecSelectsAndThePatternLeavesOutAreNamed) {
  fake_hub::HubModel m = qwen_repo();
  m.id = "org/Onnx-7B";
  m.files->push_back({.name = "onnx/model.onnx", .body = "onnx weights"});
  m.files->push_back({.name = "notes.txt", .body = "notes"});
  fake_hub::publish(hub_, m);
  struct Case {
    std::string spec;
    std::string pattern;
    std::vector<std::string> left_out;  // empty: no warning at all
  };
  const std::vector<Case> cases = {
      {"vo:org/Onnx-7B?include=*.safetensors,onnx/model.onnx",
       "media:candle;enc=utf-8;model-spec",
       {"onnx/model.onnx"}},
      {"vo:org/Onnx-7B?include=*.safetensors,*.onnx,*.txt",
       "media:candle;enc=utf-8;model-spec",
       {"onnx/model.onnx", "notes.txt"}},
      // What the pattern admits is fetched: nothing to say.
      {"vo:org/Onnx-7B?include=*.safetensors,onnx/model.onnx", "media:enc=utf-8;model-spec", {}},
      // Without an include list of its own the spec leaves the choice to the
      // pattern.
      {"vo:org/Onnx-7B", "media:candle;enc=utf-8;model-spec", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec + " for " + c.pattern);
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    std::string err;
    nlohmann::json done = download(c.spec, c.pattern, &err);
    ASSERT_EQ(done["success"], true) << done;
    const std::set<std::string> fetched = listed_names(done["applied_filters"]["effective_files"]);
    EXPECT_EQ(fetched.count("model.safetensors"), 1u) << done;
    if (c.left_out.empty()) {
      EXPECT_THAT(err, Not(HasSubstr(kLeftOutWarning)));
      continue;
    }
    ASSERT_EQ(count_of(err, kLeftOutWarning), 1u) << err;
    const std::string line = err.substr(err.find(kLeftOutWarning));
    const std::string warning = line.substr(0, line.find('\n'));
    for (const std::string& name : c.left_out) {
      EXPECT_THAT(warning, HasSubstr("\"" + name + "\""));
      EXPECT_EQ(fetched.count(name), 0u) << name << " was fetched after all";
      EXPECT_FALSE(fs::exists(folder("vo_org_Onnx-7B") / name)) << name;
    }
  }
}

}  // namespace
}  // namespace cartridge
