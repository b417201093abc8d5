// A download through the test CAS whose storage fails one shard for as long
// as the download asks: the failure is one that passes (the storage answers
// again later), so the download keeps the shards it fetched whole, as a plain
// download keeps what it fetched through a hub that answers 503, and the next
// one, once the storage answers, asks it for the missing shard alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "program_vek_fixture.h"
#include "support/child_run.h"
#include "support/test_cas_server.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::CasFault;
using test_support::CasRoute;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// vo:org/Qwen2-7B in three safetensors shards, each served through the test CAS.
class ProgramVekOutageTest : public ProgramVekFixture {
 protected:
  static constexpr int kShards = 3;
  static constexpr char kSpec[] = "vo:org/Qwen2-7B";

  void SetUp() override {
    ProgramVekFixture::SetUp();
    const std::string config = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";
    nlohmann::json weight_map = nlohmann::json::object();
    fake_hub::HubModel m = qwen_repo();
    m.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = config}};
    for (int i = 1; i <= kShards; ++i) {
      const std::vector<uint8_t> data = test_support::cas_test_bytes(90 * 1024 + 31 * i, 60 + i);
      const test_support::CasFile& shard = cas_.content().add_file_from_bytes(data, 16 * 1024, 3);
      shards_.push_back(&shard);
      weight_map["layer." + std::to_string(i)] = shard_name(i);
      m.files->push_back({.name = shard_name(i),
                          .body = std::string(data.begin(), data.end()),
                          .vek_hash = shard.hash.hex()});
    }
    m.files->push_back({.name = "model.safetensors.index.json",
                        .body = nlohmann::json{{"weight_map", weight_map}}.dump()});
    m.files->push_back({.name = "tokenizer.json", .body = "{}"});
    files_ = *m.files;
    fake_hub::publish(hub_, m);
  }

  static std::string shard_name(int i) {
    return "model-0000" + std::to_string(i) + "-of-0000" + std::to_string(kShards) + ".safetensors";
  }
  fs::path stage_dir() const { return cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B"; }
  std::string body_of(const std::string& name) const {
    for (const fake_hub::HubFile& f : files_) {
      if (f.name == name) return f.body;
    }
    ADD_FAILURE() << name << " is no file of the model";
    return "";
  }
  static std::string reconstruction_path(const test_support::CasFile& file) {
    return "/v2/reconstructions/" + file.hash.hex();
  }
  // The files the CAS was asked to rebuild from the `from`th request on.
  std::set<std::string> queried(size_t from) const {
    std::set<std::string> paths;
    const std::vector<test_support::RecordedRequest> requests = cas_.http().requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].path.starts_with("/v2/reconstructions/")) paths.insert(requests[i].path);
    }
    return paths;
  }
  size_t hub_asked(const std::string& name, size_t from) const {
    const std::vector<test_support::RecordedRequest> requests = hub_.requests();
    size_t n = 0;
    for (size_t i = from; i < requests.size(); ++i) {
      n += requests[i].path == "/org/Qwen2-7B/resolve/rev1/" + name ? 1 : 0;
    }
    return n;
  }

  test_support::ChildRun download() {
    return run_command({"model-download", kSpec, "--expected-pattern", kVekAnyModel});
  }

  std::vector<const test_support::CasFile*> shards_;
  std::vector<fake_hub::HubFile> files_;
};

// The third shard's reconstruction query, or the data of its vorbs, answered
// 503 every time: past the storage client's retries the download fails with
// the storage client's own text, keeps the first two shards whole in its
// stage, and its row says it may be resumed. Once the storage answers again,
// the next download asks the storage about the third shard alone and
// publishes every file byte for byte.
TEST_F(ProgramVekOutageTest, AShardTheStorageAnswers503KeepsTheShardsBeforeItForTheResume) {
  const test_support::CasFile& third = *shards_[2];
  std::vector<std::string> third_vorbs;
  for (const auto& segment : third.record.segments) {
    third_vorbs.push_back("/objects/" + segment.vorb_hash.hex());
  }
  struct Case {
    const char* name;
    CasRoute route;
    std::function<bool(const test_support::RecordedRequest&)> of_the_third;
  };
  const Case cases[] = {
      {"its reconstruction query", CasRoute::kReconstruction,
       [path = reconstruction_path(third)](const test_support::RecordedRequest& r) {
         return r.path == path;
       }},
      {"its data", CasRoute::kTermData,
       [third_vorbs](const test_support::RecordedRequest& r) {
         for (const std::string& vorb : third_vorbs) {
           if (r.path == vorb) return true;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    cas_.clear_faults();
    cas_.inject(
        c.route,
        CasFault::status_code(503, std::nullopt, CasFault::kEveryAnswer).only_for(c.of_the_third));

    const test_support::ChildRun failed = download();
    EXPECT_TRUE(failed.status.exited_with(1)) << failed.status << "\n" << failed.err;
    EXPECT_GE(cas_.faults_applied(c.route), 2u) << "the storage client did not retry";
    const nlohmann::json answer = nlohmann::json::parse(failed.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << failed.out << failed.err;
    EXPECT_EQ(answer["success"], false) << answer;
    const std::string error = answer.value("error", "");
    EXPECT_THAT(error, StartsWith("Repository error: vo-vek failed while downloading "
                                  "org/Qwen2-7B/" +
                                  shard_name(3) + ": "));
    EXPECT_THAT(error, HasSubstr("HTTP status server error (503 Service Unavailable)"));

    uint64_t kept = 0;
    for (const std::string& name : {std::string("config.json"), shard_name(1), shard_name(2)}) {
      EXPECT_TRUE(fs::exists(stage_dir() / name) &&
                  fake_hub::read_file(stage_dir() / name) == body_of(name))
          << "the stage does not hold " << name << " whole";
      kept += body_of(name).size();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage_dir() / shard_name(3))))
        << "the shard the storage failed is still staged";
    const nlohmann::json row =
        success_answer(run_command({"model-status", kSpec}), "the status after the failure");
    EXPECT_EQ(row["state"], "Failed") << row;
    EXPECT_EQ(row["resume_available"], true) << row;
    EXPECT_EQ(row["retryable_error"], true) << row;
    EXPECT_EQ(row["error_message"], error) << row;
    EXPECT_EQ(row["downloaded_bytes"], kept) << row;

    cas_.clear_faults();
    const size_t hub_before = hub_.requests().size();
    const size_t cas_before = cas_.http().requests().size();
    const test_support::ChildRun resumed = download();
    EXPECT_EQ(success_answer(resumed, "the download once the storage answers")["success"], true)
        << resumed.err;
    EXPECT_EQ(queried(cas_before), std::set<std::string>{reconstruction_path(third)});
    for (const std::string& name : {std::string("config.json"), shard_name(1), shard_name(2)}) {
      EXPECT_EQ(hub_asked(name, hub_before), 0u) << "the whole " << name << " was asked for again";
    }
    for (const fake_hub::HubFile& f : files_) {
      EXPECT_EQ(common::sha256_hex(fake_hub::read_file(qwen_dir() / f.name)),
                common::sha256_hex(f.body))
          << "the published " << f.name << " differs from the hub's";
    }
  }
}

}  // namespace
}  // namespace cartridge
