/*
 * Checks space, device and metadata lookups against the live file system, and the text given for
 * an errno value. The lookups return a result holding either a value or a plain errno number,
 * which the tests compare with constants such as ENOENT. Paths are built under the system's
 * temporary directory, so the expectations avoid depending on a particular mount or its size.
 */
#include "platform/fs_space.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(FsSpaceTest, ReportsTheTemporaryDirectory) {
  std::string tmp = std::filesystem::temp_directory_path().string();
  EXPECT_TRUE(path_has_metadata(tmp));
  auto space = filesystem_space(tmp);
  // Stops the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(space.ok()) << errno_text(space.error());
  EXPECT_GT(space->fragment_size, 0u);
}

TEST(FsSpaceTest, MissingPathAndEmbeddedNul) {
  std::string missing = std::filesystem::temp_directory_path().string() + "/vantorel-no-such/x";
  EXPECT_FALSE(path_has_metadata(missing));
  auto space = filesystem_space(missing);
  ASSERT_FALSE(space.ok());
  EXPECT_EQ(space.error(), ENOENT);
  auto device = filesystem_device(missing);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error(), ENOENT);

  // "/tmp\0/x" must not be taken for "/tmp".
  std::string with_nul = std::filesystem::temp_directory_path().string();
  // The NUL is pushed as a single character because appending a literal "\0/x" would stop at its
  // first byte and add nothing.
  with_nul.push_back('\0');
  with_nul += "/x";
  EXPECT_FALSE(path_has_metadata(with_nul));
  auto nul = filesystem_space(with_nul);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), EINVAL);
  auto nul_device = filesystem_device(with_nul);
  ASSERT_FALSE(nul_device.ok());
  EXPECT_EQ(nul_device.error(), EINVAL);
}

// A folder and a link to it share the device of the folder holding them; the
// process file system is another one.
TEST(FsSpaceTest, DeviceTellsFileSystemsApart) {
  namespace fs = std::filesystem;
  test_support::TempDir tmp("vantorel-fs-device");
  fs::create_directories(tmp.path() / "inner");
  fs::create_directory_symlink(tmp.path() / "inner", tmp.path() / "link");
  auto outer = filesystem_device(tmp.path().string());
  ASSERT_TRUE(outer.ok()) << errno_text(outer.error());
  for (const char* name : {"inner", "link"}) {
    auto device = filesystem_device((tmp.path() / name).string());
    ASSERT_TRUE(device.ok()) << name << ": " << errno_text(device.error());
    EXPECT_EQ(*device, *outer) << name;
  }
  // The proc file system is a mount of its own, so its device number differs from that of a folder
  // on disk or tmpfs.
  auto proc = filesystem_device("/proc/self");
  ASSERT_TRUE(proc.ok()) << errno_text(proc.error());
  EXPECT_NE(*proc, *outer);
}

TEST(FsSpaceTest, ErrnoTexts) {
  EXPECT_EQ(errno_text(ENOENT), "ENOENT: No such file or directory");
  EXPECT_EQ(errno_text(EINVAL), "EINVAL: Invalid argument");
  // No errno constant has this value, so the name falls back to "E" and the number.
  EXPECT_EQ(errno_text(99999), "E99999: Unknown error 99999");
}

}  // namespace
}  // namespace platform
