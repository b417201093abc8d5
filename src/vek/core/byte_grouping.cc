#include "vek/core/byte_grouping.h"

namespace vek::core {

namespace {

// Start of each group in the grouped layout of n bytes.
void group_starts(std::size_t n, std::size_t starts[4]) {
  std::size_t base = n / 4, extra = n % 4, pos = 0;
  for (std::size_t g = 0; g < 4; ++g) {
    starts[g] = pos;
    pos += base + (g < extra ? 1 : 0);
  }
}

}  // namespace

void bg4_split(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  const std::size_t n = data.size();
  std::size_t starts[4];
  group_starts(n, starts);
  std::size_t at = out.size();
  out.resize(at + n);
  std::uint8_t* dst = out.data() + at;
  for (std::size_t j = 0; j < n; ++j) dst[starts[j % 4] + j / 4] = data[j];
}

std::vector<std::uint8_t> bg4_regroup_together(std::span<const std::uint8_t> grouped) {
  const std::size_t n = grouped.size();
  std::size_t starts[4];
  group_starts(n, starts);
  std::vector<std::uint8_t> out(n);
  std::size_t j = 0;
  // Whole quads first, then the tail of up to three bytes.
  for (std::size_t q = 0; q < n / 4; ++q, j += 4) {
    out[j] = grouped[starts[0] + q];
    out[j + 1] = grouped[starts[1] + q];
    out[j + 2] = grouped[starts[2] + q];
    out[j + 3] = grouped[starts[3] + q];
  }
  for (; j < n; ++j) out[j] = grouped[starts[j % 4] + j / 4];
  return out;
}

}  // namespace vek::core
