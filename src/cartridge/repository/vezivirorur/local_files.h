// Operations on downloaded model files in a staging or model directory.
//
// Every file-system failure is the file-system error naming the operation and
// the path. None of them keeps state between calls; they are safe to call from
// any thread for different paths.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cartridge/model/error.h"
#include "common/result.h"
#include "common/sha256.h"

namespace cartridge {

// A local path as the error texts of these operations show it.
inline std::string display(const std::filesystem::path& p) { return p.string(); }

// The longest segment of a listed name, a file's or a folder's name, that a
// file system takes (NAME_MAX), and the longest listed name, in bytes: a path
// holds at most PATH_MAX bytes with its terminating NUL, so no path in a cache
// could hold a longer one. Opening, creating or even inspecting such a name
// fails with ENAMETOOLONG, wherever the cache lies.
inline constexpr size_t kMaxFileNameSegmentBytes = NAME_MAX;
inline constexpr size_t kMaxFileNameBytes = PATH_MAX - 1;

// `dir` joined with `name`, a file name from the hub's listing. A name that
// would lie outside `dir` (absolute, empty, with "." or ".." or empty
// components), that no file system could hold (a segment or the whole name
// too long) or that would replace the directory's sidecar (or be taken for
// one of its temporary files) is refused with a repository error naming it and
// `subject`.
common::Result<std::filesystem::path, VantorelError> model_file_path(
    const std::filesystem::path& dir, std::string_view name, std::string_view subject);

// Whether `name`, a file name from the hub's listing, can be fetched and
// written into a model directory: the hub may be asked for it
// (is_safe_file_path) and model_file_path accepts it.
bool is_model_file_name(std::string_view name);

// Why a name from the hub's listing is no name of a file the cache fetches
// and stores: each fault it has, as a clause, in this order and joined by
// ", ": an empty name; an absolute path, outside the model directory; ".."
// segments that climb out of the model directory (or a ".." segment, for one
// that stays inside); a "." segment; an empty segment; a segment longer than
// kMaxFileNameSegmentBytes; more bytes than kMaxFileNameBytes; a control
// character; the name of the model's record (or of a temporary file of it).
// Empty for a name is_model_file_name accepts.
std::string unsafe_file_name_reason(std::string_view name);

// True when a regular file stands at `path` with exactly `expected_size`
// bytes; false when nothing does. A symbolic link there is never a complete
// file, whatever it points at: the cache makes none. An existing file is never
// taken as complete without a size to compare it to: that is an error.
common::Result<bool, VantorelError> file_exists_locally(std::optional<uint64_t> expected_size,
                                                        const std::filesystem::path& path);

// Why open_local_file opened nothing: the errno of the failed call, or
// platform::kNotRegularFile (0) for anything but a regular file at the path.
struct LocalOpenError {
  int error = 0;

  // The system's text ("No such file or directory"), or "not a regular file".
  std::string text() const;
  // The system error, none for kNotRegularFile: whether the cache refused the
  // write is read from it.
  std::error_code cause() const;
};

// Opens the local file at `path` with `flags` (open(2)'s, O_CLOEXEC added; a
// file O_CREAT makes gets mode 0666 less the umask, as every file the cache
// writes) without ever waiting on what stands there: anything but a regular
// file (a named pipe, a socket, a device, a directory) is refused. The
// descriptor, the caller's to close.
common::Result<int, LocalOpenError> open_local_file(const std::filesystem::path& path, int flags);

// The symbolic links that stand on the way from `dir` to its file `name`, in
// the places of the directories between them or of the file itself, removed
// as entries, never followed, so that what a download then makes and writes
// there lies inside `dir`. The cache makes no links: each one is a stranger's,
// dangling or leading out of the cache. Answers the paths of the links
// removed, for the caller to tell; a removal that fails is the error of
// remove_incomplete_local_file. `name` is a contained relative name.
common::Result<std::vector<std::filesystem::path>, VantorelError> remove_links_on_the_way(
    const std::filesystem::path& dir, std::string_view name);

// Removes `path`; a missing file counts as removed. A regular file with no
// other name gives back its room before its name goes (it is cut to nothing
// first), whoever still holds it open: the blocks of a file whose last name
// goes are freed only once its last descriptor is closed. One with another
// name (a hard link) is only unlinked; an entry of any other kind (a link, a
// named pipe) goes as an entry, never opened or followed.
common::Result<void, VantorelError> remove_incomplete_local_file(const std::filesystem::path& path);

// Removes the partial Vek files (names_vek_partial) at the top of `dir`, a
// model's stage, and answers their paths: only a transfer stopped part-way
// leaves one, for the stage's lock, which the caller holds, keeps every other
// download of the stage out. Entries of that name that are folders stay. A
// folder that cannot be listed holds none as far as this call can tell (what
// writes there meets its failure); a removal that fails is the error of
// remove_incomplete_local_file.
common::Result<std::vector<std::filesystem::path>, VantorelError> remove_vek_partials(
    const std::filesystem::path& dir);

// Feeds exactly the first `length` bytes of `path` into `hasher`, reading
// 1 MiB at a time; a file shorter than that is an error, and so is anything
// but a regular file at `path` (opened with open_local_file).
common::Result<void, VantorelError> hash_file_prefix(const std::filesystem::path& path,
                                                     common::Sha256& hasher, uint64_t length);

// The lowercase hexadecimal SHA-256 of the whole file.
common::Result<std::string, VantorelError> sha256_of_file(const std::filesystem::path& path);

// The sum of the sizes recorded as verified in the sidecar of `model_dir`;
// none when nothing is recorded.
common::Result<std::optional<uint64_t>, VantorelError> verified_size(
    const std::filesystem::path& model_dir);

// The size of the model in `model_dir`, whose files a check found whole: the
// sizes recorded as verified (verified_size), or, where nothing is recorded
// because the cache would not take the record (a disk that filled as the
// model was published, a folder this user may not write), the sizes of the
// regular files under it but its record, as the record would have summed
// them. None only when nothing is recorded and the folder cannot be walked.
// Errors: those of verified_size.
common::Result<std::optional<uint64_t>, VantorelError> checked_model_size(
    const std::filesystem::path& model_dir);

}  // namespace cartridge
