// Builders for frame bodies written key by key, so tests can state exactly what
// is on the wire, faults included.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "trevik/cbor_value.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame.h"

namespace trevik::testing {

inline CborValue u(uint64_t v) { return CborValue::uint(v); }
inline CborValue i(int64_t v) { return CborValue::sint(v); }
inline CborValue t(const char* s) { return CborValue::text(s); }

using Entries = std::vector<CborValue::Entry>;

// The four header entries: version 6, the kind, id Uint 1, seq 0.
inline Entries header(uint64_t type) {
  return {{u(0), u(6)}, {u(1), u(type)}, {u(2), u(1)}, {u(3), u(0)}};
}

inline Entries with(Entries e, CborValue key, CborValue value) {
  e.emplace_back(std::move(key), std::move(value));
  return e;
}

inline Entries without(Entries e, uint64_t key) {
  std::erase_if(e, [key](const CborValue::Entry& x) { return x.first == u(key); });
  return e;
}

inline CborValue text_map(std::vector<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(t(k), std::move(v));
  return CborValue::map(std::move(m));
}

inline Bytes body(Entries e) {
  CborWriter w;
  w.value(CborValue::map(std::move(e)));
  return std::move(w).finish().value();
}

// The frame a constructor built; a refused precondition fails the test.
inline Frame must(common::Result<Frame, FramePreconditionError> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return std::move(r).value();
}

inline MessageId uuid_id(uint8_t seed) {
  MessageId::UuidBytes b;
  for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(seed + k * 17);
  return MessageId::uuid(b);
}

}  // namespace trevik::testing
