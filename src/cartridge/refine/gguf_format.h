// GGUF file layout (versions 2 and 3; all integers little-endian):
//
//   offset 0   magic "GGUF" (4 bytes)
//   offset 4   version, u32 (2 or 3)
//   offset 8   tensor count, u64
//   offset 16  key-value count, u64
//   offset 24  key-value records, one after the other
//
// A key-value record is: key length (u64), key bytes (UTF-8, no terminator),
// value type (u32), value. A STRING value is a u64 length and that many bytes;
// an ARRAY value is an element type (u32), an element count (u64) and the
// elements; the other types are fixed-width numbers.
#pragma once

#include <cstdint>
#include <optional>

namespace cartridge::gguf {

inline constexpr unsigned char kMagic[4] = {'G', 'G', 'U', 'F'};
inline constexpr uint64_t kHeaderSize = 24;
inline constexpr uint64_t kVersionOffset = 4;
inline constexpr uint64_t kTensorCountOffset = 8;
inline constexpr uint64_t kKvCountOffset = 16;

enum ValueType : uint32_t {
  kUint8 = 0,
  kInt8 = 1,
  kUint16 = 2,
  kInt16 = 3,
  kUint32 = 4,
  kInt32 = 5,
  kFloat32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kUint64 = 10,
  kInt64 = 11,
  kFloat64 = 12,
};

// The encoded size of a fixed-width value type; nothing for STRING, ARRAY and
// unknown ids.
constexpr std::optional<uint64_t> fixed_width(uint32_t type) {
  switch (type) {
    case kUint8:
    case kInt8:
    case kBool:
      return 1;
    case kUint16:
    case kInt16:
      return 2;
    case kUint32:
    case kInt32:
    case kFloat32:
      return 4;
    case kUint64:
    case kInt64:
    case kFloat64:
      return 8;
    default:
      return std::nullopt;
  }
}

}  // namespace cartridge::gguf
