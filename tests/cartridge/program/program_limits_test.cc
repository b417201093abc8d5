// What the program does not do, as its README states, through the command
// line against a test hub: a split GGUF model is fetched part by part, the
// availability check takes no token, a model whose repository the hub no
// longer has can neither be deleted nor have its status read by the commands,
// a word after list-models is never its repository, and the filter preview
// names more than a download fetches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/gguf_writer.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;

// A part of a split GGUF model whose header names the architecture.
std::string gguf_part(char filler) { return gguf_weights("llama", filler, 32 * 1024); }

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != ".quorvex-model-spec.json") names.insert(name);
  }
  return names;
}

class ProgramLimitsTest : public ProgramModelOpsTest {
 protected:
  nlohmann::json json_of(const ChildRun& r) {
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "printed: " << r.out << "\n" << r.err;
    return doc;
  }
};

// Each part of a GGUF model split into parts is a variant of its own: the
// plain spec names three, and a download fetches the one part its spec names.
TEST_F(ProgramLimitsTest, ASplitGgufModelIsFetchedPartByPart) {
  const std::vector<std::string> parts = {"model-Q4_K_M-00001-of-00003.gguf",
                                          "model-Q4_K_M-00002-of-00003.gguf",
                                          "model-Q4_K_M-00003-of-00003.gguf"};
  fake_hub::HubModel m;
  m.id = "org/Split-GGUF";
  m.sha = "main";
  m.files = std::vector<fake_hub::HubFile>{{.name = parts[0], .body = gguf_part('1')},
                                           {.name = parts[1], .body = gguf_part('2')},
                                           {.name = parts[2], .body = gguf_part('3')}};
  fake_hub::publish(hub_, m);
  const std::string q4 = "media:enc=utf-8;gguf;model-spec;q4-k-m";

  const nlohmann::json rows = json_of(run_command({"refine-model-spec", "vo:org/Split-GGUF"}));
  ASSERT_TRUE(rows.is_array() && rows.size() == 3) << rows;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(rows[i]["canonical_spec"], "vo:org/Split-GGUF?include=" + parts[i]);
  }

  const ChildRun whole =
      run_command({"model-download", "vo:org/Split-GGUF", "--expected-pattern", q4});
  EXPECT_TRUE(whole.status.exited_with(1)) << whole.status;
  EXPECT_THAT(whole.err, HasSubstr("spec_refine returned multiple equally valid rows"));

  const ChildRun first = run_command(
      {"model-download", "vo:org/Split-GGUF?include=" + parts[0], "--expected-pattern", q4});
  ASSERT_TRUE(first.status.exited_with(0)) << first.err;
  EXPECT_EQ(json_of(first)["success"], true);
  EXPECT_EQ(files_in(cache_.path() / "vo_org_Split-GGUF"), std::set<std::string>{parts[0]});
}

// The availability check takes no token: for a gated repository it fails as
// the hub answers an anonymous request, a token given or not, while the
// status, which takes one, finds the model.
TEST_F(ProgramLimitsTest, TheAvailabilityCheckOfAGatedRepositoryTakesNoToken) {
  fake_hub::HubModel m = qwen_repo();
  m.id = "acme/Gated-7B";
  fake_hub::publish(hub_, m);
  hub_.route("GET", "/api/models/acme/Gated-7B",
             [doc = fake_hub::info_document(m)](const test_support::RecordedRequest& req) {
               if (!req.header("authorization")) return test_support::Reply::with_status(401);
               return test_support::Reply::with_status(200, doc);
             });

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"model-available", "vo:acme/Gated-7B"},
        std::vector<std::string>{"model-available", "vo:acme/Gated-7B", "--vo-token", "secret"}}) {
    const ChildRun r = run_command(args);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status << "\n" << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("is not on Vezivir Orur, or is private or gated"));
  }
  for (const auto& request : hub_.requests()) {
    EXPECT_FALSE(request.header("authorization").has_value()) << request.path;
  }

  const ChildRun status = run_command({"model-status", "vo:acme/Gated-7B", "--vo-token", "secret"});
  ASSERT_TRUE(status.status.exited_with(0)) << status.err;
  EXPECT_EQ(json_of(status)["state"], "NotDownloaded");
}

// A model whose repository the hub no longer has (404) can be neither deleted
// nor have its status read by the commands; its folder and status row,
// removed by hand, take it out of the cache.
TEST_F(ProgramLimitsTest, AModelWhoseRepositoryIsGoneIsRemovedByHand) {
  fake_hub::publish(hub_, qwen_repo());
  const fs::path dir = cache_.path() / "vo_org_Qwen2-7B";
  const ChildRun downloaded =
      run_command({"model-download", "vo:org/Qwen2-7B", "--expected-pattern",
                   "media:candle;enc=utf-8;model-spec"});
  ASSERT_TRUE(downloaded.status.exited_with(0)) << downloaded.err;
  hub_.route("GET", "/api/models/org/Qwen2-7B",
             [](const auto&) { return test_support::Reply::with_status(404); });

  const ChildRun status = run_command({"model-status", "vo:org/Qwen2-7B"});
  EXPECT_TRUE(status.status.exited_with(1)) << status.status << "\n" << status.out;
  EXPECT_THAT(status.err, HasSubstr("Model 'org/Qwen2-7B' not found in repository"));
  const ChildRun removed = run_command({"model-delete", "vo:org/Qwen2-7B"});
  EXPECT_TRUE(removed.status.exited_with(1)) << removed.status;
  EXPECT_EQ(json_of(removed)["success"], false);
  EXPECT_EQ(json_of(removed)["error"], "Model 'org/Qwen2-7B' not found in repository");
  ASSERT_TRUE(fs::exists(dir / "model.safetensors")) << "the failed delete removed files";
  EXPECT_EQ(json_of(run_command({"model-path", "vo:org/Qwen2-7B"}))["path"], dir.string());

  const nlohmann::json held = json_of(run_command({"list-models"}, "vezivirorur"));
  ASSERT_EQ(held["models"].size(), 1u) << held;
  EXPECT_EQ(held["models"][0]["state"], "Ready");

  // By hand: the folder, and the status row that names the spec. With the
  // row left, the model is listed as not held, with the hub's answer.
  fs::remove_all(dir);
  const nlohmann::json unheld = json_of(run_command({"list-models"}, "vezivirorur"));
  ASSERT_EQ(unheld["models"].size(), 1u) << unheld;
  EXPECT_EQ(unheld["models"][0]["state"], "NotDownloaded");
  EXPECT_EQ(unheld["models"][0]["local_available"], false);
  EXPECT_EQ(unheld["models"][0]["local_path"], nullptr);
  EXPECT_EQ(unheld["models"][0]["error_message"], "Model 'org/Qwen2-7B' not found in repository");
  const fs::path rows = cache_.path() / ".quorvex-download-status";
  for (const auto& e : fs::directory_iterator(rows)) {
    if (fake_hub::read_file(e.path()).find(R"("model_spec": "vo:org/Qwen2-7B")") !=
        std::string::npos) {
      fs::remove(e.path());
    }
  }
  const nlohmann::json listed = json_of(run_command({"list-models"}, "vezivirorur"));
  EXPECT_EQ(listed["models"], nlohmann::json::array()) << listed;
}

// list-models reads its repository from standard input only; a word after it
// stands in for missing input without being read.
TEST_F(ProgramLimitsTest, AWordAfterListModelsStandsInForMissingInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string error;
  } cases[] = {
      {{"list-models", "other"}, "", 0, ""},
      {{"list-models", "other"}, "vezivirorur", 0, ""},
      {{"list-models"}, "", 1, "Unsupported model repository ''"},
      {{"list-models", "vezivirorur"}, "other", 1, "Unsupported model repository 'other'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 2 ? c.args[1] + " <" + c.input : "<" + c.input);
    const ChildRun r = run_command(c.args, c.input);
    EXPECT_TRUE(r.status.exited_with(c.exit)) << r.status << "\n" << r.err;
    if (c.exit == 0) {
      EXPECT_EQ(json_of(r)["models"], nlohmann::json::array());
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr(c.error));
    }
  }
}

// The filter preview takes every file of the repository that the spec's
// filters admit; a download keeps only those its pattern loads.
TEST_F(ProgramLimitsTest, TheFilterPreviewNamesMoreThanADownloadFetches) {
  fake_hub::HubModel m = qwen_repo();
  m.id = "org/Both-7B";
  m.files->push_back({.name = "pytorch_model.bin", .body = "bin weights"});
  fake_hub::publish(hub_, m);

  const nlohmann::json preview = json_of(run_command({"resolve-model-filters", "vo:org/Both-7B"}));
  EXPECT_EQ(
      preview["applied"]["effective_files"],
      (nlohmann::json{"config.json", "model.safetensors", "pytorch_model.bin", "tokenizer.json"}));
  const nlohmann::json named =
      json_of(run_command({"resolve-model-filters", "vo:org/Both-7B?include=model.safetensors"}));
  EXPECT_EQ(named["applied"]["mandatory_added"], (nlohmann::json{"config.json", "tokenizer.json"}));

  const nlohmann::json done =
      json_of(run_command({"model-download", "vo:org/Both-7B", "--expected-pattern",
                           "media:candle;enc=utf-8;model-spec;repo-safetensors"}));
  ASSERT_EQ(done["success"], true) << done;
  EXPECT_EQ(done["applied_filters"]["effective_files"],
            (nlohmann::json{"config.json", "model.safetensors", "tokenizer.json"}));
  EXPECT_EQ(files_in(cache_.path() / "vo_org_Both-7B"),
            (std::set<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
}

}  // namespace
}  // namespace cartridge
