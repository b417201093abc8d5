/*
 * Converts bytes to unpadded URL-safe base64 and back, six bits per character. Encoding takes
 * three bytes at a time and then the rest; decoding shifts characters through a small bit
 * accumulator.
 */
#include "vek/simulation/base64_url.h"

namespace vek::simulation {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64_url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact length, 4/3 rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                      bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // Eight bits fill two characters, the last four bits being zero: 0x4D becomes "TQ".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_url_decode(std::string_view text) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written, so only unused ones remain. "TR" yields 0x4D and leaves 0001,
      // which is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits belong to no byte; a canonical text leaves them zero.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace vek::simulation
