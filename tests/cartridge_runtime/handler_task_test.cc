/*
 * Sends requests through spawn_handler on a real thread pool and checks the frames they leave in a
 * recording sender. The fixture builds the arguments, a ScriptOp runs the body a test supplies,
 * and a channel shared by the requests of a test reports each one that has finished. Tests wait
 * for that notice before they compare a request's full list of frames. A TerminalClaim decides
 * whether the handler or a cancel ends the request, so the cancel tests copy it, along with the
 * request id, before the arguments are moved into the task.
 */
#include "trevik/cartridge_runtime/handler_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cap/standard/caps.h"
#include "cartridge_runtime/test_caps.h"
#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "ops/op.h"
#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/cartridge_runtime/terminal_frames.h"
#include "trevik/manifest.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::cap_with_outputs;
using testing::eventually;
using testing::manifest_with;
using testing::output;
using testing::RecordingFrameSender;
using namespace std::chrono_literals;

// Upper bound for waits that should end much sooner, so that a hang becomes a failed check instead
// of a stuck run.
constexpr auto kWaitLimit = 20s;

// Holds an op inside perform() until the test releases it. Every wait is bounded.
class OpLatch {
 public:
  // Op side: tells the test it is inside the op, then waits for the release;
  // false when none came in time.
  bool arrive_and_wait() {
    // One mutex and one condition variable serve both directions. Each side therefore wakes all
    // waiters and tests its own flag, which also keeps a signal sent before the wait began from
    // being lost.
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, kWaitLimit, [this] { return released_; });
  }
  // Test side: true once the op is inside perform(), false if it did not get there within the
  // limit.
  bool wait_arrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [this] { return arrived_; });
  }
  // The flag stays set, so an op that arrives after the release passes straight through.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Neither flag is ever reset, so a latch serves one op.
  bool arrived_ = false;
  bool released_ = false;
};

using OpResult = common::Result<void, ops::OpError>;
using Body = std::function<OpResult(Request&)>;

// Runs `body` with the request found in its wet context.
class ScriptOp final : public ops::Op<> {
 public:
  explicit ScriptOp(Body body) : body_(std::move(body)) {}
  // A missing request is handed back as the op's own error. Of the two stars below, the first
  // opens the result and the second follows the pointer it holds.
  OpResult perform(ops::DryContext&, ops::WetContext& wet) const override {
    auto request = wet.get_required<Request>("request");
    if (!request.ok()) return common::err(std::move(request).error());
    return body_(**request);
  }
  ops::OpMetadata metadata() const override { return ops::OpMetadataBuilder("ScriptOp").build(); }

 private:
  // Called from the const perform(), which std::function allows even when the body changes
  // variables it captured by reference. Such variables must outlive the op, which runs on a pool
  // thread.
  Body body_;
};

OpResult succeed(Request&) { return {}; }

// Keeps the runtime error whole inside the OpError instead of turning it into text; the error
// table below relies on this form to get remote codes and classes into the ERR frame.
OpResult fail(RuntimeError error) { return common::err(ops::OpError(std::move(error))); }

// Caps of the test manifest.
constexpr std::string_view kRecord = "cap:in=media:text;out=media:record;op=summarise";
constexpr std::string_view kVoid = "cap:in=media:text;out=media:void;op=forget";
constexpr std::string_view kOptional = "cap:in=media:text;out=media:record;op=maybe";
constexpr std::string_view kThreeOutputs = "cap:in=media:text;out=media:record;op=annotate";
// Left out of the manifest below, so the media type of its output can come only from the out tag
// of this URN.
constexpr std::string_view kUnlisted = "cap:in=media:text;out=media:summary;op=elsewhere";

// The carried output is named media:echo but carries the input, so its stream is expected to open
// with the cap's input type: "START media:text output=media:echo seq". It is required and a
// sequence, while media:log is optional.
std::shared_ptr<const CapManifest> test_manifest() {
  cap::CapOutput carried = output("media:echo", false, true);
  carried.carries = cap::OutputCarries::Input;
  return std::make_shared<const CapManifest>(manifest_with({
      cap_with_outputs(kRecord, {output("media:record")}),
      cap_with_outputs(kVoid, {output("media:void")}),
      cap_with_outputs(kOptional, {output("media:record", true)}),
      cap_with_outputs(kThreeOutputs,
                       {output("media:record"), output("media:log", true), std::move(carried)}),
  }));
}

// One frame as a short line: "START <media>[ output=<name>][ seq]", "CHUNK",
// "STREAM_END", "END", "ERR <code>".
std::string line_of(const Frame& f) {
  // The output name appears only when the frame has one, which the tests expect for outputs other
  // than the main one. A question mark stands for a missing media URN.
  if (f.frame_type == FrameType::StreamStart) {
    std::string s = "START " + f.media_urn.value_or("?");
    if (f.output) s += " output=" + *f.output;
    if (f.is_sequence.value_or(false)) s += " seq";
    return s;
  }
  if (f.frame_type == FrameType::Chunk) return "CHUNK";
  if (f.frame_type == FrameType::StreamEnd) return "STREAM_END";
  if (f.frame_type == FrameType::End) return "END";
  if (f.frame_type == FrameType::Err) return "ERR " + f.error_code().value_or("?");
  // Other frame types show up under their debug name, so an unexpected frame breaks a comparison
  // instead of being dropped from it.
  return std::string(f.frame_type.debug_name());
}

// Holds what the requests of one test share: the recorder, the manifest, the credit router, the
// finished channel and the pool. Each test gets a new fixture, so request ids start at 1 again.
class HandlerTaskTest : public ::testing::Test {
 protected:
  // A request for `cap` whose op runs `body`; its routing id is Uint(900 + n).
  HandlerArgs args_for(std::string_view cap, Body body) {
    // The sender is kept in the fixture so that the input stays open while the op runs; a test
    // that wants the input to end clears input_senders_ itself.
    auto [input_tx, input_rx] = common::make_channel<StreamResult>();
    input_senders_.push_back(std::move(input_tx));
    // The counter moves on here, before the routing id is computed from it. The first request gets
    // id 1 and routing id 902, so the two cannot be mistaken for each other in a frame.
    MessageId rid = MessageId::uint(next_rid_++);
    // The recorder is taken from sender_ at this moment, so a test that swaps sender_ must do so
    // before building the arguments. Each request gets its own open claim, but its finished
    // notices go to the common channel.
    return HandlerArgs{
        .factory =
            [this, body] {
              // Counted so that a test can show that a request failed before its op was made.
              ops_made_.fetch_add(1);
              return ops::OpPtr(std::make_unique<ScriptOp>(body));
            },
        .cap_urn = std::string(cap),
        .request_id = rid,
        .routing_id = MessageId::uint(900 + next_rid_),
        .sender = sender_,
        .input = InputPackage(std::move(input_rx)),
        .peer = nullptr,
        .manifest = manifest_,
        .max_chunk = 1024,
        .max_frame = std::nullopt,
        .initial_credit = 16,
        .credit_router = router_,
        .live_policy = live_policy_,
        .claim = TerminalClaim::open(),
        .finished = finished_tx_,
    };
  }

  // Runs one request to its end and returns its frames as lines.
  std::vector<std::string> run(std::string_view cap, Body body) {
    HandlerArgs args = args_for(cap, std::move(body));
    // Read before the arguments are moved into spawn_handler.
    MessageId rid = args.request_id;
    HandlerTask task = spawn_handler(pool_, std::move(args));
    // Waiting for the notice comes first, because the frames are complete only then. Comparing the
    // id also catches a notice left over from another request.
    EXPECT_EQ(next_finished(), rid);
    EXPECT_TRUE(task.wait_for(kWaitLimit));
    // The recorder keeps adding up frames, so a test that calls run() in a loop installs a new one
    // for each round.
    return lines();
  }

  // Empty when no notice came in time, which then fails the comparison with the expected id.
  std::optional<MessageId> next_finished() {
    common::RecvResult<MessageId> got = finished_rx_.recv_for(kWaitLimit);
    return got.item;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Frame& f : sender_->frames()) out.push_back(line_of(f));
    return out;
  }

  // Returns the last END or ERR and does not notice an earlier one; tests that must prove there is
  // exactly one count the frames themselves.
  std::optional<Frame> terminal() const {
    std::optional<Frame> found;
    for (const Frame& f : sender_->frames()) {
      if (f.frame_type == FrameType::End || f.frame_type == FrameType::Err) found = f;
    }
    return found;
  }

  std::shared_ptr<RecordingFrameSender> sender_ = std::make_shared<RecordingFrameSender>();
  std::shared_ptr<const CapManifest> manifest_ = test_manifest();
  std::shared_ptr<LivePolicy> live_policy_ = std::make_shared<LivePolicy>();
  // Running handlers take their credit through this router, so closing a request here reaches an
  // op that is blocked on credit.
  CreditRouter router_;
  std::atomic<int> ops_made_{0};
  uint64_t next_rid_ = 1;
  // One sender for each request built, with the newest at the back.
  std::vector<common::Sender<StreamResult>> input_senders_;
  // Starts with the sender of a throwaway channel. The initializer of finished_rx_ replaces it
  // with the real one, so this member must stay declared before finished_rx_.
  common::Sender<MessageId> finished_tx_ = common::make_channel<MessageId>().first;
  // Creates the channel that is really used and stores its sending end in the member above, so
  // that both ends belong together.
  common::Receiver<MessageId> finished_rx_ = [this] {
    auto [tx, rx] = common::make_channel<MessageId>();
    finished_tx_ = std::move(tx);
    return std::move(rx);
  }();
  // Last, so that it is shut down (waiting for every task) first.
  common::CachedThreadPool pool_;
};

// ---- Which outputs a handler opens and closes ----

TEST_F(HandlerTaskTest, OutputClosingRules) {
  // Opens the main output as a plain stream, not a sequence, and writes one short item, which
  // appears as a single CHUNK. It leaves the closing to whoever calls it.
  auto write_main = [](Request& r) -> OpResult {
    if (auto s = r.outputs.primary.stream.start(false, std::nullopt); !s.ok())
      return fail(s.error());
    return r.outputs.primary.stream.emit_cbor(CborValue::text("done")).ok()
               ? OpResult{}
               : common::err(ops::OpError::execution_failed("emit"));
  };
  struct Case {
    const char* name;
    std::string_view cap;
    Body body;
    std::vector<std::string> want;
  };
  // The expected lines give the full frame order, so an extra or misplaced frame fails a case as
  // surely as a missing one.
  const Case cases[] = {
      {"unused main output is still sent, empty",
       kRecord,
       succeed,
       {"START media:record", "STREAM_END", "END"}},
      {"void output is not opened", kVoid, succeed, {"END"}},
      {"optional main output stays unopened", kOptional, succeed, {"END"}},
      {"cap absent from the manifest: main output typed by the cap URN",
       kUnlisted,
       succeed,
       {"START media:summary", "STREAM_END", "END"}},
      {"required other output is sent empty, optional one never appears",
       kThreeOutputs,
       succeed,
       {"START media:record", "STREAM_END", "START media:text output=media:echo seq", "STREAM_END",
        "END"}},
      {"a started stream is closed by the handler",
       kRecord,
       write_main,
       {"START media:record", "CHUNK", "STREAM_END", "END"}},
      {"a stream the op closed is not closed again",
       kRecord,
       [&](Request& r) -> OpResult {
         // A failed write is passed on, so that the case cannot go on to report success.
         if (auto s = write_main(r); !s.ok()) return s;
         (void)r.outputs.primary.stream.close();
         return {};
       },
       {"START media:record", "CHUNK", "STREAM_END", "END"}},
      {"an optional other output the op used is closed in order",
       kThreeOutputs,
       [](Request& r) -> OpResult {
         // The others list leaves out the main output, so index 0 is media:log, the second output
         // of the cap. Its START comes before that of media:record because the op uses it first;
         // the unused main output is opened only after the op has returned.
         const OutputStream& log = r.outputs.others.at(0).stream;
         if (auto s = log.start(false, std::nullopt); !s.ok()) return fail(s.error());
         if (auto s = log.emit_cbor(CborValue::text("line")); !s.ok()) return fail(s.error());
         return {};
       },
       {"START media:log output=media:log", "CHUNK", "START media:record", "STREAM_END",
        "STREAM_END", "START media:text output=media:echo seq", "STREAM_END", "END"}},
      {"failure closes nothing",
       kThreeOutputs,
       [&](Request& r) -> OpResult {
         (void)write_main(r);
         // Failing after a good write shows that the stream already started gets no STREAM_END,
         // and that the required media:echo output is not opened either.
         return common::err(ops::OpError::execution_failed("late"));
       },
       {"START media:record", "CHUNK", "ERR HANDLER_ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps the frames of the previous one out of the comparison.
    sender_ = std::make_shared<RecordingFrameSender>();
    EXPECT_EQ(run(c.cap, c.body), c.want);
  }
}

// Uses the cap with three outputs and an op that writes nothing, so two streams are opened by the
// handler itself and both must come before the END.
TEST_F(HandlerTaskTest, EndCarriesExitCodeProgressAndRoutingIdAfterEveryStreamFrame) {
  HandlerArgs args = args_for(kThreeOutputs, succeed);
  MessageId rid = args.request_id;
  std::optional<MessageId> routing = args.routing_id;
  spawn_handler(pool_, std::move(args));
  // The task handle is dropped here; the notice alone tells that the request is over.
  ASSERT_EQ(next_finished(), rid);

  // The finished notice comes after the terminal frame was handed on.
  std::vector<Frame> frames = sender_->frames();
  ASSERT_FALSE(frames.empty());
  const Frame& end = frames.back();
  ASSERT_EQ(end.frame_type, FrameType::End);
  EXPECT_EQ(end.id, rid);
  EXPECT_EQ(end.routing_id, routing);
  EXPECT_FALSE(end.payload.has_value());
  // The null check must stop the test, since the next line follows the pointer.
  ASSERT_NE(end.meta_value("exit_code"), nullptr);
  EXPECT_EQ(end.meta_value("exit_code")->as_integer()->to_u64(), 0u);
  ASSERT_NE(end.meta_value("progress"), nullptr);
  EXPECT_EQ(end.meta_value("progress")->as_float(), 1.0);

  // Every stream frame has the request's ids; each stream its own fresh id.
  std::set<std::string> stream_ids;
  // The END is in this list too, so its ids are checked along with those of the stream frames.
  for (const Frame& f : frames) {
    EXPECT_EQ(f.id, rid);
    EXPECT_EQ(f.routing_id, routing);
    if (f.frame_type == FrameType::StreamStart) {
      ASSERT_TRUE(f.stream_id.has_value());
      // A UUID in text form has 32 hex digits and 4 hyphens. The version digit opens the third
      // group, at index 8 + 1 + 4 + 1 = 14.
      EXPECT_EQ(f.stream_id->size(), 36u);
      EXPECT_EQ(f.stream_id->at(14), '4') << "version 4 UUID: " << *f.stream_id;
      stream_ids.insert(*f.stream_id);
    }
  }
  // The main output and media:echo. The optional media:log was not used, so it has no stream here.
  EXPECT_EQ(stream_ids.size(), 2u);
}

// The op copies what it sees into local variables, and the test reads them only after the finished
// notice, when the op has returned.
TEST_F(HandlerTaskTest, OpGetsItsRequestWithTheGivenInputAndTheSharedPolicy) {
  std::shared_ptr<LivePolicy> seen_policy;
  std::vector<std::string> stream_ids;
  std::optional<std::string> first_input;
  std::string second_take;
  input_senders_.clear();
  HandlerArgs args = args_for(kThreeOutputs, [&](Request& r) -> OpResult {
    seen_policy = r.live_policy;
    // Stream ids can be read before a stream is started, so outputs that are never written have
    // one as well.
    stream_ids.push_back(r.outputs.primary.stream.stream_id());
    for (const ResponseOutput& o : r.outputs.others) stream_ids.push_back(o.stream.stream_id());
    auto input = r.take_input();
    if (!input.ok()) return fail(input.error());
    std::optional<StreamResult> item = input->recv();
    if (item && !item->ok()) first_input = item->error().to_string();
    // The input can be taken once; the second attempt must give an error, not an empty input.
    auto again = r.take_input();
    second_take = again.ok() ? "taken twice" : again.error().to_string();
    return {};
  });
  // Queued before the handler starts, so the op's recv() finds an item at once. An error item
  // serves as the marker, because its text is easy to recognise on the other side.
  input_senders_.back().send(common::err(StreamError::decode("marker")));
  // Dropping the last sender closes the input after that one item.
  input_senders_.clear();
  MessageId rid = args.request_id;
  spawn_handler(pool_, std::move(args));
  ASSERT_EQ(next_finished(), rid);

  EXPECT_EQ(seen_policy, live_policy_);
  EXPECT_EQ(first_input, "CBOR decode error: marker");
  EXPECT_EQ(second_take, "Handler error: Input already consumed");
  // All three outputs of the cap are counted, including the optional one that would not be opened.
  ASSERT_EQ(stream_ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(stream_ids.begin(), stream_ids.end()).size(), 3u);
}

// ---- How failures become ERR frames ----

TEST_F(HandlerTaskTest, ErrorToErrTable) {
  const std::string urn = "media:model-spec";
  struct Case {
    const char* name;
    std::string_view cap;
    ops::OpError error;
    const char* code;
    AttributionClass cls;
    std::string message;
    std::optional<std::string> arg_urn;
  };
  // The display text of a remote error is its code, a colon with a space, and its message. An
  // empty code with "refused" therefore gives ": refused", and "DENIED" with a blank message of a
  // space and a tab gives "DENIED:" followed by two spaces and a tab.
  const Case cases[] = {
      {"classified keeps its code, class and argument", kRecord,
       ops::OpError::classified("INPUT_REQUIRED", AttributionClass::Input, "no model given", urn),
       "INPUT_REQUIRED", AttributionClass::Input, "no model given", urn},
      {"failure sends its reason", kRecord,
       ops::OpError::failure(ops::Failure{"shown", "DISK_FULL", "no space left", std::nullopt,
                                          AttributionClass::Resource}),
       "DISK_FULL", AttributionClass::Resource, "no space left", std::nullopt},
      {"plain error", kRecord, ops::OpError::execution_failed("boom"), "HANDLER_ERROR",
       AttributionClass::Internal, "Handler error: Op execution failed: boom", std::nullopt},
      {"context error", kVoid, ops::OpError::context("gone"), "HANDLER_ERROR",
       AttributionClass::Internal, "Handler error: Context error: gone", std::nullopt},
      {"remote error passed up keeps the remote fields", kRecord,
       ops::OpError(RuntimeError::stream(
           StreamError::remote("UPSTREAM", AttributionClass::Environment, "peer down", urn))),
       "UPSTREAM", AttributionClass::Environment, "peer down", urn},
      {"input stream failure", kRecord,
       ops::OpError(RuntimeError::stream(StreamError::abandoned())), "HANDLER_ERROR",
       AttributionClass::Internal,
       "Handler error: Op execution failed: Stream error: the frames stopped before their END: ",
       std::nullopt},
      // An ERR from the host or a peer with a blank code or message cannot be
      // passed on as it came: the default code and the display text go instead.
      {"remote error with an empty code", kRecord,
       ops::OpError(RuntimeError::stream(
           StreamError::remote("", AttributionClass::User, "refused", std::nullopt))),
       "HANDLER_ERROR", AttributionClass::Internal, ": refused", std::nullopt},
      {"remote error with a white-space message", kRecord,
       ops::OpError(
           RuntimeError::stream(StreamError::remote("DENIED", AttributionClass::User, " \t", urn))),
       "HANDLER_ERROR", AttributionClass::Internal, "DENIED:  \t", std::nullopt},
      {"classified with both blank", kRecord,
       ops::OpError::classified("", AttributionClass::Input, ""), "HANDLER_ERROR",
       AttributionClass::Internal, ": ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = std::make_shared<RecordingFrameSender>();
    // The body captures this copy by value, so it does not depend on the loop variable while it
    // runs on the pool.
    ops::OpError error = c.error;
    run(c.cap, [error](Request&) -> OpResult { return common::err(error); });
    std::optional<Frame> err = terminal();
    ASSERT_TRUE(err.has_value());
    ASSERT_EQ(err->frame_type, FrameType::Err);
    EXPECT_EQ(err->error_code(), c.code);
    EXPECT_EQ(err->attribution_class().value(), c.cls);
    if (c.message.ends_with("END: ")) {  // the rest names the cause, not fixed here
      // rfind with position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(err->error_message()->rfind(c.message, 0), 0u) << *err->error_message();
    } else {
      EXPECT_EQ(err->error_message(), c.message);
    }
    // When the default code is used, the argument goes too: the DENIED case supplies a URN and
    // still expects none.
    EXPECT_EQ(err->attribution_arg_urn().value(), c.arg_urn);
    // An ERR takes the place of the END; a request does not get both.
    EXPECT_EQ(sender_->count(FrameType::End), 0u);
  }
}

TEST_F(HandlerTaskTest, OutputsThatCannotBeBuiltFailTheRequestWithoutMakingTheOp) {
  struct Case {
    std::string_view cap;
    const char* message_prefix;
  };
  // The first URN fails to parse. The second gets past parsing and fails later, when its effect is
  // applied to the declared input. Only the start of each message is compared.
  const Case cases[] = {
      {"cap:in=", "Cap URN parse error: 'cap:in=': "},
      {"cap:?effect;in=media:text;op=guess",
       "Handler error: response media derivation: cap 'cap:?effect;in=media:text;op=guess' effect "
       "could not be applied to its declared input: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cap));
    sender_ = std::make_shared<RecordingFrameSender>();
    // The ERR is the sole frame, so no stream was opened before the failure was found.
    EXPECT_EQ(run(c.cap, succeed), (std::vector<std::string>{"ERR HANDLER_ERROR"}));
    std::optional<Frame> err = terminal();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->error_message()->rfind(c.message_prefix, 0), 0u) << *err->error_message();
    EXPECT_EQ(err->attribution_class().value(), AttributionClass::Internal);
  }
  // Checked after the loop, so it covers both cases.
  EXPECT_EQ(ops_made_.load(), 0);
}

// The op has to pass the write error on to fail the request. The expected frames hold the START
// but no CHUNK, so no part of the item was sent, and no STREAM_END, because a failed op closes
// nothing.
TEST_F(HandlerTaskTest, AnItemTooLargeForTheFrameLimitFailsTheRequest) {
  HandlerArgs args = args_for(kRecord, [](Request& r) -> OpResult {
    const OutputStream& out = r.outputs.primary.stream;
    if (auto s = out.start(false, std::nullopt); !s.ok()) return fail(s.error());
    // The array holds one byte string of 4096 bytes, four times the frame limit of 1024 set below.
    auto big =
        out.emit_cbor(CborValue::array(std::vector<CborValue>{CborValue::bytes(Bytes(4096, 1))}));
    if (!big.ok()) return fail(big.error());
    return {};
  });
  // Set after args_for(), which leaves the limit empty for the other tests.
  args.max_frame = 1024;
  MessageId rid = args.request_id;
  spawn_handler(pool_, std::move(args));
  ASSERT_EQ(next_finished(), rid);
  EXPECT_EQ(lines(), (std::vector<std::string>{"START media:record", "ERR HANDLER_ERROR"}));
}

// ---- The terminal claim ----

TEST_F(HandlerTaskTest, CancelWinningTheClaimSilencesTheHandler) {
  // Holds the op inside perform() so that the cancel is sure to come while the handler is running
  // and has not yet claimed the end.
  OpLatch latch;
  bool released = false;
  HandlerArgs args = args_for(kRecord, [&](Request& r) -> OpResult {
    (void)r.outputs.primary.stream.start(false, std::nullopt);
    // Kept so that the test can tell a real release from a wait that ran out.
    released = latch.arrive_and_wait();
    return {};
  });
  MessageId rid = args.request_id;
  std::optional<MessageId> routing = args.routing_id;
  // The copy shares its state with the claim moved into the task, which is what lets the test take
  // part in the decision.
  TerminalClaim claim = args.claim;
  HandlerTask task = spawn_handler(pool_, std::move(args));
  // From here on the op is known to be inside its body, with the main stream already started.
  ASSERT_TRUE(latch.wait_arrived());

  // The routing loop's side of a CANCEL for a running request.
  ASSERT_TRUE(claim.for_cancel());
  EXPECT_FALSE(claim.for_cancel()) << "a claim is taken once";
  // Winning the claim does not stop the op; the task goes on until the body returns.
  EXPECT_FALSE(task.is_finished());
  latch.release();

  ASSERT_EQ(next_finished(), rid);
  ASSERT_TRUE(task.wait_for(kWaitLimit));
  EXPECT_TRUE(released);
  EXPECT_EQ(claim.holder(), TerminalClaim::Holder::kCancel);
  // The op succeeded, so its outputs were closed, but no END followed.
  EXPECT_EQ(lines(), (std::vector<std::string>{"START media:record", "STREAM_END"}));

  // After the finished notice the routing loop ends the request itself.
  CancelReason reason{std::nullopt, std::nullopt, false, std::nullopt};
  // Sent through the same recorder, so the count below would reveal an END or ERR from the handler
  // beside this frame.
  ASSERT_TRUE(sender_->send(cancel_err_frame(rid, routing, reason, CancelledWhile::kRunning)).ok());
  std::vector<Frame> terminals;
  for (const Frame& f : sender_->frames()) {
    if (f.frame_type == FrameType::End || f.frame_type == FrameType::Err) terminals.push_back(f);
  }
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].error_code(), "CANCELLED");
  EXPECT_EQ(terminals[0].error_message(), "Request cancelled");
  EXPECT_EQ(terminals[0].routing_id, routing);
}

// A claim alone does not wake an op that is blocked on credit, so the cancel must also close the
// request's gates through the router.
TEST_F(HandlerTaskTest, CancelClosingTheCreditGatesEndsAnOpWaitingForCredit) {
  std::string op_error;
  HandlerArgs args = args_for(kRecord, [&](Request& r) -> OpResult {
    const OutputStream& out = r.outputs.primary.stream;
    if (auto s = out.start(false, std::nullopt); !s.ok()) return fail(s.error());
    auto sent = out.emit_cbor(CborValue::text("waits for credit that never comes"));
    if (!sent.ok()) {
      op_error = sent.error().to_string();
      return fail(sent.error());
    }
    return {};
  });
  // With no credit the START still goes out, but the first chunk has to wait.
  args.initial_credit = 0;
  MessageId rid = args.request_id;
  TerminalClaim claim = args.claim;
  HandlerTask task = spawn_handler(pool_, std::move(args));
  // Waits until the stream has started, so that the op is at or just before its blocking write.
  ASSERT_TRUE(eventually([&] { return sender_->count(FrameType::StreamStart) == 1; }));
  // A short wait that is expected to run out, unlike the waits with the long limit.
  EXPECT_FALSE(task.wait_for(50ms)) << "the op waits for credit";

  // The claim must be taken before the gates are closed. In the other order the op could wake up,
  // fail and let the handler claim the end first, and its ERR would be sent.
  ASSERT_TRUE(claim.for_cancel());
  router_.close_request(rid, cancel_code(CancelReason{}));

  ASSERT_EQ(next_finished(), rid);
  EXPECT_EQ(op_error, "Handler error: credit gate closed: CANCELLED");
  EXPECT_EQ(lines(), (std::vector<std::string>{"START media:record"}))
      << "the failed op's ERR is not sent: the cancel owns the terminal frame";
}

// The opposite order to the tests above: the handler has finished with the claim before the cancel
// asks for it.
TEST_F(HandlerTaskTest, CancelAfterTheHandlerClaimedIsLost) {
  HandlerArgs args = args_for(kVoid, succeed);
  TerminalClaim claim = args.claim;
  EXPECT_EQ(claim.holder(), TerminalClaim::Holder::kOpen);
  MessageId rid = args.request_id;
  spawn_handler(pool_, std::move(args));
  ASSERT_EQ(next_finished(), rid);
  EXPECT_EQ(claim.holder(), TerminalClaim::Holder::kHandler);
  // A refused cancel changes nothing, so the END remains the one terminal frame.
  EXPECT_FALSE(claim.for_cancel());
  EXPECT_EQ(lines(), (std::vector<std::string>{"END"}));
}

// Each request must end in one of two ways: an END from the handler, or a cancel that won the
// claim and so silenced it. The ops spin on a flag so that many of them finish while the cancels
// are still being made.
TEST_F(HandlerTaskTest, RacingCancelsLeaveExactlyOneTerminalPerRequest) {
  constexpr int kRequests = 200;
  std::vector<TerminalClaim> claims;
  std::vector<MessageId> rids;
  std::atomic<bool> go{false};
  for (int i = 0; i < kRequests; ++i) {
    HandlerArgs args = args_for(kVoid, [&go](Request&) -> OpResult {
      // The deadline lets the op return even if the flag is not set, so the pool can still shut
      // down.
      auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
      while (!go.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50us);
      }
      return {};
    });
    claims.push_back(args.claim);
    rids.push_back(args.request_id);
    spawn_handler(pool_, std::move(args));
  }
  // Written by the canceller thread alone and read after join(), so the packed bits of
  // vector<bool> need no lock.
  std::vector<bool> cancel_won(kRequests);
  std::thread canceller([&] {
    for (int i = 0; i < kRequests; ++i) {
      // Opens the flag at index 200 / 4 = 50. Cancels 0 to 49 meet ops that are still held back,
      // while the remaining 150 race with handlers that are finishing.
      if (i == kRequests / 4) go.store(true);
      cancel_won[i] = claims[i].for_cancel();
    }
  });
  canceller.join();
  go.store(true);
  // Takes one notice for each request, in whatever order they arrive; after that no handler has a
  // frame left to send.
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(next_finished().has_value());

  std::unordered_map<MessageId, int> handler_terminals;
  for (const Frame& f : sender_->frames()) {
    // Counting END is enough, because this op does not fail.
    if (f.frame_type == FrameType::End) ++handler_terminals[f.id];
  }
  int cancels = 0;
  for (int i = 0; i < kRequests; ++i) {
    int sent = handler_terminals.count(rids[i]) ? handler_terminals[rids[i]] : 0;
    // A sum of 0 would be a request left without an end, and 2 would be one ended by both sides.
    EXPECT_EQ(sent + (cancel_won[i] ? 1 : 0), 1) << "request " << i;
    cancels += cancel_won[i] ? 1 : 0;
  }
  // Guards against a run in which the handlers won every claim, which would leave the cancel path
  // untested.
  EXPECT_GT(cancels, 0) << "some cancels came before their handler finished";
}

TEST_F(HandlerTaskTest, PoolThatCannotRunTheHandlerFailsTheRequestAtOnce) {
  // Shut down before the request is made, so the pool has to refuse the work.
  pool_.shutdown();
  HandlerArgs args = args_for(kRecord, succeed);
  MessageId rid = args.request_id;
  HandlerTask task = spawn_handler(pool_, std::move(args));
  // Checked without waiting: the failure is settled before spawn_handler returns, and the handle
  // it gives back is already finished.
  EXPECT_TRUE(task.is_finished());
  // The notice is sent on this path too, so whoever waits for the request does not hang.
  EXPECT_EQ(next_finished(), rid);
  EXPECT_EQ(ops_made_.load(), 0);
  std::optional<Frame> err = terminal();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERR HANDLER_ERROR"}));
  EXPECT_EQ(err->error_message(), "Handler error: no thread could be started to run the handler");
}

}  // namespace
}  // namespace trevik::cartridge_runtime
