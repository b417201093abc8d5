// The modes of the cache's own folders and of the records every user of a
// cache writes in them (status rows, cancel markers, lock files), by the
// cache folder's mode and the umask of the command that makes them first.
#include "cartridge/store/own_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cartridge/store/cache_layout.h"
#include "cartridge/store/download_status.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/status_store.h"
#include "cartridge/store/store_test_util.h"
#include "support/file_mode.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace cartridge
