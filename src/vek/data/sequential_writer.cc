#include "vek/data/sequential_writer.h"

#include <fmt/format.h>
#include <sys/uio.h>

#include <deque>
#include <utility>

namespace vek::data {

namespace {

using WriteResult = common::Result<void, FileReconstructionError>;

// A term whose bytes are not as long as the term.
FileReconstructionError size_mismatch(uint64_t expected, uint64_t got) {
  return FileReconstructionError::internal_writer(
      fmt::format("Data size mismatch: expected {} bytes, got {} bytes", expected, got));
}

// The writer thread's side: takes the terms in order, waits for each one's bytes, writes them.
class SyncWriterThread {
 public:
  SyncWriterThread(std::unique_ptr<WriteTarget> file,
                   common::Receiver<SequentialRetrievalItem> items,
                   std::shared_ptr<runtime::VekRuntime> runtime,
                   std::shared_ptr<WrittenBytes> bytes_written, std::shared_ptr<RunState> run_state)
      : file_(std::move(file)),
        items_(std::move(items)),
        runtime_(std::move(runtime)),
        bytes_written_(std::move(bytes_written)),
        progress_(run_state->progress_updater()),
        run_state_(std::move(run_state)) {}

  WriteResult run_loop(bool vectored) {
    WriteResult result = vectored ? run_vectorized() : run();
    if (!result.ok()) run_state_->set_error(result.error());
    bytes_written_->close();  // work left for positions it did not reach is dropped
    return result;
  }

 private:
  struct Write {
    // Declared first, so destroyed last: the budget comes back only once the bytes it stood
    // for are let go.
    std::optional<utils::AdjustableSemaphorePermit> permit;
    TermBytes bytes;
  };
  // No write: the channel ended, the finish marker came, the run was cancelled without an
  // error, or (non-blocking) nothing is ready yet.
  using NextWrite = common::Result<std::optional<Write>, FileReconstructionError>;

  NextWrite next_write(bool blocking) {
    if (cancelled_) return std::optional<Write>();
    std::stop_token stop = run_state_->token();
    if (!pending_) {
      std::optional<SequentialRetrievalItem> item;
      if (blocking) {
        item = items_.recv(stop);
      } else {
        auto got = items_.try_recv();
        if (got.status == common::RecvStatus::kItem) item = std::move(got.item);
      }
      if (!item) return std::optional<Write>();
      if (std::holds_alternative<SequentialFinishMarker>(*item)) {
        done_ = true;
        return std::optional<Write>();
      }
      pending_.emplace(std::get<SequentialTermItem>(std::move(*item)));
    }
    if (pending_->pending) return take_pending(blocking);
    std::optional<TermBytes> bytes;
    if (blocking) {
      bytes = pending_->data->recv(stop);
      if (!bytes && stop.stop_requested()) {
        if (auto error = run_state_->check_error()) return common::err(std::move(*error));
        return std::optional<Write>();
      }
    } else {
      auto got = pending_->data->try_recv();
      if (got.status == common::RecvStatus::kEmpty) return std::optional<Write>();
      bytes = std::move(got.item);
    }
    if (!bytes) {
      if (auto error = run_state_->check_error()) return common::err(std::move(*error));
      // A term that gave up because the run was cancelled: the run ends as cancelled.
      if (stop.stop_requested()) return std::optional<Write>();
      return common::err(
          FileReconstructionError::internal_writer("Data sender was dropped before sending data."));
    }
    Write write{std::move(pending_->permit), std::move(*bytes)};
    pending_.reset();
    return std::optional<Write>(std::move(write));
  }

  // The bytes of the pending term taken by this thread, as its task would have taken them.
  NextWrite take_pending(bool blocking) {
    if (!blocking && !pending_->pending->ready()) return std::optional<Write>();
    SequentialTermItem item = std::move(*pending_);
    pending_.reset();
    auto bytes = item.pending->take(run_state_->token());
    if (!bytes.ok()) {
      // Data that stopped coming because the run was cancelled did not fail the run: the
      // cancellation, or the error behind it, did.
      if (run_state_->is_cancelled()) {
        if (auto error = run_state_->check_error()) return common::err(std::move(*error));
        cancelled_ = true;
        return std::optional<Write>();
      }
      return common::err(std::move(bytes).error());
    }
    if (bytes->size() != item.size) return common::err(size_mismatch(item.size, bytes->size()));
    return std::optional<Write>(Write{std::move(item.permit), std::move(bytes).value()});
  }

  std::optional<FileReconstructionError> interrupted() const {
    if (runtime_ && runtime_->in_sigint_shutdown()) {
      return FileReconstructionError(runtime::RuntimeError::keyboard_interrupt());
    }
    return std::nullopt;
  }

  // A stopped run writes nothing more, not even bytes that are already here: what the file
  // holds is what came before the stop. The run ends as cancelled, or with the error that
  // stopped it.
  WriteResult stop_writing() {
    cancelled_ = true;
    if (auto error = run_state_->check_error()) return common::err(std::move(*error));
    return {};
  }

  void count_written(uint64_t n) {
    bytes_written_->add(n);
    if (n > 0 && progress_) progress_->add_completed_bytes(n);
  }

  WriteResult run() {
    for (;;) {
      auto next = next_write(true);
      if (!next.ok()) return common::err(std::move(next).error());
      if (!next->has_value()) return {};
      Write write = std::move(**next);
      if (run_state_->is_cancelled()) return stop_writing();
      if (auto written = write_all(*file_, write.bytes.data(), write.bytes.size()); !written.ok()) {
        return common::err(FileReconstructionError(std::move(written).error()));
      }
      count_written(write.bytes.size());
      write.bytes = TermBytes();
      write.permit.reset();
      if (done_) return {};
      if (auto error = interrupted()) return common::err(std::move(*error));
    }
  }

  WriteResult run_vectorized() {
    struct Queued {
      Write write;
      size_t offset = 0;  // bytes of it already written
    };
    std::deque<Queued> queue;
    if (done_) return {};
    for (;;) {
      if (auto error = interrupted()) return common::err(std::move(*error));
      if (queue.empty()) {
        auto next = next_write(true);
        if (!next.ok()) return common::err(std::move(next).error());
        if (!next->has_value()) return {};
        queue.push_back(Queued{std::move(**next)});
      }
      for (;;) {
        auto next = next_write(false);
        if (!next.ok()) return common::err(std::move(next).error());
        if (!next->has_value()) break;
        queue.push_back(Queued{std::move(**next)});
      }

      struct iovec buffers[kMaxVectoredBuffers];
      int count = 0;
      size_t batch_bytes = 0;
      for (auto it = queue.begin(); it != queue.end() && count < kMaxVectoredBuffers; ++it) {
        size_t len = it->write.bytes.size() - it->offset;
        // writev only reads the buffers; the views are immutable.
        buffers[count].iov_base = const_cast<uint8_t*>(it->write.bytes.data() + it->offset);
        buffers[count].iov_len = len;
        batch_bytes += len;
        ++count;
      }
      if (run_state_->is_cancelled()) return stop_writing();
      size_t written = 0;
      if (batch_bytes > 0) {
        auto result = file_->write_vectored(buffers, count);
        if (!result.ok()) return common::err(FileReconstructionError(std::move(result).error()));
        written = *result;
        if (written == 0) {
          return common::err(FileReconstructionError(core::IoError{
              core::IoErrorKind::kOther, "write_vectored returned 0 with non-empty buffers"}));
        }
      }
      count_written(written);
      // Empty buffers of the batch count as written at once; a partly written one stays first.
      size_t left = written;
      for (int i = 0; i < count && !queue.empty(); ++i) {
        Queued& front = queue.front();
        size_t remaining = front.write.bytes.size() - front.offset;
        if (remaining > left) {
          front.offset += left;
          break;
        }
        left -= remaining;
        queue.pop_front();  // releases its permit
      }
      if (done_ && queue.empty()) return {};
    }
  }

  static constexpr int kMaxVectoredBuffers = SequentialWriter::kMaxVectoredBuffers;

  std::unique_ptr<WriteTarget> file_;
  common::Receiver<SequentialRetrievalItem> items_;
  std::optional<SequentialTermItem> pending_;
  std::shared_ptr<runtime::VekRuntime> runtime_;
  std::shared_ptr<WrittenBytes> bytes_written_;
  std::shared_ptr<ItemProgressUpdater> progress_;
  std::shared_ptr<RunState> run_state_;
  bool done_ = false;
  // Pending data gave up because the run was cancelled: nothing more is taken.
  bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<SequentialWriter> SequentialWriter::create(const runtime::VekContext& context,
                                                           std::unique_ptr<WriteTarget> file,
                                                           bool use_vectored_write,
                                                           std::shared_ptr<RunState> run_state) {
  auto [sender, receiver] = common::make_channel<SequentialRetrievalItem>();
  auto bytes_written = std::make_shared<WrittenBytes>();
  auto thread_state = std::make_shared<SyncWriterThread>(std::move(file), std::move(receiver),
                                                         context.runtime, bytes_written, run_state);
  TaskHandle thread = context.runtime->spawn_blocking(
      [thread_state = std::move(thread_state), use_vectored_write]() mutable -> WriteResult {
        auto result = thread_state->run_loop(use_vectored_write);
        thread_state.reset();  // closes the file before the thread reports its end
        return result;
      });
  return std::unique_ptr<SequentialWriter>(
      new SequentialWriter(context.runtime, std::move(sender), std::move(run_state),
                           std::move(bytes_written), std::move(thread)));
}

SequentialWriter::SequentialWriter(std::shared_ptr<runtime::VekRuntime> runtime,
                                   common::Sender<SequentialRetrievalItem> items,
                                   std::shared_ptr<RunState> run_state,
                                   std::shared_ptr<WrittenBytes> bytes_written, TaskHandle thread)
    : runtime_(std::move(runtime)),
      items_(std::move(items)),
      run_state_(std::move(run_state)),
      writer_thread_(std::move(thread)),
      bytes_written_(std::move(bytes_written)) {}

SequentialWriter::~SequentialWriter() {
  if (!finished_) run_state_->cancel();
  items_.reset();
  for (auto& task : term_tasks_) (void)task.join();
  if (writer_thread_) (void)writer_thread_->join();
}

FileReconstructionError SequentialWriter::channel_closed_error() const {
  if (auto error = run_state_->check_error()) return std::move(*error);
  return FileReconstructionError::internal_writer("Background writer channel closed");
}

std::optional<FileReconstructionError> SequentialWriter::collect_finished_tasks() {
  std::optional<FileReconstructionError> first;
  std::vector<TaskHandle> running;
  for (auto& task : term_tasks_) {
    if (!task.is_finished()) {
      running.push_back(std::move(task));
      continue;
    }
    auto joined = task.join();
    if (first) continue;
    if (!joined.ok()) {
      first = FileReconstructionError::internal(
          fmt::format("Task join error: {}", joined.error().to_string()));
    } else if (!joined->ok()) {
      first = joined->error();
    }
  }
  term_tasks_ = std::move(running);
  return first;
}

std::optional<FileReconstructionError> SequentialWriter::check_next_term(uint64_t start) {
  if (auto error = run_state_->check_error()) return error;
  if (auto error = collect_finished_tasks()) return error;
  if (finished_) return FileReconstructionError::internal_writer("Writer has already finished");
  if (start != next_position_) {
    return FileReconstructionError::internal_writer(fmt::format(
        "Byte range not sequential: expected start at {}, got {}", next_position_, start));
  }
  return std::nullopt;
}

common::Result<void, FileReconstructionError> SequentialWriter::set_next_term_pending_data(
    uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
    PendingTermData data) {
  if (auto error = check_next_term(start)) return common::err(std::move(*error));
  next_position_ = end;
  if (items_->send(
          SequentialTermItem{std::nullopt, std::move(data), end - start, std::move(permit)})) {
    return common::err(channel_closed_error());
  }
  return {};
}

common::Result<void, FileReconstructionError> SequentialWriter::set_next_term_data_source(
    uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
    TermDataSource source) {
  if (auto error = check_next_term(start)) return common::err(std::move(*error));
  next_position_ = end;
  auto [data_sender, data_receiver] = common::make_channel<TermBytes>(1);
  if (items_->send(SequentialTermItem{std::move(data_receiver), std::nullopt, end - start,
                                      std::move(permit)})) {
    return common::err(channel_closed_error());
  }
  term_tasks_.push_back(runtime_->spawn_blocking(
      [run_state = run_state_, source = std::move(source), sender = std::move(data_sender),
       expected = end - start]() mutable -> WriteResult {
        auto fail = [&](FileReconstructionError error) -> WriteResult {
          run_state->set_error(error);
          return common::err(std::move(error));
        };
        if (auto error = run_state->check_error()) return fail(std::move(*error));
        auto bytes = source(run_state->token());
        if (!bytes.ok()) {
          // A source that gave up because the run was cancelled did not fail the run: the
          // cancellation, or the error behind it, did.
          if (run_state->is_cancelled()) {
            if (auto error = run_state->check_error()) return common::err(std::move(*error));
            return common::err(std::move(bytes).error());
          }
          return fail(std::move(bytes).error());
        }
        if (bytes->size() != expected) return fail(size_mismatch(expected, bytes->size()));
        if (sender.send(std::move(bytes).value())) {
          // The writer thread only lets go of a term's channel when it ends; when it ended on
          // an error, that error is the one to report, and when the run was cancelled, the
          // bytes just came too late: the run stays cancelled, not failed.
          if (auto error = run_state->check_error()) return common::err(std::move(*error));
          if (run_state->is_cancelled()) {
            return common::err(FileReconstructionError(runtime::JoinError::cancelled()));
          }
          return fail(
              FileReconstructionError::internal_writer("Failed to send data: receiver dropped"));
        }
        return {};
      }));
  return {};
}

common::Result<void, FileReconstructionError> SequentialWriter::finish() {
  if (auto error = run_state_->check_error()) return common::err(std::move(*error));
  if (finished_) {
    return common::err(FileReconstructionError::internal_writer("Writer has already finished"));
  }
  finished_ = true;
  if (items_->send(SequentialFinishMarker{})) return common::err(channel_closed_error());

  std::optional<FileReconstructionError> first;
  for (auto& task : term_tasks_) {
    auto joined = task.join();
    if (first) continue;
    if (!joined.ok()) {
      first = FileReconstructionError::internal(
          fmt::format("Task join error: {}", joined.error().to_string()));
    } else if (!joined->ok()) {
      first = joined->error();
    }
  }
  term_tasks_.clear();
  if (first) return common::err(std::move(*first));

  auto thread = std::move(*writer_thread_).join();
  writer_thread_.reset();
  if (!thread.ok()) {
    return common::err(FileReconstructionError::internal_writer(
        fmt::format("Background writer task failed: {}", thread.error().to_string())));
  }
  if (auto error = run_state_->check_error()) return common::err(std::move(*error));
  uint64_t written = bytes_written_->load();
  // A writer stopped by a cancellation before the last term came up short because of it.
  if (written != next_position_ && run_state_->is_cancelled()) {
    return common::err(FileReconstructionError(runtime::JoinError::cancelled()));
  }
  if (written != next_position_) {
    return common::err(FileReconstructionError::internal_writer(fmt::format(
        "Bytes written mismatch: expected {} bytes, but wrote {} bytes", next_position_, written)));
  }
  return {};
}

}  // namespace vek::data
