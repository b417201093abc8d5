// The op error's texts and its conversions to and from the runtime's error.
#include <gtest/gtest.h>

#include "ops/error.h"
#include "trevik/cbor_error.h"
#include "trevik/runtime_error.h"
#include "trevik/stream_error.h"

namespace ops {
namespace {

using trevik::RuntimeError;
using trevik::StreamError;

// The display text and the reason differ, so a test can tell which of the two a conversion picked.
Failure sample_failure() {
  return Failure{"Download failed: disk full", "DISK_FULL", "no space left for model",
                 "media:enc=utf-8;model-spec", AttributionClass::Resource};
}

// A foreign error type, as another module would wrap it.
struct ForeignError {
  std::string text;
  // OpError::other() takes its display text from here and adds no prefix of its own.
  std::string to_string() const { return "foreign: " + text; }
};

// For most variants the failure reason is the display text. Failure and Classified have a reason
// of their own: for Classified it is the message without the code, "not UTF-8" instead of
// "INVALID_INPUT: not UTF-8".
TEST(OpErrorTest, DisplayAndFailureReasonOfEveryVariant) {
  struct Case {
    OpError error;
    const char* display;
    const char* reason;  // nullptr: the display text
  };
  const Case cases[] = {
      {OpError::execution_failed("x"), "Op execution failed: x", nullptr},
      {OpError::timeout(1500), "Op timeout after 1500ms", nullptr},
      {OpError::context("c"), "Context error: c", nullptr},
      {OpError::batch_failed("b"), "Batch op failed: b", nullptr},
      {OpError::failure(sample_failure()), "Download failed: disk full", "no space left for model"},
      {OpError::aborted("a"), "Op aborted: a", nullptr},
      {OpError::trigger("t"), "Trigger error: t", nullptr},
      {OpError::classified("INVALID_INPUT", AttributionClass::Input, "not UTF-8"),
       "INVALID_INPUT: not UTF-8", "not UTF-8"},
      {OpError::other(ForeignError{"boom"}), "foreign: boom", nullptr},
  };
  // Fails when a variant is added without a row here. It compares only the counts, so two rows for
  // the same variant would hide a missing one.
  ASSERT_EQ(std::variant_size_v<OpError::Variant>, std::size(cases));
  for (const Case& c : cases) {
    // Names the row in a failure message, since the checks below are the same for each row.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.failure_reason(), c.reason ? c.reason : c.display);
  }
}

TEST(OpErrorTest, OtherKeepsTheWrappedErrorReachable) {
  const OpError e = OpError::other(ForeignError{"boom"});
  ASSERT_NE(e.other_as<ForeignError>(), nullptr);
  EXPECT_EQ(e.other_as<ForeignError>()->text, "boom");
  // Asking for a type other than the wrapped one gives null, and so does asking an error that is
  // not an Other, as the next line shows.
  EXPECT_EQ(e.other_as<RuntimeError>(), nullptr);
  EXPECT_EQ(OpError::aborted("a").other_as<ForeignError>(), nullptr);
}

TEST(OpErrorTest, ClassifiedRuntimeErrorKeepsCodeClassMessageAndArgument) {
  // The RuntimeError converts implicitly to OpError, which is how a handler's error enters an op
  // without a cast.
  const OpError e = RuntimeError::classified("INVALID_INPUT", AttributionClass::Input, "bad spec")
                        .with_arg_urn("media:enc=utf-8;model-spec");
  const auto* c = e.get<OpError::Classified>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "INVALID_INPUT");
  EXPECT_EQ(c->attribution_class, AttributionClass::Input);
  EXPECT_EQ(c->message, "bad spec");
  EXPECT_EQ(c->arg_urn, "media:enc=utf-8;model-spec");
  EXPECT_EQ(e.to_string(), "INVALID_INPUT: bad spec");
  EXPECT_EQ(e.failure_reason(), "bad spec");
}

TEST(OpErrorTest, RemoteStreamErrorBecomesClassifiedWithTheRemoteFields) {
  // A remote stream error brings its own code and class, so it becomes Classified.
  // StreamError::abandoned() has neither to pass on and ends up as ExecutionFailed in the next
  // test.
  const OpError e = RuntimeError::stream(
      StreamError::remote("NETWORK_POLICY", AttributionClass::User, "offline", "media:x"));
  const auto* c = e.get<OpError::Classified>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "NETWORK_POLICY");
  EXPECT_EQ(c->attribution_class, AttributionClass::User);
  EXPECT_EQ(c->message, "offline");
  EXPECT_EQ(c->arg_urn, "media:x");
}

// The structure of these errors is flattened into text, with one prefix for each layer:
// CborError::protocol("p") reads "Protocol error: p", the runtime puts "CBOR error: " before it,
// and the op adds "Op execution failed: ".
TEST(OpErrorTest, AnyOtherRuntimeErrorBecomesExecutionFailedWithItsDisplayText) {
  const std::pair<RuntimeError, const char*> cases[] = {
      {RuntimeError::protocol("bad frame"), "Op execution failed: Protocol error: bad frame"},
      {RuntimeError::handler("x"), "Op execution failed: Handler error: x"},
      {RuntimeError::stream(StreamError::abandoned()),
       "Op execution failed: Stream error: the frames stopped before their END: the request was "
       "cancelled or its connection closed"},
      {RuntimeError::cbor(trevik::CborError::protocol("p")),
       "Op execution failed: CBOR error: Protocol error: p"},
  };
  for (const auto& [runtime_error, want] : cases) {
    const OpError e = runtime_error;
    // Checks the variant as well as the text, because callers that ask for Classified must get
    // null for these errors.
    ASSERT_TRUE(e.is<OpError::ExecutionFailed>()) << want;
    EXPECT_EQ(e.to_string(), want);
  }
}

TEST(OpErrorTest, FailedOpBecomesTheRuntimeErrorThatIsReportedToTheHost) {
  // Classified and Failure keep code, class and argument, with the failure
  // reason as message; the rest is a handler error around the display text.
  {
    const RuntimeError r =
        OpError::classified("INPUT_REQUIRED", AttributionClass::Input, "Missing arg", "media:a")
            .to_runtime_error();
    const auto* c = r.get<RuntimeError::Classified>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code, "INPUT_REQUIRED");
    EXPECT_EQ(c->attribution_class, AttributionClass::Input);
    // The message is the bare reason, not the display text "INPUT_REQUIRED: Missing arg"; the code
    // travels in its own field and would otherwise appear twice.
    EXPECT_EQ(c->message, "Missing arg");
    EXPECT_EQ(c->arg_urn, "media:a");
  }
  {
    const RuntimeError r = OpError::failure(sample_failure()).to_runtime_error();
    const auto* c = r.get<RuntimeError::Classified>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code, "DISK_FULL");
    EXPECT_EQ(c->attribution_class, AttributionClass::Resource);
    // Taken from the failure's reason; its display text, "Download failed: disk full", is not
    // passed on.
    EXPECT_EQ(c->message, "no space left for model");
    EXPECT_EQ(c->arg_urn, "media:enc=utf-8;model-spec");
  }
  {
    const RuntimeError r = OpError::execution_failed("Delete failed: gone").to_runtime_error();
    ASSERT_TRUE(r.is<RuntimeError::Handler>());
    // A Handler error holds only text, so the code HANDLER_ERROR and the class Internal are
    // supplied when the frame fields are built.
    const auto fields = r.err_frame_fields();
    EXPECT_EQ(fields.code, "HANDLER_ERROR");
    EXPECT_EQ(fields.attribution_class, AttributionClass::Internal);
    // Each layer adds its prefix, so the op's display text appears whole after "Handler error: ".
    EXPECT_EQ(fields.message, "Handler error: Op execution failed: Delete failed: gone");
  }
}

TEST(OpErrorTest, ClassifiedSurvivesTheRoundTripThroughAnOp) {
  // A handler's classified error passes through the op and back unchanged.
  const RuntimeError original =
      RuntimeError::classified("INVALID_INPUT", AttributionClass::Input, "m").with_arg_urn("u");
  // The message stays "m" because the way back uses the failure reason; with the display text it
  // would return as "INVALID_INPUT: m" and gain another prefix on each pass.
  const RuntimeError back = OpError(original).to_runtime_error();
  EXPECT_EQ(back.err_frame_fields(), original.err_frame_fields());
}

}  // namespace
}  // namespace ops
