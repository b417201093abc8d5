// RuntimePools: how many requests of which caps run at once in host frame mode.
//
// Every registered cap pattern is a pool of its own (named by its canonical
// text), the manifest may declare named pools grouping several patterns, and the
// pool "all" holds every request. A request needs room in every pool of its
// chain (its pattern's pool, each declared pool listing the pattern, then "all");
// one that finds none waits in a single line shared by all pools and is admitted
// as soon as room opens for it, without holding back later waiters whose chains
// have room. A capacity of 0 means no limit.
//
// The admission decisions are the formal pool model's; this class keeps the
// native records around them. It has no lock of its own: it lives in the
// runtime's pools cell (pools_cell.h) and every call is made with that cell's
// mutex held. A broken internal invariant (a count that no longer fits 64 bits,
// a chain naming a pool that does not exist, releasing an idle pool, a pool or
// pattern that was never created) stops the process with a text naming it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "formal/generated/pools.h"
#include "trevik/cartridge_runtime/queued_request.h"
#include "trevik/message_id.h"
#include "trevik/pools/pool_declarations.h"
#include "trevik/pools/pool_state.h"

namespace trevik::cartridge_runtime {

// What the runtime knows of one pool besides its admission state.
struct PoolMeta {
  uint64_t declared = 0;    // the manifest's capacity; 0 when it gives none
  uint64_t configured = 0;  // the capacity asked for: declared, until the host asks otherwise
  std::optional<uint64_t> available;  // an upper bound on configured; never set so far
  std::vector<std::string> caps;      // members (canonical texts); empty for a pattern's own pool
  bool operator==(const PoolMeta&) const = default;
};

// The answer of arrive(): the request back when it is admitted and is to start
// now, or else its place in line.
struct PoolArrival {
  std::optional<QueuedRequest> started;
  // While waiting: 1 + the waiters ahead of it of the same pattern. 0 when started.
  uint64_t position = 0;
};

class RuntimePools {
 public:
  // New pools for the registered patterns (cap URN texts, in any spelling) and the
  // manifest's declarations, or the text of the first problem found: a pattern that
  // is no cap URN or is registered twice, a declared member that is no cap URN or no
  // registered pattern, a capacity key naming nothing.
  static common::Result<RuntimePools, std::string> init(const std::vector<std::string>& patterns,
                                                        const PoolDeclarations& declarations);

  RuntimePools(RuntimePools&&) = default;
  RuntimePools& operator=(RuntimePools&&) = default;
  RuntimePools(const RuntimePools&) = delete;
  RuntimePools& operator=(const RuntimePools&) = delete;

  // The chain of a registered pattern (canonical text).
  const std::vector<std::string>& chain(const std::string& pattern) const;

  // Puts a request for a registered pattern into line; it is admitted at once when
  // it is the first waiter whose chain has room. A waiting request is kept here.
  PoolArrival arrive(QueuedRequest request);

  // The oldest waiter whose chain now has room, admitted; nothing when none fits.
  // Call it until it answers nothing.
  std::optional<QueuedRequest> admit_next();

  // A running request of `pattern` ended: its chain's pools count one less. Admits
  // nobody (the next admit_next() does).
  void release(const std::string& pattern);

  // Takes the waiting request with this id out of line; nothing (and no change)
  // when no waiting request has that id.
  std::optional<QueuedRequest> remove_queued(const MessageId& request_id);

  // Whether `name` is one of the pools: a pattern's canonical text, a declared pool
  // or "all".
  bool has_pool(const std::string& name) const;
  // Records the capacity the host asks for; limit_changed() then applies it.
  void set_configured(const std::string& pool, uint64_t capacity);
  // Recomputes the pool's effective capacity from its meta. Running requests are
  // never stopped; a lower capacity only keeps new ones waiting.
  void limit_changed(const std::string& pool);

  // Every pool's state by name, for the HELLO and heartbeat replies.
  PoolStates snapshot() const;

  const std::map<std::string, PoolMeta>& metas() const { return metas_; }

 private:
  RuntimePools() = default;

  const PoolMeta& meta(const std::string& pool) const;

  formal::pools::State state_;
  std::map<std::string, PoolMeta> metas_;
  std::unordered_map<std::string, std::vector<std::string>> chains_;
  std::unordered_map<uint64_t, QueuedRequest> queued_;
};

}  // namespace trevik::cartridge_runtime
