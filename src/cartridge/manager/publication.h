// Publication of a finished stage: the stage directory takes the place of the
// model's published directory by rename, inside the cache's file system.
//
// The published directory loses what it held only once the stage stands in
// its place: whatever stood there is first renamed aside, inside the cache
// root, under a name of the cache's own (".quorvex-replaced-<model>.<pid>.
// <ns>.<counter>.tmp", which the index scan passes over), and removed only
// after the stage's rename; when the stage cannot be put in place, it is
// renamed back, whole. A reader in another process finds the published path
// empty only between the two renames. A publisher that dies between them
// leaves the aside entry, which settle_set_aside_entries puts back or removes.
//
// Every failure of publish_stage is a FileSystem error that carries the
// failed rename's system error (one the cache's rights refused keeps the
// stage for the next download: VantorelError::keeps_fetched_files). No state; any thread. The
// caller holds the stage's lock (stage_lock_path), so one publication of a model runs at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "cartridge/model/error.h"
#include "common/result.h"

namespace cartridge {

// Moves the entry at `from` to `to`, as rename(2) does; the system error, or
// none. The manager's publications go through one (tests replace it to make
// a rename fail).
using RenameFn = std::function<std::error_code(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>;

// rename(2).
std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Refuses a stage root (links followed) on another file system than the cache
// root: no rename could publish a stage from there. The error names both
// folders. Checked before a download fetches anything; a folder whose file
// system cannot be read passes, leaving its failure to the step that uses it.
common::Result<void, VantorelError> require_stage_root_on_cache_file_system(
    const std::filesystem::path& stage_root, const std::filesystem::path& cache_root);

// Refuses a download of `spec_text` whose publication would have to set aside
// what stands at `model_dir` (another variant's folder, an older copy) where
// the file system's rights refuse that rename: another user's folder in a
// cache folder with the sticky bit, a cache folder the user may not write.
// Checked before the download fetches anything. The DownloadFailed error
// names the folder and why. Nothing standing there passes.
common::Result<void, VantorelError> require_replaceable_model_dir(
    std::string_view spec_text, const std::filesystem::path& model_dir);

// Renames `stage` to `model_dir`, setting aside and then removing whatever
// stood at `model_dir` (a directory, a file, a symbolic link as a link), as
// described above. On failure, what stood at `model_dir` stands there again
// and the stage is where it was; "Failed to publish staged model {stage} to
// {model_dir}: {why}". A set-aside entry that cannot be removed after the
// stage is in place is left with a warning: the publication has succeeded.
common::Result<void, VantorelError> publish_stage(const std::filesystem::path& stage,
                                                  const std::filesystem::path& model_dir,
                                                  const RenameFn& rename);

// Refuses a download of `spec_text` that would add files to `model_dir`, a
// folder of another user's holding the variant it downloads
// (add_stage_to_folder), where the file system's rights refuse writing
// there: a folder made under a umask that keeps the group from writing it
// (removal_refusal). Checked before the download fetches anything. The
// DownloadFailed error names the folder and why.
common::Result<void, VantorelError> require_addable_model_dir(
    std::string_view spec_text, const std::filesystem::path& model_dir);

// Publishes `stage` by adding what it holds to `model_dir`, a folder of
// another user's that holds the same variant, in place of publish_stage's
// replacement: the folder keeps its owner, its mode and the files it holds.
// Each file of the stage that the folder lacks, or holds as another file
// than the stage's (a stage file linked from the folder is the folder's own
// file), is renamed into it, with the folders it needs made there; then the
// stage's record, its verified map joined with the folder's, takes the
// place of the folder's. What is added takes the folder's modes
// (platform/inherited_modes). The stage, holding only links of the folder's
// files then, is removed. On failure what was added so far stays in the
// folder (files its record does not name yet) and the rest in the stage;
// "Failed to publish staged model {stage} to {model_dir}: {why}".
common::Result<void, VantorelError> add_stage_to_folder(const std::filesystem::path& stage,
                                                        const std::filesystem::path& model_dir,
                                                        const RenameFn& rename);

// The aside entries in the cache root whose publisher is gone, which is
// whenever no download holds the model's stage lock (whatever process id the
// entry's name records): one whose model has nothing at its published path is
// renamed back there, with a warning, as its publisher died before the stage
// took its place; any other is removed. An entry whose model's stage lock a
// download holds now (or whose lock file cannot be opened), or whose
// published path cannot be inspected, is left for a later call. Failures are
// warnings.
void settle_set_aside_entries(const std::filesystem::path& cache_root);

}  // namespace cartridge
