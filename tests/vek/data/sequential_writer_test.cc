// The ordered per-file writer: terms land in queue order whatever order their data arrive in,
// permits go back as soon as a term is on disk, and failures or cancellation never end in a
// file reported as done.
#include "vek/data/sequential_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "vek/runtime/config/vek_config.h"

namespace vek::data {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;

using WriterTestBytes = std::vector<uint8_t>;

// A data source the test releases by hand; it gives up when the run is cancelled.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  void open(WriterTestBytes bytes) { open_view(TermBytes(std::move(bytes))); }
  void open_view(TermBytes bytes) {
    {
      std::lock_guard lock(mu_);
      bytes_ = std::move(bytes);
    }
    cv_.notify_all();
  }
  bool saw_stop() const { return saw_stop_.load(); }
  std::function<bool()> ready() {
    return [self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      return self->bytes_.has_value();
    };
  }

  TermDataSource source() {
    return [self = shared_from_this()](
               std::stop_token stop) -> common::Result<TermBytes, FileReconstructionError> {
      std::unique_lock lock(self->mu_);
      self->cv_.wait_for(lock, stop, kWait, [&] { return self->bytes_.has_value(); });
      if (!self->bytes_) {
        self->saw_stop_ = stop.stop_requested();
        return common::err(FileReconstructionError::internal("data source stopped"));
      }
      return std::move(*self->bytes_);
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<TermBytes> bytes_;
  std::atomic<bool> saw_stop_{false};
};

TermDataSource ready(WriterTestBytes data) {
  return
      [bytes = TermBytes(std::move(data))](
          std::stop_token) -> common::Result<TermBytes, FileReconstructionError> { return bytes; };
}

// A disk that takes at most `per_call` bytes a call and fails with ENOSPC past `capacity`.
class FakeDisk final : public WriteTarget {
 public:
  FakeDisk(std::shared_ptr<std::vector<uint8_t>> sink, size_t capacity, size_t per_call)
      : sink_(std::move(sink)), capacity_(capacity), per_call_(per_call) {}

  common::Result<size_t, core::IoError> write(const uint8_t* data, size_t len) override {
    size_t room = capacity_ - sink_->size();
    if (room == 0) return common::err(core::IoError::from_errno(ENOSPC));
    size_t n = std::min({len, room, per_call_});
    sink_->insert(sink_->end(), data, data + n);
    return n;
  }
  common::Result<size_t, core::IoError> write_vectored(const struct iovec* buffers,
                                                       int count) override {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
      size_t left = buffers[i].iov_len;
      auto* data = static_cast<const uint8_t*>(buffers[i].iov_base);
      while (left > 0) {
        if (total == per_call_) return total;
        auto n = write(data, std::min(left, per_call_ - total));
        if (!n.ok()) {
          if (total > 0) return total;
          return common::err(std::move(n).error());
        }
        total += *n;
        data += *n;
        left -= *n;
      }
    }
    return total;
  }

 private:
  std::shared_ptr<std::vector<uint8_t>> sink_;
  size_t capacity_;
  size_t per_call_;
};

WriterTestBytes pattern(size_t len, uint8_t seed) {
  WriterTestBytes bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return bytes;
}

using test_support::eventually;

// How the writer loops (a write per term, or vectored writes), and how its terms come: each
// from a task of its own running its source, or as pending data the writer thread takes.
struct WriterMode {
  bool vectored = false;
  bool pending = false;
};

class SequentialWriterTest : public ::testing::TestWithParam<WriterMode> {
 protected:
  void SetUp() override {
    auto runtime = runtime::VekRuntime::create(config::VekConfig{});
    ASSERT_TRUE(runtime.ok());
    context_ = runtime::VekContext::create(config::VekConfig{}, *runtime);
    dir_ = fs::temp_directory_path() /
           ("vek_writer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "out.bin";
    group_ = GroupProgress::with_speed_config(10s, 4);
    progress_ = group_->new_item(utils::UniqueId::next(), path_.string());
    run_state_ = std::make_shared<RunState>(std::stop_source(), core::DataHash(), progress_);
    semaphore_ = utils::AdjustableSemaphore::create(1'000'000, 1'000'000, 1'000'000);
  }
  void TearDown() override {
    writer_.reset();
    fs::remove_all(dir_);
  }

  bool vectored() const { return GetParam().vectored; }
  bool pending() const { return GetParam().pending; }

  // Queues a term the way the test's mode says.
  common::Result<void, FileReconstructionError> queue(
      uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
      TermDataSource source, std::function<bool()> ready = [] { return true; }) {
    if (pending()) {
      return writer_->set_next_term_pending_data(
          start, end, std::move(permit), PendingTermData{std::move(ready), std::move(source)});
    }
    return writer_->set_next_term_data_source(start, end, std::move(permit), std::move(source));
  }
  common::Result<void, FileReconstructionError> queue(
      uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
      const std::shared_ptr<Gate>& gate) {
    return queue(start, end, std::move(permit), gate->source(), gate->ready());
  }

  void open_file_writer() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    writer_ = SequentialWriter::create(context_, std::make_unique<FdWriteTarget>(fd), vectored(),
                                       run_state_);
  }
  void open_writer_on(std::unique_ptr<WriteTarget> target) {
    writer_ = SequentialWriter::create(context_, std::move(target), vectored(), run_state_);
  }

  std::optional<utils::AdjustableSemaphorePermit> permit(uint64_t n) {
    auto p = semaphore_->acquire_many(n);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }

  WriterTestBytes file_bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return WriterTestBytes(std::istreambuf_iterator<char>(in), {});
  }

  // After the disk filled at 15 bytes: the first term counts, the second at most up to the
  // bytes that reached the disk, the third never.
  void expect_counted_only_what_fitted() {
    EXPECT_GE(writer_->bytes_written(), 10u);
    EXPECT_LE(writer_->bytes_written(), 15u);
    EXPECT_EQ(group_->item_report(progress_->item()->id)->completed_bytes,
              writer_->bytes_written());
  }

  // Drops the writer on another thread and waits for it at most kWait.
  bool drop_writer_in_time() {
    auto dropped =
        std::async(std::launch::async, [w = std::move(writer_)]() mutable { w.reset(); });
    return dropped.wait_for(kWait) == std::future_status::ready;
  }

  runtime::VekContext context_;
  fs::path dir_;
  fs::path path_;
  std::shared_ptr<GroupProgress> group_;
  std::shared_ptr<ItemProgressUpdater> progress_;
  std::shared_ptr<RunState> run_state_;
  std::shared_ptr<utils::AdjustableSemaphore> semaphore_;
  std::unique_ptr<SequentialWriter> writer_;
};

TEST_P(SequentialWriterTest, OutOfOrderDataIsWrittenInTermOrderByteForByte) {
  open_file_writer();
  // More terms than one vectored write takes, of uneven sizes, released in a shuffled order.
  constexpr int kTerms = 40;
  std::vector<std::shared_ptr<Gate>> gates;
  WriterTestBytes expected;
  uint64_t position = 0;
  for (int i = 0; i < kTerms; ++i) {
    size_t len = 1 + (i * 37) % 500;
    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE(queue(position, position + len, permit(len), gate).ok());
    gates.push_back(gate);
    position += len;
  }
  std::vector<int> order(kTerms);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::reverse(order.begin(), order.begin() + 10);
  for (int i : order) gates[i]->open(pattern(1 + (i * 37) % 500, static_cast<uint8_t>(i)));
  for (int i = 0; i < kTerms; ++i) {
    WriterTestBytes term = pattern(1 + (i * 37) % 500, static_cast<uint8_t>(i));
    expected.insert(expected.end(), term.begin(), term.end());
  }

  auto finished = writer_->finish();
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();
  EXPECT_EQ(writer_->bytes_written(), position);
  writer_.reset();
  EXPECT_EQ(file_bytes(), expected);
  EXPECT_EQ(group_->item_report(progress_->item()->id)->completed_bytes, position);
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

// Terms are views into a vorb block's decoded buffer: several terms cut from one buffer (the
// same range twice among them) reach the disk byte for byte, also through short writes, after
// every other holder of the buffer has let go of it.
TEST_P(SequentialWriterTest, TermsCutFromOneSharedBufferAreWrittenAfterItsOwnerLetGo) {
  auto sink = std::make_shared<std::vector<uint8_t>>();
  open_writer_on(std::make_unique<FakeDisk>(sink, 1 << 20, 7));
  const WriterTestBytes block_bytes = pattern(300, 3);
  const WriterTestBytes other_bytes = pattern(40, 9);
  struct Cut {
    bool other;
    size_t offset, length;
  };
  const Cut cuts[] = {{false, 0, 100},   {true, 0, 40},    {false, 100, 150},
                      {false, 100, 150}, {false, 250, 50}, {false, 0, 1}};
  std::vector<std::shared_ptr<Gate>> gates;
  WriterTestBytes expected;
  uint64_t position = 0;
  for (const Cut& cut : cuts) {
    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE(queue(position, position + cut.length, permit(cut.length), gate).ok());
    gates.push_back(gate);
    position += cut.length;
    const WriterTestBytes& from = cut.other ? other_bytes : block_bytes;
    expected.insert(expected.end(), from.begin() + cut.offset,
                    from.begin() + cut.offset + cut.length);
  }
  {
    TermBytes block(block_bytes);
    TermBytes other(other_bytes);
    for (size_t i = std::size(cuts); i-- > 0;) {
      const Cut& cut = cuts[i];
      TermBytes view = (cut.other ? other : block).slice(cut.offset, cut.length);
      ASSERT_TRUE(view.shares_storage_with(cut.other ? other : block));
      gates[i]->open_view(std::move(view));
    }
  }  // the gates' views are the buffers' last holders now

  auto finished = writer_->finish();
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();
  EXPECT_EQ(writer_->bytes_written(), position);
  writer_.reset();
  EXPECT_EQ(*sink, expected);
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

TEST_P(SequentialWriterTest, PermitIsReleasedAsSoonAsItsTermIsWritten) {
  open_file_writer();
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  ASSERT_TRUE(queue(0, 100, permit(100), first).ok());
  ASSERT_TRUE(queue(100, 300, permit(200), second).ok());
  EXPECT_EQ(semaphore_->active_permits(), 300u);
  first->open(pattern(100, 1));
  ASSERT_TRUE(eventually([&] { return semaphore_->active_permits() == 200u; }));
  EXPECT_EQ(writer_->bytes_written(), 100u);
  second->open(pattern(200, 2));
  ASSERT_TRUE(writer_->finish().ok());
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

TEST_P(SequentialWriterTest, FinishWithoutTermsWritesNothing) {
  open_file_writer();
  ASSERT_TRUE(writer_->finish().ok());
  EXPECT_EQ(writer_->bytes_written(), 0u);
  writer_.reset();
  EXPECT_TRUE(file_bytes().empty());
}

TEST_P(SequentialWriterTest, EmptyTermsWriteNothingAndReleaseTheirPermits) {
  open_file_writer();
  ASSERT_TRUE(queue(0, 0, permit(1), ready({})).ok());
  ASSERT_TRUE(queue(0, 3, permit(3), ready({1, 2, 3})).ok());
  ASSERT_TRUE(queue(3, 3, permit(1), ready({})).ok());
  ASSERT_TRUE(writer_->finish().ok());
  writer_.reset();
  EXPECT_EQ(file_bytes(), (WriterTestBytes{1, 2, 3}));
  EXPECT_EQ(group_->item_report(progress_->item()->id)->completed_bytes, 3u);
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

TEST_P(SequentialWriterTest, RefusesGapsAndUseAfterFinish) {
  open_file_writer();
  auto gap = queue(1, 5, std::nullopt, ready({1, 2, 3, 4}));
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().to_string(),
            "Internal Writer Error: Byte range not sequential: expected start at 0, got 1");
  // The refused term was not queued: finishing now writes nothing.
  ASSERT_TRUE(writer_->finish().ok());
  auto again = writer_->finish();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Internal Writer Error: Writer has already finished");
  auto late = queue(0, 1, std::nullopt, ready({1}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "Internal Writer Error: Writer has already finished");
}

TEST_P(SequentialWriterTest, ShortDataFailsTheRun) {
  open_file_writer();
  ASSERT_TRUE(queue(0, 10, std::nullopt, ready(pattern(9, 1))).ok());
  auto finished = writer_->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().to_string(),
            "Internal Writer Error: Data size mismatch: expected 10 bytes, got 9 bytes");
  EXPECT_TRUE(run_state_->is_cancelled());
  ASSERT_TRUE(run_state_->check_error().has_value());
}

TEST_P(SequentialWriterTest, FailingSourceIsReportedByTheNextTerm) {
  open_file_writer();
  auto failing = [](std::stop_token) -> common::Result<TermBytes, FileReconstructionError> {
    return common::err(
        FileReconstructionError(FileReconstructionError::CorruptedReconstruction{"bad chunk"}));
  };
  ASSERT_TRUE(queue(0, 4, std::nullopt, failing).ok());
  ASSERT_TRUE(eventually([&] { return run_state_->check_error().has_value(); }));
  auto next = queue(4, 8, std::nullopt, ready({1, 2, 3, 4}));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().to_string(), "Corrupted Reconstruction: bad chunk");
  EXPECT_FALSE(writer_->finish().ok());
}

// The disk fills in the second term. Its data are held back until all three terms are
// queued, so the error comes from finish.
TEST_P(SequentialWriterTest, FullDiskIsReportedAndNeverCountedAsDone) {
  auto sink = std::make_shared<std::vector<uint8_t>>();
  open_writer_on(std::make_unique<FakeDisk>(sink, 15, 1000));
  auto second = std::make_shared<Gate>();
  for (int i = 0; i < 3; ++i) {
    if (i == 1) {
      ASSERT_TRUE(queue(i * 10, i * 10 + 10, permit(10), second).ok());
    } else {
      ASSERT_TRUE(queue(i * 10, i * 10 + 10, permit(10), ready(pattern(10, i))).ok());
    }
  }
  second->open(pattern(10, 1));
  auto finished = writer_->finish();
  ASSERT_FALSE(finished.ok());
  std::string full = core::IoError::from_errno(ENOSPC).message;
  EXPECT_EQ(finished.error().to_string(), "IO Error: " + full);
  ASSERT_TRUE(run_state_->check_error().has_value());
  EXPECT_EQ(run_state_->check_error()->to_string(), "IO Error: " + full);
  expect_counted_only_what_fitted();
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

// The disk fills before the caller has queued the last term: queueing it answers the write
// error, finish answers it again, and the refused term's permit goes back.
TEST_P(SequentialWriterTest, FullDiskBeforeTheLastTermIsQueuedFailsTheQueueing) {
  auto sink = std::make_shared<std::vector<uint8_t>>();
  open_writer_on(std::make_unique<FakeDisk>(sink, 15, 1000));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(queue(i * 10, i * 10 + 10, permit(10), ready(pattern(10, i))).ok());
  }
  ASSERT_TRUE(eventually([&] { return run_state_->check_error().has_value(); }));
  std::string full = "IO Error: " + core::IoError::from_errno(ENOSPC).message;
  auto third = queue(20, 30, permit(10), ready(pattern(10, 2)));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().to_string(), full);
  auto finished = writer_->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().to_string(), full);
  expect_counted_only_what_fitted();
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

TEST_P(SequentialWriterTest, ReadOnlyTargetIsReported) {
  { std::ofstream(path_) << ""; }
  int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  open_writer_on(std::make_unique<FdWriteTarget>(fd));
  ASSERT_TRUE(queue(0, 4, std::nullopt, ready({1, 2, 3, 4})).ok());
  auto finished = writer_->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().to_string(), "IO Error: " + core::IoError::from_errno(EBADF).message);
}

TEST_P(SequentialWriterTest, CancellationMidFileStopsEverythingAndKeepsOnlyWholeTerms) {
  open_file_writer();
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < 3; ++i) {
    gates.push_back(std::make_shared<Gate>());
    ASSERT_TRUE(queue(i * 100, i * 100 + 100, permit(100), gates.back()).ok());
  }
  gates[0]->open(pattern(100, 0));
  ASSERT_TRUE(eventually([&] { return writer_->bytes_written() == 100; }));

  run_state_->cancel();
  auto finished = writer_->finish();
  EXPECT_FALSE(finished.ok());
  EXPECT_EQ(writer_->bytes_written(), 100u);
  // The waiting sources end (or are never asked, once another one recorded its stop).
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_EQ(file_bytes(), pattern(100, 0));
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

TEST_P(SequentialWriterTest, DroppingTheWriterBeforeFinishCancelsTheRun) {
  open_file_writer();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(queue(0, 50, permit(50), gate).ok());
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_TRUE(run_state_->is_cancelled());
  EXPECT_TRUE(gate->saw_stop());
  EXPECT_TRUE(file_bytes().empty());
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

// A source that gives up because the run was cancelled is a consequence, not a failure: the
// run stays cancelled without an error, so its owner reports a cancellation.
TEST_P(SequentialWriterTest, SourcesStoppedByACancellationRecordNoError) {
  open_file_writer();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(queue(0, 50, permit(50), gate).ok());
  run_state_->cancel();
  ASSERT_TRUE(eventually([&] { return gate->saw_stop(); }));
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_FALSE(run_state_->check_error().has_value());
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

// A write target that notes when the writer thread has let go of it, which it does last, after
// the term it was waiting for.
class ClosingTarget final : public WriteTarget {
 public:
  explicit ClosingTarget(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  ~ClosingTarget() override { closed_->store(true); }
  common::Result<size_t, core::IoError> write(const uint8_t*, size_t len) override { return len; }
  common::Result<size_t, core::IoError> write_vectored(const struct iovec* buffers,
                                                       int count) override {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += buffers[i].iov_len;
    return total;
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Data that arrives just after a cancellation, when the writer has already stopped taking any,
// is dropped with the run: the run stays cancelled, not failed by a writer error.
TEST_P(SequentialWriterTest, DataArrivingAfterACancellationRecordsNoError) {
  if (pending()) GTEST_SKIP() << "pending data is taken by the writer thread itself";
  auto closed = std::make_shared<std::atomic<bool>>(false);
  open_writer_on(std::make_unique<ClosingTarget>(closed));
  TermDataSource late =
      [closed](std::stop_token stop) -> common::Result<TermBytes, FileReconstructionError> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kWait, [] { return false; });
    (void)eventually([&] { return closed->load(); });
    return TermBytes(pattern(50, 1));
  };
  ASSERT_TRUE(queue(0, 50, permit(50), std::move(late)).ok());
  run_state_->cancel();
  ASSERT_TRUE(eventually([&] { return closed->load(); }));
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_FALSE(run_state_->check_error().has_value()) << run_state_->check_error()->to_string();
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

// A disk whose writes wait until the test lets them go (noting that one is waiting); every
// write takes at most 10 bytes.
class HeldDisk final : public WriteTarget {
 public:
  HeldDisk(std::shared_future<void> released, std::shared_ptr<std::atomic<bool>> entered)
      : released_(std::move(released)), entered_(std::move(entered)) {}
  common::Result<size_t, core::IoError> write(const uint8_t*, size_t len) override {
    hold();
    return std::min<size_t>(len, 10);
  }
  common::Result<size_t, core::IoError> write_vectored(const struct iovec* buffers,
                                                       int count) override {
    hold();
    return count > 0 ? std::min<size_t>(buffers[0].iov_len, 10) : 0;
  }

 private:
  void hold() {
    entered_->store(true);
    released_.wait_for(kWait);
  }
  std::shared_future<void> released_;
  std::shared_ptr<std::atomic<bool>> entered_;
};

// A later term that gave up because of a cancellation, while the writer was still busy with an
// earlier one, ends the run as cancelled, not with a writer error.
TEST_P(SequentialWriterTest, ACancellationWhileATermIsBeingWrittenRecordsNoError) {
  std::promise<void> release;
  auto writing = std::make_shared<std::atomic<bool>>(false);
  open_writer_on(std::make_unique<HeldDisk>(release.get_future().share(), writing));
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(queue(0, 50, permit(50), ready(pattern(50, 2))).ok());
  ASSERT_TRUE(queue(50, 100, permit(50), gate).ok());
  ASSERT_TRUE(eventually([&] { return writing->load(); }));
  run_state_->cancel();
  // The second term's task has ended (it held the only other reference to the gate), so the
  // writer finds its channel closed once the disk lets the first term go. Pending data has no
  // task: the writer thread finds the run cancelled when it comes to it.
  if (!pending()) {
    ASSERT_TRUE(eventually([&] { return gate->saw_stop() && gate.use_count() == 1; }));
  }
  release.set_value();
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_FALSE(run_state_->check_error().has_value()) << run_state_->check_error()->to_string();
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

// A disk whose first write waits until the test lets it go (noting that it is waiting); it
// counts the bytes it takes, at most 10 a call.
class FirstWriteHeldDisk final : public WriteTarget {
 public:
  FirstWriteHeldDisk(std::shared_future<void> released, std::shared_ptr<std::atomic<bool>> entered,
                     std::shared_ptr<std::atomic<size_t>> taken)
      : released_(std::move(released)), entered_(std::move(entered)), taken_(std::move(taken)) {}
  common::Result<size_t, core::IoError> write(const uint8_t*, size_t len) override {
    return take(len);
  }
  common::Result<size_t, core::IoError> write_vectored(const struct iovec* buffers,
                                                       int count) override {
    return take(count > 0 ? buffers[0].iov_len : 0);
  }

 private:
  size_t take(size_t len) {
    if (!entered_->exchange(true)) released_.wait_for(kWait);
    const size_t n = std::min<size_t>(len, 10);
    taken_->fetch_add(n);
    return n;
  }
  std::shared_future<void> released_;
  std::shared_ptr<std::atomic<bool>> entered_;
  std::shared_ptr<std::atomic<size_t>> taken_;
};

// Once the run is stopped nothing more reaches the file, not even the bytes of a term that were
// already there: at most the term being written when the stop came is finished.
TEST_P(SequentialWriterTest, AStoppedRunWritesNoTermAfterTheOneUnderWay) {
  std::promise<void> release;
  auto writing = std::make_shared<std::atomic<bool>>(false);
  auto taken = std::make_shared<std::atomic<size_t>>(0);
  open_writer_on(
      std::make_unique<FirstWriteHeldDisk>(release.get_future().share(), writing, taken));
  ASSERT_TRUE(queue(0, 50, permit(50), ready(pattern(50, 3))).ok());
  ASSERT_TRUE(queue(50, 100, permit(50), ready(pattern(50, 4))).ok());
  ASSERT_TRUE(eventually([&] { return writing->load(); }));
  run_state_->cancel();
  release.set_value();
  EXPECT_TRUE(drop_writer_in_time());
  EXPECT_LE(taken->load(), 50u);
  EXPECT_FALSE(run_state_->check_error().has_value()) << run_state_->check_error()->to_string();
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

TEST_P(SequentialWriterTest, InterruptSignalEndsTheWriterWithAKeyboardInterrupt) {
  // The signal is in before the writer thread starts, so it cannot finish the terms before
  // it looks at the flag.
  context_.runtime->set_sigint_shutdown();
  open_file_writer();
  (void)queue(0, 4, std::nullopt, ready({1, 2, 3, 4}));
  // The writer thread may already have stopped on the signal and refuse this term; either way
  // finish reports the interrupt.
  (void)queue(4, 8, std::nullopt, ready({5, 6, 7, 8}));
  auto finished = writer_->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().to_string(), "Runtime Error: Keyboard interrupt (SIGINT)");
}

INSTANTIATE_TEST_SUITE_P(Loops, SequentialWriterTest,
                         ::testing::Values(WriterMode{false, false}, WriterMode{true, false},
                                           WriterMode{false, true}, WriterMode{true, true}),
                         [](const ::testing::TestParamInfo<WriterMode>& info) {
                           return std::string(info.param.vectored ? "Vectored" : "Simple") +
                                  (info.param.pending ? "Pending" : "Tasks");
                         });

class VectoredWriterTest : public SequentialWriterTest {};

TEST_F(VectoredWriterTest, ShortWritesKeepTheRestQueued) {
  auto sink = std::make_shared<std::vector<uint8_t>>();
  writer_ = SequentialWriter::create(context_, std::make_unique<FakeDisk>(sink, 1 << 20, 7), true,
                                     run_state_);
  WriterTestBytes expected;
  uint64_t position = 0;
  for (int i = 0; i < 5; ++i) {
    WriterTestBytes term = pattern(10 + i, static_cast<uint8_t>(i));
    expected.insert(expected.end(), term.begin(), term.end());
    ASSERT_TRUE(writer_
                    ->set_next_term_data_source(position, position + term.size(),
                                                permit(term.size()), ready(term))
                    .ok());
    position += term.size();
  }
  ASSERT_TRUE(writer_->finish().ok());
  EXPECT_EQ(*sink, expected);
  EXPECT_EQ(semaphore_->active_permits(), 0u);
}

}  // namespace
}  // namespace vek::data
