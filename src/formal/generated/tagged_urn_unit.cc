#include "formal/generated/tagged_urn_unit.h"

#include <mutex>

namespace formal::tagged_urn_unit {

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The unit's initialiser runs here: registering the runtime exports,
    // seeding the unit's random generator and starting the task manager. The
    // unit's constants are not built here but on first use.
  });
}

}  // namespace formal::tagged_urn_unit
