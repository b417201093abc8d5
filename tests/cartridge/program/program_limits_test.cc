// What the program does and does not do, as its manual states, through the
// command line against a test hub: a split GGUF model is fetched part by
// part, the availability check takes no token, a model whose repository the
// hub no longer has can neither be deleted nor have its status read by the
// commands, a word after list-models is never its repository, the filter
// preview names more than a download fetches, the commands that reach the
// hub remove a damaged model's folder, a search reads a record and pages by
// cursor, the compatible listing holds the cached models of the architectures
// asked, the proxy variables reach a local hub too, and the PyTorch variant of
// a repository that also holds safetensors is found by naming its files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
using ::testing::Not;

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

  // Runs one command over the model cache `cache` with the hub at
  // `endpoint`, `env` ("NAME=value", a later entry for a name replacing an
  // earlier one) laid over the test's environment.
  ChildRun run_over(const fs::path& cache, const std::string& endpoint,
                    std::vector<std::string> args, const std::string& input = "",
                    std::vector<std::string> env = {}) {
    env.push_back("VO_ENDPOINT=" + endpoint);
    env.push_back("VANTOREL_CACHE_DIR=" + cache.string());
    ChildRun r = test_support::run_child(
        test_support::ChildSpec{VANTOREL_PATH, std::move(args), std::move(env)}, input,
        std::chrono::seconds(120));
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.timed_out) << r.err;
    return r;
  }

  // Downloads the safetensors variant of `id` into `cache`; its folder.
  fs::path download_into(const fs::path& cache, const std::string& id) {
    const ChildRun r = run_over(cache, hub_.base_url(),
                                {"model-download", "vo:" + id, "--expected-pattern",
                                 "media:candle;enc=utf-8;llm;model-spec;repo-safetensors"});
    EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
    return cache / ("vo_" + std::string(id).replace(id.find('/'), 1, "_"));
  }

  // The rows about `spec` in an answer: the answer itself (a status, an
  // availability check) or the rows of its "models" (a listing).
  static std::vector<nlohmann::json> rows_about(const nlohmann::json& doc,
                                                const std::string& spec) {
    std::vector<nlohmann::json> rows;
    if (!doc.is_object()) return rows;
    nlohmann::json all = doc.contains("models") ? doc["models"] : nlohmann::json::array();
    if (!doc.contains("models")) all.push_back(doc);
    for (const nlohmann::json& row : all) {
      if (row.value("model_spec", "") == spec) rows.push_back(row);
    }
    return rows;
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

constexpr char kShardedSpec[] = "vo:org/Sharded-7B";
constexpr char kFolderDamage[] =
    " and retrying from a clean state: required local files were missing or had the wrong size";

// With the hub reachable, a status, a listing, a compatible listing (whatever
// architectures it asks for) and a download remove the whole folder of a model
// whose recorded file was edited, and the download fetches every file again;
// the path and the availability check, and every query with the hub
// unreachable, leave the folder as it is and never answer it as held.
TEST_F(ProgramLimitsTest, OnlyACommandThatReachesTheHubRemovesADamagedFolder) {
  fake_hub::publish(hub_, sharded_repo("org/Sharded-7B"));
  test_support::HttpTestServer unreachable;
  unreachable.stop();
  const std::string edited = R"({"added_tokens":[]})";
  const auto shard_reads = [&] {
    std::vector<size_t> reads;
    for (const char* n : {"1", "2", "3"}) {
      reads.push_back(hub_.request_count(std::string("/org/Sharded-7B/resolve/rev1/model-0000") +
                                         n + "-of-00003.safetensors"));
    }
    return reads;
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool hub_up;
  };
  const auto label = [](const Case& c) {
    return c.args[0] + " <" + c.input + (c.hub_up ? ", hub up" : ", hub unreachable");
  };
  const auto run = [&](const fs::path& cache, const Case& c) {
    return run_over(cache, c.hub_up ? hub_.base_url() : unreachable.base_url(), c.args, c.input);
  };
  // No query answers the folder as the model's.
  const auto expect_not_held = [](const ChildRun& r) {
    const nlohmann::json answer = nlohmann::json::parse(r.out, nullptr, false);
    for (const nlohmann::json& row : rows_about(answer, kShardedSpec)) {
      EXPECT_FALSE(row.contains("path")) << row;
      EXPECT_EQ(row.value("local_available", true), false) << row;
      EXPECT_NE(row.value("state", ""), "Ready") << row;
    }
  };

  // One damaged folder through every command that leaves it.
  const Case keepers[] = {
      {{"model-path", kShardedSpec}, "", true},
      {{"model-available", kShardedSpec}, "", true},
      {{"model-path", kShardedSpec}, "", false},
      {{"model-available", kShardedSpec}, "", false},
      {{"model-status", kShardedSpec}, "", false},
      {{"list-models"}, "vezivirorur", false},
      {{"list-compatible-models"}, R"({"architectures":["llama"]})", false},
  };
  {
    test_support::TempDir cache;
    const fs::path dir = download_into(cache.path(), "org/Sharded-7B");
    fake_hub::write_file(dir / "tokenizer.json", edited);
    for (const Case& c : keepers) {
      SCOPED_TRACE(label(c));
      const ChildRun r = run(cache.path(), c);
      expect_not_held(r);
      EXPECT_THAT(r.err, Not(HasSubstr("Purging")));
      EXPECT_EQ(files_in(dir).size(), 6u);
      EXPECT_EQ(fake_hub::read_file(dir / "tokenizer.json"), edited);
    }
  }

  // A damaged folder of its own for each command that removes it.
  const Case removers[] = {
      {{"model-status", kShardedSpec}, "", true},
      {{"list-models"}, "vezivirorur", true},
      {{"list-compatible-models"}, R"({"architectures":["qwen2"]})", true},
      {{"model-download", kShardedSpec, "--expected-pattern",
        "media:candle;enc=utf-8;llm;model-spec;repo-safetensors"},
       "",
       true},
  };
  for (const Case& c : removers) {
    SCOPED_TRACE(label(c));
    test_support::TempDir cache;
    const fs::path dir = download_into(cache.path(), "org/Sharded-7B");
    fake_hub::write_file(dir / "tokenizer.json", edited);
    const std::vector<size_t> reads_before = shard_reads();

    const ChildRun r = run(cache.path(), c);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("Purging local artifact for vo:org/Sharded-7B at " + dir.string() +
                                 kFolderDamage));
    if (c.args[0] != "model-download") {
      expect_not_held(r);
      EXPECT_FALSE(fs::exists(dir));
      continue;
    }
    // The download fetched every shard again, intact as they were.
    EXPECT_EQ(json_of(r)["success"], true);
    const std::vector<size_t> reads_after = shard_reads();
    for (size_t i = 0; i < reads_after.size(); ++i) {
      EXPECT_GT(reads_after[i], reads_before[i]) << "shard " << i + 1;
    }
    EXPECT_EQ(fake_hub::read_file(dir / "tokenizer.json"), "{}");
  }
}

// What a listing with the hub reachable takes for damage: a recorded file
// missing, of another size, or of other bytes than the digest the hub listed
// for it. A file merely touched, a file of the user's own beside the model's,
// and an edited copy kept outside the cache are no damage.
TEST_F(ProgramLimitsTest, ADamagedFolderIsOneWhoseRecordedFilesChanged) {
  fake_hub::publish(hub_, sharded_repo("org/Sharded-7B"));
  // The same model, its tokenizer listed without a digest.
  fake_hub::HubModel undigested = sharded_repo("org/Undigested-7B");
  for (fake_hub::HubFile& f : *undigested.files) {
    if (f.name == "tokenizer.json") f.listed_sha = false;
  }
  fake_hub::publish(hub_, undigested);
  // A save stamps the file anew: a time a second apart at least from the
  // download's, whenever the test runs.
  const auto saved = [](const fs::path& file, const std::string& bytes) {
    fake_hub::write_file(file, bytes);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  struct Case {
    const char* label;
    std::string id;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> change;
    bool removed;
  } cases[] = {
      {"a file of another size", "org/Sharded-7B",
       [](const fs::path& dir, const fs::path&) {
         fake_hub::write_file(dir / "tokenizer.json", R"({"added_tokens":[]})");
       },
       true},
      {"a shard missing", "org/Sharded-7B",
       [](const fs::path& dir, const fs::path&) {
         fs::remove(dir / "model-00002-of-00003.safetensors");
       },
       true},
      {"other bytes of the same size", "org/Sharded-7B",
       [&](const fs::path& dir, const fs::path&) { saved(dir / "tokenizer.json", "[]"); }, true},
      {"other bytes of the same size, no digest listed", "org/Undigested-7B",
       [&](const fs::path& dir, const fs::path&) { saved(dir / "tokenizer.json", "[]"); }, false},
      {"a file touched", "org/Sharded-7B",
       [&](const fs::path& dir, const fs::path&) { saved(dir / "tokenizer.json", "{}"); }, false},
      {"a file of one's own beside them", "org/Sharded-7B",
       [](const fs::path& dir, const fs::path&) {
         fake_hub::write_file(dir / "notes.txt", "mine");
       },
       false},
      {"an edited copy outside the cache", "org/Sharded-7B",
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::copy(dir, elsewhere / "mine", fs::copy_options::recursive);
         fake_hub::write_file(elsewhere / "mine" / "tokenizer.json", R"({"added_tokens":[]})");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir cache;
    test_support::TempDir elsewhere;
    const fs::path dir = download_into(cache.path(), c.id);
    c.change(dir, elsewhere.path());
    const std::set<std::string> before = files_in(dir);
    const std::set<std::string> copy_before = fs::exists(elsewhere.path() / "mine")
                                                  ? files_in(elsewhere.path() / "mine")
                                                  : std::set<std::string>{};

    const ChildRun r = run_over(cache.path(), hub_.base_url(), {"list-models"}, "vezivirorur");
    const std::vector<nlohmann::json> rows = rows_about(json_of(r), "vo:" + c.id);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    if (c.removed) {
      EXPECT_THAT(r.err, HasSubstr("Purging local artifact for vo:" + c.id + " at " + dir.string() +
                                   kFolderDamage));
      EXPECT_FALSE(fs::exists(dir));
      EXPECT_EQ(rows[0]["state"], "NotDownloaded") << rows[0];
      EXPECT_EQ(rows[0]["local_available"], false) << rows[0];
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("Purging")));
      EXPECT_EQ(files_in(dir), before);
      EXPECT_EQ(rows[0]["state"], "Ready") << rows[0];
      EXPECT_EQ(rows[0]["local_path"], dir.string()) << rows[0];
    }
    if (!copy_before.empty()) {
      EXPECT_EQ(files_in(elsewhere.path() / "mine"), copy_before);
      EXPECT_EQ(fake_hub::read_file(elsewhere.path() / "mine" / "tokenizer.json"),
                R"({"added_tokens":[]})");
    }
  }
}

// A GGUF repository in two quantisations, each file's header naming llama.
fake_hub::HubModel tiny_gguf_repo() {
  fake_hub::HubModel m;
  m.id = "org/Tiny-Llama-GGUF";
  m.sha = "main";
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "Tiny-Llama.Q4_K_M.gguf", .body = gguf_weights("llama", '4', 64 * 1024)},
      {.name = "Tiny-Llama.Q8_0.gguf", .body = gguf_weights("llama", '8', 96 * 1024)}};
  return m;
}

// search-models reads its record on standard input and asks the hub for one
// page of `limit` repositories; each hit gives one row per variant, and the
// answer's next_cursor, sent back as `cursor`, asks for the next page.
TEST_F(ProgramLimitsTest, ASearchReadsARecordAndPagesByCursor) {
  fake_hub::publish(hub_, tiny_gguf_repo());
  fake_hub::publish(hub_, sharded_repo("org/Sharded-7B"));
  hub_.route("GET", "/api/models", [](const test_support::RecordedRequest& req) {
    const bool second = req.target.ends_with("&cursor=eyJwIjoxfQ");
    test_support::Reply r = test_support::Reply::with_status(
        200, second ? R"([{"_id":"2","id":"org/Sharded-7B","downloads":80,"likes":1,)"
                      R"("library_name":"transformers"}])"
                    : R"([{"_id":"1","id":"org/Tiny-Llama-GGUF","downloads":120,"likes":3,)"
                      R"("library_name":"gguf"}])");
    r.header("Link", second ? R"(</api/models?cursor=eyJwIjowfQ>; rel="prev")"
                            : R"(</api/models?search=llama&cursor=eyJwIjoxfQ>; rel="next")");
    return r;
  });
  // Each row's repository, name, description and canonical spec.
  using Rows = std::vector<std::vector<std::string>>;
  const auto rows = [](const nlohmann::json& answer) {
    Rows found;
    for (const nlohmann::json& row : answer["models"]) {
      found.push_back(
          {row["id"], row["name"], row["description"], row["refined"]["canonical_spec"]});
    }
    return found;
  };

  const nlohmann::json first = success_answer(
      run_command({"search-models"}, R"({"query":"llama","limit":1,"sort":"downloads"})"),
      "first page");
  EXPECT_EQ(rows(first),
            (Rows{{"org/Tiny-Llama-GGUF", "org/Tiny-Llama-GGUF \u2014 Q4_K_M", "Library: gguf",
                   "vo:org/Tiny-Llama-GGUF?include=Tiny-Llama.Q4_K_M.gguf"},
                  {"org/Tiny-Llama-GGUF", "org/Tiny-Llama-GGUF \u2014 Q8_0", "Library: gguf",
                   "vo:org/Tiny-Llama-GGUF?include=Tiny-Llama.Q8_0.gguf"}}));
  EXPECT_EQ(first["returned_count"], 2);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["next_cursor"], "eyJwIjoxfQ");
  EXPECT_EQ(first["previous_cursor"], nullptr);

  const nlohmann::json next = success_answer(
      run_command({"search-models"},
                  R"({"query":"llama","limit":1,"sort":"downloads","cursor":"eyJwIjoxfQ"})"),
      "next page");
  EXPECT_EQ(rows(next), (Rows{{"org/Sharded-7B", "org/Sharded-7B \u2014 Native",
                               "Library: transformers", "vo:org/Sharded-7B"}}));
  EXPECT_EQ(next["returned_count"], 1);
  EXPECT_EQ(next["has_more"], false);
  EXPECT_EQ(next["next_cursor"], nullptr);
  EXPECT_EQ(next["previous_cursor"], "eyJwIjowfQ");

  // Architectures and tags go to the hub as filters; without a limit one page.
  success_answer(run_command({"search-models"},
                             R"({"query":"llama","tags":["gguf"],"architectures":["llama"]})"),
                 "filtered search");
  const ChildRun refused = run_command({"search-models"}, R"({"query":"llama","sort":"popular"})");
  EXPECT_TRUE(refused.status.exited_with(1)) << refused.status;
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("Unknown sort 'popular'"));

  std::vector<std::string> searches;
  for (const test_support::RecordedRequest& req : hub_.requests()) {
    if (req.path == "/api/models") searches.push_back(req.target);
  }
  EXPECT_EQ(searches, (std::vector<std::string>{
                          "/api/models?search=llama&sort=downloads&direction=-1&limit=1&full=true",
                          "/api/models?search=llama&sort=downloads&direction=-1&limit=1&full=true"
                          "&cursor=eyJwIjoxfQ",
                          "/api/models?search=llama&filter=gguf&filter=llama&full=true"}));
}

// list-compatible-models reads an `architectures` record and answers, all at
// once, the rows of list-models whose model_type (the config.json of the
// model's folder) is among them: a GGUF model without a config.json has none
// and is never among them.
TEST_F(ProgramLimitsTest, TheCompatibleListingHoldsTheCachedModelsOfTheArchitecturesAsked) {
  fake_hub::publish(hub_, qwen_repo());
  fake_hub::publish(hub_, sharded_repo("org/Sharded-7B"));
  fake_hub::publish(hub_, tiny_gguf_repo());
  const std::string tiny = "vo:org/Tiny-Llama-GGUF?include=Tiny-Llama.Q4_K_M.gguf";
  download_into(cache_.path(), "org/Qwen2-7B");
  download_into(cache_.path(), "org/Sharded-7B");
  ASSERT_TRUE(run_command({"model-download", tiny, "--expected-pattern",
                           "media:enc=utf-8;gguf;llm;model-spec;q4-k-m"})
                  .status.exited_with(0));

  const nlohmann::json all =
      success_answer(run_command({"list-models"}, "vezivirorur"), "list-models");
  std::map<std::string, nlohmann::json> listed;
  for (nlohmann::json row : all["models"]) {
    row.erase("updated_at_unix_seconds");
    listed[row["model_spec"].get<std::string>()] = row;
  }
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[tiny]["model_type"], nullptr) << listed[tiny];

  struct Case {
    nlohmann::json architectures;
    std::vector<std::string> specs;
  } cases[] = {
      {nlohmann::json::array({"llama"}), {kShardedSpec}},
      {nlohmann::json::array({"llama", "qwen2"}), {"vo:org/Qwen2-7B", kShardedSpec}},
      {nlohmann::json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.architectures.dump());
    const nlohmann::json answer = success_answer(
        run_command({"list-compatible-models"},
                    nlohmann::json{{"architectures", c.architectures}, {"limit", 1}}.dump()),
        "list-compatible-models");
    EXPECT_EQ(answer["architectures"], c.architectures);
    std::vector<std::string> specs;
    for (nlohmann::json row : answer["models"]) {
      specs.push_back(row["model_spec"].get<std::string>());
      row.erase("updated_at_unix_seconds");
      EXPECT_EQ(row, listed[row["model_spec"].get<std::string>()]);
    }
    EXPECT_EQ(specs, c.specs);
  }

  const ChildRun missing = run_command({"list-compatible-models"}, R"({"query":"llama"})");
  EXPECT_TRUE(missing.status.exited_with(1)) << missing.status;
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("missing field `architectures`"));
}

// http_proxy (lower case only), https_proxy or HTTPS_PROXY, and all_proxy or
// ALL_PROXY send the hub's requests through a proxy, a hub on 127.0.0.1
// included, unless no_proxy or NO_PROXY names the host as the endpoint writes
// it. The proxy here listens nowhere: a request sent through it fails naming
// its port, and the hub sees nothing.
TEST_F(ProgramLimitsTest, TheProxyVariablesReachALocalHubToo) {
  fake_hub::publish(hub_, qwen_repo());
  test_support::HttpTestServer proxy;
  proxy.stop();
  // An https endpoint on which nothing listens: a direct request fails naming
  // its port.
  test_support::HttpTestServer secure;
  secure.stop();
  const std::string via = proxy.base_url();
  const std::string https_hub = "https://127.0.0.1:" + std::to_string(secure.port());
  const std::vector<std::string> unset = {
      "http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
      "all_proxy=",  "ALL_PROXY=",  "no_proxy=",    "NO_PROXY="};
  enum class Reaches { kHub, kProxy, kEndpoint };
  struct Case {
    std::vector<std::string> env;
    bool https;
    Reaches reaches;
  } cases[] = {
      {{"http_proxy=" + via}, false, Reaches::kProxy},
      {{"http_proxy=" + via, "no_proxy=127.0.0.1"}, false, Reaches::kHub},
      {{"http_proxy=" + via, "NO_PROXY=127.0.0.1"}, false, Reaches::kHub},
      {{"http_proxy=" + via, "no_proxy=localhost"}, false, Reaches::kProxy},
      {{"HTTP_PROXY=" + via}, false, Reaches::kHub},
      {{"all_proxy=" + via}, false, Reaches::kProxy},
      {{"ALL_PROXY=" + via}, false, Reaches::kProxy},
      {{"https_proxy=" + via}, false, Reaches::kHub},
      {{"https_proxy=" + via}, true, Reaches::kProxy},
      {{"HTTPS_PROXY=" + via}, true, Reaches::kProxy},
      {{"http_proxy=" + via}, true, Reaches::kEndpoint},
  };
  for (const Case& c : cases) {
    std::string label = c.https ? "https hub," : "http hub,";
    for (const std::string& e : c.env) label += " " + e.substr(0, e.find('=') + 1) + "…";
    SCOPED_TRACE(label);
    std::vector<std::string> env = unset;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const size_t asked = hub_.requests().size();
    const ChildRun r = run_over(cache_.path(), c.https ? https_hub : hub_.base_url(),
                                {"refine-model-spec", "vo:org/Qwen2-7B"}, "", env);
    if (c.reaches == Reaches::kHub) {
      ASSERT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
      EXPECT_EQ(json_of(r)[0]["canonical_spec"], "vo:org/Qwen2-7B");
      continue;
    }
    EXPECT_TRUE(r.status.exited_with(1)) << r.status;
    EXPECT_EQ(r.out, "");
    const uint16_t port = c.reaches == Reaches::kProxy ? proxy.port() : secure.port();
    EXPECT_THAT(
        r.err, HasSubstr("Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after"));
    EXPECT_EQ(hub_.requests().size(), asked);
  }
}

// Of a repository holding both safetensors and PyTorch .bin weights, the
// plain spec refines to the safetensors variant alone, so a download asking
// for the .bin layout finds no variant and fetches nothing; the spec naming
// the .bin file refines to, and downloads, the .bin variant.
TEST_F(ProgramLimitsTest, TheBinVariantBesideSafetensorsIsFoundByNamingItsFiles) {
  fake_hub::HubModel m = qwen_repo();
  m.id = "org/Both-7B";
  m.files->push_back({.name = "pytorch_model.bin", .body = "bin weights"});
  fake_hub::publish(hub_, m);
  const std::string bin_pattern = "media:candle;enc=utf-8;model-spec;repo-pytorch-bin";
  const std::string bin_spec = "vo:org/Both-7B?include=pytorch_model.bin";

  const nlohmann::json plain = json_of(run_command({"refine-model-spec", "vo:org/Both-7B"}));
  ASSERT_TRUE(plain.is_array() && plain.size() == 1) << plain;
  EXPECT_EQ(plain[0]["canonical_spec"], "vo:org/Both-7B");
  EXPECT_EQ(plain[0]["repo_format"], "safetensors");

  const ChildRun refused =
      run_command({"model-download", "vo:org/Both-7B", "--expected-pattern", bin_pattern});
  EXPECT_TRUE(refused.status.exited_with(1)) << refused.status;
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("none satisfied the requested download selection"));
  EXPECT_EQ(hub_.request_count("/org/Both-7B/resolve/rev1/pytorch_model.bin"), 0u);
  EXPECT_FALSE(fs::exists(cache_.path() / "vo_org_Both-7B"));

  const nlohmann::json named = json_of(run_command({"refine-model-spec", bin_spec}));
  ASSERT_TRUE(named.is_array() && named.size() == 1) << named;
  EXPECT_EQ(named[0]["canonical_spec"], bin_spec);
  EXPECT_EQ(named[0]["repo_format"], "pytorch-bin");
  EXPECT_THAT(named[0]["narrowed_urn"].get<std::string>(), HasSubstr(";repo-pytorch-bin;"));

  const nlohmann::json done =
      json_of(run_command({"model-download", bin_spec, "--expected-pattern", bin_pattern}));
  ASSERT_EQ(done["success"], true) << done;
  EXPECT_EQ(files_in(cache_.path() / "vo_org_Both-7B"),
            (std::set<std::string>{"config.json", "pytorch_model.bin", "tokenizer.json"}));
}

}  // namespace
}  // namespace cartridge
