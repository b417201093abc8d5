// The local integrity check, its cache in the sidecar, and the local
// availability answer, on temporary model directories.
#include "cartridge/repository/vezivirorur/integrity_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/repository/model_dir_name.h"
#include "cartridge/store/model_metadata.h"
#include "fake_hub.h"
#include "support/captured_diagnostics.h"
#include "support/eventually.h"
#include "support/refused_writes.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

using fake_hub::kNoToken;
using fake_hub::read_file;
using fake_hub::spec;
using fake_hub::write_file;

// Sets the modification time of `p` to `seconds` after the epoch (negative:
// before it).
void set_mtime(const std::filesystem::path& p, int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

int64_t mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// Replaces the bytes of `p` by as many other bytes and puts its modification
// time back: a check that trusts its cache cannot notice, one that reads can.
void tamper_keeping_size_and_mtime(const std::filesystem::path& p) {
  const int64_t mtime = mtime_of(p);
  std::string bytes = read_file(p);
  for (char& c : bytes) c = static_cast<char>(c ^ 0x55);
  write_file(p, bytes);
  set_mtime(p, mtime);
}

AppliedFilters applied_of(std::vector<std::string> files, std::vector<uint64_t> sizes,
                          std::vector<std::optional<std::string>> hashes) {
  AppliedFilters a;
  a.effective_files = std::move(files);
  a.effective_file_sizes = std::move(sizes);
  a.effective_file_sha256s = std::move(hashes);
  return a;
}

TEST(ModelDirNameTest, PrefixAndNameWithUnsafeCharactersReplaced) {
  struct Case {
    std::string prefix, name;
    std::optional<std::vector<std::string>> include;
    std::string expected;
  } cases[] = {
      {"vo", "org/model", std::nullopt, "vo_org_model"},
      {"vo", "org/model", std::vector<std::string>{"*.gguf"}, "vo_org_model"},
      {"vo", "a\\b:c*d?e\"f<g>h|i", std::nullopt, "vo_a_b_c_d_e_f_g_h_i"},
      {"vo", "org/m.v1-x_y", std::nullopt, "vo_org_m.v1-x_y"},
  };
  for (const Case& c : cases) {
    ModelSpec s;
    s.repo_prefix = c.prefix;
    s.model_name = c.name;
    s.include = c.include;
    EXPECT_EQ(sanitize_model_spec_for_fs(s), c.expected) << c.name;
  }
  EXPECT_EQ(sanitize_model_spec_for_fs(spec("vo:org/model?include=*.gguf&exclude=*f16*")),
            "vo_org_model");
}

TEST(IntegrityStatusTest, OffendingListsIncompleteThenCorrupt) {
  IntegrityStatus s{{"a"}, {"b", "c"}};
  EXPECT_EQ(s.offending(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(s.passed());
  EXPECT_TRUE(IntegrityStatus{}.passed());
}

TEST(MtimeUnixTest, WholeSecondsSinceTheEpochAndRefusalBeforeIt) {
  test_support::TempDir dir{"mtime"};
  const auto p = dir.path() / "f";
  write_file(p, "x");
  struct stat st {};

  set_mtime(p, 1'700'000'000, 999'999'999);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  auto after = mtime_unix(p, st);
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ(*after, 1'700'000'000u);

  set_mtime(p, -86'400);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  auto before = mtime_unix(p, st);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().is<VantorelError::FileSystem>());
  EXPECT_EQ(before.error().to_string().rfind("File system error: Modification time of " +
                                                 p.string() + " predates the Unix epoch: ",
                                             0),
            0u)
      << before.error().to_string();
}

class IntegrityCheckTest : public fake_hub::HubTest {
 protected:
  test_support::TempDir tmp{"integrity"};
  std::filesystem::path dir = tmp.path() / "vo_o_m";
  const std::string a_body = "alpha weights";
  const std::string b_body = "bravo";

  void SetUp() override {
    HubTest::SetUp();
    ASSERT_TRUE(write_model_spec_metadata(dir, RefinedModelSpec::unrefined("vo:o/m")).ok());
  }

  // a.bin with a hash, b.txt without, c.bin missing.
  AppliedFilters three_files() const {
    return applied_of({"a.bin", "b.txt", "c.bin"}, {a_body.size(), b_body.size(), 4},
                      {common::sha256_hex(a_body), std::nullopt, common::sha256_hex("cccc")});
  }

  IntegrityStatus check(const AppliedFilters& applied) {
    auto repo = make();
    auto status = check_integrity_for_applied(*repo, dir, applied, "o/m", kNoToken);
    EXPECT_TRUE(status.ok()) << status.error().to_string();
    return status.ok() ? *status : IntegrityStatus{{"<error>"}, {}};
  }

  VerifiedMap cache() const {
    auto map = read_verified_map(dir);
    EXPECT_TRUE(map.ok());
    return map.ok() ? *map : VerifiedMap{};
  }

  std::filesystem::path sidecar() const { return model_spec_metadata_path(dir); }
};

TEST_F(IntegrityCheckTest, EmptySelectionPassesAndWritesNothing) {
  const ino_t before = inode_of(sidecar());
  EXPECT_EQ(check(AppliedFilters{}), IntegrityStatus{});
  EXPECT_EQ(inode_of(sidecar()), before);

  // Without a sidecar there is nothing to write either.
  auto repo = make();
  auto bare =
      check_integrity_for_applied(*repo, tmp.path() / "none", AppliedFilters{}, "o/m", kNoToken);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->passed());
}

TEST_F(IntegrityCheckTest, FirstCheckRecordsWhatPassedAndSortsOutTheRest) {
  write_file(dir / "a.bin", a_body);
  write_file(dir / "b.txt", b_body);
  set_mtime(dir / "a.bin", 1'600'000'000);
  set_mtime(dir / "b.txt", 1'600'000'100);

  EXPECT_EQ(check(three_files()), (IntegrityStatus{{"c.bin"}, {}}));
  VerifiedMap expected = {
      {"a.bin", {a_body.size(), 1'600'000'000, common::sha256_hex(a_body)}},
      {"b.txt", {b_body.size(), 1'600'000'100, std::nullopt}},
  };
  EXPECT_EQ(cache(), expected);
  EXPECT_TRUE(server.requests().empty());  // every size was recorded
}

TEST_F(IntegrityCheckTest, CachedFilesAreTrustedAndATouchedFileIsHashedOnce) {
  write_file(dir / "a.bin", a_body);
  write_file(dir / "b.txt", b_body);
  set_mtime(dir / "a.bin", 1'600'000'000);
  AppliedFilters applied = three_files();
  applied.effective_files.pop_back();
  applied.effective_file_sizes.pop_back();
  applied.effective_file_sha256s.pop_back();
  ASSERT_TRUE(check(applied).passed());

  // Same size and modification time: passes without a read, writes nothing.
  tamper_keeping_size_and_mtime(dir / "a.bin");
  tamper_keeping_size_and_mtime(dir / "b.txt");
  const ino_t before = inode_of(sidecar());
  EXPECT_TRUE(check(applied).passed());
  EXPECT_EQ(inode_of(sidecar()), before);

  // Touched with its right content: hashed, and its entry rewritten.
  write_file(dir / "a.bin", a_body);
  set_mtime(dir / "a.bin", 1'650'000'000);
  EXPECT_TRUE(check(applied).passed());
  EXPECT_EQ(cache().at("a.bin").mtime_unix, 1'650'000'000u);
  EXPECT_NE(inode_of(sidecar()), before);

  // The check after that reads nothing again.
  tamper_keeping_size_and_mtime(dir / "a.bin");
  EXPECT_TRUE(check(applied).passed());
}

TEST_F(IntegrityCheckTest, WrongBytesWrongSizesAndVanishedFiles) {
  write_file(dir / "a.bin", a_body);
  write_file(dir / "b.txt", b_body);
  write_file(dir / "c.bin", "cccc");
  set_mtime(dir / "a.bin", 1'600'000'000);
  ASSERT_TRUE(check(three_files()).passed());
  const VerifiedMap first = cache();

  // a.bin rewritten with other bytes of its size: corrupt, its entry stays;
  // b.txt grows: incomplete; c.bin vanishes: incomplete, its entry stays.
  std::string other = a_body;
  other[0] = 'X';
  write_file(dir / "a.bin", other);
  set_mtime(dir / "a.bin", 1'600'000'500);
  write_file(dir / "b.txt", b_body + "!");
  std::filesystem::remove(dir / "c.bin");
  EXPECT_EQ(check(three_files()), (IntegrityStatus{{"b.txt", "c.bin"}, {"a.bin"}}));
  EXPECT_EQ(cache(), first);

  // A new expected hash (a new revision) is never answered from the cache.
  write_file(dir / "a.bin", a_body);
  set_mtime(dir / "a.bin", 1'600'000'000);
  AppliedFilters revised = three_files();
  revised.effective_file_sha256s[0] = common::sha256_hex("another revision");
  EXPECT_EQ(check(revised).corrupt, std::vector<std::string>{"a.bin"});
}

TEST_F(IntegrityCheckTest, UnknownSizesComeFromTheHub) {
  write_file(dir / "w.bin", "12345678");
  server.route("GET", "/o/m/resolve/main/w.bin", [](const auto&) {
    return test_support::Reply::with_status(206, "1").header("Content-Range", "bytes 0-0/8");
  });
  // A recorded 0, and a size list shorter than the file list, both ask the hub.
  AppliedFilters zero = applied_of({"w.bin"}, {0}, {std::nullopt});
  AppliedFilters shorter = applied_of({"w.bin"}, {}, {});
  EXPECT_TRUE(check(zero).passed());
  EXPECT_TRUE(check(shorter).passed());
  EXPECT_EQ(server.request_count("/o/m/resolve/main/w.bin"), 1u);  // cached
  EXPECT_EQ(server.requests().front().header("range"), "bytes=0-0");

  server.route("GET", "/o/m/resolve/main/gone.bin",
               [](const auto&) { return test_support::Reply::with_status(404); });
  auto repo = make();
  auto missing = check_integrity_for_applied(
      *repo, dir, applied_of({"gone.bin"}, {0}, {std::nullopt}), "o/m", kNoToken);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Model 'o/m/gone.bin' not found in repository");
}

// An empty file is recorded with size 0, which reads as unknown: the hub is
// asked, and its refusal of the one-byte range (416, "bytes */0") says the
// file is empty. The empty file is then checked, recorded and answered from
// the cache like any other.
TEST_F(IntegrityCheckTest, AnEmptyFileIsCheckedRecordedAndAnsweredLikeAnyOther) {
  server.route("GET", "/o/m/resolve/main/tokenizer.json", [](const auto&) {
    test_support::Reply r = test_support::Reply::with_status(200, "");
    r.serve_ranges = true;
    return r;
  });
  write_file(dir / "a.bin", a_body);
  write_file(dir / "tokenizer.json", "");
  set_mtime(dir / "tokenizer.json", 1'600'000'000);
  const AppliedFilters applied = applied_of({"a.bin", "tokenizer.json"}, {a_body.size(), 0},
                                            {common::sha256_hex(a_body), common::sha256_hex("")});

  ASSERT_EQ(check(applied), IntegrityStatus{});
  ASSERT_EQ(cache().count("tokenizer.json"), 1u);
  EXPECT_EQ(cache().at("tokenizer.json"), (VerifiedFile{0, 1'600'000'000, common::sha256_hex("")}));
  EXPECT_EQ(server.request_count("/o/m/resolve/main/tokenizer.json"), 1u);
  auto repo = make();
  auto local = repo->local_availability(dir);
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  EXPECT_EQ(*local, LocalAvailability::Yes);

  // Bytes where the empty file belongs, or no file at all: incomplete, and
  // the cache no longer answers yes.
  write_file(dir / "tokenizer.json", "{}");
  EXPECT_EQ(check(applied), (IntegrityStatus{{"tokenizer.json"}, {}}));
  local = repo->local_availability(dir);
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  EXPECT_EQ(*local, LocalAvailability::No);
  std::filesystem::remove(dir / "tokenizer.json");
  EXPECT_EQ(check(applied), (IntegrityStatus{{"tokenizer.json"}, {}}));
}

TEST_F(IntegrityCheckTest, ADirectoryInAFilesPlaceIsNeverTheFile) {
  // The directory reports a size of its own; the hub's listing names exactly
  // that size, so only the kind of entry tells them apart.
  std::filesystem::create_directories(dir / "w.bin" / "inner");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "w.bin").c_str(), &st), 0);
  const uint64_t dir_size = static_cast<uint64_t>(st.st_size);
  ASSERT_GT(dir_size, 0u);

  const std::optional<std::string> hashes[] = {std::nullopt, common::sha256_hex("anything")};
  for (const std::optional<std::string>& hash : hashes) {
    SCOPED_TRACE(hash ? "with a hash" : "without a hash");
    EXPECT_EQ(check(applied_of({"w.bin"}, {dir_size}, {hash})), (IntegrityStatus{{"w.bin"}, {}}));
    EXPECT_TRUE(cache().empty());
  }

  // An entry recorded for a file that a directory has since replaced.
  ASSERT_TRUE(write_verified_map(dir, {{"w.bin", {dir_size, 1, std::nullopt}}}).ok());
  auto repo = make();
  auto local = repo->local_availability(dir);
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  EXPECT_EQ(*local, LocalAvailability::No);
}

TEST_F(IntegrityCheckTest, DirectoryWithoutSidecarFailsOnceAnEntryIsNeeded) {
  const auto bare = tmp.path() / "bare";
  write_file(bare / "b.txt", b_body);
  auto repo = make();
  // Nothing to record: a missing file only.
  auto fine = check_integrity_for_applied(*repo, bare, applied_of({"x"}, {3}, {std::nullopt}),
                                          "o/m", kNoToken);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->incomplete, std::vector<std::string>{"x"});

  auto refused = check_integrity_for_applied(
      *repo, bare, applied_of({"b.txt"}, {b_body.size()}, {std::nullopt}), "o/m", kNoToken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<VantorelError::FileSystem>());
  EXPECT_NE(refused.error().to_string().find("Refusing to write an integrity-verification cache"),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(model_spec_metadata_path(bare)));
}

TEST_F(IntegrityCheckTest, NamesLeavingTheDirectoryAreRefused) {
  write_file(tmp.path() / "outside.bin", "secret");
  auto repo = make();
  const std::vector<std::string> names = {"../outside.bin", (tmp.path() / "outside.bin").string(),
                                          std::string(kModelSpecMetadataFileName)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto r = check_integrity_for_applied(
        *repo, dir, applied_of({name}, {6}, {common::sha256_hex("secret")}), "o/m", kNoToken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("Repository error: Refusing file name", 0), 0u)
        << r.error().to_string();
  }
  EXPECT_TRUE(cache().empty());
}

TEST_F(IntegrityCheckTest, LocalAvailabilityAnswersFromTheCacheAlone) {
  live->set(trevik::NetworkPolicy::Offline);
  auto repo = make();
  auto answer = [&](const std::filesystem::path& d) {
    auto r = repo->local_availability(d);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : LocalAvailability::Unknown;
  };
  EXPECT_EQ(answer(tmp.path() / "no-sidecar"), LocalAvailability::Unknown);
  EXPECT_EQ(answer(dir), LocalAvailability::Unknown);  // empty verified map

  write_file(dir / "a.bin", a_body);
  write_file(dir / "b.txt", b_body);
  set_mtime(dir / "a.bin", 1'600'000'000);
  ASSERT_TRUE(write_verified_map(
                  dir, {{"a.bin", {a_body.size(), 1'600'000'000, common::sha256_hex(a_body)}},
                        {"b.txt", {b_body.size(), 1, std::nullopt}}})
                  .ok());
  const ino_t before = inode_of(sidecar());
  EXPECT_EQ(answer(dir), LocalAvailability::Yes);

  // Sizes and modification times matching: nothing is read.
  tamper_keeping_size_and_mtime(dir / "a.bin");
  tamper_keeping_size_and_mtime(dir / "b.txt");
  EXPECT_EQ(answer(dir), LocalAvailability::Yes);

  // A changed modification time makes it hash: wrong bytes answer no, and
  // the cache stays as it was.
  set_mtime(dir / "a.bin", 1'600'000'001);
  EXPECT_EQ(answer(dir), LocalAvailability::No);
  EXPECT_EQ(inode_of(sidecar()), before);
  EXPECT_EQ(cache().at("a.bin").mtime_unix, 1'600'000'000u);
  // Right bytes answer yes, and the new time is recorded: the check after
  // that reads nothing.
  write_file(dir / "a.bin", a_body);
  set_mtime(dir / "a.bin", 1'600'000'002);
  EXPECT_EQ(answer(dir), LocalAvailability::Yes);
  EXPECT_NE(inode_of(sidecar()), before);
  EXPECT_EQ(cache().at("a.bin").mtime_unix, 1'600'000'002u);
  tamper_keeping_size_and_mtime(dir / "a.bin");
  EXPECT_EQ(answer(dir), LocalAvailability::Yes);
  write_file(dir / "a.bin", a_body);

  write_file(dir / "b.txt", b_body + "!");
  EXPECT_EQ(answer(dir), LocalAvailability::No);
  write_file(dir / "b.txt", b_body);
  std::filesystem::remove(dir / "a.bin");
  EXPECT_EQ(answer(dir), LocalAvailability::No);
  EXPECT_TRUE(server.requests().empty());
}

// A file only touched (a copy of the cache, a restore, rsync without -t) is
// read by the first answer from the cache, which writes its new time into
// its entry and changes nothing else of the record: the provenance, the
// selection and the other entries stay as they were. The answer after that
// reads nothing. A file whose bytes differ from its entry's digest is
// answered no, and the record stays as it was.
TEST_F(IntegrityCheckTest, LocalAvailabilityRecordsATouchedFileOnceKeepingTheRestOfTheRecord) {
  live->set(trevik::NetworkPolicy::Offline);
  write_file(dir / "a.bin", a_body);
  write_file(dir / "b.txt", b_body);
  write_file(dir / "sub" / "c.bin", "cccc");
  set_mtime(dir / "a.bin", 1'600'000'000);
  set_mtime(dir / "sub" / "c.bin", 1'600'000'000);
  const AppliedFilters applied =
      applied_of({"a.bin", "b.txt", "sub/c.bin"}, {13, 5, 4},
                 {common::sha256_hex(a_body), std::nullopt, common::sha256_hex("cccc")});
  ASSERT_TRUE(write_applied_filters(dir, applied).ok());
  ASSERT_TRUE(check(applied).passed());
  auto first = read_model_spec_metadata(dir);
  ASSERT_TRUE(first.ok() && first->has_value());
  const ModelSpecMetadata recorded = **first;
  ASSERT_EQ(recorded.verified.size(), 3u);

  auto repo = make();
  const auto answer = [&] {
    auto r = repo->local_availability(dir);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : LocalAvailability::Unknown;
  };
  set_mtime(dir / "sub" / "c.bin", 1'700'000'000);
  test_support::CapturedDiagnostics diagnostics;
  EXPECT_EQ(answer(), LocalAvailability::Yes);
  auto after = read_model_spec_metadata(dir);
  ASSERT_TRUE(after.ok() && after->has_value());
  ModelSpecMetadata expected = recorded;
  expected.verified.at("sub/c.bin").mtime_unix = 1'700'000'000;
  EXPECT_EQ(**after, expected);

  // Trusted now: bytes changed behind the same size and time go unnoticed,
  // which only a check that reads nothing misses.
  const ino_t refreshed = inode_of(sidecar());
  tamper_keeping_size_and_mtime(dir / "sub" / "c.bin");
  EXPECT_EQ(answer(), LocalAvailability::Yes);
  EXPECT_EQ(inode_of(sidecar()), refreshed);

  // Touched again with those other bytes: read, answered no, not recorded.
  set_mtime(dir / "sub" / "c.bin", 1'750'000'000);
  EXPECT_EQ(answer(), LocalAvailability::No);
  EXPECT_EQ(inode_of(sidecar()), refreshed);
  EXPECT_EQ(cache().at("sub/c.bin").mtime_unix, 1'700'000'000u);
  EXPECT_TRUE(diagnostics.texts(DiagnosticLevel::kWarn).empty());
  EXPECT_TRUE(diagnostics.texts(DiagnosticLevel::kError).empty());
  EXPECT_TRUE(server.requests().empty());
}

// Where the cache will not take the record (a read-only mount, a folder the
// user may not write, a full disk), a touched file is answered from the
// cache as before, without an error or a word, and the record stays as it
// was: the next answer reads the file again. Once the folder may be written,
// the next answer records it.
TEST_F(IntegrityCheckTest, LocalAvailabilityOfATouchedFileTheUserMayNotRecordAnswersAlike) {
  live->set(trevik::NetworkPolicy::Offline);
  const std::filesystem::path cache_root = tmp.path() / "refused";
  const std::filesystem::path held = cache_root / "vo_o_m";
  for (test_support::Refusal refusal :
       {test_support::Refusal::kReadOnly, test_support::Refusal::kNotPermitted,
        test_support::Refusal::kFull}) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    std::filesystem::remove_all(cache_root);
    std::filesystem::create_directories(cache_root);
    const auto prepare = [&] {
      ASSERT_TRUE(write_model_spec_metadata(held, RefinedModelSpec::unrefined("vo:o/m")).ok());
      write_file(held / "a.bin", a_body);
      ASSERT_TRUE(write_verified_map(
                      held, {{"a.bin", {a_body.size(), 1'600'000'000, common::sha256_hex(a_body)}}})
                      .ok());
      set_mtime(held / "a.bin", 1'650'000'000);
    };
    std::string record_before;
    const std::string why_not = test_support::on_refused_writes(cache_root, refusal, prepare, [&] {
      record_before = read_file(model_spec_metadata_path(held));
      test_support::CapturedDiagnostics diagnostics;
      auto repo = make();
      for (int i = 0; i < 2; ++i) {
        auto r = repo->local_availability(held);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r, LocalAvailability::Yes);
      }
      EXPECT_EQ(read_file(model_spec_metadata_path(held)), record_before);
      for (DiagnosticLevel level : {DiagnosticLevel::kDebug, DiagnosticLevel::kInfo,
                                    DiagnosticLevel::kWarn, DiagnosticLevel::kError}) {
        EXPECT_TRUE(diagnostics.texts(level).empty()) << diagnostic_level_name(level);
      }
    });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    // The memory disk of a full one went with its mount.
    if (refusal == test_support::Refusal::kFull) continue;
    auto repo = make();
    auto r = repo->local_availability(held);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, LocalAvailability::Yes);
    auto map = read_verified_map(held);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->at("a.bin").mtime_unix, 1'650'000'000u);
  }
}

// A download's verification that waits on the hub (for the model
// information, or for a file's size the listing does not give) ends at once
// when the download is stopped, long before the hub would answer.
TEST_F(IntegrityCheckTest, AStopEndsTheVerificationsReadOfTheHub) {
  struct Case {
    const char* label;
    bool listed_size;
    std::string held;  // the path whose answer the hub holds
    std::string error;
  };
  const Case cases[] = {
      {"the model information", true, "/api/models/o/m",
       "Network error: Failed to fetch model info: request cancelled"},
      {"a file's size", false, "/o/m/resolve/main/config.json",
       "Network error: Failed to resolve remote file size for o/m/config.json: request "
       "cancelled"},
  };
  const auto gguf = fake_hub::pattern("media:enc=utf-8;model-spec;gguf");
  const DownloadConfig settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_hub::HubModel m;
    m.files = std::vector<fake_hub::HubFile>{{"config.json", "{}", c.listed_size},
                                             {"m-Q4_K_M.gguf", "weights"}};
    m.info_model_type = "bert";
    publish(m);
    const size_t asked_before = server.request_count(c.held);
    server.route("GET", c.held, [](const test_support::RecordedRequest&) {
      test_support::Reply r = test_support::Reply::with_status(200, "{}");
      r.delay = test_support::HttpTestServer::kMaxWait;
      return r;
    });
    fake_hub::OwnCaches fresh;
    auto repo = make();
    repo->use_caches(fresh.caches());

    std::stop_source stop;
    std::atomic<bool> ended{false};
    Repository::Result<IntegrityStatus> r = common::err(VantorelError(network_error("not run")));
    {
      std::jthread verifying([&] {
        r = repo->verify_model_integrity(spec("vo:o/m"), gguf, dir, out, settings, kNoToken,
                                         stop.get_token());
        ended = true;
      });
      EXPECT_TRUE(
          test_support::eventually([&] { return server.request_count(c.held) > asked_before; }));
      stop.request_stop();
      // The hub would answer after kMaxWait; the verification ends well before.
      EXPECT_TRUE(test_support::eventually([&] { return ended.load(); },
                                           test_support::HttpTestServer::kMaxWait / 2))
          << "the verification did not end on its stop";
      server.release_stalls();
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(IntegrityCheckTest, VerifyingAModelAgainstTheHub) {
  fake_hub::HubModel m;
  m.files = std::vector<fake_hub::HubFile>{{"config.json", "{}"}, {"m-Q4_K_M.gguf", "weights"}};
  m.info_model_type = "bert";
  publish(m);
  auto repo = make();
  const auto gguf = fake_hub::pattern("media:enc=utf-8;model-spec;gguf");
  DownloadConfig settings;

  std::mutex mu;
  std::vector<std::string> errors;
  set_diagnostic_sink([&](DiagnosticLevel level, std::string_view, std::string_view text) {
    std::lock_guard lock(mu);
    if (level == DiagnosticLevel::kError) errors.emplace_back(text);
  });

  auto mismatch = repo->verify_model(spec("other:o/m"), gguf, dir, out, settings, kNoToken);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().to_string(),
            "Repository error: Repository mismatch: expected 'vo', got 'other'");
  EXPECT_TRUE(server.requests().empty());

  write_file(dir / "m-Q4_K_M.gguf", "WEIGHTS");
  auto status =
      repo->verify_model_integrity(spec("vo:o/m"), gguf, dir, out, settings, kNoToken, {});
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(*status, (IntegrityStatus{{"config.json"}, {"m-Q4_K_M.gguf"}}));

  auto verdict = repo->verify_model(spec("vo:o/m"), gguf, dir, out, settings, kNoToken);
  ASSERT_TRUE(verdict.ok());
  EXPECT_FALSE(*verdict);

  write_file(dir / "m-Q4_K_M.gguf", "weights");
  write_file(dir / "config.json", "{}");
  verdict = repo->verify_model(spec("vo:o/m"), gguf, dir, out, settings, kNoToken);
  ASSERT_TRUE(verdict.ok());
  EXPECT_TRUE(*verdict);
  set_diagnostic_sink({});

  std::lock_guard lock(mu);
  EXPECT_EQ(errors,
            std::vector<std::string>{"Model verification failed for vo:o/m: incomplete files: "
                                     "[\"config.json\"], corrupt files: [\"m-Q4_K_M.gguf\"]"});
}

}  // namespace
}  // namespace cartridge
