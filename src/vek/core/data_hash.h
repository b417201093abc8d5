// DataHash: the 32-byte content hash that names every Vek object, with its text forms.
//
// A hash is four unsigned 64-bit words; its raw 32-byte form (what the hash functions give and
// what vorb footers and shard files store) holds word i little-endian in bytes 8i..8i+7. Hashes
// order by word 0, then words 1..3, which is also the byte order of their hex texts.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace vek::core {

// A hash text that does not parse. Carries the (shortened) input.
class DataHashError {
 public:
  struct InvalidHex {
    std::string input;
  };
  // Part of the type; nothing produces it.
  struct InvalidBytes {
    std::string input;
  };

  DataHashError(InvalidHex v) : invalid_hex_(true), input_(std::move(v.input)) {}
  DataHashError(InvalidBytes v) : invalid_hex_(false), input_(std::move(v.input)) {}

  // "Invalid hex input for DataHash (got '<input>')" or
  // "Invalid bytes input for DataHash (got '<input>')".
  std::string to_string() const;
  // "InvalidHex { input: \"...\" }"
  std::string debug() const;
  const std::string& input() const { return input_; }
  bool is_invalid_hex() const { return invalid_hex_; }

  // A text of at most 72 bytes whole; a longer one cut at the last UTF-8 character boundary
  // not beyond byte 72, with "..." appended.
  static std::string truncate_for_display(std::string_view text);

  bool operator==(const DataHashError&) const = default;

 private:
  // The case and the input it carries (both cases carry one). A flag rather than a variant of
  // the two: g++ 12 takes the strings of a variant moved from, as every error is on its way
  // into a Result, for possibly uninitialized when it destroys them.
  bool invalid_hex_;
  std::string input_;
};

class DataHash {
 public:
  static constexpr std::size_t kSize = 32;

  constexpr DataHash() = default;
  constexpr explicit DataHash(std::array<std::uint64_t, 4> words) : w_(words) {}

  static DataHash from_bytes(std::span<const std::uint8_t, kSize> raw);
  std::array<std::uint8_t, kSize> to_bytes() const;
  // Writes the 32 raw bytes to out.
  void copy_to(std::span<std::uint8_t, kSize> out) const;

  // 64 hex digits, either letter case; anything else is InvalidHex with the shortened input.
  static common::Result<DataHash, DataHashError> from_hex(std::string_view text);

  // 64 lower-case hex digits: each word as 16 digits, most significant first.
  std::string hex() const;
  // The raw bytes in URL-safe base64 without padding (43 characters).
  std::string base64() const;

  std::uint64_t word(std::size_t i) const { return w_[i]; }
  const std::array<std::uint64_t, 4>& words() const { return w_; }
  bool is_zero() const { return w_ == std::array<std::uint64_t, 4>{}; }

  friend bool operator==(const DataHash&, const DataHash&) = default;
  friend std::strong_ordering operator<=>(const DataHash& a, const DataHash& b) {
    return a.w_ <=> b.w_;
  }

 private:
  std::array<std::uint64_t, 4> w_{};
};

// BLAKE3 keyed with the data key: the hash of a chunk's bytes and of a serialized shard.
DataHash compute_data_hash(std::span<const std::uint8_t> bytes);
// BLAKE3 keyed with the internal-node key: the hash of a Merkle node's child listing.
DataHash compute_internal_node_hash(std::span<const std::uint8_t> bytes);

inline DataHash compute_data_hash(std::string_view bytes) {
  return compute_data_hash(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The hasher of maps keyed by hashes (which are uniformly distributed): word 0 of a DataHash,
// or a u64 key itself, used as the hash value without mixing.
struct U64DirectHasher {
  std::size_t operator()(const DataHash& h) const { return static_cast<std::size_t>(h.word(0)); }
  std::size_t operator()(std::uint64_t v) const { return static_cast<std::size_t>(v); }
};

template <typename K, typename V>
using PassThroughHashMap = std::unordered_map<K, V, U64DirectHasher>;

}  // namespace vek::core
