#include "cartridge/refine/gguf_cursor.h"

#include "cartridge/base/unicode_text.h"

namespace cartridge {

uint64_t Cursor::have() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }

CursorError Cursor::read_past_end(uint64_t need) const {
  return CursorError{CursorError::Kind::PastEnd,
                     "read past end at offset " + std::to_string(pos_) + " (need " +
                         std::to_string(need) + " bytes, have " + std::to_string(have()) + ")"};
}

common::Result<uint32_t, CursorError> Cursor::read_u32() {
  if (!fits(4)) return common::err(read_past_end(4));
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 4;
  return v;
}

common::Result<uint64_t, CursorError> Cursor::read_u64() {
  if (!fits(8)) return common::err(read_past_end(8));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 8;
  return v;
}

common::Result<std::string, CursorError> Cursor::read_string(uint64_t len) {
  if (!fits(len)) return common::err(read_past_end(len));
  std::string text(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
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
