// Creating a directory with its missing parents, with a failure that names the
// path: the directory, and what stands in its way when that is the cause.
#pragma once

#include <filesystem>

#include "vek/core/io.h"

namespace vek::core {

// Creates `dir` and its missing parents (an existing directory, or a symbolic
// link to one, is taken as it is). A failure reads "Failed to create directory
// <dir>: <system error>"; when an entry on the way that is no directory is the
// cause (a file, or a symbolic link that leads nowhere or to a file), the text
// names it too: "... (<entry> is not a directory)".
//
// With kSharersOfParent (the folders of a cache that several users may
// share), each folder made is made writable by those who share the folder it
// stands in (its group, or every user, as that folder's mode says), and so is
// `dir` when it stands already and is this user's (platform/group_access.h);
// with kUmask every folder takes its mode from the umask alone.
enum class FolderAccess { kUmask, kSharersOfParent };
IoResult<void> make_directories(const std::filesystem::path& dir,
                                FolderAccess access = FolderAccess::kUmask);

}  // namespace vek::core
