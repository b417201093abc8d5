// Captures the Vek logger's lines (every level) while it lives.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vek/core/log.h"

namespace vek::simulation::testing {

// Installs a logger whose sink keeps messages in memory, so a test can run code and then query
// what was logged by level or prefix. Queries return copies in logging order, and clear()
// separates one phase of a test from the next.
class VekLogCapture {
 public:
  VekLogCapture() : sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("vek-test", sink_);
    // A new spdlog logger starts at info, which would drop trace and debug lines before they reach
    // the sink.
    logger->set_level(spdlog::level::trace);
    core::set_vek_logger(logger);
  }
  ~VekLogCapture() { core::set_vek_logger(nullptr); }
  VekLogCapture(const VekLogCapture&) = delete;
  VekLogCapture& operator=(const VekLogCapture&) = delete;

  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const auto& [l, text] : sink_->lines) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  // The lines at `level` that begin with `prefix`.
  std::vector<std::string> starting_with(spdlog::level::level_enum level,
                                         std::string_view prefix) const {
    // Takes no lock here: at() locks the non-recursive mutex itself and hands back a snapshot to
    // filter.
    std::vector<std::string> out;
    for (const auto& t : at(level)) {
      if (std::string_view(t).starts_with(prefix)) out.push_back(t);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Guards lines against at() and clear(), which run outside the base class's own locking of log
    // calls.
    std::mutex mu;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu);
      // The payload only views the message's buffer, so it is copied; it carries no timestamp or
      // level, so prefixes match the message text itself.
      lines.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vek::simulation::testing
