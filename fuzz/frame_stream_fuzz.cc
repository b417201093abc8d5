// Feeds arbitrary bytes, as a peer would send them, to the frame reader and to
// the opening handshake. Reading must end cleanly or with an error, never read
// a body larger than the limits, and a successful handshake must leave both
// sides at limits no larger than the cartridge's own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "trevik/io/frame_format.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"
#include "trevik/io/handshake.h"

namespace {

// A file holding `data`, positioned at its start.
int input_file(const uint8_t* data, size_t size) {
  int fd = memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trevik::Limits small = trevik::kOwnLimits;
  small.max_frame = 4096;

  int in = input_file(data, size);
  trevik::FrameReader reader(in, small);
  for (;;) {
    auto r = reader.read();
    if (!r.ok() || !r->has_value()) break;
  }
  ::close(in);

  in = input_file(data, size);
  int out = memfd_create("reply", MFD_CLOEXEC);
  if (out < 0) std::abort();
  trevik::FrameReader hs_reader(in);
  trevik::FrameWriter hs_writer(out);
  auto limits = trevik::handshake_accept(hs_reader, hs_writer, trevik::Bytes{}, {});
  if (limits.ok()) {
    const trevik::Limits& own = trevik::kOwnLimits;
    if (limits->max_frame > own.max_frame || limits->max_chunk > own.max_chunk ||
        limits->max_reorder_buffer > own.max_reorder_buffer ||
        limits->initial_credit > own.initial_credit || limits->initial_credit == 0 ||
        !(hs_reader.limits() == *limits) || !(hs_writer.limits() == *limits)) {
      std::abort();
    }
  }
  ::close(in);
  ::close(out);
  return 0;
}
