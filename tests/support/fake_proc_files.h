// FakeProcFiles: /proc texts held in memory, for tests of the system statistics.
// Thread-safe: a test may change the texts while a sampler thread reads them.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system_stats.h"

namespace test_support {

class FakeProcFiles final : public platform::ProcFiles {
 public:
  void set(const std::string& path, std::string text) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(text);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  std::optional<std::string> read(const std::string& path) const override {
    std::lock_guard lock(mu_);
    ++reads_[path];
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // How often `path` was read, present or not: a test's view of a sampler's progress.
  size_t reads(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(path);
    return it == reads_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  mutable std::map<std::string, size_t> reads_;
};

}  // namespace test_support
