// SHA-256 digests, computed incrementally.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cartridge {

// Feeds bytes in any number of pieces; finish() gives the digest once. Not
// copyable; one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  std::array<uint8_t, 32> finish();
  // The digest as 64 lowercase hexadecimal digits.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace cartridge
