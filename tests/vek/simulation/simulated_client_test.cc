// What the local-directory and the in-memory CAS clients must answer alike, run on both.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "../client/shard_progress_log.h"
#include "cas_fixtures.h"
#include "support/temp_dir.h"
#include "vek/core/streaming_shard.h"
#include "vek/runtime/log_capture.h"
#include "vek/simulation/fetch_url.h"
#include "vek/simulation/local_client.h"
#include "vek/simulation/memory_client.h"
#include "vek_log_capture.h"

namespace vek::simulation {
namespace {

using api::ClientError;
using api::FileRange;
using api::HttpRange;
using testing::bytes_of;
using testing::TestRepo;

// How each client names a vorb in its version 1 URLs and reports a vorb it cannot find there.
template <typename C>
struct Backend;

// The local client builds its version 1 URLs from the path of the vorb's file.
template <>
struct Backend<LocalClient> {
  static std::string v1_url(LocalClient& client, const core::DataHash& vorb, std::uint64_t start,
                            std::uint64_t end, Instant issued) {
    // The chunk range {0, 1} only fills the struct; callers choose the byte range.
    return local_client::generate_fetch_url(client.vorb_path(vorb),
                                            MergedRange{api::ChunkRange{0, 1}, start, end}, issued);
  }
  static std::string v1_location(LocalClient& client, const core::DataHash& vorb) {
    return client.vorb_path(vorb).string();
  }
  // A term read only knows the vorb's path: the hash it reports is empty.
  static core::DataHash missing_in_term_read(const core::DataHash&) { return core::DataHash(); }
  // Records name the shard file that holds them.
  static constexpr bool kRecordsNameTheirShard = true;
  // Whether anything of the vorb is kept where the client stores its vorbs.
  static bool holds_vorb_bytes(LocalClient& client, const core::DataHash& vorb) {
    // Looks at the directory itself rather than asking the client, so a leftover file would be
    // noticed even if the client did not report it. The name must match the "default" prefix that
    // the uploads use.
    return std::filesystem::exists(client.vorb_dir() / ("default." + vorb.hex()));
  }
};

// The in-memory client puts the vorb's hash in its version 1 URLs, so a failed term read can
// report which vorb was missing.
template <>
struct Backend<MemoryClient> {
  static std::string v1_url(MemoryClient&, const core::DataHash& vorb, std::uint64_t start,
                            std::uint64_t end, Instant issued) {
    return memory_client::generate_fetch_url(vorb, start, end, issued);
  }
  static std::string v1_location(MemoryClient&, const core::DataHash& vorb) { return vorb.hex(); }
  static core::DataHash missing_in_term_read(const core::DataHash& vorb) { return vorb; }
  static constexpr bool kRecordsNameTheirShard = false;
  static bool holds_vorb_bytes(MemoryClient& client, const core::DataHash& vorb) {
    // There is no directory to inspect here, so a footer that can be read stands for stored bytes.
    return client.vorb_footer(vorb).ok();
  }
};

// Runs each test against a fresh client and a freshly made repo. What the two clients do
// differently is reached through B, so test bodies hold no branches on the client type.
template <typename C>
class SimulatedClientTest : public ::testing::Test {
 protected:
  using B = Backend<C>;

  void SetUp() override {
    repo_ = TestRepo::make();
    client_ = open();
    ASSERT_TRUE(client_);
  }

  // A second local client on the same directory sees the first one's uploads; tests that need
  // other settings upload to the client they open, which suits both backends.
  std::shared_ptr<C> open(const SimulationSettings& settings = {}) {
    // The lambda is called at once. Because C is a template parameter, the branch not taken is
    // discarded and only the matching create call decides the return type.
    auto c = [&] {
      if constexpr (std::is_same_v<C, LocalClient>) {
        return LocalClient::create(dir_.path() / "vek" / "vorbs", testing::client_context(),
                                   settings);
      } else {
        return MemoryClient::create(testing::client_context(), settings);
      }
    }();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
    // Null tells the caller that creation failed, so tests that open their own client assert on
    // the pointer before using it.
    return c.ok() ? *c : nullptr;
  }

  // Members are destroyed in reverse order: client_ goes first, while the directory and both log
  // captures still exist. Keep the captures above it so they also cover its shutdown.
  vek::testing::LogCapture quiet_runtime_log_;
  testing::VekLogCapture quiet_;
  test_support::TempDir dir_{"vek-sim-cas"};
  TestRepo repo_;
  std::shared_ptr<C> client_;
};

using Clients = ::testing::Types<LocalClient, MemoryClient>;
// Each test below is compiled once per client. Fixture members need this-> and member templates
// need the template keyword, because their types depend on the client type.
TYPED_TEST_SUITE(SimulatedClientTest, Clients);

TYPED_TEST(SimulatedClientTest, UnknownFilesAreAbsentNotErrors) {
  auto& client = *this->client_;
  const core::DataHash unknown = testing::hash_of(31337);
  auto info = client.get_file_reconstruction_info(unknown);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->has_value());
  // An unknown file is a successful call with no value, with or without a byte range. A batch
  // leaves it out.
  auto v2 = client.get_reconstruction(unknown, std::nullopt);
  ASSERT_TRUE(v2.ok());
  EXPECT_FALSE(v2->has_value());
  auto v1 = client.get_reconstruction_v1(unknown, FileRange{0, 10});
  ASSERT_TRUE(v1.ok());
  EXPECT_FALSE(v1->has_value());
  auto batch = client.batch_get_reconstruction({unknown});
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(batch->files.empty());
  // Chunk hashes are the exception: here an unknown file is an error that names the hash.
  auto hashes = client.get_file_chunk_hashes(unknown, {{0, 1}});
  ASSERT_FALSE(hashes.ok());
  ASSERT_TRUE(hashes.error().template is<ClientError::FileNotFound>());
  EXPECT_EQ(hashes.error().template get_if<ClientError::FileNotFound>()->hash, unknown);
  // The repo exists but was not uploaded, so even the hash of one of its vorbs finds nothing.
  auto dedup = client.query_for_global_dedup_shard("default", this->repo_.vorbs[0].hash());
  ASSERT_TRUE(dedup.ok());
  EXPECT_FALSE(dedup->has_value());
  EXPECT_EQ(client.transfer_telemetry(), nullptr);
}

TYPED_TEST(SimulatedClientTest, UploadsReadBackThroughBothAnswerVersions) {
  auto& client = *this->client_;
  const TestRepo& repo = this->repo_;
  testing::upload_repo(client, repo);
  for (std::size_t i = 0; i < repo.files.size(); ++i) {
    const auto& hash = repo.files[i].header.file_hash;
    auto info = client.get_file_reconstruction_info(hash);
    ASSERT_TRUE(info.ok() && info->has_value());
    EXPECT_EQ((*info)->first, repo.files[i]);
    // The second half of the pair is optional, and whether it is filled is one of the differences
    // listed in Backend.
    EXPECT_EQ((*info)->second.has_value(), TestFixture::B::kRecordsNameTheirShard);

    // The same bytes must come back through version 2 and version 1 answers, which use different
    // URL forms.
    EXPECT_EQ(testing::read_file_v2(client, hash), repo.file_data[i]) << i;
    auto v1 = client.get_reconstruction_v1(hash, std::nullopt);
    ASSERT_TRUE(v1.ok() && v1->has_value());
    EXPECT_EQ(testing::read_file_v1(**v1, client), repo.file_data[i]) << i;
  }
  // Ranges of the file spanning two vorbs: inside a chunk, across terms, to the end, past it.
  const auto& hash = repo.files[0].header.file_hash;
  const auto& data = repo.file_data[0];
  const std::uint64_t size = data.size();
  for (FileRange r : std::vector<FileRange>{{0, 1},
                                            {5, 6},
                                            {99, 101},
                                            {101, 140},
                                            {130, 700},
                                            {387, 388},
                                            {size - 1, size},
                                            {size - 3, size + 9},
                                            {10, size + 50}}) {
    auto got = testing::read_file_v2(client, hash, r);
    ASSERT_TRUE(got.has_value()) << r.debug();
    // Only the end is clamped, so {size - 3, size + 9} expects 3 bytes. Each start in the list
    // must stay below the file size for the iterator pair to be valid.
    const std::uint64_t end = std::min(r.end, size);
    EXPECT_EQ(*got, std::vector<std::uint8_t>(data.begin() + r.start, data.begin() + end))
        << r.debug();
  }
  // A range that starts exactly at the end gives no answer at all, rather than an empty one.
  EXPECT_FALSE(testing::read_file_v2(client, hash, FileRange{size, size + 1}).has_value());
}

TYPED_TEST(SimulatedClientTest, BatchesHoldTheKnownFilesAndEveryFetchInfo) {
  auto& client = *this->client_;
  const TestRepo& repo = this->repo_;
  testing::upload_repo(client, repo);
  const core::DataHash unknown = testing::hash_of(31337);
  // The unknown hash comes first to show that it does not stop the files after it from being
  // answered.
  auto batch = client.batch_get_reconstruction(
      {unknown, repo.files[1].header.file_hash, repo.files[3].header.file_hash});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->files.size(), 2u);
  EXPECT_FALSE(batch->files.contains(unknown));
  EXPECT_EQ(batch->files.at(repo.files[1].header.file_hash).size(), 1u);
  EXPECT_TRUE(batch->fetch_info.contains(repo.vorbs[1].hash()));

  auto both = client.batch_get_reconstruction(
      {repo.files[0].header.file_hash, repo.files[1].header.file_hash});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->files.size(), 2u);
  // Both files read vorb b: its fetch infos from both are kept.
  EXPECT_EQ(both->fetch_info.at(repo.vorbs[1].hash()).size(), 2u);
}

TYPED_TEST(SimulatedClientTest, VersionOneFetchInfoCarriesTheExclusiveEndInTheUrl) {
  auto& client = *this->client_;
  const TestRepo& repo = this->repo_;
  testing::upload_repo(client, repo);
  auto v1 = client.get_reconstruction_v1(repo.files[3].header.file_hash, std::nullopt);
  ASSERT_TRUE(v1.ok() && v1->has_value());
  const auto& infos = (*v1)->fetch_info.at(repo.vorbs[2].hash());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].url_range, (HttpRange{0, 999}));
  // The URL ends with the exclusive 1000, although the HTTP range beside it says 999. Only the
  // start of the URL is compared, so the part after the last colon is left open.
  const std::string prefix = TestFixture::B::v1_location(client, repo.vorbs[2].hash()) + ":0:1000:";
  EXPECT_TRUE(infos[0].url.starts_with(prefix)) << infos[0].url;
}

// Bytes that arrive with their footer are stored only under the hash their footer names: a
// footer that names another vorb is refused like a computed hash that differs, and so are bytes
// that are no vorb at all; nothing is stored either time.
TYPED_TEST(SimulatedClientTest, FooterNamingAnotherVorbIsRefused) {
  using B = typename TestFixture::B;
  auto& client = *this->client_;
  const TestRepo& repo = this->repo_;
  // hash() returns by value; binding the result to a const reference keeps it alive until the end
  // of the test.
  const core::DataHash& declared = repo.vorbs[0].hash();
  // Takes the bytes and footer of vorb 1, then replaces the declared hash with that of vorb 0. The
  // bytes are a valid vorb, so the mismatch of names is the one thing wrong.
  auto other = repo.serialized(1, true);
  other.hash = declared;
  auto refused = client.upload_vorb("default", other, nullptr, nullptr);
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.error().template is<ClientError::Other>());
  EXPECT_EQ(refused.error().to_string(),
            ClientError::other("VORB hash mismatch: expected " + declared.hex() + ", got " +
                               repo.vorbs[1].hash().hex())
                .to_string());
  // The storage is checked directly and then through the client, since a refused upload must leave
  // no trace in either.
  EXPECT_FALSE(B::holds_vorb_bytes(client, declared));
  auto footer = client.vorb_footer(declared);
  ASSERT_FALSE(footer.ok());
  EXPECT_TRUE(footer.error().template is<ClientError::VORBNotFound>());

  // Three bytes cannot hold a footer, though the last field says that one is included.
  auto garbage = client.upload_vorb(
      "default", api::SerializedVorbObject{declared, api::SharedBytes::copy_of("abc"), 0, true},
      nullptr, nullptr);
  ASSERT_FALSE(garbage.ok());
  EXPECT_FALSE(B::holds_vorb_bytes(client, declared));
}

TYPED_TEST(SimulatedClientTest, TermReadsTakeTheProviderRangesAndRefuseBadOnes) {
  using B = typename TestFixture::B;
  auto& client = *this->client_;
  testing::upload_repo(client, this->repo_);
  const auto& v = this->repo_.vorbs[0];  // chunks 100, 37, 250, ...: chunk 1 stored at [108, 153)
  const Instant now = std::chrono::steady_clock::now();
  const std::string v1_url = B::v1_url(client, v.hash(), 0, 5, now);
  std::vector<std::uint64_t> progress;
  auto cb =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
            // Each call overwrites the last, so after the fetch only the final report is left to
            // compare.
            progress = {a, b, c};
          });
  // The numbers inside the URL are not used; the provider's ranges are.
  auto term = testing::fetch(client, v1_url, {{108, 152}, {0, 107}}, cb);
  ASSERT_TRUE(term.ok()) << term.error().to_string();
  // The result follows the order of the ranges, not of the vorb: chunk 1 with its 37 bytes, then
  // chunk 0 with 100, hence the offsets 0, 37 and 137.
  std::vector<std::uint8_t> expected = v.data(1, 2);
  auto first = v.data(0, 1);
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_EQ(bytes_of(term->data), expected);
  EXPECT_EQ(term->chunk_offsets, (std::vector<std::uint32_t>{0, 37, 137}));
  // Progress counts stored bytes with their headers. The ends are inclusive, so the ranges hold 45
  // and 108 bytes, 153 together.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{153, 153, 153}));

  const std::string v2_url = generate_v2_fetch_url(v.hash(), {}, now);
  const std::uint64_t size = v.bytes.size();
  const core::DataHash absent = testing::hash_of(5);
  const auto is_missing = [&](const ClientError& e) {
    const auto* nf = e.get_if<ClientError::VORBNotFound>();
    // What counts as the right hash depends on the client, because a local term read reports a
    // default one.
    return nf != nullptr && nf->hash == B::missing_in_term_read(absent);
  };
  struct Case {
    const char* what;
    std::string url;
    std::vector<HttpRange> ranges;
    std::function<bool(const ClientError&)> expected;
  };
  // Ends are inclusive, so an end equal to the vorb's size already asks for one byte too many. A
  // range that stays inside the vorb but starts in the middle of a chunk fails later, when its
  // bytes are decoded as chunks. Each kind of mistake has its own error type, and the two URL
  // forms must agree on it.
  const std::vector<Case> cases = {
      {"past the end of the vorb",
       v2_url,
       {{108, size}},
       [](const ClientError& e) { return e.is<ClientError::IOError>(); }},
      {"past the end of the vorb, version 1",
       v1_url,
       {{0, size}},
       [](const ClientError& e) { return e.is<ClientError::IOError>(); }},
      {"end before start",
       v2_url,
       {{108, 100}},
       [](const ClientError& e) { return e.is<ClientError::InvalidRange>(); }},
      {"not on chunk boundaries",
       v2_url,
       {{10, 19}},
       [](const ClientError& e) { return e.is<ClientError::FormatError>(); }},
      {"inside a chunk, version 1",
       v1_url,
       {{3, 9}},
       [](const ClientError& e) { return e.is<ClientError::FormatError>(); }},
      {"neither URL form",
       "no-colons-here",
       {{0, 107}},
       [](const ClientError& e) { return e.is<ClientError::InvalidArguments>(); }},
      {"missing vorb", generate_v2_fetch_url(absent, {}, now), {{0, 107}}, is_missing},
      {"missing vorb, version 1",
       B::v1_url(client, absent, 0, 1, REFERENCE_INSTANT()),
       {{0, 9}},
       is_missing},
  };
  for (const Case& c : cases) {
    auto r = testing::fetch(client, c.url, c.ranges);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(c.expected(r.error())) << c.what << ": " << r.error().debug();
  }
  // An empty range (end one byte before start) reads nothing.
  auto empty = testing::fetch(client, v2_url, {{108, 107}});
  // An end of 107 with a start of 108 gives a length of 0, which is allowed; the case above with
  // an end of 100 is refused.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.empty());
}

TYPED_TEST(SimulatedClientTest, TermReadsLongerThanOneFetchPieceJoinChunksAcrossPieces) {
  // Stored bytes are read a few hundred KiB at a time: ranges of 1.3 MB whose chunks (of an odd
  // size, so their headers fall anywhere) straddle those pieces decode like short ones.
  auto& client = *this->client_;
  // Each stored chunk takes 8 + 99,991 = 99,999 bytes, so the 13 chunks fill 1,299,987 bytes ahead
  // of the footer.
  const testing::TestVorb v = testing::make_vorb(std::vector<std::uint32_t>(13, 99'991), 4);
  auto stored =
      client.upload_vorb("default", api::SerializedVorbObject{v.hash(), api::SharedBytes(v.bytes),
                                                              13, true},
                         nullptr, nullptr);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  const std::uint64_t stored_chunk = core::kChunkHeaderSize + 99'991;
  const std::string url = generate_v2_fetch_url(v.hash(), {}, std::chrono::steady_clock::now());
  // The first range covers chunks 1 to 11, the second goes back for chunks 0 and 1. The - 1 turns
  // the exclusive chunk ends into inclusive byte ends.
  auto term = testing::fetch(client, url,
                             {{stored_chunk, 12 * stored_chunk - 1}, {0, 2 * stored_chunk - 1}});
  ASSERT_TRUE(term.ok()) << term.error().to_string();
  std::vector<std::uint8_t> expected = v.data(1, 12);
  const auto head = v.data(0, 2);
  expected.insert(expected.end(), head.begin(), head.end());
  EXPECT_EQ(bytes_of(term->data), expected);
  std::vector<std::uint32_t> offsets;
  // 11 + 2 chunks make 13 in the result, chunk 1 appearing twice. That takes 14 offsets, the last
  // being 13 * 99,991 = 1,299,883.
  for (std::uint32_t i = 0; i <= 13; ++i) offsets.push_back(i * 99'991);
  EXPECT_EQ(term->chunk_offsets, offsets);

  // A long range that runs one byte past the stored chunks ends on the footer, not on a chunk.
  auto past = testing::fetch(client, url, {{0, 13 * stored_chunk}});
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().template is<ClientError::FormatError>()) << past.error().debug();
}

TYPED_TEST(SimulatedClientTest, SmallMultiRangeFetchesSplitAVorbsRanges) {
  // The limit is fixed when a client is created, so this test opens its own.
  auto split = this->open(SimulationSettings{.ranges_per_fetch = 1});
  ASSERT_TRUE(split);
  // The upload goes to the new client, because a second in-memory client does not see what the
  // fixture's client holds.
  testing::upload_repo(*split, this->repo_);
  // File 0 reads vorb b's chunks [1, 3) only; vorb a's chunks merge into one range. Reading the
  // whole file through single-range URLs still rebuilds it.
  const auto& hash = this->repo_.files[0].header.file_hash;
  auto got = testing::read_file_v2(*split, hash);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, this->repo_.file_data[0]);
  auto answer = split->get_reconstruction(hash, std::nullopt);
  ASSERT_TRUE(answer.ok() && answer->has_value());
  for (const auto& [vorb, fetches] : (*answer)->vorbs) {
    // With a limit of 1, a vorb that needs several ranges gets several fetches instead of one
    // fetch with several ranges.
    for (const auto& f : fetches) EXPECT_EQ(f.ranges.size(), 1u);
  }
}

TYPED_TEST(SimulatedClientTest, VorbWithAWrongDeclaredHashIsRefusedAndNotStored) {
  auto& client = *this->client_;
  // These bytes come without a footer, so the client has to compute the hash from the chunks
  // before it can compare.
  auto serialized = this->repo_.serialized(0, false);
  const core::DataHash declared = testing::hash_of(5);
  serialized.hash = declared;
  auto r = client.upload_vorb("default", serialized, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().template is<ClientError::Other>());
  // The declared hash comes first in the message, the computed one second. The text is the same as
  // for a footer that names another vorb.
  EXPECT_EQ(r.error().to_string(), "VORB hash mismatch: expected " + declared.hex() + ", got " +
                                       this->repo_.vorbs[0].hash().hex());
  auto footer = client.vorb_footer(declared);
  ASSERT_FALSE(footer.ok());
  EXPECT_TRUE(footer.error().template is<ClientError::VORBNotFound>());
}

TYPED_TEST(SimulatedClientTest, ShardUploadsReportTheWholeShardOrNothing) {
  auto& client = *this->client_;
  const auto bytes = this->repo_.shard_bytes();
  vek::client::testing::ShardProgressLog progress;
  ASSERT_TRUE(client.upload_shard(api::SharedBytes(bytes), nullptr, progress.callback()).ok());
  // The whole shard counts as sent, then the upload is reported done.
  EXPECT_EQ(progress.lines(),
            (std::vector<std::string>{"sent " + std::to_string(bytes.size()), "Result"}));

  vek::client::testing::ShardProgressLog bad_progress;
  // Bytes that do not parse are refused before anything is reported, so the log has neither a sent
  // line nor a result.
  auto bad = client.upload_shard(api::SharedBytes::copy_of("not a shard"), nullptr,
                                 bad_progress.callback());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().template is<ClientError::FormatError>()) << bad.error().debug();
  EXPECT_TRUE(bad_progress.lines().empty());
}

TYPED_TEST(SimulatedClientTest, DedupAnswersStoredBytesOrAnExpiringVorbSubset) {
  const TestRepo& repo = this->repo_;
  testing::upload_repo(*this->client_, repo);
  // The first chunk of a file is eligible for global dedup.
  const core::DataHash chunk = repo.vorbs[1].footer.info.chunk_hashes[0];
  // Under default settings the test only asks that an answer exists; its contents are examined for
  // the expiring client below.
  auto plain = this->client_->query_for_global_dedup_shard("default", chunk);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain->has_value());
  auto none = this->client_->query_for_global_dedup_shard("default", testing::hash_of(123));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Expiry is a creation setting too, so the repo is uploaded again to this client before it is
  // queried.
  auto expiring = this->open(SimulationSettings{.dedup_shard_expiry_s = 3600});
  ASSERT_TRUE(expiring);
  testing::upload_repo(*expiring, repo);
  auto subset = expiring->query_for_global_dedup_shard("default", chunk);
  ASSERT_TRUE(subset.ok());
  ASSERT_TRUE(subset->has_value());
  core::SliceReader reader((*subset)->span());
  auto shard = core::MDBMinimalShard::from_reader(reader, true, true);
  ASSERT_TRUE(shard.ok()) << shard.error().to_string();
  // The expiring answer is a shard that drops the file records and still lists as many vorbs as
  // the repo has.
  EXPECT_TRUE(shard->files().empty());
  EXPECT_EQ(shard->vorbs().size(), repo.vorbs.size());
}

TYPED_TEST(SimulatedClientTest, ChunkHashesOfAStoredFile) {
  auto& client = *this->client_;
  testing::upload_repo(client, this->repo_);
  const auto& file = this->repo_.files[0];
  // Asks for one dirty range, the first byte of the file, and so expects one window, which must
  // also start at byte 0.
  auto r = client.get_file_chunk_hashes(file.header.file_hash, {{0, 1}});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->file_size, this->repo_.file_data[0].size());
  // One summand per segment of the file, 9 chunks in all, counted over the whole file and not just
  // the window.
  EXPECT_EQ(r->total_chunks, 3u + 2u + 3u + 1u);
  ASSERT_EQ(r->windows.size(), 1u);
  EXPECT_EQ(r->windows[0].dirty_byte_range.start, 0u);
}

TYPED_TEST(SimulatedClientTest, PermitsComeFromTheUploadController) {
  auto down = this->client_->acquire_download_permit();
  ASSERT_TRUE(down.ok());
  auto up = this->client_->acquire_upload_permit();
  ASSERT_TRUE(up.ok());
  EXPECT_NE(down->get(), nullptr);
  EXPECT_NE(up->get(), nullptr);
}

TYPED_TEST(SimulatedClientTest, ConcurrentDownloadsAndUploadsOnOneClient) {
  auto& client = *this->client_;
  const TestRepo& repo = this->repo_;
  testing::upload_repo(client, repo);
  // The threads only count failures and the main thread checks the total, so the counter has to be
  // atomic.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. Everything
    // else is shared by reference, which is valid because the threads are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Thread 0 starts with file 0 and thread 1 with file 1, each moving on by one per round,
        // so the threads keep returning to the same files while others upload.
        const std::size_t i = static_cast<std::size_t>(t + round) % repo.files.size();
        auto got = testing::read_file_v2(client, repo.files[i].header.file_hash);
        // The null check must come first, as a failed read leaves nothing to dereference.
        if (!got || *got != repo.file_data[i]) ++failures;
        // All vorbs were uploaded before the threads started, so each of these is a repeat and
        // must still succeed. Even values of i send the footer along, odd ones leave the client to
        // compute it.
        auto up = client.upload_vorb("default", repo.serialized(i % repo.vorbs.size(), i % 2 == 0),
                                     nullptr, nullptr);
        if (!up.ok()) ++failures;
        if (!client.upload_shard(api::SharedBytes(repo.shard_bytes()), nullptr, nullptr).ok()) {
          ++failures;
        }
      }
    });
  }
  // The counter is read after every thread has finished, so no late failure can be missed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vek::simulation
