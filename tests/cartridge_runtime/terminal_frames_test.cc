/*
 * Checks the frames that close a request: the Err frame built from a cancel reason, and the End
 * and Err frames built for a handler. The first test walks a table of reasons against the expected
 * code, class and message. The second starts one step earlier, with the meta of a Cancel frame,
 * and passes the parsed reason to the same builder. The id constants are shared, so a built frame
 * can be compared with the request it answers.
 */
#include "trevik/cartridge_runtime/terminal_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "trevik/cancel_reason.h"
#include "trevik/frame.h"

namespace trevik::cartridge_runtime {
namespace {

const MessageId kRid = MessageId::uint(41);
const std::optional<MessageId> kRouting = MessageId::uint(77);

TEST(CancelErrFrameTest, CodeClassAndMessageOfTheCancelErr) {
  struct Case {
    const char* name;
    CancelReason reason;
    CancelledWhile when;
    const char* code;
    AttributionClass cls;
    const char* message;
  };
  // The message is a lead picked by the code, then the reason's text after a colon, then the
  // queued suffix. An unfamiliar code is its own lead: TIMEOUT with "took too long" gives
  // "TIMEOUT: took too long". A reason without a class is reported as Internal.
  const Case cases[] = {
      {"no reason at all", CancelReason{}, CancelledWhile::kRunning, "CANCELLED",
       AttributionClass::Internal, "Request cancelled"},
      {"no reason, queued", CancelReason{}, CancelledWhile::kQueued, "CANCELLED",
       AttributionClass::Internal, "Request cancelled (while queued)"},
      {"host abort with a message and class",
       CancelReason{"ABORTED", "user pressed stop", true, AttributionClass::User},
       CancelledWhile::kRunning, "ABORTED", AttributionClass::User,
       "Request aborted by the host: user pressed stop"},
      {"collateral while queued",
       CancelReason{"ABORTED_COLLATERAL", std::nullopt, false, AttributionClass::Environment},
       CancelledWhile::kQueued, "ABORTED_COLLATERAL", AttributionClass::Environment,
       "Request aborted as collateral of a failure elsewhere in the run (while queued)"},
      {"own code", CancelReason{"TIMEOUT", "took too long", false, std::nullopt},
       CancelledWhile::kRunning, "TIMEOUT", AttributionClass::Internal, "TIMEOUT: took too long"},
      // Blank texts are no texts: the defaults are used and nothing stops.
      {"empty code and message", CancelReason{"", "", false, std::nullopt},
       CancelledWhile::kRunning, "CANCELLED", AttributionClass::Internal, "Request cancelled"},
      {"white-space code keeps its message", CancelReason{" \t", "why", false, std::nullopt},
       CancelledWhile::kQueued, "CANCELLED", AttributionClass::Internal,
       "Request cancelled: why (while queued)"},
      {"CANCELLED with a white-space message",
       CancelReason{"CANCELLED", "\n ", false, std::nullopt}, CancelledWhile::kRunning, "CANCELLED",
       AttributionClass::Internal, "Request cancelled (CANCELLED)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = cancel_err_frame(kRid, kRouting, c.reason, c.when);
    EXPECT_EQ(f.frame_type, FrameType::Err);
    EXPECT_EQ(f.id, kRid);
    EXPECT_EQ(f.routing_id, kRouting);
    EXPECT_EQ(f.error_code(), c.code);
    EXPECT_EQ(f.attribution_class().value(), c.cls);
    EXPECT_EQ(f.error_message(), c.message);
    // The outer value() unwraps the read itself; the optional inside it must be empty, as no
    // argument is blamed for a cancel.
    EXPECT_EQ(f.attribution_arg_urn().value(), std::nullopt);
    // The code can also be asked for without building a frame, and both ways must agree, also for
    // blank codes.
    EXPECT_EQ(cancel_code(c.reason), c.code);
  }
}

// Blank texts in the meta still parse into a reason. Only the texts fall back to defaults; the
// class "user" is kept.
TEST(CancelErrFrameTest, HostCancelWithBlankTextsEndsTheRequestWithTheDefaults) {
  Frame cancel(FrameType::Cancel, kRid);
  cancel.meta = Meta{{"code", CborValue::text("   ")},
                     {"message", CborValue::text("")},
                     {"attribution_class", CborValue::text("user")}};
  std::optional<CancelReason> reason = cancel.cancel_reason();
  ASSERT_TRUE(reason.has_value());
  Frame err = cancel_err_frame(kRid, std::nullopt, *reason, CancelledWhile::kRunning);
  EXPECT_EQ(err.error_code(), "CANCELLED");
  EXPECT_EQ(err.error_message(), "Request cancelled");
  EXPECT_EQ(err.attribution_class().value(), AttributionClass::User);
  EXPECT_FALSE(err.routing_id.has_value());
}

TEST(HandlerTerminalFrameTest, EndAndErrCarryTheRequestsIds) {
  Frame end = handler_end_frame(kRid, kRouting);
  EXPECT_EQ(end.frame_type, FrameType::End);
  EXPECT_EQ(end.eof, true);
  EXPECT_EQ(end.routing_id, kRouting);
  EXPECT_EQ(end.meta_value("exit_code")->as_integer()->to_u64(), 0u);
  EXPECT_EQ(end.meta_value("progress")->as_float(), 1.0);
  // A null pointer means the key is absent, so a plain end carries no message entry at all.
  EXPECT_EQ(end.meta_value("message"), nullptr);

  Frame err = handler_err_frame(kRid, std::nullopt, RuntimeError::no_handler("cap:x"));
  EXPECT_EQ(err.error_code(), "HANDLER_ERROR");
  EXPECT_EQ(err.error_message(), "No handler registered for cap: cap:x");
  EXPECT_FALSE(err.routing_id.has_value());
}

}  // namespace
}  // namespace trevik::cartridge_runtime
