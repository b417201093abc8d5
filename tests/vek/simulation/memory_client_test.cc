#include "vek/simulation/memory_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "../client/shard_progress_log.h"
#include "cas_fixtures.h"
#include "vek/core/streaming_shard.h"
#include "vek/runtime/log_capture.h"
#include "vek/simulation/fetch_url.h"
#include "vek_log_capture.h"

namespace vek::simulation {
namespace {

using api::ClientError;
using api::FileRange;
using api::HttpRange;
using testing::TestRepo;

runtime::VekContext test_context() {
  return runtime::VekContext{nullptr, std::make_shared<const config::VekConfig>(), nullptr};
}

std::vector<std::uint8_t> bytes_of(const api::SharedBytes& b) {
  return std::vector<std::uint8_t>(b.span().begin(), b.span().end());
}

class MemoryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = TestRepo::make();
    client_ = open();
    ASSERT_TRUE(client_);
  }
  std::shared_ptr<MemoryClient> open(const SimulationSettings& settings = {}) {
    auto c = MemoryClient::create(test_context(), settings);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  vek::testing::LogCapture quiet_runtime_log_;
  testing::VekLogCapture log_;
  TestRepo repo_;
  std::shared_ptr<MemoryClient> client_;
};

TEST_F(MemoryClientTest, FreshClientKnowsNothing) {
  const core::DataHash file = repo_.files[0].header.file_hash;
  auto info = client_->get_file_reconstruction_info(file);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->has_value());
  auto v2 = client_->get_reconstruction(file, std::nullopt);
  ASSERT_TRUE(v2.ok());
  EXPECT_FALSE(v2->has_value());
  auto v1 = client_->get_reconstruction_v1(file, FileRange{0, 10});
  ASSERT_TRUE(v1.ok());
  EXPECT_FALSE(v1->has_value());
  auto batch = client_->batch_get_reconstruction({file});
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(batch->files.empty());
  auto hashes = client_->get_file_chunk_hashes(file, {{0, 1}});
  ASSERT_FALSE(hashes.ok());
  ASSERT_TRUE(hashes.error().is<ClientError::FileNotFound>());
  EXPECT_EQ(hashes.error().get_if<ClientError::FileNotFound>()->hash, file);
  auto dedup = client_->query_for_global_dedup_shard("default", repo_.vorbs[0].hash());
  ASSERT_TRUE(dedup.ok());
  EXPECT_FALSE(dedup->has_value());
  EXPECT_EQ(client_->transfer_telemetry(), nullptr);
  auto shard = MemoryClient::current_shard_hash_and_bytes(core::MDBInMemoryShard());
  ASSERT_TRUE(shard.ok());
  EXPECT_FALSE(shard->has_value());
}

TEST_F(MemoryClientTest, UploadsReadBackThroughBothAnswerVersions) {
  testing::upload_repo(*client_, repo_);
  for (std::size_t i = 0; i < repo_.files.size(); ++i) {
    const auto& hash = repo_.files[i].header.file_hash;
    auto info = client_->get_file_reconstruction_info(hash);
    ASSERT_TRUE(info.ok() && info->has_value());
    EXPECT_EQ((*info)->first, repo_.files[i]);
    EXPECT_FALSE((*info)->second.has_value());

    EXPECT_EQ(testing::read_file_v2(*client_, hash), repo_.file_data[i]) << i;
    auto v1 = client_->get_reconstruction_v1(hash, std::nullopt);
    ASSERT_TRUE(v1.ok() && v1->has_value());
    EXPECT_EQ(testing::read_file_v1(**v1, *client_), repo_.file_data[i]) << i;
  }
  const auto& data = repo_.file_data[0];
  for (FileRange r :
       std::vector<FileRange>{{0, 1}, {101, 140}, {130, 700}, {data.size() - 3, data.size() + 9}}) {
    auto got = testing::read_file_v2(*client_, repo_.files[0].header.file_hash, r);
    ASSERT_TRUE(got.has_value()) << r.debug();
    const std::uint64_t end = std::min<std::uint64_t>(r.end, data.size());
    EXPECT_EQ(*got, std::vector<std::uint8_t>(data.begin() + r.start, data.begin() + end));
  }

  auto batch = client_->batch_get_reconstruction(
      {repo_.files[0].header.file_hash, repo_.files[1].header.file_hash});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->files.size(), 2u);
  // Both files read vorb b: its fetch infos from both are kept.
  EXPECT_EQ(batch->fetch_info.at(repo_.vorbs[1].hash()).size(), 2u);

  auto v1 = client_->get_reconstruction_v1(repo_.files[3].header.file_hash, std::nullopt);
  ASSERT_TRUE(v1.ok() && v1->has_value());
  const auto& info = (*v1)->fetch_info.at(repo_.vorbs[2].hash()).at(0);
  EXPECT_EQ(info.url_range, (HttpRange{0, 999}));
  EXPECT_TRUE(info.url.starts_with(repo_.vorbs[2].hash().hex() + ":0:1000:")) << info.url;
}

TEST_F(MemoryClientTest, GeneratedVorbsServeTheirChunksAndFooter) {
  auto random = RandomVorb::create({{11, 500}, {12, 300}, {13, 700}});
  ASSERT_TRUE(random.ok());
  auto vorb = std::make_shared<const RandomVorb>(std::move(*random));
  client_->add_random_vorb(vorb);
  auto footer = client_->vorb_footer(vorb->hash());
  ASSERT_TRUE(footer.ok());
  EXPECT_EQ(footer->info, vorb->get_vorb_object().info);

  core::MDBInMemoryShard shard;
  const core::DataHash file = testing::hash_of(9000);
  ASSERT_TRUE(shard
                  .add_file_reconstruction_info(testing::make_file(
                      file, {{vorb->hash(), 0, 1000, 1, 3}, {vorb->hash(), 0, 500, 0, 1}}))
                  .ok());
  ASSERT_TRUE(client_->upload_shard(api::SharedBytes(*shard.to_bytes()), nullptr, nullptr).ok());

  std::vector<std::uint8_t> expected;
  for (int i : {1, 2, 0}) {
    const auto& c = vorb->chunks()[i];
    auto d = RandomVorb::generate_chunk_data_from_seed(c.seed, c.length);
    expected.insert(expected.end(), d.begin(), d.end());
  }
  EXPECT_EQ(testing::read_file_v2(*client_, file), expected);
  auto hashes = client_->get_file_chunk_hashes(file, {{0, 1}});
  ASSERT_TRUE(hashes.ok()) << hashes.error().to_string();
  EXPECT_EQ(hashes->total_chunks, 3u);
  EXPECT_EQ(hashes->file_size, 1500u);
}

TEST_F(MemoryClientTest, TermReadsFollowTheProviderRangesNotTheUrlNumbers) {
  TestRepo small;
  small.vorbs.push_back(testing::make_vorb({2, 5}, 9));
  ASSERT_TRUE(client_->upload_vorb("default", small.serialized(0, true), nullptr, nullptr).ok());
  const auto& v = small.vorbs[0];
  const std::string url =
      memory_client::generate_fetch_url(v.hash(), 0, 10, std::chrono::steady_clock::now());
  EXPECT_TRUE(url.starts_with(v.hash().hex() + ":0:10:"));
  std::vector<std::uint64_t> progress;
  auto cb =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
            progress = {a, b, c};
          });
  auto term = testing::fetch(*client_, url, {{0, 9}}, cb);
  ASSERT_TRUE(term.ok()) << term.error().to_string();
  EXPECT_EQ(bytes_of(term->data), v.data(0, 1));
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{10, 10, 10}));
  auto both = testing::fetch(*client_, url, {{10, 22}, {0, 9}});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->chunk_offsets, (std::vector<std::uint32_t>{0, 5, 7}));

  struct Case {
    const char* what;
    std::string url;
    std::vector<HttpRange> ranges;
    std::function<bool(const ClientError&)> expected;
  };
  const std::vector<Case> cases = {
      {"first field not a hash: tried as version 2, whose error wins",
       "/some/path:0:10:5",
       {{0, 9}},
       [](const ClientError& e) { return e.is<ClientError::InvalidArguments>(); }},
      {"unknown vorb",
       memory_client::generate_fetch_url(testing::hash_of(3), 0, 1, REFERENCE_INSTANT()),
       {{0, 9}},
       [](const ClientError& e) {
         const auto* nf = e.get_if<ClientError::VORBNotFound>();
         return nf != nullptr && nf->hash == testing::hash_of(3);
       }},
      {"past the stored bytes",
       url,
       {{0, v.bytes.size()}},
       [](const ClientError& e) { return e.is<ClientError::IOError>(); }},
      {"end before start",
       url,
       {{10, 5}},
       [](const ClientError& e) { return e.is<ClientError::InvalidRange>(); }},
      {"inside a chunk",
       url,
       {{3, 9}},
       [](const ClientError& e) { return e.is<ClientError::FormatError>(); }},
  };
  for (const Case& c : cases) {
    auto r = testing::fetch(*client_, c.url, c.ranges);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(c.expected(r.error())) << c.what << ": " << r.error().debug();
  }
}

TEST(MemoryFetchUrlTest, VersionOneFieldsAndRefusals) {
  const core::DataHash h = testing::hash_of(42);
  auto ok = memory_client::parse_fetch_url(h.hex() + ":+3:17:25");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->vorb_hash, h);
  EXPECT_EQ(ok->start, 3u);
  EXPECT_EQ(ok->end, 17u);
  EXPECT_EQ(millis_since_reference(ok->issued), 25u);
  EXPECT_EQ(
      memory_client::generate_fetch_url(h, 1, 2, REFERENCE_INSTANT() - std::chrono::seconds(1)),
      h.hex() + ":1:2:0");
  for (const std::string& bad : {h.hex().substr(1) + ":1:2:3", "x:" + h.hex() + ":1:2:3",
                                 h.hex() + ":1:2", h.hex() + ":1:-2:3", h.hex() + ":1:2:"}) {
    auto r = memory_client::parse_fetch_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is<ClientError::InvalidArguments>());
  }
}

TEST_F(MemoryClientTest, ExpiredUrlIsRefusedWithoutARefresh) {
  auto strict = open(SimulationSettings{.url_expiration_ms = 0});
  ASSERT_TRUE(strict->upload_vorb("default", repo_.serialized(0, true), nullptr, nullptr).ok());
  const std::string old_url =
      memory_client::generate_fetch_url(repo_.vorbs[0].hash(), 0, 108, REFERENCE_INSTANT());
  for (int i = 0; i < 1000 && age_millis(REFERENCE_INSTANT()) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  auto r = strict->get_file_term_data(
      std::make_unique<testing::ScriptedProvider>(old_url, std::vector<HttpRange>{{0, 107}},
                                                  refreshes, "unused"),
      nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ClientError::PresignedUrlExpirationError>());
  EXPECT_EQ(refreshes->load(), 0);
}

TEST_F(MemoryClientTest, VorbUploadsReplaceReportOnceAndCheckTheirHash) {
  std::vector<std::vector<std::uint64_t>> calls;
  auto cb =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
            calls.push_back({a, b, c});
          });
  auto first = client_->upload_vorb("default", repo_.serialized(0, false), cb, nullptr);
  ASSERT_TRUE(first.ok());
  const std::uint64_t n = repo_.vorbs[0].bytes.size();
  EXPECT_EQ(*first, n);
  EXPECT_EQ(calls, (std::vector<std::vector<std::uint64_t>>{{n, n, n}}));
  EXPECT_EQ(
      log_.at(spdlog::level::info),
      (std::vector<std::string>{"Storing VORB " + repo_.vorbs[0].hash().hex() + " in memory",
                                "VORB " + repo_.vorbs[0].hash().hex() +
                                    " successfully stored with " + std::to_string(n) + " bytes."}));

  // Later bytes under the same hash replace the entry (bytes with a footer are not checked).
  auto replacement = repo_.serialized(1, true);
  replacement.hash = repo_.vorbs[0].hash();
  ASSERT_TRUE(client_->upload_vorb("default", replacement, nullptr, nullptr).ok());
  auto footer = client_->vorb_footer(repo_.vorbs[0].hash());
  ASSERT_TRUE(footer.ok());
  EXPECT_EQ(footer->info, repo_.vorbs[1].footer.info);

  auto wrong = repo_.serialized(2, false);
  wrong.hash = testing::hash_of(8);
  auto r = client_->upload_vorb("default", wrong, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "VORB hash mismatch: expected " + testing::hash_of(8).hex() +
                                       ", got " + repo_.vorbs[2].hash().hex());
  EXPECT_FALSE(client_->vorb_footer(testing::hash_of(8)).ok());

  auto garbage = client_->upload_vorb(
      "default",
      api::SerializedVorbObject{testing::hash_of(9), api::SharedBytes::copy_of("abc"), 0, true},
      nullptr, nullptr);
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().is<ClientError::FormatError>());
}

TEST_F(MemoryClientTest, ShardUploadFeedsRecordsAndDedupAnswers) {
  const auto bytes = repo_.shard_bytes();
  const api::SharedBytes uploaded(bytes);
  vek::client::testing::ShardProgressLog progress;
  ASSERT_TRUE(client_->upload_shard(uploaded, nullptr, progress.callback()).ok());
  // The whole shard counts as sent, then the upload is reported done.
  EXPECT_EQ(progress.lines(),
            (std::vector<std::string>{"sent " + std::to_string(bytes.size()), "Result"}));
  // The first chunk of a file is eligible: the answer is the uploaded bytes unchanged.
  auto dedup =
      client_->query_for_global_dedup_shard("default", repo_.vorbs[1].footer.info.chunk_hashes[0]);
  ASSERT_TRUE(dedup.ok() && dedup->has_value());
  EXPECT_EQ(bytes_of(**dedup), bytes);

  auto expiring = open(SimulationSettings{.dedup_shard_expiry_s = 60});
  ASSERT_TRUE(expiring->upload_shard(uploaded, nullptr, nullptr).ok());
  auto subset =
      expiring->query_for_global_dedup_shard("default", repo_.vorbs[1].footer.info.chunk_hashes[0]);
  ASSERT_TRUE(subset.ok() && subset->has_value());
  core::SliceReader reader((*subset)->span());
  auto parsed = core::MDBMinimalShard::from_reader(reader, true, true);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->files().empty());
  EXPECT_EQ(parsed->vorbs().size(), repo_.vorbs.size());

  // Records arrive before their vorbs: reconstruction names the missing vorb.
  auto recon = client_->get_reconstruction(repo_.files[1].header.file_hash, std::nullopt);
  ASSERT_FALSE(recon.ok());
  ASSERT_TRUE(recon.error().is<ClientError::VORBNotFound>());
  EXPECT_EQ(
      log_.at(spdlog::level::err),
      std::vector<std::string>{"Unable to find vorb in memory CAS " + repo_.vorbs[1].hash().hex()});
  auto hashes = client_->get_file_chunk_hashes(repo_.files[1].header.file_hash, {{0, 1}});
  ASSERT_FALSE(hashes.ok());
  EXPECT_TRUE(hashes.error().is<ClientError::VORBNotFound>());

  vek::client::testing::ShardProgressLog bad_progress;
  auto bad =
      client_->upload_shard(api::SharedBytes::copy_of("nope"), nullptr, bad_progress.callback());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<ClientError::FormatError>());
  EXPECT_TRUE(bad_progress.lines().empty());
}

TEST_F(MemoryClientTest, ClientsDoNotShareContents) {
  testing::upload_repo(*client_, repo_);
  auto other = open();
  auto r = other->get_reconstruction(repo_.files[0].header.file_hash, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(MemoryClientTest, ConcurrentUploadsAndDownloads) {
  testing::upload_repo(*client_, repo_);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % repo_.files.size();
        auto got = testing::read_file_v2(*client_, repo_.files[i].header.file_hash);
        if (!got || *got != repo_.file_data[i]) ++failures;
        if (!client_->upload_vorb("default", repo_.serialized(i % 3, i % 2 == 0), nullptr, nullptr)
                 .ok())
          ++failures;
        if (!client_->upload_shard(api::SharedBytes(repo_.shard_bytes()), nullptr, nullptr).ok())
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vek::simulation
