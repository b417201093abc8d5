// Reads the string-valued key-value pairs from a prefix of a GGUF file.
//
// The caller usually holds only the first bytes of the file: running out of
// bytes inside the key-value records is not an error but a Truncated outcome
// (the caller fetches more and reads again from offset 0). Anything else that
// is wrong with the bytes is an error text. Counts and lengths read from the
// file never size an allocation: numbers and fixed-width arrays are skipped by
// arithmetic, string arrays one length at a time, and only keys and string
// values that lie wholly inside the buffer are copied. Pure; no state is kept
// between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cartridge/refine/pieced_bytes.h"
#include "common/result.h"

namespace cartridge {

// String-valued pairs, ordered by the keys' bytes. Owns its texts.
class GgufKvs {
 public:
  std::optional<std::string> get_string(std::string_view key) const;
  // Replaces an earlier value of the same key.
  void insert(std::string key, std::string value) { map_[std::move(key)] = std::move(value); }
  const std::map<std::string, std::string, std::less<>>& entries() const { return map_; }
  size_t size() const { return map_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> map_;
};

struct GgufParseOutcome {
  enum class Kind { Complete, Truncated };
  Kind kind = Kind::Complete;
  GgufKvs kvs;
  // For Truncated: the records read completely before the buffer ran out.
  uint64_t records_read = 0;

  bool complete() const { return kind == Kind::Complete; }
};

// bytes is a prefix of a GGUF file starting at offset 0, in one buffer or in
// pieces read as one run. Errors:
// "malformed GGUF header: read past end at offset {} (need {} bytes, have {})",
// "missing GGUF magic at offset 0; got {}", "unsupported GGUF version {}",
// "string is not valid UTF-8: {}", "unknown KV type id {} for key '{}'",
// "nested arrays are not part of GGUF spec", "unknown array element type {}".
common::Result<GgufParseOutcome, std::string> parse_gguf_kvs(std::span<const uint8_t> bytes);
common::Result<GgufParseOutcome, std::string> parse_gguf_kvs(const PiecedBytes& bytes);

}  // namespace cartridge
