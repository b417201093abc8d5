// Cursor: a bounds-checked little-endian reader over borrowed bytes, one
// buffer or pieces read as one run.
//
// It never reads outside the bytes, and a position plus a count that does not
// fit in 64 bits counts as past the end. The bytes must outlive the cursor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "cartridge/refine/pieced_bytes.h"
#include "common/result.h"

namespace cartridge {

struct CursorError {
  enum class Kind { PastEnd, InvalidUtf8 };
  Kind kind = Kind::PastEnd;
  // "read past end at offset {} (need {} bytes, have {})",
  // "skip past end at offset {} (skip {} bytes, have {})" or
  // "string is not valid UTF-8: {}".
  std::string message;
};

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit Cursor(PiecedBytes bytes) : bytes_(std::move(bytes)) {}

  // Offset of the next byte to read; never beyond the buffer's length.
  uint64_t pos() const { return pos_; }

  common::Result<uint32_t, CursorError> read_u32();
  common::Result<uint64_t, CursorError> read_u64();
  // The next len bytes as text. Only allocates once the bytes are known to be
  // in the buffer; pos moves past them before the UTF-8 check.
  common::Result<std::string, CursorError> read_string(uint64_t len);
  common::Result<void, CursorError> skip(uint64_t count);

 private:
  uint64_t have() const;
  bool fits(uint64_t n) const { return n <= have(); }
  CursorError read_past_end(uint64_t need) const;

  PiecedBytes bytes_;
  uint64_t pos_ = 0;
};

}  // namespace cartridge
