// The status rows of a model's other variants when its shared folder changes
// hands: no row goes on claiming files that are gone.
#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/repository/held_variant.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

// Whether the row says the cache holds its variant at `model_dir`.
bool claims_folder(const DownloadStatus& row, const fs::path& model_dir) {
  if (row.local_path) return *row.local_path == model_dir;
  return row.state == ModelState::Ready || row.local_available;
}

}  // namespace

void ModelManager::settle_rows_of_other_variants(const ModelSpec& spec, const RefinedModelSpec& own,
                                                 const fs::path& model_dir, const fs::path& stage,
                                                 FolderChange change) {
  auto rows = status_store_.list_statuses();
  if (!rows.ok()) {
    emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                    "Cannot list the status rows of " + spec.repo_prefix + ":" + spec.model_name +
                        " after its folder changed: " + rows.error().to_string());
    return;
  }
  const std::string own_key = own.identity_key();
  for (const DownloadStatus& listed : *rows) {
    if (listed.identity_key() == own_key || !held_variant_of_model(listed.refined, spec)) continue;
    auto revised = status_store_.revise_row_unless_downloading(
        listed.identity_key(), [&](DownloadStatus& row) {
          if (row.state == ModelState::Downloading) return RowRevision::kKeep;
          if (change == FolderChange::kRemoved) {
            // A stage of the variant keeps its partial files, and its row
            // tells of them. One this user may not inspect may be the
            // variant's, another user's: its row stays for them.
            auto staged = stage_resume_available(stage, row.refined);
            if (!staged.ok()) {
              return staged.error().is_read_refused() ? RowRevision::kKeep : RowRevision::kRemove;
            }
            return *staged ? RowRevision::kKeep : RowRevision::kRemove;
          }
          if (!claims_folder(row, model_dir)) return RowRevision::kKeep;
          row.local_available = false;
          row.local_path.reset();
          row.size_bytes.reset();
          if (row.state == ModelState::Ready) row.state = ModelState::NotDownloaded;
          count_cached_bytes(row, model_dir, stage);
          row.touch();
          return RowRevision::kWrite;
        });
    if (!revised.ok()) {
      emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                      "Cannot settle the status row of " + listed.model_spec + " after " +
                          model_dir.string() + " changed: " + revised.error().to_string());
    }
  }
}

}  // namespace cartridge
