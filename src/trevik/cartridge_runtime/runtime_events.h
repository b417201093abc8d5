// Runtime events: the cartridge runtime's own diagnostics (dropped frames,
// writer failures, ...), as structured events with a level, a message and
// named fields. They never become frames. Events go to the sink installed
// with set_runtime_event_sink() and nowhere when none is installed, which is
// the default.
//
// Thread-safe: events may be emitted from any thread while a sink is being
// installed or removed. A sink is called on the emitting thread and must not
// emit events itself.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace trevik::cartridge_runtime {

enum class EventLevel { kDebug, kInfo, kWarn, kError };

struct EventField {
  std::string_view name;
  std::string value;
};

using RuntimeEventSink =
    std::function<void(EventLevel, std::string_view message, std::span<const EventField>)>;

// Installs the process-wide sink (an empty function removes it).
void set_runtime_event_sink(RuntimeEventSink sink);

// Whether a sink is installed; lets callers skip building costly fields.
bool runtime_event_sink_installed();

// Passes the event to the sink, if any.
void emit_runtime_event(EventLevel level, std::string_view message,
                        std::initializer_list<EventField> fields);

}  // namespace trevik::cartridge_runtime
