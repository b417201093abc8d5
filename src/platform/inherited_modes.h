// The modes of what a user adds to a folder that another user began.
//
// A folder one user made and another writes in (a download's stage that one
// member of a team began and another takes up, in a cache the team shares)
// holds files of both. What the second user adds takes the modes the folder's
// owner gives what they make there, read off the folder's own mode, rather
// than the modes the second user's umask would give it: a file the folder's
// permission bits less the execute bits (0664 in a 2775 folder), a folder
// those bits with the setgid bit. So everyone who may use what the owner made
// there may use what was added too, and the owner is never shut out of their
// own folder by a stricter umask than theirs (077), nor held to a looser one.
//
// Paths are byte strings. Thread-safe; no state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>

namespace platform {

// The modes to give what is made in a folder, read off that folder's mode.
struct InheritedModes {
  mode_t folder_mode = 0;  // the folder's mode bits (07777)

  // A file's: the folder's permission bits less the execute bits.
  mode_t file() const { return folder_mode & 0666; }
  // A folder's: the folder's permission bits and its setgid bit.
  mode_t folder() const { return folder_mode & 02777; }
};

// The modes what this process's user makes in `dir` inherits: none when `dir`
// is this user's own (what they make there keeps their umask's modes), is no
// folder, or cannot be looked at. Symbolic links are followed.
std::optional<InheritedModes> modes_inherited_in(const std::string& dir);

// Gives the file or folder open at `fd` the inherited modes, when this
// process's user owns it and its modes differ; what another user owns is left
// as it is (it is theirs, with their modes). 0, or the errno of the failed
// call.
int inherit_modes(int fd, const InheritedModes& modes);

// inherit_modes of the file or folder at `path`, never following a symbolic
// link there (one is left as it is): 0, or the errno of the failed call.
int inherit_modes(const std::string& path, const InheritedModes& modes);

// Creates `dir` and its missing parents, as mkdir -p does; each folder made
// inherits `modes`, when given. A folder another process makes at the same
// moment counts as made (and keeps its maker's modes). The error is that of
// the first step that failed (EEXIST or ENOTDIR when something other than a
// folder stands on the way); the modes are given on a best-effort basis and
// never fail the call.
std::error_code make_directories_inheriting(const std::string& dir,
                                            const std::optional<InheritedModes>& modes);

}  // namespace platform
