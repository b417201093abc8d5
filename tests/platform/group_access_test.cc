#include "platform/group_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/scoped_umask.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::ScopedUmask;

// A folder standing for a cache root, with the mode a test gives it.
class GroupAccessTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "root"; }

  void make_root(mode_t mode) {
    ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root().c_str(), mode), 0);
  }

  // A file made in `folder` under the umask, then opened to the group as a
  // record of a shared folder is.
  mode_t file_mode_in(const fs::path& folder) {
    const fs::path file = folder / "record";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    if (fd < 0) return 0;
    EXPECT_EQ(open_to_group_in(fd, folder.native()), 0);
    ::close(fd);
    return mode_of(file);
  }

  test_support::TempDir dir_{"vantorel-group-access"};
};

// What is made in a folder, by its umask and the folder's mode: in a folder
// its group may write, every folder made and every file opened to the group
// is the group's to write, whatever the umask; elsewhere the umask alone
// decides.
TEST_F(GroupAccessTest, WhatIsMadeInAGroupFolderIsTheGroupsToWrite) {
  struct Case {
    const char* name;
    mode_t root;
    mode_t umask;
    mode_t folder;  // each of the two folders made, one inside the other
    mode_t file;
  };
  const Case cases[] = {
      {"team folder, umask 022", 02775, 022, 02775, 0664},
      {"team folder, umask 077", 02775, 077, 02770, 0660},
      {"team folder, umask 002", 02775, 002, 02775, 0664},
      {"group folder without setgid, umask 022", 0775, 022, 0775, 0664},
      {"private folder, umask 022", 0755, 022, 0755, 0644},
      {"private folder, umask 077", 0700, 077, 0700, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    make_root(c.root);
    if (HasFatalFailure()) return;
    const ScopedUmask mask(c.umask);
    const fs::path inner = root() / ".own" / "inner";
    ASSERT_FALSE(make_group_directories(inner.native())) << inner;
    EXPECT_EQ(mode_of(root() / ".own"), c.folder);
    EXPECT_EQ(mode_of(inner), c.folder);
    EXPECT_EQ(file_mode_in(inner), c.file);
    EXPECT_EQ(mode_of(root()), c.root) << "the folder above was changed";
  }
}

// A folder of this user's that was made closed to the group (by a command
// run before, under umask 022) is opened once it is asked for again in a
// group folder; in a private folder it stays as it is.
TEST_F(GroupAccessTest, AnOwnFolderMadeClosedIsOpenedWhenAskedForAgain) {
  make_root(02775);
  const fs::path own = root() / ".own";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(own.c_str(), 02755), 0);
  ASSERT_FALSE(make_group_directories(own.native()));
  EXPECT_EQ(mode_of(own), 02775u);

  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  ASSERT_FALSE(make_group_directories(own.native()));
  EXPECT_EQ(mode_of(own), 0755u);
}

// Another user's file or folder, and what a symbolic link points at, are
// never changed.
TEST_F(GroupAccessTest, AnotherUsersEntriesAndLinkTargetsStayAsTheyAre) {
  make_root(02775);
  const fs::path theirs = root() / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 47123, static_cast<gid_t>(-1)), 0);
    ASSERT_FALSE(make_group_directories(theirs.native()));
    EXPECT_EQ(mode_of(theirs), 0755u) << "another user's folder was changed";
  }

  const fs::path target = dir_.path() / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  fs::create_directory_symlink(target, root() / "link");
  EXPECT_EQ(open_to_group((root() / "link").native()), 0);
  EXPECT_EQ(mode_of(target), 0700u) << "the link was followed";
}

// What stands in the way is an error, as mkdir -p reports it; a path that
// ends with a separator names its folder.
TEST_F(GroupAccessTest, AFileOnTheWayIsAnError) {
  make_root(02775);
  const fs::path file = root() / "file";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(make_group_directories(file.native()).value(), EEXIST);
  EXPECT_EQ(make_group_directories((file / "below").native()).value(), ENOTDIR);

  const ScopedUmask mask(022);
  ASSERT_FALSE(make_group_directories((root() / "trailing/").native()));
  EXPECT_EQ(mode_of(root() / "trailing"), 02775u);
}

TEST_F(GroupAccessTest, GroupMayWriteReadsTheFoldersGroupWriteBit) {
  make_root(02775);
  EXPECT_TRUE(group_may_write(root().native()));
  ASSERT_EQ(::chmod(root().c_str(), 02755), 0);
  EXPECT_FALSE(group_may_write(root().native()));
  EXPECT_FALSE(group_may_write((root() / "missing").native()));
}

}  // namespace
}  // namespace platform
