// A download through the test CAS killed (kill -9) part-way through the weights, once the
// configuration before them is whole, and taken up again. A Vek transfer is never resumed: the
// next download fetches the weights whole. So the killed download's row counts the bytes its
// resume keeps, the whole files, and not the weights' partial bytes; the resumed download's row
// goes on from that figure, never below it, and the resume publishes the hub's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "cartridge/store/model_metadata.h"
#include "cartridge/store/vek_partials.h"
#include "program_vek_fixture.h"
#include "support/eventually.h"
#include "support/latch.h"
#include "support/test_cas_server.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::CasFault;
using test_support::CasRoute;

constexpr char kSpec[] = "vo:org/Qwen2-7B";

class ProgramVekResumeFiguresTest : public ProgramVekFixture {
 protected:
  // Five vorbs of 256 KiB: the first ones make a partial file of part of the weights.
  CasWeightsShape weights_shape() const override { return {(1u << 20) + 77, 64u << 10, 4}; }

  void SetUp() override {
    ProgramVekFixture::SetUp();
    ASSERT_GT(weights_->record.segments.size(), 2u);
    first_vorb_bytes_ = weights_->record.segments[0].unpacked_segment_bytes;
    // While held, every vorb but the first two stalls before its first byte,
    // until the test releases it however busy the machine, so the weights
    // stop a vorb or two in. Two pass: the storage client fetches four vorbs
    // at a time, in no set order, and the three held may take three of its
    // four places, never the fourth, which the first vorb needs.
    const std::string first = "/objects/" + weights_->record.segments[0].vorb_hash.hex();
    const std::string second = "/objects/" + weights_->record.segments[1].vorb_hash.hex();
    cas_.inject(
        CasRoute::kTermData,
        CasFault::hold(0, CasFault::kEveryAnswer)
            .only_for([first, second, hold = hold_vorbs_](const test_support::RecordedRequest& r) {
              return hold->load() && r.path != first && r.path != second;
            }));
  }

  void TearDown() override {
    tokens_->open();
    hold_vorbs_->store(false);
    cas_.http().release_stalls();
    ProgramVekFixture::TearDown();
  }

  fs::path stage_dir() const { return cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B"; }

  // The bytes at the top of the stage in files other than the configuration,
  // the record and its writers' temporary files: what the transfer has
  // written of the weights, under whatever name.
  uint64_t staged_weight_bytes() const {
    uint64_t bytes = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(stage_dir(), ec)) {
      const std::string name = e.path().filename().string();
      if (name == "config.json") continue;
      if (names_model_spec_sidecar(name) && !names_vek_partial(name)) continue;
      std::error_code size_ec;
      if (!e.is_regular_file(size_ec)) continue;
      const uintmax_t size = e.file_size(size_ec);
      if (!size_ec) bytes += size;
    }
    return bytes;
  }

  // The hub holds every answer of its Vek token route until the test opens `tokens_`.
  void hold_tokens() {
    const std::string endpoint = cas_.endpoint();
    hub_.route("GET", kVekTokenRoute, [endpoint, tokens = tokens_](const auto&) {
      tokens->wait();
      return test_support::Reply::with_status(
          200,
          nlohmann::json{{"casUrl", endpoint}, {"exp", 4000000000u}, {"accessToken", kCasToken}}
              .dump());
    });
  }

  nlohmann::json status_row() {
    return success_answer(run_command({"model-status", kSpec}),
                          "the status of " + std::string(kSpec));
  }

  uint64_t hub_bytes(const char* name) const {
    for (const fake_hub::HubFile& f : *qwen_files_.files) {
      if (f.name == name) return f.body.size();
    }
    ADD_FAILURE() << name << " is no file of the model";
    return 0;
  }

  const fake_hub::HubModel qwen_files_ = qwen_repo();
  uint64_t first_vorb_bytes_ = 0;
  std::shared_ptr<std::atomic<bool>> hold_vorbs_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<test_support::Latch> tokens_ = std::make_shared<test_support::Latch>();
};

TEST_F(ProgramVekResumeFiguresTest, AKilledVekDownloadsRowCountsWhatItsResumeKeeps) {
  start();
  if (HasFatalFailure()) return;
  auto id = host_->request(kDownloadCap,
                           {text_arg(kSpecUrn, kSpec), text_arg(kPatternUrn, kVekAnyModel)});
  ASSERT_TRUE(id.ok()) << id.error();
  const bool a_vorb_in = test_support::eventually([&] {
    host_->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return staged_weight_bytes() >= first_vorb_bytes_;
  });
  ASSERT_TRUE(a_vorb_in) << "the weights never reached " << first_vorb_bytes_
                         << " bytes in the stage:\n"
                         << host_->stderr_text();
  host_->kill();
  hold_vorbs_->store(false);
  cas_.http().release_stalls();

  // Killed part-way through the weights, with the configuration whole.
  const uint64_t config_bytes = hub_bytes("config.json");
  const uint64_t total = config_bytes + weights_->bytes.size() + hub_bytes("tokenizer.json");
  ASSERT_EQ(fs::file_size(stage_dir() / "config.json"), config_bytes);
  const uint64_t partial = staged_weight_bytes();
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, weights_->bytes.size());
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage_dir() / "model.safetensors")))
      << "the weights cut short stand at their own name";

  const nlohmann::json killed = status_row();
  ASSERT_EQ(killed["state"], "Failed") << killed;
  EXPECT_EQ(killed["resume_available"], true) << killed;
  EXPECT_EQ(killed["downloaded_bytes"], config_bytes)
      << "the row counts more than the whole files the resume keeps (" << partial
      << " partial bytes of the weights): " << killed;
  EXPECT_EQ(killed["total_bytes"], total) << killed;
  EXPECT_DOUBLE_EQ(killed.value("progress", -1.0),
                   static_cast<double>(config_bytes) / static_cast<double>(total))
      << killed;

  // Taken up again, and held at its Vek token: its row goes on from the
  // killed one's figures.
  hold_tokens();
  const size_t tokens_asked = hub_.request_count(kVekTokenRoute);
  start();
  if (HasFatalFailure()) return;
  auto resumed = host_->request(kDownloadCap,
                                {text_arg(kSpecUrn, kSpec), text_arg(kPatternUrn, kVekAnyModel)});
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  const bool at_the_weights = test_support::eventually([&] {
    host_->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return hub_.request_count(kVekTokenRoute) > tokens_asked;
  });
  ASSERT_TRUE(at_the_weights) << "the resumed download never asked for its Vek token:\n"
                              << host_->stderr_text();
  EXPECT_EQ(staged_weight_bytes(), 0u) << "the killed transfer's partial weights are still staged";
  const nlohmann::json during = status_row();
  EXPECT_EQ(during["state"], "Downloading") << during;
  EXPECT_EQ(during["downloaded_bytes"], killed["downloaded_bytes"])
      << "the resumed download's progress does not go on from the killed one's: " << during;
  EXPECT_EQ(during["total_bytes"], killed["total_bytes"]) << during;
  EXPECT_DOUBLE_EQ(during.value("progress", -1.0), killed.value("progress", -2.0)) << during;

  tokens_->open();
  const test_support::Response done = host_->collect(*resumed, std::chrono::seconds(60));
  ASSERT_TRUE(done.end) << "the resumed download got no answer\n" << host_->stderr_text();
  EXPECT_EQ(answer(done)["success"], true) << answer(done) << host_->stderr_text();
  finish_cleanly();
  expect_published_through_the_cas();
  EXPECT_EQ(fake_hub::read_file(qwen_dir() / "config.json").size(), config_bytes);
  std::set<std::string> published;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(qwen_dir())) {
    published.insert(e.path().lexically_relative(qwen_dir()).string());
  }
  EXPECT_EQ(published, (std::set<std::string>{".quorvex-model-spec.json", "config.json",
                                              "model.safetensors", "tokenizer.json"}));
  EXPECT_FALSE(fs::exists(stage_dir()));
}

}  // namespace
}  // namespace cartridge
