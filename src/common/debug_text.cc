/*
 * Builds escaped text byte by byte; debug_quoted adds the surrounding quotes and asks for NUL by
 * name.
 */
#include "common/debug_text.h"

#include <cstdio>

namespace common {

void append_debug_escaped(std::string& out, unsigned char byte, bool nul_by_name) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (byte == 0 && nul_by_name) {
    out += "\\0";
  } else if (byte < 0x20 || byte == 0x7F) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
    out += buf;
  } else {
    // Bytes from 0x80 up also land here, so multi-byte UTF-8 sequences come through unbroken.
    out += static_cast<char>(byte);
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char ch : text) append_debug_escaped(out, static_cast<unsigned char>(ch), true);
  out += '"';
  return out;
}

}  // namespace common
