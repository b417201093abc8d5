/*
 * Checks the help texts of a cartridge: the padding of the name column, the list of commands, the
 * text for one cap, and the lookup from a command word to its cap. Caps and manifests are built in
 * memory, and the expected texts are written out in full, so a changed space or line break fails a
 * test. The two printing functions are compared with the text functions, which ties them to the
 * same literals.
 */
#include "trevik/cartridge_runtime/cli_help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "captured_stream.h"
#include "cli_test_util.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::cap_urn;
using testing::CapturedStream;

cap::Cap cap_named(std::string_view urn, std::vector<std::string> aliases, std::string title,
                   std::optional<std::string> description) {
  // The factory wants a plain string, so it gets an empty one and the field is overwritten
  // afterwards. That lets a caller build a cap with no description, which the fallback to the
  // title needs.
  cap::Cap c = cap::Cap::with_description(cap_urn(urn), std::move(title), std::move(aliases), "");
  c.cap_description = std::move(description);
  return c;
}

CapManifest manifest_of(std::vector<CapGroup> groups) {
  return CapManifest::create("tool", "1.0.0", CartridgeChannel::Nightly, std::nullopt, "d",
                             std::move(groups));
}

TEST(PadToWidth, CountsCharactersNotBytesAndNeverCuts) {
  EXPECT_EQ(pad_to_width("abc", 6), "abc   ");
  EXPECT_EQ(pad_to_width("", 3), "   ");
  EXPECT_EQ(pad_to_width("ünï", 5), "ünï  ");    // 5 bytes, 3 characters
  EXPECT_EQ(pad_to_width("模型", 4), "模型  ");  // 6 bytes, 2 characters
  EXPECT_EQ(pad_to_width("exactly-sixteen!", 16), "exactly-sixteen!");
  // These 19 characters exceed the width of 16 and come back whole, without a space added.
  EXPECT_EQ(pad_to_width("longer-than-sixteen", 16), "longer-than-sixteen");
}

TEST(CliHelp, GeneralHelpListsEveryCapByFirstAliasWithDescriptionOrTitle) {
  CapManifest manifest = manifest_of({
      CapGroup{"first",
               {cap::identity_cap(),
                cap_named("cap:in=media:;out=media:x", {"run", "r"}, "Run title", "Runs it")},
               {}},
      CapGroup{"second",
               {cap_named("cap:in=media:;out=media:y", {}, "Hidden", std::nullopt),
                cap_named("cap:in=media:;out=media:z", {"größe"}, "Größe title", std::nullopt),
                cap_named("cap:in=media:;out=media:w", {"a-very-long-alias-name"}, "T", "Long")},
               {}},
  });
  // A cap line is four spaces, the first alias padded to 16 characters, then the description. The
  // cap without aliases therefore starts with 20 spaces, and the 22-character alias runs straight
  // into "Long". The manifest line has nine spaces after its eight letters, so its text begins one
  // column further right than that of the caps.
  EXPECT_EQ(help_text(manifest),
            "Usage: tool <command> [options]\n"
            "\n"
            "Commands:\n"
            "    manifest         Output cartridge manifest as JSON\n"
            "    identity        " +
                cap_help_description(cap::identity_cap()) +
                "\n"
                "    run             Runs it\n"
                "                    Hidden\n"
                "    größe           Größe title\n"
                "    a-very-long-alias-nameLong\n"
                "\n"
                "Run '<command> --help' for more information on a command.\n");
}

TEST(CliHelp, CapHelpHasOneLinePerSourceInDeclaredOrder) {
  cap::Cap c = cap_named("cap:in=media:;out=media:x", {"convert", "c"}, "Convert", "Converts");
  cap::CapArg input = cap::CapArg::create(
      "media:txt", "input", true,
      {cap::ArgSource::from_stdin("media:txt"), cap::ArgSource::from_position(0)});
  input.arg_description = "The text";
  cap::CapArg mode =
      cap::CapArg::create("media:mode", "mode", false, {cap::ArgSource::from_cli_flag("--mode")});
  mode.arg_description = "Mode — fast or slow";
  cap::CapArg bare = cap::CapArg::create("media:n", "n", true, {cap::ArgSource::from_position(1)});
  // An argument without sources adds no line to the help, even though it is required.
  cap::CapArg sourceless = cap::CapArg::create("media:none", "none", true, {});
  c.args = {input, mode, bare, sourceless};
  EXPECT_EQ(cap_help_text(c),
            "Usage: convert [options]\n"
            "\n"
            "Converts\n"
            "\n"
            "Arguments:\n"
            "    <stdin>         The text (required)\n"
            "    <arg0>          The text (required)\n"
            "    --mode          Mode — fast or slow\n"
            "    <arg1>           (required)\n");

  cap::Cap no_alias = cap_named("cap:in=media:;out=media:x", {}, "Only a title", std::nullopt);
  // With no alias the usage line keeps both spaces around the empty name, and the "Arguments:"
  // heading stays although nothing follows it.
  EXPECT_EQ(cap_help_text(no_alias), "Usage:  [options]\n\nOnly a title\n\nArguments:\n");
}

TEST(CliHelp, PrintedToTheGivenStream) {
  CapManifest manifest = manifest_of({CapGroup{"g", {cap::identity_cap()}, {}}});
  CapturedStream err;
  // Both calls write to one stream, so the expected text is the two help texts joined in call
  // order.
  print_help(manifest, err.file());
  print_cap_help(cap::identity_cap(), err.file());
  EXPECT_EQ(err.text(), help_text(manifest) + cap_help_text(cap::identity_cap()));
}

TEST(FindCapByAlias, FirstMatchInManifestOrderExactBytes) {
  CapManifest manifest = manifest_of({
      CapGroup{
          "g1", {cap_named("cap:in=media:;out=media:a", {"x", "shared"}, "A", std::nullopt)}, {}},
      CapGroup{
          "g2", {cap_named("cap:in=media:;out=media:b", {"shared", "b"}, "B", std::nullopt)}, {}},
  });
  struct Case {
    const char* word;
    const char* title;  // null: no cap
  };
  // "shared" is the second alias in g1 and the first in g2. The result is "A", so group order
  // outranks the place of an alias within its cap.
  const Case cases[] = {{"shared", "A"},   {"b", "B"},    {"x", "A"},     {"X", nullptr},
                        {"shar", nullptr}, {"", nullptr}, {"b ", nullptr}};
  for (const Case& c : cases) {
    const cap::Cap* found = find_cap_by_alias(manifest, c.word);
    if (c.title == nullptr) {
      EXPECT_EQ(found, nullptr) << c.word;
    } else {
      ASSERT_NE(found, nullptr) << c.word;
      EXPECT_EQ(found->title, c.title) << c.word;
    }
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
