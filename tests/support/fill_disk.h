// Filling a file system, for the tests of what the program does when a write
// finds no room left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace test_support {

// Writes `path` in blocks of 1 MiB until the file system has no room left,
// never more than `limit` bytes; an empty string, or why it could not.
std::string fill_disk(const std::filesystem::path& path, uint64_t limit);

}  // namespace test_support
