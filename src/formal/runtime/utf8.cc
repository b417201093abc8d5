/*
 * Decodes, encodes, validates and repairs UTF-8 held in byte strings. validate_one is the strict
 * step that checks one sequence and gives the position after it; is_valid_utf8 repeats it to the
 * end, and decode_lossy uses it to find the stretches it can copy unchanged. utf8_get_core decodes
 * on its own, with looser checks.
 */
#include "formal/runtime/utf8.h"

namespace formal::runtime {
namespace {

inline std::uint32_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

inline bool is_continuation(std::uint32_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Needs p < bytes.size(). Trailing bytes are masked but not tested for the continuation pattern,
// unlike in validate_one; a sequence cut off by the end gives {false, 0}.
Utf8Char utf8_get_core(std::string_view bytes, std::size_t p) {
  const std::size_t n = bytes.size();
  const std::uint32_t b0 = byte_at(bytes, p);
  if (b0 < 0x80) return {true, b0};
  if (b0 >= 0xC0 && b0 <= 0xDF && p + 1 < n) {
    std::uint32_t v = (b0 & 0x1F) << 6;
    // Rejects the overlong leads C0 and C1: C1 gives v = 0x40, which belongs in one byte.
    if (v >= 0x80) return {true, v | (byte_at(bytes, p + 1) & 0x3F)};
  } else if (b0 >= 0xE0 && b0 <= 0xEF && p + 2 < n) {
    std::uint32_t v = (b0 & 0x0F) << 12 | (byte_at(bytes, p + 1) & 0x3F) << 6;
    // Leaves out overlong forms and surrogates: ED A0 gives v = 0xD800 and fails, while leads EE
    // and EF start at 0xE000 and pass.
    if (v >= 0x800 && (v < 0xD800 || b0 >= 0xEE)) {
      return {true, v | (byte_at(bytes, p + 2) & 0x3F)};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF7 && p + 3 < n) {
    std::uint32_t v = (b0 & 0x07) << 18 | (byte_at(bytes, p + 1) & 0x3F) << 12;
    std::uint32_t c = v + ((byte_at(bytes, p + 2) & 0x3F) << 6 | (byte_at(bytes, p + 3) & 0x3F));
    // The low 12 bits cannot move c across either bound, so testing v is enough: F4 90 gives
    // 0x110000 and is invalid.
    return {v >= 0x10000 && v < 0x110000, c};
  }
  return {false, 0};
}

// Appends c and returns the byte count; 0x20AC becomes E2 82 AC, 3 bytes. The range of c is not
// checked, so callers must pass a scalar value.
std::size_t push_unicode_scalar(std::string& buffer, std::uint32_t c) {
  if (c < 0x80) {
    buffer.push_back(static_cast<char>(c));
    return 1;
  }
  if (c < 0x800) {
    buffer.push_back(static_cast<char>(0xC0 | c >> 6));
    buffer.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return 2;
  }
  if (c < 0x10000) {
    buffer.push_back(static_cast<char>(0xE0 | c >> 12));
    buffer.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    buffer.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return 3;
  }
  buffer.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
  buffer.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
  buffer.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  buffer.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return 4;
}

Utf8Step validate_one(std::string_view bytes, std::size_t p) {
  const std::size_t n = bytes.size();
  const std::uint32_t b0 = byte_at(bytes, p);
  const Utf8Step invalid{false, p};
  // The bound is tested before the byte is read, so a truncated sequence is invalid rather than
  // read past the end.
  auto cont = [&](std::size_t k) { return p + k < n && is_continuation(byte_at(bytes, p + k)); };
  if (b0 < 0x80) return {true, p + 1};
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    if (b0 < 0xC2 || !cont(1)) return invalid;
    return {true, p + 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return invalid;
    std::uint32_t v =
        (b0 & 0x0F) << 12 | (byte_at(bytes, p + 1) & 0x3F) << 6 | (byte_at(bytes, p + 2) & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return invalid;
    return {true, p + 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF7) {
    if (!cont(1) || !cont(2) || !cont(3)) return invalid;
    std::uint32_t v = (b0 & 0x07) << 18 | (byte_at(bytes, p + 1) & 0x3F) << 12 |
                      (byte_at(bytes, p + 2) & 0x3F) << 6 | (byte_at(bytes, p + 3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return invalid;
    return {true, p + 4};
  }
  return invalid;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t p = 0;
  while (p < bytes.size()) {
    Utf8Step s = validate_one(bytes, p);
    if (!s.valid) return false;
    p = s.next;
  }
  return true;
}

// The result views either bytes or storage, so both must outlive it. Valid input is returned as is
// and leaves storage untouched.
std::string_view decode_lossy(std::string_view bytes, std::string& storage) {
  if (is_valid_utf8(bytes)) return bytes;
  const std::size_t n = bytes.size();
  storage.clear();
  storage.reserve(n + 3);
  std::size_t run_start = 0;
  std::size_t p = 0;
  while (p < n) {
    Utf8Step s = validate_one(bytes, p);
    if (s.valid) {
      p = s.next;
      continue;
    }
    storage.append(bytes.substr(run_start, p - run_start));
    storage.append(kReplacementChar);
    // The bad byte and the continuation bytes after it share one replacement: in 61 FF 80 62, p
    // goes from 1 to 3 and the next run starts at 62.
    ++p;
    while (p < n && is_continuation(byte_at(bytes, p))) ++p;
    run_start = p;
  }
  storage.append(bytes.substr(run_start));
  return storage;
}

}  // namespace formal::runtime
