// DataWriter: where a file reconstruction hands its terms, in file order. Each term comes with
// a data source that yields its bytes later, and the download-buffer permit, if any, that it
// holds until its bytes are written (the terms of a vorb block charged whole carry none: the
// block's decoded bytes carry its budget).
//
// A term's bytes are a view into the decoded data of its vorb block, shared with the other
// terms that read the block: they reach the writer without a copy, and the block's buffer lives
// until the last of its terms is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/result.h"
#include "vek/api/shared_bytes.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/written_bytes.h"
#include "vek/runtime/utils/adjustable_semaphore.h"

namespace vek::data {

using TermBytes = api::SharedBytes;

// Produces a term's bytes; may block. It must return soon after `stop` is requested (with an
// error or whatever it has): the writer waits for its sources when it is dropped.
using TermDataSource =
    std::function<common::Result<TermBytes, FileReconstructionError>(std::stop_token stop)>;

// A term whose bytes are retrieved by someone else (a vorb block download shared with other
// terms), or are there already: the writer takes them itself when it comes to the term, with
// no thread of its own for the term. `ready` tells, without waiting, whether `take` would
// return at once. `take` is called once; it waits for the bytes and must return soon after
// `stop` is requested. A failed retrieval must reach the run's state by itself as soon as it
// fails (the writer only sees it when it comes to the term).
struct PendingTermData {
  std::function<bool()> ready;
  TermDataSource take;
};

class DataWriter {
 public:
  virtual ~DataWriter() = default;

  // Queues the term covering [start, end), positions relative to the first byte written.
  // Returns once it is queued, without waiting for its data.
  virtual common::Result<void, FileReconstructionError> set_next_term_data_source(
      uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
      TermDataSource source) = 0;
  // The same for a term whose bytes are taken by the writer itself, in term order.
  virtual common::Result<void, FileReconstructionError> set_next_term_pending_data(
      uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
      PendingTermData data) = 0;
  // How far the writer has come, for tasks that wait for it to come near their terms;
  // null when it does not tell. Closed once the writer has ended.
  virtual std::shared_ptr<const WrittenBytes> written_bytes() const { return nullptr; }
  // Waits until every queued term is written and checks that every byte handed over was.
  virtual common::Result<void, FileReconstructionError> finish() = 0;
};

}  // namespace vek::data
