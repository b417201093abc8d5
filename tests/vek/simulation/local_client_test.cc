/*
 * Runs the directory-backed client through uploads, reconstructions, fetches and dedup queries,
 * and checks the files it leaves as well as the values it returns. Most tests start from a fixture
 * with a fresh temporary directory, a small repository and one open client, and open further
 * clients on the same directory to check persistence and sharing. Clients on one directory use one
 * database, which stays open until the last of them is gone. The test of a failed write runs in a
 * forked child, since it changes limits that hold for a whole process.
 */
#include "vek/simulation/local_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../client/shard_progress_log.h"
#include "cas_fixtures.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"
#include "vek/core/shard_file_caches.h"
#include "vek/core/shard_names.h"
#include "vek/runtime/log_capture.h"
#include "vek/simulation/fetch_url.h"
#include "vek_log_capture.h"

namespace vek::simulation {
namespace {

namespace fs = std::filesystem;
using api::ClientError;
using api::HttpRange;
using testing::TestRepo;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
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
  // A fatal failure here keeps the test body from running, so tests may use client_ without a null
  // check.
  void SetUp() override {
    repo_ = TestRepo::make();
    client_ = open();
    ASSERT_TRUE(client_);
  }

  fs::path base() const { return dir_.path() / "vek" / "vorbs"; }

  // Each call builds a context of its own, so clients opened here share the directory but not a
  // shard file cache. A failure is recorded and gives null, which callers must assert against
  // before use.
  std::shared_ptr<LocalClient> open(const SimulationSettings& settings = {}) {
    auto c = LocalClient::create(base(), testing::client_context(), settings);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
    return c.ok() ? *c : nullptr;
  }

  vek::testing::LogCapture quiet_runtime_log_;
  testing::VekLogCapture quiet_;
  test_support::TempDir dir_{"vek-local-cas"};
  TestRepo repo_;
  // Declared last so that it is destroyed first: the client lets go of its files before dir_ is
  // destroyed, and while the log captures are still in place.
  std::shared_ptr<LocalClient> client_;
};

TEST_F(LocalClientTest, UploadsLandUnderTheBaseDirectory) {
  testing::upload_repo(*client_, repo_);
  // The client reports its base directory in resolved form, so the expected path must be resolved
  // too; otherwise a temporary directory behind a symbolic link would fail the comparison. The
  // directory has to exist for this, and SetUp has made it.
  const fs::path b = fs::canonical(base());
  EXPECT_EQ(client_->base_dir(), b);
  for (const auto& v : repo_.vorbs) {
    const fs::path file = b / "vorbs" / ("default." + v.hash().hex());
    ASSERT_TRUE(fs::exists(file)) << file;
    // Stored whole, with its footer, whether or not the upload carried one.
    EXPECT_EQ(read_bytes(file), v.bytes);
  }
  std::size_t shards = 0;
  // Only the .mdb files are counted, because an upload also leaves a tag file beside its shard.
  for (const auto& e : fs::directory_iterator(b / "shards")) {
    if (e.path().extension() == ".mdb") ++shards;
  }
  EXPECT_EQ(shards, 1u);
  EXPECT_TRUE(fs::exists(b / kDedupDbFileName));
}

// Clients built from one context load shard files into the context's one shard file cache;
// a client of another context has its own.
TEST_F(LocalClientTest, ClientsOfOneContextShareTheShardFileCache) {
  // Both clients get this one context but different directories, so what they share can come only
  // from the context.
  const runtime::VekContext context = testing::client_context();
  auto first = LocalClient::create(base(), context);
  auto second = LocalClient::create(dir_.path() / "other" / "vek" / "vorbs", context);
  ASSERT_TRUE(first.ok() && second.ok());
  // Looked up after both clients exist: the equalities below hold only if the lookup returns the
  // cache they already took and does not make a new one.
  const auto shared = core::get_shard_file_cache(*context.common);
  EXPECT_EQ((*first)->shard_manager()->shard_file_cache(), shared);
  EXPECT_EQ((*second)->shard_manager()->shard_file_cache(), shared);
  EXPECT_NE(client_->shard_manager()->shard_file_cache(), shared);
  EXPECT_EQ(core::get_sfm_cache(*context.common), core::get_sfm_cache(*context.common));

  testing::upload_repo(**first, repo_);
  ASSERT_EQ(shared->size(), 1u);
  for (const auto& e : fs::directory_iterator((*first)->shard_dir())) {
    if (e.path().extension() == ".mdb") {
      EXPECT_NE(shared->get(e.path()), nullptr);
    }
  }
  // The upload went through another context, so this cache must still be empty even though the
  // fixture's client uses the same base directory as the first one.
  EXPECT_EQ(client_->shard_manager()->shard_file_cache()->size(), 0u);
}

TEST_F(LocalClientTest, EverythingPersistsAcrossReopen) {
  testing::upload_repo(*client_, repo_);
  // Copied out while the client is alive; the path is needed after the reset.
  const fs::path db = client_->db_path();
  client_.reset();
  // Proves that the database was closed. Were it still held, the client opened next could answer
  // from the live database and the test would say nothing about what is on disk.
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
  // The second part of the reconstruction info is the hash of the shard that holds the file's
  // record. It names the shard file on disk, whose bytes the dedup answer must equal.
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
  // One client is left, so the shared database must stay open; closing it with the first client
  // would break the second. It goes only when both are gone.
  EXPECT_TRUE(db_cache_holds(db));
  second.reset();
  EXPECT_FALSE(db_cache_holds(db));
}

TEST(LocalFetchUrlTest, OnlyTheLastThreeColonsSeparateFields) {
  // Holds single and double colons, so a parser that splits from the left would cut the path
  // apart.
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

  // The last text shows the rule at work: its last three colons are the second one of "c::d" and
  // the two before 1 and 2, so the start field reads "d/default.x" and is refused as no number.
  // "1:2:3" has only two colons, one too few for four fields.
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

TEST_F(LocalClientTest, ExpiredUrlIsRefreshedOnceThenRefused) {
  testing::upload_repo(*client_, repo_);
  // With a limit of 0 ms a URL is expired from an age of 1 ms on, while age 0 still passes. This
  // client is opened on the directory that already holds the upload.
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

  // Shared because each provider is moved into the client and may be gone after the call, while
  // the count is read afterwards.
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
  // The count runs on from the first call, so 2 means one more refresh before the refusal. A URL
  // that is still expired after its refresh must not set off another, or the client could loop.
  EXPECT_EQ(refreshes->load(), 2);
}

TEST_F(LocalClientTest, VorbUploadWritesInTenSlicesAndMarksTheFile) {
  // Bytes with their footer are written as they are: a vorb of three 1-byte chunks is 243
  // bytes, whose tenths are 24 or 25 bytes long.
  const testing::TestVorb vorb = testing::make_vorb({1, 1, 1});
  const core::DataHash hash = vorb.hash();
  const std::uint64_t n = vorb.bytes.size();
  ASSERT_EQ(n, 243u);
  const fs::path path = client_->vorb_path(hash);
  // A copy of the path is extended because += changes its left side. The mark set here must be
  // gone after the upload, as checked further down.
  std::ofstream(fs::path(path) += ".gctag") << "x";
  std::vector<std::vector<std::uint64_t>> calls;
  auto cb =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
            calls.push_back({a, b, c});
          });
  // Opened after the client was created, so that the two messages counted below come from this
  // upload alone.
  testing::VekLogCapture log;
  auto written = client_->upload_vorb(
      "default", api::SerializedVorbObject{hash, api::SharedBytes(vorb.bytes), 3, true}, cb,
      nullptr);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, n);
  ASSERT_EQ(calls.size(), 10u);
  for (std::uint64_t k = 0; k < 10; ++k) {
    // Slice k ends at n * (k + 1) / 10, rounded down, so the slices add up to n with nothing left
    // over. For 243 bytes the first ends are 24, 48, 72 and 97, which makes the fourth slice 25
    // bytes long. The callback gets the slice size, the bytes so far and the total.
    const std::uint64_t end = n * (k + 1) / 10;
    EXPECT_EQ(calls[k][0], end - n * k / 10) << k;
    EXPECT_EQ(calls[k][1], end) << k;
    EXPECT_EQ(calls[k][2], n);
  }
  EXPECT_EQ(read_bytes(path), vorb.bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Mask 0222 covers the write bits of owner, group and others; all must be clear.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_FALSE(fs::exists(fs::path(path) += ".gctag"));
  const std::string tags = read_text(fs::path(path) += ".tagset");
  // The value between these two ends changes from run to run, so only the fixed text around it is
  // compared.
  EXPECT_TRUE(tags.starts_with(R"([["last-upload",")")) << tags;
  EXPECT_TRUE(tags.ends_with(R"("]])")) << tags;
  const auto info = log.at(spdlog::level::info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Writing VORB " + hash.hex() + " to local path " + core::quoted_path(path));
  EXPECT_EQ(info[1], core::quoted_path(path) + " successfully written with 243 bytes.");

  // A second upload of the same vorb replaces the read-only file: here with other reserved
  // footer bytes (the 16 before the footer length).
  std::vector<std::uint8_t> changed = vorb.bytes;
  // The footer length takes the last four bytes, so size - 5 is the last of the 16 reserved bytes.
  // The hash stays the same, and the upload must still replace the stored bytes.
  changed[changed.size() - 5] = 0x5A;
  auto again = client_->upload_vorb(
      "default", api::SerializedVorbObject{hash, api::SharedBytes(changed), 3, true}, nullptr,
      nullptr);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(read_bytes(path), changed);
}

// A vorb whose writing fails part way (here the file-size limit of the
// process) is not published: a cut-off file must never stand under its hash.
TEST(LocalClientWriteFailureTest, AVorbCutOffByAFailedWriteIsNeverPublished) {
  test_support::TempDir dir("vek-local-cas-cut");
  const fs::path base = dir.path() / "vek" / "vorbs";
  // A whole vorb of 1 MiB, far past the 64 KiB the child may write.
  const testing::TestVorb vorb = testing::make_vorb(std::vector<std::uint32_t>(16, 65536));
  const core::DataHash hash = vorb.hash();
  // The file-size limit and the signal setting hold for a whole process, and a lowered hard limit
  // cannot normally be raised again, so they would spoil the tests that follow. Assertions in the
  // child would not reach this process, so each outcome has its own exit code.
  auto child = test_support::run_forked([&] {
    // Created before the limit is set, so that the limit strikes the upload and not the opening of
    // the client.
    auto client = LocalClient::create(base, testing::client_context());
    if (!client.ok()) ::_exit(3);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    struct rlimit limit {64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
    auto n = (*client)->upload_vorb(
        "default", api::SerializedVorbObject{hash, api::SharedBytes(vorb.bytes), 16, true}, nullptr,
        nullptr);
    if (n.ok()) ::_exit(1);
    std::error_code ec;
    if (fs::exists((*client)->vorb_path(hash), ec)) ::_exit(2);
    // Besides not publishing the vorb, a failed upload must remove its own temporary file, or
    // cut-off data would pile up beside the real vorbs.
    for (const auto& entry : fs::directory_iterator((*client)->vorb_path(hash).parent_path(), ec)) {
      if (entry.path().extension() == ".tmp") ::_exit(5);
    }
  });
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->code, 0) << "1: the upload succeeded, 2: the cut-off vorb was published, "
                               "3/4: set-up failed, 5: a temporary was left behind";
}

TEST_F(LocalClientTest, ShardUploadTwiceKeepsOneFileAndItsDatabaseEntries) {
  const auto bytes = repo_.shard_bytes();
  // A file whose name is no shard name; uploads and queries must work with it in the directory.
  std::ofstream(client_->shard_dir() / "marker") << "";
  // The second pass sends the same bytes and must report the same progress, although the shard is
  // already stored.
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
  // A shard file is named by the hash of its content, so equal bytes land under one name and the
  // second upload adds no file.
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
  // No vorb has been uploaded at this point: a shard is accepted even when the vorbs its records
  // name are not there yet.
  auto r = client_->upload_shard(api::SharedBytes(repo_.shard_bytes(false)), nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto info = client_->get_file_reconstruction_info(repo_.files[1].header.file_hash);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->first, repo_.files[1]);
}

TEST_F(LocalClientTest, AVorbFileGoneFromTheDirectoryIsNotFoundAndLogged) {
  testing::upload_repo(*client_, repo_);
  const auto& file = repo_.files[0];
  // A vorb file gone from the directory.
  fs::remove(client_->vorb_path(repo_.vorbs[1].hash()));
  // Opened after the upload, so that it holds only the messages of the failing calls.
  testing::VekLogCapture log;
  auto missing = client_->get_file_chunk_hashes(file.header.file_hash, {{0, 1}});
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.error().is<ClientError::VORBNotFound>());
  EXPECT_EQ(missing.error().get_if<ClientError::VORBNotFound>()->hash, repo_.vorbs[1].hash());
  EXPECT_EQ(log.at(spdlog::level::err),
            std::vector<std::string>{"Unable to find vorb in local CAS " +
                                     core::quoted_path(client_->vorb_path(repo_.vorbs[1].hash()))});
  // Without this the second comparison would also see the message of the first call. The two calls
  // word it differently, "vorb" above and "file" below.
  log.clear();
  // A reconstruction already needs the vorb's file, so the loss shows up here and not first when
  // the data is fetched.
  auto recon = client_->get_reconstruction(file.header.file_hash, std::nullopt);
  ASSERT_FALSE(recon.ok());
  EXPECT_TRUE(recon.error().is<ClientError::VORBNotFound>());
  EXPECT_EQ(log.at(spdlog::level::err),
            std::vector<std::string>{"Unable to find file in local CAS " +
                                     core::quoted_path(client_->vorb_path(repo_.vorbs[1].hash()))});
}

TEST(LocalClientCreateTest, BadBaseDirectoriesAreIOErrors) {
  test_support::TempDir dir("vek-local-cas");
  auto empty = LocalClient::create("", testing::client_context());
  ASSERT_FALSE(empty.ok());
  ASSERT_TRUE(empty.error().is<ClientError::IOError>());
  EXPECT_EQ(empty.error().source(), "cannot make an empty path absolute");

  std::ofstream(dir.path() / "file") << "x";
  // The parent is a regular file, so the directory cannot be made. Only the kind of error is
  // checked, since its text comes from the system.
  auto under_file = LocalClient::create(dir.path() / "file" / "vek", testing::client_context());
  ASSERT_FALSE(under_file.ok());
  EXPECT_TRUE(under_file.error().is<ClientError::IOError>()) << under_file.error().debug();
}

}  // namespace
}  // namespace vek::simulation
