/*
 * Checks how a chat template is sorted into a Jinja body or a short name, starting from the bare
 * text and moving out to the places the text can come from. The same two outcomes are expected of
 * a tokenizer config's member, of a separate template file, and of the text classifier on its own.
 * A source that holds no template gives an empty optional inside a successful result, while a
 * member of the wrong type or broken JSON gives an error. The tests share no state; each walks its
 * own table of cases.
 */
#include "cartridge/refine/chat_template_detect.h"

#include <gtest/gtest.h>

#include "cartridge/refine/refine_test_util.h"

namespace cartridge {
namespace {

using S = ChatTemplateShape;
using test_support::listing;

// An opening marker, "{{" or "{%", anywhere in the text is enough, so the unclosed "x {% if"
// counts as Jinja. Closing markers alone, or braces split by a space, do not. Whatever is not
// Jinja is a short name, the empty string included.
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

// A missing member, a null one and a config that is not an object all mean that no template is
// declared, which is not an error. An array is Jinja as soon as one entry has a string "template"
// with a marker, so "chatml" followed by "say {{x}}" gives JinjaBody. Bare strings, a non-string
// "template" and other keys such as "body" do not count, and an array without a Jinja entry, even
// an empty one, is ShortName.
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
    // The result wraps an optional: ok() says that nothing was refused, and the optional inside
    // may still be empty.
    ASSERT_TRUE(got.ok()) << c.json;
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST(ChatTemplateTest, RefusesOtherTypesWithTheValue) {
  struct Case {
    const char* json;
    // The offending value as compact JSON. The object case lists "b" before "default" although the
    // input has them the other way round, because nlohmann::json keeps object keys sorted.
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
    // The detection error does not know its repository; the caller supplies the name here, and it
    // must turn up in the message.
    const VantorelError e = got.error().to_error("org/model");
    ASSERT_TRUE(e.is<VantorelError::Serialization>());
    EXPECT_EQ(e.get_if<VantorelError::Serialization>()->message,
              std::string("tokenizer_config.json:chat_template for org/model is neither string "
                          "nor array: ") +
                  c.shown);
  }
}

// The file looked for beside tokenizer_config.json: the listing must name it
// at the top level, and the Jinja file comes first.
TEST(ChatTemplateTest, TheChatTemplateFileAListingNames) {
  struct Case {
    const char* label;
    std::vector<RemoteFileEntry> files;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"neither", listing({"config.json", "tokenizer_config.json", "model.safetensors"}),
       std::nullopt},
      {"the Jinja file", listing({"model.safetensors", "chat_template.jinja"}),
       "chat_template.jinja"},
      {"the JSON file", listing({"chat_template.json", "model.safetensors"}), "chat_template.json"},
      {"both: the Jinja file, wherever it stands",
       listing({"chat_template.json", "model.safetensors", "chat_template.jinja"}),
       "chat_template.jinja"},
      {"in a folder only", listing({"sub/chat_template.jinja", "extra/chat_template.json"}),
       std::nullopt},
      {"a folder's Jinja file beside a top-level JSON file",
       listing({"sub/chat_template.jinja", "chat_template.json"}), "chat_template.json"},
      {"names that differ in case or end",
       listing({"Chat_Template.jinja", "chat_template.jinja2", "chat_template.json.bak"}),
       std::nullopt},
      {"an empty listing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_template_file_in(c.files), c.expected) << c.label;
  }
}

// The file's name decides how its text is read. The same text {"chat_template": 3} is a short name
// in the Jinja file, since it has no marker, but a refusal in the JSON file, where the member has
// the wrong type.
TEST(ChatTemplateTest, FromAChatTemplateFile) {
  struct Case {
    const char* file;
    std::string text;
    std::optional<ChatTemplateShape> expected;
    const char* refusal = nullptr;  // when the file tells nothing
  };
  const std::string jinja = test_support::kJinja;
  const Case cases[] = {
      // A Jinja file is a template value as a whole, whatever it looks like.
      {"chat_template.jinja", jinja, S::JinjaBody},
      {"chat_template.jinja", jinja + "\n", S::JinjaBody},
      {"chat_template.jinja", "chatml\n", S::ShortName},
      {"chat_template.jinja", "", S::ShortName},
      {"chat_template.jinja", R"({"chat_template": 3})", S::ShortName},
      // A JSON file's "chat_template" member, as tokenizer_config.json's.
      {"chat_template.json", R"({"chat_template": ")" + std::string("{{ x }}") + R"("})",
       S::JinjaBody},
      {"chat_template.json", R"({"chat_template": "chatml"})", S::ShortName},
      {"chat_template.json", R"({"chat_template": [{"name": "a", "template": "{% x %}"}]})",
       S::JinjaBody},
      {"chat_template.json", R"({"chat_template": []})", S::ShortName},
      {"chat_template.json", R"({"chat_template": null})", std::nullopt},
      {"chat_template.json", R"({"template": "{{ x }}"})", std::nullopt},
      {"chat_template.json", R"(["{{ x }}"])", std::nullopt},
      {"chat_template.json", jinja, std::nullopt, "it is not valid JSON: "},
      {"chat_template.json", "", std::nullopt, "it is not valid JSON: "},
      {"chat_template.json", R"({"chat_template": 3})", std::nullopt,
       "its \"chat_template\" is neither string nor array: 3"},
      {"chat_template.json", R"({"chat_template": {"default": "{{ x }}"}})", std::nullopt,
       R"(its "chat_template" is neither string nor array: {"default":"{{ x }}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    auto got = chat_template_from_file(c.file, c.text);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, since for invalid JSON the parser's own wording follows the
      // prefix.
      EXPECT_TRUE(got.error().starts_with(c.refusal)) << got.error();
      // A refused file has no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

}  // namespace
}  // namespace cartridge
