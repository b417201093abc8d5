// Taking over standard output for frames.
//
// In host frame mode the descriptor that standard output had at start is kept
// for frames alone, and standard output itself is pointed at standard error, so
// that whatever this program or a library prints later lands on standard error
// and never corrupts the frame stream. The frame descriptor must be a pipe or a
// FIFO open for writing.
//
// Two duplicates of the original standard output are made: the second carries
// the handshake (it is put into non-blocking mode, a property of the open file
// that the first duplicate shares), the first is handed to the writer thread
// once into_file() has made it blocking again.
#pragma once

#include "common/result.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class FrameStdout {
 public:
  FrameStdout(int handshake_fd, int frame_fd) : handshake_fd_(handshake_fd), frame_fd_(frame_fd) {}
  FrameStdout(FrameStdout&& other) noexcept;
  FrameStdout& operator=(FrameStdout&&) = delete;
  FrameStdout(const FrameStdout&) = delete;
  FrameStdout& operator=(const FrameStdout&) = delete;
  // Closes whichever duplicates are still held.
  ~FrameStdout();

  // The descriptor the handshake is written on (non-blocking; writers wait for
  // room on it). Valid until close_handshake().
  int handshake_fd() const { return handshake_fd_; }
  // Closes the handshake descriptor only.
  void close_handshake();

  // Gives up the frame descriptor, in blocking mode, to the caller, who then
  // owns it; RuntimeError::Io when its mode cannot be read or changed (the
  // descriptor is then closed).
  common::Result<int, RuntimeError> into_file();

 private:
  int handshake_fd_;
  int frame_fd_;
};

// Takes over `out_fd` (standard output by default): duplicates it for frames,
// points it at `err_fd`, and checks that the frame descriptor is a pipe or FIFO
// open for writing. RuntimeError::Io when a duplicate cannot be made or the
// descriptor is refused; no duplicate stays open then, and `out_fd` stays
// pointed at `err_fd` if it got that far.
common::Result<FrameStdout, RuntimeError> prepare_cbor_stdout(int out_fd = 1, int err_fd = 2);

}  // namespace trevik::cartridge_runtime
