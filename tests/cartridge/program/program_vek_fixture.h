// The real program over a fake hub whose Qwen weights are served through a test
// CAS: the hub announces the weights' Vek hash and hands out the CAS endpoint and
// token on its token route, and the download engine rebuilds the file from the CAS.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/store/status_store.h"
#include "cartridge/store/vek_partials.h"
#include "common/sha256.h"
#include "program_fixture.h"
#include "support/child_run.h"
#include "support/scoped_env.h"
#include "support/test_cas_server.h"

namespace cartridge {

inline constexpr char kVekAnyModel[] = "media:enc=utf-8;model-spec";
inline constexpr char kVekTokenRoute[] = "/api/models/org/Qwen2-7B/vek-read-token/rev1";
inline constexpr char kCasToken[] = "cas-token-for-qwen";

// The test CAS of the Qwen weights: it hands out data for kCasToken only.
inline test_support::TestCasServer::Options qwen_cas_options() {
  test_support::TestCasServer::Options o;
  o.token = kCasToken;
  return o;
}

// How the weights are cut in the CAS. The default has three chunks per vorb: every vorb
// starts with an uncompressed chunk, whose bytes a wrong-byte fault changes without the chunk
// failing to decode.
struct CasWeightsShape {
  size_t bytes = 260 * 1024 + 77;
  size_t chunk_bytes = 16 * 1024;
  size_t chunks_per_vorb = 3;
};

// Publishes vo:org/Qwen2-7B (qwen_repo) on `hub` with its weights in `cas`:
// the hub announces the weights' Vek hash and hands out the CAS endpoint and
// token on its token route. The weights as the CAS holds them.
inline const test_support::CasFile* serve_qwen_through_cas(test_support::HttpTestServer& hub,
                                                           test_support::TestCasServer& cas,
                                                           CasWeightsShape shape = {}) {
  const std::vector<uint8_t> data = test_support::cas_test_bytes(shape.bytes, 21);
  const test_support::CasFile* weights =
      &cas.content().add_file_from_bytes(data, shape.chunk_bytes, shape.chunks_per_vorb);
  fake_hub::HubModel m = qwen_repo();
  fake_hub::HubFile& file = (*m.files)[1];
  file.body.assign(weights->bytes.begin(), weights->bytes.end());
  file.vek_hash = weights->hash.hex();
  fake_hub::publish(hub, m);
  hub.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
            [](const auto&) { return test_support::Reply::with_status(404); });
  const std::string endpoint = cas.endpoint();
  hub.route("GET", kVekTokenRoute, [endpoint](const auto&) {
    return test_support::Reply::with_status(
        200, nlohmann::json{{"casUrl", endpoint}, {"exp", 4000000000u}, {"accessToken", kCasToken}}
                 .dump());
  });
  return weights;
}

// The partial Vek files at the top of `stage` (names_vek_partial), where a Vek
// transfer writes a file until it is whole.
inline std::vector<std::filesystem::path> vek_partials_in(const std::filesystem::path& stage) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    if (names_vek_partial(it->path().filename().native())) found.push_back(it->path());
  }
  return found;
}

// The bytes a Vek transfer has written in `stage` of the file it fetches.
inline uint64_t vek_partial_bytes(const std::filesystem::path& stage) {
  uint64_t bytes = 0;
  for (const std::filesystem::path& partial : vek_partials_in(stage)) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(partial, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

class ProgramVekFixture : public ProgramModelOpsTest {
 protected:
  void SetUp() override { weights_ = serve_qwen_through_cas(hub_, cas_, weights_shape()); }
  // How the CAS holds the weights.
  virtual CasWeightsShape weights_shape() const { return {}; }

  test_support::ChildRun run_cli() {
    return test_support::run_child(
        test_support::ChildSpec{
            VANTOREL_PATH,
            {"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kVekAnyModel},
            {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}},
        "", std::chrono::seconds(120));
  }

  std::filesystem::path weights_path() const {
    return cache_.path() / "vo_org_Qwen2-7B" / "model.safetensors";
  }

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
    EXPECT_FALSE(std::filesystem::exists(cache_.path() / "vo_org_Qwen2-7B"));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].state, ModelState::Failed);
    EXPECT_TRUE(stored[0].error_message.has_value());
  }

  test_support::ScopedEnv no_telemetry_{"DO_NOT_TRACK", "1"};
  test_support::ScopedEnv quick_retries_{"VO_VEK_CLIENT_RETRY_BASE_DELAY", "10ms"};
  test_support::TestCasServer cas_{qwen_cas_options()};
  const test_support::CasFile* weights_ = nullptr;
};

}  // namespace cartridge
