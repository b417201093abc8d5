// Term blocks built from reconstruction answers: shared vorb ranges become one vorb block that
// is downloaded once, terms are cut byte-exactly out of it, and expired URLs are renewed by
// asking for the term block again.
#include "vek/data/file_term.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "fake_cas_client.h"
#include "support/eventually.h"
#include "vek/data/vorb_url_provider.h"
#include "vek/runtime/config/vek_config.h"

namespace vek::data {
namespace {

using namespace std::chrono_literals;
using api::ChunkRange;
using api::FileRange;
using api::HttpRange;
using testing::FakeCasClient;
using testing::FileSegment;
using testing::kFakeWait;

using test_support::eventually;

class FileTermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::VekRuntime::create(config::VekConfig{});
    ASSERT_TRUE(rt.ok());
    runtime_ = *rt;
    client_ = std::make_shared<FakeCasClient>();
  }

  FileTermBlock block(const core::DataHash& file, FileRange range, bool multirange = false) {
    auto built = retrieve_file_term_block(*client_, multirange, file, range);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().to_string());
    EXPECT_TRUE(built.ok() && built->has_value());
    return built.ok() && built->has_value() ? std::move(**built) : FileTermBlock{};
  }

  VorbDownload download() const {
    return VorbDownload{.client = client_,
                        .multirange = false,
                        .progress = nullptr,
                        .on_failure = {},
                        .writer = nullptr};
  }

  // The term's bytes through its data task, waiting at most kFakeWait.
  common::Result<TermBytes, FileReconstructionError> fetch(const FileTerm& term) {
    auto source = term.get_data_task(*runtime_, download());
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] { return source(stop.get_token()); });
    if (result.wait_for(kFakeWait) != std::future_status::ready) {
      stop.request_stop();
      ADD_FAILURE() << "term data did not arrive in time";
    }
    return result.get();
  }

  std::shared_ptr<runtime::VekRuntime> runtime_;
  std::shared_ptr<FakeCasClient> client_;
};

// Terms of one term block reading the same vorb range share one vorb block, one URL entry and
// one download; each term's bytes are its own part of the file.
TEST_F(FileTermTest, TermsSharingOneVorbRangeAreFetchedOnce) {
  auto vorb = client_->add_vorb({10, 20, 30, 40});
  auto other = client_->add_vorb({7, 9});
  // The vorb's chunks 0..3 appear twice, with another vorb's chunks between them.
  auto file = client_->add_file({{vorb, 0, 3}, {other, 0, 2}, {vorb, 1, 3}, {vorb, 0, 4}});
  auto expected = client_->file_bytes(file);
  FileTermBlock got = block(file, FileRange{0, expected.size()});

  ASSERT_EQ(got.terms.size(), 4u);
  EXPECT_EQ(got.covered, (FileRange{0, expected.size()}));
  const auto& shared = got.terms[0].vorb_block;
  EXPECT_EQ(got.terms[2].vorb_block, shared);
  EXPECT_EQ(got.terms[3].vorb_block, shared);
  EXPECT_NE(got.terms[1].vorb_block, shared);
  EXPECT_EQ(got.terms[0].urls->url_count(), 2u);
  EXPECT_EQ(shared->chunk_ranges(), (std::vector<ChunkRange>{{0, 4}}));
  EXPECT_EQ(shared->references(),
            (std::vector<VorbReference>{{0, 3, 60}, {0, 4, 100}, {1, 3, 50}}));
  EXPECT_EQ(shared->size(), std::optional<uint64_t>(100));
  EXPECT_EQ(got.terms[2].chunk_position, 1u);
  // Both vorb ranges in full: 100 + 16 bytes.
  EXPECT_EQ(got.transfer_bytes, 116u);

  // All four terms at once, the downloads held until every data task is waiting.
  client_->hold_downloads();
  std::vector<TermDataSource> sources;
  for (const FileTerm& term : got.terms)
    sources.push_back(term.get_data_task(*runtime_, download()));
  ASSERT_TRUE(eventually([&] { return client_->downloads_started() == 2; }));
  client_->open_downloads();
  std::vector<uint8_t> rebuilt;
  std::vector<TermBytes> views;
  for (auto& source : sources) {
    auto bytes = source({});
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    rebuilt.insert(rebuilt.end(), bytes->span().begin(), bytes->span().end());
    views.push_back(std::move(bytes).value());
  }
  EXPECT_EQ(rebuilt, expected);
  EXPECT_EQ(client_->downloads().size(), 2u);
  EXPECT_EQ(client_->permits_alive(), 0);

  // Once downloaded, a term is cut from the block's data without copying it.
  auto data = shared->data_if_present();
  ASSERT_NE(data, nullptr);
  auto cut = got.terms[2].extract_bytes(*data);
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut->shares_storage_with(data->data));
  EXPECT_EQ(cut->size(), 50u);
  // So are the bytes the data tasks handed out, whichever task downloaded the block.
  for (size_t i : {0, 2, 3}) EXPECT_TRUE(views[i].shares_storage_with(data->data)) << i;
  EXPECT_FALSE(views[1].shares_storage_with(data->data));
}

// A range that starts inside a chunk: the first term skips into its chunk and is that much
// shorter; a last term reaching past the range end is cut to it.
TEST_F(FileTermTest, FirstTermSkipsIntoItsChunkAndLastTermIsCutToTheRange) {
  auto vorb = client_->add_vorb({10, 10, 10, 10});
  auto other = client_->add_vorb({10, 10});
  auto file = client_->add_file({{vorb, 0, 4}, {other, 0, 2}});
  auto all = client_->file_bytes(file);
  struct Case {
    FileRange range;
    std::vector<FileRange> terms;
  };
  const Case cases[] = {
      {{15, 45}, {{15, 40}, {40, 45}}},
      {{0, 60}, {{0, 40}, {40, 60}}},
      {{39, 41}, {{39, 40}, {40, 41}}},
      {{12, 18}, {{12, 18}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.debug());
    FileTermBlock got = block(file, c.range);
    ASSERT_EQ(got.terms.size(), c.terms.size());
    std::vector<uint8_t> rebuilt;
    for (size_t i = 0; i < got.terms.size(); ++i) {
      EXPECT_EQ(got.terms[i].byte_range, c.terms[i]);
      EXPECT_EQ(got.terms[i].skip, i == 0 ? c.range.start % 10 : 0);
      auto bytes = fetch(got.terms[i]);
      ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
      rebuilt.insert(rebuilt.end(), bytes->begin(), bytes->end());
    }
    EXPECT_EQ(got.covered, c.range);
    EXPECT_EQ(rebuilt,
              std::vector<uint8_t>(all.begin() + c.range.start, all.begin() + c.range.end));
  }
}

// With multi-range fetching one vorb block covers every range of a fetch entry: one URL entry
// with several byte ranges, chunk ranges with gaps, chunk positions that skip the gaps.
TEST_F(FileTermTest, MultirangeBlockCoversAllRangesOfAFetchEntry) {
  auto vorb = client_->add_vorb({5, 6, 7, 8, 9, 10});
  auto file = client_->add_file({{vorb, 0, 2}, {vorb, 4, 6}, {vorb, 1, 2}});
  client_->group_fetch_entries(true);
  auto expected = client_->file_bytes(file);

  FileTermBlock got = block(file, FileRange{0, expected.size()}, /*multirange=*/true);
  ASSERT_EQ(got.terms.size(), 3u);
  const auto& shared = got.terms[0].vorb_block;
  EXPECT_EQ(got.terms[1].vorb_block, shared);
  EXPECT_EQ(got.terms[2].vorb_block, shared);
  EXPECT_EQ(shared->chunk_ranges(), (std::vector<ChunkRange>{{0, 2}, {4, 6}}));
  EXPECT_EQ(got.terms[1].chunk_position, 2u);
  EXPECT_EQ(got.terms[2].chunk_position, 1u);
  EXPECT_EQ(shared->size(), std::optional<uint64_t>(30));
  auto entry = got.terms[0].urls->get(0);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->first.ranges, (std::vector<HttpRange>{{0, 10}, {26, 44}}));
  EXPECT_EQ(got.transfer_bytes, 30u);

  std::vector<uint8_t> rebuilt;
  for (const FileTerm& term : got.terms) {
    auto bytes = fetch(term);
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    rebuilt.insert(rebuilt.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(rebuilt, expected);
  EXPECT_EQ(client_->downloads().size(), 1u);

  // Without multi-range fetching the same answer gives one block per range.
  FileTermBlock single = block(file, FileRange{0, expected.size()});
  EXPECT_NE(single.terms[0].vorb_block, single.terms[1].vorb_block);
  EXPECT_EQ(single.terms[0].vorb_block, single.terms[2].vorb_block);
  EXPECT_EQ(single.terms[0].urls->url_count(), 2u);
}

TEST(VorbBlockSizeTest, SizeIsKnownOnlyWhenReferencesReachTheLastChunk) {
  struct Case {
    const char* name;
    std::vector<ChunkRange> ranges;
    std::vector<VorbReference> references;  // sorted by chunk start
    std::optional<uint64_t> size;
  };
  const Case cases[] = {
      {"no chunk ranges", {}, {}, 0},
      {"one reference over all", {{2, 6}}, {{2, 6, 40}}, 40},
      {"chained references", {{0, 4}}, {{0, 1, 5}, {1, 4, 15}}, 20},
      {"overlapping references", {{0, 4}}, {{0, 2, 8}, {0, 4, 20}, {2, 4, 12}}, 20},
      {"a reference starting unreachable", {{0, 4}}, {{0, 1, 5}, {2, 4, 15}}, std::nullopt},
      {"no reference from the first chunk", {{0, 4}}, {{1, 4, 15}}, std::nullopt},
      {"gap bridged", {{0, 2}, {5, 7}}, {{0, 2, 10}, {5, 7, 12}}, 22},
      {"gap not bridged", {{0, 2}, {5, 7}}, {{0, 2, 10}, {6, 7, 12}}, std::nullopt},
      {"last range not reached", {{0, 2}, {5, 7}}, {{0, 2, 10}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VorbBlock::determine_size_if_possible(c.ranges, c.references), c.size);
  }
}

TEST(ChunkOffsetsTest, EachChunkGetsItsStartAndShortOffsetsFail) {
  auto built = build_chunk_offsets({{3, 5}, {8, 9}}, {0, 10, 25, 31});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built, (std::vector<std::pair<uint32_t, uint64_t>>{{3, 0}, {4, 10}, {8, 25}}));

  auto short_list = build_chunk_offsets({{3, 5}, {8, 9}}, {0, 10});
  ASSERT_FALSE(short_list.ok());
  EXPECT_NE(short_list.error().get_if<FileReconstructionError::CorruptedReconstruction>(), nullptr);
}

// The answer must hold exactly the chunks asked for: n chunks give n + 1 offsets. A list one
// entry short lacks the last chunk; a longer list comes from an answer with other chunks (a
// store that ignored the range and sent the whole object), whose offsets would be paired with
// the wrong chunk indices.
TEST(ChunkOffsetsTest, OnlyExactlyTheAskedChunksAreAccepted) {
  const std::vector<api::ChunkRange> ranges = {{3, 5}, {8, 9}};  // three chunks
  struct Case {
    const char* name;
    std::vector<uint32_t> offsets;
    bool ok;
  };
  const Case cases[] = {
      {"three chunks", {0, 10, 25, 31}, true},
      {"two chunks", {0, 10, 25}, false},
      {"four chunks", {0, 10, 25, 31, 40}, false},
      {"the whole object", {0, 7, 10, 25, 31, 40, 52, 60, 71, 80}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_chunk_offsets(ranges, c.offsets);
    EXPECT_EQ(built.ok(), c.ok);
    if (!built.ok()) {
      EXPECT_NE(built.error().get_if<FileReconstructionError::CorruptedReconstruction>(), nullptr);
    }
  }
  // No chunks asked: only the leading 0.
  EXPECT_TRUE(build_chunk_offsets({}, {0}).ok());
  EXPECT_FALSE(build_chunk_offsets({}, {0, 5}).ok());
}

// Answers that do not hold together fail the term block with their texts.
TEST_F(FileTermTest, InconsistentAnswersAreCorruptedReconstructions) {
  auto vorb = core::compute_data_hash("some vorb");
  auto missing = core::compute_data_hash("missing vorb");
  const std::string url = "http://127.0.0.1/vorb/" + vorb.hex() + "?gen=0";
  struct Case {
    const char* name;
    api::QueryReconstructionResponseV2 answer;
    std::string text;
  };
  std::vector<Case> cases;
  {
    api::QueryReconstructionResponseV2 a;
    a.terms = {{{missing}, 10, {0, 1}}};
    a.vorbs[vorb] = {{url, {{{0, 1}, {0, 9}}}}};
    cases.push_back(
        {"vorb not in the answer", a,
         "Corrupted Reconstruction: Vorb info not found for vorb hash " + missing.hex()});
  }
  {
    api::QueryReconstructionResponseV2 a;
    a.terms = {{{vorb}, 10, {0, 1}}, {{vorb}, 30, {2, 5}}};
    a.vorbs[vorb] = {{url, {{{0, 1}, {0, 9}}}}, {url, {{{2, 4}, {20, 39}}}}};
    cases.push_back({"no descriptor holds the term", a,
                     "Corrupted Reconstruction: No vorb fetch entry found for file term 1 in vorb "
                     "info for vorb hash " +
                         vorb.hex()});
  }
  {
    // Two descriptors start at chunk 0; the second term lands in the block of the first.
    api::QueryReconstructionResponseV2 a;
    a.terms = {{{vorb}, 20, {0, 2}}, {{vorb}, 10, {6, 8}}};
    a.vorbs[vorb] = {{url, {{{0, 5}, {0, 49}}}}, {url, {{{0, 10}, {0, 99}}}}};
    cases.push_back({"chunk start outside the block", a,
                     "Corrupted Reconstruction: chunk_start 6 not found in chunk_ranges "
                     "[Range { start: 0, end: 5 }] for file term 1"});
  }
  {
    api::QueryReconstructionResponseV2 a;
    a.offset_into_first_range = 11;
    a.terms = {{{vorb}, 10, {0, 1}}};
    a.vorbs[vorb] = {{url, {{{0, 1}, {0, 9}}}}};
    cases.push_back({"skip beyond the first term", a,
                     "Corrupted Reconstruction: offset_into_first_range 11 exceeds the first "
                     "term's unpacked_length 10"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->script_reconstruction([&](const core::DataHash&, std::optional<FileRange>) {
      return api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>(c.answer);
    });
    auto built = retrieve_file_term_block(*client_, false, core::DataHash(), FileRange{0, 100});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().to_string(), c.text);
  }
}

TEST_F(FileTermTest, QueryErrorsAndEmptyAnswers) {
  auto vorb = client_->add_vorb({10});
  auto file = client_->add_file({{vorb, 0, 1}});
  // Past the end of the file the CAS has nothing to reconstruct.
  auto past = retrieve_file_term_block(*client_, false, file, FileRange{10, 20});
  ASSERT_TRUE(past.ok());
  EXPECT_FALSE(past->has_value());

  client_->fail_reconstruction_at(0);
  auto failed = retrieve_file_term_block(*client_, false, file, FileRange{0, 10});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().get_if<FileReconstructionError::CasClient>(), nullptr);
  EXPECT_EQ(
      failed.error().to_string(),
      "CAS Client Error: " + api::ClientError::other("reconstruction refused at 0").to_string());
}

// A failed download leaves the block empty, and the next term that needs it downloads again.
TEST_F(FileTermTest, FailedDownloadIsRetriedByTheNextTerm) {
  auto vorb = client_->add_vorb({10, 10});
  auto file = client_->add_file({{vorb, 0, 2}});
  FileTermBlock got = block(file, FileRange{0, 20});
  ASSERT_EQ(got.terms.size(), 1u);

  client_->fail_downloads(1);
  auto first = fetch(got.terms[0]);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().get_if<FileReconstructionError::CasClient>(), nullptr);
  EXPECT_EQ(got.terms[0].vorb_block->data_if_present(), nullptr);

  auto second = fetch(got.terms[0]);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(std::vector<uint8_t>(second->begin(), second->end()), client_->file_bytes(file));
  EXPECT_EQ(client_->permits_alive(), 0);
}

// A vorb block charged whole gives its budget back with the last reference to its decoded bytes,
// whoever holds it (a term's view, the block's data, the block itself), not before; a failed
// download leaves it with the block for the download that succeeds, and a block never filled
// gives it back when it goes.
TEST_F(FileTermTest, ABlocksBudgetComesBackWithTheLastReferenceToItsBytes) {
  auto vorb = client_->add_vorb({10, 20, 30});
  auto file = client_->add_file({{vorb, 0, 3}});
  enum Holder { kView, kData, kBlock };
  struct Case {
    const char* name;
    bool downloaded;
    Holder last;  // the holder that lets go last
  };
  const Case cases[] = {
      {"a term's view of the bytes", true, kView},
      {"the block's data", true, kData},
      {"the block, which holds its data", true, kBlock},
      {"a block never downloaded", false, kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto semaphore = utils::AdjustableSemaphore::create(100, 100, 100);
    FileTermBlock got = block(file, FileRange{0, 60});
    ASSERT_EQ(got.terms.size(), 1u);
    const FileTerm& term = got.terms[0];
    auto permit = semaphore->acquire_many(60);
    ASSERT_TRUE(permit.ok());
    term.vorb_block->hold_budget(std::move(permit).value());

    std::shared_ptr<const VorbBlockData> data;
    std::optional<TermBytes> view;
    if (c.downloaded) {
      client_->fail_downloads(1);
      ASSERT_FALSE(term.vorb_block->retrieve_data(download(), term.urls).ok());
      EXPECT_EQ(semaphore->active_permits(), 60u);
      auto retrieved = term.vorb_block->retrieve_data(download(), term.urls);
      ASSERT_TRUE(retrieved.ok()) << retrieved.error().to_string();
      data = std::move(retrieved).value();
      auto cut = term.extract_bytes(*data);
      ASSERT_TRUE(cut.ok()) << cut.error().to_string();
      view = std::move(cut).value();
      EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), client_->file_bytes(file));
      EXPECT_EQ(client_->live_bytes(), 60u);
    }
    std::shared_ptr<VorbBlock> vorb_block = term.vorb_block;
    got.terms.clear();
    auto let_go = [&](Holder holder) {
      if (holder == kView) view.reset();
      if (holder == kData) data.reset();
      if (holder == kBlock) vorb_block.reset();
    };
    for (Holder holder : {kView, kData, kBlock}) {
      if (holder == c.last) continue;
      let_go(holder);
      EXPECT_EQ(semaphore->active_permits(), 60u) << "after holder " << holder << " let go";
    }
    let_go(c.last);
    EXPECT_EQ(semaphore->active_permits(), 0u);
    EXPECT_EQ(client_->live_bytes(), 0u);
  }
}

// Terms that need a block whose download is under way wait for that download: one that stops
// waiting gives up alone, without ending the download, and the terms after it are cut from the
// same data, views of one buffer, without a download of their own.
TEST_F(FileTermTest, TermsWaitingForOneBlockShareItsDownloadAndItsBuffer) {
  auto vorb = client_->add_vorb({10, 20, 30});
  auto file = client_->add_file({{vorb, 0, 3}, {vorb, 1, 3}, {vorb, 0, 3}});
  auto expected = client_->file_bytes(file);
  FileTermBlock got = block(file, FileRange{0, expected.size()});
  ASSERT_EQ(got.terms.size(), 3u);
  ASSERT_EQ(got.terms[1].vorb_block, got.terms[0].vorb_block);
  ASSERT_EQ(got.terms[2].vorb_block, got.terms[0].vorb_block);

  client_->hold_downloads();
  TermDataSource first = got.terms[0].get_data_task(*runtime_, download());
  ASSERT_TRUE(eventually([&] { return client_->downloads_started() == 1; }));
  TermDataSource second = got.terms[1].get_data_task(*runtime_, download());
  std::stop_source gave_up;
  gave_up.request_stop();
  auto stopped = second(gave_up.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(),
            FileReconstructionError(runtime::JoinError::cancelled()).to_string());
  TermDataSource third = got.terms[2].get_data_task(*runtime_, download());
  client_->open_downloads();

  std::vector<uint8_t> rebuilt;
  std::vector<TermBytes> views;
  for (auto* source : {&first, &third}) {
    auto bytes = (*source)({});
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    views.push_back(std::move(bytes).value());
  }
  auto again = got.terms[1].get_data_task(*runtime_, download())({});
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  rebuilt.insert(rebuilt.end(), views[0].begin(), views[0].end());
  rebuilt.insert(rebuilt.end(), again->begin(), again->end());
  rebuilt.insert(rebuilt.end(), views[1].begin(), views[1].end());
  EXPECT_EQ(rebuilt, expected);
  EXPECT_EQ(client_->downloads().size(), 1u);
  EXPECT_TRUE(views[0].shares_storage_with(views[1]));
  EXPECT_TRUE(again->shares_storage_with(views[0]));
  EXPECT_EQ(client_->permits_alive(), 0);
}

// Data the download hands back that does not reach as far as the term fails the term.
TEST_F(FileTermTest, TermOutsideItsBlockDataFails) {
  auto vorb = client_->add_vorb({10, 10});
  auto file = client_->add_file({{vorb, 0, 2}});
  FileTermBlock got = block(file, FileRange{0, 20});
  ASSERT_EQ(got.terms.size(), 1u);
  VorbBlockData short_data{{{0, 0}, {1, 10}}, api::SharedBytes(std::vector<uint8_t>(15))};
  auto cut = got.terms[0].extract_bytes(short_data);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(),
            "Corrupted Reconstruction: term bytes [0, 20) fall outside the 15 bytes of vorb " +
                vorb.hex() + " data");
  VorbBlockData no_offsets{{}, api::SharedBytes(std::vector<uint8_t>(20))};
  EXPECT_FALSE(got.terms[0].extract_bytes(no_offsets).ok());
}

// The term-data task of a run that is over starts no download, and a download under way asks
// for no further attempt: neither a new URL nor a refresh of an expired one.
TEST_F(FileTermTest, TermDataOfACancelledRunDownloadsNothingMore) {
  auto vorb = client_->add_vorb({10, 10, 10});
  auto file = client_->add_file({{vorb, 0, 3}});
  FileTermBlock got = block(file, FileRange{0, 30});
  std::stop_source run;
  run.request_stop();
  VorbDownload cancelled{.client = client_,
                         .multirange = false,
                         .progress = nullptr,
                         .stop = run.get_token(),
                         .on_failure = {},
                         .writer = nullptr};
  auto bytes = got.terms[0].get_data_task(*runtime_, cancelled)({});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(client_->downloads_started(), 0);
  EXPECT_EQ(got.terms[0].vorb_block->data_if_present(), nullptr);

  client_->expire_urls();
  VorbURLProvider provider(client_, false, got.terms[0].urls, 0, run.get_token());
  EXPECT_FALSE(provider.retrieve_url().ok());
  EXPECT_FALSE(provider.refresh_url().ok());
  EXPECT_EQ(client_->reconstruction_queries().size(), 1u);
}

// An expired URL is renewed by asking for the term block again; the download then succeeds.
TEST_F(FileTermTest, ExpiredUrlIsRefreshedByRequeryingTheBlock) {
  auto vorb = client_->add_vorb({10, 10, 10});
  auto file = client_->add_file({{vorb, 0, 3}});
  FileTermBlock got = block(file, FileRange{0, 30});
  auto version = got.terms[0].urls->version();
  client_->expire_urls();

  auto bytes = fetch(got.terms[0]);
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), client_->file_bytes(file));
  EXPECT_EQ(client_->refused_urls(), 1);
  auto queries = client_->reconstruction_queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1], queries[0]);
  EXPECT_NE(got.terms[0].urls->version(), version);
  EXPECT_EQ(got.terms[0].urls->get(0)->first.url, client_->url_for(vorb));
}

// Two providers of one term block asking for a refresh: the first renews, the second finds the
// version moved and asks nothing.
TEST_F(FileTermTest, SecondRefreshOfOneTermBlockIsSkipped) {
  auto vorb = client_->add_vorb({10, 10});
  auto file = client_->add_file({{vorb, 0, 1}, {vorb, 1, 2}});
  client_->group_fetch_entries(false);
  FileTermBlock got = block(file, FileRange{0, 20});
  ASSERT_EQ(got.terms.size(), 2u);
  VorbURLProvider a(client_, false, got.terms[0].urls, 0);
  VorbURLProvider b(client_, false, got.terms[1].urls, got.terms[1].vorb_block->url_index());
  ASSERT_TRUE(a.retrieve_url().ok());
  ASSERT_TRUE(b.retrieve_url().ok());
  client_->expire_urls();

  ASSERT_TRUE(a.refresh_url().ok());
  ASSERT_TRUE(b.refresh_url().ok());
  EXPECT_EQ(client_->reconstruction_queries().size(), 2u);
  auto renewed = b.retrieve_url();
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed->first, client_->url_for(vorb));
}

// A refresh whose answer does not match the term block fails and keeps the URL list.
TEST_F(FileTermTest, RefreshWithAMismatchedAnswerFailsAndKeepsTheUrls) {
  auto vorb = client_->add_vorb({10, 10});
  auto file = client_->add_file({{vorb, 0, 2}});
  FileTermBlock got = block(file, FileRange{0, 20});
  auto before = got.terms[0].urls->get(0);
  ASSERT_TRUE(before.has_value());

  struct Case {
    const char* name;
    FakeCasClient::Reconstruction answer;
    std::string text;
  };
  using Answer = api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>;
  const Case cases[] = {
      {"no answer",
       [](const core::DataHash&, std::optional<FileRange>) {
         return Answer(std::optional<api::QueryReconstructionResponseV2>());
       },
       "On URL refresh, the returned reconstruction was None."},
      {"another range",
       [&](const core::DataHash& f, std::optional<FileRange>) {
         return Answer(client_->compute_reconstruction(f, FileRange{0, 10}));
       },
       "On URL refresh, the returned reconstruction range differs from expected."},
      {"no terms",
       [](const core::DataHash&, std::optional<FileRange>) {
         return Answer(std::optional<api::QueryReconstructionResponseV2>(
             api::QueryReconstructionResponseV2{}));
       },
       "On URL refresh, the returned reconstruction range differs from expected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->script_reconstruction(c.answer);
    VorbURLProvider provider(client_, false, got.terms[0].urls, 0);
    auto refreshed = provider.refresh_url();
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error().to_string(),
              api::ClientError::other("Corrupted Reconstruction: " + c.text).to_string());
    auto after = got.terms[0].urls->get(0);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->first, before->first);
    EXPECT_EQ(after->second, before->second);
  }
}

// An answer whose term or fetch entry has an empty range does not hold together: a term of
// [5, 5) would read a whole chunk that is not its own.
TEST_F(FileTermTest, EmptyTermAndDescriptorRangesAreCorrupted) {
  auto vorb = client_->add_vorb({10, 10, 10, 10, 10, 10});
  auto file = client_->add_file({{vorb, 0, 6}});
  using Response = api::QueryReconstructionResponseV2;
  struct Case {
    const char* name;
    std::function<void(Response&)> spoil;
  };
  const Case cases[] = {
      {"term start equals end",
       [](Response& r) {
         r.terms[0].range = ChunkRange{5, 5};
       }},
      {"term start past end",
       [](Response& r) {
         r.terms[0].range = ChunkRange{5, 2};
       }},
      {"descriptor chunks empty",
       [](Response& r) {
         for (auto& [hash, fetches] : r.vorbs) {
           fetches[0].ranges[0].chunks.end = fetches[0].ranges[0].chunks.start;
         }
       }},
      {"descriptor bytes reversed",
       [](Response& r) {
         for (auto& [hash, fetches] : r.vorbs) {
           fetches[0].ranges[0].bytes = HttpRange{9, 3};
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client_->compute_reconstruction(file, FileRange{0, 60});
    ASSERT_TRUE(answer.has_value());
    c.spoil(*answer);
    client_->script_reconstruction([answer](const core::DataHash&, std::optional<FileRange>) {
      return api::ClientResult<std::optional<Response>>(answer);
    });
    auto built = query_term_block_parts(*client_, false, file, FileRange{0, 60});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().to_string().rfind("Corrupted Reconstruction: ", 0), 0u)
        << built.error().to_string();
  }
}

// A refresh that lists the same vorbs and ranges in another order: every vorb block keeps
// reading its own vorb, whatever the order of the new fetch entries.
TEST_F(FileTermTest, RefreshMatchesEachBlockToTheEntryOfItsOwnVorbAndRanges) {
  auto first = client_->add_vorb({10});
  auto second = client_->add_vorb({10});
  auto file = client_->add_file({{first, 0, 1}, {second, 0, 1}});
  auto swapped = client_->add_file({{second, 0, 1}, {first, 0, 1}});
  const std::vector<uint8_t> expected = client_->file_bytes(file);
  ASSERT_NE(expected, client_->file_bytes(swapped));
  FileTermBlock got = block(file, FileRange{0, 20});
  ASSERT_EQ(got.terms.size(), 2u);

  client_->expire_urls();
  using Answer = api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>;
  client_->script_reconstruction([&](const core::DataHash&, std::optional<FileRange> range) {
    return Answer(client_->compute_reconstruction(swapped, range));
  });
  std::vector<uint8_t> rebuilt;
  for (const FileTerm& term : got.terms) {
    auto bytes = fetch(term);
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    rebuilt.insert(rebuilt.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(rebuilt, expected);
  EXPECT_EQ(got.terms[0].urls->get(got.terms[0].vorb_block->url_index())->first.url,
            client_->url_for(first));
  EXPECT_EQ(got.terms[1].urls->get(got.terms[1].vorb_block->url_index())->first.url,
            client_->url_for(second));
}

// Existing vorb blocks keep their URL index across a refresh: an answer that splits the same
// bytes into fewer fetch entries would leave some of them without a URL, so it is refused and
// the URLs stay as they were.
TEST_F(FileTermTest, RefreshWithFewerFetchEntriesFailsAndKeepsTheUrls) {
  auto left = client_->add_vorb({10});
  auto right = client_->add_vorb({10});
  auto file = client_->add_file({{left, 0, 1}, {right, 0, 1}});
  FileTermBlock got = block(file, FileRange{0, 20});
  ASSERT_EQ(got.terms.size(), 2u);
  ASSERT_EQ(got.terms[1].urls->url_count(), 2u);
  auto before = got.terms[1].urls->get(1);
  ASSERT_TRUE(before.has_value());

  // The same 20 bytes, now from one vorb: one fetch entry.
  auto merged = client_->add_file({{client_->add_vorb({10, 10}), 0, 2}});
  using Answer = api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>;
  client_->script_reconstruction([&](const core::DataHash&, std::optional<FileRange> range) {
    return Answer(client_->compute_reconstruction(merged, range));
  });
  VorbURLProvider provider(client_, false, got.terms[1].urls, 1);
  auto refreshed = provider.refresh_url();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_NE(refreshed.error().to_string().find("Corrupted Reconstruction: On URL refresh"),
            std::string::npos)
      << refreshed.error().to_string();

  auto after = got.terms[1].urls->get(1);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->first, before->first);
  EXPECT_EQ(after->second, before->second);
  auto url = provider.retrieve_url();
  ASSERT_TRUE(url.ok()) << url.error().to_string();
  EXPECT_EQ(url->first, before->first.url);
}

}  // namespace
}  // namespace vek::data
