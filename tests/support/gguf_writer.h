// Builds GGUF byte prefixes for tests: a header followed by key-value records,
// each helper appending one record. Record end offsets are kept so tests can
// cut the bytes at or inside any record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_u64(std::vector<uint8_t>& out, uint64_t v);

class GgufWriter {
 public:
  explicit GgufWriter(uint32_t version = 3) : version_(version) {}

  // The key-value count written in the header; by default the number of
  // records added.
  GgufWriter& declare_kv_count(uint64_t n);
  GgufWriter& magic(std::string_view four_bytes);

  // key bytes are written as given (they need not be UTF-8).
  GgufWriter& string(std::string_view key, std::string_view value);
  // A fixed-width value of type id `type`, its width bytes all zero.
  GgufWriter& scalar(std::string_view key, uint32_t type, size_t width);
  GgufWriter& u32(std::string_view key, uint32_t v);
  // An array of `count` fixed-width elements, width zero bytes each.
  GgufWriter& fixed_array(std::string_view key, uint32_t elem_type, uint64_t count, size_t width);
  GgufWriter& string_array(std::string_view key, const std::vector<std::string>& items);
  // An array header only: key, type ARRAY, element type and count, no elements.
  GgufWriter& array_header(std::string_view key, uint32_t elem_type, uint64_t count);
  // A record header with an arbitrary type id and no value.
  GgufWriter& record_header(std::string_view key, uint32_t type);
  // Raw bytes after the records so far (not counted as a record).
  GgufWriter& raw(std::span<const uint8_t> bytes);
  GgufWriter& raw_u64(uint64_t v);

  std::vector<uint8_t> bytes() const;
  // Offsets (in bytes()) just past each record added by the helpers above.
  std::vector<size_t> record_ends() const;

 private:
  void key(std::string_view k);
  void end_record();

  uint32_t version_;
  std::string magic_ = "GGUF";
  bool kv_count_declared_ = false;
  uint64_t kv_count_ = 0;
  std::vector<uint8_t> body_;
  std::vector<size_t> body_ends_;
};

}  // namespace test_support
