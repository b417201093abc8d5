// Diagnostics of the model store and the repository: structured events with a
// level, a target (the module that speaks) and a text. They never reach the
// host as frames.
//
// Events go to the sink installed with set_diagnostic_sink(); with none
// installed (the default) each event is written to standard error as one line
// "<LEVEL> <target>: <text>". Thread-safe: events may be emitted from any
// thread while a sink is installed or removed. A sink runs on the emitting
// thread and must not emit events itself. Every text is passed on as
// urn::unicode::to_printable_text makes it: well-formed UTF-8 without a bare
// control character.
#pragma once

#include <functional>
#include <string_view>

namespace cartridge {

enum class DiagnosticLevel { kDebug, kInfo, kWarn, kError };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view diagnostic_level_name(DiagnosticLevel level);

using DiagnosticSink =
    std::function<void(DiagnosticLevel, std::string_view target, std::string_view text)>;

// Installs the process-wide sink; an empty function restores standard error.
void set_diagnostic_sink(DiagnosticSink sink);

void emit_diagnostic(DiagnosticLevel level, std::string_view target, std::string_view text);

}  // namespace cartridge
