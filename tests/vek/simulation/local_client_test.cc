#include "vek/simulation/local_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "../client/shard_progress_log.h"
#include "cas_fixtures.h"
#include "support/temp_dir.h"
#include "vek/core/shard_names.h"
#include "vek/core/streaming_shard.h"
#include "vek/runtime/log_capture.h"
#include "vek/simulation/fetch_url.h"
#include "vek_log_capture.h"

namespace vek::simulation {
namespace {

namespace fs = std::filesystem;
using api::ClientError;
using api::FileRange;
using api::HttpRange;
using testing::TestRepo;

runtime::VekContext test_context() {
  return runtime::VekContext{nullptr, std::make_shared<const config::VekConfig>(), nullptr};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_text(p);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

class LocalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = TestRepo::make();
    client_ = open();
    ASSERT_TRUE(client_);
  }

  fs::path base() const { return dir_.path() / "vek" / "vorbs"; }

  std::shared_ptr<LocalClient> open(const SimulationSettings& settings = {}) {
    auto c = LocalClient::create(base(), test_context(), settings);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
    return c.ok() ? *c : nullptr;
  }

  vek::testing::LogCapture quiet_runtime_log_;
  testing::VekLogCapture quiet_;
  test_support::TempDir dir_{"vek-local-cas"};
  TestRepo repo_;
  std::shared_ptr<LocalClient> client_;
};

TEST_F(LocalClientTest, UploadsLandUnderTheBaseDirectory) {
  testing::upload_repo(*client_, repo_);
  const fs::path b = fs::canonical(base());
  EXPECT_EQ(client_->base_dir(), b);
  for (const auto& v : repo_.vorbs) {
    const fs::path file = b / "vorbs" / ("default." + v.hash().hex());
    ASSERT_TRUE(fs::exists(file)) << file;
    // Stored whole, with its footer, whether or not the upload carried one.
    EXPECT_EQ(read_bytes(file), v.bytes);
  }
  std::size_t shards = 0;
  for (const auto& e : fs::directory_iterator(b / "shards")) {
    if (e.path().extension() == ".mdb") ++shards;
  }
  EXPECT_EQ(shards, 1u);
  EXPECT_TRUE(fs::exists(b / kDedupDbFileName));
}

TEST_F(LocalClientTest, DownloadsRebuildEveryFileAndEveryRange) {
  testing::upload_repo(*client_, repo_);
  for (std::size_t i = 0; i < repo_.files.size(); ++i) {
    const auto& hash = repo_.files[i].header.file_hash;
    const auto& data = repo_.file_data[i];
    auto whole = testing::read_file_v2(*client_, hash);
    ASSERT_TRUE(whole.has_value()) << i;
    EXPECT_EQ(*whole, data) << i;

    auto v1 = client_->get_reconstruction_v1(hash, std::nullopt);
    ASSERT_TRUE(v1.ok());
    ASSERT_TRUE(v1->has_value());
    EXPECT_EQ(testing::read_file_v1(**v1, *client_), data) << i;
  }
  // Ranges of the file spanning two vorbs: inside a chunk, across terms, to the end, past it.
  const auto& hash = repo_.files[0].header.file_hash;
  const auto& data = repo_.file_data[0];
  const std::uint64_t size = data.size();
  for (FileRange r : std::vector<FileRange>{
           {0, 1}, {5, 6}, {99, 101}, {130, 700}, {387, 388}, {size - 1, size}, {10, size + 50}}) {
    auto got = testing::read_file_v2(*client_, hash, r);
    ASSERT_TRUE(got.has_value()) << r.debug();
    const std::uint64_t end = std::min(r.end, size);
    EXPECT_EQ(*got, std::vector<std::uint8_t>(data.begin() + r.start, data.begin() + end))
        << r.debug();
  }
  EXPECT_FALSE(testing::read_file_v2(*client_, hash, FileRange{size, size + 1}).has_value());
}

TEST_F(LocalClientTest, EverythingPersistsAcrossReopen) {
  testing::upload_repo(*client_, repo_);
  const fs::path db = client_->db_path();
  client_.reset();
  EXPECT_FALSE(db_cache_holds(db));

  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto got = testing::read_file_v2(*reopened, repo_.files[0].header.file_hash);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, repo_.file_data[0]);
  auto info = reopened->get_file_reconstruction_info(repo_.files[1].header.file_hash);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->first, repo_.files[1]);
  EXPECT_TRUE((*info)->second.has_value());
  // The first chunk of a file is eligible for global dedup.
  auto dedup =
      reopened->query_for_global_dedup_shard("default", repo_.vorbs[0].footer.info.chunk_hashes[0]);
  ASSERT_TRUE(dedup.ok());
  ASSERT_TRUE(dedup->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*dedup)->span().begin(), (*dedup)->span().end()),
            read_bytes(reopened->shard_dir() / core::shard_file_name(*(*info)->second)));
}

TEST_F(LocalClientTest, TwoClientsOnOneDirectoryShareTheDatabase) {
  auto second = open();
  ASSERT_TRUE(second);
  testing::upload_repo(*client_, repo_);
  // The second client's shard manager never saw the upload; the database answers for it.
  auto got = testing::read_file_v2(*second, repo_.files[1].header.file_hash);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, repo_.file_data[1]);
  const fs::path db = client_->db_path();
  client_.reset();
  EXPECT_TRUE(db_cache_holds(db));
  second.reset();
  EXPECT_FALSE(db_cache_holds(db));
}

TEST_F(LocalClientTest, VersionOneFetchInfoCarriesTheExclusiveEndInTheUrl) {
  testing::upload_repo(*client_, repo_);
  auto v1 = client_->get_reconstruction_v1(repo_.files[3].header.file_hash, std::nullopt);
  ASSERT_TRUE(v1.ok());
  ASSERT_TRUE(v1->has_value());
  const auto& infos = (*v1)->fetch_info.at(repo_.vorbs[2].hash());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].url_range, (HttpRange{0, 999}));
  auto parsed = local_client::parse_fetch_url(infos[0].url);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->path, client_->vorb_path(repo_.vorbs[2].hash()).string());
  EXPECT_EQ(parsed->start, 0u);
  EXPECT_EQ(parsed->end, 1000u);
  EXPECT_EQ(infos[0].url.substr(0, parsed->path.size() + 7), parsed->path + ":0:1000");
}

TEST(LocalFetchUrlTest, OnlyTheLastThreeColonsSeparateFields) {
  const std::string path = "/data/a:b/c::d/default.x";
  auto ok = local_client::parse_fetch_url(path + ":+10:20:0");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->path, path);
  EXPECT_EQ(ok->start, 10u);
  EXPECT_EQ(ok->end, 20u);
  EXPECT_EQ(millis_since_reference(ok->issued), 0u);
  auto written = local_client::parse_fetch_url(
      local_client::generate_fetch_url(path, MergedRange{api::ChunkRange{0, 1}, 7, 9},
                                       REFERENCE_INSTANT() + std::chrono::milliseconds(77)));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->path, path);
  EXPECT_EQ(millis_since_reference(written->issued), 77u);

  for (const std::string& bad :
       {path + ":-1:20:0", path + "::20:0", path + ":1:x:0", path + ":1:2:18446744073709551616",
        std::string("1:2:3"), path + ":1:2: 3", path + ":1:2"}) {
    auto r = local_client::parse_fetch_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is<ClientError::InvalidArguments>()) << bad;
  }
  // The path may be empty: four fields are there.
  EXPECT_TRUE(local_client::parse_fetch_url(":1:2:3").ok());
}

TEST_F(LocalClientTest, TermReadsTakeTheProviderRangesAndRefuseBadOnes) {
  testing::upload_repo(*client_, repo_);
  const auto& v = repo_.vorbs[0];  // chunks 100, 37, 250, ...: chunk 1 stored at [108, 153)
  const std::string v1_url =
      client_->vorb_path(v.hash()).string() +
      ":0:5:" + std::to_string(millis_since_reference(std::chrono::steady_clock::now()));
  std::vector<std::uint64_t> progress;
  auto cb =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
            progress = {a, b, c};
          });
  // The numbers inside the URL are not used; the provider's ranges are.
  auto term = testing::fetch(*client_, v1_url, {{108, 152}, {0, 107}}, cb);
  ASSERT_TRUE(term.ok()) << term.error().to_string();
  std::vector<std::uint8_t> expected = v.data(1, 2);
  auto first = v.data(0, 1);
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_EQ(std::vector<std::uint8_t>(term->data.span().begin(), term->data.span().end()),
            expected);
  EXPECT_EQ(term->chunk_offsets, (std::vector<std::uint32_t>{0, 37, 137}));
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{153, 153, 153}));

  const std::string v2_url = generate_v2_fetch_url(v.hash(), {}, std::chrono::steady_clock::now());
  const std::uint64_t size = v.bytes.size();
  struct Case {
    const char* what;
    std::string url;
    std::vector<HttpRange> ranges;
    std::function<bool(const ClientError&)> expected;
  };
  const std::vector<Case> cases = {
      {"past the end of the file",
       v2_url,
       {{108, size}},
       [](const ClientError& e) { return e.is<ClientError::IOError>(); }},
      {"end before start",
       v2_url,
       {{108, 100}},
       [](const ClientError& e) { return e.is<ClientError::InvalidRange>(); }},
      {"not on chunk boundaries",
       v2_url,
       {{10, 19}},
       [](const ClientError& e) { return e.is<ClientError::FormatError>(); }},
      {"neither URL form",
       "no-colons-here",
       {{0, 107}},
       [](const ClientError& e) { return e.is<ClientError::InvalidArguments>(); }},
      {"missing vorb file",
       generate_v2_fetch_url(testing::hash_of(5), {}, std::chrono::steady_clock::now()),
       {{0, 107}},
       [](const ClientError& e) {
         const auto* nf = e.get_if<ClientError::VORBNotFound>();
         return nf != nullptr && nf->hash.is_zero();
       }},
  };
  for (const Case& c : cases) {
    auto r = testing::fetch(*client_, c.url, c.ranges);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(c.expected(r.error())) << c.what << ": " << r.error().debug();
  }
  // An empty range (end one byte before start) reads nothing.
  auto empty = testing::fetch(*client_, v2_url, {{108, 107}});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.empty());
}

TEST_F(LocalClientTest, ExpiredUrlIsRefreshedOnceThenRefused) {
  testing::upload_repo(*client_, repo_);
  auto strict = open(SimulationSettings{.url_expiration_ms = 0});
  ASSERT_TRUE(strict);
  const auto& v = repo_.vorbs[0];
  // Issued at the reference instant; at least a millisecond old once the reference is 2 ms
  // behind (a bounded wait: the clock moves on).
  const std::string old_url = generate_v2_fetch_url(v.hash(), {}, REFERENCE_INSTANT());
  for (int i = 0; i < 1000 && age_millis(REFERENCE_INSTANT()) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(age_millis(REFERENCE_INSTANT()), 2u);
  // Issued ahead of now: age 0.
  const std::string fresh_url =
      generate_v2_fetch_url(v.hash(), {}, std::chrono::steady_clock::now() + std::chrono::hours(1));

  auto refreshes = std::make_shared<std::atomic<int>>(0);
  auto ok = strict->get_file_term_data(
      std::make_unique<testing::ScriptedProvider>(old_url, std::vector<HttpRange>{{0, 107}},
                                                  refreshes, fresh_url),
      nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(refreshes->load(), 1);

  auto still_old =
      strict->get_file_term_data(std::make_unique<testing::ScriptedProvider>(
                                     old_url, std::vector<HttpRange>{{0, 107}}, refreshes),
                                 nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(still_old.ok());
  EXPECT_TRUE(still_old.error().is<ClientError::PresignedUrlExpirationError>());
  EXPECT_EQ(refreshes->load(), 2);
}

TEST_F(LocalClientTest, SmallMultiRangeFetchesSplitAVorbsRanges) {
  testing::upload_repo(*client_, repo_);
  auto split = open(SimulationSettings{.ranges_per_fetch = 1});
  ASSERT_TRUE(split);
  // File 0 reads vorb b's chunks [1, 3) only; vorb a's chunks merge into one range. Reading the
  // whole file through single-range URLs still rebuilds it.
  auto got = testing::read_file_v2(*split, repo_.files[0].header.file_hash);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, repo_.file_data[0]);
  auto answer = split->get_reconstruction(repo_.files[0].header.file_hash, std::nullopt);
  ASSERT_TRUE(answer.ok() && answer->has_value());
  for (const auto& [vorb, fetches] : (*answer)->vorbs) {
    for (const auto& f : fetches) EXPECT_EQ(f.ranges.size(), 1u);
  }
}

TEST_F(LocalClientTest, VorbUploadWritesInTenSlicesAndMarksTheFile) {
  const core::DataHash hash = testing::hash_of(77);
  const fs::path path = client_->vorb_path(hash);
  std::ofstream(fs::path(path) += ".gctag") << "x";
  std::vector<std::vector<std::uint64_t>> calls;
  auto cb =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
            calls.push_back({a, b, c});
          });
  testing::VekLogCapture log;
  auto n = client_->upload_vorb(
      "default", api::SerializedVorbObject{hash, api::SharedBytes::copy_of("abcde"), 0, true}, cb,
      nullptr);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, 5u);
  ASSERT_EQ(calls.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(calls[k][0], k % 2) << k;
    EXPECT_EQ(calls[k][1], (k + 1) / 2) << k;
    EXPECT_EQ(calls[k][2], 5u);
  }
  EXPECT_EQ(read_text(path), "abcde");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_FALSE(fs::exists(fs::path(path) += ".gctag"));
  const std::string tags = read_text(fs::path(path) += ".tagset");
  EXPECT_TRUE(tags.starts_with(R"([["last-upload",")")) << tags;
  EXPECT_TRUE(tags.ends_with(R"("]])")) << tags;
  const auto info = log.at(spdlog::level::info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Writing VORB " + hash.hex() + " to local path " + core::quoted_path(path));
  EXPECT_EQ(info[1], core::quoted_path(path) + " successfully written with 5 bytes.");

  // A second upload of the same vorb replaces the read-only file.
  auto again = client_->upload_vorb(
      "default", api::SerializedVorbObject{hash, api::SharedBytes::copy_of("xyz"), 0, true},
      nullptr, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(read_text(path), "xyz");
}

TEST_F(LocalClientTest, VorbWithAWrongDeclaredHashIsRefusedAndNotWritten) {
  auto serialized = repo_.serialized(0, false);
  const core::DataHash declared = testing::hash_of(5);
  serialized.hash = declared;
  auto r = client_->upload_vorb("default", serialized, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ClientError::Other>());
  EXPECT_EQ(r.error().to_string(), "VORB hash mismatch: expected " + declared.hex() + ", got " +
                                       repo_.vorbs[0].hash().hex());
  EXPECT_FALSE(fs::exists(client_->vorb_path(declared)));
}

TEST_F(LocalClientTest, ShardUploadTwiceKeepsOneFileAndItsDatabaseEntries) {
  const auto bytes = repo_.shard_bytes();
  std::ofstream(client_->shard_dir() / "marker") << "";
  for (int i = 0; i < 2; ++i) {
    vek::client::testing::ShardProgressLog progress;
    auto r = client_->upload_shard(api::SharedBytes(bytes), nullptr, progress.callback());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The whole shard counts as sent, then the upload is reported done.
    EXPECT_EQ(progress.lines(),
              (std::vector<std::string>{"sent " + std::to_string(bytes.size()), "Result"}));
  }
  std::vector<fs::path> shards;
  for (const auto& e : fs::directory_iterator(client_->shard_dir())) {
    if (e.path().extension() == ".mdb") shards.push_back(e.path());
  }
  ASSERT_EQ(shards.size(), 1u);
  const auto shard_hash = core::parse_shard_filename(shards[0]);
  ASSERT_TRUE(shard_hash.has_value());
  EXPECT_EQ(core::compute_data_hash(read_bytes(shards[0])), *shard_hash);
  EXPECT_TRUE(fs::exists(LocalClient::tag_set_shard_path(client_->shard_dir(), *shard_hash)));
  for (const auto& f : repo_.files) {
    auto info = client_->get_file_reconstruction_info(f.header.file_hash);
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->first, f);
    EXPECT_EQ((*info)->second, shard_hash);
  }
}

TEST_F(LocalClientTest, ShardOfFileRecordsWithoutVerificationAndNoVorbsIsAccepted) {
  auto r = client_->upload_shard(api::SharedBytes(repo_.shard_bytes(false)), nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto info = client_->get_file_reconstruction_info(repo_.files[1].header.file_hash);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->first, repo_.files[1]);

  vek::client::testing::ShardProgressLog progress;
  auto bad = client_->upload_shard(api::SharedBytes::copy_of("not a shard"), nullptr,
                                   progress.callback());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<ClientError::FormatError>()) << bad.error().debug();
  EXPECT_TRUE(progress.lines().empty());
}

TEST_F(LocalClientTest, DedupAnswersStoredBytesOrAnExpiringVorbSubset) {
  testing::upload_repo(*client_, repo_);
  const core::DataHash chunk = repo_.vorbs[1].footer.info.chunk_hashes[0];
  auto plain = client_->query_for_global_dedup_shard("default", chunk);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain->has_value());
  auto none = client_->query_for_global_dedup_shard("default", testing::hash_of(123));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto expiring = open(SimulationSettings{.dedup_shard_expiry_s = 3600});
  ASSERT_TRUE(expiring);
  auto subset = expiring->query_for_global_dedup_shard("default", chunk);
  ASSERT_TRUE(subset.ok());
  ASSERT_TRUE(subset->has_value());
  core::SliceReader reader((*subset)->span());
  auto shard = core::MDBMinimalShard::from_reader(reader, true, true);
  ASSERT_TRUE(shard.ok()) << shard.error().to_string();
  EXPECT_TRUE(shard->files().empty());
  EXPECT_EQ(shard->vorbs().size(), repo_.vorbs.size());
}

TEST_F(LocalClientTest, ChunkHashesOfAStoredFile) {
  testing::upload_repo(*client_, repo_);
  const auto& file = repo_.files[0];
  auto r = client_->get_file_chunk_hashes(file.header.file_hash, {{0, 1}});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->file_size, repo_.file_data[0].size());
  EXPECT_EQ(r->total_chunks, 3u + 2u + 3u + 1u);
  ASSERT_EQ(r->windows.size(), 1u);
  EXPECT_EQ(r->windows[0].dirty_byte_range.start, 0u);

  // A vorb file gone from the directory.
  fs::remove(client_->vorb_path(repo_.vorbs[1].hash()));
  testing::VekLogCapture log;
  auto missing = client_->get_file_chunk_hashes(file.header.file_hash, {{0, 1}});
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.error().is<ClientError::VORBNotFound>());
  EXPECT_EQ(missing.error().get_if<ClientError::VORBNotFound>()->hash, repo_.vorbs[1].hash());
  EXPECT_EQ(log.at(spdlog::level::err),
            std::vector<std::string>{"Unable to find vorb in local CAS " +
                                     core::quoted_path(client_->vorb_path(repo_.vorbs[1].hash()))});
  log.clear();
  auto recon = client_->get_reconstruction(file.header.file_hash, std::nullopt);
  ASSERT_FALSE(recon.ok());
  EXPECT_TRUE(recon.error().is<ClientError::VORBNotFound>());
  EXPECT_EQ(log.at(spdlog::level::err),
            std::vector<std::string>{"Unable to find file in local CAS " +
                                     core::quoted_path(client_->vorb_path(repo_.vorbs[1].hash()))});
}

TEST_F(LocalClientTest, UnknownFilesAreAbsentNotErrors) {
  const core::DataHash unknown = testing::hash_of(31337);
  auto info = client_->get_file_reconstruction_info(unknown);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->has_value());
  auto recon = client_->get_reconstruction(unknown, std::nullopt);
  ASSERT_TRUE(recon.ok());
  EXPECT_FALSE(recon->has_value());
  auto hashes = client_->get_file_chunk_hashes(unknown, {{0, 1}});
  ASSERT_FALSE(hashes.ok());
  ASSERT_TRUE(hashes.error().is<ClientError::FileNotFound>());
  EXPECT_EQ(hashes.error().get_if<ClientError::FileNotFound>()->hash, unknown);
  EXPECT_EQ(client_->transfer_telemetry(), nullptr);

  testing::upload_repo(*client_, repo_);
  auto batch = client_->batch_get_reconstruction(
      {unknown, repo_.files[1].header.file_hash, repo_.files[3].header.file_hash});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->files.size(), 2u);
  EXPECT_FALSE(batch->files.contains(unknown));
  EXPECT_EQ(batch->files.at(repo_.files[1].header.file_hash).size(), 1u);
  EXPECT_TRUE(batch->fetch_info.contains(repo_.vorbs[1].hash()));
}

TEST_F(LocalClientTest, PermitsComeFromTheUploadController) {
  auto down = client_->acquire_download_permit();
  ASSERT_TRUE(down.ok());
  auto up = client_->acquire_upload_permit();
  ASSERT_TRUE(up.ok());
  EXPECT_NE(down->get(), nullptr);
  EXPECT_NE(up->get(), nullptr);
}

TEST(LocalClientCreateTest, BadBaseDirectoriesAreIOErrors) {
  test_support::TempDir dir("vek-local-cas");
  auto empty = LocalClient::create("", test_context());
  ASSERT_FALSE(empty.ok());
  ASSERT_TRUE(empty.error().is<ClientError::IOError>());
  EXPECT_EQ(empty.error().source(), "cannot make an empty path absolute");

  std::ofstream(dir.path() / "file") << "x";
  auto under_file = LocalClient::create(dir.path() / "file" / "vek", test_context());
  ASSERT_FALSE(under_file.ok());
  EXPECT_TRUE(under_file.error().is<ClientError::IOError>()) << under_file.error().debug();
}

TEST_F(LocalClientTest, ConcurrentDownloadsAndUploadsOnOneClient) {
  testing::upload_repo(*client_, repo_);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % repo_.files.size();
        auto got = testing::read_file_v2(*client_, repo_.files[i].header.file_hash);
        if (!got || *got != repo_.file_data[i]) ++failures;
        auto up = client_->upload_vorb("default", repo_.serialized(i % repo_.vorbs.size(), true),
                                       nullptr, nullptr);
        if (!up.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vek::simulation
