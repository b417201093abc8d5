// Removal of the temporary files that replace_file's writers left behind: a
// writer stopped between writing its temporary file and renaming it over the
// target (Ctrl-C, a kill, a crash) leaves one that nobody renames, and nothing
// else ever removes.
//
// Such a file is taken for abandoned only when both hold:
//  - its writer is gone: the process id in its name is not this process's,
//    and no process with that id exists (one of another user counts as
//    existing);
//  - it has stood unchanged for kAbandonedTempAge. A writer keeps its file
//    only for one write, a flush and a rename, so nothing a writer still
//    renames is ever that old; yet a process id alone cannot tell a writer of
//    another process-id namespace (a container sharing the cache), which looks
//    gone from here while it writes. The age keeps its files safe, at the cost
//    of leaving a stopped writer's file for a few minutes.
// Thread-safe; no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace cartridge {

// How long a temporary file whose writer is gone stays before a sweep takes
// it.
inline constexpr std::chrono::minutes kAbandonedTempAge{10};

// Removes from `dir` (its own entries, nothing below them) every regular file
// named "<target>.<pid>.<ns>.<counter>.tmp" (parse_temp_name) whose target
// name `is_target` accepts and that is abandoned as described above, asking
// `process_exists` whether its writer's id names a process. A symbolic link is
// never followed nor removed. Nothing here fails: a folder that is missing or
// cannot be read, and a file that cannot be removed (another user's, where the
// folder's rights keep it), are passed over in silence and left to a later
// sweep. Returns how many files it removed.
size_t remove_abandoned_temp_files(const std::filesystem::path& dir,
                                   const std::function<bool(std::string_view target)>& is_target,
                                   const std::function<bool(uint32_t pid)>& process_exists);

}  // namespace cartridge
