/*
 * Decodes integers and text from a PiecedBytes run, moving one position forward through it. Each
 * read first compares its length with what have() reports, and a length that does not fit fails
 * with the position unchanged. The reader built on this tells running out of bytes from bad text
 * by the error's kind.
 */
#include "cartridge/refine/gguf_cursor.h"

#include "cartridge/base/unicode_text.h"

namespace cartridge {

// The comparison keeps the unsigned subtraction from wrapping. Because fits() compares a count
// with this remainder, no sum of position and count is formed that could overflow.
uint64_t Cursor::have() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }

CursorError Cursor::read_past_end(uint64_t need) const {
  return CursorError{CursorError::Kind::PastEnd,
                     "read past end at offset " + std::to_string(pos_) + " (need " +
                         std::to_string(need) + " bytes, have " + std::to_string(have()) + ")"};
}

common::Result<uint32_t, CursorError> Cursor::read_u32() {
  if (!fits(4)) return common::err(read_past_end(4));
  uint8_t b[4];
  bytes_.copy(pos_, 4, b);
  uint32_t v = 0;
  // Folding from the last byte down makes b[0] the lowest whatever the host's byte order: 02 01 00
  // 00 gives 0x0102, which is 258.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  pos_ += 4;
  return v;
}

common::Result<uint64_t, CursorError> Cursor::read_u64() {
  if (!fits(8)) return common::err(read_past_end(8));
  uint8_t b[8];
  bytes_.copy(pos_, 8, b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  pos_ += 8;
  return v;
}

common::Result<std::string, CursorError> Cursor::read_string(uint64_t len) {
  if (!fits(len)) return common::err(read_past_end(len));
  std::string text(static_cast<size_t>(len), '\0');
  bytes_.copy(pos_, len, reinterpret_cast<uint8_t*>(text.data()));
  pos_ += len;
  if (auto fault = find_utf8_fault(text)) {
    return common::err(CursorError{CursorError::Kind::InvalidUtf8,
                                   "string is not valid UTF-8: " + fault->describe()});
  }
  return text;
}

common::Result<void, CursorError> Cursor::skip(uint64_t count) {
  if (!fits(count)) {
    return common::err(CursorError{CursorError::Kind::PastEnd,
                                   "skip past end at offset " + std::to_string(pos_) + " (skip " +
                                       std::to_string(count) + " bytes, have " +
                                       std::to_string(have()) + ")"});
  }
  pos_ += count;
  return {};
}

}  // namespace cartridge
