// One file, several vorbs and all three compression schemes, rebuilt byte for byte by the
// download engine through each CAS backend: the in-memory CAS, the local-directory CAS and the
// remote client talking HTTP to the test CAS server, which all hold the same content.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_cas_server.h"
#include "vek/client/remote_client.h"
#include "vek/data/file_download_session.h"
#include "vek/data/file_reconstructor.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/simulation/local_client.h"
#include "vek/simulation/cas_fixtures.h"
#include "vek/simulation/memory_client.h"

namespace vek::data {
namespace {

namespace fs = std::filesystem;
using test_support::CasFault;
using test_support::CasFile;
using test_support::CasRoute;
using test_support::TestCasServer;

std::vector<uint8_t> read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Small blocks and quick retries, so that a few hundred KiB take several reconstruction
// queries and a failing request costs milliseconds.
config::VekConfig e2e_config() {
  config::VekConfig c;
  c.client.retry_base_delay = config::Duration::from_millis(5);
  c.client.retry_max_duration = config::Duration::from_millis(50);
  c.client.retry_max_attempts = 3;
  c.reconstruction.min_reconstruction_fetch_size = config::ByteSize(96 * 1024);
  c.reconstruction.max_reconstruction_fetch_size = config::ByteSize(96 * 1024);
  c.telemetry.enabled = false;
  return c;
}

struct CasContentForE2e {
  const CasFile* big = nullptr;     // 300 KiB over five vorbs, every scheme
  const CasFile* shared = nullptr;  // pieces of big's vorbs, out of order, and a vorb of its own
};

CasContentForE2e fill_content(test_support::TestCasContent& content) {
  CasContentForE2e out;
  const std::vector<uint8_t> data = test_support::cas_test_bytes(300 * 1024 + 123, 7);
  out.big = &content.add_file_from_bytes(data, 16 * 1024, 4);
  std::vector<test_support::CasPiece> pieces;
  // big's vorbs in file order: every chunk of big's first segment is chunk 0..3 of vorb 0.
  const auto& segs = out.big->record.segments;
  const auto& own = content.add_vorb(
      {test_support::cas_test_bytes(20000, 8), test_support::cas_test_bytes(9000, 9)});
  pieces.push_back({segs[2].vorb_hash, 1, 3});
  pieces.push_back({own.hash, 0, 2});
  pieces.push_back({segs[0].vorb_hash, 0, 1});
  pieces.push_back({segs[0].vorb_hash, 2, 4});  // same vorb again, leaving a gap at chunk 1
  pieces.push_back({segs[2].vorb_hash, 0, 2});  // overlaps the first piece
  out.shared = &content.add_file(pieces);
  return out;
}

class CasEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = fill_content(server_->content()); }

  void restart_server(TestCasServer::Options options) {
    server_ = std::make_unique<TestCasServer>(std::move(options));
    files_ = fill_content(server_->content());
  }

  runtime::VekContext context(config::VekConfig c = e2e_config()) {
    auto ctx = runtime::VekContext::with_config(std::move(c));
    EXPECT_TRUE(ctx.ok());
    return std::move(ctx).value();
  }

  std::shared_ptr<api::Client> remote(const runtime::VekContext& ctx) {
    auto client = client::RemoteClient::create(ctx, server_->endpoint(), std::nullopt, "e2e",
                                               false, nullptr);
    EXPECT_TRUE(client.ok()) << client.error().to_string();
    return std::move(client).value();
  }

  // Downloads `file` through `client` to `name`; the bytes written, or the engine's error text.
  common::Result<std::vector<uint8_t>, std::string> download(
      const runtime::VekContext& ctx, std::shared_ptr<api::Client> client, const CasFile& file,
      const std::string& name) {
    auto session = FileDownloadSession::with_client(ctx, std::move(client));
    const fs::path dest = dir_.path() / name;
    auto started = FileDownloadSession::download_file_background(
        session, VekFileInfo{file.bytes.size(), file.hash.hex(), std::nullopt}, dest);
    if (!started.ok()) return common::err(started.error().to_string());
    auto joined = started->second.handle.join();
    if (!joined.ok()) return common::err(std::string("task did not finish"));
    if (!joined->ok()) return common::err(joined->error().to_string());
    if (**joined != file.bytes.size()) return common::err(std::string("short count"));
    return read_file_bytes(dest);
  }

  test_support::TempDir dir_{"vek-cas-e2e"};
  std::unique_ptr<TestCasServer> server_ = std::make_unique<TestCasServer>();
  CasContentForE2e files_;
};

TEST_F(CasEndToEndTest, EveryBackendRebuildsTheSameFilesByteForByte) {
  auto ctx = context();
  auto memory = simulation::MemoryClient::create(ctx);
  ASSERT_TRUE(memory.ok());
  auto memory_loaded = server_->content().upload_to(**memory);
  ASSERT_TRUE(memory_loaded.ok()) << memory_loaded.error().to_string();
  auto local = simulation::LocalClient::create(dir_.path() / "local" / "vek" / "vorbs", ctx);
  ASSERT_TRUE(local.ok());
  auto local_loaded = server_->content().upload_to(**local);
  ASSERT_TRUE(local_loaded.ok()) << local_loaded.error().to_string();

  // The content really holds what the test is about.
  EXPECT_GE(files_.big->record.segments.size(), 5u);
  std::set<core::CompressionScheme> schemes;
  for (const auto& s : files_.big->record.segments) {
    for (auto scheme : server_->content().vorb(s.vorb_hash)->schemes) schemes.insert(scheme);
  }
  EXPECT_EQ(schemes.size(), 3u);

  struct Backend {
    const char* name;
    std::shared_ptr<api::Client> client;
  };
  const Backend backends[] = {
      {"memory", *memory}, {"local", *local}, {"http", remote(ctx)}};
  for (const CasFile* file : {files_.big, files_.shared}) {
    std::vector<std::vector<uint8_t>> results;
    for (const Backend& b : backends) {
      SCOPED_TRACE(b.name);
      auto got = download(ctx, b.client, *file, std::string(b.name) + "-" + file->hash.hex());
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(*got == file->bytes) << "rebuilt " << got->size() << " of " << file->bytes.size();
      results.push_back(std::move(got).value());
    }
    EXPECT_TRUE(results[0] == results[1] && results[1] == results[2]);
  }
  // Several blocks of the file each asked with their own Range; every vorb fetched by URL.
  EXPECT_GE(server_->reconstruction_requests(), 4u);
  EXPECT_GE(server_->term_data_requests(), 6u);
  for (const auto& r : server_->http().requests()) {
    if (r.path.starts_with("/objects/")) {
      EXPECT_FALSE(r.header("authorization").has_value()) << "presigned URL sent with a token";
    }
  }
}

// The blocks of a store in memory or on local disk are read only as the writer comes near
// them, whole or cut into pieces (and their terms with them). With hardly any read-ahead every
// block waits for the writer, and the file still comes out whole: all of it, a byte range at
// its own place, and a byte range at an offset.
TEST_F(CasEndToEndTest, LocalBlocksReadAsTheWriterComesNearStillRebuildTheFile) {
  auto ctx = context();
  auto memory = simulation::MemoryClient::create(ctx);
  ASSERT_TRUE(memory.ok());
  ASSERT_TRUE(server_->content().upload_to(**memory).ok());
  auto local = simulation::LocalClient::create(dir_.path() / "ahead" / "vek" / "vorbs", ctx);
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(server_->content().upload_to(**local).ok());
  const std::vector<uint8_t>& all = files_.big->bytes;

  struct Case {
    const char* name;
    std::optional<api::FileRange> range;
    std::optional<uint64_t> offset;
  };
  const Case cases[] = {
      {"whole file", std::nullopt, std::nullopt},
      {"byte range", api::FileRange{5000, 250000}, std::nullopt},
      {"byte range at an offset", api::FileRange{70000, 301000}, 7},
  };
  const std::pair<const char*, std::shared_ptr<api::Client>> stores[] = {{"memory", *memory},
                                                                         {"local", *local}};
  // Blocks whole, cut at every chunk boundary a term allows, and cut about every 40 KB.
  const uint64_t cut_sizes[] = {0, 1, 40000};
  for (const auto& [store, client] : stores) {
    for (uint64_t read_ahead : {uint64_t{0}, uint64_t{1}, uint64_t{40000}}) {
      for (uint64_t cut_size : cut_sizes) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(store) + ", " + c.name + ", read-ahead " +
                       std::to_string(read_ahead) + ", blocks cut to " + std::to_string(cut_size));
          FileReconstructor r(ctx, client, files_.big->hash);
          r.set_local_read_ahead(read_ahead);
          r.set_direct_read_block_bytes(cut_size);
          if (c.range) r.set_byte_range(*c.range);
          const fs::path path = dir_.path() / "ahead.bin";
          fs::remove(path);
          std::stop_source cancel = r.cancellation();
          auto running = std::async(std::launch::async, [&] {
            return std::move(r).reconstruct_to_file(path, c.offset, true);
          });
          if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            cancel.request_stop();  // so that the test ends
            FAIL() << "the rebuild did not end";
          }
          auto written = running.get();
          ASSERT_TRUE(written.ok()) << written.error().to_string();
          const uint64_t start = c.range ? c.range->start : 0;
          const uint64_t end = c.range ? c.range->end : all.size();
          EXPECT_EQ(*written, end - start);
          const std::vector<uint8_t> got = read_file_bytes(path);
          const uint64_t at = c.offset ? *c.offset : start;
          ASSERT_EQ(got.size(), at + (end - start));
          EXPECT_TRUE(std::equal(all.begin() + start, all.begin() + end, got.begin() + at));
        }
      }
    }
  }
}

// The same rebuild over the other forms of the service: version 1 only (the client falls back
// after the version-2 route answers 404), several ranges in one request answered as
// multipart/byteranges, and one URL per range.
TEST_F(CasEndToEndTest, RemoteRebuildsThroughEveryAnswerForm) {
  struct Case {
    const char* name;
    bool serve_v2;
    bool multirange;
    size_t ranges_per_url;
  };
  const Case cases[] = {
      {"version 1 after fallback", false, false, SIZE_MAX},
      {"multipart byte ranges", true, true, SIZE_MAX},
      {"one URL per range", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCasServer::Options options;
    options.serve_v2 = c.serve_v2;
    options.ranges_per_url = c.ranges_per_url;
    restart_server(options);
    config::VekConfig config = e2e_config();
    config.client.enable_multirange_fetching = c.multirange;
    auto ctx = context(config);
    auto client = remote(ctx);
    for (const CasFile* file : {files_.big, files_.shared}) {
      auto got = download(ctx, client, *file, std::string(c.name) + file->hash.hex());
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(*got == file->bytes);
    }
    size_t v1 = 0, v2 = 0;
    for (const auto& r : server_->http().requests()) {
      v1 += r.path.starts_with("/v1/reconstructions/") ? 1 : 0;
      v2 += r.path.starts_with("/v2/reconstructions/") ? 1 : 0;
    }
    if (c.serve_v2) {
      EXPECT_EQ(v1, 0u);
    } else {
      // Refused version-2 queries (those already under way when the first one was refused),
      // then version 1 only.
      EXPECT_GE(v2, 1u);
      EXPECT_GE(v1, 2u);
      const auto requests = server_->http().requests();
      EXPECT_TRUE(requests.back().path.starts_with("/objects/") ||
                  requests.back().path.starts_with("/v1/reconstructions/"));
      size_t last_v2 = 0;
      for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].path.starts_with("/v2/")) last_v2 = i;
      }
      for (size_t i = last_v2 + 1; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].path.starts_with("/v2/"));
      }
    }
    if (c.multirange && c.ranges_per_url == SIZE_MAX) {
      EXPECT_GE(server_->multi_range_requests(), 1u);
    } else {
      EXPECT_EQ(server_->multi_range_requests(), 0u);
    }
  }
}

// Each fault of the service, and the state the download ends in: passing faults are retried
// (or the URL refreshed) and the file is whole; lasting ones fail the download with the
// client's error.
TEST_F(CasEndToEndTest, FaultsEndInTheRightState) {
  struct Case {
    const char* name;
    CasRoute route;
    CasFault fault;
    // Empty: the download succeeds with the source bytes; else a text of the error.
    std::string error;
    // Answers the fault changed at least: the first attempt and every retry of a lasting one.
    size_t min_applied = 1;
  };
  const Case cases[] = {
      {"reconstruction 503 with Retry-After, once", CasRoute::kReconstruction,
       CasFault::status_code(503, "0"), ""},
      {"reconstruction 429 with Retry-After, twice", CasRoute::kReconstruction,
       CasFault::status_code(429, "0", 2), ""},
      {"reconstruction stalls once", CasRoute::kReconstruction, CasFault::stall(10), ""},
      {"reconstruction body cut once", CasRoute::kReconstruction, CasFault::cut_body(100), ""},
      {"reconstruction 500 on every answer", CasRoute::kReconstruction,
       CasFault::status_code(500, std::nullopt, CasFault::kEveryAnswer), "500", 4},
      {"reconstruction 401", CasRoute::kReconstruction, CasFault::status_code(401), "401"},
      {"term data 503 with Retry-After, once", CasRoute::kTermData,
       CasFault::status_code(503, "0"), ""},
      {"term data stalls once", CasRoute::kTermData, CasFault::stall(3000), ""},
      {"term data body cut once", CasRoute::kTermData, CasFault::cut_body(5000), ""},
      {"term data URL expired once", CasRoute::kTermData, CasFault::expired_url(), ""},
      {"term data wrong chunk header once", CasRoute::kTermData, CasFault::wrong_byte(0), ""},
      {"term data 503 on every answer", CasRoute::kTermData,
       CasFault::status_code(503, "0", CasFault::kEveryAnswer), "503", 4},
      {"term data body cut on every answer", CasRoute::kTermData,
       CasFault::cut_body(5000, CasFault::kEveryAnswer), "CAS Client Error", 4},
      {"term data 404", CasRoute::kTermData, CasFault::status_code(404), "404"},
  };
  config::VekConfig config = e2e_config();
  // Stalls end at the client's read time-out: well short of the server's longest stall, long
  // enough for an answer that comes at once to come on a loaded machine.
  config.client.read_timeout = config::Duration::from_millis(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own: requests that an earlier case's failed download still had under
    // way must not spend this case's fault.
    restart_server(TestCasServer::Options{});
    auto ctx = context(config);
    auto client = remote(ctx);
    const size_t reconstructions_before = server_->reconstruction_requests();
    server_->inject(c.route, c.fault);
    auto got = download(ctx, client, *files_.big, "fault");
    EXPECT_GE(server_->faults_applied(c.route), c.min_applied);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(*got == files_.big->bytes);
      EXPECT_EQ(server_->faults_pending(c.route), 0u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
    if (c.fault.kind == CasFault::Kind::kExpiredUrl) {
      // The refused URL was replaced by asking the service again.
      EXPECT_GT(server_->reconstruction_requests() - reconstructions_before,
                (files_.big->bytes.size() + 96 * 1024 - 1) / (96 * 1024));
    }
  }
}

// A download that ends while the reconstruction queries of its later blocks are being retried
// (every query past the first block is answered 503): once the download has returned, none of
// those queries is tried again, their back-off is not waited for, and nothing holds the client
// any more. Once a later block's query has been retried, the download ends: the first block's
// term data is refused for good, or the download is cancelled.
TEST_F(CasEndToEndTest, RetriedReconstructionQueriesEndWithTheDownload) {
  struct Case {
    const char* name;
    bool refuse_term_data;  // else: cancelled once a later block's query was retried
    std::string error;
  };
  const Case cases[] = {
      {"term data refused for good", true, "404"},
      {"download cancelled", false, "cancelled"},
  };
  // Retries that would go on for minutes, 100 ms apart.
  const auto retry_delay = std::chrono::milliseconds(100);
  config::VekConfig config = e2e_config();
  config.client.retry_base_delay = config::Duration::from_millis(2 * retry_delay.count());
  config.client.retry_max_duration = config::Duration::from_secs(1);
  config.client.retry_max_attempts = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_server(TestCasServer::Options{});
    auto ctx = context(config);
    client::RetryHooks hooks;
    hooks.random = [] { return 0.5; };
    auto made = client::RemoteClient::create(ctx, server_->endpoint(), std::nullopt, "e2e", false,
                                             nullptr, hooks);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    std::shared_ptr<api::Client> client = std::move(made).value();
    ASSERT_EQ(client.use_count(), 1);

    const std::string first_block =
        "bytes=0-" +
        std::to_string(config.reconstruction.min_reconstruction_fetch_size.bytes() - 1);
    server_->inject(CasRoute::kReconstruction,
                    CasFault::status_code(503, std::nullopt, CasFault::kEveryAnswer)
                        .only_for([first_block](const test_support::RecordedRequest& r) {
                          return r.header("range") != first_block;
                        }));
    // Queries per requested range.
    auto queries = [server = server_.get()] {
      std::map<std::string, size_t> out;
      for (const auto& r : server->http().requests()) {
        if (r.path.find("/reconstructions/") != std::string::npos) {
          ++out[r.header("range").value_or("")];
        }
      }
      return out;
    };
    auto later_block_retried = [queries, first_block] {
      for (const auto& [range, n] : queries()) {
        if (range != first_block && n >= 2) return true;
      }
      return false;
    };
    if (c.refuse_term_data) {
      // The first term-data answer is held until then.
      auto refuse = [later_block_retried](test_support::Reply& reply) {
        test_support::eventually(later_block_retried);
        reply = test_support::Reply::with_status(404, "refused\n");
      };
      server_->inject(CasRoute::kTermData, CasFault::custom(refuse, 1));
    }

    auto session = FileDownloadSession::with_client(ctx, client);
    auto started = FileDownloadSession::download_file_background(
        session, VekFileInfo{files_.big->bytes.size(), files_.big->hash.hex(), std::nullopt},
        dir_.path() / "ended");
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    session.reset();
    BackgroundDownload& download = started->second;
    auto joined = std::async(std::launch::async, [&] { return download.handle.join(); });
    if (!c.refuse_term_data) {
      ASSERT_TRUE(test_support::eventually(later_block_retried));
      download.stop.request_stop();
    }
    // Long before the retries would run out.
    ASSERT_TRUE(test_support::eventually(
        [&] { return joined.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto result = joined.get();
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(result->ok());
    EXPECT_NE(result->error().to_string().find(c.error), std::string::npos)
        << result->error().to_string();

    // A query already under way when the download returned may still arrive; none is sent
    // again after that.
    const std::map<std::string, size_t> at_return = queries();
    EXPECT_TRUE(later_block_retried());
    auto repeated = [&] {
      for (const auto& [range, n] : queries()) {
        auto before = at_return.find(range);
        if (n > (before == at_return.end() ? 0 : before->second) + 1) return true;
      }
      return false;
    };
    EXPECT_FALSE(test_support::eventually(repeated, 10 * retry_delay));
    EXPECT_TRUE(test_support::eventually([&] { return client.use_count() == 1; }))
        << "the client is still held by " << client.use_count() - 1 << " others";
    const std::map<std::string, size_t> settled = queries();
    EXPECT_FALSE(test_support::eventually([&] { return queries() != settled; }, 3 * retry_delay));
  }
}

// The presigned object route on its own, through the client's term-data call: several ranges
// in one request (multipart/byteranges), one range, a range past the end of the object, a URL
// whose signature was changed and one that has expired.
TEST_F(CasEndToEndTest, PresignedUrlsServeRangesAndRefuseTheRest) {
  auto ctx = context();
  auto client = remote(ctx);
  auto term_data = [&](const std::string& url, std::vector<api::HttpRange> ranges) {
    auto permit = client->acquire_download_permit();
    EXPECT_TRUE(permit.ok());
    return client->get_file_term_data(
        std::make_unique<simulation::testing::ScriptedProvider>(url, std::move(ranges)),
        std::move(permit).value(), nullptr, std::nullopt);
  };
  auto answer = client->get_reconstruction(files_.shared->hash, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  ASSERT_TRUE(answer->has_value());
  // The shared file takes chunks 0 and 2-3 of big's first vorb: two ranges behind one URL.
  const core::DataHash vorb_hash = files_.big->record.segments[0].vorb_hash;
  const test_support::CasVorb& vorb = *server_->content().vorb(vorb_hash);
  const auto& fetches = (*answer)->vorbs.at(vorb_hash);
  ASSERT_EQ(fetches.size(), 1u);
  ASSERT_EQ(fetches[0].ranges.size(), 2u);
  const std::string& url = fetches[0].url;
  const api::HttpRange first = fetches[0].ranges[0].bytes;
  const api::HttpRange second = fetches[0].ranges[1].bytes;

  auto concat = [&](std::initializer_list<size_t> chunks) {
    std::vector<uint8_t> out;
    for (size_t c : chunks) out.insert(out.end(), vorb.chunks[c].begin(), vorb.chunks[c].end());
    return out;
  };
  auto both = term_data(url, {first, second});
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  EXPECT_TRUE(simulation::testing::bytes_of(both->data) == concat({0, 2, 3}));
  EXPECT_EQ(both->chunk_offsets.size(), 4u);
  EXPECT_EQ(server_->multi_range_requests(), 1u);
  auto one = term_data(url, {second});
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  EXPECT_TRUE(simulation::testing::bytes_of(one->data) == concat({2, 3}));

  const uint64_t size = vorb.bytes.size();
  auto past = term_data(url, {api::HttpRange{size + 10, size + 20}});
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().status(), 416);

  std::string tampered = url;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  auto refused = term_data(tampered, {first});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status(), 403);

  server_->expire_urls();
  auto expired = term_data(url, {first});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().status(), 403);
}

// The reconstruction route itself: a range of file bytes, and 416 (no answer) from the end on.
TEST_F(CasEndToEndTest, ReconstructionRangesAndTheEndOfTheFile) {
  auto ctx = context();
  auto client = remote(ctx);
  const uint64_t size = files_.big->bytes.size();
  auto middle = client->get_reconstruction(files_.big->hash, api::FileRange{40000, 50000});
  ASSERT_TRUE(middle.ok()) << middle.error().to_string();
  ASSERT_TRUE(middle->has_value());
  EXPECT_EQ((*middle)->offset_into_first_range, 40000u - 32768u);
  ASSERT_EQ((*middle)->terms.size(), 1u);
  EXPECT_EQ((*middle)->terms[0].range.start, 2u);
  EXPECT_EQ((*middle)->terms[0].range.end, 4u);
  EXPECT_EQ(server_->http().requests().back().header("range"), "bytes=40000-49999");

  for (uint64_t start : {size, size + 1000}) {
    auto past = client->get_reconstruction(files_.big->hash, api::FileRange{start, start + 10});
    ASSERT_TRUE(past.ok()) << past.error().to_string();
    EXPECT_FALSE(past->has_value());
  }
  auto unknown = client->get_reconstruction(core::DataHash({1, 2, 3, 4}), std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().status(), 404);
}

}  // namespace
}  // namespace vek::data
