// A fake of the hub's model search on a local test server: a list of
// repositories served in pages by cursor, and the query of every search as
// the hub reads it.
//
// The search at /api/models answers the repositories whose id contains the
// "search" value (all of them without one), in list order, `page_size` at a
// time or fewer when the request asks for a smaller "limit" (a hub that
// ignores the limit always sends `page_size`). A page's Link header names the
// next page ("next", while hits remain) and the page before it ("prev", after
// the first), each with a cursor of the hub's own making, which the test
// cannot read into a position. How the Link header is written, where the next
// page begins and what comes after the last page can be changed (Options).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_test_server.h"

namespace cartridge::fake_search_hub {

// The query of a request target as a web server reads it: split at "&", each
// part at its first "=", "+" read as a blank and "%XX" as the byte XX. The
// parameters in order, names repeated as often as they were sent.
inline std::vector<std::pair<std::string, std::string>> decoded_query(std::string_view target) {
  const auto decode = [](std::string_view s) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> params;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const size_t eq = part.find('=');
    if (!part.empty()) {
      params.emplace_back(decode(part.substr(0, eq)),
                          eq == std::string_view::npos ? "" : decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return params;
}

// Every value sent under `name`, in order.
inline std::vector<std::string> values_of(
    const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : params) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// The address of the page that begins at `cursor`, as the hub links it.
inline std::string page_address(const std::string& cursor) {
  return "/api/models?full=true&cursor=" + cursor;
}

// How a page's Link header is written, from the cursors of the next page and
// of the page before (each when there is one): the values of its Link fields,
// in order; none sends no Link header.
using LinkWriter = std::function<std::vector<std::string>(const std::optional<std::string>& next,
                                                          const std::optional<std::string>& prev)>;

// One Link field: the next page, then the page before, each relation quoted.
inline std::vector<std::string> quoted_links(const std::optional<std::string>& next,
                                             const std::optional<std::string>& prev) {
  std::string link;
  if (next) link = "<" + page_address(*next) + ">; rel=\"next\"";
  if (prev) link += (link.empty() ? "<" : ", <") + page_address(*prev) + ">; rel=\"prev\"";
  if (link.empty()) return {};
  return {link};
}

struct Options {
  size_t page_size = 100;
  bool honours_limit = true;
  // The next page begins this many hits before the end of the page.
  size_t overlap = 0;
  // After its last page the hub links that page again, under a cursor never
  // given before, and so on for ever.
  bool endless = false;
  LinkWriter links = quoted_links;
};

// The hub's own cursor for a position in the hits: opaque to the client, and
// holding characters ("=", "-") that it must pass on as they are.
inline std::string cursor_at(size_t position) {
  return "c-" + std::to_string(position * 7 + 3) + "==";
}

class SearchHub {
 public:
  // Serves the search of `ids` on `server` from now on.
  SearchHub(test_support::HttpTestServer& server, std::vector<std::string> ids, Options options)
      : state_(std::make_shared<State>()) {
    state_->ids = std::move(ids);
    state_->options = options;
    for (size_t i = 0; i <= state_->ids.size(); ++i) state_->positions[cursor_at(i)] = i;
    server.route("GET", "/api/models", [state = state_](const test_support::RecordedRequest& r) {
      return state->answer(r);
    });
  }

  // The query of every search so far, as the hub read it.
  std::vector<std::vector<std::pair<std::string, std::string>>> queries() const {
    std::lock_guard lock(state_->mu);
    return state_->queries;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> ids;
    Options options;
    std::map<std::string, size_t> positions;  // cursor -> position
    std::vector<std::vector<std::pair<std::string, std::string>>> queries;
    size_t fresh_cursors = 0;  // handed out past the last page (`endless`)

    test_support::Reply answer(const test_support::RecordedRequest& r) {
      auto params = decoded_query(r.target);
      std::lock_guard lock(mu);
      queries.push_back(params);
      std::vector<std::string> matching;
      const std::vector<std::string> search = values_of(params, "search");
      for (const std::string& id : ids) {
        if (search.empty() || id.find(search.front()) != std::string::npos) {
          matching.push_back(id);
        }
      }
      size_t from = 0;
      const std::vector<std::string> cursor = values_of(params, "cursor");
      if (!cursor.empty()) {
        auto it = positions.find(cursor.front());
        if (it == positions.end()) return test_support::Reply::with_status(400, "bad cursor");
        from = std::min(it->second, matching.size());
      }
      size_t count = options.page_size;
      const std::vector<std::string> limit = values_of(params, "limit");
      if (options.honours_limit && !limit.empty()) {
        count = std::min<size_t>(count, std::stoul(limit.front()));
      }
      const size_t to = std::min(matching.size(), from + count);
      std::string body = "[";
      for (size_t i = from; i < to; ++i) {
        if (i > from) body += ",";
        body += R"({"_id":")" + std::to_string(i) + R"(","id":")" + matching[i] +
                R"(","createdAt":"2024-01-01"})";
      }
      body += "]";
      test_support::Reply reply = test_support::Reply::with_status(200, body);
      std::optional<std::string> next;
      std::optional<std::string> prev;
      if (to < matching.size()) {
        next = cursor_at(to > options.overlap ? to - options.overlap : 0);
      } else if (options.endless) {
        next = "again-" + std::to_string(++fresh_cursors);
        positions[*next] = from;
      }
      if (from > 0) prev = cursor_at(from > options.page_size ? from - options.page_size : 0);
      for (std::string& field : options.links(next, prev)) reply.header("Link", std::move(field));
      return reply;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace cartridge::fake_search_hub
