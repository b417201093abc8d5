/*
 * Converts hashes between four 64-bit words, raw bytes, hex and base64 text, and computes them
 * with keyed BLAKE3. Digests enter through from_bytes, which packs them into words; hex() prints
 * the words and from_hex() undoes it, while base64() goes back through the raw bytes. Raw bytes
 * are little-endian within a word but hex puts the top digit first, so the hex text is not a plain
 * dump of the raw bytes.
 */
#include "vek/core/data_hash.h"

#include <blake3.h>
#include <fmt/format.h>

#include "vek/core/hash_keys.h"

namespace vek::core {

namespace {

// Equal input under two different keys gives unrelated digests, so the key keeps one kind of hash
// apart from another.
DataHash keyed_hash(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return DataHash::from_bytes(out);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string DataHashError::truncate_for_display(std::string_view text) {
  constexpr std::size_t kMax = 72;
  if (text.size() <= kMax) return std::string(text);
  // text[cut] exists because the text is longer than 72 bytes here. If a three-byte character
  // starts at byte 71, text[72] is a continuation byte, so cut steps back to 71 and the whole
  // character is dropped.
  std::size_t cut = kMax;
  // A UTF-8 continuation byte is 10xxxxxx; the cut may not fall before one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string DataHashError::to_string() const {
  if (is_invalid_hex()) return fmt::format("Invalid hex input for DataHash (got '{}')", input());
  return fmt::format("Invalid bytes input for DataHash (got '{}')", input());
}

std::string DataHashError::debug() const {
  return fmt::format("{} {{ input: {:?} }}", is_invalid_hex() ? "InvalidHex" : "InvalidBytes",
                     input());
}

DataHash DataHash::from_bytes(std::span<const std::uint8_t, kSize> raw) {
  std::array<std::uint64_t, 4> w{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    // Widened before the shift, since a promoted int could not hold shifts of up to 56 bits. Raw
    // bytes 01 02 followed by six zeros give the word 0x0201.
    for (std::size_t b = 0; b < 8; ++b) v |= std::uint64_t{raw[8 * i + b]} << (8 * b);
    w[i] = v;
  }
  return DataHash(w);
}

void DataHash::copy_to(std::span<std::uint8_t, kSize> out) const {
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t b = 0; b < 8; ++b)
      out[8 * i + b] = static_cast<std::uint8_t>(w_[i] >> (8 * b));
  }
}

std::array<std::uint8_t, DataHash::kSize> DataHash::to_bytes() const {
  std::array<std::uint8_t, kSize> out;
  copy_to(out);
  return out;
}

common::Result<DataHash, DataHashError> DataHash::from_hex(std::string_view text) {
  auto fail = [&] {
    return common::err(
        DataHashError(DataHashError::InvalidHex{DataHashError::truncate_for_display(text)}));
  };
  // Exactly 64 digits keep i / 16 within the four words and fill each word completely.
  if (text.size() != 64) return fail();
  std::array<std::uint64_t, 4> w{};
  for (std::size_t i = 0; i < 64; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) return fail();
    // Each digit pushes the earlier ones of its word up by four bits, so the first of sixteen ends
    // on top. Digit 17 goes to w[1].
    w[i / 16] = (w[i / 16] << 4) | static_cast<std::uint64_t>(v);
  }
  return DataHash(w);
}

std::string DataHash::hex() const {
  std::string out(64, '0');
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t d = 0; d < 16; ++d) {
      // d = 0 shifts by 60 to take the top digit, d = 15 shifts by 0 to take the lowest.
      out[16 * i + d] = kHexDigits[(w_[i] >> (4 * (15 - d))) & 0xF];
    }
  }
  return out;
}

std::string DataHash::base64() const {
  auto raw = to_bytes();
  std::string out;
  // Ten groups of three bytes give 40 characters, and the last two bytes give 3 more.
  out.reserve(43);
  std::size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{raw[i]} << 16) | (std::uint32_t{raw[i + 1]} << 8) | raw[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kBase64Url[(v >> s) & 0x3F];
  }
  // 32 = 30 + 2: two bytes left, three characters, no padding.
  std::uint32_t v = (std::uint32_t{raw[i]} << 16) | (std::uint32_t{raw[i + 1]} << 8);
  out += kBase64Url[(v >> 18) & 0x3F];
  out += kBase64Url[(v >> 12) & 0x3F];
  // Holds the last four bits of the final byte, followed by two zero bits.
  out += kBase64Url[(v >> 6) & 0x3F];
  return out;
}

DataHash compute_data_hash(std::span<const std::uint8_t> bytes) {
  return keyed_hash(kDataKey, bytes);
}

DataHash compute_internal_node_hash(std::span<const std::uint8_t> bytes) {
  return keyed_hash(kInternalNodeKey, bytes);
}

}  // namespace vek::core
