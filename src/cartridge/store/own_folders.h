// The cache root's own folders (".quorvex-staging", the status and cancel
// folders, the Vek cache): what every user of a cache writes in, kept open to
// the group of a cache folder that its group may write, whatever the umask of
// the member who made them.
//
// In such a cache (a team's folder, mode 2775) an own folder is made, or, when
// it stands already and is this user's, kept, writable by the group, and so
// are the files of it that every member opens for writing or replaces (lock
// files, status rows, cancel markers). In any other cache they take their
// modes from the umask, as what a member fetches always does (model folders
// and their files, stages, partial files). Thread-safe; no state.
#pragma once

#include <filesystem>
#include <system_error>

namespace cartridge {

// Creates `folder`, one of the cache root's own folders, as described above;
// the cache root above it, when missing, is made as the umask says. The error
// is the system's.
std::error_code make_own_folder(const std::filesystem::path& folder);

}  // namespace cartridge
