/*
 * Converts between plain and 4-way grouped bytes, appending to a vector or filling a given span.
 * Both directions derive the group positions from the length alone, so the grouped form carries no
 * extra data and must be passed back whole.
 */
#include "vek/core/byte_grouping.h"

namespace vek::core {

namespace {

// Start of each group in the grouped layout of n bytes.
void group_starts(std::size_t n, std::size_t starts[4]) {
  // The first n mod 4 groups take one extra byte: for n = 10 the sizes are 3, 3, 2, 2 and the
  // starts 0, 3, 6, 8.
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
  // The resize may move the buffer, so dst is taken after it, and data must not point into out.
  std::size_t at = out.size();
  out.resize(at + n);
  std::uint8_t* dst = out.data() + at;
  // With n = 10, byte 6 goes to group 2 at index 1, which is position 6 + 1 = 7.
  for (std::size_t j = 0; j < n; ++j) dst[starts[j % 4] + j / 4] = data[j];
}

void bg4_regroup_into(std::span<const std::uint8_t> grouped, std::span<std::uint8_t> out) {
  const std::size_t n = grouped.size();
  std::size_t starts[4];
  group_starts(n, starts);
  std::uint8_t* dst = out.data();
  const std::uint8_t* g0 = grouped.data() + starts[0];
  const std::uint8_t* g1 = grouped.data() + starts[1];
  const std::uint8_t* g2 = grouped.data() + starts[2];
  const std::uint8_t* g3 = grouped.data() + starts[3];
  std::size_t j = 0;
  // Whole quads first, then the tail of up to three bytes.
  for (std::size_t q = 0; q < n / 4; ++q, j += 4) {
    dst[j] = g0[q];
    dst[j + 1] = g1[q];
    dst[j + 2] = g2[q];
    dst[j + 3] = g3[q];
  }
  // With n = 10 this starts at j = 8 and takes bytes 8 and 9 from grouped[2] and grouped[5].
  for (; j < n; ++j) dst[j] = grouped[starts[j % 4] + j / 4];
}

void bg4_regroup_into(std::span<const std::uint8_t> grouped, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + grouped.size());
  bg4_regroup_into(grouped, std::span<std::uint8_t>(out).subspan(at));
}

std::vector<std::uint8_t> bg4_regroup_together(std::span<const std::uint8_t> grouped) {
  std::vector<std::uint8_t> out;
  bg4_regroup_into(grouped, out);
  return out;
}

}  // namespace vek::core
