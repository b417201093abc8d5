/*
 * Validates the fixed 24-byte header, then walks the key-value records with one Cursor, keeping
 * string values and stepping over the rest. The helpers report each record as a Step, and they
 * fill the failure text only together with kFailed. That lets the main loop turn lack of bytes
 * into a Truncated outcome and a real fault into an error. Lack of bytes inside the fixed header
 * is an error, not a truncation.
 */
#include "cartridge/refine/gguf_reader.h"

#include <algorithm>
#include <cstdio>

#include "cartridge/base/unicode_text.h"
#include "cartridge/refine/gguf_cursor.h"
#include "cartridge/refine/gguf_format.h"
#include "common/debug_text.h"

namespace cartridge {
namespace {

// `have` counts the bytes left from `offset`, not the whole buffer: with 10 bytes in all, the
// tensor count at offset 8 needs 8 and has 2.
std::string header_shortfall(uint64_t offset, uint64_t need, uint64_t have) {
  return "malformed GGUF header: read past end at offset " + std::to_string(offset) + " (need " +
         std::to_string(need) + " bytes, have " + std::to_string(have) + ")";
}

// The four magic bytes as a quoted, escaped text, or "<binary>" quoted when
// they are not UTF-8.
std::string show_magic(std::span<const uint8_t> magic) {
  std::string_view text(reinterpret_cast<const char*>(magic.data()), magic.size());
  if (find_utf8_fault(text)) return "\"<binary>\"";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 control characters (U+0080..U+009F) are not printable either.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      common::append_debug_escaped(out, c, true);
    }
  }
  out += "\"";
  return out;
}

// What became of one record or array: consumed whole, cut off by the end of the bytes, or invalid.
enum class Step { kOk, kPastEnd, kFailed };

// Turns a cursor failure into a step: past the end stops the walk, a UTF-8
// fault fails the parse with the cursor's message.
Step fail_step(CursorError e, std::string* failure) {
  if (e.kind == CursorError::Kind::PastEnd) return Step::kPastEnd;
  *failure = std::move(e.message);
  return Step::kFailed;
}

// Expects the cursor just after the value's type id, and on kOk leaves it at the first byte after
// the array, where the next record starts.
Step skip_array(Cursor& cur, std::string* failure) {
  auto elem = cur.read_u32();
  if (!elem.ok()) return fail_step(std::move(elem).error(), failure);
  auto count = cur.read_u64();
  if (!count.ok()) return fail_step(std::move(count).error(), failure);

  // One jump covers all the elements: type kUint32 with a count of 1000 skips 4 * 1000 = 4000
  // bytes.
  if (auto width = gguf::fixed_width(*elem)) {
    uint64_t bytes;
    // A product beyond 64 bits cannot be in any buffer.
    if (__builtin_mul_overflow(*width, *count, &bytes)) return Step::kPastEnd;
    auto s = cur.skip(bytes);
    return s.ok() ? Step::kOk : fail_step(std::move(s).error(), failure);
  }
  if (*elem == gguf::kString) {
    // Each element consumes at least its 8-byte length, so a huge count runs
    // into the end of the buffer.
    for (uint64_t i = 0; i < *count; ++i) {
      auto len = cur.read_u64();
      if (!len.ok()) return fail_step(std::move(len).error(), failure);
      auto s = cur.skip(*len);
      if (!s.ok()) return fail_step(std::move(s).error(), failure);
    }
    return Step::kOk;
  }
  if (*elem == gguf::kArray) {
    *failure = "nested arrays are not part of GGUF spec";
  } else {
    *failure = "unknown array element type " + std::to_string(*elem);
  }
  return Step::kFailed;
}

// A value has to be stepped over even when it is not kept, since only its length tells where the
// next record begins. Storing comes last, so a record that is cut off adds nothing to `kvs`.
Step read_record(Cursor& cur, GgufKvs& kvs, std::string* failure) {
  auto key_len = cur.read_u64();
  if (!key_len.ok()) return fail_step(std::move(key_len).error(), failure);
  auto key = cur.read_string(*key_len);
  if (!key.ok()) return fail_step(std::move(key).error(), failure);
  auto type = cur.read_u32();
  if (!type.ok()) return fail_step(std::move(type).error(), failure);

  // The key has been read and checked as UTF-8 by now, but it is dropped for numbers and arrays.
  if (auto width = gguf::fixed_width(*type)) {
    auto s = cur.skip(*width);
    return s.ok() ? Step::kOk : fail_step(std::move(s).error(), failure);
  }
  switch (*type) {
    case gguf::kString: {
      auto len = cur.read_u64();
      if (!len.ok()) return fail_step(std::move(len).error(), failure);
      auto value = cur.read_string(*len);
      if (!value.ok()) return fail_step(std::move(value).error(), failure);
      kvs.insert(std::move(*key), std::move(*value));
      return Step::kOk;
    }
    case gguf::kArray:
      return skip_array(cur, failure);
    default:
      *failure = "unknown KV type id " + std::to_string(*type) + " for key '" + *key + "'";
      return Step::kFailed;
  }
}

// Does no bounds check: the caller must know that four bytes lie at `at`. Widening each byte
// before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

}  // namespace

// The map's transparent comparator allows the lookup by string_view without building a key. The
// caller gets its own copy of the value.
std::optional<std::string> GgufKvs::get_string(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

common::Result<GgufParseOutcome, std::string> parse_gguf_kvs(std::span<const uint8_t> bytes) {
  return parse_gguf_kvs(PiecedBytes(bytes));
}

common::Result<GgufParseOutcome, std::string> parse_gguf_kvs(const PiecedBytes& pieced) {
  const uint64_t size = pieced.size();
  // The fixed header, gathered from however many pieces hold it.
  uint8_t head[gguf::kHeaderSize];
  // May cover fewer than 24 bytes. Each size test below must therefore stay ahead of the read it
  // guards, and their order makes the error name the first field that is missing or wrong.
  const std::span<const uint8_t> bytes(head, std::min<uint64_t>(size, gguf::kHeaderSize));
  pieced.copy(0, bytes.size(), head);
  if (size < 4) return common::err(header_shortfall(0, 4, size));
  if (!std::equal(bytes.begin(), bytes.begin() + 4, std::begin(gguf::kMagic))) {
    return common::err("missing GGUF magic at offset 0; got " + show_magic(bytes.first(4)));
  }
  if (size < 8) return common::err(header_shortfall(gguf::kVersionOffset, 4, size - 4));
  uint32_t version = le32(bytes, gguf::kVersionOffset);
  if (version != 2 && version != 3) {
    return common::err("unsupported GGUF version " + std::to_string(version));
  }
  if (size < 16) return common::err(header_shortfall(gguf::kTensorCountOffset, 8, size - 8));
  if (size < gguf::kHeaderSize) {
    return common::err(header_shortfall(gguf::kKvCountOffset, 8, size - 16));
  }

  // At least 24 bytes are present here, so skipping 16 and reading 8 cannot fail, which is why
  // neither result is checked. The cursor ends at offset 24, on the first record.
  Cursor cur(pieced);
  (void)cur.skip(gguf::kKvCountOffset);
  const uint64_t kv_count = *cur.read_u64();

  GgufParseOutcome outcome;
  std::string failure;
  // The count comes from the file and serves only as a loop bound. Each record consumes bytes, so
  // an inflated count ends in kPastEnd.
  for (uint64_t i = 0; i < kv_count; ++i) {
    switch (read_record(cur, outcome.kvs, &failure)) {
      case Step::kOk:
        break;
      case Step::kPastEnd:
        outcome.kind = GgufParseOutcome::Kind::Truncated;
        // The index equals the number of whole records before this one: a cut in the third record
        // gives 2.
        outcome.records_read = i;
        return outcome;
      case Step::kFailed:
        return common::err(std::move(failure));
    }
  }
  outcome.records_read = kv_count;
  return outcome;
}

}  // namespace cartridge
