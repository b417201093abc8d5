// What a shell script sees of the program: the exit status of a command whose answer says it
// failed, and what the program shows of text the hub sent (error bodies, file names) on the
// terminal and to a host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/child_run.h"
#include "urn/unicode.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAnyModelPattern[] = "media:enc=utf-8;model-spec";

// The hub's texts that would drive a terminal: colour, clear screen, a window title, a bell.
constexpr char kEscapes[] = "\x1b[31m\x1b[2J\x1b]0;owned\x07";

// Whether `text` could drive a terminal or break a frame: a C0 control other than the newline
// that ends each line and the tab, DEL, a C1 control (U+0080 to U+009F), or bytes that are not
// UTF-8.
bool is_unsafe_for_terminal(const std::string& text) {
  if (!urn::unicode::is_valid_utf8(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

class ProgramCliOutcomeTest : public ProgramModelOpsTest {
 protected:
  ChildRun run(std::vector<std::string> args) { return run_command(std::move(args)); }

  ChildRun download(const std::string& spec) {
    return run({"model-download", spec, "--expected-pattern", kAnyModelPattern});
  }
};

// A download or delete whose answer says it failed still prints that answer, and exits with
// status 1; one that succeeded exits with 0.
TEST_F(ProgramCliOutcomeTest, TheExitStatusSaysWhetherTheAnswerSucceeded) {
  fake_hub::publish(hub_, qwen_repo());
  fake_hub::HubModel broken = qwen_repo();
  broken.id = "org/Broken-7B";
  fake_hub::publish(hub_, broken);
  // Its weights are gone from the hub after the listing named them.
  hub_.route("GET", "/org/Broken-7B/resolve/rev1/model.safetensors",
             [](const auto&) { return test_support::Reply::with_status(404, "gone"); });

  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool succeeds;
  };
  const Case cases[] = {
      {"a download that succeeds",
       {"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kAnyModelPattern},
       true},
      {"a download whose weights answer 404",
       {"model-download", "vo:org/Broken-7B", "--expected-pattern", kAnyModelPattern},
       false},
      {"a delete that succeeds", {"model-delete", "vo:org/Qwen2-7B"}, true},
      {"a delete of a spec that names no model", {"model-delete", "vo:"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildRun r = run(c.args);
    EXPECT_TRUE(r.status.exited_with(c.succeeds ? 0 : 1)) << r.status << "\n" << r.err;
    const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "the answer is printed either way: " << r.out;
    EXPECT_EQ(record["success"], c.succeeds) << r.out;
    if (!c.succeeds) {
      ASSERT_TRUE(record["error"].is_string()) << r.out;
      EXPECT_FALSE(record["error"].get<std::string>().empty());
    }
  }
  EXPECT_FALSE(fs::exists(cache_.path() / "vo_org_Qwen2-7B")) << "the delete removed the model";
}

// Model information that is not UTF-8, or whose error text holds escape sequences, fails the
// command with the hub's real error: on the terminal with nothing in it that drives the
// terminal, and to a host as an ERR frame that can be encoded and carries that error.
TEST_F(ProgramCliOutcomeTest, TextFromTheHubIsMadeSafeOnBothFaces) {
  const std::string garbled = std::string("\xff\xfe not json ") + kEscapes + "\xc0";
  hub_.route("GET", "/api/models/org/garbled",
             [garbled](const auto&) { return test_support::Reply::with_status(200, garbled); });
  const std::string gated = nlohmann::json{{"error", std::string("gated") + kEscapes}}.dump();
  hub_.route("GET", "/api/models/org/gated",
             [gated](const auto&) { return test_support::Reply::with_status(200, gated); });

  struct Case {
    const char* spec;
    const char* real_error;
  };
  const Case cases[] = {
      {"vo:org/garbled", "Failed to parse model info"},
      {"vo:org/gated", "VezivirOrur API error: gated"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    ChildRun r = download(c.spec);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.real_error));
    EXPECT_THAT(r.err, HasSubstr("\\u{1b}[31m")) << "the escape is shown, not obeyed";
    EXPECT_FALSE(is_unsafe_for_terminal(r.err)) << r.err;
    EXPECT_FALSE(is_unsafe_for_terminal(r.out)) << r.out;

    test_support::Response host_answer =
        call(kDownloadCap, {text_arg(kSpecUrn, c.spec), text_arg(kPatternUrn, kAnyModelPattern)});
    ASSERT_TRUE(host_answer.err) << "the request ends with the hub's error";
    EXPECT_EQ(host_answer.err->error_code(), "HANDLER_ERROR");
    const std::string message = host_answer.err->error_message().value_or("");
    EXPECT_THAT(message, HasSubstr(c.real_error));
    EXPECT_FALSE(is_unsafe_for_terminal(message)) << message;
  }
  finish_cleanly();
}

// A listing that names files with terminal controls, C0 escapes or a C1 control sequence
// introducer: no file may have such a name. They are left out with one warning that shows them
// escaped, and the download of the rest succeeds without them.
TEST_F(ProgramCliOutcomeTest, HostileFileNamesAreShownEscapedAndLeftOut) {
  const std::string escapes = std::string(kEscapes) + "evil.safetensors";
  const std::string c1_name =
      "model-\xC2\x9B"
      "2J.safetensors";
  fake_hub::HubModel model = qwen_repo();
  model.files->push_back({.name = escapes, .body = "x"});
  model.files->push_back({.name = c1_name, .body = "more weights"});
  fake_hub::publish(hub_, model);

  ChildRun r = download("vo:org/Qwen2-7B");
  EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
  EXPECT_THAT(r.err, HasSubstr("\\u{1b}[31m\\u{1b}[2J\\u{1b}]0;owned\\u{7}evil.safetensors"));
  EXPECT_THAT(r.err, HasSubstr("model-\\u{9b}2J.safetensors"));
  EXPECT_FALSE(is_unsafe_for_terminal(r.err)) << r.err;
  EXPECT_FALSE(is_unsafe_for_terminal(r.out)) << r.out;
  const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << r.out;
  EXPECT_EQ(record["success"], true) << r.out;
  EXPECT_EQ(record["applied_filters"]["effective_files"],
            nlohmann::json({"config.json", "model.safetensors", "tokenizer.json"}));
  EXPECT_FALSE(fs::exists(cache_.path() / "vo_org_Qwen2-7B" / c1_name));
}

}  // namespace
}  // namespace cartridge
