// The host's side of host frame mode for the benchmarks: a cartridge program started as a child
// on two pipes (its standard input and output), the handshake and the network policy, and the
// frames of one-argument requests. A failure throws bench_support::BenchFailure; nothing is
// checked beyond what a host must do (no checksums are verified).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trevik/cbor_value.h"
#include "trevik/flow/seq_assigner.h"
#include "trevik/frame.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"
#include "trevik/limits.h"
#include "trevik/message_id.h"

namespace bench_host {

// A child on two pipes: its standard input and output; standard error is shared. The child's
// environment is this process's with `env` ("NAME=value") added. The destructor closes its
// input, drains its output and reaps it.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int to() const { return to_; }
  int from() const { return from_; }
  pid_t pid() const { return pid_; }
  void close_input();

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

void write_all(int fd, const uint8_t* data, size_t n);
void read_exactly(int fd, uint8_t* data, size_t n);

// The frames of a call of `cap` with one argument stream of `media_urn` carrying `value`.
std::vector<trevik::Frame> request_frames(const trevik::MessageId& id, const std::string& cap,
                                          const std::string& media_urn, trevik::CborValue value);
size_t wire_size(const trevik::Frame& frame);

// A cartridge in host frame mode, past its handshake and the host's network policy ("full").
// send() may be called from several threads; read() from one.
class FramedHost {
 public:
  FramedHost(const std::string& program, const trevik::Limits& offer,
             const std::vector<std::string>& env = {});
  ~FramedHost() { child_.close_input(); }

  const trevik::Limits& limits() const { return limits_; }
  pid_t pid() const { return child_.pid(); }

  void send(trevik::Frame frame);
  void send_all(std::vector<trevik::Frame> frames);
  trevik::Frame read();
  // The next frame; none once the cartridge has closed its output.
  std::optional<trevik::Frame> read_or_end();
  // Closes the cartridge's input, as a host that is done with it does.
  void close_input() { child_.close_input(); }

  // Reads one request's response to its END, granting credit back half a window at a time;
  // returns the CHUNKs and their payload bytes.
  std::pair<uint64_t, uint64_t> drain(const trevik::MessageId& id);

 private:
  Child child_;
  trevik::FrameReader reader_;
  std::mutex mu_;
  trevik::FrameWriter writer_;
  trevik::SeqAssigner seq_;
  trevik::Limits limits_;
};

}  // namespace bench_host
