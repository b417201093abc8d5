// Tagged and media URN text from untrusted input: parsing never crashes, everything it
// produces is well-formed UTF-8, and a canonical text that parses back gives the same URN.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "urn/media_urn.h"
#include "urn/tagged_urn.h"
#include "urn/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = urn::TaggedUrn::from_string(input);
  if (!parsed.ok()) {
    if (!urn::unicode::is_valid_utf8(parsed.error().to_string())) {
      common::fatal("error text is not well-formed UTF-8");
    }
  } else {
    const std::string text = parsed->to_string();
    if (!urn::unicode::is_valid_utf8(text)) common::fatal("canonical text is not UTF-8");
    const auto again = urn::TaggedUrn::from_string(text);
    if (again.ok() && (*again != *parsed || again->to_string() != text)) {
      common::fatal("canonical text parses back to another URN");
    }
  }
  const auto media = urn::MediaUrn::from_string(input);
  if (!media.ok()) (void)media.error().to_string();
  return 0;
}
