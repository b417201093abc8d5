/*
 * Runs the client that keeps everything in memory through uploads, reconstructions, fetches and
 * dedup queries. Several tests pin down where it parts from the directory-backed client: an upload
 * reports progress once, an expired URL is refused without a refresh, and no client sees another's
 * contents. Its version 1 URLs carry a vorb hash where the other client's carry a path. Reading a
 * file back needs both its shard record and the vorbs it names, and the two may arrive in either
 * order.
 */
#include "vek/simulation/memory_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "cas_fixtures.h"
#include "vek/runtime/log_capture.h"
#include "vek/simulation/fetch_url.h"
#include "vek_log_capture.h"

namespace vek::simulation {
namespace {

using api::ClientError;
using api::HttpRange;
using testing::bytes_of;
using testing::TestRepo;

class MemoryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = TestRepo::make();
    client_ = open();
    ASSERT_TRUE(client_);
  }
  // Each call makes an empty client with its own contents; nothing carries over from client_. A
  // failure is recorded and gives null.
  std::shared_ptr<MemoryClient> open(const SimulationSettings& settings = {}) {
    auto c = MemoryClient::create(testing::client_context(), settings);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  vek::testing::LogCapture quiet_runtime_log_;
  // Tests compare its whole list of messages at a level, so a message logged while the fixture
  // sets itself up would also count.
  testing::VekLogCapture log_;
  TestRepo repo_;
  std::shared_ptr<MemoryClient> client_;
};

TEST(MemoryClientShardTest, AnEmptyShardHasNoHashOrBytes) {
  // Having nothing to store is a success without a value, which lets a caller tell it from a
  // failure to write the shard.
  auto shard = MemoryClient::current_shard_hash_and_bytes(core::MDBInMemoryShard());
  ASSERT_TRUE(shard.ok());
  EXPECT_FALSE(shard->has_value());
}

TEST_F(MemoryClientTest, GeneratedVorbsServeTheirChunksAndFooter) {
  // Each pair is a seed and a length; the three lengths add up to 1500 bytes.
  auto random = RandomVorb::create({{11, 500}, {12, 300}, {13, 700}});
  ASSERT_TRUE(random.ok());
  auto vorb = std::make_shared<const RandomVorb>(std::move(*random));
  client_->add_random_vorb(vorb);
  auto footer = client_->vorb_footer(vorb->hash());
  ASSERT_TRUE(footer.ok());
  EXPECT_EQ(footer->info, vorb->get_vorb_object().info);

  core::MDBInMemoryShard shard;
  const core::DataHash file = testing::hash_of(9000);
  // The terms take chunks 1 and 2 first (300 + 700 = 1000 bytes) and then chunk 0 (500 bytes).
  // This differs from the order in the vorb, so a reader that ignores the chunk ranges gives the
  // wrong bytes.
  ASSERT_TRUE(shard
                  .add_file_reconstruction_info(testing::make_file(
                      file, {{vorb->hash(), 0, 1000, 1, 3}, {vorb->hash(), 0, 500, 0, 1}}))
                  .ok());
  ASSERT_TRUE(client_->upload_shard(api::SharedBytes(*shard.to_bytes()), nullptr, nullptr).ok());

  std::vector<std::uint8_t> expected;
  for (int i : {1, 2, 0}) {
    const auto& c = vorb->chunks()[i];
    // The data is made again from the seed, so the comparison holds only if a seed and length give
    // the same bytes each time.
    auto d = RandomVorb::generate_chunk_data_from_seed(c.seed, c.length);
    expected.insert(expected.end(), d.begin(), d.end());
  }
  EXPECT_EQ(testing::read_file_v2(*client_, file), expected);
  auto hashes = client_->get_file_chunk_hashes(file, {{0, 1}});
  ASSERT_TRUE(hashes.ok()) << hashes.error().to_string();
  // The totals describe the whole file, although only the hashes of the first chunk were asked
  // for.
  EXPECT_EQ(hashes->total_chunks, 3u);
  EXPECT_EQ(hashes->file_size, 1500u);
}

TEST_F(MemoryClientTest, AVersionOneUrlWithoutAVorbHashFailsAsVersionTwo) {
  // The first field is no hash, so the URL is tried as version 2, whose error wins.
  auto r = testing::fetch(*client_, "/some/path:0:10:5", {{0, 9}});
  ASSERT_FALSE(r.ok());
  // Version 2 fails as well, because '/' and ':' lie outside its base64 alphabet.
  EXPECT_TRUE(r.error().is<ClientError::InvalidArguments>()) << r.error().debug();
}

TEST(MemoryFetchUrlTest, VersionOneFieldsAndRefusals) {
  const core::DataHash h = testing::hash_of(42);
  auto ok = memory_client::parse_fetch_url(h.hex() + ":+3:17:25");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->vorb_hash, h);
  EXPECT_EQ(ok->start, 3u);
  EXPECT_EQ(ok->end, 17u);
  EXPECT_EQ(millis_since_reference(ok->issued), 25u);
  // An issue time one second before the reference is written as 0, not as a negative or wrapped
  // number.
  EXPECT_EQ(
      memory_client::generate_fetch_url(h, 1, 2, REFERENCE_INSTANT() - std::chrono::seconds(1)),
      h.hex() + ":1:2:0");
  // The number of fields must be exactly four. In the second text the extra "x" in front is
  // refused, whereas the directory-backed client would take it as part of a path.
  for (const std::string& bad : {h.hex().substr(1) + ":1:2:3", "x:" + h.hex() + ":1:2:3",
                                 h.hex() + ":1:2", h.hex() + ":1:-2:3", h.hex() + ":1:2:"}) {
    auto r = memory_client::parse_fetch_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is<ClientError::InvalidArguments>());
  }
}

TEST_F(MemoryClientTest, ExpiredUrlIsRefusedWithoutARefresh) {
  auto strict = open(SimulationSettings{.url_expiration_ms = 0});
  // The vorb is stored first, so that a refusal can come only from the age of the URL and not from
  // missing data.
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
  // The provider had another URL ready, so a count of 0 shows that the client gave up without
  // asking for it.
  EXPECT_EQ(refreshes->load(), 0);
}

TEST_F(MemoryClientTest, VorbUploadsReplaceAndReportOnce) {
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
  // One call reports the whole vorb as the latest step, the amount so far and the total, unlike
  // the ten slices of the directory-backed client.
  EXPECT_EQ(calls, (std::vector<std::vector<std::uint64_t>>{{n, n, n}}));
  EXPECT_EQ(
      log_.at(spdlog::level::info),
      (std::vector<std::string>{"Storing VORB " + repo_.vorbs[0].hash().hex() + " in memory",
                                "VORB " + repo_.vorbs[0].hash().hex() +
                                    " successfully stored with " + std::to_string(n) + " bytes."}));

  // Later bytes under the same hash replace the entry: here the same vorb with other reserved
  // footer bytes (the 16 bytes before the footer length).
  std::vector<std::uint8_t> changed = repo_.vorbs[0].bytes;
  // The last of the 16 reserved bytes, just before the four-byte footer length; it is read back
  // below as reserved[15].
  changed[changed.size() - 5] = 0x5A;
  ASSERT_TRUE(client_
                  ->upload_vorb("default",
                                api::SerializedVorbObject{repo_.vorbs[0].hash(),
                                                          api::SharedBytes(changed), 0, true},
                                nullptr, nullptr)
                  .ok());
  auto footer = client_->vorb_footer(repo_.vorbs[0].hash());
  ASSERT_TRUE(footer.ok());
  EXPECT_EQ(footer->info.reserved[15], 0x5A);

  // Three bytes cannot hold even the four-byte footer length, so the upload itself must fail and
  // not leave the error to a later read.
  auto garbage = client_->upload_vorb(
      "default",
      api::SerializedVorbObject{testing::hash_of(9), api::SharedBytes::copy_of("abc"), 0, true},
      nullptr, nullptr);
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().is<ClientError::FormatError>());
}

TEST_F(MemoryClientTest, ShardUploadFeedsRecordsAndDedupAnswers) {
  const auto bytes = repo_.shard_bytes();
  ASSERT_TRUE(client_->upload_shard(api::SharedBytes(bytes), nullptr, nullptr).ok());
  // The first chunk of a file is eligible: the answer is the uploaded bytes unchanged.
  auto dedup =
      client_->query_for_global_dedup_shard("default", repo_.vorbs[1].footer.info.chunk_hashes[0]);
  ASSERT_TRUE(dedup.ok() && dedup->has_value());
  EXPECT_EQ(bytes_of(**dedup), bytes);

  // Records arrive before their vorbs: reconstruction names the missing vorb.
  auto recon = client_->get_reconstruction(repo_.files[1].header.file_hash, std::nullopt);
  ASSERT_FALSE(recon.ok());
  ASSERT_TRUE(recon.error().is<ClientError::VORBNotFound>());
  // Read before the next failing call, so that the list holds the reconstruction's message alone.
  EXPECT_EQ(
      log_.at(spdlog::level::err),
      std::vector<std::string>{"Unable to find vorb in memory CAS " + repo_.vorbs[1].hash().hex()});
  auto hashes = client_->get_file_chunk_hashes(repo_.files[1].header.file_hash, {{0, 1}});
  ASSERT_FALSE(hashes.ok());
  EXPECT_TRUE(hashes.error().is<ClientError::VORBNotFound>());
}

TEST_F(MemoryClientTest, ClientsDoNotShareContents) {
  testing::upload_repo(*client_, repo_);
  auto other = open();
  auto r = other->get_reconstruction(repo_.files[0].header.file_hash, std::nullopt);
  // An unknown file is a success without a value, not an error, so the check for emptiness comes
  // after the check for success.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace vek::simulation
