/*
 * Turns a JSON tree into text and holds the number and UTF-8 helpers for it. Both write overloads
 * start the same recursive writer at level 0; it appends to one shared string and passes the level
 * down for indentation. Floating-point values go through format_double, strings and member names
 * through the library's escaping. lossy_utf8 stands apart and is not called by the writer.
 */
#include "common/json/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace common::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void write_string(std::string& out, const std::string& text) {
  // The library's own escaping, told to replace what is not UTF-8 instead of throwing.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// One body for both json and ordered_json: they share the value_t enumeration, and members are
// written in the order the container iterates them.
template <typename Json>
void write_value(std::string& out, const Json& value, Layout layout, int level) {
  const bool pretty = layout == Layout::kPretty;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += format_double(value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      // Not a JSON value; the library writes its bytes as an object, which no record uses.
      out += value.dump();
      return;
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        write_value(out, element, layout, level + 1);
      }
      // Back at the parent's level, so the closing bracket lines up with the line that opened the
      // array.
      if (pretty) newline(out, level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        write_string(out, it.key());
        out += pretty ? ": " : ":";
        write_value(out, it.value(), layout, level + 1);
      }
      if (pretty) newline(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string write(const nlohmann::json& value, Layout layout) {
  std::string out;
  write_value(out, value, layout, 0);
  return out;
}

std::string write(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  write_value(out, value, layout, 0);
  return out;
}

// Takes the digits and exponent from to_chars and only moves the decimal point, so no digit is
// rounded again. The sign is split off first, which keeps it for -0.0.
std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest round-trip digits, as d.ddde±x.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";  // cannot happen with this buffer
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The copy gives atoi the terminating null that a view into buf lacks; atoi accepts the leading
  // sign and zeros, so "+03" gives 3.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // value = 0.d1d2...dk * 10^n
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  constexpr int kMaxExp = 15;
  constexpr int kMinExp = -4;
  // Whole numbers: 1500 arrives as 1.5e+03, so the digits are 15, k = 2, n = 4, and two zeros are
  // added to give 1500.0. Zero has k = 1 and n = 1 and gives 0.0.
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    // The point falls inside the digits: 12.5 has digits 125 and n = 2.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    // Small fractions: 0.00015 has digits 15 and n = -3, so three zeros follow the point. 0.00001
    // has n = -4 and takes the exponent form below.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    const int magnitude = std::abs(x);
    // At least two exponent digits: 1e-05, but 1e+100.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of the replacement.
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only; the later ones may take the full range 0x80 to 0xBF. The
    // lead byte narrows them below.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Stray continuation bytes and bytes that cannot start a sequence are replaced one by one.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len; ++j) {
      if (i + j >= n) break;
      const auto c = static_cast<std::uint8_t>(text[i + j]);
      if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) break;
    }
    if (j == len) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;  // one replacement for the bad sequence's valid prefix
    }
    // Moves on by the bytes accepted, so the one that broke the sequence is looked at again. In E2
    // 82 41, j stops at 2: one replacement is written and 41 is kept as the letter A.
    i += j;
  }
  return out;
}

}  // namespace common::json
