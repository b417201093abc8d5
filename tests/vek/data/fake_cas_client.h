// FakeCasClient: a CAS in process memory for the reconstruction tests. Vorbs are lists of
// chunks stored uncompressed (a chunk's bytes are its decompressed bytes); files are runs of
// chunks of those vorbs. Reconstruction answers are computed the way a CAS would (terms per
// run of chunks, per-vorb fetch ranges merged, the first term starting in the chunk that holds
// the range start), unless a test scripts them. Downloads read the vorb objects through the
// URL provider, refuse URLs of an expired generation, and can be held at a gate or failed.
//
// Thread-safe; every wait it makes is bounded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vek/api/client.h"
#include "vek/core/data_hash.h"

namespace vek::data::testing {

using api::ClientError;
using api::ClientResult;

inline constexpr auto kFakeWait = std::chrono::seconds(30);

// A connection permit that counts how many are alive.
class CountedPermit final : public api::ConnectionPermit {
 public:
  explicit CountedPermit(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) {
    alive_->fetch_add(1);
  }
  ~CountedPermit() override { alive_->fetch_sub(1); }
  void transfer_starting() override {}
  void report_retryable_failure() override {}
  void report_completion(std::uint64_t, bool) override {}
  std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>
  get_partial_completion_reporting_function() override {
    return nullptr;
  }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
};

// Decoded bytes handed out, counted while any view of them is alive.
struct LiveBytes {
  struct Counters {
    std::mutex mu;
    std::uint64_t alive = 0;
    std::uint64_t peak = 0;
  };
  LiveBytes(std::vector<std::uint8_t> data, std::shared_ptr<Counters> counters)
      : bytes(std::move(data)), counters(std::move(counters)) {
    std::lock_guard lock(this->counters->mu);
    this->counters->alive += bytes.size();
    this->counters->peak = std::max(this->counters->peak, this->counters->alive);
  }
  ~LiveBytes() {
    std::lock_guard lock(counters->mu);
    counters->alive -= bytes.size();
  }
  const std::vector<std::uint8_t> bytes;
  const std::shared_ptr<Counters> counters;
};

// One run of chunks [start, end) of a vorb inside a file.
struct FileSegment {
  core::DataHash vorb;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct DownloadRecord {
  core::DataHash vorb;
  std::vector<api::HttpRange> ranges;
};

class FakeCasClient final : public api::Client {
 public:
  using Reconstruction =
      std::function<ClientResult<std::optional<api::QueryReconstructionResponseV2>>(
          const core::DataHash&, std::optional<api::FileRange>)>;

  // A vorb of chunks with the given sizes and deterministic contents.
  core::DataHash add_vorb(const std::vector<std::size_t>& chunk_sizes) {
    std::lock_guard lock(mu_);
    Vorb vorb;
    std::uint64_t offset = 0;
    for (std::size_t size : chunk_sizes) {
      std::vector<std::uint8_t> chunk(size);
      for (std::size_t i = 0; i < size; ++i) {
        chunk[i] = static_cast<std::uint8_t>((next_seed_ * 131 + i * 29 + (i >> 8)) & 0xff);
      }
      ++next_seed_;
      vorb.offsets.push_back(offset);
      offset += size;
      vorb.chunks.push_back(std::move(chunk));
    }
    vorb.offsets.push_back(offset);
    core::DataHash hash = core::compute_data_hash("vorb " + std::to_string(vorbs_.size()));
    vorbs_[hash] = std::move(vorb);
    return hash;
  }

  // A file made of the segments in order; returns its hash.
  core::DataHash add_file(std::vector<FileSegment> segments) {
    std::lock_guard lock(mu_);
    core::DataHash hash = core::compute_data_hash("file " + std::to_string(files_.size()));
    files_[hash] = std::move(segments);
    return hash;
  }

  // The bytes of a file as they must come out of a reconstruction.
  std::vector<std::uint8_t> file_bytes(const core::DataHash& file) const {
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> out;
    for (const FileSegment& s : files_.at(file)) {
      const Vorb& vorb = vorbs_.at(s.vorb);
      for (std::uint32_t c = s.start; c < s.end; ++c) {
        out.insert(out.end(), vorb.chunks[c].begin(), vorb.chunks[c].end());
      }
    }
    return out;
  }

  // Chunk c of a vorb.
  std::vector<std::uint8_t> chunk(const core::DataHash& vorb, std::uint32_t c) const {
    std::lock_guard lock(mu_);
    return vorbs_.at(vorb).chunks.at(c);
  }

  // Answers get_reconstruction with `script` instead of the computed answer.
  void script_reconstruction(Reconstruction script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // One fetch entry per vorb holding all its ranges (the form multi-range fetching reads).
  void group_fetch_entries(bool on) { group_fetches_ = on; }
  // URLs handed out before this call are refused as expired from now on.
  void expire_urls() { generation_.fetch_add(1); }
  // get_reconstruction fails for ranges starting at `start`.
  void fail_reconstruction_at(std::uint64_t start) {
    std::lock_guard lock(mu_);
    failing_starts_.insert(start);
  }
  // The next `n` downloads fail.
  void fail_downloads(int n) { failing_downloads_.store(n); }
  // Downloads wait until open_downloads() (at most kFakeWait) before they read.
  void hold_downloads() {
    std::lock_guard lock(mu_);
    downloads_open_ = false;
  }
  // Downloads of `vorb` wait, once they know their URL, until open_downloads() (at most
  // kFakeWait); others go on.
  void hold_vorb(const core::DataHash& vorb) {
    std::lock_guard lock(mu_);
    held_vorb_ = vorb;
  }
  // Downloads of `vorb` fail once they know their URL.
  void fail_vorb(const core::DataHash& vorb) {
    std::lock_guard lock(mu_);
    failing_vorb_ = vorb;
  }
  void open_downloads() {
    {
      std::lock_guard lock(mu_);
      downloads_open_ = true;
      held_vorb_.reset();
    }
    cv_.notify_all();
  }
  // Downloads that have reached the gate (held or not).
  int downloads_started() const { return downloads_started_.load(); }

  std::vector<std::optional<api::FileRange>> reconstruction_queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // The stop token each reconstruction query came with, in the order of the queries.
  std::vector<std::stop_token> reconstruction_stops() const {
    std::lock_guard lock(mu_);
    return query_stops_;
  }
  std::vector<DownloadRecord> downloads() const {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  int refused_urls() const { return refused_.load(); }
  int permits_alive() const { return permits_alive_->load(); }
  // The most decoded bytes alive at once, and those alive now.
  std::uint64_t peak_live_bytes() const {
    std::lock_guard lock(live_bytes_->mu);
    return live_bytes_->peak;
  }
  std::uint64_t live_bytes() const {
    std::lock_guard lock(live_bytes_->mu);
    return live_bytes_->alive;
  }

  // The computed answer for a file range, as the CAS would give it.
  std::optional<api::QueryReconstructionResponseV2> compute_reconstruction(
      const core::DataHash& file, std::optional<api::FileRange> range) const {
    std::lock_guard lock(mu_);
    return compute_locked(file, range);
  }

  // -- Client --

  ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
  get_file_reconstruction_info(const core::DataHash&) override {
    return common::err(ClientError::other("not served by the fake"));
  }

  ClientResult<std::optional<api::QueryReconstructionResponseV2>> get_reconstruction(
      const core::DataHash& file, std::optional<api::FileRange> range,
      std::stop_token stop = {}) override {
    Reconstruction script;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(range);
      query_stops_.push_back(std::move(stop));
      if (range && failing_starts_.count(range->start)) {
        return common::err(
            ClientError::other("reconstruction refused at " + std::to_string(range->start)));
      }
      script = script_;
      if (!script) return compute_locked(file, range);
    }
    return script(file, range);
  }

  ClientResult<api::BatchQueryReconstructionResponse> batch_get_reconstruction(
      const std::vector<core::DataHash>&) override {
    return common::err(ClientError::other("not served by the fake"));
  }

  ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_download_permit() override {
    return std::unique_ptr<api::ConnectionPermit>(std::make_unique<CountedPermit>(permits_alive_));
  }

  ClientResult<api::TermData> get_file_term_data(std::unique_ptr<api::URLProvider> provider,
                                                 std::unique_ptr<api::ConnectionPermit> permit,
                                                 api::ProgressCallback progress,
                                                 std::optional<std::uint64_t> expected) override {
    downloads_started_.fetch_add(1);
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kFakeWait, [&] { return downloads_open_; });
    }
    if (failing_downloads_.fetch_sub(1) > 0)
      return common::err(ClientError::other("download failed"));
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto url = provider->retrieve_url();
      if (!url.ok()) return common::err(std::move(url).error());
      auto [vorb, generation] = parse_url(url->first);
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kFakeWait, [&] { return held_vorb_ != vorb; });
        if (failing_vorb_ == vorb) return common::err(ClientError::other("download failed"));
      }
      if (generation != generation_.load()) {
        refused_.fetch_add(1);
        auto refreshed = provider->refresh_url();
        if (!refreshed.ok()) return common::err(std::move(refreshed).error());
        continue;
      }
      api::TermData out;
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lock(mu_);
        downloads_.push_back({vorb, url->second});
        auto it = vorbs_.find(vorb);
        if (it == vorbs_.end()) return common::err(ClientError::other("no such vorb"));
        const Vorb& v = it->second;
        out.chunk_offsets.push_back(0);
        for (const api::HttpRange& r : url->second) {
          for (std::size_t c = 0; c < v.chunks.size(); ++c) {
            if (v.offsets[c] >= r.start && v.offsets[c + 1] <= r.end + 1) {
              bytes.insert(bytes.end(), v.chunks[c].begin(), v.chunks[c].end());
              out.chunk_offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
            }
          }
        }
      }
      if (expected && *expected != bytes.size()) {
        return common::err(ClientError::other("decompressed length mismatch"));
      }
      if (progress && !bytes.empty()) (*progress)(bytes.size(), bytes.size(), bytes.size());
      permit->report_completion(bytes.size(), true);
      auto live = std::make_shared<const LiveBytes>(std::move(bytes), live_bytes_);
      out.data = api::SharedBytes(live, live->bytes.data(), live->bytes.size());
      return out;
    }
    return common::err(ClientError::other("URL still expired after refreshes"));
  }

  ClientResult<std::optional<api::SharedBytes>> query_for_global_dedup_shard(
      const std::string&, const core::DataHash&) override {
    return std::optional<api::SharedBytes>();
  }
  ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_upload_permit() override {
    return common::err(ClientError::other("not served by the fake"));
  }
  ClientResult<void> upload_shard(api::SharedBytes, std::unique_ptr<api::ConnectionPermit>,
                                  api::ShardProgressCallback) override {
    return common::err(ClientError::other("not served by the fake"));
  }
  ClientResult<std::uint64_t> upload_vorb(const std::string&, api::SerializedVorbObject,
                                          api::ProgressCallback,
                                          std::unique_ptr<api::ConnectionPermit>) override {
    return common::err(ClientError::other("not served by the fake"));
  }
  ClientResult<api::FileChunkHashesResponse> get_file_chunk_hashes(
      const core::DataHash&, std::vector<api::FileRange>) override {
    return common::err(ClientError::other("not served by the fake"));
  }
  std::shared_ptr<api::TransferTelemetry> transfer_telemetry() const override { return nullptr; }

  // "http://127.0.0.1/vorb/<hex>?gen=<n>"
  std::string url_for(const core::DataHash& vorb) const {
    return "http://127.0.0.1/vorb/" + vorb.hex() + "?gen=" + std::to_string(generation_.load());
  }

 private:
  struct Vorb {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::uint64_t> offsets;  // chunk starts, then the object size
  };

  static std::pair<core::DataHash, std::uint64_t> parse_url(const std::string& url) {
    auto at = url.find("/vorb/");
    auto q = url.find("?gen=");
    auto hash = core::DataHash::from_hex(url.substr(at + 6, q - at - 6));
    EXPECT_TRUE(hash.ok()) << url;
    return {hash.ok() ? *hash : core::DataHash(), std::stoull(url.substr(q + 5))};
  }

  std::optional<api::QueryReconstructionResponseV2> compute_locked(
      const core::DataHash& file, std::optional<api::FileRange> range) const {
    auto it = files_.find(file);
    if (it == files_.end()) return std::nullopt;
    std::uint64_t size = 0;
    for (const FileSegment& s : it->second) {
      const Vorb& v = vorbs_.at(s.vorb);
      size += v.offsets[s.end] - v.offsets[s.start];
    }
    std::uint64_t start = range ? range->start : 0;
    std::uint64_t end = range ? std::min(range->end, size) : size;
    if (start >= size || start >= end) return std::nullopt;

    api::QueryReconstructionResponseV2 out;
    std::map<core::DataHash, std::vector<api::ChunkRange>> wanted;
    std::uint64_t position = 0;
    bool first = true;
    for (const FileSegment& s : it->second) {
      const Vorb& v = vorbs_.at(s.vorb);
      std::optional<api::ChunkRange> term;
      std::uint64_t length = 0;
      for (std::uint32_t c = s.start; c < s.end; ++c) {
        std::uint64_t chunk_size = v.chunks[c].size();
        std::uint64_t chunk_end = position + chunk_size;
        if (chunk_end > start && position < end) {
          if (first) {
            out.offset_into_first_range = start - position;
            first = false;
          }
          if (!term) term = api::ChunkRange{c, c};
          term->end = c + 1;
          length += chunk_size;
        }
        position = chunk_end;
      }
      if (term) {
        out.terms.push_back({{s.vorb}, static_cast<std::uint32_t>(length), *term});
        wanted[s.vorb].push_back(*term);
      }
    }
    for (auto& [vorb, ranges] : wanted) {
      std::sort(
          ranges.begin(), ranges.end(),
          [](const api::ChunkRange& a, const api::ChunkRange& b) { return a.start < b.start; });
      std::vector<api::ChunkRange> merged;
      for (const api::ChunkRange& r : ranges) {
        if (!merged.empty() && r.start <= merged.back().end) {
          merged.back().end = std::max(merged.back().end, r.end);
        } else {
          merged.push_back(r);
        }
      }
      const Vorb& v = vorbs_.at(vorb);
      std::vector<api::VorbMultiRangeFetch> fetches;
      for (const api::ChunkRange& r : merged) {
        api::VorbRangeDescriptor d{r, {v.offsets[r.start], v.offsets[r.end] - 1}};
        if (group_fetches_ && !fetches.empty()) {
          fetches.back().ranges.push_back(d);
        } else {
          fetches.push_back({url_for(vorb), {d}});
        }
      }
      out.vorbs[vorb] = std::move(fetches);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<core::DataHash, Vorb> vorbs_;
  std::map<core::DataHash, std::vector<FileSegment>> files_;
  Reconstruction script_;
  std::set<std::uint64_t> failing_starts_;
  std::vector<std::optional<api::FileRange>> queries_;
  std::vector<std::stop_token> query_stops_;
  std::vector<DownloadRecord> downloads_;
  bool downloads_open_ = true;
  int next_seed_ = 1;
  std::optional<core::DataHash> failing_vorb_;
  std::optional<core::DataHash> held_vorb_;
  std::atomic<bool> group_fetches_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> failing_downloads_{0};
  std::atomic<int> downloads_started_{0};
  std::atomic<int> refused_{0};
  std::shared_ptr<std::atomic<int>> permits_alive_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<LiveBytes::Counters> live_bytes_ = std::make_shared<LiveBytes::Counters>();
};

}  // namespace vek::data::testing
