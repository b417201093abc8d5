/*
 * Checks how a model handler gets its arguments and how its answer or failure gets back to the
 * host. The first tests call the extractors directly on hand-built arguments, and the next one
 * maps repository errors to runtime errors with model_failure. The last group passes a whole
 * request through run_model_op: input streams are queued and closed, the op runs the handler body
 * with the collected arguments and an output stream, and the recording sender keeps the frames.
 * The output is started before the body runs, so even a failed request has a StreamStart frame.
 */
#include "cartridge/handlers/handler_inputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "trevik/cartridge_runtime/request.h"
#include "urn/media_urn.h"

namespace cartridge {
namespace {

namespace rt = trevik::cartridge_runtime;
using rt::testing::RecordingFrameSender;
using trevik::AttributionClass;
using trevik::Bytes;
using trevik::CborValue;
using trevik::FrameType;
using trevik::Meta;
using trevik::MessageId;
using trevik::RuntimeError;

constexpr std::string_view kSpecUrn = "media:enc=utf-8;model-spec";

// The bytes are copied unchecked, so a test can pass text that is not valid UTF-8.
rt::CollectedStream arg(std::string media_urn, std::string bytes,
                        std::optional<Meta> meta = std::nullopt) {
  return {std::move(media_urn), Bytes(bytes.begin(), bytes.end()), std::move(meta)};
}

// A wrong kind of error records a failure and yields an empty static value, so the caller's
// remaining checks still run. Otherwise the reference points into `e`, which must outlive it.
const RuntimeError::Classified& classified(const RuntimeError& e) {
  const auto* c = std::get_if<RuntimeError::Classified>(&e.variant());
  EXPECT_NE(c, nullptr) << e.to_string();
  static const RuntimeError::Classified none{};
  return c != nullptr ? *c : none;
}

TEST(ExtractUtf8Test, MissingRequiredArgumentIsInputRequiredWithItsUrn) {
  // An unrelated argument is present, so this covers a list without a match rather than an empty
  // list.
  Arguments args = {arg("media:enc=utf-8;vo-token;secret", "t")};
  auto text = extract_required_utf8(args, kSpecUrn, "model-spec");
  ASSERT_FALSE(text.ok());
  const auto& c = classified(text.error());
  EXPECT_EQ(c.code, "INPUT_REQUIRED");
  EXPECT_EQ(c.attribution_class, AttributionClass::Input);
  EXPECT_EQ(c.message,
            "Missing model-spec: Protocol error: Missing required arg: media:enc=utf-8;model-spec");
  EXPECT_EQ(c.arg_urn, std::optional<std::string>("media:enc=utf-8;model-spec"));
}

TEST(ExtractUtf8Test, MatchesByEquivalenceAndTakesTheFirstToArrive) {
  // Both entries match, because the order of the tags in a media URN does not matter. The first in
  // the list wins, even though the second is spelled exactly like the requested URN.
  Arguments args = {arg("media:model-spec;enc=utf-8", " vo:a/b\n"),
                    arg("media:enc=utf-8;model-spec", "vo:c/d")};
  auto text = extract_required_utf8(args, kSpecUrn, "model-spec");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, " vo:a/b\n");  // never trimmed
}

TEST(ExtractUtf8Test, BytesThatAreNotUtf8AreInvalidInputEvenWhenOptional) {
  // The byte 0xff cannot occur anywhere in UTF-8.
  Arguments args = {arg(std::string(kSpecUrn), "ab\xff")};
  auto required = extract_required_utf8(args, kSpecUrn, "model-spec");
  // Optional excuses only absence: an argument that is present but malformed fails just as a
  // required one does.
  auto optional = extract_optional_utf8(args, kSpecUrn, "model-spec");
  ASSERT_FALSE(required.ok());
  ASSERT_FALSE(optional.ok());
  for (const RuntimeError* e : {&required.error(), &optional.error()}) {
    const auto& c = classified(*e);
    EXPECT_EQ(c.code, "INVALID_INPUT");
    EXPECT_EQ(c.attribution_class, AttributionClass::Input);
    // rfind with position 0 is a prefix test; the decoder's own detail after it is left open.
    EXPECT_EQ(c.message.rfind("model-spec is not valid UTF-8: ", 0), 0u) << c.message;
    EXPECT_EQ(c.arg_urn, std::optional<std::string>(std::string(kSpecUrn)));
  }
}

TEST(ExtractUtf8Test, AbsentOptionalArgumentIsNothing) {
  auto text = extract_optional_utf8({}, kSpecUrn, "model-spec");
  // Absence is a success holding an empty optional, so callers must check ok() first and
  // has_value() second.
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->has_value());
}

TEST(ExtractVoTokenTest, BlankTokensAreNoneOthersPassUntrimmed) {
  struct Case {
    // An empty optional sends no argument at all, while "" sends one with zero bytes. Both must
    // come out as no token.
    std::optional<std::string> sent;
    // Blankness covers Unicode white space: U+3000, the ideographic space, counts too. A token
    // with any other character keeps its surrounding white space, including a final newline.
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n\u3000", std::nullopt},
      {"vo-test-token-abc\n", "vo-test-token-abc\n"},
      {" tok ", " tok "},
  };
  for (const Case& c : cases) {
    Arguments args;
    if (c.sent) args.push_back(arg("media:secret;enc=utf-8;vo-token", *c.sent));
    auto token = extract_vo_token(args);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, c.expected) << (c.sent ? *c.sent : "<absent>");
  }
}

TEST(ModelFailureTest, PolicyRefusalsKeepTheirCodesOthersAreHandlerErrors) {
  // The flag in PolicyRefusal picks the code and who is held responsible: false gives
  // NETWORK_POLICY_UNSET and Internal, true gives NETWORK_POLICY and User. The refusal's message
  // is passed on without the context text.
  RuntimeError unset =
      model_failure("Status lookup failed", VantorelError(PolicyRefusal{false, "no policy"}));
  EXPECT_EQ(classified(unset).code, "NETWORK_POLICY_UNSET");
  EXPECT_EQ(classified(unset).attribution_class, AttributionClass::Internal);
  EXPECT_EQ(classified(unset).message, "no policy");
  EXPECT_FALSE(classified(unset).arg_urn.has_value());

  RuntimeError offline =
      model_failure("Status lookup failed", VantorelError(PolicyRefusal{true, "offline"}));
  EXPECT_EQ(classified(offline).code, "NETWORK_POLICY");
  EXPECT_EQ(classified(offline).attribution_class, AttributionClass::User);

  VantorelError other = VantorelError::RepositoryError{"boom"};
  // Any other kind of error tested here loses its type and becomes handler text, with the context
  // in front.
  RuntimeError handler = model_failure("Status lookup failed", other);
  const auto* text = std::get_if<RuntimeError::Handler>(&handler.variant());
  ASSERT_NE(text, nullptr) << handler.to_string();
  EXPECT_EQ(handler.to_string(),
            RuntimeError::handler("Status lookup failed: " + other.to_string()).to_string());
}

// Runs run_model_op over a request whose input holds `streams`.
class RunModelOpTest : public ::testing::Test {
 protected:
  struct Input {
    std::string media_urn;
    std::optional<Meta> meta;
    std::string bytes;
  };

  // Everything is queued and both kinds of channel are closed before the op starts, so one thread
  // is enough and reading the input comes to an end.
  common::Result<void, ops::OpError> run(std::vector<Input> streams, const HandlerBody& body) {
    auto [tx, rx] = common::make_channel<rt::StreamResult>();
    for (Input& in : streams) {
      // Each argument gets its own channel with a single item. Its sender is destroyed at the end
      // of the iteration, which closes that stream.
      auto [item_tx, item_rx] = common::make_channel<rt::InputItem>();
      (void)item_tx.send(rt::InputValue{CborValue::bytes(Bytes(in.bytes.begin(), in.bytes.end())),
                                        std::nullopt});
      (void)tx.send(rt::InputStream{in.media_urn, in.meta, rt::InputRx::unbounded(std::move(item_rx)),
                                    std::nullopt, false});
    }
    { auto drop = std::move(tx); }
    rt::ResponseOutputs outputs{
        "cap:effect=none",
        {*urn::MediaUrn::from_string("media:"),
         rt::OutputStream(sender_, "out", "media:", MessageId::uint(1), std::nullopt, 1 << 16)},
        {}};
    // The context shares this request, and the pointer kept here is used to flush the output once
    // the op has returned.
    auto request = std::make_shared<rt::Request>(std::move(outputs), nullptr,
                                                 std::make_shared<trevik::LivePolicy>(),
                                                 rt::InputPackage(std::move(rx)));
    ops::WetContext wet;
    wet.insert_arc("request", request);
    auto result = run_model_op(wet, body);
    // What the runtime does after the op: sends what the stream still holds.
    (void)request->outputs.primary.stream.flush();
    // Only the op's own outcome is returned; the result of the flush is dropped.
    return result;
  }

  // Shared with the output stream and owned by the fixture, so the frames can still be read after
  // run() has destroyed the request.
  std::shared_ptr<RecordingFrameSender> sender_ = std::make_shared<RecordingFrameSender>();
};

TEST_F(RunModelOpTest, StartsWithTheFirstArgumentsMetaAndEmitsOneJsonByteString) {
  Meta meta{{"filename", CborValue::text("x")}};
  auto result = run({{std::string(kSpecUrn), meta, "vo:a/b"}},
                    [](const Arguments& args, rt::OutputStream& out) -> HandlerStatus {
                      auto spec = extract_required_utf8(args, kSpecUrn, "model-spec");
                      if (!spec.ok()) return common::err(std::move(spec).error());
                      // nlohmann::json keeps object keys sorted, so spec, b, a is written as a, b,
                      // spec. The exact comparison below relies on that.
                      nlohmann::json answer = {{"spec", *spec}, {"b", 1}, {"a", true}};
                      return emit_json(out, answer);
                    });
  ASSERT_TRUE(result.ok()) << result.error();
  auto starts = sender_->of_type(FrameType::StreamStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].meta, meta);
  std::string json = R"({"a":true,"b":1,"spec":"vo:a/b"})";
  // The whole document must arrive as one byte string, not as text or as several values.
  EXPECT_EQ(sender_->chunk_values(),
            std::vector<CborValue>{CborValue::bytes(Bytes(json.begin(), json.end()))});
}

TEST_F(RunModelOpTest, ArgumentFailureHappensAfterTheOutputStarted) {
  auto result = run({}, [](const Arguments& args, rt::OutputStream&) -> HandlerStatus {
    auto spec = extract_required_utf8(args, kSpecUrn, "model-spec");
    if (!spec.ok()) return common::err(std::move(spec).error());
    return {};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(sender_->count(FrameType::StreamStart), 1u);
  // The classification survives the step from RuntimeError to OpError, so the code can still be
  // read as a field instead of being searched for in the text.
  const auto* c = std::get_if<ops::OpError::Classified>(&result.error().variant());
  ASSERT_NE(c, nullptr) << result.error();
  EXPECT_EQ(c->code, "INPUT_REQUIRED");
}

TEST_F(RunModelOpTest, HandlerErrorsReachTheHostBehindTheOpPrefixes) {
  auto result = run({}, [](const Arguments&, rt::OutputStream&) -> HandlerStatus {
    return common::err(RuntimeError::handler("List failed: x"));
  });
  ASSERT_FALSE(result.ok());
  // An unclassified error reaches the caller as text, with one prefix for the op and one for the
  // handler error.
  EXPECT_EQ(result.error().to_string(), "Op execution failed: Handler error: List failed: x");
}

TEST_F(RunModelOpTest, JsonThatCannotBeWrittenIsASerialisationError) {
  auto result = run({}, [](const Arguments&, rt::OutputStream& out) -> HandlerStatus {
    // Building the JSON value accepts the bad byte; it is writing it out that fails, since the
    // library refuses invalid UTF-8 by default. No Chunk frame may have been sent by then.
    return emit_json(out, nlohmann::json("bad \xff text"));
  });
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("JSON serialization failed: "), std::string::npos)
      << result.error();
  EXPECT_EQ(sender_->count(FrameType::Chunk), 0u);
}

}  // namespace
}  // namespace cartridge
