/*
 * Builds the requests of a paged search and digests the answers. search_query_parameters() encodes
 * the request's values, search_page_url() joins them with the cursor taken from the previous
 * answer's link, and take_new_results() drops repeated hits. The counts of hits taken and repeated
 * feed back into the limit of the next page, so the caller has to carry them, the set of seen ids
 * and the cursor from page to page.
 */
#include "cartridge/repository/vezivirorur/search_paging.h"

#include <algorithm>
#include <utility>

#include "cartridge/repository/vezivirorur/link_header.h"

namespace cartridge {
namespace {

std::optional<std::string_view> mapped_sort(std::string_view sort) {
  // "trending" and "downloads" lead to the same order on the hub.
  if (sort == "trending" || sort == "downloads") return "downloads";
  if (sort == "likes") return "likes";
  if (sort == "recent") return "modified";
  return std::nullopt;
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool needs_escape_in_query(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

uint32_t search_page_limit(uint32_t wanted, size_t taken, size_t repeated) {
  // Returning here also keeps the unsigned subtraction below from wrapping. With 120 wanted, 100
  // taken and 5 repeated, the next page asks for 25; with 250 wanted and none taken, it asks for
  // the maximum of 100.
  if (taken >= wanted) return 0;
  return static_cast<uint32_t>(std::min<size_t>(wanted - taken + repeated, kMaxSearchPageSize));
}

std::string percent_encode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

common::Result<std::vector<std::string>, VantorelError> search_query_parameters(
    const ModelSearchRequest& request, size_t taken, size_t repeated) {
  std::vector<std::string> params;
  if (request.query && !request.query->empty()) {
    params.push_back("search=" + percent_encode_query_value(*request.query));
  }
  if (request.sort) {
    std::optional<std::string_view> sort = mapped_sort(*request.sort);
    // An unknown sort fails the whole query instead of being dropped, so the caller does not get
    // results in an order it did not ask for.
    if (!sort) {
      return common::err(VantorelError::RepositoryError{
          "Unknown sort '" + *request.sort +
          "' \u2014 accepted: trending, downloads, likes, recent"});
    }
    params.push_back("sort=" + std::string(*sort));
    params.push_back("direction=-1");
  }
  if (request.limit) {
    params.push_back("limit=" + std::to_string(search_page_limit(*request.limit, taken, repeated)));
  }
  // Tags and architectures share the "filter" key, so the hub is not told which of the two a value
  // was.
  for (const std::string& tag : request.tags) {
    params.push_back("filter=" + percent_encode_query_value(tag));
  }
  for (const std::string& arch : request.architectures) {
    params.push_back("filter=" + percent_encode_query_value(arch));
  }
  params.push_back("full=true");
  return params;
}

std::string search_page_url(std::string_view base, const std::vector<std::string>& parameters,
                            const std::optional<std::string>& cursor) {
  std::string query;
  for (const std::string& p : parameters) {
    if (!query.empty()) query += '&';
    query += p;
  }
  if (cursor) {
    if (!query.empty()) query += '&';
    query += "cursor=" + *cursor;
  }
  std::string url(base);
  url += '?';
  bool in_fragment = false;
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '#') in_fragment = true;
    // The fragment is cut off before sending; it only has to parse.
    if (needs_escape_in_query(c) && !(in_fragment && c == '\'')) {
      append_escaped(url, c);
    } else {
      url += ch;
    }
  }
  return url;
}

std::optional<std::string> extract_cursor_from_link_header(const http::HeaderList& headers,
                                                           std::string_view rel) {
  for (const std::string& target : link_targets(headers, rel)) {
    // A matching link without a cursor does not end the search; the next target is tried.
    if (std::optional<std::string_view> cursor = query_parameter(target, "cursor")) {
      return std::string(*cursor);
    }
  }
  return std::nullopt;
}

size_t take_new_results(std::unordered_set<std::string>& seen, std::vector<VoSearchResult>& hits,
                        std::vector<VoSearchResult> page) {
  size_t taken = 0;
  for (VoSearchResult& hit : page) {
    // The id is copied into the set before the hit is moved away. A hit repeated within one page
    // is dropped just like one from an earlier page.
    if (!seen.insert(hit.id).second) continue;
    hits.push_back(std::move(hit));
    ++taken;
  }
  return taken;
}

}  // namespace cartridge
