// The cache root's own folders (".quorvex-staging", the status and cancel
// folders, the Vek cache): what every user of a cache writes in, kept open to
// those who share the cache folder, whatever the umask of the user who made
// them.
//
// In a cache folder that others may write (a team's folder, mode 2775, which
// its group may write; a folder every user may write, mode 1777), an own
// folder is made, or, when it stands already and is this user's, kept,
// writable by them (the group, or every user), and so are the files of it
// that every user opens for writing or replaces (lock files, status rows,
// cancel markers). An own folder never gets the sticky bit, even in a cache
// folder that has it: a user replaces another's status row there by rename.
// In any other cache they take their modes from the umask, as what a user
// fetches always does (model folders and their files, stages, partial files).
// Thread-safe; no state.
#pragma once

#include <filesystem>
#include <system_error>

namespace cartridge {

// Creates `folder`, one of the cache root's own folders, as described above;
// the cache root above it, when missing, is made as the umask says. The error
// is the system's.
std::error_code make_own_folder(const std::filesystem::path& folder);

}  // namespace cartridge
