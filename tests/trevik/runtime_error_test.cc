// The runtime's and the streams' error texts, the classified error's argument
// attribution, and the fields with which a failure is reported in an ERR frame.
#include "trevik/runtime_error.h"

#include <gtest/gtest.h>

#include <system_error>

#include "trevik/frame.h"
#include "trevik/message_id.h"
#include "trevik/stream_error.h"

namespace trevik {
namespace {

// A remote error with fixed code, class and message, so that the display, dump and frame tests
// differ only in whether an argument URN is attached.
StreamError remote(std::optional<std::string> arg_urn = std::nullopt) {
  return StreamError::remote("INVALID_INPUT", AttributionClass::Input, "bad spec",
                             std::move(arg_urn));
}

TEST(RuntimeErrorTest, DisplayAndFailureReasonOfEveryVariant) {
  struct Case {
    RuntimeError error;
    const char* display;
    // The reason differs from the display text only for classified and remote errors: there it is
    // the bare message, without the code or the "Stream error" prefix.
    const char* reason;  // nullptr: the display text
  };
  // An Io error shows the system's text for its error code unless a detail is given, and then the
  // detail takes its place: "not a pipe" is shown, not the text for invalid_argument.
  const Case cases[] = {
      {RuntimeError::cbor(CborError::handshake("connection closed before receiving HELLO")),
       "CBOR error: Handshake failed: connection closed before receiving HELLO", nullptr},
      {RuntimeError::io(std::make_error_code(std::errc::broken_pipe)), "I/O error: Broken pipe",
       nullptr},
      {RuntimeError::io(std::make_error_code(std::errc::invalid_argument), "not a pipe"),
       "I/O error: not a pipe", nullptr},
      {RuntimeError::no_handler("cap:op=x"), "No handler registered for cap: cap:op=x", nullptr},
      {RuntimeError::handler("x"), "Handler error: x", nullptr},
      {RuntimeError::unknown_output("cap:op=x", "media:y"),
       "Cap 'cap:op=x' declares no output 'media:y'", nullptr},
      {RuntimeError::classified("INVALID_INPUT", AttributionClass::Input, "spec has no colon"),
       "INVALID_INPUT: spec has no colon", "spec has no colon"},
      {RuntimeError::cap_urn("'x': bad"), "Cap URN parse error: 'x': bad", nullptr},
      {RuntimeError::deserialize("d"), "Deserialization error: d", nullptr},
      {RuntimeError::serialize("s"), "Serialization error: s", nullptr},
      {RuntimeError::peer_request("q"), "Peer request error: q", nullptr},
      {RuntimeError::peer_response("r"), "Peer response error: r", nullptr},
      {RuntimeError::cli("c"), "CLI error: c", nullptr},
      {RuntimeError::missing_argument("m"), "Missing required argument: m", nullptr},
      {RuntimeError::unknown_subcommand("u"), "Unknown subcommand: u", nullptr},
      {RuntimeError::manifest("f"), "Manifest error: f", nullptr},
      {RuntimeError::corrupted_data("z"), "Corrupted data: z", nullptr},
      {RuntimeError::protocol("p"), "Protocol error: p", nullptr},
      {RuntimeError::stream(StreamError::closed()), "Stream error: Stream closed", nullptr},
      {RuntimeError::stream(remote()), "Stream error: Remote error [INVALID_INPUT]: bad spec",
       "bad spec"},
      // Payload texts are shown unchanged: no quoting, no escaping.
      {RuntimeError::handler("a \"b\"\n"), "Handler error: a \"b\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.failure_reason(), c.reason ? c.reason : c.display);
  }
  // One case per variant (plus the Io detail and the escaping case).
  EXPECT_EQ(std::variant_size_v<RuntimeError::Variant> + 3, std::size(cases));
}

TEST(StreamErrorTest, DisplayOfEveryVariant) {
  const std::pair<StreamError, const char*> cases[] = {
      {StreamError::remote("C", AttributionClass::User, "m", std::nullopt), "Remote error [C]: m"},
      {StreamError::closed(), "Stream closed"},
      {StreamError::abandoned(),
       "the frames stopped before their END: the request was cancelled or its connection "
       "closed"},
      {StreamError::decode("bad head"), "CBOR decode error: bad head"},
      {StreamError::io("eof"), "I/O error: eof"},
      {StreamError::protocol("ring overflow"), "Protocol error: ring overflow"},
  };
  // Each variant has exactly one row here, so the counts must match without an allowance.
  ASSERT_EQ(std::variant_size_v<StreamError::Variant>, std::size(cases));
  for (const auto& [e, want] : cases) EXPECT_EQ(e.to_string(), want);
}

TEST(RuntimeErrorTest, ArgumentUrnIsSetOnlyByWithArgUrnAndTheLastOneWins) {
  RuntimeError e = RuntimeError::classified("INVALID_INPUT", AttributionClass::Input, "not UTF-8");
  // get() yields a null pointer when the error holds another variant, so this is checked before
  // anything is read through it.
  ASSERT_NE(e.get<RuntimeError::Classified>(), nullptr);
  EXPECT_FALSE(e.get<RuntimeError::Classified>()->arg_urn.has_value());

  // with_arg_urn is called on an rvalue and its result assigned back. The second call replaces the
  // first URN and leaves code, class and message alone.
  e = std::move(e).with_arg_urn("media:first");
  e = std::move(e).with_arg_urn("media:enc=utf-8;model-spec");
  // Fetched again after the assignments, so that the checks below read the final error.
  const auto* c = e.get<RuntimeError::Classified>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->arg_urn, "media:enc=utf-8;model-spec");
  EXPECT_EQ(c->code, "INVALID_INPUT");
  EXPECT_EQ(c->attribution_class, AttributionClass::Input);
  // The argument is not part of either text.
  EXPECT_EQ(e.to_string(), "INVALID_INPUT: not UTF-8");
  EXPECT_EQ(e.failure_reason(), "not UTF-8");
}

TEST(RuntimeErrorDeathTest, WithArgUrnOnAnUnclassifiedErrorStopsNamingIt) {
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // from a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must end through a normal exit with status 1, not an abort. The expected text is a
  // regular expression matched against stderr, hence the escaped parentheses; it contains the
  // error's debug form, such as Handler("x").
  EXPECT_EXIT((void)RuntimeError::handler("x").with_arg_urn("media:a"),
              ::testing::ExitedWithCode(1),
              "with_arg_urn on unclassified RuntimeError::Handler\\(\"x\"\\) — attribute at a "
              "classified emit source only");
  EXPECT_EXIT((void)RuntimeError::stream(StreamError::abandoned()).with_arg_urn("media:a"),
              ::testing::ExitedWithCode(1), "RuntimeError::Stream\\(Abandoned\\) — ");
}

TEST(RuntimeErrorTest, DebugDumpNamesTheVariantAndEscapesItsTexts) {
  // The raw strings hold the escapes as they are printed: a newline in the error appears as a
  // backslash and an n, unlike in to_string(), which shows it unchanged. A missing argument URN
  // prints as None, a present one as Some("...").
  const std::pair<RuntimeError, const char*> cases[] = {
      {RuntimeError::handler("a\"b\\c\nd"), R"(Handler("a\"b\\c\nd"))"},
      {RuntimeError::unknown_output("cap:x", "media:y"),
       R"(UnknownOutput { cap_urn: "cap:x", output: "media:y" })"},
      {RuntimeError::classified("C", AttributionClass::Environment, "m"),
       R"(Classified { code: "C", class: Environment, message: "m", arg_urn: None })"},
      {RuntimeError::classified("C", AttributionClass::Input, "m").with_arg_urn("media:a"),
       R"(Classified { code: "C", class: Input, message: "m", arg_urn: Some("media:a") })"},
      {RuntimeError::stream(remote("media:a")),
       R"(Stream(RemoteError { code: "INVALID_INPUT", class: Input, message: "bad spec", arg_urn: Some("media:a") }))"},
      {RuntimeError::stream(StreamError::decode("x")), R"(Stream(Decode("x")))"},
      {RuntimeError::protocol("tab\there"), R"(Protocol("tab\there"))"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.debug_string(), want);
}

TEST(RuntimeErrorTest, ErrFrameFieldsKeepOwnCodesAndReportTheRestAsHandlerErrors) {
  using Fields = ErrFrameFields;
  const AttributionClass internal = AttributionClass::Internal;
  // Classified and remote errors keep their own code, class, message and argument URN; the others
  // become HANDLER_ERROR with class Internal and the display text as message. A blank code or an
  // empty message forces the same fallback: code " " with message "m" is reported as " : m". An
  // empty argument URN costs only that field, so code "C" and class User survive.
  const std::pair<RuntimeError, Fields> cases[] = {
      {RuntimeError::classified("INPUT_REQUIRED", AttributionClass::Input, "Missing spec")
           .with_arg_urn("media:enc=utf-8;model-spec"),
       {"INPUT_REQUIRED", AttributionClass::Input, "Missing spec", "media:enc=utf-8;model-spec"}},
      {RuntimeError::stream(remote("media:a")),
       {"INVALID_INPUT", AttributionClass::Input, "bad spec", "media:a"}},
      {RuntimeError::handler("x"), {"HANDLER_ERROR", internal, "Handler error: x", std::nullopt}},
      {RuntimeError::stream(StreamError::closed()),
       {"HANDLER_ERROR", internal, "Stream error: Stream closed", std::nullopt}},
      {RuntimeError::cap_urn("'c': bad"),
       {"HANDLER_ERROR", internal, "Cap URN parse error: 'c': bad", std::nullopt}},
      // Fields that no ERR frame may carry: the failure is still reported.
      {RuntimeError::classified(" ", AttributionClass::User, "m"),
       {"HANDLER_ERROR", internal, " : m", std::nullopt}},
      {RuntimeError::classified("C", AttributionClass::User, ""),
       {"HANDLER_ERROR", internal, "C: ", std::nullopt}},
      {RuntimeError::stream(StreamError::remote("", AttributionClass::User, "", std::nullopt)),
       {"HANDLER_ERROR", internal, "Stream error: Remote error []: ", std::nullopt}},
      {RuntimeError::classified("C", AttributionClass::User, "m").with_arg_urn(""),
       {"C", AttributionClass::User, "m", std::nullopt}},
  };
  for (const auto& [e, want] : cases) {
    SCOPED_TRACE(e.debug_string());
    // The fields are checked twice: against the expected row, and then by building a real ERR
    // frame from them, so a row that expects unsendable fields would fail as well.
    const Fields got = e.err_frame_fields();
    EXPECT_EQ(got, want);
    // Whatever the error, its report is a frame the runtime can send.
    EXPECT_TRUE(
        Frame::err(MessageId::uint(1), got.code, got.attribution_class, got.message, got.arg_urn)
            .ok());
  }
}

}  // namespace
}  // namespace trevik
