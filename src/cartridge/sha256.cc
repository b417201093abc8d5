/*
 * Wraps an OpenSSL digest context: construction starts a SHA-256 run, update() feeds it, and
 * finish() or finish_hex() closes it; sha256_hex() does all three for one buffer.
 */
#include "cartridge/sha256.h"

#include <openssl/evp.h>

#include "common/fatal.h"

namespace cartridge {
namespace {

// The header keeps the context as void*, so its includers need no OpenSSL headers.
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
    common::fatal("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(const void* data, size_t size) {
  // An empty view may hold a null pointer; skipping it leaves the digest unchanged.
  if (size > 0) EVP_DigestUpdate(ctx_of(ctx_), data, size);
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len);
  return out;
}

std::string Sha256::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<uint8_t, 32> d = finish();
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    // High half first: 0xa3 gives 'a', then '3'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace cartridge
