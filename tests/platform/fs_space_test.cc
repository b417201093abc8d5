#include "platform/fs_space.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace platform {
namespace {

TEST(FsSpaceTest, ReportsTheTemporaryDirectory) {
  std::string tmp = std::filesystem::temp_directory_path().string();
  EXPECT_TRUE(path_has_metadata(tmp));
  auto space = filesystem_space(tmp);
  ASSERT_TRUE(space.ok()) << errno_text(space.error());
  EXPECT_GT(space->fragment_size, 0u);
}

TEST(FsSpaceTest, MissingPathAndEmbeddedNul) {
  std::string missing = std::filesystem::temp_directory_path().string() + "/vantorel-no-such/x";
  EXPECT_FALSE(path_has_metadata(missing));
  auto space = filesystem_space(missing);
  ASSERT_FALSE(space.ok());
  EXPECT_EQ(space.error(), ENOENT);

  // "/tmp\0/x" must not be taken for "/tmp".
  std::string with_nul = std::filesystem::temp_directory_path().string();
  with_nul.push_back('\0');
  with_nul += "/x";
  EXPECT_FALSE(path_has_metadata(with_nul));
  auto nul = filesystem_space(with_nul);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), EINVAL);
}

TEST(FsSpaceTest, ErrnoTexts) {
  EXPECT_EQ(errno_text(ENOENT), "ENOENT: No such file or directory");
  EXPECT_EQ(errno_text(EINVAL), "EINVAL: Invalid argument");
  EXPECT_EQ(errno_text(99999), "E99999: Unknown error 99999");
}

}  // namespace
}  // namespace platform
