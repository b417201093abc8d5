#include "cartridge/refine/chat_template_detect.h"

#include <gtest/gtest.h>

namespace cartridge {
namespace {

using S = ChatTemplateShape;

TEST(ChatTemplateTest, ClassifiesTexts) {
  struct Case {
    const char* text;
    bool jinja;
  };
  const Case cases[] = {
      {"{% for m in messages %}{{ m.content }}{% endfor %}", true},
      {"{{ bos_token }}", true},
      {"x {% if", true},
      {"chatml", false},
      {"", false},
      {"{ {", false},
      {"%}{", false},
      {"}}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_is_jinja(c.text), c.jinja) << c.text;
    EXPECT_EQ(classify_chat_template_value(c.text), c.jinja ? S::JinjaBody : S::ShortName)
        << c.text;
  }
}

TEST(ChatTemplateTest, FromTokenizerConfigByMemberType) {
  struct Case {
    const char* json;
    std::optional<ChatTemplateShape> expected;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"chat_template": null})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {R"({"chat_template": "chatml"})", S::ShortName},
      {R"({"chat_template": "{% for m in messages %}{% endfor %}"})", S::JinjaBody},
      {R"({"chat_template": ""})", S::ShortName},
      {R"({"chat_template": [{"name": "default", "template": "{{ x }}"}]})", S::JinjaBody},
      {R"({"chat_template": [{"name": "a", "template": "chatml"},
                              {"name": "b", "template": "say {{x}}"}]})",
       S::JinjaBody},
      {R"({"chat_template": [{"name": "a", "template": "chatml"}]})", S::ShortName},
      {R"({"chat_template": []})", S::ShortName},
      {R"({"chat_template": ["{{ x }}", {"template": 3}, {"body": "{% x"}]})", S::ShortName},
  };
  for (const Case& c : cases) {
    auto got = chat_template_from_tokenizer_config(nlohmann::json::parse(c.json));
    ASSERT_TRUE(got.ok()) << c.json;
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST(ChatTemplateTest, RefusesOtherTypesWithTheValue) {
  struct Case {
    const char* json;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"chat_template": 3})", "3"},
      {R"({"chat_template": true})", "true"},
      {R"({"chat_template": {"default": "{{ x }}", "b": [1, 2]}})",
       R"({"b":[1,2],"default":"{{ x }}"})"},
  };
  for (const Case& c : cases) {
    auto got = chat_template_from_tokenizer_config(nlohmann::json::parse(c.json));
    ASSERT_FALSE(got.ok()) << c.json;
    const VantorelError e = got.error().to_error("org/model");
    ASSERT_TRUE(e.is<VantorelError::Serialization>());
    EXPECT_EQ(e.get_if<VantorelError::Serialization>()->message,
              std::string("tokenizer_config.json:chat_template for org/model is neither string "
                          "nor array: ") +
                  c.shown);
  }
}

}  // namespace
}  // namespace cartridge
