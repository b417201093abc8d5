// Test helpers for the request pools: three caps, their canonical texts, and
// requests that carry a name to follow them through the pools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/channel.h"
#include "trevik/cartridge_runtime/queued_request.h"
#include "trevik/cartridge_runtime/runtime_pools.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime::testing {

// Registered as written, in a tag order that is not the canonical one.
inline const std::string kCapA = "cap:op=alpha;out=media:json;in=media:text";
inline const std::string kCapB = "cap:op=beta;out=media:json;in=media:text";
inline const std::string kCapC = "cap:op=gamma;out=media:json;in=media:text";

inline std::string canon(const std::string& cap) {
  return urn::CapUrn::from_string(cap).value().to_string();
}

// A request named by a small number (its id is that integer).
inline QueuedRequest request(uint64_t id, const std::string& cap) {
  auto [sender, receiver] = common::make_channel<Frame>();
  return QueuedRequest{
      MessageId::uint(id), std::nullopt, cap, canon(cap), {}, std::move(receiver), 0};
}

inline RuntimePools make_pools(const PoolDeclarations& declarations,
                               const std::vector<std::string>& caps = {kCapA, kCapB, kCapC}) {
  auto pools = RuntimePools::init(caps, declarations);
  if (!pools) ADD_FAILURE() << pools.error();
  return std::move(pools).value();
}

}  // namespace trevik::cartridge_runtime::testing
