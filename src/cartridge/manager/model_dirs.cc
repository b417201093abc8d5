#include "cartridge/manager/model_dirs.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string_view>

#include "cartridge/base/diagnostics.h"
#include "cartridge/store/file_io.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/model_metadata.h"
#include "cartridge/store/own_folders.h"
#include "platform/fs_space.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

template <typename T>
using Result = common::Result<T, VantorelError>;

// The texts of one kind of directory ("staged model" or "local model").
struct RemovalTexts {
  std::string_view inspect;
  std::string_view remove_dir;
  std::string_view remove_entry;
};

constexpr RemovalTexts kStageTexts{"Failed to inspect staged model path ",
                                   "Failed to remove staged model directory ",
                                   "Failed to remove invalid staged model path "};
constexpr RemovalTexts kLocalTexts{"Failed to inspect local model path ",
                                   "Failed to remove local model directory ",
                                   "Failed to remove invalid local model path "};

// Removes a model or stage directory with everything in it, its sidecar
// last: while the files go, a reader finds the folder still naming its model,
// with files missing, never a folder that looks like no model of the store
// (whose check of its files cannot record anything).
std::error_code remove_model_tree(const fs::path& dir) {
  return remove_tree(dir, kModelSpecMetadataFileName);
}

Result<void> drop_if_present(const fs::path& path, const RemovalTexts& texts) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return common::err(fs_error(
        std::string(texts.inspect) + path.string() + " before cleanup: " + error_text(ec), ec));
  }
  if (status.type() == fs::file_type::not_found) return {};
  if (status.type() == fs::file_type::directory) {
    ec = remove_model_tree(path);
    if (ec) {
      return common::err(
          fs_error(std::string(texts.remove_dir) + path.string() + ": " + error_text(ec), ec));
    }
    return {};
  }
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return common::err(
        fs_error(std::string(texts.remove_entry) + path.string() + ": " + error_text(ec), ec));
  }
  return {};
}

VantorelError entry_error(const fs::path& dir, const std::error_code& ec) {
  return fs_error("Failed to read directory entry: " + dir.string() + ": " + error_text(ec), ec);
}

VantorelError metadata_error(const fs::path& entry, const std::error_code& ec) {
  return fs_error("Failed to get file metadata: " + entry.string() + ": " + error_text(ec), ec);
}

}  // namespace

std::string error_text(const std::error_code& ec) { return platform::errno_text(ec.value()); }

bool path_exists_following_links(const fs::path& path) {
  return platform::path_has_metadata(path.native());
}

bool is_symbolic_link(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink && !ec;
}

bool owned_by_another_user(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

bool same_owner(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
         first.st_uid == second.st_uid;
}

Result<void> drop_stage_link(const fs::path& stage) {
  if (!is_symbolic_link(stage)) return {};
  emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                  "Removing the symbolic link " + stage.string() +
                      " that stands in place of a stage directory (the cache makes no links "
                      "and follows none)");
  std::error_code ec;
  fs::remove(stage, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return common::err(fs_error(
        std::string(kStageTexts.remove_entry) + stage.string() + ": " + error_text(ec), ec));
  }
  return {};
}

Result<bool> stage_matches_refined(const fs::path& stage, const RefinedModelSpec& refined) {
  auto meta = read_model_spec_metadata(stage);
  if (!meta.ok()) return common::err(std::move(meta).error());
  if (!meta->has_value()) return false;
  // Both records hold specs that parse, so both have identity keys.
  return (*meta)->refined.identity_key() == refined.identity_key();
}

fs::path stage_lock_path(const fs::path& stage) {
  return stage.parent_path() / (stage.filename().native() + ".lock");
}

common::Result<void, VantorelError> create_stage_root(const fs::path& stage) {
  const std::error_code ec = make_own_folder(stage.parent_path());
  if (!ec) return {};
  return common::err(fs_error("Failed to create model download staging directory " +
                                  stage.parent_path().string() + ": " + error_text(ec),
                              ec));
}

bool stage_in_use(const fs::path& stage) { return FileLock::is_held(stage_lock_path(stage)); }

StageRemovalLock lock_stage_for_removal(const fs::path& stage) {
  StageRemovalLock found;
  const fs::path lock_path = stage_lock_path(stage);
  if (!path_exists_following_links(lock_path)) return found;
  auto lock = FileLock::try_lock(lock_path);
  if (!lock.ok()) return found;
  if (!lock->has_value()) {
    found.in_use = true;
    return found;
  }
  found.held = std::move(*lock);
  return found;
}

DirHolding model_dir_holding(const fs::path& dir, const RefinedModelSpec& refined,
                             RefinedModelSpec* held) {
  if (!path_exists_following_links(dir)) return DirHolding::kAbsent;
  auto meta = read_model_spec_metadata(dir);
  if (!meta.ok()) {
    return meta.error().is_read_refused() ? DirHolding::kRefused : DirHolding::kUnreadable;
  }
  if (!meta->has_value()) return DirHolding::kNoSidecar;
  const bool same = (*meta)->refined.identity_key() == refined.identity_key();
  if (held != nullptr) *held = std::move((*meta)->refined);
  return same ? DirHolding::kThis : DirHolding::kOther;
}

VantorelError plain_if_unreadable(const RefinedModelSpec& refined, VantorelError error) {
  const VantorelError::FileSystem* failure = error.get_if<VantorelError::FileSystem>();
  if (failure == nullptr || !error.is_read_refused()) return error;
  return fs_error("'" + refined.canonical_spec +
                      "' cannot be read by this user (another user's files, which their modes "
                      "keep from this user); nothing of it was changed: " +
                      failure->message,
                  failure->cause);
}

Result<void> require_readable_model_dir(const fs::path& model_dir,
                                        const RefinedModelSpec& refined) {
  if (!path_exists_following_links(model_dir)) return {};
  auto meta = read_model_spec_metadata(model_dir);
  if (meta.ok() || !meta.error().is_read_refused()) return {};
  return common::err(plain_if_unreadable(refined, std::move(meta).error()));
}

Result<bool> stage_resume_available(const fs::path& stage, const RefinedModelSpec& refined) {
  if (is_symbolic_link(stage) || !path_exists_following_links(stage)) return false;
  return stage_matches_refined(stage, refined);
}

Result<void> drop_stage_dir_if_present(const fs::path& stage) {
  return drop_if_present(stage, kStageTexts);
}

Result<void> drop_local_model_dir_if_present(const fs::path& model_dir) {
  return drop_if_present(model_dir, kLocalTexts);
}

fs::path set_aside_path(const fs::path& model_dir) {
  static std::atomic<uint64_t> counter{0};
  return temp_path_beside(
      model_dir.parent_path() / (std::string(kSetAsidePrefix) + model_dir.filename().native()),
      kSetAsidePrefix, counter.fetch_add(1, std::memory_order_relaxed));
}

Result<void> drop_local_model_dir_whole(const fs::path& model_dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(model_dir, ec);
  if (ec || status.type() != fs::file_type::directory) {
    return drop_local_model_dir_if_present(model_dir);
  }
  auto refused = [&](const std::error_code& why) {
    return common::err(fs_error(
        std::string(kLocalTexts.remove_dir) + model_dir.string() + ": " + error_text(why), why));
  };
  if (std::error_code why = removal_refusal(model_dir)) return refused(why);
  // Leaving its parent is the last right to check, and the rename asks it:
  // a parent with the sticky bit lets only an entry's owner move it.
  const fs::path aside = set_aside_path(model_dir);
  if (::rename(model_dir.c_str(), aside.c_str()) != 0) {
    const std::error_code why(errno, std::generic_category());
    if (path_vanished(why)) return {};
    return refused(why);
  }
  if (std::error_code failed = remove_model_tree(aside)) {
    if (::rename(aside.c_str(), model_dir.c_str()) != 0) {
      const std::error_code back(errno, std::generic_category());
      emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                      "What is left of " + model_dir.string() +
                          " after a failed removal stays at " + aside.string() + " (" +
                          error_text(back) + "); the next index build puts it back");
    }
    return refused(failed);
  }
  return {};
}

namespace {

// What a walk of a directory counts: the regular files under it, recursively,
// the model's record at the top (the sidecar and its writer's temporary
// files) apart from the others.
struct Totals {
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint64_t record_bytes = 0;
  uint64_t record_files = 0;
};

// The totals of `dir`; `top` for the directory whose record is counted apart.
Result<Totals> directory_totals(const fs::path& dir, bool top) {
  // What another request removes while this one counts (a deletion of the
  // model) counts nothing, as if it had been gone before.
  if (!path_exists_following_links(dir)) return Totals{};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec && path_vanished(ec)) return Totals{};
  if (ec) {
    return common::err(
        fs_error("Failed to read directory: " + dir.string() + ": " + error_text(ec), ec));
  }
  Totals totals;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::err(entry_error(dir, ec));
    const fs::path entry = it->path();
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec && path_vanished(ec)) {
      ec.clear();
      continue;
    }
    if (ec) return common::err(metadata_error(entry, ec));
    if (status.type() == fs::file_type::regular) {
      const uintmax_t size = fs::file_size(entry, ec);
      if (ec && path_vanished(ec)) {
        ec.clear();
        continue;
      }
      if (ec) return common::err(metadata_error(entry, ec));
      if (top && names_model_spec_sidecar(entry.filename().native())) {
        totals.record_bytes += size;
        totals.record_files += 1;
      } else {
        totals.bytes += size;
        totals.files += 1;
      }
    } else if (status.type() == fs::file_type::directory) {
      auto inner = directory_totals(entry, /*top=*/false);
      if (!inner.ok()) return common::err(std::move(inner).error());
      totals.bytes += inner->bytes;
      totals.files += inner->files;
    }
  }
  if (ec) return common::err(entry_error(dir, ec));
  return totals;
}

// Whether `stage` holds a file that the published folder `model_dir` lacks
// or holds as another file: a regular file under the stage (its record
// aside) that is not the very file (device and inode) at the same name in the
// folder. A stage made to add files to a folder of its variant begins with
// hard links of the folder's files: until it holds more, it adds nothing. A
// stage that cannot be walked whole is taken to add something, so that no
// caller removes what it could not see.
bool stage_adds_to_folder(const fs::path& stage, const fs::path& model_dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const fs::path relative = it->path().lexically_relative(stage);
    if (names_model_spec_sidecar(relative.generic_string())) continue;
    struct stat staged {};
    struct stat held {};
    if (::lstat(it->path().c_str(), &staged) != 0 ||
        ::lstat((model_dir / relative).c_str(), &held) != 0 || staged.st_dev != held.st_dev ||
        staged.st_ino != held.st_ino) {
      return true;
    }
  }
  return static_cast<bool>(ec);
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> calculate_directory_size(const fs::path& dir) {
  auto totals = directory_totals(dir, /*top=*/true);
  if (!totals.ok()) return common::err(std::move(totals).error());
  return std::pair<uint64_t, uint64_t>{totals->bytes + totals->record_bytes,
                                       totals->files + totals->record_files};
}

Result<PublishedSize> published_size(const fs::path& model_dir) {
  auto totals = directory_totals(model_dir, /*top=*/true);
  if (!totals.ok()) return common::err(std::move(totals).error());
  return PublishedSize{totals->bytes + totals->record_bytes, totals->bytes};
}

namespace {

// The size of the regular file at `name` under `stage`, reached through
// folders alone (a symbolic link on the way, or at the name, leads nowhere
// the stage holds): none when nothing such stands there.
Result<std::optional<uint64_t>> stage_file_size(const fs::path& stage, std::string_view name) {
  fs::path path = stage;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    path /= name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const std::error_code ec(errno, std::generic_category());
      if (path_vanished(ec) || ec == std::errc::not_a_directory) return std::optional<uint64_t>();
      return common::err(metadata_error(path, ec));
    }
    if (slash == std::string_view::npos) {
      if (!S_ISREG(st.st_mode)) return std::optional<uint64_t>();
      return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
    }
    if (!S_ISDIR(st.st_mode)) return std::optional<uint64_t>();
    start = slash + 1;
  }
}

// The bytes of the regular files under `stage` that `names` names (each
// once): a partial file counts what it holds. A name that leads out of the
// stage, or is the record's, counts nothing.
Result<uint64_t> selected_bytes(const fs::path& stage, const std::vector<std::string>& names) {
  const std::set<std::string> unique(names.begin(), names.end());
  uint64_t bytes = 0;
  for (const std::string& name : unique) {
    if (!is_contained_relative_name(name) || names_model_spec_sidecar(name)) continue;
    auto size = stage_file_size(stage, name);
    if (!size.ok()) return common::err(std::move(size).error());
    bytes += size->value_or(0);
  }
  return bytes;
}

// What `stage`, whose record is `record`, holds of the files `selection`
// names (else those the record's selection names, else all of them).
Result<uint64_t> stage_bytes(const fs::path& stage, const ModelSpecMetadata& record,
                             const std::vector<std::string>* selection) {
  if (selection == nullptr && record.selection) selection = &*record.selection;
  if (selection != nullptr) return selected_bytes(stage, *selection);
  auto totals = directory_totals(stage, /*top=*/true);
  if (!totals.ok()) return common::err(std::move(totals).error());
  return totals->bytes;
}

}  // namespace

Result<KeptStage> kept_stage(const fs::path& stage, const RefinedModelSpec& refined,
                             const std::vector<std::string>* selection) {
  if (is_symbolic_link(stage) || !path_exists_following_links(stage)) return KeptStage{};
  auto record = read_model_spec_metadata(stage);
  if (!record.ok()) return common::err(std::move(record).error());
  // Both records hold specs that parse, so both have identity keys.
  if (!record->has_value() || (*record)->refined.identity_key() != refined.identity_key()) {
    return KeptStage{};
  }
  auto bytes = stage_bytes(stage, **record, selection);
  if (!bytes.ok()) return common::err(std::move(bytes).error());
  return KeptStage{true, *bytes};
}

std::optional<WaitingAddition> waiting_addition(const fs::path& stage,
                                                const RefinedModelSpec& variant,
                                                const fs::path& model_dir) {
  if (is_symbolic_link(stage)) return std::nullopt;
  auto record = read_model_spec_metadata(stage);
  if (!record.ok() || !record->has_value() ||
      (*record)->refined.identity_key() != variant.identity_key() ||
      !stage_adds_to_folder(stage, model_dir)) {
    return std::nullopt;
  }
  auto bytes = stage_bytes(stage, **record, nullptr);
  if (!bytes.ok()) return std::nullopt;
  return WaitingAddition{std::move((*record)->refined), *bytes};
}

std::string staging_removal_failure_note(const fs::path& path, const std::error_code& error) {
  return "cannot delete stale staging entry " + path.string() + ": " + error_text(error) +
         ". Model operations continue without it, and removal is retried on every sweep; if the "
         "error is a permission problem (entry owned by another user, e.g. root), remove it "
         "manually: sudo rm -rf '" +
         path.string() + "'";
}

}  // namespace cartridge
