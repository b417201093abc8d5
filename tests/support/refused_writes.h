// A folder where writes fail as a cache that may not be written makes them
// fail, seen only by one thread of the test: for the tests of what the
// program does when it may read the model cache but not write it.
//
// on_refused_writes runs `prepare` and then `body`, on a thread of its own
// (`prepare` too for kFull, on the caller's thread otherwise). `prepare`
// fills `dir` while writes still succeed; then, for `body`:
//   kFull          dir is a memory file system of its own (mounted before
//                  `prepare`, in a private mount namespace) filled to its last
//                  block by the file dir/.filler: writes of data fail with
//                  ENOSPC;
//   kReadOnly      dir is bound read-only onto itself (a private mount
//                  namespace): every write fails with EROFS;
//   kNotPermitted  every folder and file under dir loses its write bits and
//                  the thread gives up the capabilities that let root write
//                  anyway: writes fail with EACCES, as for another user.
// The other threads of the test, and other processes, see dir as it was.
// Once on_refused_writes returns, the mounts are gone with the thread (and
// with the memory file system, what `prepare` and `body` left in it), and the
// modes are put back.
//
// Where the privilege is missing (mounting, changing capabilities), `body`
// does not run and the answer says why, for the test to skip with it; an
// empty answer when body ran.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

enum class Refusal { kFull, kReadOnly, kNotPermitted };

// The errno a refused write of `refusal` fails with.
int refusal_errno(Refusal refusal);
// "full disk", "read-only mount", "no permission": for test names and traces.
const char* refusal_name(Refusal refusal);

std::string on_refused_writes(const std::filesystem::path& dir, Refusal refusal,
                              const std::function<void()>& prepare,
                              const std::function<void()>& body);

// Runs `body` on a thread of its own that has given up the capabilities that
// let root read, search and write past the modes of files and folders: there
// an entry whose modes keep its owner out (mode 0, say) refuses the test
// (EACCES) as another user's folder, made under umask 077, refuses a member
// of its group. Other threads keep their rights. Empty when body ran;
// otherwise why it could not, for the test to skip with it.
std::string bound_by_modes(const std::function<void()>& body);

}  // namespace test_support
