// TempDir: a fresh directory under the system's temporary directory, removed
// with everything in it when the object goes away. One per test.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  // The directory is named "<prefix>-XXXXXX"; creation failure is a test
  // failure (path() is then empty).
  explicit TempDir(std::string_view prefix = "vantorel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
