/*
 * Holds the conversions and multi-step operations behind simulated storage answers. The longest
 * path is decode_term_ranges(): for each range it checks the length, then lets the chunk decoder
 * pull bytes from a RangePieceReader, which calls the caller's fetch function piece by piece, and
 * push decoded bytes through a BufferAppender into one result buffer. One piece buffer serves all
 * ranges in turn. The other functions work on whole shards, vorbs or file records. Failures come
 * back as a ClientError, and the first one ends the operation without a partial result.
 */
#include "vek/simulation/backend_support.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "vek/core/chunk_reader.h"
#include "vek/core/shard_names.h"
#include "vek/core/streaming_shard.h"

namespace vek::simulation {

namespace {

// Reservations made from sizes the caller states stay within what one vorb block can hold.
constexpr std::uint64_t kMaxTermReservation = 2 * core::VORB_BLOCK_SIZE;

}  // namespace

api::ClientError io_error(core::IoError e) { return api::ClientError::IOError{std::move(e)}; }

// An OS error keeps its errno. One whose code is 0 has nothing to map, so it ends as kOther with
// only its message.
api::ClientError io_error(const runtime::IoError& e) {
  if (e.kind == runtime::IoError::Kind::kOs && e.os_code != 0) {
    return io_error(core::IoError::from_errno(e.os_code));
  }
  const core::IoErrorKind kind = e.kind == runtime::IoError::Kind::kInvalidInput
                                     ? core::IoErrorKind::kInvalidInput
                                     : core::IoErrorKind::kOther;
  return io_error(core::IoError{kind, e.message});
}

api::ClientError format_or_io_error(core::CoreError e) {
  if (const auto* io = e.get_if<core::CoreError::Io>()) return io_error(io->error);
  return api::ClientError(std::move(e));
}

// The end is inclusive: 10 to 19 gives 10 bytes, 10 to 9 gives 0, and 10 to 8 is refused.
api::ClientResult<std::uint64_t> range_length(const api::HttpRange& range) {
  if (range.end == UINT64_MAX) {
    // end + 1 does not fit: no stored object is that long.
    return common::err(api::ClientError(api::ClientError::InvalidRange{}));
  }
  // Compared before subtracting, because the unsigned difference below would wrap around.
  if (range.end + 1 < range.start)
    return common::err(api::ClientError(api::ClientError::InvalidRange{}));
  return range.end + 1 - range.start;
}

namespace {

// Compressed bytes are fetched this much at a time, into a buffer small enough to stay in the
// cache while its chunks are decoded, instead of a whole block's worth at once.
constexpr std::uint64_t kFetchPiece = 512 * 1024;

// The bytes of one range, fetched a piece at a time into one buffer.
class RangePieceReader final : public core::ByteReader {
 public:
  RangePieceReader(const RangeFetch& fetch, const api::HttpRange& range, std::uint64_t length,
                   api::ByteBuffer& piece)
      : fetch_(fetch), range_(range), length_(length), piece_(piece) {}

  // Serves bytes from the current piece and fetches the next one only when that is used up. It may
  // return fewer bytes than asked for, since one call does not cross a piece boundary; 0 for a
  // non-empty `out` means the end of the range.
  core::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return std::size_t{0};
    if (pos_ == piece_.size()) {
      // An empty range stops here without a fetch, so n below is at least 1 and n - 1 cannot wrap.
      if (done_ == length_) return std::size_t{0};
      const std::uint64_t n = std::min(kFetchPiece, length_ - done_);
      // Both ends are inclusive. A range starting at 1000 with 1048676 bytes is fetched as 1000 to
      // 525287, 525288 to 1049575 and 1049576 to 1049675.
      const api::HttpRange piece{range_.start + done_, range_.start + done_ + n - 1};
      if (!piece_.reserve(n)) {
        failure_ = io_error(core::IoError::from_errno(ENOMEM));
        return common::err(core::IoError::from_errno(ENOMEM));
      }
      piece_.set_size(n);
      if (auto fetched = fetch_(piece, std::span(piece_.data(), n)); !fetched.ok()) {
        // The decoder's error type cannot carry a ClientError, so the real cause is kept here and
        // the decoder sees only a generic failure.
        failure_ = std::move(fetched).error();
        return common::err(core::IoError{core::IoErrorKind::kOther, "range fetch failed"});
      }
      done_ += n;
      pos_ = 0;
    }
    const std::size_t n = std::min(out.size(), piece_.size() - pos_);
    std::memcpy(out.data(), piece_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Bytes that lie whole in the piece fetched last.
  std::optional<std::span<const std::uint8_t>> read_view(std::size_t n) override {
    // Bytes that run past the piece give no view and nothing is consumed, so read() can still
    // deliver them. A view points into the piece buffer and is overwritten by the next fetch.
    if (n > piece_.size() - pos_) return std::nullopt;
    std::span<const std::uint8_t> view(piece_.data() + pos_, n);
    pos_ += n;
    return view;
  }

  // What the fetch failed with, when it did.
  std::optional<api::ClientError>& failure() { return failure_; }

 private:
  // The fetch function and the piece buffer are held by reference and must outlive the reader.
  const RangeFetch& fetch_;
  const api::HttpRange range_;
  const std::uint64_t length_;
  api::ByteBuffer& piece_;
  // Bytes of the range fetched so far; pos_ counts those already handed out from the current
  // piece.
  std::uint64_t done_ = 0;
  std::size_t pos_ = 0;
  std::optional<api::ClientError> failure_;
};

// Appends everything written to a buffer.
class BufferAppender final : public core::ByteWriter {
 public:
  explicit BufferAppender(api::ByteBuffer& out) : out_(out) {}
  core::IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    if (!out_.append(bytes)) return common::err(core::IoError::from_errno(ENOMEM));
    return {};
  }
  // No room when memory is refused: write_all() then fails as it should.
  std::span<std::uint8_t> room(std::size_t n) override {
    // The returned space lies behind the buffer's current size and does not count as content until
    // commit() is called for it.
    if (!out_.reserve_more(n)) return {};
    return std::span<std::uint8_t>(out_.data() + out_.size(), n);
  }
  // `n` must not exceed the room handed out just before.
  void commit(std::size_t n) override { out_.set_size(out_.size() + n); }

 private:
  api::ByteBuffer& out_;
};

// Appends the decoded chunks of one range to `data`, and their end offsets, shifted to where
// the range's bytes start in `data`, to `offsets`.
api::ClientResult<void> append_decoded_range(const RangeFetch& fetch, const api::HttpRange& range,
                                             std::uint64_t length,
                                             api::ByteBuffer& piece, api::ByteBuffer& data,
                                             std::vector<std::uint32_t>& offsets) {
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
  // Taken before decoding, as this is where the new range's bytes will begin.
  const std::uint64_t base = data.size();
  // The reader fetches only when its position equals the piece's size. Starting at position 0, it
  // would serve the previous range's leftover bytes if the piece were not emptied.
  piece.clear();
  RangePieceReader pieces(fetch, range, length, piece);
  BufferAppender writer(data);
  auto decoded = core::deserialize_chunks_to_writer(pieces, writer);
  if (!decoded.ok()) {
    // A failed fetch also surfaces as a decode error, so the stored cause is looked at first.
    if (auto& failure = pieces.failure()) return common::err(std::move(*failure));
    return common::err(api::ClientError(std::move(decoded).error()));
  }
  // Chunk offsets are 32-bit: data that reaches past that cannot be described.
  if (base > kMaxOffset || data.size() > kMaxOffset) {
    return common::err(api::ClientError(core::CoreError::malformed(core::kChunkOffsetsOverflow)));
  }
  // The list starts with a single 0 for the whole term. If the first range ends chunks at 40 and
  // 100, and the second, with base 100, at 50 and 80, the result is 0, 40, 100, 150, 180.
  if (offsets.empty()) offsets.push_back(0);
  // Entry 0 is skipped: the range's start is already in the list.
  for (std::size_t i = 1; i < decoded->chunk_offsets.size(); ++i) {
    offsets.push_back(static_cast<std::uint32_t>(base + decoded->chunk_offsets[i]));
  }
  return {};
}

}  // namespace

api::ClientResult<DecodedTerm> decode_term_ranges(const std::vector<api::HttpRange>& ranges,
                                                  const RangeFetch& fetch,
                                                  api::BufferPool& buffers,
                                                  std::optional<std::uint64_t> expected) {
  api::ByteBuffer data;
  // The cap limits only this first reservation; a larger result still grows as it is written.
  // Without `expected` the buffer starts out empty.
  if (expected) data = buffers.take(std::min(*expected, kMaxTermReservation));
  std::vector<std::uint32_t> offsets;
  std::uint64_t total = 0;
  api::ByteBuffer piece = buffers.take(kFetchPiece);
  // Hands the piece buffer back on every way out, including the early error returns. It is
  // declared after `piece`, so it is destroyed first, while the buffer still exists.
  struct GiveBack {
    api::BufferPool& pool;
    api::ByteBuffer& bytes;
    ~GiveBack() { pool.give_back(std::move(bytes)); }
  } give_back{buffers, piece};
  for (const api::HttpRange& range : ranges) {
    auto length = range_length(range);
    if (!length.ok()) return common::err(std::move(length).error());
    if (auto a = append_decoded_range(fetch, range, *length, piece, data, offsets); !a.ok()) {
      return common::err(std::move(a).error());
    }
    total += *length;
  }
  return DecodedTerm{api::TermData{buffers.share(std::move(data)), std::move(offsets)}, total};
}

api::ClientResult<api::SharedBytes> dedup_shard_answer(api::SharedBytes shard,
                                                       std::uint64_t expiry_s) {
  if (expiry_s == 0) return shard;
  core::SliceReader reader(shard.span());
  auto minimal = core::MDBMinimalShard::from_reader(reader, true, true);
  if (!minimal.ok()) return common::err(api::ClientError(std::move(minimal).error()));
  std::vector<std::uint8_t> out;
  // The filter accepts every vorb, so none is left out of the rewritten shard.
  auto written = minimal->serialize_vorb_subset_with_expiry(
      out, [](const core::MDBVorbInfoView&) { return true; },
      std::chrono::system_clock::now() + std::chrono::seconds(expiry_s), core::current_timestamp());
  if (!written.ok()) return common::err(api::ClientError(std::move(written).error()));
  return api::SharedBytes(std::move(out));
}

namespace {

api::ClientResult<void> check_vorb_hash(const core::DataHash& declared,
                                        const core::DataHash& found) {
  if (found != declared) {
    return common::err(api::ClientError::other(
        fmt::format("VORB hash mismatch: expected {}, got {}", declared.hex(), found.hex())));
  }
  return {};
}

}  // namespace

api::ClientResult<CompletedVorb> complete_vorb(const api::SerializedVorbObject& vorb) {
  // With a footer present the uploaded bytes are passed on unchanged; they are only parsed and
  // checked.
  if (vorb.has_footer) {
    core::SliceReader reader(vorb.bytes.span());
    auto footer = core::VorbObject::deserialize(reader);
    if (!footer.ok()) return common::err(api::ClientError(std::move(footer).error()));
    // The object is stored under the declared hash: a footer naming another vorb would be
    // served for a hash it does not hold.
    if (auto c = check_vorb_hash(vorb.hash, footer->info.vorb_hash); !c.ok()) {
      return common::err(std::move(c).error());
    }
    return CompletedVorb{vorb.bytes, std::move(*footer)};
  }
  // Receives the rebuilt object and is handed out only after the hash check has passed.
  std::vector<std::uint8_t> whole;
  auto footer = core::reconstruct_vorb_with_footer(whole, vorb.bytes.span());
  if (!footer.ok()) return common::err(api::ClientError(std::move(footer).error()));
  if (auto c = check_vorb_hash(vorb.hash, footer->info.vorb_hash); !c.ok()) {
    return common::err(std::move(c).error());
  }
  return CompletedVorb{api::SharedBytes(std::move(whole)), std::move(*footer)};
}

api::ClientResult<std::vector<std::pair<core::DataHash, std::uint64_t>>> file_chunk_hash_sizes(
    const core::MDBFileInfo& file,
    const std::function<api::ClientResult<core::VorbObject>(const core::DataHash&)>& footer) {
  std::vector<std::pair<core::DataHash, std::uint64_t>> out;
  for (const core::FileDataSequenceEntry& seg : file.segments) {
    // Asked once per segment, even if several segments name the same vorb; a caller with costly
    // lookups may want to cache them.
    auto vorb = footer(seg.vorb_hash);
    if (!vorb.ok()) return common::err(std::move(vorb).error());
    auto sizes = vorb->chunk_hash_sizes(seg.chunk_index_start, seg.chunk_index_end);
    if (!sizes.ok()) {
      // This error is turned into text, whereas one from `footer` is passed on as it is.
      return common::err(api::ClientError::other(
          fmt::format("chunk_hash_sizes error: {}", sizes.error().to_string())));
    }
    // Repeated chunks stay in the list, because positions in the file are derived by adding up the
    // sizes.
    for (const auto& [hash, size] : *sizes) out.emplace_back(hash, size);
  }
  return out;
}

}  // namespace vek::simulation
