/*
 * Makes and recognises the temporary names of partial Vek files; both directions rest on the same
 * target constant.
 */
#include "cartridge/store/vek_partials.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include "cartridge/store/file_io.h"

namespace cartridge {

std::filesystem::path vek_partial_path(const std::filesystem::path& model_dir) {
  // One counter serves the whole process; relaxed order is enough because only distinct numbers
  // matter.
  static std::atomic<uint64_t> counter{0};
  return temp_path_beside(model_dir / kVekPartialTarget, kVekPartialTarget,
                          counter.fetch_add(1, std::memory_order_relaxed));
}

bool names_vek_partial(std::string_view name) {
  const std::optional<TempNameParts> parts = parse_temp_name(name);
  return parts && parts->target_name == kVekPartialTarget;
}

}  // namespace cartridge
