/*
 * Collects encoded key-value records in one body buffer and puts the header in front only when
 * bytes() is called, so the count in the header can follow from the records added. Typed helpers
 * write key, type id and value, then note where the record ends; those notes give both the default
 * count and record_ends().
 */
#include "support/gguf_writer.h"

namespace test_support {

// Writes the least significant byte first, whatever the host's byte order: 0x01020304 goes out as
// 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

GgufWriter& GgufWriter::declare_kv_count(uint64_t n) {
  kv_count_declared_ = true;
  kv_count_ = n;
  return *this;
}

GgufWriter& GgufWriter::magic(std::string_view four_bytes) {
  magic_ = std::string(four_bytes);
  return *this;
}

// Opens a record with a 64-bit length and the key bytes, without a terminator. Each helper that
// calls it must finish with end_record(), or the record is not counted.
void GgufWriter::key(std::string_view k) {
  put_u64(body_, k.size());
  body_.insert(body_.end(), k.begin(), k.end());
}

void GgufWriter::end_record() { body_ends_.push_back(body_.size()); }

GgufWriter& GgufWriter::string(std::string_view k, std::string_view value) {
  key(k);
  put_u32(body_, 8);
  put_u64(body_, value.size());
  body_.insert(body_.end(), value.begin(), value.end());
  end_record();
  return *this;
}

GgufWriter& GgufWriter::scalar(std::string_view k, uint32_t type, size_t width) {
  key(k);
  put_u32(body_, type);
  body_.insert(body_.end(), width, 0);
  end_record();
  return *this;
}

GgufWriter& GgufWriter::u32(std::string_view k, uint32_t v) {
  key(k);
  put_u32(body_, 4);
  put_u32(body_, v);
  end_record();
  return *this;
}

GgufWriter& GgufWriter::fixed_array(std::string_view k, uint32_t elem_type, uint64_t count,
                                    size_t width) {
  key(k);
  put_u32(body_, 9);
  put_u32(body_, elem_type);
  put_u64(body_, count);
  // These bytes are really allocated, so a test of a huge count should use array_header(), which
  // writes none.
  body_.insert(body_.end(), count * width, 0);
  end_record();
  return *this;
}

GgufWriter& GgufWriter::string_array(std::string_view k, const std::vector<std::string>& items) {
  key(k);
  put_u32(body_, 9);
  put_u32(body_, 8);
  put_u64(body_, items.size());
  for (const auto& s : items) {
    put_u64(body_, s.size());
    body_.insert(body_.end(), s.begin(), s.end());
  }
  end_record();
  return *this;
}

GgufWriter& GgufWriter::array_header(std::string_view k, uint32_t elem_type, uint64_t count) {
  key(k);
  put_u32(body_, 9);
  put_u32(body_, elem_type);
  put_u64(body_, count);
  end_record();
  return *this;
}

GgufWriter& GgufWriter::record_header(std::string_view k, uint32_t type) {
  key(k);
  put_u32(body_, type);
  end_record();
  return *this;
}

GgufWriter& GgufWriter::raw(std::span<const uint8_t> bytes) {
  // Raw bytes shift the ends of records added later, but add no end of their own.
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

GgufWriter& GgufWriter::raw_u64(uint64_t v) {
  put_u64(body_, v);
  return *this;
}

std::vector<uint8_t> GgufWriter::bytes() const {
  std::vector<uint8_t> out(magic_.begin(), magic_.end());
  put_u32(out, version_);
  put_u64(out, 0);  // tensor count
  // The flag is tested, not the number, so a declared count of 0 is written as 0.
  put_u64(out, kv_count_declared_ ? kv_count_ : body_ends_.size());
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

std::vector<size_t> GgufWriter::record_ends() const {
  std::vector<size_t> ends;
  // The header takes 4 + 4 + 8 + 8 = 24 bytes, given a four-byte magic. A first record u32("a", 1)
  // takes 8 + 1 + 4 + 4 = 17 bytes and so ends at 41.
  for (size_t e : body_ends_) ends.push_back(24 + e);
  return ends;
}

}  // namespace test_support
