#include "cartridge/repository/vezivirorur/link_header.h"

namespace cartridge {
namespace {

constexpr size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool readable_field(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The position of the first of `stops` at or after `from` that lies outside a
// quoted string, or the end of `s`.
size_t find_unquoted(std::string_view s, size_t from, std::string_view stops) {
  bool quoted = false;
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        ++i;  // an escaped quote does not close the string
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (stops.find(c) != npos) {
      return i;
    }
  }
  return s.size();
}

// A parameter value as meant: a quoted string's content with its escapes
// undone, or the token as it stands.
std::string unquoted(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::string(value);
  std::string out;
  for (size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

bool lists_relation(std::string_view types, std::string_view relation) {
  size_t i = 0;
  while (i < types.size()) {
    while (i < types.size() && is_blank(types[i])) ++i;
    size_t end = i;
    while (end < types.size() && !is_blank(types[end])) ++end;
    if (end > i && http::header_name_equal(types.substr(i, end - i), relation)) return true;
    i = end;
  }
  return false;
}

// Whether the first "rel" among the parameters of one link value (the text
// after its target) lists `relation`; later ones do not count.
bool has_relation(std::string_view params, std::string_view relation) {
  size_t at = find_unquoted(params, 0, ";");
  while (at < params.size()) {
    const size_t end = find_unquoted(params, at + 1, ";");
    const std::string_view param = params.substr(at + 1, end - at - 1);
    const size_t eq = param.find('=');
    if (http::header_name_equal(trimmed(param.substr(0, eq)), "rel")) {
      return eq != npos && lists_relation(unquoted(trimmed(param.substr(eq + 1))), relation);
    }
    at = end;
  }
  return false;
}

}  // namespace

std::vector<std::string> link_targets(const http::HeaderList& headers, std::string_view relation) {
  std::vector<std::string> targets;
  for (std::string_view field : headers.get_all("link")) {
    if (!readable_field(field)) continue;
    size_t at = field.find_first_not_of(" \t,");
    while (at != npos) {
      // A target is read whole before any comma counts: a URL may hold commas
      // and semicolons, though never blanks, quotes or angle brackets. A link
      // value without one is passed over up to its next comma.
      size_t params = at;
      std::optional<std::string_view> target;
      if (field[at] == '<') {
        const size_t close = field.find_first_of("<> \t\"", at + 1);
        if (close != npos && field[close] == '>') {
          target = field.substr(at + 1, close - at - 1);
          params = close + 1;
        }
      }
      const size_t end = find_unquoted(field, params, ",");
      if (target && has_relation(field.substr(params, end - params), relation)) {
        targets.emplace_back(*target);
      }
      at = field.find_first_not_of(" \t,", end);
    }
  }
  return targets;
}

std::optional<std::string_view> query_parameter(std::string_view url, std::string_view name) {
  url = url.substr(0, url.find('#'));
  const size_t question = url.find('?');
  if (question == npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.size() > name.size() && param.starts_with(name) && param[name.size()] == '=') {
      return param.substr(name.size() + 1);
    }
    if (amp == npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace cartridge
