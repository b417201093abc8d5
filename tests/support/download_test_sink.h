// A progress sink that records what a download reports.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/progress.h"

namespace cartridge {

// Records progress reports in memory so a test can look at them afterwards or while another thread
// is still reporting. The recording callbacks append to separate lists under one mutex, and the
// getters copy a list out under that same mutex. Two getter calls lock separately, so together
// they are not one snapshot.
class RecordingSink : public VantorelProgressCallback {
 public:
  struct Log {
    std::string level;
    std::string context;
    std::string message;
  };

  void on_progress(const ProgressInfo& info) override {
    std::lock_guard lock(mu_);
    progress_.push_back(info);
  }
  void on_log(std::string_view level, std::string_view context, std::string_view message) override {
    std::lock_guard lock(mu_);
    // The views are copied into strings because the log outlives the call that passed them.
    logs_.push_back({std::string(level), std::string(context), std::string(message)});
  }
  void on_file_start(std::string_view, std::string_view file) override {
    std::lock_guard lock(mu_);
    started_.emplace_back(file);
  }
  void on_model_complete(std::string_view, uint64_t, uint64_t) override {}
  // Keeps the file name and the last argument; the two counts are dropped.
  void on_file_complete(std::string_view, uint64_t, std::string_view file, uint64_t,
                        uint64_t bytes) override {
    std::lock_guard lock(mu_);
    completed_.emplace_back(std::string(file), bytes);
  }
  // Leaves no trace, so completed() holds only files reported through on_file_complete.
  void on_already_completed(std::string_view, uint64_t, std::string_view, uint64_t,
                            uint64_t) override {}
  void on_error(std::string_view, std::string_view) override {}

  std::vector<ProgressInfo> progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::vector<Log> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::pair<std::string, uint64_t>> completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  // The messages logged at `level`, in order.
  std::vector<std::string> messages(std::string_view level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Log& l : logs_) {
      // The level must match exactly, case included.
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<ProgressInfo> progress_;
  std::vector<Log> logs_;
  std::vector<std::string> started_;
  std::vector<std::pair<std::string, uint64_t>> completed_;
};

}  // namespace cartridge
