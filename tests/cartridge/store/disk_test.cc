/*
 * Checks the free-space query against real directories: an existing path is asked directly, a
 * missing one through its nearest existing ancestor, and a path without any ancestor or with an
 * embedded NUL is refused. Each test works in a temporary directory made by SetUp and removed by
 * TearDown.
 */
#include "cartridge/store/disk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace cartridge {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-disk-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in the string itself, so the path is
    // taken from it afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Free space changes while other processes write; compare loosely.
  static void expect_close(uint64_t a, uint64_t b) {
    // Subtracts the smaller from the larger, as an unsigned difference would wrap; up to 1 GiB of
    // drift passes.
    uint64_t diff = a > b ? a - b : b - a;
    EXPECT_LT(diff, uint64_t{1} << 30) << a << " vs " << b;
  }

  fs::path dir_;
};

TEST_F(DiskTest, ExistingDirectoryReportsItsFileSystem) {
  auto bytes = available_bytes_at(dir_.string());
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_GT(*bytes, 0u);
}

TEST_F(DiskTest, MissingFoldersAskTheNearestExistingAncestor) {
  auto here = available_bytes_at(dir_.string());
  ASSERT_TRUE(here.ok());
  // Several missing levels, a trailing slash and a doubled slash.
  for (const std::string& missing :
       {(dir_ / "staging/a/b/c").string(), (dir_ / "staging/a/b/c/").string(),
        (dir_ / "x//y").string()}) {
    auto there = available_bytes_at(missing);
    ASSERT_TRUE(there.ok()) << missing << ": " << there.error().to_string();
    expect_close(*there, *here);
  }
  // The query must not create the folders it was asked about.
  EXPECT_FALSE(fs::exists(dir_ / "staging"));
}

TEST_F(DiskTest, RelativePathWithMissingFoldersUsesTheCurrentDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto bytes = available_bytes_at("not-yet/created");
  // Restored before the assertions, since a failing ASSERT returns and would leave the process
  // inside a directory that TearDown deletes.
  fs::current_path(old);
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_GT(*bytes, 0u);
}

TEST_F(DiskTest, EmbeddedNulIsRefusedAsInvalidArgument) {
  // As a C string this would end after the "a", and a different path would be measured.
  std::string path = dir_.string() + "/a";
  path.push_back('\0');
  path += "b";
  auto bytes = available_bytes_at(path);
  ASSERT_FALSE(bytes.ok());
  ASSERT_TRUE(bytes.error().is<VantorelError::FileSystem>());
  EXPECT_EQ(bytes.error().to_string(),
            "File system error: statvfs('" + path + "') failed: EINVAL: Invalid argument");
}

TEST_F(DiskTest, EmptyPathHasNoAncestor) {
  auto bytes = available_bytes_at("");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().to_string(),
            "File system error: Cannot statvfs '' \u2014 no existing ancestor on the path");
}

}  // namespace
}  // namespace cartridge
