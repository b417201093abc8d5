#include "platform/group_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_mode.h"
#include "support/scoped_umask.h"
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

  // A file made in `folder` under the umask, then opened to the folder's
  // sharers as a record of a shared folder is.
  mode_t file_mode_in(const fs::path& folder) {
    const fs::path file = folder / "record";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    if (fd < 0) return 0;
    EXPECT_EQ(open_to_sharers_in(fd, folder.native()), 0);
    ::close(fd);
    return mode_of(file);
  }

  test_support::TempDir dir_{"vantorel-group-access"};
};

// What is made in a folder, by its umask and the folder's mode: in a folder
// its group may write, every folder made and every file opened to its sharers
// is the group's to write, whatever the umask; in a folder every user may
// write (as /tmp), every user's, the group's included, and never with the
// sticky bit; elsewhere the umask alone decides.
TEST_F(GroupAccessTest, WhatIsMadeInASharedFolderIsItsSharersToWrite) {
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
      {"folder open to all (1777), umask 022", 01777, 022, 0777, 0666},
      {"folder open to all (1777), umask 077", 01777, 077, 0777, 0666},
      {"folder open to all without sticky bit (0777), umask 027", 0777, 027, 0777, 0666},
      {"team folder open to all (3777), umask 022", 03777, 022, 02777, 0666},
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
    ASSERT_FALSE(make_shared_directories(inner.native())) << inner;
    EXPECT_EQ(mode_of(root() / ".own"), c.folder);
    EXPECT_EQ(mode_of(inner), c.folder);
    EXPECT_EQ(file_mode_in(inner), c.file);
    EXPECT_EQ(mode_of(root()), c.root) << "the folder above was changed";
  }
}

// A folder of this user's that was made closed to the sharers (by a command
// run before, under umask 022) is opened once it is asked for again in a
// shared folder; in a private folder it stays as it is.
TEST_F(GroupAccessTest, AnOwnFolderMadeClosedIsOpenedWhenAskedForAgain) {
  struct Case {
    const char* name;
    mode_t root;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {"team folder", 02775, 02755, 02775},
      {"folder open to all", 01777, 0755, 0777},
      {"folder open to all, made for a team before", 01777, 02775, 02777},
      {"private folder", 0755, 0755, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    make_root(c.root);
    if (HasFatalFailure()) return;
    const fs::path own = root() / ".own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(own.c_str(), c.before), 0);
    ASSERT_FALSE(make_shared_directories(own.native()));
    EXPECT_EQ(mode_of(own), c.after);
  }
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
    ASSERT_FALSE(make_shared_directories(theirs.native()));
    EXPECT_EQ(mode_of(theirs), 0755u) << "another user's folder was changed";
  }

  const fs::path target = dir_.path() / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  fs::create_directory_symlink(target, root() / "link");
  EXPECT_EQ(open_to((root() / "link").native(), Sharers::kEveryone), 0);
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
  EXPECT_EQ(make_shared_directories(file.native()).value(), EEXIST);
  EXPECT_EQ(make_shared_directories((file / "below").native()).value(), ENOTDIR);

  const ScopedUmask mask(022);
  ASSERT_FALSE(make_shared_directories((root() / "trailing/").native()));
  EXPECT_EQ(mode_of(root() / "trailing"), 02775u);
}

// Who shares a folder is told by its write bits: the others' (whatever the
// group's), else the group's.
TEST_F(GroupAccessTest, TheSharersOfAFolderAreReadFromItsWriteBits) {
  struct Case {
    mode_t root;
    Sharers sharers;
  };
  const Case cases[] = {
      {02775, Sharers::kGroup},   {0770, Sharers::kGroup}, {01777, Sharers::kEveryone},
      {0757, Sharers::kEveryone}, {02755, Sharers::kNone}, {0700, Sharers::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.root));
    fs::remove_all(root());
    make_root(c.root);
    if (HasFatalFailure()) return;
    EXPECT_EQ(sharers_of(root().native()), c.sharers);
  }
  EXPECT_EQ(sharers_of((root() / "missing").native()), Sharers::kNone);
}

}  // namespace
}  // namespace platform
