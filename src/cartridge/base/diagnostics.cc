#include "cartridge/base/diagnostics.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/fatal.h"
#include "urn/unicode.h"

namespace cartridge {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Replaced whole on installation, so an event in flight keeps the sink it took.
std::shared_ptr<const DiagnosticSink>& sink_slot() {
  static std::shared_ptr<const DiagnosticSink> slot;
  return slot;
}

}  // namespace

std::string_view diagnostic_level_name(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::kDebug:
      return "DEBUG";
    case DiagnosticLevel::kInfo:
      return "INFO";
    case DiagnosticLevel::kWarn:
      return "WARN";
    case DiagnosticLevel::kError:
      return "ERROR";
  }
  return "ERROR";
}

void set_diagnostic_sink(DiagnosticSink sink) {
  std::shared_ptr<const DiagnosticSink> next;
  if (sink) next = std::make_shared<const DiagnosticSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink_slot() = std::move(next);
}

void emit_diagnostic(DiagnosticLevel level, std::string_view target, std::string_view raw_text) {
  // Texts often quote what the hub sent (names, bodies): what a terminal shows
  // is never driven by them.
  const std::string text = urn::unicode::to_printable_text(raw_text);
  std::shared_ptr<const DiagnosticSink> sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    (*sink)(level, target, text);
    return;
  }
  std::string line(diagnostic_level_name(level));
  line += ' ';
  line += target;
  line += ": ";
  line += text;
  common::write_stderr_line(line);
}

}  // namespace cartridge
