// CancelWatch: asks a download's progress sink whether to stop, on a thread of
// its own, once per interval, for as long as the watch lives.
//
// A download asks its sink itself between files and while bytes flow, but a
// read of the hub that gets no answer asks nothing. The watch's questions make
// a sink that finds a cancellation stop its stop token
// (StatusTrackingProgressCallback), and that ends whatever read the download
// waits on: a cancellation reaches the download within an interval of its
// request. The watch stops asking once the sink has stopped its token.
//
// The destructor stops the questions and joins the thread, so nothing is asked
// once the watch is gone (a tracked download writes its final row after it).
// When no thread can be started the watch asks nothing, and the download sees
// a cancellation when it asks itself.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "cartridge/model/progress.h"

namespace cartridge {

class CancelWatch {
 public:
  CancelWatch(std::shared_ptr<VantorelProgressCallback> sink, std::chrono::milliseconds interval);
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() = default;

 private:
  std::jthread thread_;
};

}  // namespace cartridge
