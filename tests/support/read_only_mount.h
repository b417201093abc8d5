// A folder seen read-only by one thread of the test and the processes it
// starts, as a cache mounted read-only (shared between containers or users)
// is: for the tests of what the program does where it may not write.
//
// on_read_only_mount runs `body` on a thread of its own, in a mount namespace
// of its own (private, so that nothing mounted there shows anywhere else),
// with `dir` bound onto itself read-only. Programs that body starts inherit
// the namespace and find every write under `dir` refused with EROFS; the
// test's other threads and every other process see the folder as it was,
// writable. The mount goes with the thread: a test never leaves one behind.
//
// Mounting needs the right to (root, or CAP_SYS_ADMIN); where it is missing,
// on_read_only_mount does not run body and answers why, for the test to skip
// with that text. It answers an empty string when body ran.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

std::string on_read_only_mount(const std::filesystem::path& dir, const std::function<void()>& body);

}  // namespace test_support
