/*
 * Turns the text of a live feed's selector into a LiveFeedSelector and answers numeric questions
 * about its params. Both parse overloads end in the text one, which repairs the UTF-8, trims white
 * space and hands the rest to the record readers, the selector's reader relying on those for its
 * nested values. unsigned_param and ring_capacity work afterwards on the parsed value, so an
 * unsuitable number inside params is not a parse error but leads to a default.
 */
#include "trevik/live_feed/selector.h"

#include <algorithm>
#include <string>

#include "common/json/read.h"
#include "common/json/reader.h"
#include "common/json/record.h"
#include "common/json/value.h"
#include "common/json/variant.h"
#include "urn/unicode.h"

namespace trevik {
namespace {

namespace json = common::json;

// `text` (well-formed UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  // When the text is all white space, begin reaches the end, the second loop does not run and the
  // result is empty.
  while (begin < text.size()) {
    size_t next = begin;
    if (!urn::unicode::is_white_space(urn::unicode::next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a whole code point
    // is decoded: for U+00A0, stored as C2 A0, start moves from A0 to C2. This relies on
    // well-formed UTF-8, which parse ensures first.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    if (!urn::unicode::is_white_space(urn::unicode::next_code_point(text, next))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool read_params(json::Reader& r, nlohmann::json& out) {
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind != json::Kind::kObject) return r.invalid_type("a map");
  return read_json(r, out);
}

}  // namespace

bool read_json(common::json::Reader& r, OverrunPolicy& out) {
  static constexpr json::Variant<OverrunPolicy> kPolicies[] = {
      {"drop-oldest", OverrunPolicy::kDropOldest}, {"fail", OverrunPolicy::kFail}};
  return json::read_enum(r, out, kPolicies, {.wrong_type = "variant identifier"});
}

bool read_json(common::json::Reader& r, LiveFeedStop& out) {
  return json::Record(r, "LiveFeedStop")
      .optional("duration_ms", out.duration_ms)
      .optional("max_items", out.max_items)
      .deny_unknown()
      .read();
}

bool read_json(common::json::Reader& r, LiveFeedSelector& out) {
  return json::Record(r, "LiveFeedSelector")
      .optional("device", out.device)
      .defaulted("params", out.params, read_params)
      .defaulted("stop", out.stop)
      .defaulted("on_overrun", out.on_overrun)
      .deny_unknown()
      .read();
}

common::Result<LiveFeedSelector, RuntimeError> LiveFeedSelector::parse(std::string_view raw) {
  const std::string text = urn::unicode::to_valid_utf8(raw);
  // A view into `text`, which must therefore stay alive until the error message is built.
  const std::string_view trimmed = trim_white_space(text);
  // Empty text is not a JSON document, so it has to be answered before the reader sees it.
  if (trimmed.empty()) return LiveFeedSelector{};
  auto selector = json::read_document<LiveFeedSelector>(trimmed);
  if (!selector) {
    return common::err(RuntimeError::handler(
        "live-feed selector is not a valid selector record: " + selector.error().to_string() +
        " (value: " + std::string(trimmed) + ")"));
  }
  return std::move(selector).value();
}

common::Result<LiveFeedSelector, RuntimeError> LiveFeedSelector::parse(
    std::span<const uint8_t> bytes) {
  return parse(json::as_text(bytes));
}

std::optional<uint64_t> LiveFeedSelector::unsigned_param(std::string_view key) const {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // "-0" is read as a signed integer.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    // The sign was checked above, so the cast keeps the value.
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

size_t LiveFeedSelector::ring_capacity() const {
  auto ring = unsigned_param("ring");
  if (!ring) return kDefaultRingItems;
  // Clamps in 64 bits before narrowing, so a huge value cannot wrap where size_t is smaller. 0
  // becomes 1, which RingQueue needs because it divides by its slot count; 100000 becomes 65536.
  return static_cast<size_t>(std::clamp<uint64_t>(*ring, 1, kMaxRingItems));
}

}  // namespace trevik
