#include "common/debug_text.h"

#include <cstdio>

namespace common {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
          out += buf;
        } else {
          out += ch;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace common
