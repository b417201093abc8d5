// Fuzzes the readers of the stored and received model records: status rows,
// refined model specs, applied filters and search requests.
//
// Besides not crashing: errors stay inside the input; a record that reads is
// written again and reads back equal; the identity of a row that reads can
// always be taken (a stored record must never stop the program).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/model_search.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/store/download_status.h"

namespace {

void check_error(const common::json::Error& e, std::size_t size) {
  if (e.line < 1 || e.column > size + 1 || e.message.empty()) std::abort();
}

void check_refined(const cartridge::RefinedModelSpec& r) {
  (void)r.identity_key();
  auto back = cartridge::RefinedModelSpec::from_json(r.to_json_pretty());
  if (!back.ok() || !(*back == r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto status = cartridge::DownloadStatus::from_json(text);
  if (status.ok()) {
    check_refined(status->refined);
    (void)status->identity_key();
    const double p = status->progress();
    if (!(p >= 0.0 && p <= 1.0)) std::abort();
    for (auto written : {status->to_json_compact(), status->to_json_pretty()}) {
      if (!written.ok()) std::abort();  // a path read from JSON is UTF-8
      auto back = cartridge::DownloadStatus::from_json(*written);
      if (!back.ok() || !(*back == *status)) std::abort();
    }
  } else {
    check_error(status.error(), size);
  }

  auto refined = cartridge::RefinedModelSpec::from_json(text);
  if (refined.ok()) {
    check_refined(*refined);
  } else {
    check_error(refined.error(), size);
  }

  auto applied = cartridge::AppliedFilters::from_json(text);
  if (applied.ok()) {
    if (applied->has_value()) {
      const cartridge::AppliedFilters& f = **applied;
      if (f.effective_file_sizes.size() != f.effective_files.size() ||
          f.effective_file_sha256s.size() != f.effective_files.size()) {
        std::abort();
      }
      auto back = cartridge::AppliedFilters::from_json(f.to_json_compact());
      if (!back.ok() || !back->has_value() || !(**back == f)) std::abort();
    }
  } else {
    check_error(applied.error(), size);
  }

  auto request = cartridge::ModelSearchRequest::from_json(text);
  if (!request.ok()) check_error(request.error(), size);
  return 0;
}
