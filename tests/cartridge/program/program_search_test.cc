// search-models through the command line against a test hub of a few hundred
// repositories: walking the answers by their next cursors shows every hit once
// and in order, each answer holding the limit asked for, and the hub reads the
// query, tags and architectures exactly as they were typed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/repository/fake_search_hub.h"
#include "program_fixture.h"

namespace cartridge {
namespace {

using fake_search_hub::values_of;

// Where the hits shown part from the hub's: the first position at which they
// differ, or nothing when they are the same.
std::string first_difference(const std::vector<std::string>& shown,
                             const std::vector<std::string>& hub) {
  for (size_t i = 0; i < std::max(shown.size(), hub.size()); ++i) {
    const std::string a = i < shown.size() ? shown[i] : "(none)";
    const std::string b = i < hub.size() ? hub[i] : "(none)";
    if (a != b) {
      return "hit " + std::to_string(i) + " shown: " + a + ", on the hub: " + b + " (" +
             std::to_string(shown.size()) + " shown of " + std::to_string(hub.size()) + ")";
    }
  }
  return "";
}

class ProgramSearchTest : public ProgramModelOpsTest {
 protected:
  static std::vector<std::string> repositories(size_t n) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back("org/Model-" + std::to_string(i));
    return ids;
  }

  // Walks the search of "Model" with `limit` answer by answer, each asking
  // from the next cursor of the one before, on a hub with pages of
  // `page_size`.
  void walk_every_page(size_t page_size) {
    const std::vector<std::string> all = repositories(300);
    for (const uint32_t limit : {30u, 50u, 100u, 150u}) {
      const std::string label =
          "pages of " + std::to_string(page_size) + ", limit " + std::to_string(limit);
      fake_search_hub::SearchHub hub(hub_, all, {.page_size = page_size});
      std::vector<std::string> shown;
      nlohmann::json record = {{"query", "Model"}, {"limit", limit}, {"sort", "downloads"}};
      for (size_t answers = 0; answers <= all.size() / limit; ++answers) {
        const nlohmann::json answer =
            success_answer(run_command({"search-models"}, record.dump()), label);
        std::vector<std::string> ids;
        for (const nlohmann::json& row : answer.value("models", nlohmann::json::array())) {
          ids.push_back(row["id"]);
        }
        EXPECT_EQ(ids.size(), std::min<size_t>(limit, all.size() - shown.size()))
            << label << ", answer " << answers;
        EXPECT_EQ(answer["returned_count"], ids.size()) << label;
        shown.insert(shown.end(), ids.begin(), ids.end());
        const bool last = shown.size() >= all.size();
        EXPECT_EQ(answer["has_more"], !last) << label << ", answer " << answers;
        if (last || !answer["next_cursor"].is_string()) {
          EXPECT_EQ(answer["next_cursor"], nullptr) << label;
          break;
        }
        record["cursor"] = answer["next_cursor"];
      }
      EXPECT_EQ(first_difference(shown, all), "") << label;
      for (const auto& query : hub.queries()) {
        EXPECT_EQ(values_of(query, "search"), std::vector<std::string>{"Model"}) << label;
        const std::vector<std::string> sent = values_of(query, "limit");
        ASSERT_EQ(sent.size(), 1u) << label;
        EXPECT_LE(std::stoul(sent.front()), std::min(limit, 100u)) << label;
      }
    }
  }
};

TEST_F(ProgramSearchTest, PagesOf100SkipNoHit) { walk_every_page(100); }

TEST_F(ProgramSearchTest, PagesOf40SkipNoHit) { walk_every_page(40); }

// A hub that sends a whole page whatever limit it is asked: every new hit is
// answered, so the next cursor, which lies after them, still skips none.
TEST_F(ProgramSearchTest, AHubThatIgnoresTheLimitHasEveryHitAnswered) {
  const std::vector<std::string> all = repositories(300);
  fake_search_hub::SearchHub hub(hub_, all, {.page_size = 100, .honours_limit = false});
  std::vector<std::string> shown;
  nlohmann::json record = {{"query", "Model"}, {"limit", 150}};
  for (int answers = 0; answers < 4; ++answers) {
    const nlohmann::json answer = success_answer(run_command({"search-models"}, record.dump()),
                                                 "answer " + std::to_string(answers));
    for (const nlohmann::json& row : answer.value("models", nlohmann::json::array())) {
      shown.push_back(row["id"]);
    }
    if (!answer["has_more"].get<bool>()) break;
    record["cursor"] = answer["next_cursor"];
  }
  EXPECT_EQ(first_difference(shown, all), "");
}

TEST_F(ProgramSearchTest, TheHubReadsTheTextsAsTyped) {
  fake_search_hub::SearchHub hub(hub_, {"org/c++ tools", "org/a&b=c"}, {});
  struct Case {
    const char* label;
    std::string typed;
  };
  const Case cases[] = {
      {"plus signs", "c++"},
      {"an ampersand and an equals sign", "a&b=c"},
      {"a number sign", "x#y"},
      {"a percent sign and a blank", "50% off"},
      {"a word beyond ASCII", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"tag-like texts", "llama&x"},
      {"a plus between", "q+4"},
  };
  for (const Case& c : cases) {
    const nlohmann::json record = {{"query", c.typed},
                                   {"tags", {c.typed, "gguf"}},
                                   {"architectures", {"q+4", c.typed}}};
    const size_t before = hub.queries().size();
    success_answer(run_command({"search-models"}, record.dump()), c.label);
    const auto queries = hub.queries();
    ASSERT_EQ(queries.size(), before + 1) << c.label;
    const auto& query = queries.back();
    EXPECT_EQ(values_of(query, "search"), std::vector<std::string>{c.typed}) << c.label;
    EXPECT_EQ(values_of(query, "filter"), (std::vector<std::string>{c.typed, "gguf", "q+4", c.typed}))
        << c.label;
    EXPECT_EQ(values_of(query, "full"), std::vector<std::string>{"true"}) << c.label;
    EXPECT_EQ(query.size(), 6u) << c.label;  // nothing stray
  }

  // The repository whose name holds what was typed is the one found.
  for (const char* typed : {"c++", "a&b=c"}) {
    const nlohmann::json answer = success_answer(
        run_command({"search-models"}, nlohmann::json{{"query", typed}}.dump()), typed);
    ASSERT_EQ(answer["models"].size(), 1u) << typed << ": " << answer;
    EXPECT_THAT(answer["models"][0]["id"].get<std::string>(), ::testing::HasSubstr(typed));
  }
}

}  // namespace
}  // namespace cartridge
