// SHA-256 digests, fed incrementally or in one call.
//
// A Sha256 is owned by one thread at a time; it may be moved, not copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace common {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed so far. The object starts over afterwards.
  std::array<uint8_t, 32> finish();
  // finish() as 64 lowercase hexadecimal characters.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Bytes as lowercase hexadecimal, two characters each.
std::string to_lower_hex(std::span<const uint8_t> bytes);

}  // namespace common
