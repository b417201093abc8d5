#include "vek/simulation/backend_support.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "platform/huge_pages.h"
#include "vek/core/chunk_reader.h"
#include "vek/core/shard_names.h"
#include "vek/core/streaming_shard.h"

namespace vek::simulation {

namespace {

// Reservations made from sizes the caller states stay within what one vorb block can hold.
constexpr std::uint64_t kMaxTermReservation = 2 * core::VORB_BLOCK_SIZE;

}  // namespace

api::ClientError io_error(core::IoError e) { return api::ClientError::IOError{std::move(e)}; }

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

api::ClientResult<void> append_decoded_range(std::span<const std::uint8_t> range_bytes,
                                             std::vector<std::uint8_t>& data,
                                             std::vector<std::uint32_t>& offsets) {
  // Decodes straight onto the end of `data`, chunk by chunk: the same bytes and offsets as
  // decoding the range on its own and joining the segment, without a second buffer.
  auto fail = [](core::CoreError e) { return common::err(api::ClientError(std::move(e))); };
  core::SliceReader reader(range_bytes);
  if (offsets.empty()) offsets.push_back(0);
  for (;;) {
    std::uint8_t bytes[core::kChunkHeaderSize];
    auto n = core::read_up_to(reader, bytes);
    if (!n.ok()) return fail(core::CoreError(std::move(n).error()));
    if (*n == 0) return {};
    if (*n < core::kChunkHeaderSize) return fail(core::CoreError(core::IoError::unexpected_eof()));
    auto header = core::parse_chunk_header(bytes);
    if (!header.ok()) return fail(std::move(header).error());
    auto decoded = core::deserialize_chunk_with_header(*header, reader, data);
    if (!decoded.ok()) return fail(std::move(decoded).error());
    // Chunk offsets are 32-bit: data that reaches past that cannot be described.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(core::CoreError::malformed(core::kChunkOffsetsOverflow));
    }
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
  }
}

api::ClientResult<std::uint64_t> range_length(const api::HttpRange& range) {
  if (range.end == UINT64_MAX) {
    // end + 1 does not fit: no stored object is that long.
    return common::err(api::ClientError(api::ClientError::InvalidRange{}));
  }
  if (range.end + 1 < range.start)
    return common::err(api::ClientError(api::ClientError::InvalidRange{}));
  return range.end + 1 - range.start;
}

api::ClientResult<DecodedTerm> decode_term_ranges(
    const std::vector<api::HttpRange>& ranges,
    const std::function<api::ClientResult<void>(const api::HttpRange&, std::uint64_t,
                                                std::vector<std::uint8_t>&)>& fetch,
    std::optional<std::uint64_t> expected) {
  std::vector<std::uint8_t> data;
  if (expected) {
    data.reserve(std::min(*expected, kMaxTermReservation));
    platform::advise_huge_pages(data.data(), data.capacity());
  }
  std::vector<std::uint32_t> offsets;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buf;
  for (const api::HttpRange& range : ranges) {
    auto length = range_length(range);
    if (!length.ok()) return common::err(std::move(length).error());
    if (*length > buf.capacity() && *length <= kMaxTermReservation) {
      buf.clear();
      buf.reserve(*length);
      platform::advise_huge_pages(buf.data(), buf.capacity());
    }
    if (auto f = fetch(range, *length, buf); !f.ok()) return common::err(std::move(f).error());
    if (auto a = append_decoded_range(buf, data, offsets); !a.ok()) {
      return common::err(std::move(a).error());
    }
    total += *length;
  }
  return DecodedTerm{api::TermData{api::SharedBytes(std::move(data)), std::move(offsets)}, total};
}

api::ClientResult<api::SharedBytes> dedup_shard_answer(api::SharedBytes shard,
                                                       std::uint64_t expiry_s) {
  if (expiry_s == 0) return shard;
  core::SliceReader reader(shard.span());
  auto minimal = core::MDBMinimalShard::from_reader(reader, true, true);
  if (!minimal.ok()) return common::err(api::ClientError(std::move(minimal).error()));
  std::vector<std::uint8_t> out;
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
    auto vorb = footer(seg.vorb_hash);
    if (!vorb.ok()) return common::err(std::move(vorb).error());
    auto sizes = vorb->chunk_hash_sizes(seg.chunk_index_start, seg.chunk_index_end);
    if (!sizes.ok()) {
      return common::err(api::ClientError::other(
          fmt::format("chunk_hash_sizes error: {}", sizes.error().to_string())));
    }
    for (const auto& [hash, size] : *sizes) out.emplace_back(hash, size);
  }
  return out;
}

}  // namespace vek::simulation
