// Folders that several users share: the folders and files that every one of
// them must be able to write, kept writable by them whatever the umask of the
// user who made them.
//
// Who shares a folder is read from its mode. A folder every user may write
// (the others' write bit: mode 1777, as /tmp) is every user's; a folder only
// its group may write (the group's write bit: a team's folder, mode 2775) is
// its group's. What is made in a shared folder for all its users to write is
// given their rights beside its owner's: the group's in a group's folder, the
// group's and the others' in a folder every user may write (a user of the
// file's group is held to the group's bits, not the others'). What is made
// anywhere else keeps the mode the umask gave it. Nothing here ever takes a
// right away, sets the sticky bit (so a user may replace another's file in a
// folder made here by rename), changes another user's file, or follows a
// symbolic link.
//
// Paths are byte strings. Thread-safe; no state.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// Who besides its owner may write in a folder.
enum class Sharers { kNone, kGroup, kEveryone };

// The sharers of the folder at `dir` (symbolic links followed); kNone when its
// metadata cannot be read or it is no folder.
Sharers sharers_of(const std::string& dir);

// Gives `sharers` the rights to read and write the file or folder open at
// `fd` (and to enter it, for a folder), as described above, when this
// process's user owns it and they lack any of them; every other bit stays as
// it is, the setgid bit of a folder included. kNone does nothing. 0, or the
// errno of the failed call.
int open_to(int fd, Sharers sharers);

// open_to of the file or folder at `path`, not following a symbolic link
// there (one is left as it is): 0, or the errno of the failed call.
int open_to(const std::string& path, Sharers sharers);

// open_to of `fd` with the sharers of `folder`, the folder it stands in.
int open_to_sharers_in(int fd, const std::string& folder);

// Creates `dir` and its missing parents, as mkdir -p does (mode 0777 less the
// umask); each folder made is opened to the sharers of the folder it stands
// in, and so is `dir` itself when it stood already and is this user's. A
// folder another process makes at the same moment counts as made. The error
// is that of the first step that failed (EEXIST or ENOTDIR when something
// other than a folder stands on the way); the rights are given on a
// best-effort basis and never fail the call.
std::error_code make_shared_directories(const std::string& dir);

}  // namespace platform
