// The two units' copies of the core library pieces and of the unit machinery.

#include "formal/generated/compiled_unit.h"
#include "formal/generated/core_byte_array.h"
#include "formal/generated/core_io_error.h"
#include "formal/generated/core_list.h"
#include "formal/generated/core_nat_repr.h"
#include "formal/generated/core_panic_message.h"
#include "formal/generated/core_streams.h"

namespace formal::generated {

// Explicit instantiation skips members whose requires clause is false, so each unit gets only the
// list functions its kCarries flags allow.
template struct CoreList<KestraneUnit>;
template struct CoreList<TaggedUrnUnit>;
template struct CoreNatRepr<KestraneUnit>;
template struct CoreNatRepr<TaggedUrnUnit>;
template struct CorePanicMessage<KestraneUnit>;
template struct CorePanicMessage<TaggedUrnUnit>;
// Pairs with the extern template declarations in the header, which suppress implicit instantiation
// in including files; removing a line here can leave references unresolved at link time.
template struct CoreByteArray<KestraneUnit>;
template struct CoreByteArray<TaggedUrnUnit>;
template struct CoreIoError<KestraneUnit>;
template struct CoreIoError<TaggedUrnUnit>;
template struct CoreStreams<KestraneUnit>;
template struct CoreStreams<TaggedUrnUnit>;
// Each instantiation defines its own static guard_ and std_gen_ref_cell_, so the units initialise
// independently.
template class CompiledUnit<KestraneUnit>;
template class CompiledUnit<TaggedUrnUnit>;

}  // namespace formal::generated
