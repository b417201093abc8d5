// Making a directory with its missing parents: what it takes as it is, and a
// failure that names the directory and the entry in its way.
#include "vek/core/make_directories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/outside_entry.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace vek::core {
namespace {

namespace fs = std::filesystem;
using test_support::LinkTo;
using test_support::OutsideEntry;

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
  const fs::path dir = cache / "staging" / "xet" / "deep";
  ASSERT_TRUE(make_directories(dir).ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
  ASSERT_TRUE(make_directories(dir).ok()) << "an existing directory is no failure";
  ASSERT_TRUE(make_directories(cache / "staging").ok());

  const OutsideEntry folder(LinkTo::kFolderOutside, outside);
  folder.link_at(cache / "linked");
  auto made = make_directories(cache / "linked" / "sub");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache / "linked")));
  EXPECT_TRUE(fs::is_directory(folder.path() / "sub"));
  ASSERT_TRUE(make_directories(cache / "linked").ok());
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
    for (const fs::path& below : {fs::path(), fs::path("sub"), fs::path("sub/deeper")}) {
      SCOPED_TRACE(std::string(c.label) + " with '" + below.string() + "' below it");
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

      auto made = make_directories(dir);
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
