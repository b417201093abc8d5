/*
 * Reads a shard from a forward stream into views over one buffer per record, and writes shards
 * back out from those views. from_reader walks the file section and then the vorb section, each up
 * to its terminator entry, charging a record's body to a byte budget before reading it. Both
 * writers share write_vorbs, which flags the chunks found by file_start_entries, and both end with
 * a footer from minimal_footer. Sections must be written in order, because the footer's offsets
 * come from the bytes written before it.
 */
#include "vek/core/streaming_shard.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "vek/core/serialization_utils.h"
#include "vek/core/shard_constants.h"
#include "vek/core/shard_format.h"
#include "vek/core/shard_names.h"

namespace vek::core {

namespace {

constexpr std::uint64_t kFullBudget = std::numeric_limits<std::uint64_t>::max();
// Records are read in steps of this size, so a buffer only grows with data that arrived.
constexpr std::size_t kReadStep = 64 * 1024;

CoreError io(IoError e) { return CoreError(std::move(e)); }

// Reads up to `size` bytes after the 48 header bytes into a new buffer.
IoResult<std::shared_ptr<std::vector<std::uint8_t>>> read_record(ByteReader& r,
                                                                 const std::uint8_t* header,
                                                                 std::uint64_t size) {
  // The caller reuses its entry array for the next record, so the 48 bytes are copied. With them
  // in front, offsets in the buffer match offsets in the record.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(header, header + kShardEntrySize);
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadStep));
    std::size_t at = buf->size();
    buf->resize(at + step);
    auto n = read_up_to(r, std::span(buf->data() + at, step));
    if (!n.ok()) return common::err(std::move(n).error());
    // Drops the part of the step that was not filled. When input ends early the buffer comes back
    // short without an error here; from_data_and_header then rejects it by its length.
    buf->resize(at + *n);
    if (*n < step) break;
    left -= step;
  }
  return buf;
}

void write_terminator(std::vector<std::uint8_t>& scratch) {
  scratch.resize(kShardEntrySize);
  write_section_terminator(scratch.data());
}

CoreResult<void> put(ByteWriter& w, std::span<const std::uint8_t> bytes, std::uint64_t& count) {
  if (auto r = w.write_all(bytes); !r.ok()) return common::err(io(std::move(r).error()));
  count += bytes.size();
  return {};
}

// For results that already carry a CoreError. The do/while makes the macro a single statement, so
// it also works under an unbraced if.
#define VEK_TRY(expr)                                                          \
  do {                                                                         \
    if (auto r_ = (expr); !r_.ok()) return common::err(std::move(r_).error()); \
  } while (0)

// Counts the bytes that pass through to the inner writer.
class CountingWriter final : public ByteWriter {
 public:
  CountingWriter(ByteWriter& inner, std::uint64_t& count) : inner_(inner), count_(count) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto r = inner_.write_all(bytes);
    if (r.ok()) count_ += bytes.size();
    return r;
  }

 private:
  ByteWriter& inner_;
  std::uint64_t& count_;
};

// Equal offsets leave the three lookup tables no room: each starts where the footer starts. The
// caller fills in the byte totals and any timestamps afterwards.
MDBShardFileFooter minimal_footer(std::uint64_t vorb_info_offset, std::uint64_t end) {
  MDBShardFileFooter f;
  f.vorb_info_offset = vorb_info_offset;
  f.file_lookup_offset = end;
  f.vorb_lookup_offset = end;
  f.chunk_lookup_offset = end;
  f.footer_offset = end;
  f.expiry_timestamp = 0;
  return f;
}

}  // namespace

CoreResult<void> account_bytes(std::uint64_t& budget, std::uint64_t need) {
  // Testing before subtracting keeps the unsigned budget from wrapping, and a failure leaves it
  // unchanged. From 100, two needs of 48 leave 4; a third fails.
  if (need > budget) {
    return common::err(CoreError::invalid_shard(fmt::format(
        "shard section exceeds size limit: need {} bytes, {} remaining", need, budget)));
  }
  budget -= need;
  return {};
}

CoreResult<std::uint64_t> checked_section_bytes(std::uint64_t count, std::uint64_t entry_size,
                                                std::uint64_t limit) {
  std::uint64_t product;
  if (__builtin_mul_overflow(count, entry_size, &product)) {
    return common::err(CoreError::invalid_shard("shard section size overflow"));
  }
  if (product > limit) {
    return common::err(CoreError::invalid_shard(
        fmt::format("shard section size {} exceeds limit {}", product, limit)));
  }
  return product;
}

CoreResult<MDBMinimalShard> MDBMinimalShard::from_reader(ByteReader& reader, bool include_files,
                                                         bool include_vorbs) {
  auto header = MDBShardFileHeader::deserialize(reader);
  if (!header.ok()) return common::err(std::move(header).error());

  MDBMinimalShard shard;
  std::unordered_set<DataHash, U64DirectHasher> seen;
  std::uint8_t entry[kShardEntrySize];
  std::uint64_t budget = kFullBudget;
  // Each pass reads one 48-byte entry, either the terminator or a record header. The terminator
  // test comes before decoding, or its bytes would be taken for a header. Input that ends before a
  // terminator is an error.
  while (true) {
    if (auto r = read_exact(reader, entry); !r.ok()) return common::err(io(std::move(r).error()));
    VEK_TRY(account_bytes(budget, kShardEntrySize));
    if (is_section_terminator(entry)) break;
    auto h = FileDataSequenceHeader::decode(entry);
    // A header with 3 segments and both flags gives 3 + 3 + 1 = 7 entries, so size is 336 and the
    // full buffer 384 bytes.
    auto n = h.num_info_entry_following();
    if (!n.ok()) return common::err(std::move(n).error());
    auto size = checked_section_bytes(*n, kShardEntrySize, budget);
    if (!size.ok()) return common::err(std::move(size).error());
    VEK_TRY(account_bytes(budget, *size));
    auto buf = read_record(reader, entry, *size);
    if (!buf.ok()) return common::err(io(std::move(buf).error()));
    auto view = MDBFileInfoView::from_data_and_header(h, std::move(*buf));
    if (!view.ok()) return common::err(io(std::move(view).error()));
    // Unwanted or repeated records are still read and checked, because the stream has to reach the
    // next header. The first record with a given hash wins.
    if (include_files && seen.insert(h.file_hash).second) shard.files_.push_back(std::move(*view));
  }
  if (!include_vorbs) return shard;

  budget = kFullBudget;
  while (true) {
    if (auto r = read_exact(reader, entry); !r.ok()) return common::err(io(std::move(r).error()));
    VEK_TRY(account_bytes(budget, kShardEntrySize));
    if (is_section_terminator(entry)) break;
    auto h = VorbChunkSequenceHeader::decode(entry);
    auto size = checked_section_bytes(h.num_entries, kShardEntrySize, budget);
    if (!size.ok()) return common::err(std::move(size).error());
    VEK_TRY(account_bytes(budget, *size));
    auto buf = read_record(reader, entry, *size);
    if (!buf.ok()) return common::err(io(std::move(buf).error()));
    auto view = MDBVorbInfoView::from_data_and_header(h, std::move(*buf));
    if (!view.ok()) return common::err(io(std::move(view).error()));
    shard.vorbs_.push_back(std::move(*view));
  }
  return shard;
}

FileStartMap MDBMinimalShard::file_start_entries() const {
  FileStartMap map;
  for (const auto& f : files_) {
    if (f.num_entries() == 0) continue;
    auto first = f.entry(0);
    map[first.vorb_hash].push_back(first.chunk_index_start);
  }
  for (auto& [_, list] : map) {
    // write_vorbs does a binary search on these lists, so they must be sorted. Starts 7, 0, 7
    // become 0, 7.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return map;
}

std::vector<DataHash> MDBMinimalShard::global_dedup_eligible_chunks() const {
  auto starts = file_start_entries();
  std::unordered_set<DataHash, U64DirectHasher> eligible;
  for (const auto& v : vorbs_) {
    if (auto it = starts.find(v.vorb_hash()); it != starts.end()) {
      for (auto idx : it->second) {
        // The index comes from a file record and may lie outside this vorb record, so it is
        // checked before chunk() reads the entry.
        if (idx < v.num_entries())
          eligible.insert(v.chunk(static_cast<std::uint32_t>(idx)).chunk_hash);
      }
    }
    for (std::uint32_t i = 0; i < v.num_entries(); ++i) {
      auto c = v.chunk(i);
      if ((c.flags & kChunkFlagGlobalDedupEligible) != 0 ||
          c.chunk_hash.word(3) % MDB_SHARD_GLOBAL_DEDUP_CHUNK_MODULUS == 0) {
        eligible.insert(c.chunk_hash);
      }
    }
  }
  return std::vector<DataHash>(eligible.begin(), eligible.end());
}

CoreResult<void> MDBMinimalShard::write_vorbs(
    ByteWriter& w, const FileStartMap& starts,
    const std::function<bool(const MDBVorbInfoView&)>* select, std::uint64_t& stored,
    std::uint64_t& on_disk) const {
  // put needs a counter, but the callers keep the totals: serialize wraps its writer in a
  // CountingWriter, and the subset writer looks at the output's size.
  std::uint64_t unused = 0;
  std::uint8_t entry[kShardEntrySize];
  for (const auto& v : vorbs_) {
    if (select != nullptr && !(*select)(v)) continue;
    stored += v.header().num_bytes_in_vorb;
    on_disk += v.header().num_bytes_on_disk;
    const std::vector<std::uint64_t>* flagged = nullptr;
    if (!starts.empty()) {
      if (auto it = starts.find(v.vorb_hash()); it != starts.end()) flagged = &it->second;
    }
    if (flagged == nullptr) {
      VEK_TRY(put(w, v.record_bytes(), unused));
      continue;
    }
    v.header().encode(entry);
    VEK_TRY(put(w, entry, unused));
    for (std::uint32_t i = 0; i < v.num_entries(); ++i) {
      auto c = v.chunk(i);
      if (std::binary_search(flagged->begin(), flagged->end(), std::uint64_t{i})) {
        // OR keeps the flags the chunk already had. List indexes past the last chunk match
        // nothing.
        c.flags |= kChunkFlagGlobalDedupEligible;
      }
      c.encode(entry);
      VEK_TRY(put(w, entry, unused));
    }
  }
  return {};
}

CoreResult<std::uint64_t> MDBMinimalShard::serialize(
    ByteWriter& w, bool with_verification, std::optional<std::uint64_t> creation_timestamp) const {
  std::uint64_t written = 0;
  MDBShardFileHeader header;
  VEK_TRY(header.serialize(w));
  written += MDB_SHARD_HEADER_SIZE;
  auto starts = file_start_entries();

  std::uint64_t materialized = 0;
  std::uint8_t entry[kShardEntrySize];
  for (const auto& f : files_) {
    for (std::uint32_t i = 0; i < f.num_entries(); ++i) {
      materialized += f.entry(i).unpacked_segment_bytes;
    }
    if (with_verification) {
      // The check runs per record, so records before the failing one have already been written to
      // w.
      if (!f.contains_verification()) {
        return common::err(io(IoError{IoErrorKind::kOther, "missing requested verification info"}));
      }
      VEK_TRY(put(w, f.record_bytes(), written));
    } else if (f.contains_verification()) {
      // Cuts the verification entries out: a fresh header keeps only the metadata bit, the segment
      // entries are copied, and the extension follows if there is one. With 3 segments and both
      // flags, 8 entries (384 bytes) shrink to 5 (240 bytes).
      FileDataSequenceHeader h{f.file_hash(), f.header().file_flags & kFileFlagWithMetadataExt,
                               f.num_entries(), 0};
      h.encode(entry);
      VEK_TRY(put(w, entry, written));
      auto bytes = f.record_bytes();
      VEK_TRY(put(w,
                  bytes.subspan(kShardEntrySize, kShardEntrySize * std::uint64_t{f.num_entries()}),
                  written));
      if (f.contains_metadata_ext()) {
        f.metadata_extension().encode(entry);
        VEK_TRY(put(w, entry, written));
      }
    } else {
      VEK_TRY(put(w, f.record_bytes(), written));
    }
  }
  std::vector<std::uint8_t> terminator;
  write_terminator(terminator);
  VEK_TRY(put(w, terminator, written));
  // Taken after the terminator, so it points at the first vorb header, or at the second terminator
  // when there are no vorbs.
  const std::uint64_t vorb_info_offset = written;

  std::uint64_t stored = 0, on_disk = 0;
  CountingWriter counter(w, written);
  VEK_TRY(write_vorbs(counter, starts, nullptr, stored, on_disk));
  // Goes to w directly: through counter, these 48 bytes would be added to written twice.
  VEK_TRY(put(w, terminator, written));

  auto footer = minimal_footer(vorb_info_offset, written);
  footer.creation_timestamp = creation_timestamp.value_or(0);
  footer.stored_bytes_on_disk = on_disk;
  footer.materialized_bytes = materialized;
  footer.stored_bytes = stored;
  VEK_TRY(footer.serialize(w));
  return footer.footer_offset + MDB_SHARD_FOOTER_SIZE;
}

std::uint64_t MDBMinimalShard::serialized_size(bool with_verification) const {
  if (with_verification && (files_.empty() || !files_.front().contains_verification())) return 0;
  std::uint64_t total = MDB_SHARD_HEADER_SIZE + 2 * kShardEntrySize + MDB_SHARD_FOOTER_SIZE;
  for (const auto& f : files_) {
    std::uint64_t n = f.num_entries();
    std::uint64_t m = f.contains_metadata_ext() ? 1 : 0;
    std::uint64_t v = with_verification && f.contains_verification() ? n : 0;
    // A file with 2 segments, verification and no extension takes 48 x (1 + 2 + 2) = 240 bytes.
    total += kShardEntrySize * (1 + n + v + m);
  }
  // Widened before adding 1, since a 32-bit count at its maximum would wrap to 0.
  for (const auto& v : vorbs_) total += kShardEntrySize * (1 + std::uint64_t{v.num_entries()});
  return total;
}

CoreResult<std::uint64_t> MDBMinimalShard::serialize_vorb_subset_with_expiry(
    std::vector<std::uint8_t>& out, const std::function<bool(const MDBVorbInfoView&)>& select,
    std::optional<std::chrono::system_clock::time_point> expiry,
    std::optional<std::uint64_t> creation_timestamp) const {
  // Bytes already in out are kept. Footer offsets and the returned size are counted from this
  // position, not from the start of out.
  const std::size_t base = out.size();
  VecWriter w(out);
  MDBShardFileHeader header;
  VEK_TRY(header.serialize(w));
  std::vector<std::uint8_t> terminator;
  write_terminator(terminator);
  std::uint64_t unused = 0;
  VEK_TRY(put(w, terminator, unused));
  std::uint64_t stored = 0, on_disk = 0;
  // File starts come from all held files although no file record is written, so the subset's
  // chunks still get their eligibility flags.
  VEK_TRY(write_vorbs(w, file_start_entries(), &select, stored, on_disk));
  VEK_TRY(put(w, terminator, unused));

  // The file section is just its terminator, so the vorb section begins one entry after the
  // header.
  auto footer = minimal_footer(MDB_SHARD_HEADER_SIZE + kShardEntrySize, out.size() - base);
  footer.creation_timestamp = creation_timestamp.value_or(0);
  footer.expiry_timestamp = expiry ? unix_seconds(*expiry) : 0;
  footer.stored_bytes_on_disk = on_disk;
  footer.stored_bytes = stored;
  VEK_TRY(footer.serialize(w));
  return footer.footer_offset + MDB_SHARD_FOOTER_SIZE;
}

}  // namespace vek::core
