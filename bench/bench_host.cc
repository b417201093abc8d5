/*
 * Plays the host for a cartridge child: it starts the process on two pipes, exchanges HELLO
 * frames, sends the network policy and then carries request and response frames. Child owns the
 * process and the pipe ends, while FramedHost layers a frame reader and writer over them. Requests
 * are built by request_frames, sent through send_all and consumed by drain, which also returns
 * flow-control credit. Failures end in die, which throws.
 */
#include "bench_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "bench_process.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame_codec.h"

extern char** environ;

namespace bench_host {

using bench_support::die;
using trevik::Bytes;
using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::Limits;
using trevik::MessageId;

Child::Child(const std::string& program, std::vector<std::string> args,
             const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 stay
  // open. If the child inherited the write end of its own input, it would never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers refer to the strings' own storage, so args must not change from here until the
  // spawn. The environment below is likewise completed before its pointers are taken.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program is taken as a path, without a PATH search. Afterwards the parent closes the
  // child's ends; while it held out[1], reading from the child could never reach end of file.
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (spawned != 0) die("cannot start " + program);
}

Child::~Child() {
  // The order matters: closing the input tells the child to finish, draining lets it get past a
  // full output pipe, and only then can the wait return.
  close_input();
  Bytes sink(65536);
  while (::read(from_, sink.data(), sink.size()) > 0) {
  }
  ::close(from_);
  int status = 0;
  if (pid_ > 0) ::waitpid(pid_, &status, 0);
}

void Child::close_input() {
  if (to_ >= 0) ::close(to_);
  // Makes a second call harmless, as happens when FramedHost's destructor and then Child's both
  // close the input.
  to_ = -1;
}

void write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) die("write to the child");
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void read_exactly(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, data, n);
    // End of file before n bytes counts as a failure too.
    if (r <= 0) die("read from the child");
    data += r;
    n -= static_cast<size_t>(r);
  }
}

namespace {

Frame host_hello(const Limits& offer) {
  Frame hello(FrameType::Hello, MessageId::uint(0));
  hello.meta = trevik::Meta{
      {"initial_credit", CborValue::uint(offer.initial_credit)},
      {"max_chunk", CborValue::uint(offer.max_chunk)},
      {"max_frame", CborValue::uint(offer.max_frame)},
      {"max_reorder_buffer", CborValue::uint(offer.max_reorder_buffer)},
      {"version", CborValue::uint(trevik::kProtocolVersion)},
  };
  return hello;
}

}  // namespace

// The whole value travels as one CHUNK with index 0, hence the count of 1 in the stream end.
std::vector<Frame> request_frames(const MessageId& id, const std::string& cap,
                                  const std::string& media_urn, CborValue value) {
  Bytes payload = trevik::encode_cbor(value).value();
  // Must be computed before the payload is moved into its frame.
  uint64_t sum = trevik::cartridge_runtime::chunk_checksum(payload);
  std::vector<Frame> frames;
  frames.push_back(Frame::req(id, cap, Bytes{}, "application/cbor").value());
  frames.push_back(Frame::stream_start(id, "arg", media_urn, std::nullopt));
  frames.push_back(Frame::chunk(id, "arg", 0, std::move(payload), 0, sum));
  frames.push_back(Frame::stream_end(id, "arg", 1));
  frames.push_back(Frame::end(id, std::nullopt));
  return frames;
}

size_t wire_size(const Frame& frame) {
  return trevik::encode_frame(frame).value().size() + trevik::kLengthPrefixBytes;
}

// The child is declared before the reader and writer, which need its descriptors. Both work with
// the offered limits until the cartridge's HELLO has been read.
FramedHost::FramedHost(const std::string& program, const Limits& offer,
                       const std::vector<std::string>& env)
    : child_(program, {}, env), reader_(child_.from(), offer), writer_(child_.to(), offer) {
  send(host_hello(offer));
  Frame reply = read();
  if (reply.frame_type != FrameType::Hello) die("no HELLO from the cartridge");
  // The cartridge's reply decides the limits from here on; a value it leaves out becomes 0.
  limits_ = Limits{reply.hello_max_frame().value_or(0), reply.hello_max_chunk().value_or(0),
                   reply.hello_max_reorder_buffer().value_or(0),
                   reply.hello_initial_credit().value_or(0)};
  reader_.set_limits(limits_);
  writer_.set_limits(limits_);
  // Nothing is routed to a cartridge before the host's network policy.
  Frame policy(FrameType::Policy, MessageId::uint(0));
  policy.meta = trevik::Meta{{"network", CborValue::text("full")}};
  send(std::move(policy));
}

void FramedHost::send(Frame frame) {
  // Numbering and writing happen under one lock, so frames reach the pipe in the order in which
  // they were numbered, even with several sending threads.
  std::lock_guard lock(mu_);
  seq_.assign(frame);
  if (!writer_.write(frame).ok()) die("writing a frame");
  // END finishes the flow, so its numbering state is dropped.
  if (frame.frame_type == FrameType::End) seq_.remove(frame.flow_key());
}

// The lock is taken per frame, so frames from other threads may fall between these.
void FramedHost::send_all(std::vector<Frame> frames) {
  for (Frame& f : frames) send(std::move(f));
}

Frame FramedHost::read() {
  auto frame = reader_.read();
  if (!frame.ok()) die("reading a frame: " + frame.error().to_string());
  if (!frame->has_value()) die("the cartridge closed its output");
  return std::move(**frame);
}

std::optional<Frame> FramedHost::read_or_end() {
  auto frame = reader_.read();
  if (!frame.ok()) die("reading a frame: " + frame.error().to_string());
  return std::move(*frame);
}

std::pair<uint64_t, uint64_t> FramedHost::drain(const MessageId& id) {
  uint64_t chunks = 0, bytes = 0;
  std::map<std::string, uint64_t> unreturned;
  // With an initial credit of 64, every 32nd CHUNK of a stream returns 32 credits, so the sender
  // need not use up its window before more arrives. A credit of 0 or 1 gives 1.
  const uint64_t half = std::max<uint64_t>(1, limits_.initial_credit / 2);
  for (;;) {
    Frame f = read();
    // Checked before the id, so an error frame of any request ends the run.
    if (f.frame_type == FrameType::Err)
      die("the request failed: " + f.error_message().value_or(""));
    // Frames of other requests are discarded, so overlapping responses cannot be drained one after
    // the other.
    if (!(f.id == id)) continue;
    if (f.frame_type == FrameType::Chunk) {
      ++chunks;
      bytes += f.payload ? f.payload->size() : 0;
      uint64_t& n = unreturned[*f.stream_id];
      if (++n >= half) {
        send(Frame::credit_frame(id, *f.stream_id, n, /*response=*/true));
        n = 0;
      }
    } else if (f.frame_type == FrameType::End) {
      return {chunks, bytes};
    }
  }
}

}  // namespace bench_host
