/*
 * Runs single ops through dispatch_cli_payload against a runtime built from a small manifest, and
 * checks the outcome or error returned together with the text left on captured standard output and
 * standard error. A test hands over a lambda; the fixture wraps it in an op behind a factory,
 * pairs it with a CBOR argument payload and dispatches it as the probe cap. The lambda then works
 * on the Request it is given: its input streams, its primary output and its peer. The captured
 * streams belong to the fixture, so text adds up over the dispatches of one test.
 */
#include "trevik/cartridge_runtime/cli_dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "captured_stream.h"
#include "cli_test_util.h"
#include "trevik/cartridge_runtime/peer_invoker.h"
#include "trevik/cartridge_runtime/request.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::bytes_of;
using testing::cap_urn;
using testing::CapturedStream;
using testing::element;
using testing::payload_of;

constexpr const char* kProbeCap = R"(cap:in="media:textable";op=probe;out="media:textable")";

// An op whose body the test gives; it sees the request.
using Body = std::function<common::Result<void, ops::OpError>(Request&)>;

// Adapts a lambda to the op interface. The lambda's result is returned unchanged, so a test
// decides exactly which OpError the dispatch has to translate.
class BodyOp final : public ops::Op<> {
 public:
  explicit BodyOp(Body body) : body_(std::move(body)) {}
  common::Result<void, ops::OpError> perform(ops::DryContext&,
                                             ops::WetContext& wet) const override {
    auto request = wet.get_required<Request>("request");
    // A context without a request yields an error here, so the body can dereference its Request
    // without a check.
    if (!request.ok()) return common::err(std::move(request).error());
    return body_(**request);
  }
  ops::OpMetadata metadata() const override { return ops::OpMetadataBuilder("BodyOp").build(); }

 private:
  Body body_;
};

class CliDispatchTest : public ::testing::Test {
 protected:
  // The three outputs differ in what a successful run owes them: the first is the one printed, the
  // second is required and gets announced even when untouched, the third is optional and stays
  // silent.
  static cap::Cap probe_cap() {
    cap::Cap c = cap::Cap::with_description(cap_urn(kProbeCap), "Probe", {"probe"}, "d");
    c.args = {cap::CapArg::create("media:textable", "input", true,
                                  {cap::ArgSource::from_stdin("media:textable")})};
    cap::CapOutput main = cap::CapOutput::create("media:textable", "output", "");
    cap::CapOutput needed = cap::CapOutput::create("media:json", "needed", "");
    cap::CapOutput optional = cap::CapOutput::create("media:yaml", "maybe", "");
    // Without this flag a successful run would announce media:yaml too, and the exact comparison
    // of standard error would no longer match.
    optional.optional = true;
    c.outputs = {main, needed, optional};
    return c;
  }

  CliDispatchTest()
      : runtime_(CartridgeRuntime::with_manifest(
            CapManifest::create("tool", "1.0.0", CartridgeChannel::Nightly, std::nullopt, "d",
                                {CapGroup{"g", {cap::identity_cap(), probe_cap()}, {}}}))) {}

  common::Result<CommandOutcome, RuntimeError> dispatch(Body body, const Bytes& payload) {
    // The factory keeps its own copy of the body and copies it again into each op it makes, so it
    // can be called more than once.
    ops::OpFactory factory = [body] { return ops::OpPtr(std::make_unique<BodyOp>(body)); };
    CliIo io{testing::terminal_stdin().as_cli_stdin(), out_.file(), err_.file()};
    return dispatch_cli_payload(runtime_, factory, probe_cap(), payload, io);
  }
  // For tests that don't care about input: one declared argument holding the two bytes "in".
  common::Result<CommandOutcome, RuntimeError> dispatch(Body body) {
    return dispatch(std::move(body),
                    payload_of({element("media:textable", CborValue::bytes(bytes_of("in")))}));
  }

  CartridgeRuntime runtime_;
  CapturedStream out_;
  CapturedStream err_;
};

const std::string kNeededAnnounced =
    "[info] output 'media:json' was produced and is not printed: standard output carries the "
    "main output\n";

TEST_F(CliDispatchTest, OpReadsEveryArgumentAndPrintsItsMainOutput) {
  // The op prints the number of bytes it collected, so a piece lost or delivered twice on the way
  // would change the 600000 expected below.
  Bytes big(600'000, 'q');
  auto r = dispatch(
      [](Request& request) -> common::Result<void, ops::OpError> {
        auto input = request.take_input();
        if (!input.ok()) return common::err(ops::OpError(std::move(input).error()));
        auto streams = std::move(*input).collect_streams();
        if (!streams.ok()) return common::err(ops::OpError::execution_failed("input"));
        const OutputStream& out = request.outputs.primary.stream;
        if (!out.start(false, std::nullopt).ok()) return common::err(ops::OpError::aborted("s"));
        for (const CollectedStream& s : *streams) {
          // The text "t" under media:other becomes "media:other:1;". Emitted values are printed
          // with nothing between them, so the semicolon is what separates the streams. The third
          // payload element is a bare text, not a map, and produces no stream.
          std::string line = s.media_urn + ":" + std::to_string(s.data.size()) + ";";
          if (!out.emit_cbor(CborValue::text(line)).ok())
            return common::err(ops::OpError::aborted("e"));
        }
        return {};
      },
      payload_of({element("media:textable", CborValue::bytes(big)),
                  element("media:other", CborValue::text("t")),
                  CborValue::text("not an argument")}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, CommandOutcome::kSucceeded);
  EXPECT_EQ(out_.text(), "media:textable:600000;media:other:1;");
  // After success the required side output the op never touched is started and
  // ended (its start is announced); the optional one gets nothing.
  EXPECT_EQ(err_.text(), kNeededAnnounced);
  EXPECT_EQ(runtime_.live_policy()->current(), NetworkPolicy::Full);
}

// Both streams are compared only after the loop: they are shared by the three dispatches, so one
// check covers them all. An empty standard error shows that the required side output is not
// announced after a failure.
TEST_F(CliDispatchTest, FailedOpsBecomeErrorsAndTheirOutputsAreNotEnded) {
  struct Case {
    const char* what;
    ops::OpError error;
    std::string shown;
  };
  // Errors that carry a code print as "code: reason", leaving out the media URN and the display
  // text. Other errors keep their own text behind a "Handler error: " prefix.
  const Case cases[] = {
      {"classified", ops::OpError::classified("NOPE", AttributionClass::Input, "bad", "media:x"),
       "NOPE: bad"},
      {"structured failure",
       ops::OpError::failure(
           ops::Failure{"display", "CODE", "the reason", std::nullopt, AttributionClass::User}),
       "CODE: the reason"},
      {"anything else", ops::OpError::execution_failed("boom"),
       "Handler error: Op execution failed: boom"},
  };
  for (const Case& c : cases) {
    auto r = dispatch(
        [&c](Request&) -> common::Result<void, ops::OpError> { return common::err(c.error); });
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.shown) << c.what;
  }
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(err_.text(), "");
}

TEST_F(CliDispatchTest, AnAnswerThatReportsAFailureIsPrintedAndEndsAsSuch) {
  auto r = dispatch([](Request& request) -> common::Result<void, ops::OpError> {
    const OutputStream& out = request.outputs.primary.stream;
    if (!out.start(false, std::nullopt).ok()) return common::err(ops::OpError::aborted("s"));
    // The mark changes the outcome, not the printing: the dispatch still returns a value rather
    // than an error, and the JSON text still reaches standard output.
    out.mark_answer_reports_failure();
    if (!out.emit_cbor(CborValue::text(R"({"success":false})")).ok())
      return common::err(ops::OpError::aborted("e"));
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, CommandOutcome::kAnswerReportsFailure);
  EXPECT_EQ(out_.text(), R"({"success":false})");
}

TEST_F(CliDispatchTest, PeerCallsAreRefusedAndEachDispatchHasItsOwnIds) {
  // Each run adds two entries, request id then stream id, so indexes 0 and 1 belong to the first
  // dispatch and 2 and 3 to the second.
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto r = dispatch([&seen](Request& request) -> common::Result<void, ops::OpError> {
      seen.push_back(request.outputs.primary.stream.request_id().debug_string());
      seen.push_back(request.outputs.primary.stream.stream_id());
      auto call = request.peer->call("cap:effect=none");
      // An accepted call also ends in an error, but with a different text, so the comparison below
      // tells the two apart.
      if (call.ok()) return common::err(ops::OpError::execution_failed("peer call accepted"));
      return common::err(ops::OpError(std::move(call).error()));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Handler error: Op execution failed: Peer request error: Peer invocation not "
              "supported in this context");
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_NE(seen[1], seen[3]);
}

TEST_F(CliDispatchTest, PayloadsThatAreNoArgumentArrayAreRefused) {
  // If this body ran, it would record a failure and then succeed, so the ASSERT_FALSE after the
  // dispatch would fail as well.
  auto never = [](Request&) -> common::Result<void, ops::OpError> {
    ADD_FAILURE() << "the op ran";
    return {};
  };
  // A lone 0xff is the CBOR "break" code, which is no data item by itself. Only the start of the
  // message is compared, as the decoder's own explanation follows it.
  auto not_cbor = dispatch(never, Bytes{0xff});
  ASSERT_FALSE(not_cbor.ok());
  EXPECT_EQ(not_cbor.error().to_string().rfind(
                "Deserialization error: Failed to parse CBOR arguments: ", 0),
            0u);
  // The integer 1 is well-formed CBOR, so it gets past decoding and is refused for its type.
  auto not_array = dispatch(never, testing::encode(CborValue::uint(1)));
  ASSERT_FALSE(not_array.ok());
  EXPECT_EQ(not_array.error().to_string(),
            "Deserialization error: CBOR arguments must be an array");
}

}  // namespace
}  // namespace trevik::cartridge_runtime
