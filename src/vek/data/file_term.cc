#include "vek/data/file_term.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <utility>

#include "common/channel.h"
#include "vek/data/api_client_failure.h"
#include "vek/data/direct_read_blocks.h"
#include "vek/simulation/direct_access_client.h"

namespace vek::data {

namespace {

FileReconstructionError corrupted(std::string text) {
  return FileReconstructionError::CorruptedReconstruction{std::move(text)};
}

// The first descriptor, over the fetch entries in order and their ranges in order, whose chunk
// range holds all of `term`: (entry index, descriptor index).
std::optional<std::pair<size_t, size_t>> find_descriptor(
    const std::vector<api::VorbMultiRangeFetch>& fetches, const api::ChunkRange& term) {
  for (size_t f = 0; f < fetches.size(); ++f) {
    const auto& ranges = fetches[f].ranges;
    for (size_t d = 0; d < ranges.size(); ++d) {
      if (ranges[d].chunks.start <= term.start && term.end <= ranges[d].chunks.end) {
        return std::make_pair(f, d);
      }
    }
  }
  return std::nullopt;
}

// Position of `chunk` in the concatenation of `ranges`.
std::optional<size_t> chunk_position(const std::vector<api::ChunkRange>& ranges, uint32_t chunk) {
  size_t before = 0;
  for (const api::ChunkRange& range : ranges) {
    if (range.start <= chunk && chunk < range.end) return before + (chunk - range.start);
    before += range.end - range.start;
  }
  return std::nullopt;
}

}  // namespace

common::Result<std::optional<TermBlockParts>, FileReconstructionError> query_term_block_parts(
    api::Client& client, bool multirange, const core::DataHash& file_hash, api::FileRange range,
    std::stop_token stop, uint64_t direct_read_block_bytes) {
  auto answer = client.get_reconstruction(file_hash, range, std::move(stop));
  if (!answer.ok()) return common::err(FileReconstructionError(client_failure(answer.error())));
  if (!answer->has_value()) return std::optional<TermBlockParts>();
  const api::QueryReconstructionResponseV2& response = **answer;

  TermBlockParts parts;
  parts.version = utils::UniqueId::next();
  std::map<std::pair<core::DataHash, uint32_t>, size_t> block_by_key;
  uint64_t position = range.start;
  for (size_t i = 0; i < response.terms.size(); ++i) {
    const api::VorbReconstructionTerm& term = response.terms[i];
    const core::DataHash& vorb_hash = term.hash.hash;
    if (term.range.start >= term.range.end) {
      return common::err(corrupted(fmt::format("file term {} has the empty chunk range [{}, {})", i,
                                               term.range.start, term.range.end)));
    }
    auto vorb = response.vorbs.find(vorb_hash);
    if (vorb == response.vorbs.end()) {
      return common::err(
          corrupted(fmt::format("Vorb info not found for vorb hash {}", vorb_hash.hex())));
    }
    auto found = find_descriptor(vorb->second, term.range);
    if (!found) {
      return common::err(corrupted(
          fmt::format("No vorb fetch entry found for file term {} in vorb info for vorb hash {}", i,
                      vorb_hash.hex())));
    }
    const api::VorbMultiRangeFetch& fetch = vorb->second[found->first];
    for (const api::VorbRangeDescriptor& d : fetch.ranges) {
      if (d.chunks.start >= d.chunks.end || d.bytes.start > d.bytes.end) {
        return common::err(corrupted(fmt::format(
            "vorb fetch entry for vorb hash {} has an empty range: chunks [{}, {}), bytes {}-{}",
            vorb_hash.hex(), d.chunks.start, d.chunks.end, d.bytes.start, d.bytes.end)));
      }
    }
    const api::VorbRangeDescriptor& descriptor = fetch.ranges[found->second];
    uint32_t key_start = multirange ? fetch.ranges.front().chunks.start : descriptor.chunks.start;

    auto [slot, added] = block_by_key.try_emplace({vorb_hash, key_start}, parts.vorb_blocks.size());
    if (added) {
      std::vector<api::ChunkRange> chunk_ranges;
      RetrievalUrl url{fetch.url, {}, vorb_hash};
      if (multirange) {
        for (const api::VorbRangeDescriptor& d : fetch.ranges) {
          chunk_ranges.push_back(d.chunks);
          url.ranges.push_back(d.bytes);
        }
      } else {
        chunk_ranges.push_back(descriptor.chunks);
        url.ranges.push_back(descriptor.bytes);
      }
      parts.vorb_blocks.push_back(
          std::make_shared<VorbBlock>(vorb_hash, std::move(chunk_ranges), parts.urls.size()));
      parts.urls.push_back(std::move(url));
    }
    VorbBlock& block = *parts.vorb_blocks[slot->second];
    block.add_reference({term.range.start, term.range.end, term.unpacked_length});

    auto in_block = chunk_position(block.chunk_ranges(), term.range.start);
    if (!in_block) {
      return common::err(
          corrupted(fmt::format("chunk_start {} not found in chunk_ranges {} for file term {}",
                                term.range.start, chunk_ranges_text(block.chunk_ranges()), i)));
    }
    uint64_t skip = i == 0 ? response.offset_into_first_range : 0;
    if (skip > term.unpacked_length) {
      return common::err(corrupted(
          fmt::format("offset_into_first_range {} exceeds the first term's unpacked_length {}",
                      skip, term.unpacked_length)));
    }
    uint64_t end = position + (term.unpacked_length - skip);
    parts.entries.push_back(
        FileTermEntry{slot->second, api::FileRange{position, end}, term.range, *in_block, skip});
    position = end;
  }

  if (!parts.entries.empty()) {
    api::FileRange& last = parts.entries.back().byte_range;
    if (last.end > range.end) last.end = std::max(last.start, range.end);
  }
  // A store read straight from disk or memory is read in smaller blocks.
  auto* direct = dynamic_cast<simulation::DirectAccessClient*>(&client);
  if (direct != nullptr && direct_read_block_bytes > 0) {
    split_blocks_for_direct_reads(
        parts, [direct](const core::DataHash& vorb) { return direct->vorb_footer(vorb); },
        direct_read_block_bytes);
  }
  for (auto& block : parts.vorb_blocks) block->finish_references();
  if (!parts.entries.empty()) {
    parts.covered = {parts.entries.front().byte_range.start, parts.entries.back().byte_range.end};
  }
  for (const RetrievalUrl& url : parts.urls) {
    for (const api::HttpRange& bytes : url.ranges) {
      if (bytes.end >= bytes.start) parts.transfer_bytes += bytes.end - bytes.start + 1;
    }
  }
  return std::optional<TermBlockParts>(std::move(parts));
}

common::Result<std::optional<FileTermBlock>, FileReconstructionError> retrieve_file_term_block(
    api::Client& client, bool multirange, const core::DataHash& file_hash, api::FileRange range,
    std::stop_token stop, uint64_t direct_read_block_bytes) {
  auto built = query_term_block_parts(client, multirange, file_hash, range, std::move(stop),
                                      direct_read_block_bytes);
  if (!built.ok()) return common::err(std::move(built).error());
  if (!built->has_value()) return std::optional<FileTermBlock>();
  TermBlockParts& parts = **built;

  auto urls = std::make_shared<TermBlockRetrievalURLs>(
      file_hash, parts.covered.start, parts.covered.end, parts.version, std::move(parts.urls),
      direct_read_block_bytes);
  FileTermBlock block{parts.covered, parts.transfer_bytes, {}};
  block.terms.reserve(parts.entries.size());
  for (const FileTermEntry& entry : parts.entries) {
    block.terms.push_back(FileTerm{parts.vorb_blocks[entry.vorb_block_index], urls,
                                   entry.byte_range, entry.chunk_range, entry.chunk_position,
                                   entry.skip});
  }
  return std::optional<FileTermBlock>(std::move(block));
}

common::Result<api::SharedBytes, FileReconstructionError> FileTerm::extract_bytes(
    const VorbBlockData& data) const {
  if (chunk_position >= data.chunk_offsets.size()) {
    return common::err(corrupted(
        fmt::format("chunk position {} is past the {} chunk offsets of vorb {}", chunk_position,
                    data.chunk_offsets.size(), vorb_block->vorb_hash().hex())));
  }
  uint64_t start = data.chunk_offsets[chunk_position].second + skip;
  uint64_t length = size();
  if (start > data.data.size() || length > data.data.size() - start) {
    return common::err(corrupted(
        fmt::format("term bytes [{}, {}) fall outside the {} bytes of vorb {} data", start,
                    start + length, data.data.size(), vorb_block->vorb_hash().hex())));
  }
  return data.data.slice(start, length);
}

PendingTermData FileTerm::pending_data(const runtime::VekRuntime& runtime,
                                       const VorbDownload& download) const {
  using Outcome = common::Result<TermBytes, FileReconstructionError>;
  auto [fetch, run_it] = vorb_block->claim_fetch();
  if (run_it) {
    // Completes the fetch however the task ends: with its outcome, or, when the task is
    // dropped without running (its pool shut down), as cancelled.
    struct Completer {
      std::shared_ptr<VorbBlockFetch> fetch;
      ~Completer() {
        if (fetch)
          fetch->complete(common::err(FileReconstructionError(runtime::JoinError::cancelled())));
      }
    };
    auto completer = std::make_shared<Completer>();
    completer->fetch = fetch;
    // With a writer to follow, the retrieval starts once the writer comes within the read-ahead
    // of this term, on the writer's thread, and no thread waits for it meanwhile; dropped
    // unstarted when the writer ends first, it completes as cancelled.
    VorbDownload task_download = download;
    std::shared_ptr<const WrittenBytes> writer = std::move(task_download.writer);
    auto task = [block = vorb_block, urls = this->urls, download = std::move(task_download),
                 completer = std::move(completer)]() mutable {
      VorbBlockFetch::Outcome outcome = [&]() -> VorbBlockFetch::Outcome {
        try {
          return block->retrieve_data(download, urls);
        } catch (const std::exception& e) {
          return common::err(FileReconstructionError(runtime::JoinError::panic(e.what())));
        }
      }();
      // The run hears of the failure now, not only when its writer comes to this block.
      if (!outcome.ok() && download.on_failure && !download.stop.stop_requested()) {
        download.on_failure(outcome.error());
      }
      // The task lets go of the block before its terms can be written. It still holds the
      // fetch, and with it the block's data, until it ends: the budget those bytes carry
      // (VorbBlock::hold_budget) comes back once this thread has let go of them as well.
      block.reset();
      urls.reset();
      std::shared_ptr<VorbBlockFetch> done = std::move(completer->fetch);
      completer.reset();
      done->complete(std::move(outcome));
    };
    if (writer) {
      const uint64_t position = byte_range.start;
      const uint64_t from_writer =
          position > download.writer_origin ? position - download.writer_origin : 0;
      writer->call_at(from_writer > download.read_ahead ? from_writer - download.read_ahead : 0,
                      [&runtime, task = std::move(task)]() mutable {
                        (void)runtime.spawn_blocking(std::move(task));
                      });
    } else {
      (void)runtime.spawn_blocking(std::move(task));
    }
  }
  auto ready = [fetch] { return fetch->completed(); };
  auto take = [term = *this, fetch = std::move(fetch)](std::stop_token stop) mutable -> Outcome {
    // Asked again after it let go: nothing left to give.
    if (!fetch) return common::err(FileReconstructionError(runtime::JoinError::cancelled()));
    auto data = fetch->wait(stop);
    // Once the term's bytes are cut, the source lets go of the block: the block's buffer, and
    // the budget it carries, must not outlive the last of its terms to be written for long.
    auto let_go = [&] {
      fetch.reset();
      term.vorb_block.reset();
      term.urls.reset();
    };
    // Stopped before the block's data was there.
    if (!data) {
      let_go();
      return common::err(FileReconstructionError(runtime::JoinError::cancelled()));
    }
    if (!data->ok()) {
      let_go();
      return common::err(std::move(*data).error());
    }
    Outcome bytes = term.extract_bytes(***data);
    data.reset();
    let_go();
    return bytes;
  };
  return PendingTermData{std::move(ready), std::move(take)};
}

TermDataSource FileTerm::get_data_task(const runtime::VekRuntime& runtime,
                                       const VorbDownload& download) const {
  return pending_data(runtime, download).take;
}

}  // namespace vek::data
