// UnwrittenRecords: what a command could not write to the model cache because
// the cache refused the write (a full disk or quota, a read-only mount,
// another user's files), told once per record.
//
// A command that reads the cache settles what it finds (the row of a download
// that is gone, the flags of a row, a stage left over) and writes that back.
// A refused write says nothing about what the cache holds: what was settled
// stands in memory for the command's answer, nothing is removed for it, and
// the next command that may write records it. The user hears once per
// record and command, on standard error, what could not be written and why.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "cartridge/model/error.h"
#include "common/thread_annotations.h"

namespace cartridge {

class UnwrittenRecords {
 public:
  UnwrittenRecords() = default;
  UnwrittenRecords(const UnwrittenRecords&) = delete;
  UnwrittenRecords& operator=(const UnwrittenRecords&) = delete;

  // Whether `error` is a refused write (VantorelError::is_write_refused).
  // When it is, warns the first time for `record` (what could not be
  // written, e.g. "the download status of X at P"), with `consequence`
  // (what the command does instead) after the error's text.
  bool hold(const std::string& record, const VantorelError& error,
            std::string_view consequence = kAnswersFromWhatItRead);

  // The consequence of a record held in memory.
  static constexpr std::string_view kAnswersFromWhatItRead =
      "this command answers from what it read and removes nothing for it; the next command "
      "that may write there records it";

 private:
  std::mutex mu_;
  std::set<std::string> told_ GUARDED_BY(mu_);
};

}  // namespace cartridge
