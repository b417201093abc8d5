/*
 * Creates, prints and hashes message ids and flow keys. The hashes build on one another: mix folds
 * 64-bit words into a running value, MessageId::hash chains it, and FlowKey::hash combines the
 * results for its two parts.
 */
#include "trevik/message_id.h"

#include "common/random_bytes.h"

namespace trevik {

namespace {

size_t mix(size_t h, uint64_t v) {
  // 64-bit mixing step (splitmix64 finaliser) folded into the running hash.
  v += 0x9e3779b97f4a7c15ull + h;
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
  return static_cast<size_t>(v ^ (v >> 31));
}

}  // namespace

MessageId MessageId::new_uuid() {
  UuidBytes b;
  common::fill_random(b.data(), b.size());
  // Keeps the low four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return MessageId(b);
}

std::optional<uint64_t> MessageId::as_uint() const {
  if (const uint64_t* v = std::get_if<uint64_t>(&v_)) return *v;
  return std::nullopt;
}

std::string MessageId::debug_string() const {
  if (const uint64_t* v = std::get_if<uint64_t>(&v_)) return "Uint(" + std::to_string(*v) + ")";
  static constexpr char kHex[] = "0123456789abcdef";
  const UuidBytes& b = std::get<UuidBytes>(v_);
  std::string out = "Uuid(";
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  out.push_back(')');
  return out;
}

size_t MessageId::hash() const {
  // Integers start from 1 and UUIDs from 2, so the kind enters the hash as it does equality.
  if (const uint64_t* v = std::get_if<uint64_t>(&v_)) return mix(1, *v);
  const UuidBytes& b = std::get<UuidBytes>(v_);
  uint64_t hi = 0, lo = 0;
  // Shifting bytes in makes the two words independent of the machine's byte order.
  for (size_t i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
  for (size_t i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
  return mix(mix(2, hi), lo);
}

size_t FlowKey::hash() const {
  size_t h = id.hash();
  return routing_id ? mix(h, routing_id->hash()) : mix(h, 0x5eed);
}

}  // namespace trevik
