// Reading another party's error out of an ERR frame.
#include "trevik/remote_error_fields.h"

#include <gtest/gtest.h>

#include "trevik/cbor_value.h"
#include "trevik/frame.h"

namespace trevik {
namespace {

// The type is a parameter so that a complete set of fields can also be put into a frame that is
// not an ERR frame.
Frame err_frame(Meta meta, FrameType type = FrameType::Err) {
  Frame f(type, MessageId::uint(7));
  f.meta = std::move(meta);
  return f;
}

// The smallest set of fields that is accepted; arg_urn is left out because it is optional. Refusal
// cases change one entry of it, so each error has a single cause.
Meta good_meta() {
  return Meta{{"code", CborValue::text("INVALID_INPUT")},
              {"message", CborValue::text("bad spec")},
              {"attribution_class", CborValue::text("input")}};
}

TEST(RemoteErrorFieldsTest, ReadsTheFourFieldsOfAnErrFrame) {
  // Builds the frame with the sending side's own constructor, so the writer's and the reader's
  // keys and class texts are checked against each other.
  auto built = Frame::err(MessageId::uint(7), "NO_HANDLER", AttributionClass::Environment,
                          "No handler registered for cap: cap:x", "media:a");
  ASSERT_TRUE(built.ok());
  auto fields = remote_error_fields(*built);
  ASSERT_TRUE(fields.ok()) << fields.error();
  EXPECT_EQ(*fields, (StreamError::RemoteError{"NO_HANDLER", AttributionClass::Environment,
                                               "No handler registered for cap: cap:x", "media:a"}));

  auto plain = remote_error_fields(err_frame(good_meta()));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->arg_urn.has_value());
  EXPECT_EQ(plain->attribution_class, AttributionClass::Input);
}

TEST(RemoteErrorFieldsTest, RefusesWhatIsMissingOrMistyped) {
  struct Case {
    const char* name;
    Frame frame;
    const char* want;
  };
  // Replaces an existing entry or adds a new one such as arg_urn. A plain insert would leave the
  // good "code" in place, and the mistyped cases would then be read successfully.
  auto with = [](const char* key, CborValue v) {
    Meta m = good_meta();
    m.insert_or_assign(key, std::move(v));
    return m;
  };
  auto without = [](const char* key) {
    Meta m = good_meta();
    m.erase(key);
    return m;
  };
  Frame no_meta(FrameType::Err, MessageId::uint(7));
  // Absent and mistyped required fields give the same text, and a frame of another type is
  // reported as lacking its code. Class names are matched by exact case, so "Input" is unknown
  // while "input" is read. An absent arg_urn is fine, but a present one must be non-empty text.
  const Case cases[] = {
      {"no meta", no_meta, "ERR frame missing required text code"},
      {"code is an integer", err_frame(with("code", CborValue::uint(3))),
       "ERR frame missing required text code"},
      {"not an ERR frame", err_frame(good_meta(), FrameType::Log),
       "ERR frame missing required text code"},
      {"no message", err_frame(without("message")), "ERR frame missing required text message"},
      {"message is bytes", err_frame(with("message", CborValue::bytes({1}))),
       "ERR frame missing required text message"},
      {"no class", err_frame(without("attribution_class")),
       "frame missing required text attribution_class"},
      {"unknown class", err_frame(with("attribution_class", CborValue::text("Input"))),
       "unknown attribution_class 'Input'"},
      {"empty arg_urn", err_frame(with("arg_urn", CborValue::text(""))),
       "diagnostic arg_urn must not be empty"},
      {"arg_urn is an integer", err_frame(with("arg_urn", CborValue::uint(1))),
       "diagnostic arg_urn must be text when present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = remote_error_fields(c.frame);
    // Must be fatal, because the next line reads the error, which exists only when the read was
    // refused.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(RemoteErrorFieldsTest, EmptyCodeAndMessageTextsAreReadAsSent) {
  // Reading does not judge the texts; whoever frames them again must.
  auto got = remote_error_fields(err_frame(Meta{{"code", CborValue::text("")},
                                                {"message", CborValue::text("")},
                                                {"attribution_class", CborValue::text("user")}}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->code, "");
  EXPECT_EQ(got->message, "");
}

}  // namespace
}  // namespace trevik
