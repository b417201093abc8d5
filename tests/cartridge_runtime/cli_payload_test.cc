// The argument payload of a command-line run: values from words, flags, standard input and
// defaults, and the one-element payload of piped input.
#include "trevik/cartridge_runtime/cli_payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cartridge_runtime/cli_test_util.h"
#include "trevik/cartridge_runtime/argument_payload.h"
#include "trevik/cbor_test_util.h"

namespace trevik::cartridge_runtime {
namespace {

using cap::ArgSource;
using testing::bytes_of;
using testing::make_arg;
using testing::make_cap;
using testing::ScriptedStdin;

constexpr const char* kGreetCap = R"(cap:in="media:textable";op=greet;out="media:textable")";

using Values = std::vector<std::pair<std::string, std::string>>;

// The (media URN, value) pairs of a payload that the builder wrote.
Values values_of(const Bytes& payload) {
  Values out;
  CborValue decoded = testing::decode(payload);
  const CborValue::Array* elements = decoded.as_array();
  EXPECT_NE(elements, nullptr);
  // EXPECT_NE records the failure but lets the function go on, so this return is needed to avoid
  // reading through a null pointer.
  if (elements == nullptr) return out;
  for (const CborValue& e : *elements) {
    const CborValue::Map* m = e.as_map();
    EXPECT_TRUE(m != nullptr && m->size() == 2);
    const Bytes* value = argument_value(*m)->as_bytes();
    EXPECT_NE(value, nullptr);
    out.emplace_back(*argument_media_urn(*m), std::string(value->begin(), value->end()));
  }
  return out;
}

// Each row builds a cap from its arguments, feeds it the words and the input, and compares the
// decoded elements. The sources of an argument are tried in their declared order, then its
// default; an optional argument that still has no value is left out.
TEST(BuildPayloadFromCliTest, WordsFlagsStdinAndDefaults) {
  const ArgSource name_flag = ArgSource::from_cli_flag("--name");
  const ArgSource pos0 = ArgSource::from_position(0);
  const ArgSource pos1 = ArgSource::from_position(1);
  // This URN differs from the argument's own, so the expected pairs show which of the two labels a
  // value: piped input carries the source's URN, while words, flags and defaults carry the
  // argument's.
  const ArgSource from_stdin = ArgSource::from_stdin("media:piped;textable");
  // Takes the argument by value and returns the changed copy, so a default can be added inside the
  // table. Passing nullptr gives a JSON null, which counts as a default with an empty value and
  // not as having none.
  auto with_default = [](cap::CapArg arg, nlohmann::json value) {
    arg.default_value = std::move(value);
    return arg;
  };
  struct Case {
    const char* what;
    std::vector<cap::CapArg> args;
    std::vector<std::string> words;
    // Held by value, so rows built from the same terminal input do not share counters.
    ScriptedStdin in;
    Values expected;
  };
  const std::string n = "media:name;textable";
  const ScriptedStdin tty = testing::terminal_stdin();
  // Words that belong to flags are taken out before positions are counted. In "a --flag b c" the
  // word "b" goes with the flag, so "a" is position 0 and "c" is position 1. "--flag=b" carries
  // its value itself and takes no further word. A flag at the very end has no value and counts as
  // absent, whereas "--name=" gives an empty value that stops the search. A declared flag takes
  // even "--" as its value; an undeclared one leaves it to end the flags. Rows for defaults pass
  // "--x" alone, which fills no position.
  std::vector<Case> cases = {
      {"flag and separate value",
       {make_arg(n, true, {name_flag})},
       {"--name", "v"},
       tty,
       {{n, "v"}}},
      {"flag=value", {make_arg(n, true, {name_flag})}, {"--name=v"}, tty, {{n, "v"}}},
      {"flag= gives an empty value", {make_arg(n, true, {name_flag})}, {"--name="}, tty, {{n, ""}}},
      {"a flag's value may begin with a dash",
       {make_arg(n, true, {name_flag})},
       {"--name", "-x"},
       tty,
       {{n, "-x"}}},
      {"first occurrence wins",
       {make_arg(n, true, {name_flag})},
       {"--name=a", "--name", "b"},
       tty,
       {{n, "a"}}},
      {"flag as last word falls back to the default",
       {with_default(make_arg(n, true, {name_flag}), "dflt")},
       {"--name"},
       tty,
       {{n, "dflt"}}},
      {"flag as last word falls back to the next source",
       {make_arg(n, true, {name_flag, pos0})},
       {"p", "--name"},
       tty,
       {{n, "p"}}},
      {"flag value is not positional",
       {make_arg(n, true, {pos1})},
       {"a", "--flag", "b", "c"},
       tty,
       {{n, "c"}}},
      {"flag=value is not positional either",
       {make_arg(n, true, {pos1})},
       {"a", "--flag=b", "c"},
       tty,
       {{n, "c"}}},
      {"an undeclared flag hides the next word",
       {make_arg(n, true, {pos0})},
       {"--other", "x", "y"},
       tty,
       {{n, "y"}}},
      {"after -- every word is positional and no flag is read",
       {make_arg(n, false, {name_flag}), make_arg("media:a", true, {pos0}),
        make_arg("media:b", true, {pos1})},
       {"--", "--name", "-v"},
       tty,
       {{"media:a", "--name"}, {"media:b", "-v"}}},
      {"flags before -- are read",
       {make_arg(n, true, {name_flag}), make_arg("media:a", true, {pos0})},
       {"--name", "v", "--", "-p"},
       tty,
       {{n, "v"}, {"media:a", "-p"}}},
      {"an undeclared flag does not take --",
       {make_arg(n, true, {pos0})},
       {"--other", "--", "-y"},
       tty,
       {{n, "-y"}}},
      {"a declared flag takes -- as its value",
       {make_arg(n, true, {name_flag}), make_arg("media:a", true, {pos0})},
       {"--name", "--", "p"},
       tty,
       {{n, "--"}, {"media:a", "p"}}},
      {"the first source that yields decides",
       {make_arg(n, true, {pos0, name_flag})},
       {"--name", "f", "p"},
       tty,
       {{n, "p"}}},
      {"terminal stdin: the word is taken",
       {make_arg(n, true, {from_stdin, pos0})},
       {"w"},
       testing::terminal_stdin(),
       {{n, "w"}}},
      {"piped stdin wins, typed with the stdin media URN",
       {make_arg(n, true, {from_stdin, pos0})},
       {"w"},
       testing::piped_stdin("input"),
       {{"media:piped;textable", "input"}}},
      {"empty piped stdin yields nothing",
       {make_arg(n, true, {from_stdin, pos0})},
       {"w"},
       testing::piped_stdin(""),
       {{n, "w"}}},
      {"array default",
       {with_default(make_arg(n, false, {pos0}), nlohmann::json::array({1, 2}))},
       {"--x"},
       tty,
       {{n, "[1,2]"}}},
      {"string default without quotes",
       {with_default(make_arg(n, false, {pos0}), "abc")},
       {"--x"},
       tty,
       {{n, "abc"}}},
      {"null default is empty",
       {with_default(make_arg(n, false, {pos0}), nullptr)},
       {"--x"},
       tty,
       {{n, ""}}},
      {"boolean defaults",
       {with_default(make_arg(n, false, {pos0}), true),
        with_default(make_arg("media:b", false, {pos1}), false)},
       {"--x"},
       tty,
       {{n, "true"}, {"media:b", "false"}}},
      {"number defaults",
       {with_default(make_arg(n, false, {pos0}), 42),
        with_default(make_arg("media:b", false, {pos1}), 1.5)},
       {"--x"},
       tty,
       {{n, "42"}, {"media:b", "1.5"}}},
      {"object default is compact JSON",
       {with_default(make_arg(n, false, {pos0}), nlohmann::json{{"a", 1}, {"b", "c"}})},
       {"--x"},
       tty,
       {{n, R"({"a":1,"b":"c"})"}}},
      {"a given value beats the default",
       {with_default(make_arg(n, false, {pos0}), "dflt")},
       {"given"},
       tty,
       {{n, "given"}}},
      {"an optional argument without value is left out",
       {make_arg("media:a", false, {name_flag}), make_arg("media:b", true, {pos0})},
       {"p"},
       tty,
       {{"media:b", "p"}}},
      {"elements follow the declared order",
       {make_arg("media:a", true, {pos1}), make_arg("media:b", true, {pos0})},
       {"first", "second"},
       tty,
       {{"media:a", "second"}, {"media:b", "first"}}},
  };
  for (Case& c : cases) {
    CliStdin in = c.in.as_cli_stdin();
    auto payload = build_payload_from_cli(make_cap(kGreetCap, c.args), c.words, in);
    // Stops the whole test, because the next line reads a payload that does not exist after an
    // error.
    ASSERT_TRUE(payload.ok()) << c.what << ": " << payload.error();
    EXPECT_EQ(values_of(*payload), c.expected) << c.what;
  }
}

TEST(BuildPayloadFromCliTest, PayloadBytesUseTheShortestEncodingInFieldOrder) {
  ScriptedStdin tty = testing::terminal_stdin();
  // Compares raw bytes because decoding would hide two things that matter here: media_urn must
  // come before value, and lengths must use their shortest form.
  auto payload = build_payload_from_cli(
      make_cap(kGreetCap, {make_arg("media:a", true, {ArgSource::from_position(0)})}), {"v"},
      tty.as_cli_stdin());
  ASSERT_TRUE(payload.ok());
  // [{"media_urn": "media:a", "value": h'76'}]
  EXPECT_EQ(*payload,
            trevik::testing::from_hex("81a2696d656469615f75726e676d656469613a616576616c75654176"));
}

TEST(BuildPayloadFromCliTest, StdinIsReadOnceAndOnlyWhenNeeded) {
  const cap::Cap two_stdin_args =
      make_cap(kGreetCap, {make_arg("media:a", true, {ArgSource::from_stdin("media:first")}),
                           make_arg("media:b", true, {ArgSource::from_stdin("media:second")})});
  ScriptedStdin piped = testing::piped_stdin("shared bytes");
  // Delivers the 12 bytes in pieces of 5, 5 and 2. A fourth read reports the end, which makes the
  // four reads expected below.
  piped.piece = 5;
  auto payload = build_payload_from_cli(two_stdin_args, {}, piped.as_cli_stdin());
  ASSERT_TRUE(payload.ok()) << payload.error();
  // Both arguments get the full input, though it can be read just once, so the bytes must be kept
  // for the second one. Each element still carries the URN of its own source.
  EXPECT_EQ(values_of(*payload),
            (Values{{"media:first", "shared bytes"}, {"media:second", "shared bytes"}}));
  EXPECT_EQ(piped.terminal_tests, 1);
  EXPECT_EQ(piped.reads, 4);  // three pieces and the end

  // A terminal is never read; its arguments fall through to the next source.
  ScriptedStdin tty = testing::terminal_stdin();
  // The terminal is given data so that a mistaken read would have something to return.
  tty.data = bytes_of("never read");
  const cap::Cap stdin_then_word = make_cap(
      kGreetCap,
      {make_arg("media:a", true, {ArgSource::from_stdin("media:s"), ArgSource::from_position(0)})});
  ASSERT_TRUE(build_payload_from_cli(stdin_then_word, {"w"}, tty.as_cli_stdin()).ok());
  EXPECT_EQ(tty.reads, 0);

  // Standard input is not touched when an earlier source already answered.
  ScriptedStdin untouched = testing::piped_stdin("unused");
  const cap::Cap word_then_stdin = make_cap(
      kGreetCap,
      {make_arg("media:a", true, {ArgSource::from_position(0), ArgSource::from_stdin("media:s")})});
  auto from_word = build_payload_from_cli(word_then_stdin, {"w"}, untouched.as_cli_stdin());
  ASSERT_TRUE(from_word.ok());
  EXPECT_EQ(values_of(*from_word), (Values{{"media:a", "w"}}));
  EXPECT_EQ(untouched.reads, 0);
  // Even the question whether input is a terminal is put off until a stdin source is reached.
  EXPECT_EQ(untouched.terminal_tests, 0);
}

TEST(BuildPayloadFromCliTest, CapWithoutArgumentsTakesRawStdin) {
  // With no declared arguments there is nothing to label, so the input is passed on as it is and
  // not wrapped in a CBOR array. The first row uses text that is not CBOR to show that it is not
  // parsed either.
  const cap::Cap no_args = make_cap(kGreetCap, {});
  struct Case {
    ScriptedStdin in;
    Bytes expected;
  };
  Case cases[] = {
      {testing::piped_stdin("not cbor at all"), bytes_of("not cbor at all")},
      {testing::piped_stdin(""), {}},
      {ScriptedStdin{.terminal = true, .data = bytes_of("ignored")}, {}},
  };
  for (Case& c : cases) {
    // The word matches no argument and leaves the payload unchanged. In the last row the
    // terminal's data is ignored and the payload is empty.
    auto payload = build_payload_from_cli(no_args, {"word"}, c.in.as_cli_stdin());
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(*payload, c.expected);
  }
}

TEST(BuildPayloadFromCliTest, NoValueAtAllGivesZeroBytes) {
  const cap::Cap all_optional =
      make_cap(kGreetCap, {make_arg("media:a", false, {ArgSource::from_cli_flag("--a")}),
                           make_arg("media:b", false, {ArgSource::from_position(0)})});
  ScriptedStdin tty = testing::terminal_stdin();
  // "--c" is undeclared and takes "x" with it, so position 0 stays empty and neither argument gets
  // a value.
  auto payload = build_payload_from_cli(all_optional, {"--c", "x"}, tty.as_cli_stdin());
  ASSERT_TRUE(payload.ok());
  // The payload has no bytes at all, which differs from an encoded empty array: that would be one
  // byte long.
  EXPECT_TRUE(payload->empty());
}

TEST(BuildPayloadFromCliTest, Failures) {
  ScriptedStdin tty = testing::terminal_stdin();
  // The single word fills position 0, the optional argument. Position 1 has no word and its
  // argument no default, so the error names that argument by its media URN.
  auto missing = build_payload_from_cli(
      make_cap(kGreetCap, {make_arg("media:a", false, {ArgSource::from_position(0)}),
                           make_arg("media:needed;textable", true, {ArgSource::from_position(1)})}),
      {"only-one"}, tty.as_cli_stdin());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<RuntimeError::MissingArgument>());
  EXPECT_EQ(missing.error().to_string(),
            "Missing required argument: Required argument 'media:needed;textable' not provided");

  ScriptedStdin broken = testing::piped_stdin("x");
  // The input must be a pipe here, since a terminal would not be read and the failure would not
  // come up. The error is reported as an I/O error and not as a missing argument.
  broken.fail = EIO;
  auto unreadable = build_payload_from_cli(
      make_cap(kGreetCap, {make_arg("media:a", true, {ArgSource::from_stdin("media:s")})}), {},
      broken.as_cli_stdin());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().is<RuntimeError::Io>());
  EXPECT_EQ(unreadable.error().to_string(), "I/O error: Input/output error");

  // A media URN that is no UTF-8 cannot be written as a CBOR text.
  auto unencodable = build_payload_from_cli(
      make_cap(kGreetCap, {make_arg("media:\xff", true, {ArgSource::from_position(0)})}), {"v"},
      tty.as_cli_stdin());
  ASSERT_FALSE(unencodable.ok());
  // The value "v" was found, so the failure comes from encoding and not from the search for
  // values.
  EXPECT_TRUE(unencodable.error().is<RuntimeError::Serialize>());
  // Compares just the start, as the rest of the message is the encoder's own wording.
  EXPECT_TRUE(unencodable.error().to_string().starts_with(
      "Serialization error: Failed to encode CBOR payload: "))
      << unencodable.error();
}

TEST(BuildPayloadFromStreamingStdinTest, OneElementOfTheCapInputHoldingAllInput) {
  // The argument is required and has no source, which would fail in build_payload_from_cli. Here
  // the declared arguments play no part, and the element is labelled with the cap's input URN.
  const cap::Cap c = make_cap(kGreetCap, {make_arg("media:ignored", true, {})});
  // The sizes cover no input, exactly one full read, one byte more than that, and 5,242,883 bytes,
  // which takes many reads.
  for (std::size_t size :
       {std::size_t{0}, kStdinReadSize, kStdinReadSize + 1, std::size_t{5} * 1024 * 1024 + 3}) {
    ScriptedStdin piped;
    piped.data.resize(size);
    // The factor 31 is odd, so the pattern repeats only after 256 bytes: it starts 7, 38, 69, and
    // at i = 9 the sum 286 wraps to 30. A dropped or doubled byte therefore shows in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) piped.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // An interruption at the start must neither end the input nor be reported as an error.
    piped.interrupt_first = true;
    auto payload = build_payload_from_streaming_stdin(c, piped.as_cli_stdin());
    ASSERT_TRUE(payload.ok()) << size << ": " << payload.error();
    CborValue decoded = testing::decode(*payload);
    ASSERT_NE(decoded.as_array(), nullptr);
    // Empty input still gives one element, with an empty value, unlike the zero bytes that
    // build_payload_from_cli returns when it finds no value.
    ASSERT_EQ(decoded.as_array()->size(), 1u) << size;
    const CborValue::Map& e = *decoded.as_array()->front().as_map();
    EXPECT_EQ(*argument_media_urn(e), "media:textable");
    EXPECT_EQ(*argument_value(e)->as_bytes(), piped.data) << size;
    // Even the largest input is asked for in requests of bounded size.
    EXPECT_LE(piped.largest_request, kStdinReadSize);
    // The function does not ask whether its input is a terminal, so a caller that must not wait on
    // one has to check beforehand.
    EXPECT_EQ(piped.terminal_tests, 0);
  }

  ScriptedStdin broken = testing::piped_stdin("x");
  broken.fail = EBADF;
  auto unreadable = build_payload_from_streaming_stdin(c, broken.as_cli_stdin());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().is<RuntimeError::Io>());
}

}  // namespace
}  // namespace trevik::cartridge_runtime
