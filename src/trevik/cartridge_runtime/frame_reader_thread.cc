/*
 * Pulls frames from a reader in one loop and turns each outcome into an inbox event: a frame, an
 * error or the end of input. A heartbeat also puts a reply on the writer queue first. The spawning
 * function runs that loop in a thread whose closure owns the reader and both senders.
 */
#include "trevik/cartridge_runtime/frame_reader_thread.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/thread_name.h"
#include "trevik/frame_type.h"

namespace trevik::cartridge_runtime {

void run_frame_reader(FrameReader& reader, const HeartbeatResponder& responder,
                      common::Sender<Frame>& writer_queue, common::Sender<LoopEvent>& inbox) {
  for (;;) {
    auto read = reader.read();
    if (!read.ok()) {
      (void)inbox.send(LoopEvent(std::move(read).error()));
      break;
    }
    if (!read->has_value()) break;
    Frame frame = std::move(**read);
    if (frame.frame_type == FrameType::Heartbeat) {
      // The reply is built here, before the frame is moved into the inbox below.
      if (writer_queue.send(responder.answer(frame))) break;  // the writer has ended
    }
    // InputEnded is skipped, as nobody is left to receive it.
    if (inbox.send(LoopEvent(std::move(frame)))) return;  // the loop has gone
  }
  (void)inbox.send(LoopEvent(InputEnded{}));
}

common::Result<std::thread, RuntimeError> spawn_frame_reader(std::unique_ptr<FrameReader> reader,
                                                             int input_fd,
                                                             HeartbeatResponder responder,
                                                             common::Sender<Frame> writer_queue,
                                                             common::Sender<LoopEvent> inbox) {
  try {
    return std::thread([reader = std::move(reader), input_fd, responder = std::move(responder),
                        writer_queue = std::move(writer_queue),
                        inbox = std::move(inbox)]() mutable {
      platform::set_current_thread_name(kFrameReaderThreadName);
      run_frame_reader(*reader, responder, writer_queue, inbox);
      // The reader is destroyed first, while its descriptor is still open.
      reader.reset();
      ::close(input_fd);
    });
  } catch (const std::system_error& e) {
    ::close(input_fd);
    // The descriptor is a plain int that no destructor closes, hence the explicit close above.
    return common::err(
        RuntimeError::io(e.code(), "cannot start the frame reader thread: " + e.code().message()));
  }
}

}  // namespace trevik::cartridge_runtime
