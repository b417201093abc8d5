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

#include "cartridge/repository/model_dir_name.h"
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

// A download of one variant of `spec` for `pattern`, and the files its folder
// must then hold, no more and no fewer.
struct VariantCase {
  std::string spec;
  std::string pattern;
  std::set<std::string> files;
};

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

  // The model's files in its folder, by path, without the cache's own records
  // (names that begin with ".").
  std::set<std::string> files_in(const std::string& name) const {
    std::set<std::string> files;
    const fs::path root = folder(name);
    if (!fs::is_directory(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string path = fs::relative(e.path(), root).generic_string();
      if (e.is_regular_file() && !path.starts_with(".")) files.insert(path);
    }
    return files;
  }

  void empty_the_cache() {
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
  }

  // Downloads the variant into an empty cache: the answer lists its files, and
  // its folder holds them.
  void expect_download_brings(const VariantCase& c) {
    SCOPED_TRACE(c.spec);
    empty_the_cache();
    nlohmann::json done = download(c.spec, c.pattern);
    ASSERT_EQ(done["success"], true) << done;
    EXPECT_EQ(listed_names(done["applied_filters"]["effective_files"]), c.files) << done;
    EXPECT_EQ(files_in(sanitize_model_spec_for_fs(fake_hub::spec(c.spec))), c.files);
  }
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
    empty_the_cache();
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

// A chat template kept in chat_template.jinja (tokenizer_config.json then
// holds none) arrives with every variant, as the older chat_template.json does.
TEST_F(ProgramDownloadSelectionTest, AChatTemplateFileArrivesWithEveryVariant) {
  const std::string chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}";
  fake_hub::HubModel safetensors = qwen_repo();
  safetensors.id = "org/Templated-7B";
  safetensors.files->push_back({.name = "chat_template.jinja", .body = chat_template});
  fake_hub::publish(hub_, safetensors);
  fake_hub::HubModel gguf;
  gguf.id = "org/Templated-GGUF";
  gguf.sha = "main";  // the hub serves the headers that refinement reads from the main branch
  gguf.files = std::vector<fake_hub::HubFile>{
      {.name = "Templated.Q4_K_M.gguf", .body = gguf_weights("llama", '4', 64 * 1024)},
      {.name = "Templated.Q8_0.gguf", .body = gguf_weights("llama", '8', 64 * 1024)},
      {.name = "chat_template.jinja", .body = chat_template}};
  fake_hub::publish(hub_, gguf);

  const std::vector<VariantCase> cases = {
      {"vo:org/Templated-7B",
       "media:candle;enc=utf-8;model-spec;repo-safetensors",
       {"chat_template.jinja", "config.json", "model.safetensors", "tokenizer.json"}},
      {"vo:org/Templated-GGUF?include=Templated.Q4_K_M.gguf",
       "media:enc=utf-8;gguf;model-spec;q4-k-m",
       {"Templated.Q4_K_M.gguf", "chat_template.jinja"}},
  };
  for (const VariantCase& c : cases) {
    expect_download_brings(c);
    EXPECT_EQ(fake_hub::read_file(folder(sanitize_model_spec_for_fs(fake_hub::spec(c.spec))) /
                                  "chat_template.jinja"),
              chat_template);
  }
}

// A pattern that asks for a chat template finds it in the repository's own
// template file when tokenizer_config.json holds none, and the download
// brings that file.
TEST_F(ProgramDownloadSelectionTest, APatternAskingForAChatTemplateFindsItInItsOwnFile) {
  fake_hub::publish(hub_, qwen_repo_with("org/Jinja-7B",
                                         {{.name = "chat_template.jinja", .body = kChatTemplate}}));
  fake_hub::publish(hub_,
                    qwen_repo_with("org/Json-7B", {{.name = "chat_template.json",
                                                    .body = R"({"chat_template":"chatml"})"}}));
  struct Case {
    VariantCase variant;
    std::string chat_template;
  };
  const std::vector<Case> cases = {
      {{"vo:org/Jinja-7B",
        "media:candle;chat-template-jinja;enc=utf-8;model-spec",
        {"chat_template.jinja", "config.json", "model.safetensors", "tokenizer.json"}},
       "chat-template-jinja"},
      {{"vo:org/Json-7B",
        "media:candle;chat-template-short;enc=utf-8;model-spec",
        {"chat_template.json", "config.json", "model.safetensors", "tokenizer.json"}},
       "chat-template-short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant.spec);
    empty_the_cache();
    nlohmann::json done = download(c.variant.spec, c.variant.pattern);
    ASSERT_EQ(done["success"], true) << done;
    EXPECT_EQ(done["refined"]["chat_template"], c.chat_template) << done;
    EXPECT_EQ(listed_names(done["applied_filters"]["effective_files"]), c.variant.files) << done;
    EXPECT_EQ(files_in(sanitize_model_spec_for_fs(fake_hub::spec(c.variant.spec))),
              c.variant.files);
  }
}

// Of a repository holding both formats sharded, each variant's folder holds
// its own shards and their index, and not the other format's index: a loader
// that finds an index looks for its shards.
TEST_F(ProgramDownloadSelectionTest, EachFormatArrivesWithItsOwnIndexAlone) {
  const std::string config = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";
  fake_hub::HubModel m;
  m.id = "org/Both-Sharded";
  m.config_json = config;
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "config.json", .body = config},
      {.name = "model-00001-of-00002.safetensors", .body = "safetensors one"},
      {.name = "model-00002-of-00002.safetensors", .body = "safetensors two"},
      {.name = "model.safetensors.index.json",
       .body = R"({"weight_map":{"a":"model-00001-of-00002.safetensors",)"
               R"("b":"model-00002-of-00002.safetensors"}})"},
      {.name = "pytorch_model-00001-of-00002.bin", .body = "pytorch one"},
      {.name = "pytorch_model-00002-of-00002.bin", .body = "pytorch two"},
      {.name = "pytorch_model.bin.index.json",
       .body = R"({"weight_map":{"a":"pytorch_model-00001-of-00002.bin",)"
               R"("b":"pytorch_model-00002-of-00002.bin"}})"},
      {.name = "tokenizer.json", .body = "{}"}};
  fake_hub::publish(hub_, m);

  const std::vector<VariantCase> cases = {
      {"vo:org/Both-Sharded",
       "media:candle;enc=utf-8;model-spec;repo-safetensors",
       {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
        "model.safetensors.index.json", "tokenizer.json"}},
      {"vo:org/Both-Sharded?include=pytorch_model-*.bin",
       "media:candle;enc=utf-8;model-spec;repo-pytorch-bin",
       {"config.json", "pytorch_model-00001-of-00002.bin", "pytorch_model-00002-of-00002.bin",
        "pytorch_model.bin.index.json", "tokenizer.json"}},
  };
  for (const VariantCase& c : cases) expect_download_brings(c);
}

// A repository holding its weights twice, sharded as its index names them and
// as one consolidated file: a download fetches the shards alone, unless the
// spec picks the consolidated file out; resolve-model-filters says the same.
TEST_F(ProgramDownloadSelectionTest, TheIndexedShardsArriveWithoutTheConsolidatedCopy) {
  const std::string config = R"({"model_type":"mistral","architectures":["MistralForCausalLM"]})";
  fake_hub::HubModel m;
  m.id = "org/Consolidated-7B";
  m.sha = "main";  // the selection reads the index from the main branch
  m.config_json = config;
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "config.json", .body = config},
      {.name = "consolidated.safetensors", .body = "every weight in one file"},
      {.name = "model-00001-of-00002.safetensors", .body = "first half"},
      {.name = "model-00002-of-00002.safetensors", .body = "second half"},
      {.name = "model.safetensors.index.json",
       .body =
           R"({"metadata":{"total_size":20},"weight_map":{)"
           R"("a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})"},
      {.name = "tokenizer.json", .body = "{}"}};
  fake_hub::publish(hub_, m);
  const std::string pattern = "media:candle;enc=utf-8;model-spec;repo-safetensors";

  const std::vector<VariantCase> cases = {
      {"vo:org/Consolidated-7B",
       pattern,
       {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
        "model.safetensors.index.json", "tokenizer.json"}},
      {"vo:org/Consolidated-7B?include=consolidated.safetensors",
       pattern,
       {"config.json", "consolidated.safetensors", "model.safetensors.index.json",
        "tokenizer.json"}},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.spec);
    const nlohmann::json preview =
        success_answer(run_command({"resolve-model-filters", c.spec}), "resolve-model-filters");
    EXPECT_EQ(listed_names(preview["applied"]["effective_files"]), c.files) << preview;
    expect_download_brings(c);
  }
}

}  // namespace
}  // namespace cartridge
