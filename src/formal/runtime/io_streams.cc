#include "formal/runtime/io_streams.h"

#include <atomic>
#include <mutex>
#include <string>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/io_handle.h"
#include "formal/runtime/runtime_exports.h"
#include "formal/runtime/tarn_string.h"

namespace formal::runtime {
namespace {

using Streams = std::array<Obj, 3>;

std::once_flag g_default_once;
std::atomic<const Streams*> g_default{nullptr};
// Set while this thread builds the default streams: a second call from inside
// the build would wait for itself forever.
thread_local bool t_building_defaults = false;

// CURRENT_STREAMS: the calling thread's streams, empty slots until first use.
struct CurrentStreams {
  std::array<Obj, 3> slots = {kEmptyObj, kEmptyObj, kEmptyObj};
  bool in_use = false;

  ~CurrentStreams() {
    for (Obj s : slots) {
      if (s != kEmptyObj) tarn_dec_ref(s);
    }
  }
};

thread_local CurrentStreams t_current;

}  // namespace

const std::array<Obj, 3>& default_streams() {
  if (const Streams* s = g_default.load(std::memory_order_acquire); s != nullptr) return *s;
  if (t_building_defaults) {
    tarn_internal_panic("the default streams were requested while they are being built");
  }
  std::call_once(g_default_once, [] {
    t_building_defaults = true;
    const StdHandles& handles = std_handles();
    // Lives until the process ends, like the persistent streams it holds.
    auto* streams = new Streams{};
    for (std::size_t i = 0; i < 3; ++i) {
      Obj stream = exports::call_obj(exports::Slot::kStreamOfHandle, wrap_handle(handles[i]));
      tarn_mark_persistent(stream);
      (*streams)[i] = stream;
    }
    g_default.store(streams, std::memory_order_release);
    t_building_defaults = false;
  });
  return *g_default.load(std::memory_order_acquire);
}

Obj get_stream(std::size_t i) {
  CurrentStreams& current = t_current;
  if (current.in_use) tarn_internal_panic("get_stream was re-entered on the same thread");
  if (i > 2) {
    tarn_internal_panic("get_stream: there is no standard stream " + std::to_string(i));
  }
  current.in_use = true;
  if (current.slots[i] == kEmptyObj) current.slots[i] = default_streams()[i];
  Obj stream = current.slots[i];
  tarn_inc_ref(stream);
  current.in_use = false;
  return stream;
}

void io_eprintln(std::string_view text) {
  Obj result = exports::call_obj(exports::Slot::kIoEprintln, tarn_mk_string_from_bytes(text));
  tarn_dec_ref(result);
}

}  // namespace formal::runtime
