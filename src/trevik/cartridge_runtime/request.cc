/*
 * Hands the input out once: the swap under the lock leaves input_ empty, so of two racing calls
 * one fails.
 */
#include "trevik/cartridge_runtime/request.h"

namespace trevik::cartridge_runtime {

common::Result<InputPackage, RuntimeError> Request::take_input() {
  std::optional<InputPackage> taken;
  {
    std::lock_guard lock(input_mu_);
    taken.swap(input_);
  }
  if (!taken) return common::err(RuntimeError::handler("Input already consumed"));
  return std::move(*taken);
}

}  // namespace trevik::cartridge_runtime
