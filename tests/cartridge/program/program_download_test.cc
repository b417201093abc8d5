// The download-model cap through the real program: refinement against the
// fake hub, the download over plain HTTP into the test's cache, the answers
// from the cache, and the failures a host sees as records or as errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/model/refined_model_spec.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/model_metadata.h"
#include "cartridge/store/status_store.h"
#include "program_fixture.h"
#include "support/child_run.h"
#include "support/gguf_writer.h"
#include "support/test_cas_server.h"
#include "vek/simulation/cas_fixtures.h"
#include "vek/simulation/test_repo_content.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::Argument;
using test_support::Response;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kAnyModel[] = "media:enc=utf-8;model-spec";

class ProgramDownloadTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override {
    fake_hub::publish(hub_, qwen_repo());
    hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
               [](const auto&) { return test_support::Reply::with_status(404); });
  }

  Response download(const std::string& spec, const std::string& pattern = kAnyModel) {
    return call(kDownloadCap, {text_arg(kSpecUrn, spec), text_arg(kPatternUrn, pattern)});
  }

  static std::string err_text(const Response& r) {
    return r.err ? r.err->error_message().value_or("") : "";
  }

  fs::path model_dir() const { return cache_.path() / "vo_org_Qwen2-7B"; }
};

TEST_F(ProgramDownloadTest, DownloadsOverHttpThenAnswersFromTheCacheAlone) {
  start();
  Response first = download("vo:org/Qwen2-7B");
  ASSERT_TRUE(first.end) << err_text(first) << host_->stderr_text();
  const nlohmann::json record = answer(first);
  ASSERT_TRUE(record.is_object()) << record;
  // The parsed object sorts its keys; the order on the wire is checked below.
  EXPECT_EQ(record["success"], true) << record;
  EXPECT_EQ(record["model_spec"], "vo:org/Qwen2-7B");
  EXPECT_EQ(record["path"], model_dir().string());
  EXPECT_EQ(record["error"], nullptr);
  EXPECT_EQ(record["refined"]["canonical_spec"], "vo:org/Qwen2-7B");
  EXPECT_EQ(record["refined"].size(), 11u);
  EXPECT_EQ(record["applied_filters"].size(), 8u);
  EXPECT_EQ(record["applied_filters"]["effective_files"],
            (nlohmann::json{"config.json", "model.safetensors", "tokenizer.json"}));
  EXPECT_EQ(fake_hub::read_file(model_dir() / "model.safetensors"), "weights");
  const std::vector<std::string> progress = progress_texts(first);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "Checking availability");
  EXPECT_THAT(progress, ::testing::Contains("Downloading: vo:org/Qwen2-7B"));
  EXPECT_EQ(progress.back(), "Model ready: " + model_dir().string());

  const size_t hub_requests = hub_.requests().size();
  Response second = download("vo:org/Qwen2-7B", "media:candle;enc=utf-8;model-spec");
  ASSERT_TRUE(second.end) << err_text(second);
  EXPECT_EQ(hub_.requests().size(), hub_requests) << "the cached answer went to the hub";
  const nlohmann::json cached = answer(second);
  EXPECT_EQ(cached["success"], true);
  EXPECT_EQ(cached["path"], model_dir().string());
  EXPECT_EQ(cached["refined"], record["refined"]);
  EXPECT_EQ(cached["applied_filters"], record["applied_filters"]);
  EXPECT_EQ(progress_texts(second).back(), "Model cached locally: " + model_dir().string());

  // On the wire the keys come in the record's own order.
  std::string bytes;
  for (const auto& s : second.streams) {
    for (const trevik::CborValue& v : s.values) {
      if (const auto* b = v.as_bytes()) bytes.append(b->begin(), b->end());
    }
  }
  EXPECT_THAT(bytes, StartsWith(R"({"success":true,"model_spec":"vo:org/Qwen2-7B","path":")"));
  EXPECT_THAT(bytes, HasSubstr(R"(","error":null,"applied_filters":{)"));
  EXPECT_THAT(bytes, HasSubstr(R"(},"refined":{"canonical_spec":)"));
  finish_cleanly();
}

TEST_F(ProgramDownloadTest, PublishedModelWithoutAppliedSetIsAnsweredAfterRefinement) {
  start();
  Response first = download("vo:org/Qwen2-7B");
  ASSERT_TRUE(first.end) << err_text(first);
  const nlohmann::json downloaded = answer(first);
  // The sidecar loses its file selection: no early answer, but the status row
  // still finds the model complete.
  auto sidecar = read_model_spec_metadata(model_dir());
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  (*sidecar)->applied.reset();
  fake_hub::write_file(model_dir() / kModelSpecMetadataFileName, (*sidecar)->to_json_pretty());

  Response second = download("vo:org/Qwen2-7B");
  ASSERT_TRUE(second.end) << err_text(second);
  const nlohmann::json cached = answer(second);
  EXPECT_EQ(cached["success"], true) << cached;
  EXPECT_EQ(cached["path"], model_dir().string());
  EXPECT_EQ(cached["refined"], downloaded["refined"]);
  EXPECT_EQ(cached["applied_filters"]["effective_files"],
            downloaded["applied_filters"]["effective_files"]);
  EXPECT_EQ(progress_texts(second).back(), "Model cached locally: " + model_dir().string());
  // The selection is on record again.
  auto restored = read_model_spec_metadata(model_dir());
  ASSERT_TRUE(restored.ok() && restored->has_value());
  EXPECT_TRUE((*restored)->applied.has_value());
  finish_cleanly();
}

TEST_F(ProgramDownloadTest, VariantAlreadyDownloadingIsAFailedRecord) {
  start();
  Response refined = call(kRefineCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B")});
  ASSERT_TRUE(refined.end) << err_text(refined);
  auto identity = RefinedModelSpec::from_json(answer(refined)[0].dump());
  ASSERT_TRUE(identity.ok());
  // This test process is the live downloader of the row, and holds the
  // identity's download lock as a download does.
  StatusStore store(cache_.path());
  const fs::path lock_path = store.download_lock_path_for_identity(identity->identity_key());
  fs::create_directories(lock_path.parent_path());
  auto lock = FileLock::try_lock(lock_path);
  ASSERT_TRUE(lock.ok() && lock->has_value());
  ASSERT_TRUE(store.begin_download(identity->canonical_spec, *identity).ok());

  Response r = download("vo:org/Qwen2-7B");
  ASSERT_TRUE(r.end) << err_text(r);
  const nlohmann::json record = answer(r);
  EXPECT_EQ(record["success"], false);
  EXPECT_EQ(record["model_spec"], "vo:org/Qwen2-7B");
  EXPECT_EQ(record["error"],
            "Failed to download model 'vo:org/Qwen2-7B': Model is already being downloaded");
  EXPECT_EQ(record["path"], nullptr);
  EXPECT_EQ(record["refined"], nullptr);
  EXPECT_EQ(record["applied_filters"], nullptr);
  EXPECT_FALSE(fs::exists(model_dir()));
  auto row = store.read_by_identity(identity->identity_key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->state, ModelState::Downloading);
  finish_cleanly();
}

TEST_F(ProgramDownloadTest, RefusalsAndSelectionFailuresAreErrors) {
  fake_hub::HubModel quants;
  quants.id = "org/quants";
  quants.sha = std::nullopt;  // refinement reads the GGUF headers under "main"
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  const std::vector<uint8_t> bytes = header.bytes();
  const std::string gguf(bytes.begin(), bytes.end());
  quants.files = std::vector<fake_hub::HubFile>{{.name = "m-Q4_K_M.gguf", .body = gguf},
                                                {.name = "m-Q8_0.gguf", .body = gguf}};
  fake_hub::publish(hub_, quants);
  start();
  struct Case {
    const char* name;
    std::string spec;
    std::string pattern;
    std::string code;
    std::string message_start;
  };
  const std::string refinement =
      "Handler error: Op execution failed: Handler error: Refinement failed before download: "
      "Repository error: spec_refine returned ";
  const Case cases[] = {
      {"two variants fit", "vo:org/quants", kAnyModel, "HANDLER_ERROR",
       refinement + "multiple equally valid rows for 'vo:org/quants'. The download request is "
                    "under-specified. Matching candidates: vo:org/quants"},
      {"no variant fits", "vo:org/Qwen2-7B", "media:enc=utf-8;gguf;model-spec", "HANDLER_ERROR",
       refinement + "rows for 'vo:org/Qwen2-7B' but none satisfied the requested download "
                    "selection. Returned candidates: vo:org/Qwen2-7B [media:"},
      {"pattern is no media URN", "vo:org/Qwen2-7B", "model-spec", "INVALID_INPUT",
       "expected_pattern arg 'model-spec' is not a parseable media URN: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = download(c.spec, c.pattern);
    ASSERT_TRUE(r.err) << host_->stderr_text();
    EXPECT_EQ(r.err->error_code(), c.code);
    EXPECT_THAT(err_text(r), StartsWith(c.message_start));
  }

  Response missing = call(kDownloadCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B")});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->error_code(), "INPUT_REQUIRED");
  EXPECT_THAT(err_text(missing), StartsWith("Missing expected_pattern URN arg: "));
  EXPECT_TRUE(progress_texts(missing).empty());
  EXPECT_FALSE(fs::exists(model_dir()));
  finish_cleanly();
}

TEST_F(ProgramDownloadTest, NetworkPolicyRefusalKeepsItsCode) {
  start(trevik::NetworkPolicy::Offline);
  Response r = download("vo:org/Qwen2-7B");
  ASSERT_TRUE(r.err) << host_->stderr_text();
  EXPECT_EQ(r.err->error_code(), "NETWORK_POLICY");
  EXPECT_TRUE(hub_.requests().empty());
  finish_cleanly();
}

// The hub of org/Qwen2-7B whose weight file is the first file of `cas`, read
// through the token route from the CAS at `cas_url`. Returns the weight file's bytes.
std::string publish_vek_weights_model(test_support::HttpTestServer& hub,
                                      const vek::simulation::testing::TestRepo& cas,
                                      const std::string& cas_url) {
  fake_hub::HubModel m = qwen_repo();
  fake_hub::HubFile& weights = (*m.files)[1];
  weights.body.assign(cas.file_data[0].begin(), cas.file_data[0].end());
  weights.vek_hash = cas.files[0].header.file_hash.hex();
  fake_hub::publish(hub, m);
  hub.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
            [](const auto&) { return test_support::Reply::with_status(404); });
  hub.route("GET", "/api/models/org/Qwen2-7B/vek-read-token/rev1", [cas_url](const auto&) {
    return test_support::Reply::with_status(
        200,
        nlohmann::json{{"casUrl", cas_url}, {"exp", 4000000000u}, {"accessToken", "cas"}}.dump());
  });
  return weights.body;
}

// A download through Vek on the command line, with the Vek system monitor on
// and sampling once an hour: the command ends as soon as the download does,
// not an interval later.
TEST(ProgramVekDownloadTest, AnHourlySystemMonitorDoesNotHoldTheCommand) {
  test_support::TempDir dir{"program-vek"};
  const vek::simulation::testing::TestRepo cas = vek::simulation::testing::TestRepo::make();
  test_support::TestCasServer cas_server;
  vek::simulation::testing::add_test_repo(cas_server.content(), cas);

  test_support::HttpTestServer hub;
  const std::string weights_body = publish_vek_weights_model(hub, cas, cas_server.endpoint());

  test_support::ChildRun run = test_support::run_child(
      test_support::ChildSpec{
          VANTOREL_PATH,
          {"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kAnyModel},
          {"VO_ENDPOINT=" + hub.base_url(),
           "VANTOREL_CACHE_DIR=" + (dir.path() / "models").string(),
           "VO_VEK_SYSTEM_MONITOR_ENABLED=true", "VO_VEK_SYSTEM_MONITOR_SAMPLE_INTERVAL=1h",
           "DO_NOT_TRACK=1"}},
      "", std::chrono::seconds(60));
  ASSERT_EQ(run.failure, "");
  ASSERT_FALSE(run.timed_out) << "the command waited for the monitor\n" << run.err;
  EXPECT_TRUE(run.status.exited_with(0)) << run.status << "\n" << run.err;
  const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
  // Standard output holds the answer alone; the Vek subsystems' logs go to standard error.
  ASSERT_TRUE(record.is_object()) << run.out;
  EXPECT_EQ(record["success"], true) << run.out << "\n" << run.err;
  EXPECT_EQ(fake_hub::read_file(dir.path() / "models" / "vo_org_Qwen2-7B" / "model.safetensors"),
            weights_body);
  EXPECT_EQ(hub.request_count("/api/models/org/Qwen2-7B/vek-read-token/rev1"), 1u)
      << "the weights came through Vek";
}

// A Vek download through a CAS over HTTP whose first vorb fetch is refused while the others are
// still being answered: the command fails, and the process ends cleanly every time, its Vek
// threads finished before anything they log through is torn down, standard output holding
// the answer alone.
TEST(ProgramVekDownloadTest, AFailedDownloadWithTransfersInFlightExitsCleanly) {
  test_support::TempDir dir{"program-vek-fail"};
  const vek::simulation::testing::TestRepo cas = vek::simulation::testing::TestRepo::make();
  test_support::TestCasServer cas_server;
  vek::simulation::testing::add_test_repo(cas_server.content(), cas);

  // Every other vorb fetch is refused at once; the others answer after a delay that differs
  // from run to run, so that they end at every moment of the failed command's exit.
  auto vorb_fetches = std::make_shared<std::atomic<int>>(0);
  cas_server.inject(test_support::CasRoute::kTermData,
                    test_support::CasFault::custom([vorb_fetches](test_support::Reply& r) {
                      const int n = vorb_fetches->fetch_add(1);
                      if (n % 2 == 0) {
                        r = test_support::Reply::with_status(400, "refused");
                      } else {
                        r.delay = std::chrono::milliseconds(25 * (n % 24));
                      }
                    }));

  test_support::HttpTestServer hub;
  publish_vek_weights_model(hub, cas, cas_server.endpoint());

  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    const test_support::TempDir models{"program-vek-fail-models"};
    test_support::ChildRun run = test_support::run_child(
        test_support::ChildSpec{
            VANTOREL_PATH,
            {"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kAnyModel},
            {"VO_ENDPOINT=" + hub.base_url(), "VANTOREL_CACHE_DIR=" + models.path().string(),
             "DO_NOT_TRACK=1"}},
        "", std::chrono::seconds(120));
    ASSERT_EQ(run.failure, "");
    ASSERT_FALSE(run.timed_out) << run.err;
    ASSERT_EQ(run.status.signal, 0) << run.status << "\n" << run.err;
    ASSERT_THAT(run.err, ::testing::Not(HasSubstr("AddressSanitizer"))) << run.err;
    ASSERT_THAT(run.err, ::testing::Not(HasSubstr("ThreadSanitizer"))) << run.err;
    ASSERT_TRUE(run.status.exited_with(0) || run.status.exited_with(1)) << run.status << run.err;
    if (!run.out.empty()) {
      const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_TRUE(record.is_object()) << run.out;
      EXPECT_NE(record["success"], true) << run.out;
    }
  }
  EXPECT_GT(vorb_fetches->load(), 0) << "the weights came through the CAS over HTTP";
}

}  // namespace
}  // namespace cartridge
