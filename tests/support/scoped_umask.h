// ScopedUmask: the process's file mode creation mask set for a scope and
// restored afterwards; the programs a test starts meanwhile inherit it. The
// mask is the whole process's: not for use while other threads create files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace test_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace test_support
