/*
 * Computes SHA-256 through an OpenSSL EVP context that each hasher owns behind its State pointer.
 * The constructor allocates and initialises the context, update feeds it, and finish reads the
 * digest and initialises the context again for the next message. A library failure ends the
 * process through fatal.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/fatal.h"

namespace common {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

void start(EVP_MD_CTX* ctx) {
  // Only an allocation failure inside the library can make these fail.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) fatal("SHA-256 initialisation failed");
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) fatal("SHA-256 context allocation failed");
  start(state_->ctx);
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
// The source is left with a null state_, so it must be assigned to before update or finish is
// called on it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    fatal("SHA-256 update failed");
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    fatal("SHA-256 finalisation failed");
  }
  start(state_->ctx);
  return out;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return to_lower_hex(digest);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string to_lower_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high nibble goes first: 0xA7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace common
