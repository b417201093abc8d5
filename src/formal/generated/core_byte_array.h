// ByteArray.toUInt64LE!, one copy per unit: eight bytes read as a
// little-endian unsigned 64-bit number. An array of any other size raises the
// Tarn panic
// "PANIC at ByteArray.toUInt64LE! Init.Data.ByteArray.Extra:21:2: assertion violation: bs.size ==
// 8\n  " (reported as tarn_panic reports it) and yields the default 0.
#pragma once

#include <cstdint>

#include "formal/generated/closed_text.h"
#include "formal/generated/codegen.h"
#include "formal/generated/core_panic_message.h"
#include "formal/generated/unit_tags.h"
#include "formal/runtime/boxed_word.h"
#include "formal/runtime/byte_array.h"
#include "formal/runtime/panic.h"

namespace formal::generated {

template <typename Unit>
struct CoreByteArray {
  // bytes is a byte array (borrowed).
  static std::uint64_t to_u64_le(Obj bytes) {
    if (runtime::byte_array_size(bytes) != 8) {
      Obj fallback = runtime::tarn_panic_fn(panic_default.get(), to_u64_le_closed_3.get());
      std::uint64_t v = runtime::unbox_u64(fallback);
      dec(fallback);
      return v;
    }
    const std::uint8_t* b = runtime::byte_array_data(bytes);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }

  static inline ClosedTerm to_u64_le_closed_0{&build_text<"Init.Data.ByteArray.Extra">};
  static inline ClosedTerm to_u64_le_closed_1{&build_text<"ByteArray.toUInt64LE!">};
  static inline ClosedTerm to_u64_le_closed_2{&build_text<"assertion violation: bs.size == 8\n  ">};
  // The panic message (line 21, column 2).
  static inline ClosedTerm to_u64_le_closed_3{[] {
    return CorePanicMessage<Unit>::mk_panic_message_with_decl(to_u64_le_closed_0.get(),
                                                              to_u64_le_closed_1.get(), box(21),
                                                              box(2), to_u64_le_closed_2.get());
  }};
  // The value of a failed check: the boxed word 0.
  static inline ClosedTerm panic_default{[] { return runtime::box_u64(0); }};
};

extern template struct CoreByteArray<KestraneUnit>;
extern template struct CoreByteArray<TaggedUrnUnit>;

}  // namespace formal::generated
