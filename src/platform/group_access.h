// Folders that a group of users shares: the folders and files that every
// member must be able to write, kept writable by the group whatever the
// umask of the member who made them.
//
// A folder "its group may write" is one whose mode has the group's write bit
// (a cache folder set up for a team: mode 2775, its group the team's). What
// is made in such a folder for every member to write is given the group's
// rights beside its owner's; what is made anywhere else keeps the mode the
// umask gave it. Nothing here ever takes a right away, changes another user's
// file, or follows a symbolic link.
//
// Paths are byte strings. Thread-safe; no state.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// Whether the folder at `dir` (symbolic links followed) is one its group may
// write; false when its metadata cannot be read.
bool group_may_write(const std::string& dir);

// Gives the group of the file or folder open at `fd` the rights to read and
// write it (and to enter it, for a folder) when this process's user owns it
// and the group lacks any of them; every other bit stays as it is, the setgid
// bit of a folder included. 0, or the errno of the failed call.
int open_to_group(int fd);

// open_to_group of the file or folder at `path`, not following a symbolic
// link there (one is left as it is): 0, or the errno of the failed call.
int open_to_group(const std::string& path);

// open_to_group of `fd` when `folder`, the folder it stands in, is one its
// group may write; 0 (nothing done) otherwise.
int open_to_group_in(int fd, const std::string& folder);

// Creates `dir` and its missing parents, as mkdir -p does (mode 0777 less the
// umask); each folder made in a folder its group may write is opened to the
// group, and so is `dir` itself when it stood already, is this user's, and
// stands in such a folder. A folder another process makes at the same moment
// counts as made. The error is that of the first step that failed (EEXIST or
// ENOTDIR when something other than a folder stands on the way); the group's
// rights are given on a best-effort basis and never fail the call.
std::error_code make_group_directories(const std::string& dir);

}  // namespace platform
