/*
 * Builds the operating-system error, keeping the errno beside its text.
 */
#include "vek/runtime/io_error.h"

#include "platform/fs_space.h"

namespace vek::runtime {

IoError IoError::from_errno(int err) { return IoError{Kind::kOs, err, platform::errno_text(err)}; }

}  // namespace vek::runtime
