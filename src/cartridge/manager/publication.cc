/*
 * Moves a downloaded model from its staging folder into the cache by renaming, so the cache never
 * receives a half-copied file. The checks that return an error ending in "nothing was downloaded"
 * belong before the download; afterwards the stage either replaces the model folder whole or has
 * its files added to it. A whole replacement first sets the old folder aside under a temporary
 * name, then removes it or puts it back. If a run stops between those steps, a later sweep of the
 * cache root finds the leftover entry and settles it under the stage's lock.
 */
#include "cartridge/manager/publication.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/store/cache_layout.h"
#include "cartridge/store/file_io.h"
#include "cartridge/store/model_metadata.h"
#include "platform/fs_space.h"
#include "platform/inherited_modes.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

template <typename T>
using Result = common::Result<T, VantorelError>;

constexpr std::string_view kTarget = "cartridge::manager";
void warn(const std::string& text) { emit_diagnostic(DiagnosticLevel::kWarn, kTarget, text); }

// `cause` is the system error of the rename that failed: a refused one (a
// right the check before the download did not see, a folder that changed
// hands since) keeps the stage for the next download to publish.
VantorelError publish_error(const fs::path& stage, const fs::path& model_dir,
                            const std::string& why, const std::error_code& cause) {
  return fs_error(
      "Failed to publish staged model " + stage.string() + " to " + model_dir.string() + ": " + why,
      cause);
}

// Whether something (a link included, dangling or not) stands at the path.
Result<bool> entry_present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing path is an answer, not a failure. Other errors must go up: read as "absent", they
  // would let a caller rename onto a path that may be occupied.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return common::err(fs_error("Failed to inspect local model path " + path.string() +
                                    " before cleanup: " + error_text(ec),
                                ec));
  }
  return !ec && status.type() != fs::file_type::not_found;
}

// The file that stands at the path itself (a symbolic link not followed),
// by device and inode; none when nothing does or it cannot be looked at.
std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  struct stat st {};
  // Device and inode together identify a file, so two paths with equal pairs are hard links to one
  // file.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

// An empty code means success, so callers can test the result directly in an if. errno is read
// straight after the failed call, before anything else can overwrite it.
std::error_code rename_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

Result<void> require_stage_root_on_cache_file_system(const fs::path& stage_root,
                                                     const fs::path& cache_root) {
  auto stage_device = platform::filesystem_device(stage_root.native());
  auto cache_device = platform::filesystem_device(cache_root.native());
  // Only two known and different devices refuse the download. If either cannot be read the check
  // passes, and a real mismatch then shows up as a failed rename at publication.
  if (!stage_device.ok() || !cache_device.ok() || *stage_device == *cache_device) return {};
  return common::err(fs_error(
      "The staging folder " + stage_root.string() +
      " is on another file system than the cache folder " + cache_root.string() +
      ": a download is published by renaming its stage into the cache folder, so the staging "
      "folder must be on the cache's file system; nothing was downloaded"));
}

Result<void> require_replaceable_model_dir(std::string_view spec_text, const fs::path& model_dir) {
  const MoveRefusal refusal = move_refusal(model_dir);
  if (!refusal) return {};
  const std::string why = refusal.by_sticky_bit
                              ? "it belongs to another user and the cache's sticky bit keeps it (" +
                                    error_text(refusal.error) + ")"
                              : error_text(refusal.error);
  return common::err(VantorelError(VantorelError::DownloadFailed{
      std::string(spec_text), "its folder " + model_dir.string() + " cannot be replaced: " + why +
                                  "; nothing was downloaded, and the folder stays as it is"}));
}

// With M the model folder, S the stage and A the aside path, the order is M to A, S to M, then
// delete A. If the second step fails, A goes back to M.
Result<void> publish_stage(const fs::path& stage, const fs::path& model_dir,
                           const RenameFn& rename) {
  auto held = entry_present(model_dir);
  if (!held.ok()) return common::err(std::move(held).error());
  // Stays empty when nothing stood at the model path, which later means there is nothing to
  // restore or remove.
  std::optional<fs::path> aside;
  // A directory cannot be renamed onto a non-empty one, so the old folder has to leave the path
  // first. A failure here has changed nothing.
  if (*held) {
    aside = set_aside_path(model_dir);
    if (std::error_code ec = rename(model_dir, *aside)) {
      return common::err(
          publish_error(stage, model_dir, "cannot set aside what it holds: " + error_text(ec), ec));
    }
  }
  if (std::error_code ec = rename(stage, model_dir)) {
    std::string why = error_text(ec);
    if (aside) {
      if (std::error_code back = rename(*aside, model_dir)) {
        why += "; what it held could not be put back from " + aside->string() + " (" +
               error_text(back) + "), and is kept there";
      }
    }
    return common::err(publish_error(stage, model_dir, why, ec));
  }
  // The new model is already in place, so a failed removal is only a warning and the call still
  // succeeds.
  if (aside) {
    auto removed = drop_local_model_dir_if_present(*aside);
    if (!removed.ok()) {
      warn("Published " + model_dir.string() + ", but what it held before stays at " +
           aside->string() + ": " + removed.error().to_string() +
           "; its removal is retried on a later index build");
    }
  }
  return {};
}

Result<void> require_addable_model_dir(std::string_view spec_text, const fs::path& model_dir) {
  const std::error_code refused = removal_refusal(model_dir);
  if (!refused) return {};
  return common::err(VantorelError(VantorelError::DownloadFailed{
      std::string(spec_text),
      "its folder " + model_dir.string() +
          " holds this variant for another user and cannot be added to: " + error_text(refused) +
          "; nothing was downloaded, and the folder stays as it is"}));
}

// Files move first and the record last. After a failure midway the stage still holds the unmoved
// files and its own record, which also names those already moved, so another call can finish the
// work.
Result<void> add_stage_to_folder(const fs::path& stage, const fs::path& model_dir,
                                 const RenameFn& rename) {
  // A rename keeps the file's own modes, so those the folder passes on are read once here and
  // applied to each entry after its move.
  const std::optional<platform::InheritedModes> modes =
      platform::modes_inherited_in(model_dir.native());
  const auto failed = [&](const std::string& why, const std::error_code& cause) {
    return common::err(publish_error(stage, model_dir, why, cause));
  };
  // Names are collected before any file moves, because renaming files out of the stage during the
  // walk would change the directories being read.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    // The path is kept relative to the stage: a file at sub/a.bin there lands at sub/a.bin in the
    // model folder. The sidecar is left out because it is merged below.
    std::string name = it->path().lexically_relative(stage).generic_string();
    if (!names_model_spec_sidecar(name)) names.push_back(std::move(name));
  }
  if (ec) return failed("cannot list what it holds: " + error_text(ec), ec);
  for (const std::string& name : names) {
    const fs::path from = stage / name;
    const fs::path to = model_dir / name;
    const auto held = file_identity(to);
    // Both names already point to one file, and rename does nothing for two links to the same
    // inode. Testing held first keeps two failed lookups from counting as equal.
    if (held && held == file_identity(from)) continue;
    if (std::error_code made =
            platform::make_directories_inheriting(to.parent_path().native(), modes)) {
      return failed("cannot make the folder of " + name + ": " + error_text(made), made);
    }
    if (std::error_code moved = rename(from, to)) {
      return failed("cannot add " + name + ": " + error_text(moved), moved);
    }
    if (modes) platform::inherit_modes(to.native(), *modes);
  }
  // The record names what the folder held and what was added; an entry of
  // the stage's is the newer where both have one.
  auto held = read_verified_map(model_dir);
  if (!held.ok()) return common::err(std::move(held).error());
  auto staged = read_verified_map(stage);
  if (!staged.ok()) return common::err(std::move(staged).error());
  VerifiedMap joined = std::move(*staged);
  // insert leaves existing keys alone, so the stage's entries win: stage {a: new} and folder {a:
  // old, b: old} give {a: new, b: old}.
  joined.insert(held->begin(), held->end());
  // The joined record is written in the stage, so the folder's own record changes in a single
  // rename and is never seen half written.
  if (auto written = write_verified_map(stage, joined); !written.ok()) {
    return common::err(std::move(written).error());
  }
  const fs::path record = model_spec_metadata_path(model_dir);
  if (std::error_code moved = rename(model_spec_metadata_path(stage), record)) {
    return failed("cannot replace its record: " + error_text(moved), moved);
  }
  if (modes) platform::inherit_modes(record.native(), *modes);
  auto dropped = drop_stage_dir_if_present(stage);
  if (!dropped.ok()) {
    warn("Added the files of " + stage.string() + " to " + model_dir.string() +
         ", but the stage stays: " + dropped.error().to_string());
  }
  return {};
}

void settle_set_aside_entries(const fs::path& cache_root) {
  std::error_code ec;
  fs::directory_iterator it(cache_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path aside = it->path();
    const std::string name = aside.filename().native();
    if (!name.starts_with(kSetAsidePrefix)) continue;
    const auto parts = parse_temp_name(name);
    if (!parts) continue;
    const std::string_view model = parts->target_name.substr(kSetAsidePrefix.size());
    const fs::path model_dir = cache_root / model;
    const fs::path stage = cache_root / kStagingDirName / model;
    // A download of the model may be publishing now: the published path is
    // its own until it lets go of the stage's lock. The process id in the
    // name says nothing here: in a container every command may run as the
    // same process id, and ids come round again. A lock file that cannot be
    // taken (nor told to be held) leaves the entry for a later call.
    const StageRemovalLock guard = lock_stage_for_removal(stage);
    // With no lock held and no lock file present, no download is using the stage, so the entry can
    // be settled.
    if (guard.in_use || (!guard.held && path_exists_following_links(stage_lock_path(stage)))) {
      continue;
    }
    // Looked up only after the lock is settled: during a publication the model path is briefly
    // empty between the two renames, and an earlier look could mistake that for an interrupted
    // one.
    auto present = entry_present(model_dir);
    if (!present.ok()) continue;
    // An empty model path means the run stopped before the stage arrived, so the entry is the only
    // copy and goes back. If the path is occupied, the entry is an outdated copy and is removed
    // below.
    if (!model.empty() && !*present) {
      if (std::error_code back = rename_entry(aside, model_dir)) {
        warn("Cannot put " + aside.string() + " back at " + model_dir.string() + ": " +
             error_text(back) + "; retried on a later index build");
      } else {
        warn("Put " + aside.string() + " back at " + model_dir.string() +
             ": a download that stopped while publishing over it had set it aside");
      }
      continue;
    }
    auto removed = drop_local_model_dir_if_present(aside);
    if (!removed.ok()) warn(removed.error().to_string() + "; retried on a later index build");
  }
}

}  // namespace cartridge
