// Tarn strings: string objects (kind 249) holding valid UTF-8 and a NUL.
// size = bytes + 1, capacity >= size, length = number of Unicode scalar values.
//
// Strings are made at their exact size (capacity = size); growth happens only
// through appends. Arguments marked owned hand one reference to the callee;
// borrowed ones are only read. Results are owned. Failures are fatal internal
// panics: "out of memory", "integer overflow in runtime computation".
#pragma once

#include <cstdint>
#include <string_view>

#include "formal/runtime/object.h"

namespace formal::runtime {

inline char* string_bytes(Obj s) { return reinterpret_cast<char*>(s + sizeof(StringObject)); }
inline std::uint64_t string_size(Obj s) { return as<StringObject>(s)->size; }
inline std::uint64_t string_capacity(Obj s) { return as<StringObject>(s)->capacity; }
inline std::uint64_t string_length(Obj s) { return as<StringObject>(s)->length; }
// The bytes without the NUL.
inline std::string_view string_view_of(Obj s) { return {string_bytes(s), string_size(s) - 1}; }

// A new string (count 1) copied from valid UTF-8 bytes; the length is counted
// from the bytes. No heartbeat.
Obj tarn_mk_string(std::string_view bytes);
// The same with the length supplied by the caller.
Obj tarn_mk_string_unchecked(std::string_view bytes, std::uint64_t length);
// Bytes that may be invalid UTF-8: each invalid sequence becomes U+FFFD.
Obj tarn_mk_string_from_bytes(std::string_view bytes);

// s1 (owned) followed by s2 (borrowed). Appends in place when s1 is
// exclusively held (count 1), growing it to capacity + needed size; a shared
// s1 is copied once into a string of twice the needed size.
Obj tarn_string_append(Obj s1, Obj s2);

// s (owned) with the Unicode scalar value c appended. In place when s is
// exclusively held (growing it as string_ensure_capacity does); a shared s is
// copied once into a string of twice the needed size.
Obj tarn_string_push(Obj s, std::uint32_t c);

// s (owned) with the character at byte position 0 replaced by the Unicode
// scalar value c; the length is unchanged. An exclusively held string with an
// ASCII first character and an ASCII c is updated in place.
Obj tarn_string_utf8_set(Obj s, std::uint32_t c);

// 2 * size, the capacity of a freshly copied string; size >= 2^63 overflows.
std::uint64_t mk_capacity(std::uint64_t size);

// A string with room for extra more bytes. s must be exclusively held; it is
// consumed (returned itself when it has room, otherwise freed after its
// contents moved to a block of capacity + size + extra).
Obj string_ensure_capacity(Obj s, std::uint64_t extra);

}  // namespace formal::runtime
