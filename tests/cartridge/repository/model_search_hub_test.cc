// The hub's model search end to end against a local fake hub: paging across
// cursors, the stop rules, errors, and the refinement of every hit.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cartridge/repository/vezivirorur/auth_status.h"
#include "fake_hub.h"
#include "support/gguf_writer.h"

namespace cartridge {
namespace {

using fake_hub::kNoToken;
using test_support::RecordedRequest;
using test_support::Reply;

// The value of `key` in the query of a recorded target; none when absent.
std::optional<std::string> query_param(const RecordedRequest& r, std::string_view key) {
  size_t q = r.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (part.starts_with(std::string(key) + "=")) return std::string(part.substr(key.size() + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::vector<RecordedRequest> searches(const test_support::HttpTestServer& server) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path == "/api/models") out.push_back(r);
  }
  return out;
}

std::string hits_json(const std::vector<std::string>& ids) {
  std::string body = "[";
  for (const auto& id : ids) {
    if (body.size() > 1) body += ",";
    body += R"({"_id":"x","id":")" + id + R"(","createdAt":"2024-01-01"})";
  }
  return body + "]";
}

Reply page(const std::vector<std::string>& ids, std::optional<std::string> next,
           std::optional<std::string> prev = std::nullopt) {
  Reply reply = Reply::with_status(200, hits_json(ids));
  std::string link;
  if (next) link = "</api/models?cursor=" + *next + "&full=true>; rel=\"next\"";
  if (prev) link += (link.empty() ? "" : ", ") + ("</api/models?cursor=" + *prev + ">; rel=\"prev\"");
  if (!link.empty()) reply.header("Link", link);
  return reply;
}

class ModelSearchTest : public fake_hub::HubTest {
 protected:
  // Pages keyed by the cursor they answer ("" for the first page).
  void serve_pages(std::map<std::string, Reply> pages) {
    auto shared = std::make_shared<std::map<std::string, Reply>>(std::move(pages));
    server.route("GET", "/api/models", [shared](const RecordedRequest& r) {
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

std::vector<std::string> ids_of(const ModelSearchResponse& answer) {
  std::vector<std::string> ids;
  for (const auto& row : answer.models) ids.push_back(row.id);
  return ids;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back("o/m" + std::to_string(i));
  return ids;
}

TEST_F(ModelSearchTest, ALimitGathersDistinctHitsAcrossPages) {
  // Hits whose model information the hub does not have refine into failed rows.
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
  // needed; its hits beyond the limit are cut.
  std::vector<RecordedRequest> sent = searches(server);
  ASSERT_EQ(sent.size(), 4u);
  const char* cursors[] = {nullptr, "c1", "c2", "c3"};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(query_param(sent[i], "limit"), "100");
    EXPECT_EQ(query_param(sent[i], "cursor"),
              cursors[i] ? std::optional<std::string>(cursors[i]) : std::nullopt);
  }
  EXPECT_EQ(sent[0].target,
            "/api/models?search=llama&sort=downloads&direction=-1&limit=100&full=true");
  EXPECT_EQ(ids_of(*answer), numbered(0, 250));
  EXPECT_EQ(answer->returned_count, 250u);
  EXPECT_EQ(answer->next_cursor, "c4");
  EXPECT_TRUE(answer->has_more);
  EXPECT_EQ(answer->previous_cursor, "p0");  // of the first page only
  for (const auto& row : answer->models) {
    EXPECT_EQ(row.refined.status, "failed") << row.id;
    EXPECT_EQ(row.refined.status_reason,
              "refiner error: Model '" + row.id + "' not found in repository");
    EXPECT_EQ(row.name, row.id);
    EXPECT_EQ(row.last_modified, "2024-01-01");
  }
}

TEST_F(ModelSearchTest, StopRules) {
  struct Case {
    const char* label;
    std::optional<uint32_t> limit;
    std::optional<std::string> cursor;
    std::map<std::string, Reply> pages;
    size_t requests;
    std::vector<std::string> ids;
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
      {"a page of repeats still follows its link", 3, std::nullopt,
       {{"", page({"a/1", "a/2"}, "n1")},
        {"n1", page({"a/2", "a/1"}, "n2")},
        {"n2", page({"a/2", "a/3", "a/4"}, "n3")}},
       3, {"a/1", "a/2", "a/3"}, "n3"},
      {"limit 0 fetches one page and answers nothing", 0, std::nullopt,
       {{"", page({"a/1"}, "n1")}}, 1, {}, "n1"},
      {"the request's cursor starts the paging", std::nullopt, "start",
       {{"start", page({"a/9"}, std::nullopt)}}, 1, {"a/9"}, std::nullopt},
      {"an empty cursor is no cursor", std::nullopt, "",
       {{"", page({"a/1"}, std::nullopt)}}, 1, {"a/1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    serve_pages(c.pages);
    size_t before = searches(server).size();
    ModelSearchRequest request = with_limit(c.limit);
    request.cursor = c.cursor;
    auto answer = make()->search_models(request, kNoToken);
    ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error().to_string();
    std::vector<RecordedRequest> sent = searches(server);
    EXPECT_EQ(sent.size() - before, c.requests) << c.label;
    std::optional<std::string> first_cursor = c.cursor;
    if (first_cursor && first_cursor->empty()) first_cursor.reset();
    EXPECT_EQ(query_param(sent[before], "cursor"), first_cursor) << c.label;
    EXPECT_EQ(ids_of(*answer), c.ids) << c.label;
    EXPECT_EQ(answer->returned_count, c.ids.size()) << c.label;
    EXPECT_EQ(answer->next_cursor, c.next) << c.label;
    EXPECT_EQ(answer->has_more, c.next.has_value()) << c.label;
  }
}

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
    auto pages = std::make_shared<Pages>(c.pages);
    server.route("GET", "/api/models", [asked, pages](const RecordedRequest& r) {
      auto it = pages->find(query_param(r, "cursor").value_or(""));
      if (it == pages->end()) return Reply::with_status(500, "unexpected cursor");
      const bool give_up = ++*asked >= 50;
      return page(it->second.first,
                  give_up ? std::nullopt : std::optional<std::string>(it->second.second));
    });
    const size_t before = searches(server).size();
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

TEST_F(ModelSearchTest, Failures) {
  struct Case {
    const char* label;
    Reply reply;
    std::optional<std::string> token;
    std::string error;
  };
  std::string long_body(300, 'x');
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
      std::string quoted =
          ". Response: " + (body.size() > 200 ? body.substr(0, 200) + "..." : body);
      EXPECT_TRUE(text.ends_with(quoted)) << c.label << ": " << text;
    }
  }

  // A failing later page discards the earlier ones.
  serve_pages({{"", page({"a/1"}, "n1")}, {"n1", Reply::with_status(404)}});
  auto later = make()->search_models(with_limit(5), kNoToken);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(),
            "Network error: HTTP 404 Not Found when searching models");

  // The hub out of reach: the transport error after the retries.
  server.stop();
  auto unreachable = make()->search_models(with_limit(5), kNoToken);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().to_string().starts_with("Network error: Failed to search models: "))
      << unreachable.error().to_string();
}

TEST_F(ModelSearchTest, PagesAreFetchedInsideTheRetryLoop) {
  server.script("GET", "/api/models",
                {Reply::with_status(503), Reply::with_status(502), page({}, std::nullopt)});
  auto answer = make()->search_models(with_limit(std::nullopt), kNoToken);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_TRUE(answer->models.empty());
  ASSERT_EQ(retry_lines.size(), 2u);
  for (const std::string& line : retry_lines) {
    EXPECT_NE(line.find("search models"), std::string::npos) << line;
  }

  // A status that stays bad ends the call after four attempts.
  server.script("GET", "/api/models", {Reply::with_status(503)});
  size_t before = searches(server).size();
  auto failed = make()->search_models(with_limit(std::nullopt), kNoToken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(searches(server).size() - before, 4u);
}

TEST_F(ModelSearchTest, RefusalsComeBeforeAnyRequest) {
  serve_pages({{"", page({"a/1"}, std::nullopt)}});
  ModelSearchRequest bad_sort = with_limit(5);
  bad_sort.sort = "Trending";
  auto refused = make()->search_models(bad_sort, kNoToken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Repository error: Unknown sort 'Trending' \u2014 accepted: trending, downloads, "
            "likes, recent");

  // The network policy is asked first, even before the sort is looked at.
  live->set(trevik::NetworkPolicy::Offline);
  auto offline = make()->search_models(bad_sort, kNoToken);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().to_string(),
            "the network policy is 'offline', which does not allow reaching an outside service");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelSearchTest, EveryHitIsRefinedIntoItsVariants) {
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  std::vector<uint8_t> head = header.bytes();
  std::string weights(head.begin(), head.end());
  weights.resize(8 * 1024, '\0');
  const std::string size = std::to_string(weights.size());
  server.route("GET", "/api/models/org/gguf", [size](const auto&) {
    return Reply::with_status(
        200, R"({"modelId":"org/gguf","siblings":[{"rfilename":"m-Q4_K_M.gguf","size":)" + size +
                 R"(},{"rfilename":"m-Q8_0.gguf","size":)" + size +
                 R"(},{"rfilename":"m-F16.gguf","size":)" + size + "}]}");
  });
  Reply file = Reply::with_status(200, weights);
  file.serve_ranges = true;
  server.route("GET", "/org/gguf/resolve/main/m-Q4_K_M.gguf", [file](const auto&) { return file; });
  server.route("GET", "/api/models", [](const RecordedRequest&) {
    return Reply::with_status(
        200, R"([{"_id":"1","id":"org/missing","pipeline_tag":"text-generation"},
                 {"_id":"2","id":"org/gguf","downloads":9,"likes":2,"trendingScore":5,
                  "library_name":"gguf","lastModified":"2024-05-01"}])");
  });

  auto answer = make()->search_models(with_limit(std::nullopt), std::string("tok"));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  ASSERT_EQ(answer->models.size(), 4u);
  EXPECT_EQ(answer->returned_count, 4u);
  EXPECT_FALSE(answer->has_more);

  const ModelSearchResult& failed = answer->models[0];
  EXPECT_EQ(failed.id, "org/missing");
  EXPECT_EQ(failed.name, "org/missing");
  EXPECT_EQ(failed.description, "Type: text-generation");
  EXPECT_EQ(failed.refined.status, "failed");
  EXPECT_TRUE(failed.refined.status_reason.starts_with("refiner error: "));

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
    EXPECT_EQ(r.header("authorization"), "Bearer tok") << r.target;
  }
}

}  // namespace
}  // namespace cartridge
