// Fuzzes the GGUF key-value reader with arbitrary byte prefixes. Besides
// memory faults it checks the reader's promises: a truncation never claims
// more records than the header announced, every kept text is UTF-8, and a
// complete parse of a prefix stays complete when bytes are appended.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cartridge/base/unicode_text.h"
#include "cartridge/refine/gguf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto result = cartridge::parse_gguf_kvs(bytes);
  if (!result.ok()) {
    if (result.error().empty()) std::abort();
    return 0;
  }
  const auto& outcome = *result;
  uint64_t announced = 0;
  for (int i = 7; i >= 0; --i) announced = (announced << 8) | data[16 + i];
  if (!outcome.complete() && outcome.records_read >= announced) std::abort();
  for (const auto& [key, value] : outcome.kvs.entries()) {
    if (cartridge::find_utf8_fault(key) || cartridge::find_utf8_fault(value)) std::abort();
  }
  if (outcome.complete()) {
    std::vector<uint8_t> longer(data, data + size);
    longer.push_back(0xFF);
    auto again = cartridge::parse_gguf_kvs(longer);
    if (!again.ok() || !again->complete() || again->kvs.size() != outcome.kvs.size()) {
      std::abort();
    }
  }
  return 0;
}
