// Byte grouping by 4: byte j of the data goes to group j mod 4 at index j div 4; group g holds
// n div 4 bytes plus one when g < n mod 4; the groups are stored 0, 1, 2, 3 back to back.
// Grouping puts the like bytes of 32-bit values side by side, which compresses better.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vek::core {

// Ungrouped to grouped, appended to out.
void bg4_split(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
// Grouped to ungrouped.
std::vector<std::uint8_t> bg4_regroup_together(std::span<const std::uint8_t> grouped);
// Grouped to ungrouped, appended to out.
void bg4_regroup_into(std::span<const std::uint8_t> grouped, std::vector<std::uint8_t>& out);
// Grouped to ungrouped, written over out, which holds exactly grouped.size() bytes and does not
// overlap it.
void bg4_regroup_into(std::span<const std::uint8_t> grouped, std::span<std::uint8_t> out);

}  // namespace vek::core
