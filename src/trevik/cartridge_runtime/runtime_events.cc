/*
 * Keeps one process-wide event sink and hands events to it. Installing swaps a shared pointer
 * under a mutex; emitting copies that pointer under the same mutex and calls the sink after
 * unlocking. An atomic flag lets emitters leave early without locking.
 */
#include "trevik/cartridge_runtime/runtime_events.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace trevik::cartridge_runtime {

namespace {

std::mutex sink_mu;
// Replaced whole, never changed in place, so an emitter can call its copy
// without holding the lock.
std::shared_ptr<const RuntimeEventSink> current_sink;
std::atomic<bool> installed{false};

}  // namespace

void set_runtime_event_sink(RuntimeEventSink sink) {
  std::shared_ptr<const RuntimeEventSink> next;
  if (sink) next = std::make_shared<const RuntimeEventSink>(std::move(sink));
  std::lock_guard lock(sink_mu);
  installed.store(next != nullptr, std::memory_order_release);
  current_sink = std::move(next);
}

bool runtime_event_sink_installed() { return installed.load(std::memory_order_acquire); }

void emit_runtime_event(EventLevel level, std::string_view message,
                        std::initializer_list<EventField> fields) {
  if (!runtime_event_sink_installed()) return;
  std::shared_ptr<const RuntimeEventSink> sink;
  {
    std::lock_guard lock(sink_mu);
    sink = current_sink;
  }
  // Null when the sink was removed after the flag was read; a sink replaced after the copy still
  // gets this event.
  if (sink) (*sink)(level, message, std::span<const EventField>(fields.begin(), fields.size()));
}

}  // namespace trevik::cartridge_runtime
