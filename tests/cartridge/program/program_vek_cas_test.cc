// A whole model download whose weight file comes from a CAS over HTTP: the real program asks
// the fake hub, which announces the weights' Vek hash and hands out the CAS endpoint and token
// on its token route; the download engine rebuilds the file from the test CAS server. On the
// command line and through the test host, and against the service's faults: each download
// ends published and whole, or failed with nothing published.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/store/status_store.h"
#include "common/sha256.h"
#include "program_fixture.h"
#include "support/child_run.h"
#include "support/test_cas_server.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::CasFault;
using test_support::CasRoute;
using test_support::Response;
using ::testing::HasSubstr;

constexpr char kVekAnyModel[] = "media:enc=utf-8;model-spec";
constexpr char kVekTokenRoute[] = "/api/models/org/Qwen2-7B/vek-read-token/rev1";
constexpr char kCasToken[] = "cas-token-for-qwen";

class ProgramVekCasTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override {
    // Three chunks per vorb: every vorb starts with an uncompressed chunk, whose bytes a
    // wrong-byte fault changes without the chunk failing to decode.
    const std::vector<uint8_t> data = test_support::cas_test_bytes(260 * 1024 + 77, 21);
    weights_ = &cas_.content().add_file_from_bytes(data, 16 * 1024, 3);
    fake_hub::HubModel m = qwen_repo();
    fake_hub::HubFile& weights = (*m.files)[1];
    weights.body.assign(weights_->bytes.begin(), weights_->bytes.end());
    weights.vek_hash = weights_->hash.hex();
    fake_hub::publish(hub_, m);
    hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
               [](const auto&) { return test_support::Reply::with_status(404); });
    const std::string endpoint = cas_.endpoint();
    hub_.route("GET", kVekTokenRoute, [endpoint](const auto&) {
      return test_support::Reply::with_status(
          200,
          nlohmann::json{{"casUrl", endpoint}, {"exp", 4000000000u}, {"accessToken", kCasToken}}
              .dump());
    });
  }

  test_support::ChildRun run_cli() {
    return test_support::run_child(
        test_support::ChildSpec{
            VANTOREL_PATH,
            {"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kVekAnyModel},
            {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}},
        "", std::chrono::seconds(120));
  }

  fs::path weights_path() const { return cache_.path() / "vo_org_Qwen2-7B" / "model.safetensors"; }

  std::vector<DownloadStatus> rows() const {
    auto rows = StatusStore(cache_.path()).list_statuses();
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<DownloadStatus>{};
  }

  // The weights arrived whole, through the CAS, with the CAS token of the token route.
  void expect_published_through_the_cas() {
    const std::string published = fake_hub::read_file(weights_path());
    EXPECT_EQ(published.size(), weights_->bytes.size());
    EXPECT_TRUE(published == std::string(weights_->bytes.begin(), weights_->bytes.end()));
    EXPECT_EQ(common::sha256_hex(published),
              common::sha256_hex(std::string(weights_->bytes.begin(), weights_->bytes.end())));
    EXPECT_GE(hub_.request_count(kVekTokenRoute), 1u);
    EXPECT_GE(cas_.reconstruction_requests(), 1u);
    EXPECT_GE(cas_.term_data_requests(), weights_->record.segments.size());
    for (const auto& r : cas_.http().requests()) {
      if (r.path.starts_with("/v2/reconstructions/")) {
        EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kCasToken);
      }
    }
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].state, ModelState::Ready);
    EXPECT_EQ(stored[0].local_path, cache_.path() / "vo_org_Qwen2-7B");
  }

  void expect_nothing_published() {
    EXPECT_FALSE(fs::exists(cache_.path() / "vo_org_Qwen2-7B"));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].state, ModelState::Failed);
    EXPECT_TRUE(stored[0].error_message.has_value());
  }

  test_support::ScopedEnv no_telemetry_{"DO_NOT_TRACK", "1"};
  test_support::ScopedEnv quick_retries_{"VO_VEK_CLIENT_RETRY_BASE_DELAY", "10ms"};
  test_support::TestCasServer cas_{[] {
    test_support::TestCasServer::Options o;
    o.token = kCasToken;
    return o;
  }()};
  const test_support::CasFile* weights_ = nullptr;
};

TEST_F(ProgramVekCasTest, CommandLineDownloadRebuildsTheWeightsFromTheCas) {
  test_support::ChildRun run = run_cli();
  ASSERT_EQ(run.failure, "");
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_TRUE(run.status.exited_with(0)) << run.status << "\n" << run.err;
  const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << run.out;
  EXPECT_EQ(record["success"], true) << run.out << "\n" << run.err;
  EXPECT_EQ(record["path"], (cache_.path() / "vo_org_Qwen2-7B").string());
  expect_published_through_the_cas();
  // Progress goes to standard error, never to standard output.
  EXPECT_THAT(run.err, HasSubstr("Downloading: vo:org/Qwen2-7B"));
  EXPECT_THAT(run.err, HasSubstr("model.safetensors"));
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].downloaded_bytes, stored[0].total_bytes.value_or(0));
}

TEST_F(ProgramVekCasTest, HostDownloadRebuildsTheWeightsFromTheCas) {
  start();
  Response r = call(kDownloadCap,
                    {text_arg(kSpecUrn, "vo:org/Qwen2-7B"), text_arg(kPatternUrn, kVekAnyModel)});
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  const nlohmann::json record = answer(r);
  ASSERT_TRUE(record.is_object()) << record;
  EXPECT_EQ(record["success"], true) << record;
  expect_published_through_the_cas();
  const std::vector<std::string> progress = progress_texts(r);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "Checking availability");
  EXPECT_THAT(progress, ::testing::Contains("Downloading: vo:org/Qwen2-7B"));
  EXPECT_THAT(progress, ::testing::Contains(HasSubstr("model.safetensors")));
  EXPECT_EQ(progress.back(), "Model ready: " + (cache_.path() / "vo_org_Qwen2-7B").string());
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].downloaded_bytes, stored[0].total_bytes.value_or(0));
  finish_cleanly();
}

// Each fault of the CAS through a whole model download on the command line.
TEST_F(ProgramVekCasTest, FaultsEndPublishedOrFailedWithNothingPublished) {
  struct Case {
    const char* name;
    CasRoute route;
    CasFault fault;
    bool published;
    std::string error;  // a text of the failed answer's error
  };
  const Case cases[] = {
      {"term data 503 with Retry-After, once", CasRoute::kTermData, CasFault::status_code(503, "0"),
       true, ""},
      {"presigned URL expired once", CasRoute::kTermData, CasFault::expired_url(), true, ""},
      {"term data body cut once", CasRoute::kTermData, CasFault::cut_body(4000), true, ""},
      {"reconstruction 502 once", CasRoute::kReconstruction, CasFault::status_code(502), true, ""},
      {"reconstruction 500 on every answer", CasRoute::kReconstruction,
       CasFault::status_code(500, std::nullopt, CasFault::kEveryAnswer), false,
       "HTTP status server error (500 Internal Server Error)"},
      {"term data 403 that no refresh mends", CasRoute::kTermData,
       CasFault::status_code(403, std::nullopt, CasFault::kEveryAnswer), false,
       "HTTP status client error (403 Forbidden)"},
      // The engine cannot tell: the file's SHA-256 does, and the repair download mends it.
      {"wrong bytes in one answer", CasRoute::kTermData, CasFault::wrong_byte(100), true, ""},
      {"wrong bytes in every answer", CasRoute::kTermData,
       CasFault::wrong_byte(100, CasFault::kEveryAnswer), false,
       "corrupt (hash-mismatch) files: [\"model.safetensors\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    cas_.clear_faults();
    cas_.inject(c.route, c.fault);
    test_support::ChildRun run = run_cli();
    ASSERT_EQ(run.failure, "");
    ASSERT_FALSE(run.timed_out) << run.err;
    EXPECT_GE(cas_.faults_applied(c.route), 1u);
    const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
    if (c.published) {
      EXPECT_TRUE(run.status.exited_with(0)) << run.status << "\n" << run.err;
      ASSERT_TRUE(record.is_object()) << run.out << run.err;
      EXPECT_EQ(record["success"], true) << run.out << "\n" << run.err;
      expect_published_through_the_cas();
    } else {
      // The failed download's answer is printed, and the command exits with status 1.
      EXPECT_TRUE(run.status.exited_with(1)) << run.status << "\n" << run.err;
      ASSERT_TRUE(record.is_object()) << run.out << run.err;
      EXPECT_EQ(record["success"], false) << run.out;
      EXPECT_EQ(record["path"], nullptr);
      EXPECT_THAT(record["error"].get<std::string>(), HasSubstr(c.error));
      expect_nothing_published();
    }
  }
}

}  // namespace
}  // namespace cartridge
