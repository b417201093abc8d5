// Test helpers: environment variables and file descriptor 2, set for one
// scope and restored afterwards.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace formal::runtime::testing {

// Sets (or with nullopt unsets) one environment variable until the end of
// the scope. Not for use while other threads read the environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Redirects file descriptor 2 into a memory file until finish().
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = ::memfd_create("stderr-capture", 0);
    ::dup2(file_, 2);
  }
  ~StderrCapture() {
    if (file_ >= 0) finish();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores file descriptor 2 and returns what was written meanwhile.
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::string text;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t r; (r = ::read(file_, buf, sizeof buf)) > 0;) text.append(buf, r);
    ::close(file_);
    file_ = -1;
    return text;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace formal::runtime::testing
