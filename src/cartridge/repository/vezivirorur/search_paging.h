// The paging of a model search on the hub: the query of a search request, the
// URL of one page, the cursors of an answer's Link header, and the gathering
// of distinct hits across pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/model_search.h"
#include "cartridge/repository/vezivirorur/vo_search_result.h"
#include "common/result.h"
#include "http/headers.h"

namespace cartridge {

// The largest page the hub is asked for.
inline constexpr uint32_t kMaxSearchPageSize = 100;
// The most pages in a row that bring no new hit before a search gives up: a hub
// that keeps handing out fresh cursors to hits already seen must not keep one
// request going for ever. Pages that bring new hits are not counted.
inline constexpr size_t kMaxSearchPagesWithoutNewHit = 10;

// The query parameters ("key=value") of the page of the search that comes
// after `taken` distinct hits, when the page before repeated `repeated` hits
// already seen: "search" (a non-empty query), "sort" and "direction=-1" (a
// sort), "limit" (search_page_limit), one "filter" per tag and then per
// architecture, and "full=true". The query, tags and architectures are
// percent-encoded, so the hub reads back exactly the text given. A sort
// outside "trending", "downloads", "likes" and "recent" is the repository
// error "Unknown sort '{}' — accepted: trending, downloads, likes, recent".
common::Result<std::vector<std::string>, VantorelError> search_query_parameters(
    const ModelSearchRequest& request, size_t taken = 0, size_t repeated = 0);

// How many hits the page after `taken` distinct hits asks for: the hits still
// wanted, and as many more as the page before repeated, at most
// kMaxSearchPageSize (0 once `wanted` are taken). A hub whose pages overlap
// starts the next page with about as many hits already seen; asking for no
// more than are still wanted would bring nothing new.
uint32_t search_page_limit(uint32_t wanted, size_t taken, size_t repeated = 0);

// `text` as one value of a URL query: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") as "%XX".
std::string percent_encode_query_value(std::string_view text);

// `base` "?" the parameters joined with "&", with "cursor={cursor}" last when
// a cursor is given. The cursor goes in as the hub wrote it in its link, and
// the parameters as they are, except that the bytes a URL cannot carry in its
// query (controls, space, quotes, angle brackets and bytes beyond ASCII) are
// percent-encoded; "&", "=", "+" and "#" stay as they are ("#" begins a
// fragment, which is never sent).
std::string search_page_url(std::string_view base, const std::vector<std::string>& parameters,
                            const std::optional<std::string>& cursor);

// The cursor of the first link of the Link header fields whose relation is
// `rel` ("next", "prev") and whose target has a "cursor" query parameter
// (link_targets, query_parameter): its value, verbatim. None when no link
// has one.
std::optional<std::string> extract_cursor_from_link_header(const http::HeaderList& headers,
                                                           std::string_view rel);

// Moves the hits of `page` whose id is not in `seen` to the end of `hits`, in
// page order, and adds their ids to `seen`; the others are dropped. Answers
// the number of hits taken.
size_t take_new_results(std::unordered_set<std::string>& seen, std::vector<VoSearchResult>& hits,
                      std::vector<VoSearchResult> page);

}  // namespace cartridge
