// The hub's model search end to end against a local fake hub: paging across
// cursors, the stop rules, errors, and the refinement of every hit.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cartridge/repository/vezivirorur/auth_status.h"
#include "cartridge/repository/vezivirorur/search_paging.h"
#include "fake_hub.h"
#include "fake_search_hub.h"
#include "support/gguf_writer.h"

namespace cartridge {
namespace {

using fake_hub::kNoToken;
using test_support::RecordedRequest;
using test_support::Reply;

// The value of `key` in the query of a recorded target; none when absent.
std::optional<std::string> query_param(const RecordedRequest& r, std::string_view key) {
  // Without a question mark there are no parameters to look through, so the answer is none rather
  // than an empty string.
  size_t q = r.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // The "=" is part of the match, so a longer name that starts with the key does not count, and
    // the first parameter of that name wins. For "limit=20&cursor=c1" and the key "cursor",
    // "limit=20" fails, nine characters are dropped and "c1" is returned. The value comes back as
    // sent, still percent-encoded.
    if (part.starts_with(std::string(key) + "=")) return std::string(part.substr(key.size() + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// The path has to match exactly, so the requests that refining a hit makes under
// "/api/models/<id>" are left out. The server's record grows over a whole test, which is why tests
// that search more than once subtract an earlier count.
std::vector<RecordedRequest> searches(const test_support::HttpTestServer& server) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path == "/api/models") out.push_back(r);
  }
  return out;
}

// Builds the smallest hit the parser takes, as both "_id" and "id" are required, plus a creation
// date that the rows fall back on for their last change. Ids go in unescaped, so they must hold no
// quotes or backslashes.
std::string hits_json(const std::vector<std::string>& ids) {
  std::string body = "[";
  for (const auto& id : ids) {
    // A size above 1 means something follows the opening bracket, so the comma comes before each
    // hit but the first; no ids at all give "[]".
    if (body.size() > 1) body += ",";
    body += R"({"_id":"x","id":")" + id + R"(","createdAt":"2024-01-01"})";
  }
  return body + "]";
}

// Puts both relations into one Link header. With next "c1" and prev "p0" it reads
// </api/models?cursor=c1&full=true>; rel="next", </api/models?cursor=p0>; rel="prev". The
// parameter after the next cursor makes the search cut the cursor at the "&".
Reply page(const std::vector<std::string>& ids, std::optional<std::string> next,
           std::optional<std::string> prev = std::nullopt) {
  Reply reply = Reply::with_status(200, hits_json(ids));
  std::string link;
  if (next) link = "</api/models?cursor=" + *next + "&full=true>; rel=\"next\"";
  if (prev) link += (link.empty() ? "" : ", ") + ("</api/models?cursor=" + *prev + ">; rel=\"prev\"");
  // With neither cursor the header is left out altogether, which is how the fake hub says that
  // nothing follows.
  if (!link.empty()) reply.header("Link", link);
  return reply;
}

class ModelSearchTest : public fake_hub::HubTest {
 protected:
  // Pages keyed by the cursor they answer ("" for the first page), sent
  // whole whatever limit the request names.
  void serve_pages(std::map<std::string, Reply> pages) {
    // The handler outlives this call, so the map is held by a shared pointer that the lambda keeps
    // alive. StopRules calls this once per case on one server and relies on the latest pages being
    // the ones served.
    auto shared = std::make_shared<std::map<std::string, Reply>>(std::move(pages));
    server.route("GET", "/api/models", [shared](const RecordedRequest& r) {
      // A request without a cursor and one with an empty cursor both look up "". A cursor that is
      // not in the map gets a 500, so a search that pages further than the case foresees fails
      // instead of passing unnoticed.
      auto it = shared->find(query_param(r, "cursor").value_or(""));
      return it == shared->end() ? Reply::with_status(500, "unexpected cursor") : it->second;
    });
  }

  static ModelSearchRequest with_limit(std::optional<uint32_t> limit) {
    ModelSearchRequest r;
    r.limit = limit;
    return r;
  }
};

// Gives one id per row, not per hit. The two agree in the paging tests, because a hit that cannot
// be refined becomes exactly one failed row; a hit with three variants would show its id three
// times.
std::vector<std::string> ids_of(const ModelSearchResponse& answer) {
  std::vector<std::string> ids;
  for (const auto& row : answer.models) ids.push_back(row.id);
  return ids;
}

// The range is half open: numbered(50, 150) holds the 100 ids from o/m50 to o/m149.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back("o/m" + std::to_string(i));
  return ids;
}

// The distinct hits add up to 100, 150 and 230 after the first three pages, and the limits sent
// follow from that. The second request wants 150 more and the third 100 plus the 50 just repeated,
// both capped at 100; the fourth wants 250 - 230 = 20, with no repeats to add.
TEST_F(ModelSearchTest, ALimitGathersDistinctHitsAcrossPages) {
  // Hits whose model information the hub does not have refine into failed rows.
  // This hub sends its pages whole, whatever limit it is sent.
  serve_pages({{"", page(numbered(0, 100), "c1", "p0")},
               {"c1", page(numbered(50, 150), "c2", "ignored")},
               {"c2", page(numbered(150, 230), "c3")},
               {"c3", page(numbered(230, 330), "c4")}});
  ModelSearchRequest request = with_limit(250);
  request.query = "llama";
  request.sort = "trending";
  auto answer = make()->search_models(request, kNoToken);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();

  // The second page repeats 50 hits and the third is short, so a fourth page is
  // needed, asking for the 20 hits still wanted.
  std::vector<RecordedRequest> sent = searches(server);
  // The loop below indexes two arrays of four entries by request, so a different count has to end
  // the test here.
  ASSERT_EQ(sent.size(), 4u);
  // A null entry stands for a request that must carry no cursor parameter at all.
  const char* cursors[] = {nullptr, "c1", "c2", "c3"};
  const char* limits[] = {"100", "100", "100", "20"};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(query_param(sent[i], "limit"), limits[i]);
    EXPECT_EQ(query_param(sent[i], "cursor"),
              cursors[i] ? std::optional<std::string>(cursors[i]) : std::nullopt);
  }
  // The whole target is compared once to pin the order of the parameters, and to show that
  // "trending" goes out as the downloads sort.
  EXPECT_EQ(sent[0].target,
            "/api/models?search=llama&sort=downloads&direction=-1&limit=100&full=true");
  // It sent 100 hits where 20 were asked for: all of them are answered, for the
  // next cursor lies after the last of them.
  EXPECT_EQ(ids_of(*answer), numbered(0, 330));
  EXPECT_EQ(answer->returned_count, 330u);
  EXPECT_EQ(answer->next_cursor, "c4");
  EXPECT_TRUE(answer->has_more);
  EXPECT_EQ(answer->previous_cursor, "p0");  // of the first page only
  // The ids have no route for their model information, so each row is the fallback one: the plain
  // id as its name, the refiner's error as its reason, and createdAt as the date since the hit has
  // no lastModified.
  for (const auto& row : answer->models) {
    EXPECT_EQ(row.refined.status, "failed") << row.id;
    EXPECT_EQ(row.refined.status_reason,
              "refiner error: Model '" + row.id + "' not found in repository");
    EXPECT_EQ(row.name, row.id);
    EXPECT_EQ(row.last_modified, "2024-01-01");
  }
}

// Walking a search by its next cursors, answer after answer, shows every hit
// of the hub once and in order, whatever the limit and the hub's page size.
TEST_F(ModelSearchTest, WalkingTheNextCursorsShowsEveryHitOnce) {
  // A hub that honours the limit can hand out a cursor right after the last hit asked for. One
  // that does not sends whole pages, and its next cursor lies after the page, so cutting the
  // answer to the limit would lose hits between two answers.
  struct Case {
    size_t page_size;
    bool honours_limit;
    uint32_t limit;
  };
  // Limits below, between and above the page sizes, and above the largest page
  // the search asks for (100).
  const Case cases[] = {
      {10, true, 3},   {10, true, 15},  {10, true, 150}, {40, true, 15},
      {40, true, 50},  {40, true, 150}, {10, false, 3},  {10, false, 15},
      {40, false, 15}, {40, false, 50},
  };
  // Seventy hits are a multiple of neither 15, 40 nor 50, so those walks end on a short answer:
  // limit 15 on a limit-honouring hub gives 15, 15, 15, 15 and 10.
  const std::vector<std::string> all = numbered(0, 70);
  for (const Case& c : cases) {
    const std::string label = "pages of " + std::to_string(c.page_size) +
                              (c.honours_limit ? "" : " whatever the limit") + ", limit " +
                              std::to_string(c.limit);
    fake_search_hub::SearchHub hub(server, all, {c.page_size, c.honours_limit});
    std::vector<std::string> shown;
    std::optional<std::string> cursor;
    // The bound ends a walk whose cursor does not advance. The longest proper walk, limit 3 over
    // 70 hits, takes 24 answers, so 100 leaves ample room.
    for (int answers = 0; answers < 100; ++answers) {
      ModelSearchRequest request = with_limit(c.limit);
      request.query = "o/m";
      // The first request carries no cursor; each later one carries the next cursor of the answer
      // before it.
      request.cursor = cursor;
      auto answer = make()->search_models(request, kNoToken);
      ASSERT_TRUE(answer.ok()) << label << ": " << answer.error().to_string();
      const std::vector<std::string> ids = ids_of(*answer);
      // The expected size counts what was shown before this answer, so these checks have to come
      // before the insert below. A hub that ignores the limit may send more: with pages of 10 and
      // limit 15, two whole pages make 20 hits.
      if (c.honours_limit) {
        // Exactly the limit while the hub has that many.
        EXPECT_EQ(ids.size(), std::min<size_t>(c.limit, all.size() - shown.size())) << label;
      } else {
        EXPECT_GE(ids.size(), std::min<size_t>(c.limit, all.size() - shown.size())) << label;
      }
      shown.insert(shown.end(), ids.begin(), ids.end());
      // Now that this answer is counted in, more may be promised only while hits are still
      // missing. The answer that brings the last hit must already say there is no more, or the
      // caller would make one more request for nothing.
      EXPECT_EQ(answer->has_more, shown.size() < all.size()) << label;
      EXPECT_EQ(answer->has_more, answer->next_cursor.has_value()) << label;
      if (!answer->has_more) break;
      cursor = answer->next_cursor;
    }
    // Comparing the whole list catches a lost hit, a repeated one and a changed order alike.
    EXPECT_EQ(shown, all) << label;
    // Looks at each page request the hub got, not just the first of an answer: a single limit
    // parameter, no larger than the caller's limit and no larger than 100. For limit 150 that
    // means 100 at most.
    for (const auto& query : hub.queries()) {
      const std::vector<std::string> limit = fake_search_hub::values_of(query, "limit");
      ASSERT_EQ(limit.size(), 1u) << label;
      EXPECT_LE(std::stoul(limit.front()), std::min<uint32_t>(c.limit, 100)) << label;
    }
  }
}

// The query, the tags and the architectures reach the hub as they were typed.
TEST_F(ModelSearchTest, TheHubReadsTheTextsAsTyped) {
  fake_search_hub::SearchHub hub(server, {"org/c++ model"}, {});
  // The texts hold the characters that mean something in a query string: "+" may be read as a
  // blank, "&" and "=" split parameters, "#" starts a fragment and "%" an escape. Two bytes per
  // accented letter and a leading blank are there as well.
  const std::vector<std::string> texts = {"c++",     "a&b=c", "x#y", "50% off",
                                          "\xC3\xA9t\xC3\xA9", "llama&x", "q+4", " lead"};
  for (const std::string& text : texts) {
    ModelSearchRequest request = with_limit(5);
    request.query = text;
    request.tags = {text, "gguf"};
    request.architectures = {"a+b", text};
    auto answer = make()->search_models(request, kNoToken);
    ASSERT_TRUE(answer.ok()) << text << ": " << answer.error().to_string();
    // The hub's record spans the whole loop, so the last entry is the one this search has just
    // made.
    const auto query = hub.queries().back();
    EXPECT_EQ(fake_search_hub::values_of(query, "search"), std::vector<std::string>{text});
    // Tags and architectures share the "filter" parameter, tags first. The text appears in both
    // lists and must arrive twice, so nothing is merged on the way.
    EXPECT_EQ(fake_search_hub::values_of(query, "filter"),
              (std::vector<std::string>{text, "gguf", "a+b", text}));
    EXPECT_EQ(fake_search_hub::values_of(query, "full"), std::vector<std::string>{"true"});
    EXPECT_EQ(fake_search_hub::values_of(query, "limit"), std::vector<std::string>{"5"});
  }
  // The one repository whose name holds "c++" is found by it.
  ModelSearchRequest request;
  // This runs the match itself: had the plus signs turned into blanks, the hub would look for
  // another text and the repository would not be found.
  request.query = "c++";
  auto answer = make()->search_models(request, kNoToken);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ(ids_of(*answer), std::vector<std::string>{"org/c++ model"});
}

// Each row fixes how many requests a search makes, which hits it answers and which cursor it hands
// back. Pages are never cut, since the next cursor lies after a page's last hit. For "a page of
// repeats", limit 3 is still one short after n1, so n2 is fetched and both of its new hits are
// answered, four in total.
TEST_F(ModelSearchTest, StopRules) {
  struct Case {
    const char* label;
    std::optional<uint32_t> limit;
    std::optional<std::string> cursor;
    std::map<std::string, Reply> pages;
    size_t requests;
    std::vector<std::string> ids;
    // The cursor left to the caller, which also decides has_more. It is set even when an empty
    // page ended the paging, so the caller can still go on from there.
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {"without a limit one page", std::nullopt, std::nullopt,
       {{"", page({"a/1", "a/2"}, "n1")}, {"n1", page({"a/3"}, std::nullopt)}}, 1,
       {"a/1", "a/2"}, "n1"},
      {"without a next link the paging ends", 10, std::nullopt,
       {{"", page({"a/1"}, std::nullopt)}}, 1, {"a/1"}, std::nullopt},
      {"an empty page ends it despite its next link", 10, std::nullopt,
       {{"", page({"a/1"}, "n1")}, {"n1", page({}, "n2")}, {"n2", page({"a/2"}, std::nullopt)}},
       2, {"a/1"}, "n2"},
      {"a page of repeats goes on to its next link", 3, std::nullopt,
       {{"", page({"a/1", "a/2"}, "n1")},
        {"n1", page({"a/2", "a/1"}, "n2")},
        {"n2", page({"a/2", "a/3", "a/4"}, "n3")}},
       3, {"a/1", "a/2", "a/3", "a/4"}, "n3"},
      {"a page with one new hit among repeats goes on", 4, std::nullopt,
       {{"", page({"a/1", "a/2"}, "n1")},
        {"n1", page({"a/2", "a/3"}, "n2")},
        {"n2", page({"a/4"}, "n3")}},
       3, {"a/1", "a/2", "a/3", "a/4"}, "n3"},
      {"limit 0 fetches one page", 0, std::nullopt, {{"", page({}, "n1")}}, 1, {}, "n1"},
      {"every new hit of a page is answered, however many were asked for", 2, std::nullopt,
       {{"", page({"a/1", "a/2", "a/1", "a/3"}, "n1")}}, 1, {"a/1", "a/2", "a/3"}, "n1"},
      {"so is every new hit of a later page", 3, std::nullopt,
       {{"", page({"a/1", "a/2"}, "n1")}, {"n1", page({"a/2", "a/3", "a/4"}, "n2")}}, 2,
       {"a/1", "a/2", "a/3", "a/4"}, "n2"},
      {"the request's cursor starts the paging", std::nullopt, "start",
       {{"start", page({"a/9"}, std::nullopt)}}, 1, {"a/9"}, std::nullopt},
      {"an empty cursor is no cursor", std::nullopt, "",
       {{"", page({"a/1"}, std::nullopt)}}, 1, {"a/1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    serve_pages(c.pages);
    // The record is not cleared between cases, so this count is also the index of the case's first
    // request in the list read after the search.
    size_t before = searches(server).size();
    ModelSearchRequest request = with_limit(c.limit);
    request.cursor = c.cursor;
    auto answer = make()->search_models(request, kNoToken);
    ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error().to_string();
    std::vector<RecordedRequest> sent = searches(server);
    EXPECT_EQ(sent.size() - before, c.requests) << c.label;
    std::optional<std::string> first_cursor = c.cursor;
    // An empty cursor in the request must not reach the hub as "cursor=", so none is expected in
    // the query.
    if (first_cursor && first_cursor->empty()) first_cursor.reset();
    EXPECT_EQ(query_param(sent[before], "cursor"), first_cursor) << c.label;
    EXPECT_EQ(ids_of(*answer), c.ids) << c.label;
    EXPECT_EQ(answer->returned_count, c.ids.size()) << c.label;
    EXPECT_EQ(answer->next_cursor, c.next) << c.label;
    EXPECT_EQ(answer->has_more, c.next.has_value()) << c.label;
  }
}

// The search remembers the cursors it has asked for and does not follow a link back to one. In the
// last case it starts at "s", goes on to n1, and n1 links to "s" again: two requests, with a/1
// answered once though both pages hold it. The repeated cursor is still reported as the next one.
TEST_F(ModelSearchTest, NextLinksBackToAnAskedCursorEndThePaging) {
  // Cursor asked for -> the page's hits and its next cursor.
  using Pages = std::map<std::string, std::pair<std::vector<std::string>, std::string>>;
  struct Case {
    const char* label;
    std::optional<std::string> start;
    Pages pages;
    size_t requests;
    std::vector<std::string> ids;
    std::string next;
  };
  const Case cases[] = {
      {"a page linking to itself", std::nullopt,
       {{"", {{"a/1"}, "n1"}}, {"n1", {{"a/2"}, "n1"}}}, 2, {"a/1", "a/2"}, "n1"},
      {"two pages linking to each other", std::nullopt,
       {{"", {{"a/1"}, "n1"}}, {"n1", {{"a/2"}, "n2"}}, {"n2", {{"a/3"}, "n1"}}}, 3,
       {"a/1", "a/2", "a/3"}, "n1"},
      {"a link back to the request's own cursor", "s",
       {{"s", {{"a/1"}, "n1"}}, {"n1", {{"a/1", "a/2"}, "s"}}}, 2, {"a/1", "a/2"}, "s"},
  };
  for (const Case& c : cases) {
    // The hub gives up linking after a while, so a paging that does not notice
    // the loop still ends.
    auto asked = std::make_shared<size_t>(0);
    // The pages and the counter are shared with the handler, which outlives this turn of the loop;
    // both are made anew for each case.
    auto pages = std::make_shared<Pages>(c.pages);
    server.route("GET", "/api/models", [asked, pages](const RecordedRequest& r) {
      auto it = pages->find(query_param(r, "cursor").value_or(""));
      if (it == pages->end()) return Reply::with_status(500, "unexpected cursor");
      // The count goes up before the test, so the fiftieth request of a case is the first to get a
      // page without a next link.
      const bool give_up = ++*asked >= 50;
      return page(it->second.first,
                  give_up ? std::nullopt : std::optional<std::string>(it->second.second));
    });
    const size_t before = searches(server).size();
    // Ten is more than the hits of any case, so reaching the limit cannot be what ends the paging.
    ModelSearchRequest request = with_limit(10);
    request.cursor = c.start;
    auto answer = make()->search_models(request, kNoToken);
    ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error().to_string();
    EXPECT_EQ(searches(server).size() - before, c.requests) << c.label;
    EXPECT_EQ(ids_of(*answer), c.ids) << c.label;
    EXPECT_EQ(answer->next_cursor, c.next) << c.label;
    EXPECT_TRUE(answer->has_more) << c.label;
  }
}

// A hub that never stops handing out fresh cursors: pages that bring new hits
// are followed for as long as they come, however many, and a run of
// kMaxSearchPagesWithoutNewHit pages that bring nothing new ends the paging.
TEST_F(ModelSearchTest, FreshCursorsWithoutEndStillEndThePaging) {
  // The expected counts are written in terms of the bound and follow it when it changes. The
  // longest case reads page 4 * kRun and needs a next link there, so the bound has to stay below
  // 500 for the handler's cutoff at 2000 pages not to interfere.
  constexpr size_t kRun = kMaxSearchPagesWithoutNewHit;
  struct Case {
    const char* label;
    size_t pages_per_hit;  // page n holds the one hit a/(n / pages_per_hit)
    uint32_t limit;
    size_t requests;
    size_t hits;
  };
  // With kRun pages per hit, new hits come on pages 0, kRun, 2 * kRun and so on, with kRun - 1
  // repeats between them, one short of the bound; the fifth hit is on page 4 * kRun, the request
  // numbered 4 * kRun + 1. With kRun + 1 pages per hit, pages 1 to kRun are all repeats and the
  // paging ends with one hit. Dividing by SIZE_MAX gives 0 for each page served.
  const Case cases[] = {
      {"the same hit on every page", SIZE_MAX, 1'000'000, 1 + kRun, 1},
      {"a new hit on every page", 1, 250, 250, 250},
      {"a new hit after runs of repeats just short of the bound", kRun, 5, 4 * kRun + 1, 5},
      {"a run of repeats as long as the bound", kRun + 1, 5, 1 + kRun, 1},
  };
  for (const Case& c : cases) {
    // The counter is new for each case, so page numbers start at 0 again, and atomic because the
    // handler need not run on the test's thread.
    auto served = std::make_shared<std::atomic<size_t>>(0);
    const size_t pages_per_hit = c.pages_per_hit;
    server.route("GET", "/api/models", [served, pages_per_hit](const RecordedRequest&) {
      const size_t n = (*served)++;
      // The hub gives up linking after many pages, so that a search that does
      // not stop by itself still ends, and fails here.
      std::optional<std::string> next;
      if (n < 2000) next = "c" + std::to_string(n + 1);
      return page({"a/" + std::to_string(n / pages_per_hit)}, next);
    });
    const size_t before = searches(server).size();
    auto answer = make()->search_models(with_limit(c.limit), kNoToken);
    ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error().to_string();
    EXPECT_EQ(searches(server).size() - before, c.requests) << c.label;
    ASSERT_EQ(answer->models.size(), c.hits) << c.label;
    for (size_t i = 0; i < c.hits; ++i) {
      EXPECT_EQ(answer->models[i].id, "a/" + std::to_string(i)) << c.label;
    }
    // Whether the limit or the run of repeats ended the paging, the last page had a next link that
    // was not followed, and the answer has to say so.
    EXPECT_TRUE(answer->has_more) << c.label;
  }
}

TEST_F(ModelSearchTest, Failures) {
  struct Case {
    const char* label;
    Reply reply;
    std::optional<std::string> token;
    // The start of the expected message. A text that ends in ": " leaves the parser's own wording
    // open, and the check in the loop then looks at the end of the message too.
    std::string error;
  };
  // Longer than the 200 bytes that an error quotes, so this case reaches the shortened form.
  std::string long_body(300, 'x');
  // The expected texts for 401 and 403 come from check_auth_status itself. What is tested is that
  // the search passes its own label and whether a token was given, not the wording.
  const Case cases[] = {
      {"401 without a token", Reply::with_status(401), std::nullopt,
       check_auth_status(401, "model search", false)->to_string()},
      {"403 with a token", Reply::with_status(403), "tok",
       check_auth_status(403, "model search", true)->to_string()},
      {"another status", Reply::with_status(503), std::nullopt,
       "Network error: HTTP 503 Service Unavailable when searching models"},
      {"an object instead of a list", Reply::with_status(200, R"({"error":"x"})"), std::nullopt,
       "Serialization error: Failed to parse search results: "},
      {"a hit without _id", Reply::with_status(200, R"([{"id":"o/m"}])"), std::nullopt,
       "Serialization error: Failed to parse search results: "},
      {"a long body is quoted in part", Reply::with_status(200, long_body), std::nullopt,
       "Serialization error: Failed to parse search results: "},
  };
  for (const Case& c : cases) {
    server.script("GET", "/api/models", {c.reply});
    auto answer = make()->search_models(with_limit(std::nullopt), c.token);
    ASSERT_FALSE(answer.ok()) << c.label;
    const std::string text = answer.error().to_string();
    EXPECT_TRUE(text.starts_with(c.error)) << c.label << ": " << text;
    if (c.error.ends_with(": ")) {
      const std::string& body = c.reply.body;
      // A body of up to 200 bytes is quoted whole; the 300 bytes of the long one become the first
      // 200 followed by "...".
      std::string quoted =
          ". Response: " + (body.size() > 200 ? body.substr(0, 200) + "..." : body);
      EXPECT_TRUE(text.ends_with(quoted)) << c.label << ": " << text;
    }
  }

  // A failing later page discards the earlier ones.
  serve_pages({{"", page({"a/1"}, "n1")}, {"n1", Reply::with_status(404)}});
  // The first page brings one hit of the five wanted, so the search must go on to the failing
  // page. The error replaces the answer, and a/1 is not returned as a partial result.
  auto later = make()->search_models(with_limit(5), kNoToken);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(),
            "Network error: HTTP 404 Not Found when searching models");

  // The hub out of reach: the transport error after the retries.
  server.stop();
  // This has to come last, as the stopped server can answer nothing more. Only the start of the
  // message is compared, because the rest is the transport's own text.
  auto unreachable = make()->search_models(with_limit(5), kNoToken);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().to_string().starts_with("Network error: Failed to search models: "))
      << unreachable.error().to_string();
}

TEST_F(ModelSearchTest, PagesAreFetchedInsideTheRetryLoop) {
  // The replies are used up in order, one per attempt: two failures that are retried, then an
  // empty page that makes the call succeed without hits.
  server.script("GET", "/api/models",
                {Reply::with_status(503), Reply::with_status(502), page({}, std::nullopt)});
  auto answer = make()->search_models(with_limit(std::nullopt), kNoToken);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_TRUE(answer->models.empty());
  // One line is logged per retry, so two failures before the success give two lines, each naming
  // the operation.
  ASSERT_EQ(retry_lines.size(), 2u);
  for (const std::string& line : retry_lines) {
    EXPECT_NE(line.find("search models"), std::string::npos) << line;
  }

  // A status that stays bad ends the call after four attempts.
  server.script("GET", "/api/models", {Reply::with_status(503)});
  size_t before = searches(server).size();
  auto failed = make()->search_models(with_limit(std::nullopt), kNoToken);
  ASSERT_FALSE(failed.ok());
  // The first attempt and three retries. The single scripted 503 has to answer each of them.
  EXPECT_EQ(searches(server).size() - before, 4u);
}

TEST_F(ModelSearchTest, RefusalsComeBeforeAnyRequest) {
  // The route would answer properly, so a failure below can only come from the search's own checks
  // and not from the hub.
  serve_pages({{"", page({"a/1"}, std::nullopt)}});
  ModelSearchRequest bad_sort = with_limit(5);
  // Sort names are compared with their case, so the capital letter alone makes this one unknown.
  bad_sort.sort = "Trending";
  auto refused = make()->search_models(bad_sort, kNoToken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Repository error: Unknown sort 'Trending' \u2014 accepted: trending, downloads, "
            "likes, recent");

  // The network policy is asked first, even before the sort is looked at.
  live->set(trevik::NetworkPolicy::Offline);
  // The same bad request is sent again on purpose: getting the policy's error instead of the
  // sort's shows which check runs first.
  auto offline = make()->search_models(bad_sort, kNoToken);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().to_string(),
            "the network policy is 'offline', which does not allow reaching an outside service");
  // Covers both searches above and requests to any path, not only searches.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelSearchTest, EveryHitIsRefinedIntoItsVariants) {
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  std::vector<uint8_t> head = header.bytes();
  std::string weights(head.begin(), head.end());
  // Pads the header to 8192 bytes, the size that the model information below states for each file,
  // so the listing and the served file agree.
  weights.resize(8 * 1024, '\0');
  const std::string size = std::to_string(weights.size());
  server.route("GET", "/api/models/org/gguf", [size](const auto&) {
    return Reply::with_status(
        200, R"({"modelId":"org/gguf","siblings":[{"rfilename":"m-Q4_K_M.gguf","size":)" + size +
                 R"(},{"rfilename":"m-Q8_0.gguf","size":)" + size +
                 R"(},{"rfilename":"m-F16.gguf","size":)" + size + "}]}");
  });
  Reply file = Reply::with_status(200, weights);
  // Lets the file be fetched in parts, so its header can be read without the whole file.
  file.serve_ranges = true;
  // Only this one of the three files has a route, yet the rows of all three must report the llama
  // family, so one header has to be enough for the whole repository.
  server.route("GET", "/org/gguf/resolve/main/m-Q4_K_M.gguf", [file](const auto&) { return file; });
  server.route("GET", "/api/models", [](const RecordedRequest&) {
    return Reply::with_status(
        200, R"([{"_id":"1","id":"org/missing","pipeline_tag":"text-generation"},
                 {"_id":"2","id":"org/gguf","downloads":9,"likes":2,"trendingScore":5,
                  "library_name":"gguf","lastModified":"2024-05-01"}])");
  });

  auto answer = make()->search_models(with_limit(std::nullopt), std::string("tok"));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  // One failed row for org/missing and three variants of org/gguf. The returned count is one of
  // rows, not of the two hits, and has_more is false because the reply has no Link header.
  ASSERT_EQ(answer->models.size(), 4u);
  EXPECT_EQ(answer->returned_count, 4u);
  EXPECT_FALSE(answer->has_more);

  const ModelSearchResult& failed = answer->models[0];
  EXPECT_EQ(failed.id, "org/missing");
  EXPECT_EQ(failed.name, "org/missing");
  EXPECT_EQ(failed.description, "Type: text-generation");
  EXPECT_EQ(failed.refined.status, "failed");
  EXPECT_TRUE(failed.refined.status_reason.starts_with("refiner error: "));

  // The variants keep the order of the files in the listing; row 0 belongs to the failed hit, so
  // names and rows are one apart.
  const char* names[] = {"org/gguf \u2014 Q4_K_M", "org/gguf \u2014 Q8_0", "org/gguf \u2014 F16"};
  for (size_t i = 1; i < 4; ++i) {
    const ModelSearchResult& row = answer->models[i];
    EXPECT_EQ(row.id, "org/gguf");
    EXPECT_EQ(row.name, names[i - 1]);
    EXPECT_EQ(row.description, "Library: gguf \u2022 Trending Score: 5");
    EXPECT_EQ(row.downloads, 9u);
    EXPECT_EQ(row.likes, 2u);
    EXPECT_EQ(row.last_modified, "2024-05-01");
    EXPECT_EQ(row.refined.backend, "gguf");
    EXPECT_EQ(row.refined.family, "llama");
  }
  // The refinements carry the search's token to the hub.
  for (const RecordedRequest& r : server.requests()) {
    // The loop runs over the whole record, so the search, the model information and the file reads
    // are all held to it.
    EXPECT_EQ(r.header("authorization"), "Bearer tok") << r.target;
  }
}

}  // namespace
}  // namespace cartridge
