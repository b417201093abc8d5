/*
 * Decides which requests may run at once by putting each decision to a formal pool state and
 * keeping the real requests beside it. init() builds the pools and one chain per pattern. After
 * that arrive() starts or queues a request, release() gives room back, and admit_next() must then
 * be called to start waiters. A ticket links a place in the formal line to the request held in
 * queued_, so both must change together. The formal functions take a state and return a new one,
 * which is why state_ is passed as a clone and replaced by the result.
 */
#include "trevik/cartridge_runtime/runtime_pools.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/fatal.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

namespace fp = formal::pools;
using formal::runtime::Nat;

// Every count, ticket and position read from the formal state must fit 64 bits.
uint64_t to_u64(const Nat& n) {
  if (!n.is_small()) common::fatal("pool count " + n.to_string() + " exceeds u64");
  return n.small();
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The declared capacity of a pattern's own pool. A key spelling the same cap in
// another tag order is accepted as naming the pattern, so it must also set its
// capacity; the canonical spelling wins when both are given.
uint64_t pattern_capacity(const std::map<std::string, uint64_t>& capacities,
                          const std::string& canonical) {
  if (auto it = capacities.find(canonical); it != capacities.end()) return it->second;
  // Reached only when the canonical key is absent. Keys that do not parse as cap URNs are passed
  // over, and of several other spellings the first in the map's text order wins.
  for (const auto& [key, capacity] : capacities) {
    auto urn = urn::CapUrn::from_string(key);
    if (urn && urn->to_string() == canonical) return capacity;
  }
  return 0;
}

// Matches the key exactly, with no second spelling tried. A missing key gives 0, which means no
// limit.
uint64_t capacity_of(const std::map<std::string, uint64_t>& capacities, const std::string& key) {
  auto it = capacities.find(key);
  return it == capacities.end() ? 0 : it->second;
}

}  // namespace

common::Result<RuntimePools, std::string> RuntimePools::init(
    const std::vector<std::string>& patterns, const PoolDeclarations& declarations) {
  RuntimePools pools;
  const std::string all(kAllCapsPool);

  std::vector<std::string> canonical;
  for (const std::string& text : patterns) {
    auto urn = urn::CapUrn::from_string(text);
    if (!urn) {
      return common::err("registered handler pattern '" + text +
                         "' is not a valid cap URN: " + urn.error().to_string());
    }
    // Comparing canonical texts finds a cap registered twice under two tag orders; metas_ and
    // chains_ are keyed by this text.
    std::string c = urn->to_string();
    if (contains(canonical, c)) {
      return common::err("handler pattern '" + c + "' is registered twice");
    }
    canonical.push_back(std::move(c));
  }

  // Pools enter the formal state in this order: patterns, declared pools, "all".
  std::vector<std::string> pool_names;
  for (const std::string& c : canonical) {
    uint64_t capacity = pattern_capacity(declarations.capacities, c);
    pools.metas_[c] = PoolMeta{capacity, capacity, std::nullopt, {}};
    pool_names.push_back(c);
  }

  formal::runtime::List<std::pair<std::string, formal::runtime::List<std::string>>> declared;
  for (const auto& [name, members] : declarations.pools) {
    std::vector<std::string> collected;
    for (const std::string& member : members) {
      auto urn = urn::CapUrn::from_string(member);
      if (!urn) {
        return common::err("pool declaration cap '" + member +
                           "' is not a valid cap URN: " + urn.error().to_string());
      }
      std::string c = urn->to_string();
      if (!contains(canonical, c)) {
        return common::err("pool declaration references cap '" + c +
                           "' but no handler is registered under it — pool declarations bind "
                           "to the caps the runtime actually serves");
      }
      collected.push_back(std::move(c));
    }
    uint64_t capacity = capacity_of(declarations.capacities, name);
    pools.metas_[name] = PoolMeta{capacity, capacity, std::nullopt, collected};
    pool_names.push_back(name);
    declared.emplace_back(name, std::move(collected));
  }

  // Runs once the patterns and declared pools are in metas_, or their keys would be refused here.
  // The "all" pool is added only below, so it is tested by name.
  for (const auto& [key, capacity] : declarations.capacities) {
    if (key == all || pools.metas_.count(key) != 0) continue;
    auto urn = urn::CapUrn::from_string(key);
    // A pattern's key in another tag order is not in metas_, but pattern_capacity() has already
    // looked for it, so it passes.
    if (urn && contains(canonical, urn->to_string())) continue;
    return common::err("declared capacity for '" + key +
                       "' names neither a registered cap, a declared pool, nor '" + all + "'");
  }

  uint64_t all_capacity = capacity_of(declarations.capacities, all);
  pools.metas_[all] = PoolMeta{all_capacity, all_capacity, std::nullopt, canonical};
  pool_names.push_back(all);

  fp::State state = fp::state::empty();
  for (const std::string& name : pool_names) {
    const PoolMeta& m = pools.metas_.at(name);
    std::optional<Nat> bound;
    if (m.available) bound = Nat(*m.available);
    state = fp::state::set_capacity(std::move(state), name, fp::effective(m.configured, bound));
  }
  pools.state_ = std::move(state);

  // For a pattern p listed in one declared pool g, the chain is p, g, "all"; listed in none, it is
  // p, "all".
  for (const std::string& c : canonical) pools.chains_[c] = fp::chain(c, declared);
  return pools;
}

// Keys are canonical texts, so even a registered cap spelled in another tag order ends the process
// here.
const std::vector<std::string>& RuntimePools::chain(const std::string& pattern) const {
  auto it = chains_.find(pattern);
  if (it == chains_.end()) {
    common::fatal("no pool chain for registered pattern '" + pattern + "'");
  }
  return it->second;
}

// With a limit of 1 on the pattern's pool and room elsewhere, a first request comes back in
// started with position 0; a second of the same pattern is kept in queued_ and gets position 1.
PoolArrival RuntimePools::arrive(QueuedRequest request) {
  const std::vector<std::string>& c = chain(request.pattern);
  fp::Arrival answer = fp::state::arrive(state_.clone(), c);
  if (auto* admitted = std::get_if<fp::Arrival::Admitted>(&answer.value)) {
    state_ = std::move(admitted->state);
    return PoolArrival{std::move(request), 0};
  }
  if (auto* queued = std::get_if<fp::Arrival::Queued>(&answer.value)) {
    uint64_t ticket = to_u64(queued->ticket);
    uint64_t position = to_u64(queued->position);
    state_ = std::move(queued->state);
    request.ticket = ticket;
    queued_.emplace(ticket, std::move(request));
    return PoolArrival{std::nullopt, position};
  }
  common::fatal(
      "internal error: entered unreachable code: a registered pattern's chain names only this "
      "runtime's pools, not '" +
      std::get<fp::Arrival::UnknownPool>(answer.value).name + "'");
}

std::optional<QueuedRequest> RuntimePools::admit_next() {
  auto next = fp::state::admit_next(state_.clone());
  if (!next) return std::nullopt;
  uint64_t ticket = to_u64(next->first.ticket);
  state_ = std::move(next->second);
  // Every ticket in the formal line must have its request in queued_; a miss means the two have
  // drifted apart.
  auto it = queued_.find(ticket);
  if (it == queued_.end()) {
    common::fatal("ticket " + std::to_string(ticket) + " is in line but its request is not held");
  }
  QueuedRequest request = std::move(it->second);
  queued_.erase(it);
  return request;
}

void RuntimePools::release(const std::string& pattern) {
  const std::vector<std::string>& c = chain(pattern);
  // Checks the whole chain before any count changes. A release without a matching admission is
  // noticed only when some pool of the chain already stands at 0.
  for (const std::string& name : c) {
    auto pool = std::find_if(state_.pools.begin(), state_.pools.end(),
                             [&](const fp::Pool& p) { return p.name == name; });
    if (pool == state_.pools.end()) {
      common::fatal("chain pool '" + name + "' is not one of this runtime's pools");
    }
    if (to_u64(pool->active) == 0) {
      common::fatal("pool '" + name + "' released below zero active");
    }
  }
  state_ = fp::state::release(state_.clone(), c);
}

std::optional<QueuedRequest> RuntimePools::remove_queued(const MessageId& request_id) {
  // Request ids are unique among live requests; should two waiters share one,
  // the older leaves first.
  auto found = queued_.end();
  // The map is unordered, so every waiter is looked at. With tickets 7 and 4 under one id, 4 is
  // taken whichever comes up first.
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->second.request_id == request_id &&
        (found == queued_.end() || it->first < found->first)) {
      found = it;
    }
  }
  if (found == queued_.end()) return std::nullopt;
  // The ticket must leave the formal line too, or admit_next() could later pick it and find no
  // request.
  state_ = fp::state::leave(state_.clone(), Nat(found->first));
  QueuedRequest request = std::move(found->second);
  queued_.erase(found);
  return request;
}

bool RuntimePools::has_pool(const std::string& name) const { return metas_.count(name) != 0; }

const PoolMeta& RuntimePools::meta(const std::string& pool) const {
  auto it = metas_.find(pool);
  if (it == metas_.end()) common::fatal("no entry found for key");
  return it->second;
}

// Leaves state_ untouched, so requests are still admitted under the old capacity until
// limit_changed() runs. An unknown name ends the process; has_pool() tells beforehand.
void RuntimePools::set_configured(const std::string& pool, uint64_t capacity) {
  auto it = metas_.find(pool);
  if (it == metas_.end()) common::fatal("no entry found for key");
  it->second.configured = capacity;
}

// Hands out no waiter even when the capacity rises; admit_next() has to be called for that.
void RuntimePools::limit_changed(const std::string& pool) {
  const PoolMeta& m = meta(pool);
  std::optional<Nat> bound;
  if (m.available) bound = Nat(*m.available);
  Nat capacity = fp::effective(m.configured, bound);
  if (!capacity.is_small()) {
    common::fatal("an effective capacity is one of the u64 capacities it was computed from");
  }
  state_ = fp::state::set_capacity(state_.clone(), pool, std::move(capacity));
}

PoolStates RuntimePools::snapshot() const {
  PoolStates states;
  // Needs a meta for each formal pool, which holds because init() fills both from the same names.
  for (const fp::Pool& pool : state_.pools) {
    const PoolMeta& m = meta(pool.name);
    PoolState s;
    s.declared = m.declared;
    s.configured = m.configured;
    s.available = m.available;
    s.active = to_u64(pool.active);
    // Asked per pool, since one line is shared by all pools and queued_.size() would also count
    // waiters of unrelated chains.
    s.queued = to_u64(fp::state::held_back(state_.clone(), pool.name));
    s.caps = m.caps;
    states[pool.name] = std::move(s);
  }
  return states;
}

}  // namespace trevik::cartridge_runtime
