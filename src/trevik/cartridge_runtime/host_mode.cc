#include "trevik/cartridge_runtime/host_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/heap_retention.h"
#include "trevik/cartridge_runtime/forwarder.h"
#include "trevik/cartridge_runtime/frame_reader_thread.h"
#include "trevik/cartridge_runtime/frame_stdout.h"
#include "trevik/cartridge_runtime/heartbeat_responder.h"
#include "trevik/cartridge_runtime/loop_event.h"
#include "trevik/cartridge_runtime/pools_cell.h"
#include "trevik/cartridge_runtime/runtime_pools.h"
#include "trevik/cartridge_runtime/writer_thread.h"
#include "trevik/io/frame_format.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"
#include "trevik/io/handshake.h"

namespace trevik::cartridge_runtime {
namespace {

// The allocator heaps a host process keeps.
constexpr size_t kHostHeapArenas = 2;

using Status = common::Result<void, RuntimeError>;

// The input descriptor until the reader thread takes it over.
struct InputFd {
  explicit InputFd(int fd) : fd(fd) {}
  ~InputFd() {
    if (fd >= 0) ::close(fd);
  }
  InputFd(const InputFd&) = delete;
  InputFd& operator=(const InputFd&) = delete;
  int release() { return std::exchange(fd, -1); }
  int fd;
};

// Creates the request pools from the registrations and the manifest's
// declarations and files them in the runtime's cell; their state for the HELLO.
common::Result<PoolStates, RuntimeError> create_pools(const CartridgeRuntime& runtime) {
  std::vector<std::string> patterns;
  patterns.reserve(runtime.handlers().size());
  for (const auto& [pattern, factory] : runtime.handlers()) patterns.push_back(pattern);
  PoolDeclarations declarations;
  if (runtime.manifest()) declarations = runtime.manifest()->pool_declarations;
  auto pools = RuntimePools::init(patterns, declarations);
  if (!pools.ok()) return common::err(RuntimeError::serialize(std::move(pools).error()));
  PoolStates snapshot = pools->snapshot();
  PoolsCell& cell = *runtime.pools();
  std::lock_guard lock(cell.mutex);
  cell.pools.emplace(std::move(pools).value());
  return snapshot;
}

// Moves finished notices from the handler tasks' channel into the loop's
// inbox, until every handler and the loop's launcher have let go of the
// channel.
std::thread start_finished_relay(common::Receiver<MessageId> finished,
                                 common::Sender<LoopEvent> inbox) {
  return std::thread([finished = std::move(finished), inbox = std::move(inbox)]() mutable {
    while (std::optional<MessageId> id = finished.recv()) {
      (void)inbox.send(LoopEvent(HandlerFinished{std::move(*id)}));
    }
  });
}

}  // namespace

common::CachedThreadPool& host_task_pool() {
  // Leaked on purpose: handler tasks may still run while the process exits. Once the threads
  // a burst of requests left idle have retired, what they freed as they went goes back too.
  static auto* pool = [] {
    common::CachedThreadPool::Options options;
    options.on_last_idle_retired = platform::release_freed_heap;
    return new common::CachedThreadPool(options);
  }();
  return *pool;
}

Status run_cbor_mode(const CartridgeRuntime& runtime, const LauncherFactory& make_launcher,
                     const HostModeIo& io) {
  // Every frame allocates its payload and frees it on another thread: blocks up
  // to the largest frame come from the heap, and up to 64 MiB freed (several
  // windows of full chunks) stay there for the next frames.
  platform::retain_freed_heap(kAbsoluteMaxFrame, size_t{64} << 20);
  // Handler threads come and go by the dozen under concurrent requests; each would get a heap
  // of its own, keeping what was freed in it, and the process would keep growing to several
  // times what it uses at once. A few shared heaps keep a long-lived process level.
  platform::bound_heap_arenas(kHostHeapArenas);
  auto taken = prepare_cbor_stdout(io.out_fd, io.err_fd);
  if (!taken.ok()) return common::err(std::move(taken).error());
  FrameStdout out = std::move(taken).value();

  // The reader thread's own descriptor for the input, closed when it ends.
  int input_fd = ::fcntl(io.in_fd, F_DUPFD_CLOEXEC, 0);
  if (input_fd < 0) {
    std::error_code code(errno, std::generic_category());
    return common::err(
        RuntimeError::io(code, "cannot duplicate standard input: " + code.message()));
  }
  InputFd input(input_fd);
  auto reader = std::make_unique<FrameReader>(input.fd, runtime.limits());
  FrameWriter handshake_writer(out.handshake_fd(), runtime.limits());

  auto snapshot = create_pools(runtime);
  if (!snapshot.ok()) return common::err(std::move(snapshot).error());

  auto limits = handshake_accept(*reader, handshake_writer, runtime.manifest_data(), *snapshot);
  if (!limits.ok()) return common::err(RuntimeError::cbor(std::move(limits).error()));
  // Every frame written flushes, so the handshake has left the process.
  out.close_handshake();

  auto fd = out.into_file();
  if (!fd.ok()) return common::err(std::move(fd).error());

  auto writer =
      WriterThread::start(*fd, *limits, runtime.straggler_counters(), runtime.drop_counters());
  if (!writer.ok()) return common::err(std::move(writer).error());
  auto [output_tx, output_rx] = common::make_channel<Frame>();
  common::CachedThreadPool& pool = host_task_pool();
  if (!spawn_forwarder(pool, std::move(output_rx), writer->queue())) {
    writer->detach();
    return common::err(
        RuntimeError::io(std::make_error_code(std::errc::resource_unavailable_try_again),
                         "cannot start the frame forwarder"));
  }

  auto peers = std::make_shared<PendingPeerRequests>();
  CreditRouter credit;
  auto [finished_tx, finished_rx] = common::make_channel<MessageId>();
  auto [inbox_tx, inbox_rx] = common::make_channel<LoopEvent>();

  HeartbeatResponder responder(runtime.pools(), runtime.drop_counters(),
                               runtime.straggler_counters(), runtime.overruns());
  auto reader_thread = spawn_frame_reader(std::move(reader), input.release(), std::move(responder),
                                          writer->queue(), inbox_tx);
  if (!reader_thread.ok()) {
    writer->detach();
    return common::err(std::move(reader_thread).error());
  }
  std::thread relay = start_finished_relay(std::move(finished_rx), std::move(inbox_tx));

  HandlerLauncher launch = make_launcher(HandlerContext{.runtime = &runtime,
                                                        .output = output_tx,
                                                        .peers = peers,
                                                        .credit = credit,
                                                        .limits = *limits,
                                                        .finished = std::move(finished_tx),
                                                        .pool = &pool});
  RoutingLoop loop(RoutingLoopParts{.runtime = &runtime,
                                    .output = std::move(output_tx),
                                    .credit = credit,
                                    .peers = peers,
                                    .launch = std::move(launch),
                                    .join_writer = [&writer] { writer->close(); }},
                   std::move(inbox_rx));
  Status result = loop.run();
  if (result.ok()) {
    reader_thread->join();
    relay.join();
  } else {
    reader_thread->detach();
    relay.detach();
    writer->detach();
  }
  return result;
}

}  // namespace trevik::cartridge_runtime
