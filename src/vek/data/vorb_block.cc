/*
 * Downloads a block's decoded bytes once, shares them among the terms that read it, and works out
 * their length beforehand where it can. While the term block is built, the references are sorted
 * and chained into a size, which later goes to the client with the download. retrieve_data looks
 * in the cell, takes the initializer slot and a download permit, downloads, pairs offsets with
 * chunk indices, attaches the budget and only then publishes. claim_fetch and VorbBlockFetch stand
 * beside that path: they choose the caller that runs it and carry the outcome to the rest.
 */
#include "vek/data/vorb_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "vek/data/api_client_failure.h"
#include "vek/data/vorb_url_provider.h"

namespace vek::data {

namespace {

// Decoded bytes together with the permits that stand for them: the bytes go first, then the
// permits, when the last view lets go.
struct BudgetedBytes {
  // Members are destroyed in reverse order of declaration, so the budget has to stay declared
  // above the bytes.
  utils::AdjustableSemaphorePermit budget;
  api::SharedBytes bytes;
};

api::SharedBytes with_budget(api::SharedBytes bytes, utils::AdjustableSemaphorePermit budget) {
  auto owner =
      std::make_shared<const BudgetedBytes>(BudgetedBytes{std::move(budget), std::move(bytes)});
  return api::SharedBytes(owner, owner->bytes.data(), owner->bytes.size());
}

}  // namespace

std::string chunk_ranges_text(const std::vector<api::ChunkRange>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ", ";
    out += ranges[i].debug();
  }
  return out + "]";
}

common::Result<std::vector<std::pair<uint32_t, uint64_t>>, FileReconstructionError>
build_chunk_offsets(const std::vector<api::ChunkRange>& chunk_ranges,
                    const std::vector<uint32_t>& downloaded_offsets) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  size_t next = 0;
  for (const api::ChunkRange& range : chunk_ranges) {
    for (uint32_t chunk = range.start; chunk < range.end; ++chunk) {
      if (next >= downloaded_offsets.size()) {
        return common::err(FileReconstructionError::CorruptedReconstruction{
            fmt::format("downloaded chunk offsets ({}) do not cover the chunk_ranges {}",
                        downloaded_offsets.size(), chunk_ranges_text(chunk_ranges))});
      }
      // Ranges [0, 2) and [6, 7) with offsets {0, 10, 25, 40} give (0, 0), (1, 10), (6, 25); the
      // closing 40 is paired with no chunk.
      out.emplace_back(chunk, downloaded_offsets[next++]);
    }
  }
  // n chunks give n + 1 offsets. Any other count means the answer holds other chunks than the
  // ones asked for (a store that ignored the byte range sends the whole object, from chunk 0),
  // and pairing its offsets with these chunk indices would hand out the wrong bytes.
  if (downloaded_offsets.size() != next + 1) {
    return common::err(FileReconstructionError::CorruptedReconstruction{fmt::format(
        "downloaded chunk offsets ({}) do not match the {} chunks of chunk_ranges {}",
        downloaded_offsets.size(), next, chunk_ranges_text(chunk_ranges))});
  }
  return out;
}

std::optional<uint64_t> VorbBlock::determine_size_if_possible(
    const std::vector<api::ChunkRange>& chunk_ranges,
    const std::vector<VorbReference>& references) {
  if (chunk_ranges.empty()) return 0;
  // End of a range to the start of the next, where chunks are skipped between them. The decoded
  // bytes have no hole there, so both chunk indices stand at the same offset.
  std::map<uint32_t, uint32_t> gaps;
  for (size_t i = 0; i + 1 < chunk_ranges.size(); ++i) {
    if (chunk_ranges[i].end < chunk_ranges[i + 1].start) {
      gaps[chunk_ranges[i].end] = chunk_ranges[i + 1].start;
    }
  }
  // Offsets known so far, by chunk index. For ranges [0, 4) and [6, 9), a reference 0-4 of 100
  // bytes gives 4 -> 100 and, over the gap, 6 -> 100; a reference 6-9 of 50 bytes then gives 9 ->
  // 150, the size.
  std::map<uint32_t, uint64_t> known{{chunk_ranges.front().start, 0}};
  for (const VorbReference& reference : references) {
    auto start = known.find(reference.chunk_start);
    // There is a single pass, so a reference is of use only if an earlier one has reached its
    // start; this is why the references must be sorted.
    if (start == known.end()) continue;
    uint64_t end_offset = start->second + reference.unpacked_length;
    known.try_emplace(reference.chunk_end, end_offset);
    if (auto gap = gaps.find(reference.chunk_end); gap != gaps.end()) {
      known.try_emplace(gap->second, end_offset);
    }
  }
  auto last = known.find(chunk_ranges.back().end);
  if (last == known.end()) return std::nullopt;
  return last->second;
}

void VorbBlock::finish_references() {
  std::stable_sort(
      references_.begin(), references_.end(),
      [](const VorbReference& a, const VorbReference& b) { return a.chunk_start < b.chunk_start; });
  size_ = determine_size_if_possible(chunk_ranges_, references_);
}

std::optional<VorbBlockFetch::Outcome> VorbBlockFetch::wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return outcome_.has_value(); });
  // Read whatever ended the wait, so an outcome already stored is returned even after a stop
  // request.
  return outcome_;
}

void VorbBlockFetch::complete(Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

bool VorbBlockFetch::failed() const {
  std::lock_guard lock(mu_);
  return outcome_ && !outcome_->ok();
}

bool VorbBlockFetch::completed() const {
  std::lock_guard lock(mu_);
  return outcome_.has_value();
}

std::pair<std::shared_ptr<VorbBlockFetch>, bool> VorbBlock::claim_fetch() {
  std::lock_guard lock(fetch_mutex_);
  // Check and replacement share one lock, so two callers can't both be told to run. A failed fetch
  // is replaced, not reset: those still holding the old one keep its error.
  if (fetch_ && !fetch_->failed()) return {fetch_, false};
  fetch_ = std::make_shared<VorbBlockFetch>();
  return {fetch_, true};
}

void VorbBlock::hold_budget(utils::AdjustableSemaphorePermit permit) {
  std::lock_guard lock(budget_mutex_);
  budget_ = std::move(permit);
}

std::shared_ptr<const VorbBlockData> VorbBlock::data_if_present() const {
  // Pairs with the release store in retrieve_data; while the cell is empty, callers don't touch
  // data_mutex_.
  if (!filled_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(data_mutex_);
  return data_;
}

common::Result<std::shared_ptr<const VorbBlockData>, FileReconstructionError>
VorbBlock::retrieve_data(const VorbDownload& download,
                         const std::shared_ptr<TermBlockRetrievalURLs>& urls) {
  if (auto data = data_if_present()) return data;
  // Held through the whole download. Every error return below releases it with the cell still
  // empty, so the next caller tries again.
  std::lock_guard init(init_mutex_);
  // Another term may have downloaded the block while this one waited for the slot.
  if (auto data = data_if_present()) return data;
  // Asked after the wait for the slot, which can last as long as another caller's download.
  if (download.stop.stop_requested()) {
    return common::err(FileReconstructionError(runtime::JoinError::cancelled()));
  }

  auto permit = download.client->acquire_download_permit();
  if (!permit.ok()) return common::err(FileReconstructionError(client_failure(permit.error())));

  api::ProgressCallback progress;
  if (download.progress) {
    progress = std::make_shared<const std::function<void(uint64_t, uint64_t, uint64_t)>>(
        [updater = download.progress](uint64_t added, uint64_t, uint64_t) {
          updater->add_transfer_bytes_completed(added);
        });
  }
  auto provider = std::make_unique<VorbURLProvider>(download.client, download.multirange, urls,
                                                    url_index_, download.stop);
  auto term_data = download.client->get_file_term_data(
      std::move(provider), std::move(permit).value(), std::move(progress), size_);
  if (!term_data.ok()) {
    return common::err(FileReconstructionError(client_failure(term_data.error())));
  }
  // Checked before the budget is moved, so a mismatch leaves the permits with the block for a
  // later attempt.
  auto offsets = build_chunk_offsets(chunk_ranges_, term_data->chunk_offsets);
  if (!offsets.ok()) return common::err(std::move(offsets).error());

  api::SharedBytes bytes = std::move(term_data->data);
  {
    std::lock_guard lock(budget_mutex_);
    if (budget_) bytes = with_budget(std::move(bytes), std::move(*budget_));
    // Moving out of the optional's value leaves the optional engaged, so it is emptied explicitly.
    budget_.reset();
  }
  auto data = std::make_shared<const VorbBlockData>(
      VorbBlockData{std::move(offsets).value(), std::move(bytes)});
  {
    std::lock_guard lock(data_mutex_);
    data_ = data;
  }
  // Set only after data_ is stored, so a reader that sees true finds the data.
  filled_.store(true, std::memory_order_release);
  return data;
}

}  // namespace vek::data
