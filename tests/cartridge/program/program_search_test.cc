// search-models through the command line against a test hub of a few hundred
// repositories: walking the answers by their next cursors shows every hit once
// and in order, each answer holding the limit asked for, whatever form the
// hub's next link takes and however its pages run, and the hub reads the
// query, tags and architectures exactly as they were typed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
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

  // The ids of an answer's rows, in order.
  static std::vector<std::string> ids_of(const nlohmann::json& answer) {
    std::vector<std::string> ids;
    for (const nlohmann::json& row : answer.value("models", nlohmann::json::array())) {
      ids.push_back(row["id"]);
    }
    return ids;
  }

  // Walks the search of "Model" with `limit` answer by answer, each asking
  // from the next cursor of the one before, over a hub that holds `all`: each
  // answer holds the limit while the hub has that many and tells whether the
  // hub has more. The repositories shown, in order.
  std::vector<std::string> walk(const std::vector<std::string>& all, uint32_t limit,
                                const std::string& label) {
    std::vector<std::string> shown;
    nlohmann::json record = {{"query", "Model"}, {"limit", limit}, {"sort", "downloads"}};
    for (size_t answers = 0; answers <= all.size() / limit; ++answers) {
      const nlohmann::json answer =
          success_answer(run_command({"search-models"}, record.dump()), label);
      if (answer.empty()) break;  // the failure is told
      const std::vector<std::string> ids = ids_of(answer);
      EXPECT_EQ(ids.size(), std::min<size_t>(limit, all.size() - shown.size()))
          << label << ", answer " << answers;
      EXPECT_EQ(answer["returned_count"], ids.size()) << label;
      EXPECT_EQ(answer["previous_cursor"].is_string(), answers > 0)
          << label << ", answer " << answers << ": " << answer["previous_cursor"];
      shown.insert(shown.end(), ids.begin(), ids.end());
      const bool last = shown.size() >= all.size();
      EXPECT_EQ(answer["has_more"], !last) << label << ", answer " << answers;
      if (last || !answer["next_cursor"].is_string()) {
        EXPECT_EQ(answer["next_cursor"], nullptr) << label;
        break;
      }
      record["cursor"] = answer["next_cursor"];
    }
    return shown;
  }

  // Walks the search on hubs with pages of `page_size`, at several limits.
  void walk_every_page(size_t page_size) {
    const std::vector<std::string> all = repositories(300);
    for (const uint32_t limit : {30u, 50u, 100u, 150u}) {
      const std::string label =
          "pages of " + std::to_string(page_size) + ", limit " + std::to_string(limit);
      fake_search_hub::SearchHub hub(hub_, all, {.page_size = page_size});
      EXPECT_EQ(first_difference(walk(all, limit, label), all), "") << label;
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

// One way of writing a page's Link header: each link is "<" the address of
// its page ">" and what follows it.
struct LinkForm {
  const char* label;
  std::string (*address)(const std::string& cursor);
  const char* next;  // what follows the next page's address
  const char* prev;  // and the page before's
  bool two_fields;   // the page before in a field of its own, ahead of the next page's
};

void PrintTo(const LinkForm& form, std::ostream* os) { *os << form.label; }

std::string address_with_comma(const std::string& cursor) {
  return "/api/models?full=true&note=a,b;rel=x&cursor=" + cursor;
}

std::string address_with_cursor_text(const std::string& cursor) {
  return "/api/models?note=cursor=zz&full=true&cursor=" + cursor;
}

const LinkForm kLinkForms[] = {
    {"the relation quoted", fake_search_hub::page_address, R"(; rel="next")", R"(; rel="prev")",
     false},
    {"the relation unquoted", fake_search_hub::page_address, "; rel=next", "; rel=prev", false},
    {"two relations", fake_search_hub::page_address, R"(; rel="next last")",
     R"(; rel="prev first")", false},
    {"blanks around ; and =", fake_search_hub::page_address, R"( ;  rel = "next")",
     R"( ;  rel = "prev")", false},
    {"the page before, then the next in a second field", fake_search_hub::page_address,
     R"(; rel="next")", R"(; rel="prev")", true},
    {"an address holding a comma", address_with_comma, R"(; rel="next")", R"(; rel="prev")", false},
    {"an earlier parameter holding cursor=", address_with_cursor_text, R"(; rel="next")",
     R"(; rel="prev")", false},
    {"relations in capitals", fake_search_hub::page_address, R"(; REL="NEXT")", "; Rel=Prev",
     false},
};

// One test per form, so that the forms' program runs go to different shards.
class ProgramSearchLinkTest : public ProgramSearchTest,
                              public ::testing::WithParamInterface<LinkForm> {};

// A hub that writes its Link header in another of the forms the web's linking
// format allows is followed just the same, and the cursor it gives is sent
// back as written.
TEST_P(ProgramSearchLinkTest, EveryFormOfTheNextLinkIsFollowed) {
  using Cursor = std::optional<std::string>;
  const LinkForm form = GetParam();
  const fake_search_hub::LinkWriter links = [form](const Cursor& next, const Cursor& prev) {
    std::vector<std::string> fields;
    if (prev) fields.push_back("<" + form.address(*prev) + ">" + form.prev);
    if (next) fields.push_back("<" + form.address(*next) + ">" + form.next);
    if (form.two_fields || fields.size() < 2) return fields;
    return std::vector<std::string>{fields[1] + ", " + fields[0]};
  };
  // Answers of one page and of three, and next links within an answer and
  // between answers.
  const std::vector<std::string> all = repositories(110);
  for (const uint32_t limit : {30u, 100u}) {
    const std::string label = std::string(form.label) + ", limit " + std::to_string(limit);
    fake_search_hub::SearchHub hub(hub_, all, {.page_size = 40, .links = links});
    EXPECT_EQ(first_difference(walk(all, limit, label), all), "") << label;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ProgramSearchLinkTest, ::testing::ValuesIn(kLinkForms));

// A hub with pages of one hit: an answer goes on for as many pages as its
// limit needs.
TEST_F(ProgramSearchTest, PagesOfOneHitFillEachAnswer) {
  const std::vector<std::string> all = repositories(230);
  fake_search_hub::SearchHub hub(hub_, all, {.page_size = 1});
  EXPECT_EQ(first_difference(walk(all, 150, "pages of 1, limit 150"), all), "");
}

// A hub whose every page begins 5 hits before the end of the page before: a
// page of hits already seen goes on to its next link, so each answer holds the
// limit, and walking the answers skips no repository (one at the seam of two
// answers may come again).
TEST_F(ProgramSearchTest, OverlappingPagesFillEachAnswer) {
  const std::vector<std::string> all = repositories(180);
  for (const uint32_t limit : {50u, 150u}) {
    const std::string label = "limit " + std::to_string(limit);
    fake_search_hub::SearchHub hub(hub_, all, {.page_size = 40, .overlap = 5});
    std::vector<std::string> first_shown;
    std::set<std::string> shown;
    nlohmann::json record = {{"query", "Model"}, {"limit", limit}};
    bool more = true;
    for (size_t answers = 0; more && answers < all.size(); ++answers) {
      const nlohmann::json answer =
          success_answer(run_command({"search-models"}, record.dump()), label);
      if (answer.empty()) break;
      const std::vector<std::string> ids = ids_of(answer);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << label;
      more = answer.value("has_more", false);
      if (more) {
        EXPECT_EQ(ids.size(), limit) << label << ", answer " << answers;
      }
      for (const std::string& id : ids) {
        if (shown.insert(id).second) first_shown.push_back(id);
      }
      record["cursor"] = answer["next_cursor"];
    }
    EXPECT_FALSE(more) << label;
    EXPECT_EQ(first_difference(first_shown, all), "") << label;
  }
}

// A hub that, after its last page, links that page again under a fresh cursor
// for ever: the answer holds every repository once and ends, the hub still
// linking a next page.
TEST_F(ProgramSearchTest, AHubOfRepeatsWithoutEndStillAnswers) {
  const std::vector<std::string> all = repositories(230);
  for (const size_t page_size : {40u, 1u}) {
    const std::string label = "pages of " + std::to_string(page_size);
    fake_search_hub::SearchHub hub(hub_, all, {.page_size = page_size, .endless = true});
    const nlohmann::json answer = success_answer(
        run_command({"search-models"}, nlohmann::json{{"query", "Model"}, {"limit", 300}}.dump()),
        label);
    EXPECT_EQ(first_difference(ids_of(answer), all), "") << label;
    EXPECT_EQ(answer.value("has_more", false), true) << label;
    EXPECT_TRUE(answer.value("next_cursor", nlohmann::json()).is_string()) << label;
  }
}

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
    const std::vector<std::string> ids = ids_of(answer);
    shown.insert(shown.end(), ids.begin(), ids.end());
    if (!answer["has_more"].get<bool>()) break;
    record["cursor"] = answer["next_cursor"];
  }
  EXPECT_EQ(first_difference(shown, all), "");
}

// Every hit is refined: a chat template file is fetched for a hit whose
// listing names one and tokenizer_config.json names no template, and the hub
// is asked nothing more for any other hit.
TEST_F(ProgramSearchTest, AChatTemplateFileIsFetchedOnlyForTheHitsThatListOne) {
  using fake_hub::HubFile;
  struct Case {
    std::string id;
    std::vector<HubFile> extra;
    std::string chat_template;
    std::vector<std::string> files_read;  // beside the model information
  };
  const HubFile jinja = {.name = "chat_template.jinja", .body = kChatTemplate};
  const HubFile tokenizer_config = {.name = "tokenizer_config.json",
                                    .body = R"({"chat_template":"chatml"})"};
  const std::vector<Case> cases = {
      {"org/Plain-7B", {}, "", {"config.json", "tokenizer_config.json"}},
      {"org/Jinja-7B",
       {jinja},
       "chat-template-jinja",
       {"chat_template.jinja", "config.json", "tokenizer_config.json"}},
      {"org/Json-7B",
       {{.name = "chat_template.json", .body = R"({"chat_template":"chatml"})"}},
       "chat-template-short",
       {"chat_template.json", "config.json", "tokenizer_config.json"}},
      {"org/Named-7B",
       {tokenizer_config, jinja},
       "chat-template-short",
       {"config.json", "tokenizer_config.json"}},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    fake_hub::publish(hub_, qwen_repo_with(c.id, c.extra));
    ids.push_back(c.id);
  }
  fake_search_hub::SearchHub hub(hub_, ids, {});
  const nlohmann::json answer =
      success_answer(run_command({"search-models"}, R"({"query":"7B"})"), "search-models");
  const nlohmann::json models = answer.value("models", nlohmann::json::array());
  ASSERT_EQ(models.size(), cases.size()) << answer;

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(models[i]["id"], c.id);
    EXPECT_EQ(models[i]["refined"]["chat_template"], c.chat_template) << models[i];
    std::vector<std::string> read;
    size_t information = 0;
    const std::string files_prefix = "/" + c.id + "/resolve/main/";
    for (const test_support::RecordedRequest& r : hub_.requests()) {
      if (r.path == "/api/models/" + c.id) ++information;
      if (r.path.starts_with(files_prefix)) read.push_back(r.path.substr(files_prefix.size()));
    }
    std::sort(read.begin(), read.end());
    EXPECT_EQ(information, 1u);
    EXPECT_EQ(read, c.files_read);
  }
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
    const nlohmann::json record = {
        {"query", c.typed}, {"tags", {c.typed, "gguf"}}, {"architectures", {"q+4", c.typed}}};
    const size_t before = hub.queries().size();
    success_answer(run_command({"search-models"}, record.dump()), c.label);
    const auto queries = hub.queries();
    ASSERT_EQ(queries.size(), before + 1) << c.label;
    const auto& query = queries.back();
    EXPECT_EQ(values_of(query, "search"), std::vector<std::string>{c.typed}) << c.label;
    EXPECT_EQ(values_of(query, "filter"),
              (std::vector<std::string>{c.typed, "gguf", "q+4", c.typed}))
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
