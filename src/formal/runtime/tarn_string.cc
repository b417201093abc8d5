/*
 * Builds and edits string objects whose stored size counts a trailing NUL, while the length counts
 * Unicode scalar values. New strings go through tarn_mk_string_unchecked, after the length has
 * been counted or supplied. The editing functions take over the caller's reference to their first
 * argument: with a count of 1 they may change or grow that block, otherwise they build a new one
 * and give up the reference. Callers must therefore continue with the returned object, since the
 * one passed in may have been freed.
 */
#include "formal/runtime/tarn_string.h"

#include <cstring>
#include <string>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/utf8.h"

namespace formal::runtime {
namespace {

constexpr std::uint64_t kMaxStringBytes = (std::uint64_t{1} << 63) - 48;
// Capacities from here on would not leave room for the 32-byte header in a
// 64-bit size word.
constexpr std::uint64_t kCapacityLimit = ~std::uint64_t{0} - 31;  // 2^64 - 32

// Counts the bytes that are not continuation bytes (10xxxxxx), so in valid UTF-8 each character
// counts once, at its lead byte: C3 A9 gives 1.
std::uint64_t count_scalars(std::string_view bytes) {
  std::uint64_t n = 0;
  for (char c : bytes) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A string object of the given capacity, count 1, contents unset.
Obj new_string_block(std::uint64_t capacity) {
  Obj s = tarn_alloc_object(capacity + sizeof(StringObject));
  init_header(s, kTagString, 0);
  as<StringObject>(s)->capacity = capacity;
  return s;
}

}  // namespace

Obj tarn_mk_string_unchecked(std::string_view bytes, std::uint64_t length) {
  // Keeps the additions below from wrapping: the largest accepted size, 2^63 - 49, needs 2^63 - 16
  // bytes with the NUL and the 32-byte header.
  if (bytes.size() >= kMaxStringBytes) tarn_internal_panic_out_of_memory();
  Obj s = new_string_block(bytes.size() + 1);
  auto* so = as<StringObject>(s);
  so->size = bytes.size() + 1;
  so->length = length;
  if (!bytes.empty()) std::memcpy(string_bytes(s), bytes.data(), bytes.size());
  string_bytes(s)[bytes.size()] = '\0';
  return s;
}

Obj tarn_mk_string(std::string_view bytes) {
  // Refused before a byte is read.
  if (bytes.size() >= kMaxStringBytes) tarn_internal_panic_out_of_memory();
  return tarn_mk_string_unchecked(bytes, count_scalars(bytes));
}

Obj tarn_mk_string_from_bytes(std::string_view bytes) {
  std::string storage;
  return tarn_mk_string(decode_lossy(bytes, storage));
}

std::uint64_t mk_capacity(std::uint64_t size) {
  if (size >= (std::uint64_t{1} << 63)) tarn_internal_panic_overflow();
  return 2 * size;
}

Obj string_ensure_capacity(Obj s, std::uint64_t extra) {
  const std::uint64_t size = string_size(s);
  const std::uint64_t capacity = string_capacity(s);
  std::uint64_t need;
  // size already includes the NUL, so extra covers new text only. With size 6, capacity 6 and
  // extra 3, need is 9 and the new capacity is 15.
  if (__builtin_add_overflow(size, extra, &need)) tarn_internal_panic_overflow();
  if (need <= capacity) return s;
  std::uint64_t new_capacity;
  if (__builtin_add_overflow(capacity, need, &new_capacity) || new_capacity >= kCapacityLimit) {
    tarn_internal_panic_overflow();
  }
  // tarn_alloc_object refuses blocks beyond 2^63 - 8 bytes with "out of memory".
  Obj r = new_string_block(new_capacity);
  auto* ro = as<StringObject>(r);
  ro->size = size;
  ro->length = string_length(s);
  std::memcpy(string_bytes(r), string_bytes(s), size);
  // The block is freed directly, without touching the count, because s must be exclusively held
  // and its contents have just been copied.
  tarn_free_object(s);
  return r;
}

Obj tarn_string_append(Obj s1, Obj s2) {
  const std::uint64_t size1 = string_size(s1);
  const std::uint64_t size2 = string_size(s2);
  // Both sizes include a NUL and the result keeps one: "ab" (3) and "c" (2) give 4.
  const std::uint64_t new_size = size1 + size2 - 1;
  const std::uint64_t new_length = string_length(s1) + string_length(s2);
  Obj r;
  if (ref_count(s1) == 1) {
    // Growing s1 may free its block, and s2 is still read afterwards, so the two must not be the
    // same exclusive object.
    if (s1 == s2) tarn_internal_panic("tarn_string_append: an exclusive string appended to itself");
    r = string_ensure_capacity(s1, size2 - 1);
  } else {
    std::uint64_t capacity = mk_capacity(new_size);
    if (capacity >= kCapacityLimit) tarn_internal_panic_overflow();
    r = new_string_block(capacity);
    std::memcpy(string_bytes(r), string_bytes(s1), size1 - 1);
    // s2 is borrowed, so s1 stays alive here even when both are one object.
    tarn_dec_ref(s1);
  }
  // The copy starts on the old NUL of s1, at offset size1 - 1, and the new terminator is written
  // after it.
  std::memcpy(string_bytes(r) + size1 - 1, string_bytes(s2), size2 - 1);
  string_bytes(r)[new_size - 1] = '\0';
  as<StringObject>(r)->size = new_size;
  as<StringObject>(r)->length = new_length;
  return r;
}

Obj tarn_string_push(Obj s, std::uint32_t c) {
  std::string encoded;
  const std::size_t width = push_unicode_scalar(encoded, c);
  const std::uint64_t size = string_size(s);
  const std::uint64_t new_size = size + width;
  const std::uint64_t new_length = string_length(s) + 1;
  Obj r;
  if (ref_count(s) == 1) {
    r = string_ensure_capacity(s, width);
  } else {
    std::uint64_t capacity = mk_capacity(new_size);
    if (capacity >= kCapacityLimit) tarn_internal_panic_overflow();
    r = new_string_block(capacity);
    std::memcpy(string_bytes(r), string_bytes(s), size - 1);
    // The reference goes only after the copy, because other holders may have released theirs
    // meanwhile and this could be the last one.
    tarn_dec_ref(s);
  }
  std::memcpy(string_bytes(r) + size - 1, encoded.data(), width);
  string_bytes(r)[new_size - 1] = '\0';
  as<StringObject>(r)->size = new_size;
  as<StringObject>(r)->length = new_length;
  return r;
}

Obj tarn_string_utf8_set(Obj s, std::uint32_t c) {
  const std::uint64_t size = string_size(s);
  if (size == 1) return s;
  const auto b0 = static_cast<unsigned char>(string_bytes(s)[0]);
  if (ref_count(s) == 1 && b0 < 0x80 && c < 0x80) {
    string_bytes(s)[0] = static_cast<char>(c);
    return s;
  }
  // A first byte that cannot begin a character (a continuation byte, or F8 and above) leaves the
  // string as it is.
  if ((b0 >= 0x80 && b0 <= 0xBF) || b0 >= 0xF8) return s;
  // The text is copied out before the reference is given up, since that may free s.
  std::string bytes(string_bytes(s), size - 1);
  const std::uint64_t length = string_length(s);
  tarn_dec_ref(s);
  // The lead byte gives the width of the old character. For C3 A9 61 and c = 'x', width is 2, the
  // bytes become 78 61, and the length stays 2 because one character replaces one.
  std::size_t width = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (width > bytes.size()) width = bytes.size();
  std::string encoded;
  push_unicode_scalar(encoded, c);
  bytes.replace(0, width, encoded);
  return tarn_mk_string_unchecked(bytes, length);
}

}  // namespace formal::runtime
