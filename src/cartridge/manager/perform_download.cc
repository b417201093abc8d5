// The download road of one model: prepare the stage, let the repository fill
// it, check it (repairing once), publish it by rename.
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/manager/publication.h"
#include "cartridge/repository/held_variant.h"
#include "cartridge/store/file_io.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/model_metadata.h"
#include "common/debug_text.h"
#include "platform/fs_space.h"
#include "platform/inherited_modes.h"
#include "trevik/cartridge_runtime/output_stream.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

template <typename T>
using Result = common::Result<T, VantorelError>;

// How often a download waiting for the stage's lock tries again.
constexpr std::chrono::milliseconds kStageLockPoll{100};

// ["a", "b"], [] when empty.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::debug_quoted(names[i]);
  }
  return out + "]";
}

// Deletes the files the check found wrong, so that the next download fetches
// them again. Missing files are already what the download needs.
Result<void> delete_offending_files(std::string_view spec_text, const fs::path& stage,
                                    const IntegrityStatus& integrity) {
  for (const std::string& name : integrity.offending()) {
    // A name reaching outside the stage cannot name a file of this model;
    // deleting it could destroy something else.
    if (!is_contained_relative_name(name)) {
      emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                      "Not deleting " + common::debug_quoted(name) + " for the repair of '" +
                          std::string(spec_text) + "': it names a file outside " + stage.string());
      continue;
    }
    const fs::path file = stage / name;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return common::err(fs_error(
          "Cannot repair model '" + std::string(spec_text) +
              "': failed to delete corrupt/incomplete file " + file.string() + " — " +
              error_text(ec) +
              ". Check ownership and permissions on the cache directory; a root-owned or read-only "
              "file cannot be replaced.",
          ec));
    }
  }
  return {};
}

// Takes the stage's lock. While another download of the model (another
// variant: one identity is downloaded by one process at a time) holds it,
// says once on the request's stream whose download it waits for (`holder`,
// asked then) and waits, polling, until the holder is done, or until this
// download is asked to stop.
Result<FileLock> lock_stage(const fs::path& stage, std::string_view spec_text,
                            const std::function<std::string()>& holder,
                            trevik::cartridge_runtime::OutputStream& out,
                            const std::shared_ptr<VantorelProgressCallback>& progress) {
  bool told = false;
  for (;;) {
    auto lock = FileLock::try_lock(stage_lock_path(stage));
    if (!lock.ok()) return common::err(std::move(lock).error());
    if (lock->has_value()) return std::move(**lock);
    if (!told) {
      out.progress(0.0f, "Waiting for another download of " + holder() + " to finish");
      told = true;
    }
    if (progress) {
      if (auto reason = progress->should_cancel()) {
        return common::err(
            VantorelError(VantorelError::DownloadFailed{std::string(spec_text), *reason}));
      }
    }
    std::this_thread::sleep_for(kStageLockPoll);
  }
}

// "vo:owner/name" of a variant: the repository model it belongs to.
std::string model_of(const RefinedModelSpec& refined) {
  auto spec = ModelSpec::from_string(refined.canonical_spec);
  return spec.ok() ? spec->repo_prefix + ":" + spec->model_name : refined.canonical_spec;
}

// The download of the model that holds its stage, as a download waiting for
// it names it: the spec of the one other variant of the model whose download
// runs (or, of several, the one whose record the stage holds), else the model
// itself. Rows are read once, when the wait begins.
std::string stage_holder(const StatusStore& store, const ModelSpec& spec, const fs::path& stage,
                         const RefinedModelSpec& own) {
  const std::string own_key = own.identity_key();
  std::vector<RefinedModelSpec> running;
  if (auto rows = store.list_statuses(); rows.ok()) {
    for (const DownloadStatus& row : *rows) {
      if (row.identity_key() != own_key && held_variant_of_model(row.refined, spec) &&
          store.download_is_live(row)) {
        running.push_back(row.refined);
      }
    }
  }
  if (running.size() > 1) {
    auto staged = read_model_spec_metadata(stage);
    if (staged.ok() && staged->has_value()) {
      const std::string staged_key = (*staged)->refined.identity_key();
      for (const RefinedModelSpec& variant : running) {
        if (variant.identity_key() == staged_key) return variant.canonical_spec;
      }
    }
  }
  if (running.size() == 1) return running.front().canonical_spec;
  return spec.repo_prefix + ":" + spec.model_name;
}

// Two repositories whose names differ only where the folder name has an
// underscore ("a_b/c" and "a/b_c") share one folder name. A folder, or a
// stage, whose sidecar names the other one holds that model's files: a
// download of this one is refused there, leaving them as they are.
Result<void> refuse_other_repository(std::string_view spec_text, const ModelSpec& spec,
                                     const fs::path& dir) {
  auto sidecar = read_model_spec_metadata(dir);
  if (!sidecar.ok() || !sidecar->has_value()) return {};
  const RefinedModelSpec& held = (*sidecar)->refined;
  if (held_variant_of_model(held, spec)) return {};
  const std::string other = model_of(held);
  return common::err(VantorelError(VantorelError::DownloadFailed{
      std::string(spec_text),
      "its folder " + dir.string() + " holds " + other + ", a model of another repository " +
          "whose name maps to the same folder name; " + spec.repo_prefix + ":" + spec.model_name +
          " cannot be kept beside it, so nothing was changed (delete " + other +
          " to download this one)"}));
}

// Gives a new stage the files of the published copy of the same variant
// that the download's `selection` names (all of them when it is not known),
// as hard links, so nothing is copied and the published copy stays whole
// until the stage replaces it, with their entries of the integrity cache: a
// download with other file filters then fetches only the files it adds.
// Files that cannot be linked are left for the download to fetch.
void seed_stage_from_published(const fs::path& stage, const fs::path& model_dir,
                               const RefinedModelSpec& refined,
                               const std::optional<platform::InheritedModes>& modes,
                               const std::vector<std::string>* selection) {
  auto published = read_model_spec_metadata(model_dir);
  if (!published.ok() || !published->has_value()) return;
  if ((*published)->refined.identity_key() != refined.identity_key()) return;
  std::set<std::string> wanted;
  if (selection != nullptr) wanted.insert(selection->begin(), selection->end());
  VerifiedMap linked;
  for (const auto& [name, entry] : (*published)->verified) {
    if (!is_contained_relative_name(name)) continue;
    if (selection != nullptr && wanted.count(name) == 0) continue;
    const fs::path from = model_dir / name;
    const fs::path to = stage / name;
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() != fs::file_type::regular) continue;
    if (platform::make_directories_inheriting(to.parent_path().native(), modes)) continue;
    fs::create_hard_link(from, to, ec);
    if (ec) {
      emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                      "Cannot link " + from.string() + " into the stage " + stage.string() + ": " +
                          error_text(ec) + "; the download fetches it again");
      continue;
    }
    linked.emplace(name, entry);
  }
  if (linked.empty()) return;
  if (write_model_spec_metadata(stage, refined).ok()) (void)write_verified_map(stage, linked);
}

// Gives the stage, and every file and folder of this user's in it, `modes`:
// those of the folder another user holds that it adds to, so that whoever
// may write that folder may resume the stage, publish it or remove it,
// whatever this user's umask. What another user owns there (a file linked
// from the folder) stays as it is. Best effort: a mode that cannot be given
// leaves the file as it was.
void give_stage_modes(const fs::path& stage, const platform::InheritedModes& modes) {
  platform::inherit_modes(stage.native(), modes);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    platform::inherit_modes(it->path().native(), modes);
  }
}

// Removes from the stage every file the selection does not name (the sidecar
// aside), with the directories that held only such files, and their entries in
// the stage's verified map: files linked from the published folder, or left by
// an earlier attempt, that this selection leaves out. The folder it publishes
// then holds the selection alone, as staging afresh would. The temporary files
// of the sidecar's writers go too: the stage's lock, held here, keeps every
// other writer of the stage out, and this download's own writes are all
// renamed, so any that stands is one a stopped download left (whatever
// process id its name gives: ids come round again).
Result<void> prune_stage_to(const fs::path& stage, const std::vector<std::string>& selected) {
  const std::set<std::string> keep(selected.begin(), selected.end());
  std::vector<fs::path> extra;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    const std::string relative = it->path().lexically_relative(stage).generic_string();
    if (keep.count(relative) > 0 || relative == kModelSpecMetadataFileName) continue;
    extra.push_back(it->path());
  }
  if (ec) {
    return common::err(fs_error(
        "Failed to list staged model directory " + stage.string() + ": " + error_text(ec), ec));
  }
  for (const fs::path& path : extra) {
    fs::remove(path, ec);
    if (ec && !path_vanished(ec)) {
      return common::err(
          fs_error("Failed to remove " + path.string() +
                       ", which the selection leaves out, from the stage: " + error_text(ec),
                   ec));
    }
    // Directories emptied by the pruning go too; the first that still holds
    // something ends the climb.
    for (fs::path dir = path.parent_path();
         dir != stage && dir.native().size() > stage.native().size(); dir = dir.parent_path()) {
      std::error_code dir_ec;
      if (!fs::remove(dir, dir_ec)) break;
    }
  }
  auto verified = read_verified_map(stage);
  if (!verified.ok()) return common::err(std::move(verified).error());
  const size_t before = verified->size();
  std::erase_if(*verified, [&](const auto& entry) { return keep.count(entry.first) == 0; });
  if (verified->size() == before) return {};
  return write_verified_map(stage, *verified);
}

}  // namespace

ModelManager::Result<DownloadOutcome> ModelManager::perform_download(
    std::string_view spec_text, const RefinedModelSpec& refined,
    const urn::MediaUrn& expected_pattern, OutputStream& out, const DownloadConfig& settings,
    const std::shared_ptr<VantorelProgressCallback>& progress, const Token& token,
    bool* refused_by_another_user, const std::vector<std::string>* selection) {
  if (!refined.names_model_identity()) {
    return common::err(unidentified_variant_error(spec_text, refined));
  }
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  const ModelSpec& spec = found->first;
  Repository& repository = *found->second;

  const fs::path root = cache_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return common::err(
        fs_error("Failed to create cache directory: " + root.string() + ": " + error_text(ec), ec));
  }
  auto canonical = ModelSpec::canonical(spec_text);
  const std::string canonical_text = canonical.ok() ? *canonical : std::string(spec_text);
  const fs::path model_dir = local_model_dir_for(root, spec);
  const fs::path stage = stage_dir_for(root, spec);
  const fs::path stage_root = stage.parent_path();
  if (auto created = create_stage_root(stage); !created.ok()) {
    return common::err(std::move(created).error());
  }
  if (auto same = require_stage_root_on_cache_file_system(stage_root, root); !same.ok()) {
    return common::err(std::move(same).error());
  }

  // All variants of the model share the stage and the published directory:
  // one download at a time stages into them and publishes, whatever process
  // it runs in. Held until this call returns.
  auto stage_lock = lock_stage(
      stage, spec_text, [&] { return stage_holder(status_store_, spec, stage, refined); }, out,
      progress);
  if (!stage_lock.ok()) return common::err(std::move(stage_lock).error());

  // A link in the stage's place would have this download stage wherever it
  // points; the stage is made anew instead.
  if (auto unlinked = drop_stage_link(stage); !unlinked.ok()) {
    return common::err(std::move(unlinked).error());
  }
  for (const fs::path& dir : {model_dir, stage}) {
    auto refused = refuse_other_repository(spec_text, spec, dir);
    if (!refused.ok()) return common::err(std::move(refused).error());
  }
  // Fails the download with `error`, met at `theirs` (the stage or the
  // folder). When the rights refused it (its system error says EACCES or
  // EPERM, or `by_rights`) and `theirs` is another user's, the caller is told.
  const auto fail_at = [&](VantorelError error, const fs::path& theirs,
                           bool by_rights = false) -> Result<DownloadOutcome> {
    if ((by_rights || error.is_read_refused()) && refused_by_another_user != nullptr &&
        owned_by_another_user(theirs)) {
      *refused_by_another_user = true;
    }
    return common::err(std::move(error));
  };
  // The folder is looked at again here, under the stage's lock: a download
  // that waited for another variant's finds it as that one published it. One
  // this user may not read is another user's model, which a download started
  // now is refused before it looks up anything; it is not set aside for this
  // one either. Any stage stays as it is.
  if (auto readable = require_readable_model_dir(model_dir, refined); !readable.ok()) {
    return fail_at(std::move(readable).error(), model_dir);
  }
  // A folder of another user's that holds this very variant (downloaded with
  // other file filters) is added to, not replaced: it keeps its owner, its
  // mode and every file it holds, and what this download adds takes its
  // modes, as what another member adds to a stage does. Where its rights
  // refuse that, nothing is fetched; it is not set aside either.
  // So is one whose stage of this variant another user made to add to it
  // (the folder's owner resuming what a member of their group stopped):
  // renamed into place, the stage would hand the folder over to its maker.
  const bool folder_holds_this = model_dir_holding(model_dir, refined) == DirHolding::kThis;
  const auto stage_of_another_owner = [&] {
    if (is_symbolic_link(stage) || same_owner(stage, model_dir)) return false;
    auto resumable = stage_resume_available(stage, refined);
    return resumable.ok() && *resumable;
  };
  const bool add_to_folder =
      folder_holds_this && (owned_by_another_user(model_dir) || stage_of_another_owner());
  if (add_to_folder) {
    if (auto addable = require_addable_model_dir(spec_text, model_dir); !addable.ok()) {
      return fail_at(std::move(addable).error(), model_dir, /*by_rights=*/true);
    }
  } else if (auto replaceable = require_replaceable_model_dir(spec_text, model_dir);
             !replaceable.ok()) {
    // The publication sets aside what the folder holds; where that rename is
    // refused, every byte fetched would be fetched for nothing. Any stage
    // stays as it is.
    return fail_at(std::move(replaceable).error(), model_dir, /*by_rights=*/true);
  }
  if (path_exists_following_links(stage)) {
    auto matches = stage_matches_refined(stage, refined);
    if (!matches.ok()) return fail_at(std::move(matches).error(), stage);
    if (!*matches) {
      auto dropped = drop_stage_dir_if_present(stage);
      if (!dropped.ok()) return fail_at(std::move(dropped).error(), stage);
    }
  }
  // A stage made to add to another user's folder takes that folder's modes
  // from its first file on, as what it adds takes them once published: the
  // group's where the folder is the group's. Stopped part-way, it is then
  // the folder's owner's, and any member's the modes admit, to resume, to
  // publish or to remove, not this user's alone.
  const std::optional<platform::InheritedModes> stage_modes =
      add_to_folder ? platform::modes_inherited_in(model_dir.native()) : std::nullopt;
  if (!path_exists_following_links(stage)) {
    seed_stage_from_published(stage, model_dir, refined, stage_modes, selection);
  }
  if (std::error_code made = platform::make_directories_inheriting(stage.native(), stage_modes)) {
    return common::err(fs_error(
        "Failed to create staged model directory " + stage.string() + ": " + error_text(made),
        made));
  }
  // The record names what this download selects before it fetches a byte:
  // what the stage keeps is counted over those files alone, whoever counts
  // it, whenever the download stops.
  auto described = write_stage_record(
      stage, refined,
      selection != nullptr ? std::optional<std::vector<std::string>>(*selection) : std::nullopt);
  if (!described.ok()) return fail_at(std::move(described).error(), stage);
  if (stage_modes) give_stage_modes(stage, *stage_modes);
  // What the download fetches takes them as it is made; the record, written
  // anew as the download goes (the files it verified), each time after.
  DownloadConfig stage_settings = settings;
  if (stage_modes) stage_settings.stage_folder_mode = stage_modes->folder_mode;
  const auto keep_record_modes = [&] {
    if (stage_modes) {
      platform::inherit_modes(model_spec_metadata_path(stage).native(), *stage_modes);
    }
  };

  // Stopped once the download is to stop: its verification's reads of the
  // hub end then too, as its transfer's do.
  const std::stop_token stop = progress ? progress->stop_token() : std::stop_token();
  auto body = [&]() -> Result<DownloadOutcome> {
    auto applied = repository.download_model(spec, expected_pattern, stage_root, out, progress,
                                             stage_settings, token);
    if (!applied.ok()) return common::err(std::move(applied).error());
    auto integrity = repository.verify_model_integrity(spec, expected_pattern, stage, out,
                                                       stage_settings, token, stop);
    if (!integrity.ok()) return common::err(std::move(integrity).error());
    if (!integrity->passed()) {
      auto repaired = delete_offending_files(spec_text, stage, *integrity);
      if (!repaired.ok()) return common::err(std::move(repaired).error());
      applied = repository.download_model(spec, expected_pattern, stage_root, out, progress,
                                          stage_settings, token);
      if (!applied.ok()) return common::err(std::move(applied).error());
      integrity = repository.verify_model_integrity(spec, expected_pattern, stage, out,
                                                    stage_settings, token, stop);
      if (!integrity.ok()) return common::err(std::move(integrity).error());
      if (!integrity->passed()) {
        return common::err(VantorelError(VantorelError::DownloadFailed{
            std::string(spec_text),
            "model integrity verification failed after a repair re-download — incomplete "
            "(missing or wrong-size) files: " +
                name_list(integrity->incomplete) +
                "; corrupt (hash-mismatch) files: " + name_list(integrity->corrupt)}));
      }
    }

    auto pruned = prune_stage_to(stage, applied->effective_files);
    keep_record_modes();
    if (!pruned.ok()) return common::err(std::move(pruned).error());
    // The transfer asks whether to stop only every so often, and nothing has
    // asked since its last byte: a deletion of this variant that came in
    // meanwhile must find the folder holding what it held. So the request is
    // read from the files once more, now, under the stage's lock, and a
    // download asked to stop publishes nothing; its stage goes below.
    if (auto reason = status_store_.cancel_requested(refined.identity_key())) {
      return common::err(
          VantorelError(VantorelError::DownloadFailed{std::string(spec_text), *reason}));
    }
    // Whatever stands at the published path goes, a dangling symbolic link
    // included (left there, it would fail the rename of every download), but
    // only once the stage has taken its place; another user's folder of this
    // variant takes the stage's files in instead.
    auto published = add_to_folder ? add_stage_to_folder(stage, model_dir, rename_)
                                   : publish_stage(stage, model_dir, rename_);
    if (!published.ok()) return common::err(std::move(published).error());
    // The model is published: a record of its file selection that the cache
    // will not take (a disk filled by the last file, a quota) fails nothing.
    // The folder answers without it (its files are checked against the hub
    // instead), and the next download of the model that may write there
    // records it.
    auto recorded = write_applied_filters(model_dir, *applied);
    if (!recorded.ok() &&
        !status_store_.hold_unwritten(
            "the file selection of " + canonical_text + " in " + model_dir.string(),
            recorded.error(),
            "the model is published all the same; the next download of it that may write there "
            "records it")) {
      return common::err(std::move(recorded).error());
    }
    index_.upsert(IndexEntry{canonical_text, refined, model_dir, applied->model_type});
    settle_rows_of_other_variants(spec, refined, model_dir, stage, FolderChange::kReplaced);
    return DownloadOutcome{canonical_text, model_dir, std::move(*applied)};
  };

  auto outcome = body();
  if (outcome.ok()) return outcome;
  VantorelError error = std::move(outcome).error();
  // Whatever the stop cut short failed for that reason alone: the download
  // answers the reason it was stopped for.
  if (stop.stop_requested()) {
    if (std::optional<std::string> reason = progress->should_cancel()) {
      error = VantorelError(VantorelError::DownloadFailed{std::string(spec_text), *reason});
    }
  }
  // A transient failure, or a write the cache refused (the free-space check,
  // a full disk while writing, a file or folder of the stage this user may
  // not write, a read-only mount), keeps what was fetched: the next download
  // of the variant resumes from it, once the network is back, space is freed
  // or a user who may write there runs it.
  if (error.keeps_fetched_files()) {
    auto resumable = stage_resume_available(stage, refined);
    if (!resumable.ok()) return common::err(std::move(resumable).error());
    if (*resumable) {
      if (stage_modes) give_stage_modes(stage, *stage_modes);
      return common::err(std::move(error));
    }
  }
  // A download of another variant may have taken the shared stage over
  // meanwhile; that stage is its, not this failure's to remove.
  auto dropped = drop_own_stage_dir(stage, refined, /*stage_lock_held_here=*/true);
  if (!dropped.ok()) return common::err(std::move(dropped).error());
  return common::err(std::move(error));
}

}  // namespace cartridge
