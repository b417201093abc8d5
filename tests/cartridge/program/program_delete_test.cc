// The delete-model cap through the real program: removal of a downloaded
// model, of a model being downloaded by the same program, and the record of
// a failed removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "program_fixture.h"
#include "support/eventually.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::Response;
using ::testing::HasSubstr;

constexpr char kDeleteCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";delete-model;out="media:enc=utf-8;model-delete-result;record")";
constexpr char kWeights[] = "/org/Qwen2-7B/resolve/rev1/model.safetensors";

bool has_entries(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && !fs::is_empty(dir, ec);
}

class ProgramDeleteTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override {
    fake_hub::publish(hub_, qwen_repo());
    hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
               [](const auto&) { return test_support::Reply::with_status(404); });
  }

  std::vector<test_support::Argument> download_args() const {
    return {text_arg(kSpecUrn, "vo:org/Qwen2-7B"),
            text_arg(kPatternUrn, "media:enc=utf-8;model-spec")};
  }

  static std::string answer_text(const Response& r) {
    std::string bytes;
    for (const auto& s : r.streams) {
      for (const trevik::CborValue& v : s.values) {
        if (const auto* b = v.as_bytes()) bytes.append(b->begin(), b->end());
      }
    }
    return bytes;
  }

  fs::path model_dir() const { return cache_.path() / "vo_org_Qwen2-7B"; }
  fs::path status_dir() const { return cache_.path() / ".quorvex-download-status"; }
  fs::path cancel_dir() const { return cache_.path() / ".quorvex-download-cancel"; }
};

TEST_F(ProgramDeleteTest, DownloadedModelIsRemovedWithItsStatus) {
  start();
  Response downloaded = call(kDownloadCap, download_args());
  ASSERT_TRUE(downloaded.end) << host_->stderr_text();
  ASSERT_TRUE(fs::exists(model_dir()));
  ASSERT_TRUE(has_entries(status_dir()));

  Response deleted = call(kDeleteCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B")});
  ASSERT_TRUE(deleted.end) << host_->stderr_text();
  EXPECT_EQ(answer_text(deleted),
            R"({"success":true,"model_spec":"vo:org/Qwen2-7B","error":null})");
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_FALSE(has_entries(status_dir()));
  EXPECT_FALSE(has_entries(cancel_dir()));
  finish_cleanly();
}

TEST_F(ProgramDeleteTest, RunningDownloadIsStoppedMidFileThroughItsCancelMarker) {
  // The weights stop after two bytes; the hub would send the rest only when
  // the test lets it, or after its longest stall.
  hub_.route("GET", kWeights, [](const auto&) {
    test_support::Reply r = test_support::Reply::with_status(200, "weights");
    r.serve_ranges = true;
    r.stall_after = 2;
    return r;
  });
  start();
  auto download = host_->request(kDownloadCap, download_args());
  ASSERT_TRUE(download.ok()) << download.error();
  ASSERT_TRUE(eventually([&] { return hub_.request_count(kWeights) > 0; })) << host_->stderr_text();

  auto deletion = host_->request(kDeleteCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B")});
  ASSERT_TRUE(deletion.ok()) << deletion.error();
  // The downloader sees the marker while its file is still stalled and
  // answers well before the hub would send the rest.
  Response downloaded = host_->collect(*download, test_support::HttpTestServer::kMaxWait / 2);
  ASSERT_TRUE(downloaded.end) << host_->stderr_text();
  const nlohmann::json record = answer(downloaded);
  EXPECT_EQ(record["success"], false) << record;
  EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("download cancelled by user"));

  // The deletion ends only after the downloader's answer: had it removed the
  // row and the marker before, the download would have found nothing telling
  // it to stop and published the model again.
  Response deleted = host_->collect(*deletion);
  ASSERT_TRUE(deleted.end) << host_->stderr_text();
  EXPECT_EQ(answer_text(deleted),
            R"({"success":true,"model_spec":"vo:org/Qwen2-7B","error":null})");
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_FALSE(fs::exists(cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B"));
  EXPECT_FALSE(has_entries(status_dir()));
  EXPECT_FALSE(has_entries(cancel_dir()));
  hub_.release_stalls();
  finish_cleanly();
}

TEST_F(ProgramDeleteTest, RemovalFailuresAreAnsweredInTheRecord) {
  start(trevik::NetworkPolicy::Offline);
  Response refused = call(kDeleteCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B")});
  ASSERT_TRUE(refused.end) << host_->stderr_text();
  const nlohmann::json record = answer(refused);
  EXPECT_EQ(record["success"], false);
  EXPECT_EQ(record["model_spec"], "vo:org/Qwen2-7B");
  ASSERT_TRUE(record["error"].is_string()) << record;
  bool logged = false;
  for (const trevik::Frame& f : refused.logs) {
    const auto* message = f.meta_value("message");
    if (message && message->as_text() &&
        *message->as_text() == "Delete failed: " + record["error"].get<std::string>()) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  Response missing = call(kDeleteCap, {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->error_code(), "INPUT_REQUIRED");
  finish_cleanly();
}

}  // namespace
}  // namespace cartridge
