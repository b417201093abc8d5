// Inspection and removal of the stage and published directories of the model
// cache.
//
// A stage directory (<cache root>/.quorvex-staging/<model>) holds a download
// in progress and a sidecar naming the refined identity being downloaded; a
// published directory (<cache root>/<model>) holds a finished model. Existence
// checks follow symbolic links; removals never do: a symbolic link standing at
// a directory's place is removed as a link, its target untouched.
//
// Every failure is a FileSystem error whose text names the operation, the
// path and the system error. Nothing here keeps state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/store/cache_layout.h"
#include "cartridge/store/file_lock.h"
#include "common/result.h"

namespace cartridge {

// The text of a file-system error code.
std::string error_text(const std::error_code& ec);

// Whether the path's metadata can be read, symbolic links followed.
bool path_exists_following_links(const std::filesystem::path& path);

// Whether a symbolic link stands at the path itself, whatever it points at
// (dangling or not).
bool is_symbolic_link(const std::filesystem::path& path);

// Whether what stands at the path itself (a symbolic link is not followed)
// belongs to another user than this process's effective one. False when
// nothing stands there or its metadata cannot be read.
bool owned_by_another_user(const std::filesystem::path& path);

// Whether what stands at both paths (symbolic links not followed) belongs to
// one user. False when either cannot be looked at.
bool same_owner(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes a symbolic link standing in place of a stage directory, as an entry,
// never followed, with a warning naming it: the cache makes no links, so one
// there is no stage of any variant, and staging through it would write
// wherever it points. Anything else at the path stays. Error: "Failed to
// remove invalid staged model path {}: {}".
common::Result<void, VantorelError> drop_stage_link(const std::filesystem::path& stage);

// Whether the stage's sidecar names the same identity as `refined`; false
// without a sidecar. An unreadable or unparsable sidecar is an error.
common::Result<bool, VantorelError> stage_matches_refined(const std::filesystem::path& stage,
                                                          const RefinedModelSpec& refined);

// The lock file of a stage directory, beside it in the stage root:
// <stage root>/<model>.lock. The download that stages and publishes the model
// holds it (FileLock) from before it looks at the stage until the stage is
// published or given up.
std::filesystem::path stage_lock_path(const std::filesystem::path& stage);

// Creates the stage root that holds `stage` (and the cache root above it) when
// missing. Error: "Failed to create model download staging directory {}: {}".
common::Result<void, VantorelError> create_stage_root(const std::filesystem::path& stage);

// Whether a download, in this process or another, holds the stage's lock now:
// its stage, and the published directory it is about to replace, are in use.
bool stage_in_use(const std::filesystem::path& stage);

// What a removal of a stage finds of the stage's lock. The lock is taken, not
// just probed, and held until the removal is done: a download that took it
// just after a probe would be staging into what the removal takes away.
struct StageRemovalLock {
  bool in_use = false;           // a download holds it: the stage stays
  std::optional<FileLock> held;  // taken here; none when there was nothing to
                                 // take (no lock file: a download makes it
                                 // before it stages, and lock files are never
                                 // removed; or one that cannot be opened)
};
StageRemovalLock lock_stage_for_removal(const std::filesystem::path& stage);

// What stands at a published model directory's path, as seen by one refined
// variant.
enum class DirHolding {
  kAbsent,      // nothing there
  kNoSidecar,   // a directory without any sidecar: never published by the store
  kUnreadable,  // a sidecar that cannot be read or parsed (or no directory)
  kRefused,     // a sidecar this user may not read (another user's folder,
                // VantorelError::is_read_refused): no damage, nothing known
  kThis,        // the sidecar names the variant's own identity
  kOther,       // the sidecar names another variant's identity
};

// What the directory holds for `refined`; existence follows symbolic links.
// For kThis and kOther, `held` (when given) receives the variant the sidecar
// names.
DirHolding model_dir_holding(const std::filesystem::path& dir, const RefinedModelSpec& refined,
                             RefinedModelSpec* held = nullptr);

// A failure to read what the cache holds of `refined`, told plainly when the
// system refused this user the read (another user's folder, stage or row,
// kept from them by its modes: VantorelError::is_read_refused): "'{spec}'
// cannot be read by this user (another user's files, which their modes keep
// from this user); nothing of it was changed: {message}", a FileSystem error
// with the same cause. Any other failure as it is.
VantorelError plain_if_unreadable(const RefinedModelSpec& refined, VantorelError error);

// Refuses a folder at `model_dir` whose record this user may not read
// (DirHolding::kRefused), with the plain error above: it is another user's
// model, which this user may neither judge nor replace. Anything else passes.
common::Result<void, VantorelError> require_readable_model_dir(
    const std::filesystem::path& model_dir, const RefinedModelSpec& refined);

// False when the stage path does not exist (for any reason) or is a symbolic
// link, which no download stages through; otherwise stage_matches_refined,
// errors included.
common::Result<bool, VantorelError> stage_resume_available(const std::filesystem::path& stage,
                                                           const RefinedModelSpec& refined);

// Removes whatever stands at the path: a directory with all its content,
// anything else as one entry. A missing path succeeds without doing anything.
common::Result<void, VantorelError> drop_stage_dir_if_present(const std::filesystem::path& stage);
common::Result<void, VantorelError> drop_local_model_dir_if_present(
    const std::filesystem::path& model_dir);

// Names of model folders set aside (by a publication over them, or by a
// removal) begin with this, then the folder's name; the ".quorvex-" start
// keeps them out of the index.
inline constexpr std::string_view kSetAsidePrefix = ".quorvex-replaced-";

// A new name to set `model_dir` aside under, in its own parent:
// "<parent>/.quorvex-replaced-<name>.<pid>.<ns>.<counter>.tmp".
std::filesystem::path set_aside_path(const std::filesystem::path& model_dir);

// As drop_local_model_dir_if_present, but a directory goes whole or not at
// all: where the file system's rights would refuse part of its removal (a
// folder of it the user may not write, another user's folder in a parent
// with the sticky bit, a read-only mount), nothing of it is removed and the
// error ("Failed to remove local model directory {}: {}") carries the
// system's. The directory is first set aside under a name of the cache's own,
// so that readers never meet it half removed; what a removal that fails for
// another cause leaves is put back at its path (or, when even that fails,
// left aside for settle_set_aside_entries to put back).
common::Result<void, VantorelError> drop_local_model_dir_whole(
    const std::filesystem::path& model_dir);

// (bytes, files) of the regular files under dir, recursively; symbolic links
// and special files count nothing. A directory whose metadata cannot be read
// is (0, 0).
common::Result<std::pair<uint64_t, uint64_t>, VantorelError> calculate_directory_size(
    const std::filesystem::path& dir);

// What a published model directory holds.
struct PublishedSize {
  // Every regular file under it, as calculate_directory_size counts them:
  // the directory's size_bytes.
  uint64_t bytes = 0;
  // Those of the model's files: all but its record (the sidecar and its
  // writer's temporary files), counted as kept_stage counts a stage's. What a
  // Ready row says it holds of its variant.
  uint64_t model_bytes = 0;
};

// Both sizes of the directory, from one walk. Errors: those of
// calculate_directory_size.
common::Result<PublishedSize, VantorelError> published_size(const std::filesystem::path& model_dir);

// What a failed download of a variant leaves for the next one.
struct KeptStage {
  bool resumable = false;  // stage_resume_available
  // The bytes the stage holds of the variant's files that the download's
  // selection names, which the next download of that selection keeps rather
  // than fetches again: the regular files of the selection under the stage
  // (a plain transfer resumes the partial file it leaves). Files the
  // selection leaves out (links of a folder's files that a stage made to add
  // to the folder begins with, a stopped download's files of another
  // selection) count nothing, nor does the record. Where no selection is
  // known (a stage of an older build), every regular file under the stage,
  // as calculate_directory_size counts them, but its record. A Vek transfer,
  // which the next download does not resume, writes a file under one of the
  // record's names until it is whole (vek_partial_path), so that the bytes it
  // had of a file it was stopped in never count, however it was stopped. 0
  // when not resumable: no stage of the variant stands.
  uint64_t bytes = 0;
};

// What the stage keeps for `refined`, counted over `selection` when given
// (the download at hand knows its own), else over the selection the stage's
// record names. Errors: those of stage_resume_available, and a file of the
// stage whose metadata cannot be read.
common::Result<KeptStage, VantorelError> kept_stage(
    const std::filesystem::path& stage, const RefinedModelSpec& refined,
    const std::vector<std::string>* selection = nullptr);

// A download that adds files to the published folder of its variant (another
// file selection of it) and stopped part-way: the variant its stage's record
// names, whose spec (`refined.canonical_spec`) resumes it, and the bytes the
// stage keeps of its selection, as kept_stage counts them.
struct WaitingAddition {
  RefinedModelSpec refined;
  uint64_t bytes = 0;
};

// The download that waits in `stage` beside `model_dir`: a stage (not a
// symbolic link) whose record names a variant of `variant`'s identity, and
// that holds a file the folder lacks or holds as another file (not the very
// file, by device and inode, at the same name there: a stage begins with hard
// links of the folder's files, and until it holds more it adds nothing; a
// stage that cannot be walked whole is taken to add something). None
// otherwise, or when the stage cannot be read. The folder answers for the
// variant all the same; the stage waits for the next download of the spec
// its record names. Reads the record once.
std::optional<WaitingAddition> waiting_addition(const std::filesystem::path& stage,
                                                const RefinedModelSpec& variant,
                                                const std::filesystem::path& model_dir);

// What the staging sweep logs when it cannot remove an entry.
std::string staging_removal_failure_note(const std::filesystem::path& path,
                                         const std::error_code& error);

}  // namespace cartridge
