// Smaller vorb blocks for stores read straight from disk or memory.
//
// A reconstruction answer names one byte range per run of a vorb's chunks that the file reads,
// and the terms reading a range share one vorb block, decoded whole before the first of them
// is written: up to a whole vorb in memory, decoded by one thread. A store on local disk or
// in memory can be read from any chunk boundary at no extra cost, so there a block is cut at
// chunk boundaries into blocks of about `target_bytes` decoded bytes each, and a term reading
// across a cut into terms of its pieces, written one after another: less memory held ahead
// of the writer, and more blocks decoded side by side. A term that starts inside its first
// chunk or ends inside its last (the first or last of a byte range) is cut only where each
// piece keeps some of its bytes.
//
// The cut depends only on the answer and the vorbs' footers, so the same answer is always cut
// the same way (a refresh of a term block's URLs finds every block's byte range again).
#pragma once

#include <cstdint>
#include <functional>

#include "vek/api/client_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/vorb_format.h"
#include "vek/data/file_term.h"

namespace vek::data {

using VorbFooterLookup =
    std::function<api::ClientResult<core::VorbObject>(const core::DataHash& vorb_hash)>;

// Cuts the blocks of `parts` that read one byte range of one vorb, with their entries,
// references and URL ranges; the new blocks' URLs are appended to `parts.urls`, the entries
// stay in file order. Call it before the blocks' references are finished. A block whose vorb
// footer cannot be read, or whose byte range or term lengths the footer does not confirm,
// stays whole.
void split_blocks_for_direct_reads(TermBlockParts& parts, const VorbFooterLookup& footer,
                                   uint64_t target_bytes);

}  // namespace vek::data
