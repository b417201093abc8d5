// Frames of the shard upload progress stream: each case in both its forms, the commit stage's
// forms, and the exact texts of the frames that do not read.
#include "vek/api/shard_upload_event.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vek::api {
namespace {

using Event = ShardUploadEvent;

// An object frame names its case in "type"; an array frame has the case first and then the field
// values in order, so ["validating",3,10] means verified 3 and total 10.
TEST(ShardUploadEventTest, ReadsEveryCaseInItsForms) {
  struct Case {
    std::string_view frame;
    Event want;
  };
  // Keys may come in any order, with "type" last too, and unknown keys are skipped. A result frame
  // reads none of its other fields, so even a "verified" of the wrong type passes. A missing
  // retryable means false in both forms. A stage is a string or a map with one key whose value is
  // null or empty. An unfamiliar type such as "compacting" is no error but reads as Unknown.
  const Case cases[] = {
      {R"({"type":"validating","verified":3,"total":10})", Event::Validating{3, 10}},
      {R"({"total":18446744073709551615,"extra":[1,{}],"verified":0,"type":"validating"})",
       Event::Validating{0, 18446744073709551615ull}},
      {R"(["validating",3,10])", Event::Validating{3, 10}},
      {R"({"type":"committing","stage":"syncing"})", Event::Committing{CommitStage::kSyncing}},
      {R"({"type":"committing","stage":"uploading"})", Event::Committing{CommitStage::kUploading}},
      {R"({"type":"committing","stage":{"syncing":null}})",
       Event::Committing{CommitStage::kSyncing}},
      {R"({"type":"committing","stage":{"uploading":{}}})",
       Event::Committing{CommitStage::kUploading}},
      {R"(["committing","syncing"])", Event::Committing{CommitStage::kSyncing}},
      {R"({"type":"result"})", Event::Result{}},
      {R"({"type":"result","verified":"not read","x":[]})", Event::Result{}},
      {R"({"type":"error","message":"shard rejected"})", Event::Error{"shard rejected", false}},
      {R"({"type":"error","message":"busy","retryable":true})", Event::Error{"busy", true}},
      {R"(["error","busy"])", Event::Error{"busy", false}},
      {R"(["error","busy",true])", Event::Error{"busy", true}},
      {R"({"type":"compacting","progress":5})", Event::Unknown{}},
      // Only white space may follow, and a CR before the line end is white space.
      {"{\"type\":\"result\"} \t\r", Event::Result{}},
  };
  for (const Case& c : cases) {
    auto got = read_shard_upload_event(c.frame);
    // Stops at the first frame that does not read, because the comparison below needs a value.
    // gtest evaluates the streamed text only on failure, so error() is called only when there is
    // one.
    ASSERT_TRUE(got.ok()) << c.frame << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.frame << " read as " << got->debug();
  }
}

TEST(ShardUploadEventTest, RefusesMalformedFramesWithTheirTexts) {
  struct Case {
    std::string_view frame;
    // Compared with the error's message field and not with its to_string().
    std::string_view message;
  };
  // A known field given twice is refused, although unknown ones are ignored. Array lengths leave
  // out the case name: ["validating",3] has length 1 and ["validating",3,4,5] has length 3. The
  // error case speaks of 2 elements even though ["error","busy"] reads well without the second. A
  // bare "result" string is no frame, anything but white space after the value counts as trailing
  // characters, and a frame of white space alone ends before a value starts.
  const Case cases[] = {
      {R"({"verified":3})", "missing field `type`"},
      {R"({"type":"result","type":"result"})", "duplicate field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"validating","verified":3})", "missing field `total`"},
      {R"({"type":"validating","total":3})", "missing field `verified`"},
      {R"({"type":"validating","verified":1,"verified":1,"total":2})",
       "duplicate field `verified`"},
      {R"({"type":"validating","verified":-1,"total":2})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"committing"})", "missing field `stage`"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"error","message":"m","message":"m"})", "duplicate field `message`"},
      {R"({"type":"error","message":"m","retryable":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"committing","stage":"merging"})",
       "unknown variant `merging`, expected `uploading` or `syncing`"},
      {R"({"type":"committing","stage":{"uploading":null,"syncing":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"committing","stage":5})", "invalid type: integer `5`, expected string or map"},
      {R"(["validating",3])",
       "invalid length 1, expected struct variant ShardUploadEvent::Validating with 2 elements"},
      {R"(["validating",3,4,5])",
       "invalid length 3, expected struct variant ShardUploadEvent::Validating with 2 elements"},
      {R"(["committing"])",
       "invalid length 0, expected struct variant ShardUploadEvent::Committing with 1 element"},
      {R"(["error"])",
       "invalid length 0, expected struct variant ShardUploadEvent::Error with 2 elements"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ShardUploadEvent"},
      {"\"result\"",
       "invalid type: string \"result\", expected internally tagged enum ShardUploadEvent"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ShardUploadEvent"},
      {"null", "invalid type: null, expected internally tagged enum ShardUploadEvent"},
      {R"({"type":"result"} x)", "trailing characters"},
      {R"({"type":"result"}{})", "trailing characters"},
      {"\r", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto got = read_shard_upload_event(c.frame);
    // A frame that reads by mistake is shown through its debug text, which is evaluated only in
    // that case.
    ASSERT_FALSE(got.ok()) << c.frame << " read as " << got->debug();
    EXPECT_EQ(got.error().message, c.message) << c.frame;
  }
}

TEST(ShardUploadEventTest, DebugTextsNameTheCase) {
  EXPECT_EQ(Event(Event::Validating{3, 10}).debug(), "Validating { verified: 3, total: 10 }");
  EXPECT_EQ(Event(Event::Committing{CommitStage::kSyncing}).debug(),
            "Committing { stage: Syncing }");
  // The message contains quotes, which debug() escapes; the \\\" in the literal stands for a
  // backslash and a quote in the output.
  EXPECT_EQ(Event(Event::Error{"no \"room\"", true}).debug(),
            "Error { message: \"no \\\"room\\\"\", retryable: true }");
  // A default-constructed event is Unknown, the same case that an unfamiliar type reads as.
  EXPECT_EQ(Event().debug(), "Unknown");
}

}  // namespace
}  // namespace vek::api
