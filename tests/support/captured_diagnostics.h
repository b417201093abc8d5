// CapturedDiagnostics: collects the model store's and the repository's
// diagnostic events while it lives, in place of standard error.
//
// Installs the process-wide diagnostic sink on construction and restores
// standard error on destruction, so one lives at a time. The events may come
// from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cartridge/base/diagnostics.h"

namespace test_support {

class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    cartridge::set_diagnostic_sink(
        [this](cartridge::DiagnosticLevel level, std::string_view, std::string_view text) {
          std::lock_guard lock(mu_);
          events_.emplace_back(level, std::string(text));
        });
  }
  ~CapturedDiagnostics() { cartridge::set_diagnostic_sink({}); }
  CapturedDiagnostics(const CapturedDiagnostics&) = delete;
  CapturedDiagnostics& operator=(const CapturedDiagnostics&) = delete;

  // The texts of the events at `level`, in the order they came.
  std::vector<std::string> texts(cartridge::DiagnosticLevel level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, text] : events_) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> warnings() const { return texts(cartridge::DiagnosticLevel::kWarn); }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<cartridge::DiagnosticLevel, std::string>> events_;
};

}  // namespace test_support
