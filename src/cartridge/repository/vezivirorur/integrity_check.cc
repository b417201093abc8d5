#include "cartridge/repository/vezivirorur/integrity_check.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/model/refine_axes.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/repository/vezivirorur/prefix_check.h"
#include "cartridge/repository/vezivirorur/remote_file_resolution.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/store/model_metadata.h"
#include "platform/fs_space.h"

namespace cartridge {
namespace {

// The metadata of `path` (following links); none when nothing is there.
common::Result<std::optional<struct stat>, int> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return common::err(errno);
}

// Whether nothing stands at `path` now.
bool gone(const std::filesystem::path& path) {
  auto st = stat_path(path);
  return st.ok() && !st->has_value();
}

// Whether the file at `path` is still the one `before` describes, not
// written, touched or replaced since: what was read of it in between was
// read of that file.
bool unchanged_since(const std::filesystem::path& path, const struct stat& before) {
  auto now = stat_path(path);
  if (!now.ok() || !now->has_value()) return false;
  const struct stat& st = **now;
  return st.st_dev == before.st_dev && st.st_ino == before.st_ino && st.st_size == before.st_size &&
         st.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         st.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
         st.st_ctim.tv_sec == before.st_ctim.tv_sec && st.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Records the new times of files that were read and found unchanged, so
// that the next command reads nothing. A user who may not write the folder
// (another member's, a read-only mount), or a full disk, leaves the record
// as it was: the answer stands, and the next check reads the file again.
void record_refreshed_times(const std::filesystem::path& model_dir, const RefinedModelSpec& held,
                            const std::vector<VerifiedTimeRefresh>& refreshed) {
  if (refreshed.empty()) return;
  auto written = refresh_verified_times(model_dir, held, refreshed);
  if (written.ok() || written.error().is_write_refused()) return;
  emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::repository",
                  "Cannot record the checked files of " + model_dir.string() + ": " +
                      written.error().to_string() + "; they are read again by the next check");
}

}  // namespace

common::Result<uint64_t, VantorelError> mtime_unix(const std::filesystem::path& path,
                                                   const struct stat& st) {
  // stat always carries a modification time; only its sign can be wrong.
  if (st.st_mtim.tv_sec < 0) {
    // The distance to the epoch, in nanoseconds (tv_nsec counts forward).
    const unsigned __int128 before =
        static_cast<unsigned __int128>(-static_cast<__int128>(st.st_mtim.tv_sec)) * 1'000'000'000 -
        static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    const uint64_t secs = static_cast<uint64_t>(before / 1'000'000'000);
    const uint64_t nanos = static_cast<uint64_t>(before % 1'000'000'000);
    std::string frac = std::to_string(nanos);
    frac.insert(0, 9 - frac.size(), '0');
    return common::err(fs_error("Modification time of " + path.string() +
                                " predates the Unix epoch: the time lies " + std::to_string(secs) +
                                "." + frac + " seconds before 1970-01-01T00:00:00Z"));
  }
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

common::Result<IntegrityStatus, VantorelError> check_integrity_for_applied(
    VezivirOrurRepository& repo, const std::filesystem::path& model_dir,
    const AppliedFilters& applied, std::string_view repo_id,
    const std::optional<std::string>& token, std::stop_token stop) {
  const std::vector<std::string>& files = applied.effective_files;
  // A size list shorter than the file list leaves the later files unknown,
  // like a recorded 0: the hub is asked for them. A recorded 0 may also be an
  // empty file; the hub's answer, 0, says so.
  std::vector<uint64_t> expected_sizes;
  expected_sizes.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const uint64_t recorded =
        i < applied.effective_file_sizes.size() ? applied.effective_file_sizes[i] : 0;
    if (recorded != 0) {
      expected_sizes.push_back(recorded);
      continue;
    }
    auto remote =
        resolve_remote_file_size(repo, std::nullopt, repo_id, "main", files[i], token, stop);
    if (!remote.ok()) return common::err(std::move(remote).error());
    expected_sizes.push_back(*remote);
  }

  auto sidecar = read_model_spec_metadata(model_dir);
  if (!sidecar.ok()) return common::err(std::move(sidecar).error());
  const bool had_sidecar = sidecar->has_value();
  VerifiedMap verified = had_sidecar ? std::move((*sidecar)->verified) : VerifiedMap{};

  IntegrityStatus status;
  bool changed = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i];
    auto contained = model_file_path(model_dir, name, repo_id);
    if (!contained.ok()) return common::err(std::move(contained).error());
    const std::filesystem::path& path = *contained;
    const uint64_t expected_size = expected_sizes[i];
    std::optional<std::string> expected_hash;
    if (i < applied.effective_file_sha256s.size())
      expected_hash = applied.effective_file_sha256s[i];

    auto st = stat_path(path);
    if (!st.ok()) {
      return common::err(
          fs_error("Failed to inspect " + path.string() +
                       " during integrity verification: " + platform::errno_text(st.error()),
                   std::error_code(st.error(), std::system_category())));
    }
    // A directory or other non-regular entry in the file's place is never the
    // file, whatever size it reports.
    if (!*st || !S_ISREG((*st)->st_mode) ||
        static_cast<uint64_t>((*st)->st_size) != expected_size) {
      status.incomplete.push_back(name);
      continue;
    }
    const uint64_t length = static_cast<uint64_t>((*st)->st_size);
    auto mtime = mtime_unix(path, **st);
    if (!mtime.ok()) return common::err(std::move(mtime).error());

    auto cached = verified.find(name);
    const bool same_file = cached != verified.end() && cached->second.size == length &&
                           cached->second.mtime_unix == *mtime;
    if (expected_hash) {
      if (same_file && cached->second.sha256 == expected_hash) continue;
      // A file this client's download just hashed while writing it, and
      // unchanged since, is not read again.
      std::optional<std::string> streamed = repo.streamed_hashes().digest_if_unchanged(**st);
      auto actual = streamed ? common::Result<std::string, VantorelError>(std::move(*streamed))
                             : sha256_of_file(path);
      if (!actual.ok()) {
        // Removed while it was read: a deletion of the model is at work.
        if (gone(path)) {
          status.incomplete.push_back(name);
          continue;
        }
        return common::err(std::move(actual).error());
      }
      if (*actual != *expected_hash) {
        status.corrupt.push_back(name);
        continue;
      }
      verified[name] = VerifiedFile{length, *mtime, expected_hash};
      changed = true;
    } else {
      if (same_file && !cached->second.sha256) continue;
      verified[name] = VerifiedFile{length, *mtime, std::nullopt};
      changed = true;
    }
  }

  if (changed) {
    if (auto written = write_verified_map(model_dir, verified); !written.ok()) {
      // The sidecar went away while the files were checked: the folder is
      // being removed, and its files are no model any more.
      auto now = read_model_spec_metadata(model_dir);
      if (had_sidecar && now.ok() && !now->has_value()) {
        IntegrityStatus removed;
        removed.incomplete = files;
        return removed;
      }
      // The cache would not take the record (full, read-only, another
      // user's): the files were checked all the same, and the next check
      // that may write records what passed.
      if (written.error().is_write_refused()) {
        emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::repository",
                        "Cannot record the checked files of " + model_dir.string() + ": " +
                            written.error().to_string() +
                            "; the check stands, and is recorded once the folder can be written");
        return status;
      }
      return common::err(written.error());
    }
  }
  return status;
}

Repository::Result<IntegrityStatus> VezivirOrurRepository::verify_model_integrity(
    const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& model_dir,
    OutputStream& out, const DownloadConfig&, const Token& token, std::stop_token stop) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  auto applied = compute_applied_filters_with_cap(spec, pattern, out, token, stop);
  if (!applied.ok()) return common::err(std::move(applied).error());
  return check_integrity_for_applied(*this, model_dir, *applied, spec.model_name, token,
                                     std::move(stop));
}

Repository::Result<IntegrityStatus> VezivirOrurRepository::check_applied_integrity(
    const ModelSpec& spec, const std::filesystem::path& model_dir, const AppliedFilters& applied,
    const Token& token) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  return check_integrity_for_applied(*this, model_dir, applied, spec.model_name, token);
}

Repository::Result<bool> VezivirOrurRepository::verify_model(
    const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& model_dir,
    OutputStream& out, const DownloadConfig& settings, const Token& token) {
  auto status = verify_model_integrity(spec, pattern, model_dir, out, settings, token, {});
  if (!status.ok()) return common::err(std::move(status).error());
  if (status->passed()) return true;
  emit_diagnostic(DiagnosticLevel::kError, kVezivirorurLogTarget,
                  "Model verification failed for " + spec.to_string() +
                      ": incomplete files: " + debug_list(status->incomplete) +
                      ", corrupt files: " + debug_list(status->corrupt));
  return false;
}

Repository::Result<LocalAvailability> VezivirOrurRepository::local_availability(
    const std::filesystem::path& model_dir) {
  auto sidecar = read_model_spec_metadata(model_dir);
  if (!sidecar.ok()) return common::err(std::move(sidecar).error());
  if (!sidecar->has_value() || (*sidecar)->verified.empty()) return LocalAvailability::Unknown;
  const VerifiedMap& verified = (*sidecar)->verified;
  // Files touched (a copy, a restore) whose bytes are still the recorded ones.
  std::vector<VerifiedTimeRefresh> refreshed;
  const auto inspect = [](const std::filesystem::path& path)
      -> common::Result<std::optional<struct stat>, VantorelError> {
    auto st = stat_path(path);
    if (st.ok()) return *st;
    return common::err(
        fs_error("Failed to inspect " + path.string() +
                     " during local availability check: " + platform::errno_text(st.error()),
                 std::error_code(st.error(), std::system_category())));
  };
  for (const auto& [name, entry] : verified) {
    const std::filesystem::path path = model_dir / name;
    auto st = inspect(path);
    if (!st.ok()) return common::err(std::move(st).error());
    if (!*st || !S_ISREG((*st)->st_mode) || static_cast<uint64_t>((*st)->st_size) != entry.size) {
      return LocalAvailability::No;
    }
    if (!entry.sha256) continue;
    auto mtime = mtime_unix(path, **st);
    if (!mtime.ok()) return common::err(std::move(mtime).error());
    if (*mtime == entry.mtime_unix) continue;
    auto actual = sha256_of_file(path);
    if (!actual.ok() && gone(path)) return LocalAvailability::No;
    if (!actual.ok()) return common::err(std::move(actual).error());
    if (*actual != *entry.sha256) return LocalAvailability::No;
    if (unchanged_since(path, **st)) refreshed.push_back({name, entry, *mtime});
  }
  // The cache speaks for the recorded selection only when it covers every file
  // of it: a file of the selection that is not there makes the model
  // incomplete, one that is there but was never checked leaves the question
  // to a check against the hub.
  bool unchecked = false;
  if ((*sidecar)->applied) {
    for (const std::string& name : (*sidecar)->applied->effective_files) {
      if (verified.count(name) > 0) continue;
      auto st = inspect(model_dir / name);
      if (!st.ok()) return common::err(std::move(st).error());
      if (!*st || !S_ISREG((*st)->st_mode)) return LocalAvailability::No;
      unchecked = true;
    }
  }
  record_refreshed_times(model_dir, (*sidecar)->refined, refreshed);
  return unchecked ? LocalAvailability::Unknown : LocalAvailability::Yes;
}

}  // namespace cartridge
