// The test host against the fake cartridge (and a few shell one-liners): a good
// exchange passes with no violation, and each way of breaking the protocol is
// caught and named.
#include "support/test_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace test_support {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::Limits;
using trevik::MessageId;

const char kCap[] = "cap:op=echo";

// Returns null after recording the failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers must check the pointer before using it.
std::unique_ptr<TestHost> start(ChildSpec spec) {
  auto host = TestHost::start(spec);
  if (!host.ok()) {
    ADD_FAILURE() << host.error();
    return nullptr;
  }
  return std::move(host).value();
}

// The mode is the fake's only argument and selects how it behaves; "good" keeps to the protocol.
std::unique_ptr<TestHost> start_fake(const std::string& mode = "good") {
  return start(ChildSpec{.path = FAKE_CARTRIDGE_PATH, .args = {mode}, .env = {}});
}

// Changes the credit alone; the other three limits stay at the host's default offer.
Limits offer_with_credit(uint64_t initial_credit) {
  Limits offer = TestHost::kDefaultOffer;
  offer.initial_credit = initial_credit;
  return offer;
}

trevik::CancelReason reason_with_message(std::string message) {
  trevik::CancelReason reason;
  reason.message = std::move(message);
  return reason;
}

// The values 0 to n-1. Each travels as one CHUNK, so n is also the credit that the stream uses up
// in each direction.
std::vector<CborValue> counting(uint64_t n) {
  std::vector<CborValue> values;
  for (uint64_t i = 0; i < n; ++i) values.push_back(CborValue::uint(i));
  return values;
}

TEST(TestHost, GoodExchangeEchoesEveryArgumentWithoutViolations) {
  auto host = start_fake();
  ASSERT_TRUE(host);
  auto limits = host->hello(offer_with_credit(64));
  ASSERT_TRUE(limits.ok()) << limits.error();
  // The cartridge negotiates down to its own values.
  EXPECT_EQ(limits->initial_credit, 32u);
  EXPECT_EQ(limits->max_frame, 3'670'016u);
  ASSERT_TRUE(host->cartridge_hello());
  EXPECT_NE(host->cartridge_hello()->meta_value("manifest"), nullptr);

  ASSERT_TRUE(host->send_policy(trevik::NetworkPolicy::Offline).ok());
  // Streams of different lengths and value types, null among them, show that chunk indexes start
  // again for each stream and that values come back unchanged.
  const std::vector<Argument> args = {
      {"media:text", {CborValue::text("a"), CborValue::text("bc")}},
      {"media:numbers", {CborValue::sint(-5), CborValue::bytes({1, 2, 3}), CborValue::null()}},
  };
  auto id = host->request(kCap, args);
  ASSERT_TRUE(id.ok()) << id.error();

  Response response = host->collect(*id);
  // collect() also returns when its time runs out, so the END has to be checked before the streams
  // are compared.
  ASSERT_TRUE(response.end) << host->stderr_text();
  EXPECT_FALSE(response.err);
  ASSERT_EQ(response.streams.size(), 2u);
  // Pairing by position works because response streams are kept in STREAM_START order and the fake
  // echoes the arguments in the order sent.
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(response.streams[i].media_urn, args[i].media_urn);
    EXPECT_EQ(response.streams[i].values, args[i].values);
    EXPECT_TRUE(response.streams[i].ended);
  }

  auto beat = host->heartbeat();
  ASSERT_TRUE(beat.ok()) << beat.error();
  // heartbeat() also succeeds when the answer is an ERR, so the frame type needs its own check.
  EXPECT_EQ(beat->frame_type, FrameType::Heartbeat);

  auto exit = host->finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host->stderr_text();
  EXPECT_THAT(host->stderr_text(), HasSubstr("fake cartridge: good"));
  // Taken after finish(), which adds a violation for a request left without END or ERR. Taking
  // them also leaves nothing for the destructor to report.
  EXPECT_THAT(host->take_violations(), IsEmpty());
}

TEST(TestHost, StreamsLongerThanTheCreditFlowBothWays) {
  // 50 values through a window of 4: the host waits for the cartridge's grants
  // on its argument stream and grants the echo stream more as it arrives.
  auto host = start_fake();
  ASSERT_TRUE(host);
  // With a window of 4 the host grants again once a stream is down to 2, bringing it back to 4, so
  // 50 values need many rounds of grants.
  ASSERT_TRUE(host->hello(offer_with_credit(4)).ok());
  ASSERT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
  const MessageId routing = MessageId::uint(4242);
  auto id = host->request(kCap, {{"media:n", counting(50)}}, routing);
  ASSERT_TRUE(id.ok()) << id.error();

  Response response = host->collect(*id);
  ASSERT_TRUE(response.end);
  ASSERT_EQ(response.streams.size(), 1u);
  EXPECT_EQ(response.streams[0].values, counting(50));
  // The routing id is part of the flow: a frame without it would count as belonging to another
  // flow, with its own sequence numbers.
  for (const Frame& f : response.frames) EXPECT_EQ(f.routing_id, routing) << describe(f);
  // Negative would mean that the cartridge had sent more than it was granted.
  EXPECT_GE(*host->credit(*id, response.streams[0].stream_id), 0);
  // The fake holds the host to the same rules: exit 0 says the host's own
  // frames were numbered, indexed, checksummed and within credit.
  auto exit = host->finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host->stderr_text();
  EXPECT_THAT(host->take_violations(), IsEmpty());
}

TEST(TestHost, ManualCreditHoldsTheCartridgeBack) {
  auto host = start_fake();
  ASSERT_TRUE(host);
  // Left on, the host would top the stream up after the first value, when the balance of 2 falls
  // to half, and the cartridge would never be held back.
  host->set_auto_credit(false);
  ASSERT_TRUE(host->hello(offer_with_credit(2)).ok());
  ASSERT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
  // The third value needs a grant from the cartridge before request() can return. Turning auto
  // credit off affects only the cartridge's output streams, not this one.
  auto id = host->request(kCap, {{"media:n", counting(3)}});
  ASSERT_TRUE(id.ok()) << id.error();

  // A cartridge within its credit sends two values and waits.
  ASSERT_TRUE(host->wait_until([&] {
    // A zero timeout makes collect() a snapshot of what has arrived; the waiting is left to
    // wait_until().
    Response r = host->collect(*id, Millis{0});
    return !r.streams.empty() && r.streams[0].values.size() == 2;
  }));
  Response partial = host->collect(*id, Millis{0});
  const std::string stream_id = partial.streams[0].stream_id;
  // Two granted at the start and two spent.
  EXPECT_EQ(host->credit(*id, stream_id), 0);
  EXPECT_FALSE(partial.complete());

  ASSERT_TRUE(host->grant(*id, stream_id, 1).ok());
  Response response = host->collect(*id);
  ASSERT_TRUE(response.end);
  EXPECT_EQ(response.streams[0].values, counting(3));
  // The single credit granted went to the third value, so the balance is back at 0.
  EXPECT_EQ(host->credit(*id, stream_id), 0);
  auto exit = host->finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host->stderr_text();
  EXPECT_THAT(host->take_violations(), IsEmpty());
}

// One mode of the fake and a part of the one violation it must lead to.
struct Misbehaviour {
  const char* mode;
  const char* violation;
};

class TestHostCatches : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(TestHostCatches, EachBrokenRuleOnce) {
  auto host = start_fake(GetParam().mode);
  ASSERT_TRUE(host);
  // With manual credit nothing is granted in flight, so a cartridge that
  // overspends cannot hide behind grants it had not received yet.
  host->set_auto_credit(false);
  ASSERT_TRUE(host->hello(offer_with_credit(2)).ok());
  ASSERT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
  // Two values fit the window of 2, so nothing but the chosen fault can be recorded. Overspending
  // takes a third value, which brings the balance to -1. The std::string makes this a comparison
  // of text instead of pointers.
  auto id = host->request(
      kCap, {{"media:n", counting(GetParam().mode == std::string("overspend") ? 3 : 2)}});
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(host->collect(*id).end);
  // collect() stops at the first END, so a second END may still be in the pipe. finish() reads the
  // output to its end, which makes sure that it is seen.
  ASSERT_TRUE(host->finish());

  std::vector<std::string> violations = host->take_violations();
  // Exactly one: a single fault must not set off further violations in the frames after it.
  ASSERT_EQ(violations.size(), 1u) << ::testing::PrintToString(violations);
  EXPECT_THAT(violations[0], HasSubstr(GetParam().violation));
}

// The "double-end" text expects a Uuid because request() makes up a UUID for each request. Hyphens
// become underscores since gtest does not accept them in test names: "bad-seq" runs as "bad_seq".
INSTANTIATE_TEST_SUITE_P(FakeCartridge, TestHostCatches,
                         ::testing::Values(Misbehaviour{"bad-seq", "seq 2, expected 1"},
                                           Misbehaviour{"double-end", "End seq=0 of Uuid("},
                                           Misbehaviour{"bad-checksum", "payload's FNV-1a 64 is"},
                                           Misbehaviour{"skip-index", "chunk index 1, expected 0"},
                                           Misbehaviour{"overspend",
                                                        "overspends credit (balance -1)"}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(TestHost, ViolationsNotTakenFailTheTestWithTheChildsStderr) {
  // The host must be destroyed inside this block, because its destructor reports the violations
  // still held and the macro sees only failures raised here. Plain ifs replace ASSERT, whose fatal
  // failures would not match the single non-fatal one expected.
  EXPECT_NONFATAL_FAILURE(
      {
        auto host = start_fake("double-end");
        if (host && host->hello().ok() && host->send_policy(trevik::NetworkPolicy::Full).ok()) {
          auto id = host->request(kCap, {{"media:n", counting(1)}});
          if (id.ok()) host->collect(*id);
          host->finish();
        }
      },
      "arrived after its flow's END or ERR\nits standard error:\nfake cartridge: double-end");
}

TEST(TestHost, ARequestLeftWithoutEndIsAViolation) {
  auto host = start_fake();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->hello().ok());
  ASSERT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
  // The fake answers only once the request's input has ended; it never does.
  auto id = host->send_req(kCap);
  ASSERT_TRUE(id.ok()) << id.error();
  // Closing the input lets the fake shut down normally, so the exit status is 0 and only the
  // host's own check at the end notices the unanswered request.
  auto exit = host->finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << *exit;
  EXPECT_THAT(host->take_violations(), ElementsAre(HasSubstr("ended with neither END nor ERR")));
}

TEST(TestHost, ArgumentChunksWaitForTheCartridgesCredit) {
  auto host = start_fake("withhold");
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->hello(offer_with_credit(2)).ok());
  ASSERT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
  auto id = host->send_req(kCap);
  ASSERT_TRUE(id.ok()) << id.error();
  // Two values go out on the initial credit of 2. The third waits for a grant that this mode never
  // sends, so the short timeout decides how long the test takes.
  auto sent = host->send_argument(*id, {"media:n", counting(3)}, Millis{300});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "no credit from the cartridge for stream arg-0");
  // Exit 0: the fake saw no CHUNK beyond the two its window allowed.
  auto exit = host->finish();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host->stderr_text();
  // No END was ever sent for the request, so it stays unanswered and finish() records that as the
  // only violation.
  EXPECT_THAT(host->take_violations(), ElementsAre(HasSubstr("neither END nor ERR")));
}

TEST(TestHost, CancelGetsTheRequestsErr) {
  auto host = start_fake();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->hello().ok());
  ASSERT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
  auto id = host->send_req(kCap);
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(host->send_argument(*id, {"media:n", counting(1)}).ok());
  // The request's input is still open, and the fake answers a request only once its input has
  // ended, so the ERR below can only come from the cancel.
  ASSERT_TRUE(host->cancel(*id, reason_with_message("enough")).ok());

  Response response = host->collect(*id);
  ASSERT_TRUE(response.err);
  EXPECT_EQ(response.err->error_code(), "CANCELLED");
  EXPECT_EQ(response.err->error_message(), "Request cancelled: enough");
  ASSERT_TRUE(host->finish());
  // An ERR completes a request as well as an END does, so finish() has nothing to add.
  EXPECT_THAT(host->take_violations(), IsEmpty());
}

TEST(TestHost, FramesBeforeHelloEndTheChildWithItsReason) {
  auto host = start_fake();
  ASSERT_TRUE(host);
  auto id = host->send_req(kCap);
  // Success means only that the frame was written to the pipe; the child's refusal shows up later,
  // in its exit code and standard error.
  ASSERT_TRUE(id.ok()) << id.error();
  auto exit = host->wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(1)) << *exit;
  EXPECT_THAT(host->stderr_text(), HasSubstr("Handshake failed: expected HELLO, got Req"));
  // The child has gone: a HELLO now cannot be answered, and says so at once.
  auto hello = host->hello();
  ASSERT_FALSE(hello.ok());
  // Drops whatever this broken exchange recorded; the destructor would otherwise turn it into test
  // failures.
  host->take_violations();
}

TEST(TestHost, ChildEnvironmentArgumentsStderrAndExitCode) {
  // With sh -c, the first argument after the script becomes $0, which is how "arg" gets into the
  // output. The format has no newline, so the standard error can be compared exactly.
  auto host = start(ChildSpec{.path = "/bin/sh",
                              .args = {"-c", "printf '%s %s' \"$PROBE\" \"$0\" >&2; exit 3", "arg"},
                              .env = {"PROBE=set-by-test"}});
  ASSERT_TRUE(host);
  auto exit = host->finish();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ExitStatus{.code = 3, .signal = 0}));
  EXPECT_EQ(host->stderr_text(), "set-by-test arg");

  // A program that cannot be started is an error from start() itself, not a host whose child exits
  // at once.
  auto missing =
      TestHost::start(ChildSpec{.path = "/nonexistent/cartridge", .args = {}, .env = {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("spawn /nonexistent/cartridge"));
}

TEST(TestHost, ASilentChildTimesOut) {
  auto host = start(ChildSpec{.path = "/bin/sleep", .args = {"60"}, .env = {}});
  ASSERT_TRUE(host);
  auto hello = host->hello(TestHost::kDefaultOffer, Millis{200});
  ASSERT_FALSE(hello.ok());
  EXPECT_THAT(hello.error(), HasSubstr("no HELLO"));
  // Nothing has arrived, so this waits out its 50 ms and returns empty instead of blocking.
  EXPECT_FALSE(host->next_frame(Millis{50}));
  // A child ended by a signal has no exit code, which shows as -1 next to the signal.
  EXPECT_EQ(host->kill(), (ExitStatus{.code = -1, .signal = SIGKILL}));
}

TEST(TestHost, DestructionKillsAndReapsTheChild) {
  // Declared outside the block so that the process id outlives the host.
  pid_t pid;
  {
    auto host = start_fake();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->hello().ok());
    pid = host->pid();
  }
  // Reaped: no longer our child, so no zombie is left.
  errno = 0;
  // A child still running would give 0 here and a zombie would give its pid. Only one that has
  // already been reaped gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

struct BrokenOutput {
  const char* name;
  const char* script;  // what the child writes before it exits
  const char* violation;
};

class TestHostFraming : public ::testing::TestWithParam<BrokenOutput> {};

// No HELLO is exchanged, so the host still applies its starting frame limit of 16777216 bytes.
// finish() reads the output to its end, which is what shows that a frame was cut short.
TEST_P(TestHostFraming, BrokenFramingIsAViolation) {
  auto host = start(ChildSpec{.path = "/bin/sh", .args = {"-c", GetParam().script}, .env = {}});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->finish());
  EXPECT_THAT(host->take_violations(), ElementsAre(HasSubstr(GetParam().violation)));
}

// The backslashes are doubled so that the shell's printf, not C++, turns the octal escapes into
// bytes. In "cut_body" the prefix announces 16 bytes (octal 020) but 2 follow, leaving 4 + 2 = 6.
// In "huge_length" it reads 1 * 2^24 + 1 = 16777217, one above the limit, and is refused without
// any body. In "not_a_frame" the length of 1 is right and the body itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Output, TestHostFraming,
    ::testing::Values(
        BrokenOutput{"cut_body", "printf '\\000\\000\\000\\020ab'", "ends inside a frame (6 bytes"},
        BrokenOutput{"cut_prefix", "printf '\\000\\000'", "ends inside a frame (2 bytes"},
        BrokenOutput{"huge_length", "printf '\\001\\000\\000\\001'",
                     "frame of 16777217 bytes (max 16777216)"},
        BrokenOutput{"not_a_frame", "printf '\\000\\000\\000\\001\\001'",
                     "the decoder refuses: Invalid frame: expected map"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test_support
