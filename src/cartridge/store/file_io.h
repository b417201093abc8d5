// Whole-file reads, replacing a file that other processes read, and removing
// a tree that another process may be removing too.
//
// Replacement: the new content goes to a
// temporary file beside the target, is flushed to stable storage, and is then
// renamed over the target. A reader sees the old complete file or the new one,
// never a part; a crash at any point leaves one of the two complete (the
// temporary file may be left behind). A volatile replacement skips the flush:
// readers still never see a part, but after a crash of the machine (not of
// the process) the target may hold the old content, or be empty.
//
// Temporary names are "<target name>.<pid>.<ns>.<counter>.tmp": the target's
// file name (or a fallback when it has none or it is not UTF-8), this process's
// id, the wall clock in nanoseconds since the Unix epoch (0 before it) and a
// counter value chosen by the caller. Readers of the directory skip them by
// their ".tmp" ending. Thread-safe; no lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace cartridge {

struct FileReplaceError {
  enum class Stage { kWriteTemp, kRename };
  Stage stage = Stage::kWriteTemp;
  std::filesystem::path temp_path;
  int error = 0;  // the errno of the failed call

  // The system error, "ENOSPC: No space left on device".
  std::string text() const;
};

// Whether a replacement is flushed to stable storage before the rename.
enum class Durability { kSynced, kVolatile };

// Who may write a replaced file besides its owner: those the umask lets, or
// also those who share its folder, when others may write there: its group in
// a folder its group may write, every user in one every user may write (a
// record every user of a shared cache replaces; platform/group_access.h). Or,
// in a folder another user began, those its owner lets: the modes that user
// gives what they make there (a model's record in a stage or a model's folder
// of another member's; platform/inherited_modes.h), the umask's elsewhere.
enum class FileSharing { kUmask, kSharersOfFolder, kAsFolderOwner };

// Called with the temporary path once its content is complete and flushed,
// just before the rename. Tests use it to stop a process at that point.
using BeforeRenameHook = std::function<void(const std::filesystem::path& temp_path)>;

// The temporary path beside target, as described above.
std::filesystem::path temp_path_beside(const std::filesystem::path& target,
                                       std::string_view fallback_name, uint64_t counter);

// What a name of temp_path_beside's form tells: the target's file name and the
// id of the process that wrote it.
struct TempNameParts {
  std::string_view target_name;  // a view into the parsed name
  uint32_t writer_pid = 0;
};

// The parts of `file_name` when it is "<target>.<pid>.<ns>.<counter>.tmp" with
// a non-empty target and pid, ns and counter in decimal digits (the pid fits
// 32 bits, ns and counter 64); none for any other name.
std::optional<TempNameParts> parse_temp_name(std::string_view file_name);

// Why read_file returned no content.
struct FileReadError {
  // The errno of the failed call (EINVAL for a path with a NUL byte, EISDIR
  // for a directory), or platform::kNotRegularFile (0) when the path names a
  // file that is not a regular one (a named pipe, a socket, a device): such a
  // file is never read, since its open or read could wait for a writer for
  // ever, or never end.
  int error = 0;

  // Whether the failure stays until something else stands at the path: a
  // directory or another file that is not a regular one, no permission, a
  // loop of symbolic links. A passing failure (out of descriptors or memory,
  // an I/O error) says nothing of the file.
  bool lasting() const;
  // "EISDIR: Is a directory"; "not a regular file" for error 0.
  std::string text() const;
};

// The whole content of the regular file at path (following symbolic links).
// Never waits for another process: what stands there is checked to be a
// regular file through the descriptor that reads it.
common::Result<std::string, FileReadError> read_file(const std::filesystem::path& path);

// Writes bytes to temp_path_beside(target, ...) (created or truncated; a
// symbolic link there is refused; mode 0666 less the umask, opened to the
// group as `sharing` says), flushes it unless it is volatile, and renames it
// over target.
// The directory must exist. On failure the target is untouched and the
// temporary file is removed when possible.
common::Result<void, FileReplaceError> replace_file(
    const std::filesystem::path& target, std::string_view bytes, std::string_view fallback_name,
    uint64_t counter, const BeforeRenameHook& before_rename = {},
    Durability durability = Durability::kSynced, FileSharing sharing = FileSharing::kUmask);

// Whether a path's error says that nothing stands there (any more): ENOENT,
// or ENOTDIR once a directory on the way was renamed or removed.
bool path_vanished(const std::error_code& ec);

// Removes path and, for a directory, everything in it (a symbolic link,
// there or inside, is removed as a link, never followed). What another remover
// takes away at the same moment counts as removed, not as a failure, and a
// directory that something else has replaced at the path meanwhile is left to
// it. `last`, when given, names an entry of the directory that goes after
// every other one. Any other error is returned (empty when the path is gone).
std::error_code remove_tree(const std::filesystem::path& path, std::string_view last = {});

// The system error with which the file system's rights would refuse part of a
// removal of the directory at `path` and everything in it (EACCES, EPERM for
// a folder with the sticky bit that holds another user's entries, EROFS),
// found before anything is removed: a folder that the user may not write or
// enter, anywhere in the tree. None when every entry may go, as far as the
// rights tell (a removal may still fail for another cause), and for a path
// that is no directory. Whether the directory itself may leave its parent is
// not looked at (move_refusal). Symbolic links are never followed.
std::error_code removal_refusal(const std::filesystem::path& path);

// Why the file system's rights would refuse moving the entry at `path` away
// from its name (a rename of it, in its folder or out of it; a removal of
// it), found before it is tried.
struct MoveRefusal {
  // The system error: EACCES (or EROFS) for a folder the user may not write
  // or enter, EPERM for another user's entry in a folder with the sticky bit
  // that is not this user's either. None when the rights let it go (a move
  // may still fail for another cause), and where nothing stands at `path`.
  std::error_code error;
  // Whether the folder's sticky bit is what keeps it.
  bool by_sticky_bit = false;

  explicit operator bool() const { return static_cast<bool>(error); }
};

// The refusal of a move of the entry at `path`, as described above. What
// stands at `path` is looked at as it is, a symbolic link not followed.
MoveRefusal move_refusal(const std::filesystem::path& path);

}  // namespace cartridge
