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
#include "program_vek_fixture.h"
#include "support/child_run.h"
#include "support/test_cas_server.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::CasFault;
using test_support::CasRoute;
using test_support::Response;
using ::testing::HasSubstr;

class ProgramVekCasTest : public ProgramVekFixture {};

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
