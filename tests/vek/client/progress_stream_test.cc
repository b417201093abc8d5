/*
 * Checks the two streams that count bytes as a transfer body passes through them. The download
 * stream wraps a scripted body and passes each step on, reporting received chunks; the upload
 * stream cuts a shared buffer into blocks and reports as it hands them out. Both go through a
 * reporter that calls up to two callbacks, which the fixture records in one list so that order and
 * numbers can be compared exactly.
 */
#include "vek/client/progress_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace vek::client {
namespace {

using Call = std::tuple<std::string, uint64_t, uint64_t, uint64_t>;  // who, delta, completed, total

class ProgressStreamTest : public ::testing::Test {
 protected:
  ProgressCallback recorder(std::string who) {
    return std::make_shared<const std::function<void(uint64_t, uint64_t, uint64_t)>>(
        [this, who](uint64_t delta, uint64_t completed, uint64_t total) {
          calls_.emplace_back(who, delta, completed, total);
        });
  }
  StreamProgressReporter reporter(uint64_t total) {
    return StreamProgressReporter(total, recorder("progress"), recorder("partial"));
  }
  // A body that yields `steps` in order, then the end.
  static DownloadProgressStream::Inner body(std::vector<http::BodyRead> steps) {
    // The queue is shared so that copies of the closure go on with the same script instead of each
    // starting over.
    auto queue = std::make_shared<std::deque<http::BodyRead>>(steps.begin(), steps.end());
    return [queue] {
      if (queue->empty()) return http::BodyRead{http::BodyRead::Status::End, "", std::nullopt};
      http::BodyRead step = std::move(queue->front());
      queue->pop_front();
      return step;
    };
  }
  static http::BodyRead chunk(std::string bytes) {
    return {http::BodyRead::Status::Chunk, std::move(bytes), std::nullopt};
  }

  std::vector<Call> calls_;
};

// Both streams take copies of one reporter, and the copies share the furthest point. The first
// reaches 10 and fails. The second passes 5 and 10 silently, then reaches 15 and reports 15 - 10 =
// 5 new bytes.
TEST_F(ProgressStreamTest, RetriedDownloadReportsOnlyBytesBeyondTheFurthestPoint) {
  StreamProgressReporter shared = reporter(15);
  http::BodyRead failed{http::BodyRead::Status::Failed, "", std::nullopt};
  DownloadProgressStream first(body({chunk("0123456789"), failed}), shared);
  EXPECT_EQ(first.try_poll_next().bytes, "0123456789");
  EXPECT_EQ(first.try_poll_next().status, http::BodyRead::Status::Failed);

  DownloadProgressStream second(body({chunk("01234"), chunk("56789"), chunk("abcde")}), shared);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(second.try_poll_next().status, http::BodyRead::Status::Chunk);
  EXPECT_EQ(second.try_poll_next().status, http::BodyRead::Status::End);
  EXPECT_EQ(second.received(), 15u);
  EXPECT_EQ(calls_, (std::vector<Call>{{"progress", 10, 10, 15},
                                       {"partial", 10, 10, 15},
                                       {"progress", 5, 15, 15},
                                       {"partial", 5, 15, 15}}));
  EXPECT_EQ(shared.reported(), 15u);
}

// Six bytes arrive for an expected 4, so the total is raised to 6 and completed does not exceed
// it. A missing partial callback is simply skipped.
TEST_F(ProgressStreamTest, ChunkBeyondTotalReportsReceivedAsTotal) {
  StreamProgressReporter r(4, recorder("progress"), nullptr);
  DownloadProgressStream s(body({chunk("abcdef")}), r);
  EXPECT_EQ(s.try_poll_next().bytes, "abcdef");
  EXPECT_EQ(calls_, (std::vector<Call>{{"progress", 6, 6, 6}}));
}

TEST_F(ProgressStreamTest, DownloadPassesOtherStepsThroughUnreported) {
  http::BodyRead timed_out{http::BodyRead::Status::TimedOut, "", std::nullopt};
  http::BodyRead failed{http::BodyRead::Status::Failed, "", http::TransportError{}};
  DownloadProgressStream s(body({chunk("ab"), timed_out, failed}), reporter(2));
  s.try_poll_next();
  EXPECT_EQ(s.try_poll_next().status, http::BodyRead::Status::TimedOut);
  http::BodyRead step = s.try_poll_next();
  EXPECT_EQ(step.status, http::BodyRead::Status::Failed);
  EXPECT_TRUE(step.error.has_value());
  EXPECT_EQ(calls_.size(), 2u);  // the chunk only, to both callbacks
}

TEST_F(ProgressStreamTest, UploadHandsOutSharedBlocksAndReportsAllButTheLast) {
  struct Case {
    size_t size;
    uint64_t block;
    std::vector<size_t> blocks;
    std::vector<Call> calls;
  };
  // With 10 bytes in blocks of 4, the slices are 4, 4 and 2 long and the reports stop at 8; the
  // last block goes out without one. An empty body yields no block and no report.
  const std::vector<Case> cases = {
      {1'048'576, 524'288, {524'288, 524'288}, {{"progress", 524'288, 524'288, 1'048'576}}},
      {10, 4, {4, 4, 2}, {{"progress", 4, 4, 10}, {"progress", 4, 8, 10}}},
      {0, 4, {}, {}},
  };
  for (const Case& k : cases) {
    calls_.clear();
    auto data = std::make_shared<const std::string>(k.size, 'x');
    auto s = UploadProgressStream::create(
        data, StreamProgressReporter(k.size, recorder("progress"), nullptr), k.block);
    ASSERT_TRUE(s.ok());
    std::vector<size_t> blocks;
    size_t offset = 0;
    // Bounds the loop, so a stream that never ends fails the comparison instead of hanging the
    // test.
    for (int guard = 0; guard < 10; ++guard) {
      auto slice = s.value().try_poll_next();
      if (!slice) break;
      EXPECT_EQ(slice->view().data(), data->data() + offset);  // a slice, not a copy
      EXPECT_EQ(slice->offset, offset);
      offset += slice->length;
      blocks.push_back(slice->length);
    }
    EXPECT_EQ(blocks, k.blocks) << k.size;
    EXPECT_EQ(calls_, k.calls) << k.size;
    EXPECT_FALSE(s.value().try_poll_next());
  }
}

TEST_F(ProgressStreamTest, UploadOfSharedBytesSlicesThemAndKeepsThemAlive) {
  std::optional<UploadProgressStream> s;
  const std::uint8_t* storage = nullptr;
  {
    // The handle dies with this scope, so only the stream can keep the storage alive for the reads
    // that follow.
    api::SharedBytes bytes = api::SharedBytes::copy_of("abcdefg");
    storage = bytes.data();
    auto made = UploadProgressStream::create(bytes, reporter(7), 3);
    ASSERT_TRUE(made.ok());
    s.emplace(std::move(made).value());
  }
  std::string read;
  while (auto slice = s->try_poll_next()) {
    // Slices of 3, 3 and 1 bytes must start at offsets 0, 3 and 6; read.size() is that offset
    // until the slice is appended.
    EXPECT_EQ(slice->view().data(), reinterpret_cast<const char*>(storage) + read.size());
    read += slice->view();
  }
  EXPECT_EQ(read, "abcdefg");
  EXPECT_FALSE(UploadProgressStream::create(api::SharedBytes::copy_of("ab"), reporter(2), 0).ok());
}

// Blocks of zero bytes would never advance through the data, so creation refuses them.
TEST_F(ProgressStreamTest, UploadRefusesBlockSizeZero) {
  auto s = UploadProgressStream::create(std::make_shared<const std::string>("ab"), reporter(2), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "upload reporting block size must be positive");
}

}  // namespace
}  // namespace vek::client
