/*
 * Sorts refused writes from other errors and warns once per record, after the lock is released.
 */
#include "cartridge/store/unwritten_records.h"

#include "cartridge/base/diagnostics.h"

namespace cartridge {

bool UnwrittenRecords::hold(const std::string& record, const VantorelError& error,
                            std::string_view consequence) {
  if (!error.is_write_refused()) return false;
  {
    std::lock_guard lock(mu_);
    // The insert tests and marks in one step, so concurrent callers warn once; repeats still
    // return true.
    if (!told_.insert(record).second) return true;
  }
  emit_diagnostic(
      DiagnosticLevel::kWarn, "cartridge::store",
      "Cannot write " + record + ": " + error.to_string() + "; " + std::string(consequence));
  return true;
}

}  // namespace cartridge
