#include "platform/inherited_modes.h"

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

// A user id no account of the machine uses: the owner of "another user's"
// folder. Giving a folder to them takes root; without it the tests skip.
constexpr uid_t kOtherUser = 47131;

class InheritedModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  }

  // A folder of another user's, with `mode`.
  fs::path theirs(mode_t mode) {
    const fs::path dir = dir_.path() / ("theirs-" + std::to_string(++made_));
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    EXPECT_EQ(::chown(dir.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    return dir;
  }

  // A file this user makes in `folder` under the umask, given the modes the
  // folder hands down.
  static mode_t file_made_in(const fs::path& folder) {
    const fs::path file = folder / "weights.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0) << file;
    if (fd < 0) return 0;
    if (auto modes = modes_inherited_in(folder.native())) {
      EXPECT_EQ(inherit_modes(fd, *modes), 0);
    }
    ::close(fd);
    return mode_of(file);
  }

  test_support::TempDir dir_{"vantorel-inherited-modes"};
  int made_ = 0;
};

// What this user makes in another user's folder takes the modes that user's
// umask gave the folder, whatever this user's own umask, stricter or looser:
// a file the folder's bits less the execute bits, each folder made on the way
// the folder's bits with its setgid bit.
TEST_F(InheritedModesTest, WhatIsMadeInAnotherUsersFolderTakesItsOwnersModes) {
  struct Case {
    const char* name;
    mode_t folder;
    mode_t umask;
    mode_t made_folder;
    mode_t made_file;
  };
  const Case cases[] = {
      {"a 002 member's stage (2775), this user under 077", 02775, 077, 02775, 0664},
      {"a 002 member's stage (2775), this user under 022", 02775, 022, 02775, 0664},
      {"a 002 member's stage (2775), this user under 000", 02775, 000, 02775, 0664},
      {"a 007 member's stage (2770), this user under 077", 02770, 077, 02770, 0660},
      {"a stage without the setgid bit (0775), this user under 027", 0775, 027, 0775, 0664},
      {"a stage open to all (0777), this user under 022", 0777, 022, 0777, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stage = theirs(c.folder);
    const ScopedUmask mask(c.umask);
    const std::optional<InheritedModes> modes = modes_inherited_in(stage.native());
    ASSERT_TRUE(modes);
    const fs::path inner = stage / "fp8" / "inner";
    ASSERT_FALSE(make_directories_inheriting(inner.native(), modes)) << inner;
    EXPECT_EQ(mode_of(stage / "fp8"), c.made_folder);
    EXPECT_EQ(mode_of(inner), c.made_folder);
    EXPECT_EQ(file_made_in(stage), c.made_file);
    EXPECT_EQ(mode_of(stage), c.folder) << "the other user's folder was changed";
  }
}

// In a folder of this user's own, what they make keeps the modes their umask
// gives it, whatever the folder's mode: nothing is handed down.
TEST_F(InheritedModesTest, AnOwnFolderHandsNothingDown) {
  const ScopedUmask mask(077);
  const fs::path own = dir_.path() / "own";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(own.c_str(), 02775), 0);
  EXPECT_FALSE(modes_inherited_in(own.native()));
  EXPECT_EQ(file_made_in(own), 0600u);
  ASSERT_FALSE(make_directories_inheriting((own / "sub").native(), std::nullopt));
  EXPECT_EQ(mode_of(own / "sub"), 02700u);
  EXPECT_FALSE(modes_inherited_in((own / "missing").native()));
}

// A file another user owns in that folder (their partial file, which this
// user continues) keeps its own modes; so does what a symbolic link there
// points at, which is never followed.
TEST_F(InheritedModesTest, AnotherUsersFileAndLinkTargetsStayAsTheyAre) {
  const fs::path stage = theirs(02775);
  const fs::path partial = stage / "partial.bin";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0640), 0);
  ASSERT_EQ(::fchown(fd, kOtherUser, static_cast<gid_t>(-1)), 0);
  const InheritedModes modes{02775};
  EXPECT_EQ(inherit_modes(fd, modes), 0);
  ::close(fd);
  EXPECT_EQ(mode_of(partial), 0640u) << "another user's file was changed";

  const fs::path target = dir_.path() / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  fs::create_directory_symlink(target, stage / "link");
  EXPECT_EQ(inherit_modes((stage / "link").native(), modes), 0);
  EXPECT_EQ(mode_of(target), 0700u) << "the link was followed";
}

}  // namespace
}  // namespace platform
