// The text of a compiled Tarn panic (mkPanicMessageWithDecl), one copy per
// unit: "PANIC at <declaration> <module>:<line>:<column>: <message>".
#pragma once

#include "formal/generated/closed_text.h"
#include "formal/generated/codegen.h"
#include "formal/generated/core_nat_repr.h"
#include "formal/generated/unit_tags.h"

namespace formal::generated {

template <typename Unit>
struct CorePanicMessage {
  // The module, declaration and message strings are borrowed; line and
  // column are naturals (consumed). Returns a new string.
  static Obj mk_panic_message_with_decl(Obj module, Obj declaration, Obj line, Obj column,
                                        Obj message) {
    Obj s = runtime::tarn_string_append(mk_panic_message_closed_0.get(), declaration);
    s = runtime::tarn_string_append(s, mk_panic_message_with_decl_closed_0.get());
    s = runtime::tarn_string_append(s, module);
    s = runtime::tarn_string_append(s, mk_panic_message_closed_1.get());
    s = append_owned(s, CoreNatRepr<Unit>::repr_fast(line));
    s = runtime::tarn_string_append(s, mk_panic_message_closed_1.get());
    s = append_owned(s, CoreNatRepr<Unit>::repr_fast(column));
    s = runtime::tarn_string_append(s, mk_panic_message_closed_2.get());
    return runtime::tarn_string_append(s, message);
  }

  static inline ClosedTerm mk_panic_message_closed_0{&build_text<"PANIC at ">};
  static inline ClosedTerm mk_panic_message_closed_1{&build_text<":">};
  static inline ClosedTerm mk_panic_message_closed_2{&build_text<": ">};
  static inline ClosedTerm mk_panic_message_with_decl_closed_0{&build_text<" ">};

 private:
  static Obj append_owned(Obj s, Obj piece) {
    s = runtime::tarn_string_append(s, piece);
    dec(piece);
    return s;
  }
};

extern template struct CorePanicMessage<KestraneUnit>;
extern template struct CorePanicMessage<TaggedUrnUnit>;

}  // namespace formal::generated
