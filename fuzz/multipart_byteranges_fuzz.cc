// Fuzzes the multipart/byteranges reader. The first input line is the Content-Type value, the
// rest the body. Besides memory faults it checks the reader's promises: every part's data lies
// inside the body and shares its storage, parts come ordered by their first byte, and the
// result does not depend on anything but the bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vek/api/multipart_byteranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view content_type =
      newline == std::string_view::npos ? std::string_view("boundary=B") : input.substr(0, newline);
  const std::string_view body_text =
      newline == std::string_view::npos ? input : input.substr(newline + 1);
  const auto body = vek::api::SharedBytes::copy_of(body_text);

  auto parts = vek::api::parse_multipart_byteranges(content_type, body);
  if (!parts.ok()) {
    if (!parts.error().is<vek::api::ClientError::Other>()) std::abort();
    return 0;
  }
  const uint8_t* begin = body.data();
  const uint8_t* end = begin + body.size();
  for (size_t i = 0; i < parts->size(); ++i) {
    const auto& p = (*parts)[i];
    if (!p.data.empty() && (p.data.data() < begin || p.data.data() + p.data.size() > end)) {
      std::abort();
    }
    if (!p.data.shares_storage_with(body)) std::abort();
    if (i > 0 && (*parts)[i - 1].range.first > p.range.first) std::abort();
  }
  auto again = vek::api::parse_multipart_byteranges(content_type, body);
  if (!again.ok() || again->size() != parts->size()) std::abort();
  return 0;
}
