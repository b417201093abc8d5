// Host frame mode: what the cartridge runs when a host starts it without
// arguments. Standard input and standard output then carry frames and nothing
// else: standard output is kept for frames and pointed at standard error, the
// request pools are created, the HELLO handshake fixes the connection's
// limits, the writer thread, the forwarder and the reader thread start, and
// the routing loop runs until the host's input ends.
//
// Threads: the caller's thread runs the start-up and the routing loop; handler
// tasks and the forwarder run on a process-wide elastic pool; the reader
// thread "kestrane-frame-reader" and the writer thread are threads of their
// own. When the run ends with an error the handler tasks, the reader and the
// writer are left running (the process is about to exit).
#pragma once

#include <functional>
#include <memory>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "common/result.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/pending_peer_requests.h"
#include "trevik/cartridge_runtime/routing_loop.h"
#include "trevik/credit/credit_router.h"
#include "trevik/limits.h"
#include "trevik/message_id.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The descriptors host frame mode takes over: the process's standard streams
// unless a test hands in others. `in_fd` is read through a duplicate of its
// own; `out_fd` is duplicated for frames and then pointed at `err_fd`.
struct HostModeIo {
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
};

// What every handler task of the connection shares, handed to the launcher
// factory once the handshake is done.
struct HandlerContext {
  const CartridgeRuntime* runtime = nullptr;
  common::Sender<Frame> output;  // the output channel
  std::shared_ptr<PendingPeerRequests> peers;
  CreditRouter credit;
  Limits limits;  // negotiated
  // Where a handler task reports that it has ended (with its request id).
  common::Sender<MessageId> finished;
  // The pool handler tasks run on.
  common::CachedThreadPool* pool = nullptr;
};

// Makes the connection's handler launcher; the launcher (and so whatever it
// holds of the context) is dropped when the routing loop shuts down.
using LauncherFactory = std::function<HandlerLauncher(HandlerContext)>;

// The process-wide pool of handler tasks and the forwarder; never destroyed.
common::CachedThreadPool& host_task_pool();

// Runs host frame mode to its end. Success once the host's input has ended and
// every handler has finished and every frame has been written. Errors:
// RuntimeError::Io when standard output cannot be taken over (it is no pipe or
// FIFO), RuntimeError::Serialize when the pools refuse the registrations or
// the manifest's declarations, RuntimeError::Cbor for a failed handshake, and
// the routing loop's errors.
common::Result<void, RuntimeError> run_cbor_mode(const CartridgeRuntime& runtime,
                                                 const LauncherFactory& make_launcher,
                                                 const HostModeIo& io = {});

}  // namespace trevik::cartridge_runtime
