/*
 * Splits a multipart/byteranges body into parts by scanning for the boundary named in the
 * Content-Type. parse_multipart_byteranges() moves a cursor from one delimiter to the next; for
 * each part it separates headers from data, checks the headers as UTF-8, reads the range numbers
 * and slices the data out of the shared body. The first fault ends the parse with an error, and
 * parts already read are dropped. Positions found inside a part are relative to that part, so the
 * cursor is added back before slicing the body.
 */
#include "vek/api/multipart_byteranges.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>

namespace vek::api {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

ClientError fail(std::string message) { return ClientError::other(std::move(message)); }

// The first occurrence of `needle` in `hay` at or after `from`. glibc's memmem runs in time
// linear in both lengths, so a long boundary chosen by the server cannot make the scan
// quadratic.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
  // The test of from comes first because the subtraction after it is unsigned and would wrap. An
  // empty needle counts as not found, whereas memmem would match it at once.
  if (from > hay.size() || hay.size() - from < needle.size() || needle.empty()) {
    return std::string_view::npos;
  }
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (at == nullptr) return std::string_view::npos;
  // The offset counts from the start of hay, not from the position where the search began.
  return static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The range text of a header line ("bytes " value, trimmed), or nothing when the line is no
// usable Content-Range line.
std::optional<std::string_view> content_range_value(std::string_view line, std::string& lower) {
  // The caller's buffer is reused for each line to save allocations. The returned view points into
  // the line, not into this buffer, so it stays valid when the next call overwrites it.
  lower.assign(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kName = "content-range:";
  if (lower.size() < kName.size() || lower.compare(0, kName.size(), kName) != 0) {
    return std::nullopt;
  }
  // Lower-casing keeps the byte length, so positions carry over to the line as received.
  std::string_view rest = trim(line.substr(kName.size()));
  std::string_view rest_lower = trim(std::string_view(lower).substr(kName.size()));
  // A line with another unit counts as unusable, and the caller goes on to the next header line.
  // "Content-Range: Bytes 0-1/9" passes and yields "0-1/9".
  if (rest_lower.substr(0, 6) != "bytes ") return std::nullopt;
  return trim(rest.substr(6));
}

}  // namespace

std::optional<std::string_view> multipart_boundary(std::string_view content_type) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t semi = content_type.find(';', pos);
    std::string_view piece = trim(content_type.substr(
        pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (piece.size() > 8 && piece.substr(0, 9) == "boundary=") {
      std::string_view value = piece.substr(9);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      // With nothing after the "=", this is an empty view, which the caller can tell apart from a
      // missing boundary.
      return value;
    }
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
  }
}

common::Result<std::uint64_t, std::string> parse_u64_decimal(std::string_view text) {
  if (text.empty()) return common::err(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone "+" is reported as a bad digit, not as an empty string. Only one sign is dropped, so
    // a second one fails in the loop.
    if (text.empty()) return common::err(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  // Digit by digit, so that whichever fault comes first is the one reported.
  for (char c : text) {
    if (c < '0' || c > '9') return common::err(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At the limit 18446744073709551615, value is
    // 1844674407370955161 before the last digit: 5 still fits, while 6 lowers the bound to
    // 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return common::err(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The length counts the bytes that were still well formed: E2 82 41 fails at the third byte and
  // reports 2 bytes from index 0. If the text ends after E2 82, it is incomplete instead.
  auto invalid = [&](std::size_t len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
  };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (in(c, 0xC2, 0xDF)) {
      width = 2;
    } else if (in(c, 0xE0, 0xEF)) {
      width = 3;
      // The narrowed second byte rejects overlong forms (after E0 and F0), surrogates (after ED)
      // and code points above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (in(c, 0xF0, 0xF4)) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by stray continuation bytes and by C0, C1 and F5 to FF, which cannot start a
      // sequence.
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    if (!in(b[i + 1], lo, hi)) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!cont(b[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

ClientResult<std::vector<MultipartPart>> parse_multipart_byteranges(std::string_view content_type,
                                                                    const SharedBytes& body) {
  const auto boundary = multipart_boundary(content_type);
  if (!boundary) {
    return common::err(fail(fmt::format("No boundary found in Content-Type: {}", content_type)));
  }
  // The first delimiter may stand at the very start of the body, so it is searched without a line
  // break before it. Later ones include the CRLF, which keeps that CRLF out of the part's data.
  const std::string open = "--" + std::string(*boundary);
  const std::string next = "\r\n--" + std::string(*boundary);
  const std::string_view bytes = body.view();

  const std::size_t first = find_bytes(bytes, open, 0);
  if (first == std::string_view::npos) {
    return common::err(fail("No boundary found in multipart body"));
  }

  std::vector<MultipartPart> parts;
  std::string lower;
  std::size_t cursor = first + open.size();
  while (true) {
    // The closing delimiter is followed by "--" instead of CRLF and ends the loop here. If it is
    // the first delimiter found, the result is an empty list, not an error. The cursor stands just
    // past a match, so the subtraction cannot wrap.
    if (bytes.size() - cursor < 2 || bytes.substr(cursor, 2) != kCrLf) break;
    cursor += 2;
    const std::size_t end = find_bytes(bytes, next, cursor);
    // With no further delimiter, the part runs to the end of the body and is accepted as the last
    // one.
    const bool last = end == std::string_view::npos;
    const std::size_t part_end = last ? bytes.size() : end;
    const std::string_view part = bytes.substr(cursor, part_end - cursor);

    const std::size_t blank =
        part.size() < 4 ? std::string_view::npos : find_bytes(part, kBlankLine, 0);
    if (blank == std::string_view::npos) {
      return common::err(fail("Malformed multipart part: missing header/data separator"));
    }
    const std::string_view headers = part.substr(0, blank);
    if (auto bad = utf8_error(headers)) {
      return common::err(fail(fmt::format("Invalid UTF-8 in part headers: {}", *bad)));
    }

    std::optional<std::string_view> range_text;
    std::string_view range_line;
    std::size_t line_start = 0;
    // The "<=" lets an empty header block pass once as an empty line. After the last line,
    // line_start lies beyond the size and the loop ends.
    while (line_start <= headers.size()) {
      std::size_t line_end = headers.find(kCrLf, line_start);
      if (line_end == std::string_view::npos) line_end = headers.size();
      const std::string_view line = headers.substr(line_start, line_end - line_start);
      if (auto value = content_range_value(line, lower)) {
        range_text = value;
        range_line = line;
        break;
      }
      line_start = line_end + kCrLf.size();
    }
    if (!range_text) {
      return common::err(fail("No Content-Range header found in multipart part"));
    }

    const std::size_t slash = range_text->find('/');
    const std::size_t dash =
        slash == std::string_view::npos ? slash : range_text->substr(0, slash).find('-');
    if (dash == std::string_view::npos) {
      return common::err(fail(fmt::format("Invalid Content-Range: {}", range_line)));
    }
    auto start = parse_u64_decimal(range_text->substr(0, dash));
    if (!start) {
      return common::err(fail(fmt::format("Invalid Content-Range start: {}", start.error())));
    }
    auto stop = parse_u64_decimal(range_text->substr(dash + 1, slash - dash - 1));
    if (!stop) {
      return common::err(fail(fmt::format("Invalid Content-Range end: {}", stop.error())));
    }

    // With boundary "b", the cursor is 5 after the first line; a 26-byte header line puts blank at
    // 26, so the data starts at 5 + 26 + 4 = 35.
    const std::size_t data_offset = cursor + blank + kBlankLine.size();
    parts.push_back(
        MultipartPart{body.slice(data_offset, part_end - data_offset), {*start, *stop}});
    if (last) break;
    cursor = end + next.size();
  }

  if (parts.size() > 1) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const MultipartPart& a, const MultipartPart& b) {
                       return a.range.first < b.range.first;
                     });
  }
  return parts;
}

}  // namespace vek::api
