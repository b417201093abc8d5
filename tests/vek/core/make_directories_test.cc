// Making a directory with its missing parents: what it takes as it is, and a
// failure that names the directory and the entry in its way.
#include "vek/core/make_directories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "support/outside_entry.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace vek::core {
namespace {

namespace fs = std::filesystem;
using test_support::LinkTo;
using test_support::OutsideEntry;

constexpr FolderAccess kAccesses[] = {FolderAccess::kUmask, FolderAccess::kSharersOfParent};

const char* access_name(FolderAccess access) {
  return access == FolderAccess::kUmask ? "umask" : "sharers of parent";
}

class MakeDirectoriesTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp{"vek-make-directories"};
  const fs::path cache = tmp.path() / "cache";
  const fs::path outside = tmp.path() / "outside";
};

// Missing directories are made; existing ones, and a link to a folder on the
// way, are taken as they are (a cache folder that is itself a link keeps
// working).
TEST_F(MakeDirectoriesTest, MakesWhatIsMissingAndTakesDirectoriesAsTheyAre) {
  for (const FolderAccess access : kAccesses) {
    SCOPED_TRACE(access_name(access));
    fs::remove_all(tmp.path());
    const fs::path dir = cache / "staging" / "vek" / "deep";
    ASSERT_TRUE(make_directories(dir, access).ok());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
    ASSERT_TRUE(make_directories(dir, access).ok()) << "an existing directory is no failure";
    ASSERT_TRUE(make_directories(cache / "staging", access).ok());

    const OutsideEntry folder(LinkTo::kFolderOutside, outside);
    folder.link_at(cache / "linked");
    auto made = make_directories(cache / "linked" / "sub", access);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache / "linked")));
    EXPECT_TRUE(fs::is_directory(folder.path() / "sub"));
    ASSERT_TRUE(make_directories(cache / "linked", access).ok());
  }
}

// In a cache folder its group may write, the folders made for the cache are
// the group's to write whatever the umask; in one every user may write, every
// user's (without the sticky bit); with kUmask, and in any other folder, the
// umask alone decides.
TEST_F(MakeDirectoriesTest, FoldersOfASharedCacheAreItsSharersToWrite) {
  struct Case {
    FolderAccess access;
    mode_t cache;
    mode_t made;
  };
  const Case cases[] = {
      {FolderAccess::kSharersOfParent, 02775, 02775},
      {FolderAccess::kSharersOfParent, 0755, 0755},
      {FolderAccess::kSharersOfParent, 01777, 0777},
      {FolderAccess::kUmask, 02775, 02755},
      {FolderAccess::kUmask, 01777, 0755},
  };
  const test_support::ScopedUmask mask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(access_name(c.access)) + " in a folder of mode " +
                 std::to_string(c.cache));
    fs::remove_all(tmp.path());
    fs::create_directories(cache);
    ASSERT_EQ(::chmod(cache.c_str(), c.cache), 0);
    ASSERT_TRUE(make_directories(cache / "staging" / "session", c.access).ok());
    for (const fs::path& dir : {cache / "staging", cache / "staging" / "session"}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.made) << dir;
    }
  }
}

// An entry that is no directory, at the directory's own path or on the way to
// it, fails the making: the text names the directory and that entry, and the
// system's error. What a link there leads to stays as it was: nothing is made
// at a missing path, in a file's place or beside it.
TEST_F(MakeDirectoriesTest, AnEntryInTheWayIsNamedInTheFailure) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& entry)> lay;  // lays the entry in the way
    LinkTo to;                                       // what a link laid there leads to
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at) { test_support::write_text(at, "a file"); },
       LinkTo::kMissingPath},
      {"a dangling link", nullptr, LinkTo::kMissingPath},
      {"a link to a file", nullptr, LinkTo::kFileOutside},
  };
  for (const Case& c : cases) {
    // The entry in the way is the directory itself, or a parent one or two
    // levels up.
    for (const auto& [below, access] : {std::pair{fs::path(), FolderAccess::kUmask},
                                        {fs::path("sub"), FolderAccess::kUmask},
                                        {fs::path("sub/deeper"), FolderAccess::kUmask},
                                        {fs::path(), FolderAccess::kSharersOfParent},
                                        {fs::path("sub"), FolderAccess::kSharersOfParent},
                                        {fs::path("sub/deeper"), FolderAccess::kSharersOfParent}}) {
      SCOPED_TRACE(std::string(c.label) + " with '" + below.string() + "' below it, " +
                   access_name(access));
      fs::remove_all(tmp.path());
      fs::create_directories(cache);
      const fs::path entry = cache / "staging";
      const OutsideEntry target(c.to, outside);
      if (c.lay) {
        c.lay(entry);
      } else {
        target.link_at(entry);
      }
      const fs::path dir = below.empty() ? entry : entry / below;

      auto made = make_directories(dir, access);
      ASSERT_FALSE(made.ok());
      const std::string text = made.error().to_string();
      EXPECT_THAT(text, ::testing::StartsWith("Failed to create directory " + dir.string() + " (" +
                                              entry.string() + " is not a directory): "))
          << text;
      EXPECT_THAT(text, ::testing::EndsWith(")"));
      EXPECT_THAT(text, ::testing::HasSubstr(" (os error ")) << text;
      EXPECT_TRUE(target.untouched());
    }
  }
}

// A failure with no entry in the way names the directory alone.
TEST_F(MakeDirectoriesTest, AFailureWithNothingInTheWayNamesTheDirectory) {
  const fs::path dir = cache / std::string(300, 'x') / "sub";
  auto made = make_directories(dir);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().to_string(), "Failed to create directory " + dir.string() + ": " +
                                          IoError::from_errno(ENAMETOOLONG).to_string());
}

}  // namespace
}  // namespace vek::core
