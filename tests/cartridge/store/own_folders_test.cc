// The modes of the cache's own folders and of the records every user of a
// cache writes in them (status rows, cancel markers, lock files), by the
// cache folder's mode and the umask of the command that makes them first.
#include "cartridge/store/own_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "cartridge/store/cache_layout.h"
#include "cartridge/store/download_status.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/status_store.h"
#include "cartridge/store/store_test_util.h"
#include "support/child_run.h"
#include "support/file_mode.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;

class OwnFoldersTest : public ::testing::Test {
 protected:
  fs::path cache() const { return dir_.path() / "cache"; }

  test_support::TempDir dir_{"vantorel-own-folders"};
};

// The first command in a cache makes its folders and records. In a cache
// folder its group may write (a team's, 2775), every member may write them
// whatever that command's umask; in a cache folder every user may write
// (1777, no group of its own), every user may, and the folders have no sticky
// bit, so a user replaces another's records in them; in a private cache the
// umask decides, as before. The cache folder itself is never changed.
TEST_F(OwnFoldersTest, TheFirstCommandsUmaskLocksNoMemberOut) {
  struct Case {
    const char* name;
    mode_t cache;
    mode_t umask;
    mode_t folder;
    mode_t file;
  };
  const Case cases[] = {
      {"team cache, umask 022", 02775, 022, 02775, 0664},
      {"team cache, umask 077", 02775, 077, 02770, 0660},
      {"cache open to all (1777), umask 022", 01777, 022, 0777, 0666},
      {"cache open to all (1777), umask 077", 01777, 077, 0777, 0666},
      {"private cache, umask 022", 0755, 022, 0755, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    ASSERT_EQ(::mkdir(cache().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(cache().c_str(), c.cache), 0);
    const test_support::ScopedUmask mask(c.umask);

    StatusStore store(cache());
    DownloadStatus row = DownloadStatus::create("vo:org/M");
    row.refined = test_support::refined("vo:org/M");
    ASSERT_TRUE(store.write(row).ok());
    ASSERT_TRUE(store.request_cancel_by_identity(row.identity_key(), "stop").ok());
    ASSERT_FALSE(make_own_folder(cache() / kStagingDirName));
    const fs::path lock_path = store.download_lock_path_for_identity(row.identity_key());
    auto lock = FileLock::try_lock(lock_path);
    ASSERT_TRUE(lock.ok() && lock->has_value());

    ASSERT_FALSE(make_own_folder(cache() / ".vo-vek-cache"));
    for (const char* folder : {".quorvex-download-status", ".quorvex-download-cancel",
                               ".quorvex-staging", ".vo-vek-cache"}) {
      EXPECT_EQ(mode_of(cache() / folder), c.folder) << folder;
    }
    EXPECT_EQ(mode_of(store.status_path_for_identity(row.identity_key())), c.file) << "status row";
    EXPECT_EQ(mode_of(store.cancel_path_for_identity(row.identity_key())), c.file)
        << "cancel marker";
    EXPECT_EQ(mode_of(lock_path), c.file) << "lock file";
    EXPECT_EQ(mode_of(cache()), c.cache);
  }
}

// A cache folder that does not exist yet is made as the umask says: it is the
// user's folder, not one of the cache's own.
TEST_F(OwnFoldersTest, AMissingCacheFolderFollowsTheUmask) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 02775), 0);
  const test_support::ScopedUmask mask(022);
  ASSERT_FALSE(make_own_folder(cache() / kStagingDirName));
  EXPECT_EQ(mode_of(cache()) & 0777, 0755u);
  EXPECT_EQ(mode_of(cache() / kStagingDirName) & 0777, 0755u);
}

// A file a member made before (another user's, here one of the lock files
// every download opens) is opened as it stands, and left as it is.
TEST_F(OwnFoldersTest, AnotherUsersLockFileIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  ASSERT_EQ(::mkdir(cache().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(cache().c_str(), 02775), 0);
  ASSERT_FALSE(make_own_folder(cache() / kStagingDirName));
  const fs::path lock_path = cache() / kStagingDirName / "model.lock";
  {
    auto made = FileLock::try_lock(lock_path);
    ASSERT_TRUE(made.ok() && made->has_value());
  }
  ASSERT_EQ(::chmod(lock_path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(lock_path.c_str(), 47123, static_cast<gid_t>(-1)), 0);
  auto lock = FileLock::try_lock(lock_path);
  ASSERT_TRUE(lock.ok() && lock->has_value());
  EXPECT_EQ(mode_of(lock_path), 0644u);
}

// The manual's lines that open the own folders of an older cache, as written
// there: the first shell block after the words that introduce them, with the
// manual's cache folder; empty when the manual no longer has them.
std::string manual_mending_lines(const fs::path& cache) {
  const std::string manual = test_support::read_text(SHARED_CACHE_DOC_PATH);
  const size_t intro = manual.find("A cache whose own folders were made by an earlier release");
  if (intro == std::string::npos) return {};
  const std::string_view open = "```sh\n";
  const size_t start = manual.find(open, intro);
  if (start == std::string::npos) return {};
  const size_t body = start + open.size();
  const size_t end = manual.find("```", body);
  if (end == std::string::npos) return {};
  std::string lines = manual.substr(body, end - body);
  for (size_t at = lines.find("/srv/models"); at != std::string::npos;
       at = lines.find("/srv/models", at)) {
    lines.replace(at, std::string_view("/srv/models").size(), cache.string());
    at += cache.string().size();
  }
  return lines;
}

// An older cache of a team, made under umask 022 before its own folders were
// the group's: the manual's lines open them, run by `sh -e` as a script would,
// also where the cache has no Vek folder, no cancel folder and no lock file
// yet, and leave the stages as their owners made them.
TEST_F(OwnFoldersTest, TheManualsLinesOpenAnOlderCacheThatLacksSomeFolders) {
  ASSERT_EQ(::mkdir(cache().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(cache().c_str(), 02775), 0);
  const fs::path staging = cache() / kStagingDirName;
  const fs::path status = cache() / ".quorvex-download-status";
  const fs::path row = status / (std::string(64, 'a') + ".json");
  const fs::path stage = staging / "vo_org_M";
  for (const fs::path& folder : {staging, status, stage}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  test_support::write_text(row, "{}");
  ASSERT_EQ(::chmod(row.c_str(), 0644), 0);

  const std::string lines = manual_mending_lines(cache());
  ASSERT_FALSE(lines.empty()) << "the manual no longer has the lines that open an older cache";
  const test_support::ChildRun run =
      test_support::run_child(test_support::ChildSpec{"/bin/sh", {"-e", "-c", lines}, {}});
  ASSERT_EQ(run.failure, "");
  EXPECT_TRUE(run.status.exited_with(0)) << run.status << "\n" << lines << "\n" << run.err;
  EXPECT_EQ(mode_of(staging), 0775u);
  EXPECT_EQ(mode_of(status), 0775u);
  EXPECT_EQ(mode_of(row), 0664u);
  EXPECT_EQ(mode_of(stage), 0755u) << "a stage was opened";

  // Once a download has made a lock file, the lines open it too.
  const fs::path lock = staging / "vo_org_M.lock";
  test_support::write_text(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  const test_support::ChildRun again =
      test_support::run_child(test_support::ChildSpec{"/bin/sh", {"-e", "-c", lines}, {}});
  EXPECT_TRUE(again.status.exited_with(0)) << again.status << "\n" << again.err;
  EXPECT_EQ(mode_of(lock), 0664u);
}

}  // namespace
}  // namespace cartridge
