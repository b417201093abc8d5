// The initial credit of every stream of a connection, agreed in the handshake.
#pragma once

#include <cstdint>
#include <optional>

namespace trevik {

// The cartridge's own offer of initial credit per stream.
inline constexpr uint64_t kOwnInitialCredit = 32;

// The smaller of the two offers; absent when that is 0 (a stream needs a window
// of at least one chunk). Pure; any thread.
std::optional<uint64_t> negotiate_initial_credit(uint64_t ours, uint64_t theirs);

}  // namespace trevik
