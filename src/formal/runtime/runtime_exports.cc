/*
 * Keeps one atomic function address per export table entry and calls compiled Tarn definitions
 * through them. Unit initialisers fill the cells by name with register_export; the call functions
 * go through load, which checks the calling form, reads the cell and casts the untyped address
 * back. Both sides compare their parameter kinds with the same table entry, so the cast restores
 * the type the function was registered with.
 */
#include "formal/runtime/runtime_exports.h"

#include <atomic>
#include <string>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/tarn_string.h"

namespace formal::runtime {
namespace exports {
namespace {

// SLOTS: one cell per table entry, empty (null) until a unit registers.
std::atomic<Address> g_slots[kNumExports] = {};

// The enumerators follow the table order, so one number indexes both kExportTable and g_slots.
const ExportEntry& entry_of(Slot slot) { return kExportTable[static_cast<std::size_t>(slot)]; }

[[noreturn]] void missing_export(Slot slot) {
  std::string message = "the Tarn definition exported as `";
  message += entry_of(slot).name;
  message += "` is not part of the compiled program";
  tarn_internal_panic(message);
}

// Compares just the first n kinds, since the places after them are padding: a one-object entry
// holds kObject three times.
bool same_form(const ExportEntry& e, std::uint8_t n, const ParamKind* params) {
  if (e.num_params != n) return false;
  for (std::uint8_t i = 0; i < n; ++i) {
    if (e.params[i] != params[i]) return false;
  }
  return true;
}

// The slot's function, checked against the calling form the caller uses.
template <typename Fn>
Fn load(Slot slot, std::uint8_t n, std::initializer_list<ParamKind> params) {
  // The form is checked before the slot is read, so a mismatched caller stops even while the slot
  // is empty.
  if (!same_form(entry_of(slot), n, params.begin())) tarn_internal_panic_unreachable();
  Address a = g_slots[static_cast<std::size_t>(slot)].load(std::memory_order_acquire);
  if (a == nullptr) missing_export(slot);
  return reinterpret_cast<Fn>(a);
}

}  // namespace

// The function pointer's type selects the constructor, which ties the recorded kinds to the real
// signature. Places past num_params_ are filled with kObject and not compared.
ExportFunction::ExportFunction(ObjFn fn)
    : address_(reinterpret_cast<Address>(fn)),
      num_params_(1),
      params_{ParamKind::kObject, ParamKind::kObject, ParamKind::kObject} {}

ExportFunction::ExportFunction(U32ObjFn fn)
    : address_(reinterpret_cast<Address>(fn)),
      num_params_(2),
      params_{ParamKind::kU32, ParamKind::kObject, ParamKind::kObject} {}

ExportFunction::ExportFunction(ObjU32ObjFn fn)
    : address_(reinterpret_cast<Address>(fn)),
      num_params_(3),
      params_{ParamKind::kObject, ParamKind::kU32, ParamKind::kObject} {}

void register_export(std::string_view name, ExportFunction fn) {
  for (std::size_t i = 0; i < kNumExports; ++i) {
    const ExportEntry& e = kExportTable[i];
    if (e.name.size() != name.size() || e.name != name) continue;
    if (!same_form(e, fn.num_params(), fn.params())) {
      std::string message = "`";
      message += name;
      message += "` is registered with parameters other than those the ferrow runtime passes";
      tarn_internal_panic(message);
    }
    g_slots[i].store(fn.address(), std::memory_order_release);
    return;
  }
  std::string message = "`";
  message += name;
  message += "` is not an export the ferrow runtime calls";
  tarn_internal_panic(message);
}

Address slot_address(Slot slot) {
  return g_slots[static_cast<std::size_t>(slot)].load(std::memory_order_acquire);
}

Obj call_obj(Slot slot, Obj a) { return load<ObjFn>(slot, 1, {ParamKind::kObject})(a); }

Obj call_u32_obj(Slot slot, std::uint32_t n, Obj b) {
  return load<U32ObjFn>(slot, 2, {ParamKind::kU32, ParamKind::kObject})(n, b);
}

Obj call_obj_u32_obj(Slot slot, Obj a, std::uint32_t n, Obj c) {
  return load<ObjU32ObjFn>(slot, 3, {ParamKind::kObject, ParamKind::kU32, ParamKind::kObject})(a, n,
                                                                                               c);
}

}  // namespace exports

std::string io_error_to_string(Obj error) {
  // The export consumes its argument while error is only borrowed here, so the call is given a
  // reference of its own to use up.
  tarn_inc_ref(error);
  Obj text = exports::call_obj(exports::Slot::kIoErrorToString, error);
  // The bytes are copied out before text is released, as the view points into that object.
  std::string out(string_view_of(text));
  tarn_dec_ref(text);
  return out;
}

}  // namespace formal::runtime
