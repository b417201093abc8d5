#include "cartridge/store/model_metadata.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/store/file_io.h"
#include "cartridge/store/sidecar_lock.h"
#include "common/debug_text.h"
#include "common/json/read.h"
#include "common/json/record.h"
#include "common/json/value.h"
#include "common/json/write.h"
#include "platform/fs_space.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

template <typename T>
using Result = common::Result<T, VantorelError>;

constexpr std::string_view kTarget = "cartridge::index";
constexpr std::string_view kInternalPrefix = ".quorvex-";

std::atomic<uint64_t> sidecar_write_counter{0};

void warn(const std::string& text) { emit_diagnostic(DiagnosticLevel::kWarn, kTarget, text); }

// The refined record as stored, its spec not yet checked: a spec that does not
// parse must surface as the model-spec error, not as a syntax error.
bool read_stored_refined(json::Reader& r, RefinedModelSpec& out) {
  out = RefinedModelSpec{};
  return json::Record(r, "RefinedModelSpec")
      .required("canonical_spec", out.canonical_spec)
      .required("narrowed_urn", out.narrowed_urn)
      .required("repo_format", out.repo_format)
      .required("backend", out.backend)
      .required("family", out.family)
      .required("model_task", out.model_task)
      .required("chat_template", out.chat_template)
      .required("tokenizer_shape", out.tokenizer_shape)
      .required("quantisation", out.quantisation)
      .required("status", out.status)
      .required("status_reason", out.status_reason)
      .read();
}

bool read_metadata(json::Reader& r, ModelSpecMetadata& out) {
  out = ModelSpecMetadata{};
  return json::Record(r, "ModelSpecMetadata")
      .required("refined", out.refined, read_stored_refined)
      .defaulted("verified", out.verified)
      .optional("applied", out.applied)
      .optional("selection", out.selection)
      .read();
}

// Drops what names files outside the directory; see the header.
void drop_escaping_names(const fs::path& sidecar, ModelSpecMetadata& meta) {
  for (auto it = meta.verified.begin(); it != meta.verified.end();) {
    if (is_contained_relative_name(it->first)) {
      ++it;
      continue;
    }
    warn("Ignoring verified entry " +
         json::write(nlohmann::json(json::lossy_utf8(it->first)), json::Layout::kCompact) + " of " +
         sidecar.string() + ": it names a file outside the model directory");
    it = meta.verified.erase(it);
  }
  if (meta.selection) {
    std::erase_if(*meta.selection, [&](const std::string& name) {
      if (is_contained_relative_name(name)) return false;
      warn("Ignoring selected file " +
           json::write(nlohmann::json(json::lossy_utf8(name)), json::Layout::kCompact) + " of " +
           sidecar.string() + ": it names a file outside the model directory");
      return true;
    });
  }
  if (!meta.applied) return;
  for (const std::string& name : meta.applied->effective_files) {
    if (is_contained_relative_name(name)) continue;
    warn("Ignoring the applied-filter set of " + sidecar.string() + ": file " +
         json::write(nlohmann::json(json::lossy_utf8(name)), json::Layout::kCompact) +
         " lies outside the model directory");
    meta.applied.reset();
    return;
  }
}

// Writes the sidecar bytes; `what` names the failure ("model-spec metadata").
Result<void> replace_sidecar(const fs::path& sidecar, const std::string& text,
                             std::string_view what) {
  // In a stage or a model's folder that another member began, the record is
  // as open as the files they made there: everyone who may use the model may
  // read what it holds.
  auto replaced = replace_file(sidecar, text, kModelSpecMetadataFileName,
                               sidecar_write_counter.fetch_add(1, std::memory_order_relaxed), {},
                               Durability::kSynced, FileSharing::kAsFolderOwner);
  if (!replaced.ok()) {
    return common::err(fs_error("Failed to write " + std::string(what) + " " + sidecar.string() +
                                    ": " + replaced.error().text(),
                                std::error_code(replaced.error().error, std::system_category())));
  }
  return {};
}

// The lock of dir's sidecar, for a writer that changes it; none when the
// sidecar does not exist or the lock cannot be had (see the header).
std::optional<SidecarLock> lock_sidecar(const fs::path& dir) {
  return SidecarLock::take(model_spec_metadata_path(dir));
}

}  // namespace

bool read_json(json::Reader& r, VerifiedFile& out) {
  out = VerifiedFile{};
  return json::Record(r, "VerifiedFile")
      .required("size", out.size)
      .required("mtime_unix", out.mtime_unix)
      .optional("sha256", out.sha256)
      .read();
}

std::string ModelSpecMetadata::to_json_pretty() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["refined"] = refined.to_ordered_json();
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [name, file] : verified) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["size"] = file.size;
    f["mtime_unix"] = file.mtime_unix;
    f["sha256"] = file.sha256 ? nlohmann::ordered_json(json::lossy_utf8(*file.sha256))
                              : nlohmann::ordered_json(nullptr);
    files[json::lossy_utf8(name)] = std::move(f);
  }
  j["verified"] = std::move(files);
  j["applied"] = applied ? applied->to_ordered_json() : nlohmann::ordered_json(nullptr);
  if (selection) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const std::string& name : *selection) names.push_back(json::lossy_utf8(name));
    j["selection"] = std::move(names);
  }
  return json::write(j, json::Layout::kPretty);
}

bool is_contained_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

fs::path model_spec_metadata_path(const fs::path& dir) { return dir / kModelSpecMetadataFileName; }

bool names_model_spec_sidecar(std::string_view name) {
  if (name == kModelSpecMetadataFileName) return true;
  // The record's name, a dot, anything but a folder, ".tmp": every name its
  // writers give their temporary files, and more, so that nothing else in
  // the folder is ever taken for one.
  return name.size() > kModelSpecMetadataFileName.size() + 1 &&
         name.starts_with(kModelSpecMetadataFileName) &&
         name[kModelSpecMetadataFileName.size()] == '.' && name.ends_with(".tmp") &&
         name.find('/') == std::string_view::npos;
}

bool is_internal_cache_dir(std::string_view name) { return name.starts_with(kInternalPrefix); }

Result<std::optional<ModelSpecMetadata>> read_model_spec_metadata(const fs::path& dir) {
  const fs::path sidecar = model_spec_metadata_path(dir);
  auto bytes = read_file(sidecar);
  if (!bytes.ok()) {
    if (bytes.error().error == ENOENT) return std::optional<ModelSpecMetadata>();
    return common::err(fs_error(
        "Failed to read model-spec metadata " + sidecar.string() + ": " + bytes.error().text(),
        std::error_code(bytes.error().error, std::system_category())));
  }
  auto meta = json::read_document<ModelSpecMetadata>(*bytes, read_metadata);
  if (!meta.ok()) {
    return common::err(fs_error("Failed to parse model-spec metadata " + sidecar.string() + ": " +
                                meta.error().to_string()));
  }
  auto canonical = ModelSpec::canonical(meta->refined.canonical_spec);
  if (!canonical.ok()) return common::err(VantorelError(std::move(canonical).error()));
  meta->refined.canonical_spec = std::move(*canonical);
  drop_escaping_names(sidecar, *meta);
  return std::optional<ModelSpecMetadata>(std::move(*meta));
}

namespace {

// Writes dir's record naming `refined`, keeping what a usable old record
// holds, but "selection" when `selection` is given.
Result<void> write_record(const fs::path& dir, const RefinedModelSpec& refined,
                          const std::optional<std::vector<std::string>>* selection) {
  ModelSpecMetadata meta;
  meta.refined = refined;
  auto canonical = ModelSpec::canonical(refined.canonical_spec);
  if (!canonical.ok()) return common::err(VantorelError(std::move(canonical).error()));
  meta.refined.canonical_spec = std::move(*canonical);

  const std::optional<SidecarLock> lock = lock_sidecar(dir);
  // An unreadable old sidecar is replaced, not reported: it describes nothing usable.
  auto old = read_model_spec_metadata(dir);
  if (old.ok() && old->has_value()) {
    meta.verified = std::move((*old)->verified);
    meta.applied = std::move((*old)->applied);
    meta.selection = std::move((*old)->selection);
  }
  if (selection != nullptr) {
    meta.selection = *selection;
    if (meta.selection) {
      std::erase_if(*meta.selection,
                    [](const std::string& name) { return !is_contained_relative_name(name); });
    }
  }
  const std::string text = meta.to_json_pretty();

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return common::err(fs_error("Failed to create model directory " + dir.string() +
                                    " for model-spec metadata: " + platform::errno_text(ec.value()),
                                ec));
  }
  return replace_sidecar(model_spec_metadata_path(dir), text, "model-spec metadata");
}

}  // namespace

Result<void> write_model_spec_metadata(const fs::path& dir, const RefinedModelSpec& refined) {
  return write_record(dir, refined, nullptr);
}

Result<void> write_stage_record(const fs::path& dir, const RefinedModelSpec& refined,
                                const std::optional<std::vector<std::string>>& selection) {
  return write_record(dir, refined, &selection);
}

Result<void> write_applied_filters(const fs::path& dir, const AppliedFilters& applied) {
  const std::optional<SidecarLock> lock = lock_sidecar(dir);
  auto old = read_model_spec_metadata(dir);
  if (!old.ok()) return common::err(std::move(old).error());
  if (!old->has_value()) {
    return common::err(fs_error("Refusing to write an applied-filter set for " + dir.string() +
                                " because no model-spec provenance sidecar exists there yet"));
  }
  ModelSpecMetadata meta = std::move(**old);
  meta.applied = applied;
  return replace_sidecar(model_spec_metadata_path(dir), meta.to_json_pretty(),
                         "applied-filter set");
}

Result<VerifiedMap> read_verified_map(const fs::path& dir) {
  auto meta = read_model_spec_metadata(dir);
  if (!meta.ok()) return common::err(std::move(meta).error());
  if (!meta->has_value()) return VerifiedMap{};
  return std::move((*meta)->verified);
}

Result<void> write_verified_map(const fs::path& dir, const VerifiedMap& verified) {
  const std::optional<SidecarLock> lock = lock_sidecar(dir);
  auto old = read_model_spec_metadata(dir);
  if (!old.ok()) return common::err(std::move(old).error());
  if (!old->has_value()) {
    return common::err(fs_error("Refusing to write an integrity-verification cache for " +
                                dir.string() +
                                " because no model-spec provenance sidecar exists there yet"));
  }
  ModelSpecMetadata meta = std::move(**old);
  meta.verified.clear();
  for (const auto& [name, file] : verified) {
    if (is_contained_relative_name(name)) meta.verified.emplace(name, file);
  }
  return replace_sidecar(model_spec_metadata_path(dir), meta.to_json_pretty(),
                         "integrity-verification cache");
}

Result<bool> refresh_verified_times(const fs::path& dir, const RefinedModelSpec& held,
                                    const std::vector<VerifiedTimeRefresh>& refreshed) {
  if (refreshed.empty()) return false;
  // Without the lock a write could undo what another writer put in meanwhile;
  // the file is only read again by the next check.
  const std::optional<SidecarLock> lock = lock_sidecar(dir);
  if (!lock) return false;
  auto current = read_model_spec_metadata(dir);
  if (!current.ok()) return common::err(std::move(current).error());
  if (!current->has_value() || (*current)->refined != held) return false;
  ModelSpecMetadata meta = std::move(**current);
  bool changed = false;
  for (const VerifiedTimeRefresh& r : refreshed) {
    auto entry = meta.verified.find(r.name);
    if (entry == meta.verified.end() || entry->second != r.seen) continue;
    entry->second.mtime_unix = r.mtime_unix;
    changed = true;
  }
  if (!changed) return false;
  auto written = replace_sidecar(model_spec_metadata_path(dir), meta.to_json_pretty(),
                                 "integrity-verification cache");
  if (!written.ok()) return common::err(std::move(written).error());
  return true;
}

std::optional<std::string> read_model_type_from_dir(const fs::path& dir) {
  auto bytes = read_file(dir / "config.json");
  if (!bytes.ok()) return std::nullopt;
  auto value = json::read_document<nlohmann::json>(*bytes);
  if (!value.ok()) {
    warn("Cached model " + quoted_path(dir) +
         " has unparseable config.json: " + value.error().to_string());
    return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;
  auto it = value->find("model_type");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> delete_incompatible_cached_model(const fs::path& dir, std::string_view reason) {
  warn("Deleting incompatible cached model at " + dir.string() + ": " + std::string(reason));
  const std::error_code ec = remove_tree(dir);
  if (ec) {
    return common::err(fs_error("Failed to delete incompatible cached model " + dir.string() +
                                ": " + platform::errno_text(ec.value())));
  }
  return {};
}

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (unsigned char c : path.native()) common::append_debug_escaped(out, c, false);
  out += '"';
  return out;
}

}  // namespace cartridge
