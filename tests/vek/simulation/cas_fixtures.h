// Content for the simulated CAS clients' tests: vorbs, files built from their chunks, the shard
// describing them, a scripted URL provider, and a reader that rebuilds a file through any
// Client exactly as a download does (reconstruction query, term data per fetch, terms in order).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixtures.h"
#include "vek/api/client.h"
#include "vek/core/shard_in_memory.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::simulation::testing {

// A context with the default configuration only, all the simulated clients use.
inline runtime::VekContext client_context() {
  auto config = std::make_shared<const config::VekConfig>();
  return runtime::VekContext{nullptr, config, std::make_shared<runtime::VekCommon>(*config)};
}

inline std::vector<std::uint8_t> bytes_of(const api::SharedBytes& b) {
  return std::vector<std::uint8_t>(b.span().begin(), b.span().end());
}

// Hands out one URL and its ranges; after a refresh, the refreshed URL when one is set.
class ScriptedProvider final : public api::URLProvider {
 public:
  ScriptedProvider(std::string url, std::vector<api::HttpRange> ranges,
                   std::shared_ptr<std::atomic<int>> refreshes = nullptr,
                   std::optional<std::string> refreshed_url = std::nullopt)
      : url_(std::move(url)),
        ranges_(std::move(ranges)),
        refreshes_(std::move(refreshes)),
        refreshed_url_(std::move(refreshed_url)) {}

  api::ClientResult<std::pair<std::string, std::vector<api::HttpRange>>> retrieve_url() override {
    return std::pair(url_, ranges_);
  }
  api::ClientResult<void> refresh_url() override {
    if (refreshes_) ++*refreshes_;
    if (refreshed_url_) url_ = *refreshed_url_;
    return {};
  }

 private:
  std::string url_;
  std::vector<api::HttpRange> ranges_;
  std::shared_ptr<std::atomic<int>> refreshes_;
  std::optional<std::string> refreshed_url_;
};

inline api::ClientResult<api::TermData> fetch(api::Client& client, const std::string& url,
                                              std::vector<api::HttpRange> ranges,
                                              api::ProgressCallback progress = nullptr) {
  return client.get_file_term_data(std::make_unique<ScriptedProvider>(url, std::move(ranges)),
                                   nullptr, std::move(progress), std::nullopt);
}

// The vorbs and files of a small repository and the shard that describes them.
struct TestRepo {
  std::vector<TestVorb> vorbs;
  std::vector<core::MDBFileInfo> files;
  std::vector<std::vector<std::uint8_t>> file_data;

  // Three vorbs; files: one spanning two vorbs and reusing chunks of the first, one inside
  // the second, one empty.
  static TestRepo make() {
    TestRepo r;
    r.vorbs.push_back(make_vorb({100, 37, 250, 64, 1, 90}, 1));
    r.vorbs.push_back(make_vorb({300, 200, 100}, 2));
    r.vorbs.push_back(make_vorb({992}, 3));
    const TestVorb& a = r.vorbs[0];
    const TestVorb& b = r.vorbs[1];
    r.add_file(hash_of(1000),
               {segment(a, 0, 3), segment(b, 1, 3), segment(a, 3, 6), segment(a, 1, 2)});
    r.add_file(hash_of(2000), {segment(b, 0, 2)});
    r.add_file(hash_of(3000), {});
    r.add_file(hash_of(4000), {segment(r.vorbs[2], 0, 1)});
    return r;
  }

  void add_file(const core::DataHash& hash, std::vector<core::FileDataSequenceEntry> segs) {
    std::vector<std::uint8_t> data;
    for (const auto& s : segs) {
      for (const TestVorb& v : vorbs) {
        if (v.hash() == s.vorb_hash) {
          auto d = v.data(s.chunk_index_start, s.chunk_index_end);
          data.insert(data.end(), d.begin(), d.end());
        }
      }
    }
    files.push_back(make_file(hash, std::move(segs)));
    file_data.push_back(std::move(data));
  }

  static core::MDBVorbInfo vorb_info(const TestVorb& v, std::uint32_t flags = 0) {
    core::MDBVorbInfo info;
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < v.chunks.size(); ++i) {
      const auto len = static_cast<std::uint32_t>(v.chunks[i].size());
      info.chunks.push_back({v.footer.info.chunk_hashes[i], start, len, 0, 0});
      start += len;
    }
    info.header = {v.hash(), flags, static_cast<std::uint32_t>(v.chunks.size()), start, 0};
    return info;
  }

  // The shard of all files and vorbs (or of the files only).
  std::vector<std::uint8_t> shard_bytes(bool with_vorbs = true) const {
    core::MDBInMemoryShard shard;
    for (const auto& f : files) EXPECT_TRUE(shard.add_file_reconstruction_info(f).ok());
    if (with_vorbs) {
      for (const auto& v : vorbs) shard.add_vorb_block(vorb_info(v));
    }
    auto bytes = shard.to_bytes();
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
  }

  api::SerializedVorbObject serialized(std::size_t i, bool with_footer) const {
    const TestVorb& v = vorbs[i];
    return api::SerializedVorbObject{v.hash(),
                                     api::SharedBytes(with_footer ? v.bytes : v.chunk_bytes),
                                     static_cast<std::uint32_t>(v.chunks.size()), with_footer};
  }
};

// Uploads every vorb (alternately with and without footer) and the shard.
inline void upload_repo(api::Client& client, const TestRepo& repo) {
  for (std::size_t i = 0; i < repo.vorbs.size(); ++i) {
    auto n = client.upload_vorb("default", repo.serialized(i, i % 2 == 0), nullptr, nullptr);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    EXPECT_EQ(*n, repo.vorbs[i].bytes.size());
  }
  auto shard = client.upload_shard(api::SharedBytes(repo.shard_bytes()), nullptr, nullptr);
  ASSERT_TRUE(shard.ok()) << shard.error().to_string();
}

// Chunk index -> decoded bytes, from one term download of a vorb.
using ChunkMap = std::map<std::uint32_t, std::vector<std::uint8_t>>;

inline void add_chunks(ChunkMap& out, const api::TermData& term,
                       const std::vector<api::ChunkRange>& chunk_ranges) {
  std::size_t k = 0;
  for (const auto& r : chunk_ranges) {
    for (std::uint32_t c = r.start; c < r.end; ++c, ++k) {
      ASSERT_LT(k + 1, term.chunk_offsets.size());
      auto d = term.data.span().subspan(term.chunk_offsets[k],
                                        term.chunk_offsets[k + 1] - term.chunk_offsets[k]);
      out[c] = std::vector<std::uint8_t>(d.begin(), d.end());
    }
  }
  EXPECT_EQ(k + 1, term.chunk_offsets.size());
}

// The requested bytes of a file as a download rebuilds them (nothing: no answer).
inline std::optional<std::vector<std::uint8_t>> read_file_v2(
    api::Client& client, const core::DataHash& file,
    std::optional<api::FileRange> range = std::nullopt) {
  auto answer = client.get_reconstruction(file, range);
  EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().to_string());
  if (!answer.ok() || !answer->has_value()) return std::nullopt;
  std::map<core::DataHash, ChunkMap> chunks;
  for (const auto& [vorb, fetches] : (*answer)->vorbs) {
    for (const auto& f : fetches) {
      std::vector<api::HttpRange> ranges;
      std::vector<api::ChunkRange> chunk_ranges;
      for (const auto& d : f.ranges) {
        ranges.push_back(d.bytes);
        chunk_ranges.push_back(d.chunks);
      }
      auto term = fetch(client, f.url, ranges);
      EXPECT_TRUE(term.ok()) << (term.ok() ? "" : term.error().to_string());
      if (!term.ok()) return std::nullopt;
      add_chunks(chunks[vorb], *term, chunk_ranges);
    }
  }
  std::vector<std::uint8_t> out;
  for (const auto& t : (*answer)->terms) {
    for (std::uint32_t c = t.range.start; c < t.range.end; ++c) {
      const auto& d = chunks[t.hash.hash][c];
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  const std::uint64_t skip =
      std::min<std::uint64_t>((*answer)->offset_into_first_range, out.size());
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (range && range->end - range->start < out.size()) out.resize(range->end - range->start);
  return out;
}

// The same through the version-1 answer: one term download per fetch info.
inline std::optional<std::vector<std::uint8_t>> read_file_v1(
    const api::QueryReconstructionResponse& answer, api::Client& client) {
  std::map<core::DataHash, ChunkMap> chunks;
  for (const auto& [vorb, infos] : answer.fetch_info) {
    for (const auto& info : infos) {
      auto term = fetch(client, info.url, {info.url_range});
      EXPECT_TRUE(term.ok()) << (term.ok() ? "" : term.error().to_string());
      if (!term.ok()) return std::nullopt;
      add_chunks(chunks[vorb], *term, {info.range});
    }
  }
  std::vector<std::uint8_t> out;
  for (const auto& t : answer.terms) {
    for (std::uint32_t c = t.range.start; c < t.range.end; ++c) {
      const auto& d = chunks[t.hash.hash][c];
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  return out;
}

}  // namespace vek::simulation::testing
