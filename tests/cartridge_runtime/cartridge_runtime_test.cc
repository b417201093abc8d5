/*
 * Checks how a runtime stores op factories by cap text and picks one for a requested cap, and how
 * the standard ops treat their input. The registry tests register factories whose ops carry a
 * label, look a cap up and read the label back from the op that the found factory makes. The
 * standard op tests go round the runtime: they fill and close the input channels, wrap them in a
 * Request, put that into the wet context and call perform() on the same thread. All input must
 * therefore be queued before the op starts.
 */
#include "trevik/cartridge_runtime/cartridge_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/cartridge_runtime/standard_ops.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::RecordingFrameSender;

// Puts all the caps in a single group. An empty list is allowed here and gives the manifest that
// the death test needs.
CapManifest one_group_manifest(std::vector<cap::Cap> caps) {
  return CapManifest::create("vantorel", "1.0.0", CartridgeChannel::Nightly, std::nullopt, "d",
                             {CapGroup{"g", std::move(caps), {}}});
}

// Declares the identity cap because with_manifest() ends the process for a manifest without it, as
// the death test below shows.
CartridgeRuntime fresh_runtime() {
  return CartridgeRuntime::with_manifest(one_group_manifest({cap::identity_cap()}));
}

// An op that only tells which registration made it.
class NamedOp final : public ops::Op<> {
 public:
  explicit NamedOp(std::string name) : name_(std::move(name)) {}
  // Succeeds without touching either context; the tests here read only the metadata of a NamedOp.
  common::Result<void, ops::OpError> perform(ops::DryContext&, ops::WetContext&) const override {
    return {};
  }
  ops::OpMetadata metadata() const override { return ops::OpMetadataBuilder(name_).build(); }

 private:
  std::string name_;
};

// The factory keeps its own copy of the name and copies it again into each op, so it can be called
// any number of times and still give the same label.
ops::OpFactory named(std::string name) {
  return [name] { return ops::OpPtr(std::make_unique<NamedOp>(name)); };
}

// Makes a new op just to read its name, which is how the tests tell one registration's factory
// from another's.
std::string made_by(const ops::OpFactory& factory) { return factory()->metadata().name; }

// The JSON is taken from the manifest before the runtime gets its copy, so manifest_data() is
// compared with text that the runtime had no part in making.
TEST(CartridgeRuntimeTest, ConstructionKeepsManifestLimitsAndFreshCells) {
  CapManifest manifest = one_group_manifest({cap::identity_cap()});
  std::string json = manifest.to_json_text();
  CartridgeRuntime runtime = CartridgeRuntime::with_manifest(manifest);
  EXPECT_EQ(runtime.manifest(), manifest);
  EXPECT_EQ(std::string(runtime.manifest_data().begin(), runtime.manifest_data().end()), json);
  // Pins the four limits a runtime starts with; a changed default fails here.
  EXPECT_EQ(runtime.limits(), (Limits{3'670'016, 262'144, 64, 32}));
  EXPECT_EQ(runtime.overruns()->load(), 0u);
  EXPECT_FALSE(runtime.live_policy()->current().has_value());
  EXPECT_EQ(runtime.drop_counters()->total(), 0u);
}

// The statement runs in a child process, which must exit with code 1. The last argument is a
// regular expression matched against the child's stderr, hence the escaped parentheses.
TEST(CartridgeRuntimeDeathTest, ManifestThatFailsValidationStopsTheProcess) {
  CapManifest manifest = one_group_manifest({});
  EXPECT_EXIT((void)CartridgeRuntime::with_manifest(manifest), ::testing::ExitedWithCode(1),
              "Manifest validation failed - cartridge MUST declare CAP_IDENTITY: \"Manifest "
              "missing required CAP_IDENTITY \\(cap:effect=none\\)\"");
}

// The manifest declares only identity, yet three handlers are there: construction registers the
// standard caps itself.
TEST(CartridgeRuntimeTest, StandardCapsAnswerBeforeAnyRegistration) {
  CartridgeRuntime runtime = fresh_runtime();
  EXPECT_EQ(runtime.handlers().size(), 3u);
  struct Case {
    std::string_view cap;
    const char* op;
    const char* description;
  };
  const Case cases[] = {
      {kIdentityCapUrn, "IdentityOp", "Pure passthrough — forwards all input to output"},
      {kDiscardCapUrn, "DiscardOp", "Terminal morphism — drains all input, produces nothing"},
      {kAdapterSelectionCapUrn, "AdapterSelectionOp",
       "Default adapter selection — returns empty END (no match)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    ASSERT_TRUE(runtime.handlers().contains(std::string(c.cap)));
    std::optional<HandlerMatch> match = runtime.find_handler_with_pattern(c.cap);
    ASSERT_TRUE(match.has_value());
    // The match carries the canonical text of the parsed cap, which need not be spelled like the
    // key it was registered under.
    EXPECT_EQ(match->cap_urn, urn::CapUrn::from_string(c.cap)->to_string());
    ops::OpMetadata meta = match->factory()->metadata();
    EXPECT_EQ(meta.name, c.op);
    EXPECT_EQ(meta.description, c.description);
    EXPECT_TRUE(match->factory()->rollback().ok());
  }
  EXPECT_EQ(kAdapterSelectionCapUrn.size(), 61u);
}

// The count stays at 3, so "Mine" took over the identity entry instead of adding a fourth.
// Registering the standard caps again must then leave it in place.
TEST(CartridgeRuntimeTest, StandardCapsAreNotRegisteredOverAnExistingServer) {
  CartridgeRuntime runtime = fresh_runtime();
  runtime.register_op("cap:effect=none", named("Mine"));
  runtime.register_standard_caps();
  EXPECT_EQ(runtime.handlers().size(), 3u);
  EXPECT_EQ(made_by(*runtime.find_handler("cap:effect=none")), "Mine");
}

// Asks each question through both lookups, which must agree on the choice and on finding nobody.
TEST(CartridgeRuntimeTest, BestHandler) {
  struct Case {
    const char* name;
    std::vector<const char*> registered;
    const char* request;
    std::optional<const char*> chosen;  // the registration's text, or nobody
  };
  // For "cap:convert", the registration with fmt=png adds one tag and the one with fmt=png and
  // quality=high adds two, so the first is closer and wins although it was registered second. For
  // "cap:convert;in=media:image" with neither candidate naming that input, the order turns round:
  // the one with more tags beats plain "cap:convert". A requested fmt=png that a registration
  // lacks rules it out altogether.
  const Case cases[] = {
      {"exact match", {"cap:convert", "cap:convert;fmt=png"}, "cap:convert", "cap:convert"},
      {"closest above wins",
       {"cap:convert;fmt=png;quality=high", "cap:convert;fmt=png"},
       "cap:convert",
       "cap:convert;fmt=png"},
      {"above beats below",
       {"cap:convert", "cap:convert;in=media:image;fmt=png"},
       "cap:convert;in=media:image",
       "cap:convert;in=media:image;fmt=png"},
      {"closest below wins when none is above",
       {"cap:convert", "cap:convert;fmt=png;quality=high"},
       "cap:convert;in=media:image",
       "cap:convert;fmt=png;quality=high"},
      {"a registration missing a requested tag cannot serve",
       {"cap:convert"},
       "cap:convert;fmt=png",
       std::nullopt},
      {"unparsable registrations are passed over",
       {"not a cap", "cap:convert"},
       "cap:convert",
       "cap:convert"},
      {"unparsable request", {"cap:convert"}, "convert", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime per case keeps earlier registrations out. The standard caps are still in it,
    // so the cases that expect nobody also show that none of those steps in.
    CartridgeRuntime runtime = fresh_runtime();
    // Each op is named after the text it was registered under, so the name alone tells which
    // registration was chosen.
    for (const char* text : c.registered) runtime.register_op(text, named(text));
    std::optional<HandlerMatch> match = runtime.find_handler_with_pattern(c.request);
    if (!c.chosen) {
      // The streamed text is evaluated only when the expectation fails, and then the match has a
      // value to read.
      EXPECT_FALSE(match.has_value()) << match->cap_urn;
      EXPECT_FALSE(runtime.find_handler(c.request).has_value());
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(made_by(match->factory), *c.chosen);
    EXPECT_EQ(match->cap_urn, urn::CapUrn::from_string(*c.chosen)->to_string());
    EXPECT_EQ(made_by(*runtime.find_handler(c.request)), *c.chosen);
  }
}

// The key is the text and not the parsed cap. The same text twice replaces the entry, giving 3
// standard caps + 1 = 4, while another tag order makes it 5.
TEST(CartridgeRuntimeTest, RegistryKeysByTextAsRegistered) {
  CartridgeRuntime runtime = fresh_runtime();
  runtime.register_op("cap:convert;fmt=png", named("first"));
  runtime.register_op("cap:convert;fmt=png", named("second"));
  EXPECT_EQ(runtime.handlers().size(), 4u);
  EXPECT_EQ(made_by(*runtime.find_handler("cap:convert;fmt=png")), "second");

  // The same cap in another tag order is a second entry; either may serve, and
  // the match names the canonical text.
  runtime.register_op("cap:fmt=png;convert", named("third"));
  EXPECT_EQ(runtime.handlers().size(), 5u);
  std::optional<HandlerMatch> match = runtime.find_handler_with_pattern("cap:convert;fmt=png");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->cap_urn, "cap:convert;fmt=png");
  std::string by = made_by(match->factory);
  EXPECT_TRUE(by == "second" || by == "third") << by;

  // A model op beside identity: each request finds its own.
  EXPECT_EQ(made_by(*runtime.find_handler("cap:effect=none")), "IdentityOp");
}

// Runs a standard op on a request whose input holds `streams` and whose main
// output records its frames.
class StandardOpTest : public ::testing::Test {
 protected:
  // One input stream. The tests fill it by position, so the order of the fields matters.
  struct Input {
    std::optional<Meta> meta;
    std::vector<CborValue> items;
    std::optional<StreamError> error;  // after the items
  };

  // Each stream's items are queued in a channel whose sender goes out of scope at the end of its
  // loop pass, which ends that stream. The outer sender would live until the function returns, so
  // it is moved into a block of its own and dropped before perform(). Otherwise an op reading to
  // the end of the package would wait on this same thread for a stream that nobody can send.
  common::Result<void, ops::OpError> run(const ops::Op<>& op, std::vector<Input> streams,
                                         std::optional<StreamError> package_error = std::nullopt) {
    auto [tx, rx] = common::make_channel<StreamResult>();
    for (Input& in : streams) {
      auto [item_tx, item_rx] = common::make_channel<InputItem>();
      for (CborValue& v : in.items) (void)item_tx.send(InputValue{std::move(v), std::nullopt});
      // Queued behind the items, so the op meets the failure only after it has read the good
      // values.
      if (in.error) (void)item_tx.send(InputItem(common::err(*in.error)));
      (void)tx.send(InputStream{"media:", in.meta, InputRx::unbounded(std::move(item_rx)),
                                std::nullopt, false});
    }
    if (package_error) (void)tx.send(StreamResult(common::err(*package_error)));
    { auto drop = std::move(tx); }
    ResponseOutputs outputs{
        "cap:effect=none",
        {*urn::MediaUrn::from_string("media:"),
         OutputStream(sender_, "out", "media:", MessageId::uint(1), std::nullopt, 1024)},
        {}};
    auto request = std::make_shared<Request>(
        std::move(outputs), nullptr, std::make_shared<LivePolicy>(), InputPackage(std::move(rx)));
    ops::DryContext dry;
    ops::WetContext wet;
    // The ops look the request up under this name; without it they fail as StandardOpContextTest
    // shows.
    wet.insert_arc("request", request);
    return op.perform(dry, wet);
  }

  // Shared with the output stream, so the frames can still be read after run() returns. They add
  // up over several runs within one test.
  std::shared_ptr<RecordingFrameSender> sender_ = std::make_shared<RecordingFrameSender>();
};

// Two streams go in and one comes out: values 1 and 2 from the first and 3 from the second follow
// a single start frame. The second stream's meta, "b", is not passed on.
TEST_F(StandardOpTest, IdentityForwardsEveryStreamInOrderUnderTheFirstMeta) {
  Meta first{{"name", CborValue::text("a")}};
  auto result =
      run(IdentityOp(), {{first, {CborValue::uint(1), CborValue::uint(2)}, {}},
                         {Meta{{"name", CborValue::text("b")}}, {CborValue::uint(3)}, {}}});
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<Frame> starts = sender_->of_type(FrameType::StreamStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].meta, first);
  EXPECT_EQ(sender_->chunk_values(),
            (std::vector<CborValue>{CborValue::uint(1), CborValue::uint(2), CborValue::uint(3)}));
}

// The output is started even when no stream arrives. The start is the only frame, and it has no
// meta because there was no first stream to take it from.
TEST_F(StandardOpTest, IdentityWithoutInputStartsAnEmptyOutput) {
  auto result = run(IdentityOp(), {});
  ASSERT_TRUE(result.ok());
  std::vector<Frame> frames = sender_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame_type, FrameType::StreamStart);
  EXPECT_FALSE(frames[0].meta.has_value());
}

// Each op gets one stream with a value and one without. Both runs record into the same sender, so
// the single check at the end covers them together.
TEST_F(StandardOpTest, DrainingOpsConsumeEverythingAndSendNothing) {
  std::vector<std::shared_ptr<ops::Op<>>> drains = {std::make_shared<DiscardOp>(),
                                                    std::make_shared<AdapterSelectionOp>()};
  for (const auto& op : drains) {
    auto result = run(*op, {{std::nullopt, {CborValue::uint(1)}, {}}, {std::nullopt, {}, {}}});
    EXPECT_TRUE(result.ok());
  }
  EXPECT_TRUE(sender_->frames().empty());
}

TEST_F(StandardOpTest, FailuresNameTheOpAndWhere) {
  struct Case {
    const char* name;
    std::shared_ptr<ops::Op<>> op;
    bool in_stream;  // else on the package
    std::string expected;
  };
  // Taken from the error itself, so the expected texts pin only what the op puts in front: its
  // name, then "input" for a failed package or "chunk" for a failed stream.
  const std::string abandoned = StreamError::abandoned().to_string();
  const Case cases[] = {
      {"identity package", std::make_shared<IdentityOp>(), false,
       "Op execution failed: Identity input error: " + abandoned},
      {"identity stream", std::make_shared<IdentityOp>(), true,
       "Op execution failed: Identity chunk error: " + abandoned},
      {"discard package", std::make_shared<DiscardOp>(), false,
       "Op execution failed: Discard input error: " + abandoned},
      {"discard stream", std::make_shared<DiscardOp>(), true,
       "Op execution failed: Discard chunk error: " + abandoned},
      {"adapter package", std::make_shared<AdapterSelectionOp>(), false,
       "Op execution failed: AdapterSelection input error: " + abandoned},
      {"adapter stream", std::make_shared<AdapterSelectionOp>(), true,
       "Op execution failed: AdapterSelection chunk error: " + abandoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream cases deliver a value before the error; the package cases have no stream at all,
    // so the error is the first thing the op receives.
    auto result = c.in_stream
                      ? run(*c.op, {{std::nullopt, {CborValue::uint(1)}, StreamError::abandoned()}})
                      : run(*c.op, {}, StreamError::abandoned());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.expected);
  }
}

// Two ways for an op to have no input: a context that holds no request, and a request whose input
// somebody took before.
TEST(StandardOpContextTest, MissingRequestOrTakenInputFails) {
  ops::DryContext dry;
  ops::WetContext empty;
  auto no_request = IdentityOp().perform(dry, empty);
  ASSERT_FALSE(no_request.ok());
  EXPECT_EQ(no_request.error().to_string(),
            "Op execution failed: Context error: Required wet context reference 'request' not "
            "found");

  auto [tx, rx] = common::make_channel<StreamResult>();
  auto request = std::make_shared<Request>(
      ResponseOutputs{"cap:effect=none",
                      {*urn::MediaUrn::from_string("media:"), OutputStream::discarding()},
                      {}},
      nullptr, std::make_shared<LivePolicy>(), InputPackage(std::move(rx)));
  // The input can be taken once. The result is thrown away at once, but the request still counts
  // as consumed, so the op's own attempt below fails before it reads from the channel.
  ASSERT_TRUE(request->take_input().ok());
  ops::WetContext wet;
  wet.insert_arc("request", request);
  auto taken = DiscardOp().perform(dry, wet);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().to_string(),
            "Op execution failed: Handler error: Input already consumed");
}

}  // namespace
}  // namespace trevik::cartridge_runtime
