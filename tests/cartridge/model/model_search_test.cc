// The search request reader and the search answer writer.
#include "cartridge/model/model_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cartridge {
namespace {

// White space around the object is accepted, including the newline after it.
TEST(ModelSearchRequestTest, EmptyObjectTakesEveryDefault) {
  auto request = ModelSearchRequest::from_json(" {} \n");
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  EXPECT_EQ(*request, ModelSearchRequest{});
}

// Keys may come in any order, and the unknown key model_arch is skipped without an error. The
// limit used here, 4294967295, is the largest value a u32 holds; one more is refused in the
// Refusals table.
TEST(ModelSearchRequestTest, ReadsEveryField) {
  auto request = ModelSearchRequest::from_json(
      R"({"architectures":["llama","qwen2"],"cursor":"c1","sort":"downloads","tags":["gguf"],)"
      R"("limit":4294967295,"query":"tiny","model_arch":"skipped"})");
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  EXPECT_EQ(request->query, "tiny");
  EXPECT_EQ(request->limit, 4294967295u);
  EXPECT_EQ(request->tags, std::vector<std::string>{"gguf"});
  EXPECT_EQ(request->sort, "downloads");
  EXPECT_EQ(request->cursor, "c1");
  EXPECT_EQ(request->architectures, (std::vector<std::string>{"llama", "qwen2"}));

  // Null stands for the default in these four fields. The two list fields differ: a null there is
  // an error, as the first rows of the Refusals table show.
  auto nulls =
      ModelSearchRequest::from_json(R"({"query":null,"limit":null,"sort":null,"cursor":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().to_string();
  EXPECT_EQ(*nulls, ModelSearchRequest{});

  // A request may also be an array, read by position, with limit second and architectures last.
  // All six elements have to be present, which is why the unused ones are written as null or an
  // empty list. The span only points into this string, so the string has to be a named local that
  // outlives the call.
  const std::string bytes = R"(["q",3,[],null,null,["llama"]])";
  auto positional = ModelSearchRequest::from_json(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(positional->limit, 3u);
  EXPECT_EQ(positional->architectures, std::vector<std::string>{"llama"});
}

TEST(ModelSearchRequestTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    // Counted from 1. It marks where the reader stood when it gave up, which for a refused value
    // is its last character and not its first.
    size_t column;
  };
  // In {"tags":null} the null fills columns 9 to 12, so the error is at 12. A repeated key is
  // reported at the closing quote of its second appearance, column 20, before its value is read.
  // Trailing text is reported at its first character that is not a space, column 15.
  const Case cases[] = {
      {"tags null", R"({"tags":null})", "invalid type: null, expected a sequence", 12},
      {"architectures null", R"({"architectures":null})", "invalid type: null, expected a sequence",
       21},
      {"tag not text", R"({"tags":[1]})", "invalid type: integer `1`, expected a string", 10},
      {"limit too large", R"({"limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32", 19},
      {"limit negative", R"({"limit":-5})", "invalid value: integer `-5`, expected u32", 11},
      {"limit as text", R"({"limit":"5"})", "invalid type: string \"5\", expected u32", 12},
      {"repeated key", R"({"query":"a","query":"b"})", "duplicate field `query`", 20},
      {"trailing text", R"({"query":"a"} more)", "trailing characters", 15},
      {"short array", R"(["q"])",
       "invalid length 1, expected struct ModelSearchRequest with 6 elements", 5},
      {"string", R"("tiny")", "invalid type: string \"tiny\", expected struct ModelSearchRequest",
       6},
      {"number", "5", "invalid type: integer `5`, expected struct ModelSearchRequest", 1},
      {"boolean", "true", "invalid type: boolean `true`, expected struct ModelSearchRequest", 4},
      {"null", "null", "invalid type: null, expected struct ModelSearchRequest", 4},
  };
  for (const Case& c : cases) {
    auto request = ModelSearchRequest::from_json(c.text);
    // The error may be read only after a failed parse, so this has to be an ASSERT. It also ends
    // the whole loop at the first text that is wrongly accepted.
    ASSERT_FALSE(request.ok()) << c.name;
    EXPECT_EQ(request.error().message, c.message) << c.name;
    EXPECT_EQ(request.error().line, 1u) << c.name;
    EXPECT_EQ(request.error().column, c.column) << c.name;
  }
}

// Absent optional fields are written as null and not left out, so a client finds the same keys in
// every hit. The refined record is embedded as a JSON object, not as a quoted string. Its expected
// text comes from its own writer, so this test fixes where the record stands and not what it
// contains.
TEST(ModelSearchResponseTest, BareHitIsWrittenWithNullsAndItsRefinedRecord) {
  ModelSearchResult hit;
  hit.id = "org/m";
  hit.name = "m";
  hit.refined = RefinedModelSpec::unrefined("vo:org/m");
  ModelSearchResponse response;
  response.models = {hit};
  response.returned_count = 1;
  EXPECT_EQ(response.to_json_compact(),
            R"({"models":[{"id":"org/m","name":"m","description":null,"downloads":null,)"
            R"("likes":null,"last_modified":null,"private":false,"trending_score":null,)"
            R"("created_at":null,"refined":)" +
                hit.refined.to_json_compact() +
                R"(}],"returned_count":1,"has_more":false,"next_cursor":null,)"
                R"("previous_cursor":null})");
}

TEST(ModelSearchResponseTest, FullHit) {
  ModelSearchResult hit;
  hit.id = "org/m";
  hit.name = "M \"quoted\"";
  hit.description = "d";
  // The largest uint64 value. It has to come out digit for digit, which a detour through a double
  // would not give, since a double cannot hold it exactly.
  hit.downloads = 18446744073709551615u;
  // A known count of zero is written as 0, distinct from the null of an unknown count.
  hit.likes = 0;
  hit.last_modified = "2024-01-02T03:04:05.000Z";
  hit.is_private = true;
  hit.trending_score = 7;
  hit.created_at = "2023-01-01T00:00:00.000Z";
  hit.refined = RefinedModelSpec::unrefined("vo:org/m");
  ModelSearchResponse response;
  // Two hits, so that the comma between array elements is covered too.
  response.models = {hit, hit};
  response.returned_count = 2;
  response.has_more = true;
  response.next_cursor = "n";
  response.previous_cursor = "p";
  const std::string hit_json =
      R"({"id":"org/m","name":"M \"quoted\"","description":"d",)"
      R"("downloads":18446744073709551615,"likes":0,"last_modified":"2024-01-02T03:04:05.000Z",)"
      R"("private":true,"trending_score":7,"created_at":"2023-01-01T00:00:00.000Z","refined":)" +
      hit.refined.to_json_compact() + "}";
  EXPECT_EQ(response.to_json_compact(),
            R"({"models":[)" + hit_json + "," + hit_json +
                R"(],"returned_count":2,"has_more":true,"next_cursor":"n","previous_cursor":"p"})");
  // A response without hits still writes models as an empty array, never as null.
  EXPECT_EQ(ModelSearchResponse{}.to_json_compact(),
            R"({"models":[],"returned_count":0,"has_more":false,"next_cursor":null,)"
            R"("previous_cursor":null})");
}

}  // namespace
}  // namespace cartridge
