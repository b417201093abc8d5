/*
 * Writes and reads the two text forms of a simulated fetch URL. Version 2 packs a hash, the issue
 * time and a list of ranges into base64, and its parser undoes this step by step, giving up at the
 * first part that does not fit. Version 1 is plain text and is split from the right. Both parsers
 * share parse_url_u64 for their numbers and turn the milliseconds back into an Instant.
 */
#include "vek/simulation/fetch_url.h"

#include <fmt/format.h>

#include <limits>

#include "vek/simulation/base64_url.h"

namespace vek::simulation {

namespace {

api::ClientError invalid() { return api::ClientError::InvalidArguments{}; }

// The lead byte sets how many continuation bytes follow, and each of those adds six bits: C3 A9
// starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // C0 80, for example, decodes to 0, below the 0x80 that a two-byte form must reach.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_url_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as v * 10 + d would wrap silently. The maximum ends in 5: with v =
    // 1844674407370955161, a next digit of 5 still fits and 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// With no ranges the text ends in the second colon, which parse_v2_fetch_url reads back as an
// empty list.
std::string generate_v2_fetch_url(const core::DataHash& vorb_hash,
                                  const std::vector<api::VorbRangeDescriptor>& ranges,
                                  Instant issued) {
  std::string text = fmt::format("{}:{}:", vorb_hash.hex(), millis_since_reference(issued));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) text += ',';
    text += fmt::format("{}-{}", ranges[i].bytes.start, ranges[i].bytes.end);
  }
  return base64_url_encode(text);
}

api::ClientResult<V2FetchUrl> parse_v2_fetch_url(std::string_view url) {
  auto decoded = base64_url_decode(url);
  if (!decoded) return common::err(invalid());
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // Covers the whole text, including parts of a range that the loop below skips.
  if (!valid_utf8(text)) return common::err(invalid());

  const auto first = text.find(':');
  if (first == std::string_view::npos) return common::err(invalid());
  const std::string_view hash_text = text.substr(0, first);
  const std::string_view rest = text.substr(first + 1);
  const auto second = rest.find(':');
  if (second == std::string_view::npos) return common::err(invalid());
  const std::string_view time_text = rest.substr(0, second);
  std::string_view ranges_text = rest.substr(second + 1);

  auto hash = core::DataHash::from_hex(hash_text);
  if (!hash.ok()) return common::err(invalid());
  auto millis = parse_url_u64(time_text);
  if (!millis) return common::err(invalid());

  V2FetchUrl out{*hash, instant_from_millis(*millis), {}};
  while (true) {
    const auto comma = ranges_text.find(',');
    const std::string_view item = ranges_text.substr(0, comma);
    // Empty items are passed over, so "0-9,,20-29" gives two ranges, while an item without a dash
    // fails the whole URL.
    if (!item.empty()) {
      const auto dash = item.find('-');
      if (dash == std::string_view::npos) return common::err(invalid());
      const std::string_view start_text = item.substr(0, dash);
      std::string_view end_text = item.substr(dash + 1);
      // Parts after the second are not read.
      end_text = end_text.substr(0, end_text.find('-'));
      auto start = parse_url_u64(start_text);
      auto end = parse_url_u64(end_text);
      if (!start || !end) return common::err(invalid());
      out.ranges.emplace_back(*start, *end);
    }
    if (comma == std::string_view::npos) break;
    ranges_text.remove_prefix(comma + 1);
  }
  return out;
}

std::string format_v1_fetch_url(std::string_view location, std::uint64_t start, std::uint64_t end,
                                Instant issued) {
  return fmt::format("{}:{}:{}:{}", location, start, end, millis_since_reference(issued));
}

std::optional<V1UrlFields> split_v1_fetch_url(std::string_view text) {
  std::string_view fields[3];
  std::string_view rest = text;
  // Filled from the back, since the location may contain colons: "a:b:0:100:5" gives 5, 100 and 0,
  // and leaves "a:b".
  for (int i = 2; i >= 0; --i) {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields[i] = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  auto start = parse_url_u64(fields[0]);
  auto end = parse_url_u64(fields[1]);
  auto millis = parse_url_u64(fields[2]);
  if (!start || !end || !millis) return std::nullopt;
  // The location is a view into `text`, so the caller must keep that text alive as long as the
  // result.
  return V1UrlFields{rest, *start, *end, instant_from_millis(*millis)};
}

}  // namespace vek::simulation
