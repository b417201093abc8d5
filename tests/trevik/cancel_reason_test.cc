/*
 * Checks how a cancel frame is read into a CancelReason, how a reason is carried by a frame, and
 * which text a reason turns into. Frames come either from cancel_with, which can hold malformed
 * metadata, or from Frame::cancel, which starts from a reason; CancelReason::of_frame reads both.
 * Metadata that cannot be used leaves its field empty instead of failing the read. The tables
 * compare whole reasons, so one wrong field is enough to fail a row.
 */
#include "trevik/cancel_reason.h"

#include <gtest/gtest.h>

#include "trevik/frame.h"
#include "trevik/frame_test_util.h"

namespace trevik {
namespace {

using namespace testing;

// Sets the fields directly instead of going through Frame::cancel, so a test can combine metadata
// and flag freely, including value types that a CancelReason has no room for.
Frame cancel_with(std::optional<Meta> meta, std::optional<bool> flag) {
  Frame f(FrameType::Cancel, MessageId::uint(1));
  f.meta = std::move(meta);
  f.cancel_flag = flag;
  return f;
}

TEST(CancelReasonTest, ReadFromCancelFrames) {
  struct Case {
    const char* name;
    Frame frame;
    CancelReason want;
  };
  // An absent flag reads as false, as the row with code "X" shows. The class must match exactly:
  // "user" gives AttributionClass::User, while "USER" is dropped and the code beside it stays.
  Case cases[] = {
      {"no meta, no flag", cancel_with(std::nullopt, std::nullopt), CancelReason{}},
      {"no meta, flag", cancel_with(std::nullopt, true),
       CancelReason{std::nullopt, std::nullopt, true, std::nullopt}},
      {"everything",
       cancel_with(
           Meta{{"code", t("ABORTED")}, {"message", t("m")}, {"attribution_class", t("user")}},
           false),
       CancelReason{"ABORTED", "m", false, AttributionClass::User}},
      {"empty texts read as absent",
       cancel_with(Meta{{"code", t("")}, {"message", t("")}, {"attribution_class", t("")}},
                   std::nullopt),
       CancelReason{}},
      {"white-space-only texts read as absent",
       cancel_with(Meta{{"code", t(" \t")}, {"message", t("\n")}, {"attribution_class", t(" ")}},
                   std::nullopt),
       CancelReason{}},
      {"wrong types read as absent",
       cancel_with(
           Meta{{"code", u(1)}, {"message", CborValue::bytes({'m'})}, {"attribution_class", u(0)}},
           std::nullopt),
       CancelReason{}},
      {"unknown class reads as absent",
       cancel_with(Meta{{"code", t("X")}, {"attribution_class", t("USER")}}, std::nullopt),
       CancelReason{"X", std::nullopt, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    std::optional<CancelReason> got = CancelReason::of_frame(c.frame);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(c.frame.cancel_reason(), got) << c.name;
  }
  // A frame of another type gives nullopt. That differs from a cancel frame without details, which
  // gives a default CancelReason.
  EXPECT_FALSE(CancelReason::of_frame(Frame::end(MessageId::uint(1), std::nullopt)).has_value());
}

TEST(CancelReasonTest, SurvivesTheCancelFrame) {
  for (const CancelReason& r :
       {CancelReason{}, CancelReason{std::nullopt, std::nullopt, true, std::nullopt},
        CancelReason{"CANCELLED", "stop", true, AttributionClass::Internal},
        CancelReason{std::nullopt, "only a message", false, AttributionClass::Resource}}) {
    // Comparing the optional with r also fails if nothing was read. Fields left empty must come
    // back empty, and a true flag must survive without a code or message beside it.
    EXPECT_EQ(CancelReason::of_frame(Frame::cancel(MessageId::uint(3), r)), r);
  }
}

TEST(CancelReasonTest, TerminalMessages) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> message;
    const char* want;
  };
  // With a message, the lead text is followed by a colon and the message, except for CANCELLED,
  // whose message stands alone. An unknown code becomes the lead text itself if there is a
  // message, and goes in parentheses if there is none, as with TIMEOUT.
  const Case cases[] = {
      {std::nullopt, "why", "Request cancelled: why"},
      {std::nullopt, std::nullopt, "Request cancelled"},
      {"CANCELLED", "as it is", "as it is"},
      {"CANCELLED", std::nullopt, "Request cancelled (CANCELLED)"},
      {"ABORTED", "why", "Request aborted by the host: why"},
      {"ABORTED", std::nullopt, "Request aborted by the host"},
      {"ABORTED_COLLATERAL", "why",
       "Request aborted as collateral of a failure elsewhere in the run: why"},
      {"ABORTED_COLLATERAL", std::nullopt,
       "Request aborted as collateral of a failure elsewhere in the run"},
      {"cancelled", "why", "cancelled: why"},  // codes compare exactly
      {"TIMEOUT", std::nullopt, "Request cancelled (TIMEOUT)"},
  };
  for (const Case& c : cases) {
    CancelReason r{c.code, c.message, false, std::nullopt};
    EXPECT_EQ(r.terminal_message(), c.want) << c.code.value_or("<none>");
  }
  // An empty code on the wire is no code at all.
  Frame f = cancel_with(Meta{{"code", t("")}, {"message", t("m")}}, std::nullopt);
  EXPECT_EQ(CancelReason::of_frame(f)->terminal_message(), "Request cancelled: m");
}

}  // namespace
}  // namespace trevik
