/*
 * Draws every id from one process-wide counter, created on first use.
 */
#include "vek/runtime/utils/unique_id.h"

namespace vek::utils {

UniqueId UniqueId::next() {
  static UniqueIdCounter next_id;
  return next_id.next();
}

}  // namespace vek::utils
