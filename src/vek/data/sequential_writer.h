// SequentialWriter: the DataWriter that writes a file's terms strictly in the order they were
// queued, on one writer thread per file, while their data arrive in any order.
//
// Each term queued with a data source gets a blocking task that runs the source and hands the
// bytes to the writer thread over a one-shot channel; a term queued with pending data (bytes
// that another thread retrieves) gets no task: the writer thread takes them itself. The writer
// thread takes the terms from an unbounded channel in queue order and waits for each term's
// bytes in turn. A term's permit is released
// as soon as its bytes are written. Every failure (a data source, a size mismatch, a write) is
// recorded in the run state (first error wins, the run is cancelled) and returned by the next
// call of set_next_term_data_source or by finish. Once the run is cancelled the writer thread
// writes nothing more, not even bytes that are already there.
//
// Dropping a writer whose finish was not called cancels the run; the destructor then waits for
// the term tasks and the writer thread, so the file is closed when it returns. The two methods
// are called from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "vek/data/data_writer.h"
#include "vek/data/run_state.h"
#include "vek/data/write_target.h"
#include "vek/data/written_bytes.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::data {

// What the writer thread takes from its channel, in term order: a term's bytes come either
// from its task, over a one-shot channel (one item, then the sender is gone), or from pending
// data that the writer thread takes itself.
struct SequentialTermItem {
  std::optional<common::Receiver<TermBytes>> data;
  std::optional<PendingTermData> pending;
  uint64_t size = 0;
  std::optional<utils::AdjustableSemaphorePermit> permit;
};
struct SequentialFinishMarker {};
using SequentialRetrievalItem = std::variant<SequentialTermItem, SequentialFinishMarker>;

class SequentialWriter final : public DataWriter {
 public:
  // Starts the writer thread on the context's runtime (a blocking thread), writing into
  // `file` at its current position; the vectored loop batches the terms already received into
  // one write of at most kMaxVectoredBuffers buffers.
  static std::unique_ptr<SequentialWriter> create(const runtime::VekContext& context,
                                                  std::unique_ptr<WriteTarget> file,
                                                  bool use_vectored_write,
                                                  std::shared_ptr<RunState> run_state);

  static constexpr int kMaxVectoredBuffers = 24;

  ~SequentialWriter() override;
  SequentialWriter(const SequentialWriter&) = delete;
  SequentialWriter& operator=(const SequentialWriter&) = delete;

  common::Result<void, FileReconstructionError> set_next_term_data_source(
      uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
      TermDataSource source) override;
  common::Result<void, FileReconstructionError> set_next_term_pending_data(
      uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
      PendingTermData data) override;
  common::Result<void, FileReconstructionError> finish() override;

  // Bytes the writer thread has written so far.
  uint64_t bytes_written() const { return bytes_written_->load(); }
  std::shared_ptr<const WrittenBytes> written_bytes() const override { return bytes_written_; }

 private:
  using TaskHandle = runtime::JoinHandle<common::Result<void, FileReconstructionError>>;

  SequentialWriter(std::shared_ptr<runtime::VekRuntime> runtime,
                   common::Sender<SequentialRetrievalItem> items,
                   std::shared_ptr<RunState> run_state, std::shared_ptr<WrittenBytes> bytes_written,
                   TaskHandle thread);

  // Joins the term tasks that have ended; the first failure among them.
  std::optional<FileReconstructionError> collect_finished_tasks();
  // What keeps a term that starts at `start` from being queued: an error of the run or of a
  // task, a finished writer, a gap or an overlap.
  std::optional<FileReconstructionError> check_next_term(uint64_t start);
  FileReconstructionError channel_closed_error() const;

  std::shared_ptr<runtime::VekRuntime> runtime_;
  std::optional<common::Sender<SequentialRetrievalItem>> items_;
  std::shared_ptr<RunState> run_state_;
  std::vector<TaskHandle> term_tasks_;
  uint64_t next_position_ = 0;
  std::optional<TaskHandle> writer_thread_;
  std::shared_ptr<WrittenBytes> bytes_written_;
  bool finished_ = false;
};

}  // namespace vek::data
