// The pieces of a hub model search that need no hub: the query, page URLs,
// Link header cursors, distinct hits, hit documents and result rows.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "cartridge/repository/vezivirorur/search_paging.h"
#include "cartridge/repository/vezivirorur/search_rows.h"
#include "cartridge/repository/vezivirorur/vo_search_result.h"

namespace cartridge {
namespace {

using Params = std::vector<std::string>;

// The optional lists come last and default to empty, so a case names only what it is about.
ModelSearchRequest request(std::optional<std::string> query, std::optional<std::string> sort,
                           std::optional<uint32_t> limit, std::vector<std::string> tags = {},
                           std::vector<std::string> architectures = {}) {
  ModelSearchRequest r;
  r.query = std::move(query);
  r.sort = std::move(sort);
  r.limit = limit;
  r.tags = std::move(tags);
  r.architectures = std::move(architectures);
  return r;
}

TEST(SearchQueryTest, Parameters) {
  struct Case {
    const char* label;
    ModelSearchRequest request;
    Params expected;
  };
  const Case cases[] = {
      {"nothing asked", request(std::nullopt, std::nullopt, std::nullopt), {"full=true"}},
      {"an empty query sends no search", request("", std::nullopt, std::nullopt), {"full=true"}},
      {"everything, in order",
       request("llama", "downloads", 20, {"gguf", "llama"}, {"qwen2"}),
       {"search=llama", "sort=downloads", "direction=-1", "limit=20", "filter=gguf",
        "filter=llama", "filter=qwen2", "full=true"}},
      {"trending is sent as downloads",
       request(std::nullopt, "trending", std::nullopt),
       {"sort=downloads", "direction=-1", "full=true"}},
      {"recent", request(std::nullopt, "recent", std::nullopt),
       {"sort=modified", "direction=-1", "full=true"}},
      {"likes", request(std::nullopt, "likes", std::nullopt),
       {"sort=likes", "direction=-1", "full=true"}},
      {"pages hold at most 100", request(std::nullopt, std::nullopt, 250),
       {"limit=100", "full=true"}},
      {"limit 0 is sent", request(std::nullopt, std::nullopt, 0), {"limit=0", "full=true"}},
      {"values are percent-encoded, each one value",
       request("a b&c=d", std::nullopt, std::nullopt, {"x#y", "q+4"}, {"50% off"}),
       {"search=a%20b%26c%3Dd", "filter=x%23y", "filter=q%2B4", "filter=50%25%20off",
        "full=true"}},
  };
  for (const Case& c : cases) {
    // With no counts passed this is a first page: nothing taken so far and nothing repeated.
    auto params = search_query_parameters(c.request);
    ASSERT_TRUE(params.ok()) << c.label;
    EXPECT_EQ(*params, c.expected) << c.label;
  }

  // A later page asks for the hits still wanted, never more than a page, and
  // as many more as the page before repeated, so that a hub whose pages
  // overlap still brings new hits.
  struct Later {
    uint32_t limit;
    // Distinct hits gathered before this page. It may exceed the limit, since whole pages are
    // kept.
    size_t taken;
    // Hits on the page before that were already known.
    size_t repeated;
    const char* sent;
  };
  // The limit sent is min(100, limit - taken + repeated), or 0 once enough hits are taken,
  // whatever was repeated. So 150 wanted, 110 taken and 5 repeated give 40 + 5 = 45, while 50, 45
  // and 200 give 205, capped at 100. With 45 taken of 30 the difference must not wrap around, as
  // the counts are unsigned.
  const Later later[] = {{250, 100, 0, "limit=100"}, {250, 200, 0, "limit=50"},
                         {150, 100, 0, "limit=50"},  {50, 40, 0, "limit=10"},
                         {30, 30, 0, "limit=0"},     {30, 45, 0, "limit=0"},
                         {50, 45, 5, "limit=10"},    {150, 110, 5, "limit=45"},
                         {150, 20, 5, "limit=100"},  {50, 45, 200, "limit=100"},
                         {30, 30, 5, "limit=0"}};
  for (const Later& c : later) {
    auto params = search_query_parameters(request("q", "likes", c.limit), c.taken, c.repeated);
    ASSERT_TRUE(params.ok());
    // The outer parentheses keep the commas of the brace list from being read as separate macro
    // arguments.
    EXPECT_EQ(*params, (Params{"search=q", "sort=likes", "direction=-1", c.sent, "full=true"}))
        << c.limit << " after " << c.taken << ", " << c.repeated << " repeated";
  }

  // An empty sort is refused like an unknown one, unlike an empty query, which is just left out.
  // The comparison is exact, so a capital letter is enough to be refused.
  for (const char* sort : {"Trending", "popular", ""}) {
    auto refused = search_query_parameters(request("q", sort, 5));
    ASSERT_FALSE(refused.ok()) << sort;
    EXPECT_EQ(refused.error().to_string(),
              "Repository error: Unknown sort '" + std::string(sort) +
                  "' \u2014 accepted: trending, downloads, likes, recent");
  }
}

// Letters, digits and "-", ".", "_", "~" pass; any other byte becomes "%" and two capital hex
// digits. The encoding works on bytes, so an accented letter of two UTF-8 bytes becomes two
// escapes. "+" is escaped too, since a server may read a bare one as a blank.
TEST(SearchQueryTest, QueryValuesKeepOnlyTheUnreservedBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"llama-3.1_q~x", "llama-3.1_q~x"},
      {"c++", "c%2B%2B"},
      {"a&b=c", "a%26b%3Dc"},
      {"x#y", "x%23y"},
      {"50% off", "50%25%20off"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"a/b?c'd\"<>", "a%2Fb%3Fc%27d%22%3C%3E"},
      {"", ""},
  };
  for (const auto& [typed, sent] : cases) {
    EXPECT_EQ(percent_encode_query_value(typed), sent) << typed;
  }
}

// The URL builder gets finished "name=value" texts and cannot tell a separator from the same
// character inside a value. Values must therefore be percent-encoded beforehand, as
// search_query_parameters does; here "&", "=", "+" and "#" go through unchanged.
TEST(SearchQueryTest, PageUrls) {
  EXPECT_EQ(search_page_url("http://h/api/models", {"search=llama", "full=true"}, std::nullopt),
            "http://h/api/models?search=llama&full=true");
  // The cursor goes last and is not encoded again: it was taken verbatim from a Link header, and
  // turning "%3D" into "%253D" would send the hub a cursor it never gave out.
  EXPECT_EQ(search_page_url("http://h/api/models", {"full=true"}, std::string("abc%3D")),
            "http://h/api/models?full=true&cursor=abc%3D");
  // What a URL cannot carry is escaped; the separators stay and split.
  EXPECT_EQ(search_page_url("http://h/api/models",
                            {"search=a b\"<c>'\xC3\xA9+d&e=f", "full=true"}, std::nullopt),
            "http://h/api/models?search=a%20b%22%3Cc%3E%27%C3%A9+d&e=f&full=true");
  EXPECT_EQ(search_page_url("http://h/api/models", {"search=a#b", "full=true"}, std::string("c")),
            "http://h/api/models?search=a#b&full=true&cursor=c");
}

TEST(LinkHeaderTest, Cursors) {
  struct Case {
    const char* label;
    std::vector<std::string> links;  // Link header values, in order
    std::optional<std::string> next;
    std::optional<std::string> prev;
  };
  // For each relation the first link that has both the relation and a cursor wins, in the order of
  // the headers and of the links within them. In the quoted title case, the commas, the semicolon
  // and the escaped rel all sit inside the title, so the first link is only "prev" with cursor 1,
  // and "next" comes from the second link with cursor 2.
  const Case cases[] = {
      {"next and prev",
       {R"(</api/models?cursor=abc&limit=5>; rel="next", </api/models?cursor=zzz>; rel="prev")"},
       "abc",
       "zzz"},
      {"a part without a cursor is skipped",
       {R"(</api/models?limit=5>; rel="next", <https://h/api/models?x=1&cursor=def>; rel="next")"},
       "def",
       std::nullopt},
      {"the cursor is taken verbatim up to the next &",
       {"<https://h/api/models?cursor=a%2Fb==&x=1>;\trel=\"next\""},
       "a%2Fb==",
       std::nullopt},
      {"an empty cursor is a cursor", {R"(</api/models?cursor=>; rel="next")"}, "", std::nullopt},
      {"every header counts",
       {R"(</x?cursor=1>; rel="prev")", R"(</x?cursor=2>; rel="next")"},
       "2",
       "1"},
      {"an unquoted relation", {R"(</x?cursor=1>; rel=next, </y?cursor=2>;rel=prev)"}, "1", "2"},
      {"a list of relations",
       {R"(</x?cursor=1>; rel="last next", </y?cursor=2>; rel="prev  first")"},
       "1",
       "2"},
      {"blanks around the separators",
       {"</x?cursor=1> ;  rel = \"next\" ,\t</y?cursor=2>\t;rel\t=\tprev ; title=x"},
       "1",
       "2"},
      {"relations and names compare without case",
       {R"(</x?cursor=1>; REL="Next", </y?cursor=2>; Rel=PREV)"},
       "1",
       "2"},
      {"a relation is a whole word",
       {R"(</x?cursor=1>; rel="nextpage", </y?cursor=2>; rel="pre")"},
       std::nullopt,
       std::nullopt},
      {"only the first rel of a link counts",
       {R"(</x?cursor=1>; rel="prev"; rel="next")"},
       std::nullopt,
       "1"},
      {"quoted commas and semicolons separate nothing",
       {R"(</x?cursor=1>; title="a, b; rel=\"next\", <y>"; rel="prev", </z?cursor=2>; rel=next)"},
       "2",
       "1"},
      {"a closing bracket before the opening one",
       {R"(>/x?cursor=1<; rel="next", </y?cursor=2>; rel="next")"},
       "2",
       std::nullopt},
      {"a comma inside the brackets is part of the URL",
       {R"(</x?a=1,b=2;rel=x&cursor=3>; rel="next")"},
       "3",
       std::nullopt},
      {"the cursor is the parameter named cursor",
       {R"(</x?note=cursor=zz&xcursor=yy&cursor=c1&cursor=c2>; rel="next")"},
       "c1",
       std::nullopt},
      {"a fragment is no part of the cursor", {R"(</x?cursor=a#b>; rel="next")"}, "a", std::nullopt},
      {"empty list elements", {R"(, </x?cursor=1>; rel="next" ,, )"}, "1", std::nullopt},
      {"a target without its closing bracket",
       {R"(</x?cursor=1; rel="next", </y?cursor=2>; rel="prev")"},
       std::nullopt,
       "2"},
      {"bytes beyond visible ASCII void the header",
       {"</x?cursor=1>; rel=\"next\"; title=\"\xC3\xA9\""},
       std::nullopt,
       std::nullopt},
      {"and only that header",
       {"</x?cursor=1>; rel=\"next\"; title=\"\xC3\xA9\"", R"(</y?cursor=2>; rel="next")"},
       "2",
       std::nullopt},
      {"no header", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    http::HeaderList headers;
    // An unrelated header comes first, so the lookup has to go by name and not by position.
    headers.append("Content-Type", "application/json");
    // Each value is appended as a header of its own and not joined to the one before, which is
    // what the cases with several headers depend on.
    for (const auto& v : c.links) headers.append("Link", v);
    // Both relations are read from the same headers, so a link taken for the wrong relation shows
    // up in one of the two checks.
    EXPECT_EQ(extract_cursor_from_link_header(headers, "next"), c.next) << c.label;
    EXPECT_EQ(extract_cursor_from_link_header(headers, "prev"), c.prev) << c.label;
  }
}

VoSearchResult hit(std::string id, uint64_t downloads = 0) {
  VoSearchResult h;
  // The id has to be read here, before the next line moves it away.
  h.internal_id = "_" + id;
  h.id = std::move(id);
  h.downloads = downloads;
  return h;
}

// The set of seen ids and the list of hits live across calls, one call per page; the result is the
// number of hits the page added. The first page holds "a" twice and so adds 2 of its 3 hits, and
// the second adds only "c".
TEST(SearchPagingTest, TakesEachIdOnceAcrossPages) {
  std::unordered_set<std::string> seen;
  std::vector<VoSearchResult> hits;
  EXPECT_EQ(take_new_results(seen, hits, {hit("a", 1), hit("b"), hit("a", 2)}), 2u);
  EXPECT_EQ(take_new_results(seen, hits, {hit("c"), hit("b", 9)}), 1u);
  EXPECT_EQ(take_new_results(seen, hits, {hit("b"), hit("c")}), 0u);
  // An empty page and a page of repeats both give 0, so the count alone does not tell them apart,
  // although the hub search ends on the first and goes on after the second.
  EXPECT_EQ(take_new_results(seen, hits, {}), 0u);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(hits[0].downloads, 1u);  // the first occurrence stays
  EXPECT_EQ(hits[1].id, "b");
  EXPECT_EQ(hits[1].downloads, 0u);
  EXPECT_EQ(hits[2].id, "c");
}

TEST(VoSearchResultTest, Documents) {
  // The document also shows what is tolerated: null for the optional modelId and library_name, an
  // unknown key with nested content, and a blank after the closing bracket.
  auto full = parse_vo_search_results(R"([{"_id":"1","id":"o/m","modelId":null,"likes":3,
    "trendingScore":4,"downloads":5,"private":true,"tags":["gguf"],"pipeline_tag":"text-generation",
    "library_name":null,"createdAt":"2024-01-01","lastModified":"2024-02-01",
    "config":{"model_type":"llama"},"other":{"x":[1]}}] )");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  // The hit is indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(full->size(), 1u);
  const VoSearchResult& h = (*full)[0];
  EXPECT_EQ(h.id, "o/m");
  EXPECT_EQ(h.likes, 3u);
  EXPECT_EQ(h.trending_score, 4u);
  EXPECT_EQ(h.downloads, 5u);
  EXPECT_TRUE(h.is_private);
  EXPECT_EQ(h.tags, std::vector<std::string>{"gguf"});
  EXPECT_EQ(h.pipeline_tag, "text-generation");
  EXPECT_FALSE(h.library_name);
  EXPECT_EQ(h.config->model_type, "llama");

  auto bare = parse_vo_search_results(R"([{"_id":"1","id":"o/m"}])");
  ASSERT_TRUE(bare.ok());
  // Only the two required ids are set, and the whole struct is compared, so a field that a bare
  // document leaves at some other value fails the test.
  VoSearchResult defaults;
  defaults.internal_id = "1";
  defaults.id = "o/m";
  EXPECT_EQ((*bare)[0], defaults);  // counts 0, not private, no tags

  struct Bad {
    const char* label;
    const char* body;
  };
  // Null is accepted for the optional texts above but not for counts, tags or flags, which may be
  // absent but not null. Counts must be whole and not negative, and after the list nothing but
  // blanks may follow. One bad hit makes the whole list fail.
  const Bad bad[] = {
      {"an object", R"({"_id":"1","id":"o/m"})"},
      {"no _id", R"([{"id":"o/m"}])"},
      {"no id", R"([{"_id":"1"}])"},
      {"a null count", R"([{"_id":"1","id":"o/m","likes":null}])"},
      {"a negative count", R"([{"_id":"1","id":"o/m","downloads":-1}])"},
      {"a fractional count", R"([{"_id":"1","id":"o/m","trendingScore":1.5}])"},
      {"null tags", R"([{"_id":"1","id":"o/m","tags":null}])"},
      {"a null flag", R"([{"_id":"1","id":"o/m","private":null}])"},
      {"a repeated key", R"([{"_id":"1","id":"o/m","id":"o/n"}])"},
      {"trailing text", R"([] x)"},
  };
  for (const Bad& b : bad) EXPECT_FALSE(parse_vo_search_results(b.body).ok()) << b.label;
}

// Sets the fields that matter to the rows; without a quantisation the display name has to come
// from the canonical spec.
RefinedSpec variant(std::string canonical, std::optional<std::string> quant) {
  RefinedSpec v;
  v.canonical_spec = std::move(canonical);
  v.quantisation = std::move(quant);
  v.narrowed_urn = "media:model-spec";
  return v;
}

TEST(SearchRowsTest, DisplayNames) {
  struct Case {
    std::string canonical;
    std::optional<std::string> quant;
    std::string expected;
  };
  // A quantisation wins over the include patterns. Without one, the first item of an include
  // parameter is used, trimmed. In the sixth case the first include begins with a blank item, so
  // that parameter is passed over, "x" and all, and the next one gives "b.bin". Exclude patterns
  // never name a row, and with nothing to show the plain id stays.
  const Case cases[] = {
      {"vo:org/m?include=m.gguf", "q4-k-m", "org/m \u2014 Q4_K_M"},
      {"vo:org/m", "ud-iq2-xxs", "org/m \u2014 UD_IQ2_XXS"},
      {"vo:org/m", "mlx-8bit", "org/m \u2014 MLX 8bit"},
      {"vo:org/m", "native", "org/m \u2014 Native"},
      {"vo:org/m?include=*.gguf,*.json", std::nullopt, "org/m \u2014 *.gguf"},
      {"vo:org/m?exclude=a&include= ,x&include= b.bin ,c", std::nullopt, "org/m \u2014 b.bin"},
      {"vo:org/m?exclude=*.md", std::nullopt, "org/m"},
      {"vo:org/m", std::nullopt, "org/m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_row_display_name("org/m", variant(c.canonical, c.quant)), c.expected)
        << c.canonical;
  }
}

TEST(SearchRowsTest, RowsOfOneHit) {
  // No last change is set on this hit, so the rows have to fall back on the creation date.
  VoSearchResult h = hit("org/m", 10);
  h.likes = 2;
  h.trending_score = 7;
  h.pipeline_tag = "text-generation";
  h.library_name = "gguf";
  h.created_at = "2024-01-01";
  h.is_private = true;

  using Refinement = common::Result<std::vector<RefinedSpec>, VantorelError>;
  // Each variant has its own file and quantisation, so rows that were swapped or that shared a
  // variant would show in the name and in the refined spec.
  std::vector<RefinedSpec> three = {variant("vo:org/m?include=a.gguf", "q4-k-m"),
                                    variant("vo:org/m?include=b.gguf", "q8-0"),
                                    variant("vo:org/m?include=c.gguf", "f16")};
  // One row per variant, in their order; the counts, dates and description come from the hit and
  // are the same in each.
  std::vector<ModelSearchResult> rows = search_rows_for_hit(h, Refinement(three));
  ASSERT_EQ(rows.size(), 3u);
  const char* names[] = {"org/m \u2014 Q4_K_M", "org/m \u2014 Q8_0", "org/m \u2014 F16"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, "org/m");
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].description,
              "Type: text-generation \u2022 Library: gguf \u2022 Trending Score: 7");
    EXPECT_EQ(rows[i].downloads, 10u);
    EXPECT_EQ(rows[i].likes, 2u);
    EXPECT_EQ(rows[i].trending_score, 7u);
    EXPECT_EQ(rows[i].last_modified, "2024-01-01");  // createdAt stands in
    EXPECT_EQ(rows[i].created_at, "2024-01-01");
    EXPECT_TRUE(rows[i].is_private);
    // The refined part of a row is the conversion of its own variant, compared as a whole.
    EXPECT_EQ(rows[i].refined, RefinedModelSpec::from_refined(three[i]));
  }

  // A refinement that succeeds with no variants gives no row at all, unlike a failed one, which
  // gives a single row that says why.
  EXPECT_TRUE(search_rows_for_hit(h, Refinement(std::vector<RefinedSpec>{})).empty());

  VoSearchResult plain = hit("org/n");
  // Both dates are set, and differ, to show that the creation date is used only when the last
  // change is absent.
  plain.last_modified = "2024-03-01";
  plain.created_at = "2024-01-01";
  std::vector<ModelSearchResult> failed = search_rows_for_hit(
      plain, Refinement(common::err(VantorelError(VantorelError::ModelNotFound{"org/n"}))));
  ASSERT_EQ(failed.size(), 1u);
  const ModelSearchResult& row = failed[0];
  // No variant is known, so the name is the bare id without a suffix.
  EXPECT_EQ(row.name, "org/n");
  EXPECT_FALSE(row.description);  // no parts, and a trending score of 0 adds none
  EXPECT_EQ(row.downloads, 0u);
  EXPECT_EQ(row.likes, 0u);
  EXPECT_EQ(row.trending_score, 0u);
  EXPECT_EQ(row.last_modified, "2024-03-01");
  // The comparison covers the whole struct, so fields not set here must keep their defaults in a
  // failed row. The canonical spec is "vo:" before the id, and the reason is the error's own text
  // after "refiner error: ".
  RefinedModelSpec expected;
  expected.canonical_spec = "vo:org/n";
  expected.status = "failed";
  expected.status_reason = "refiner error: Model 'org/n' not found in repository";
  EXPECT_EQ(row.refined, expected);
}

}  // namespace
}  // namespace cartridge
