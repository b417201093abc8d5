// The reader of the version-2 shard upload answer: frames split anywhere across body pieces,
// the terminal frames and what follows them, the frame size limit, and the exact texts of a
// stream that breaks its rules.
#include "vek/client/shard_upload_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shard_progress_log.h"

namespace vek::client {
namespace {

using api::ClientError;
using testing::ShardProgressLog;
using Lines = std::vector<std::string>;

// A whole body fed in the given pieces, then ended.
ShardUploadAttemptOutcome read_pieces(const std::vector<std::string>& pieces,
                                      const api::ShardProgressCallback& progress) {
  // The first piece that yields an outcome ends the reading: later pieces are not fed and finish
  // is not called. Otherwise finish decides, reading whatever was left without a line end as the
  // last frame.
  ShardUploadNdjsonReader reader(progress);
  for (const std::string& piece : pieces) {
    if (auto outcome = reader.feed(piece)) return std::move(*outcome);
  }
  return reader.finish();
}

std::string describe(const ShardUploadAttemptOutcome& outcome) {
  if (outcome.ok()) return "ok";
  const RetryableRequestError& e = outcome.error();
  // Both texts of the error are kept, since they differ: debug() escapes quotes and control
  // characters, to_string() shows them raw.
  return std::string(e.verdict == RetryVerdict::kRetryable ? "retryable " : "fatal ") +
         e.error.debug() + ": " + e.error.to_string();
}

// Mixes the forms the reader must accept: object frames, a frame written as an array, CR LF and LF
// line ends, empty lines and a type it does not know. The lines after the result frame would fail
// the attempt if they were read.
const std::string kStream =
    "{\"type\":\"validating\",\"verified\":3,\"total\":10}\n"
    "\n"
    "[\"committing\",\"uploading\"]\r\n"
    "{\"type\":\"compacting\"}\n"
    "\n\n"
    "{\"type\":\"committing\",\"stage\":\"syncing\"}\n"
    "{\"type\":\"result\"}\n"
    "{\"type\":\"error\",\"message\":\"after the end\"}\n"
    "not even json\n";
// One entry for each frame up to the result; empty lines and whatever follows the result leave no
// trace.
const Lines kStreamEvents = {"Validating { verified: 3, total: 10 }",
                             "Committing { stage: Uploading }", "Unknown",
                             "Committing { stage: Syncing }", "Result"};

TEST(ShardUploadNdjsonTest, FramesSplitAtAnyByteReadTheSame) {
  // The cut runs from 0 to the full size inclusive, so an empty first piece and an empty last
  // piece are covered too.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    ShardProgressLog log;
    auto outcome = read_pieces({kStream.substr(0, cut), kStream.substr(cut)}, log.callback());
    EXPECT_EQ(describe(outcome), "ok") << "cut at " << cut;
    EXPECT_EQ(log.lines(), kStreamEvents) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  // The extreme split: each piece holds one byte, so every frame has to be put together from the
  // reader's buffer.
  for (char c : kStream) bytes.emplace_back(1, c);
  // The log only ever grows, so each reading needs a fresh one for its lines to be compared.
  ShardProgressLog log;
  EXPECT_EQ(describe(read_pieces(bytes, log.callback())), "ok");
  EXPECT_EQ(log.lines(), kStreamEvents);
  // Without a callback the outcome is the same.
  EXPECT_EQ(describe(read_pieces({kStream}, nullptr)), "ok");
}

// Each body is read in one piece and checked twice: for the outcome with its exact text, and for
// the events reported before it. A frame that does not parse reports no event, but the frames
// before it have already been reported.
TEST(ShardUploadNdjsonTest, TerminalFramesAndBrokenStreamsDecideTheAttempt) {
  struct Case {
    std::string name;
    std::string body;
    std::string outcome;
    // The events the callback must have seen by the end, in order.
    Lines events;
  };
  // A stream that merely stops is fatal, not retryable, and the text is the same whether nothing
  // arrived or only progress did.
  const std::string no_terminal =
      "fatal InvalidResponse(\"shard upload stream ended without a terminal done or error "
      "frame\"): Invalid response: shard upload stream ended without a terminal done or error "
      "frame";
  // Some results are easy to misjudge. A lone CR is not an empty line: it goes to the parser and
  // fails, while a CR after a frame is harmless whitespace. An error frame without a "retryable"
  // field counts as not retryable. An unknown type is only an Unknown event, but an unknown stage
  // or a missing type is a parse failure. Leftover bytes that fail to parse get the "trailing"
  // wording. Each invalid byte is shown as one U+FFFD, so ff fe becomes ef bf bd twice.
  const Case cases[] = {
      {"result without a line end",
       "{\"type\":\"validating\",\"verified\":1,\"total\":2}\n"
       "{\"type\":\"result\"}",
       "ok",
       {"Validating { verified: 1, total: 2 }", "Result"}},
      {"result with CR LF and no line end", "{\"type\":\"result\"}\r", "ok", {"Result"}},
      {"error frame",
       "{\"type\":\"error\",\"message\":\"shard rejected\"}\n{\"type\":\"result\"}\n",
       "fatal Other(\"shard rejected\"): shard rejected",
       {"Error { message: \"shard rejected\", retryable: false }"}},
      {"retryable error frame",
       "{\"type\":\"error\",\"message\":\"try later\",\"retryable\":true}\n",
       "retryable Other(\"try later\"): try later",
       {"Error { message: \"try later\", retryable: true }"}},
      {"retryable error frame without line end",
       "{\"type\":\"error\",\"message\":\"try later\",\"retryable\":true}",
       "retryable Other(\"try later\"): try later",
       {"Error { message: \"try later\", retryable: true }"}},
      {"empty body", "", no_terminal, {}},
      {"only blank lines", "\n\n", no_terminal, {}},
      {"ends after a progress frame",
       "{\"type\":\"validating\",\"verified\":1,\"total\":2}\n",
       no_terminal,
       {"Validating { verified: 1, total: 2 }"}},
      {"last frame without line end is not terminal",
       "{\"type\":\"compacting\"}",
       no_terminal,
       {"Unknown"}},
      {"blank line with CR",
       "\r\n{\"type\":\"result\"}\n",
       "fatal InvalidResponse(\"failed to parse shard upload progress frame: EOF while parsing "
       "a value at line 1 column 2; line=\\r\"): Invalid response: failed to parse shard upload "
       "progress frame: EOF while parsing a value at line 1 column 2; line=\r",
       {}},
      {"frame without type",
       "{\"verified\":1}\n{\"type\":\"result\"}\n",
       "fatal InvalidResponse(\"failed to parse shard upload progress frame: missing field "
       "`type` at line 1 column 14; line={\\\"verified\\\":1}\"): Invalid response: failed to "
       "parse shard upload progress frame: missing field `type` at line 1 column 14; "
       "line={\"verified\":1}",
       {}},
      {"unknown stage",
       "{\"type\":\"committing\",\"stage\":\"merging\"}\n",
       "fatal InvalidResponse(\"failed to parse shard upload progress frame: unknown variant "
       "`merging`, expected `uploading` or `syncing` at line 1 column 38; "
       "line={\\\"type\\\":\\\"committing\\\",\\\"stage\\\":\\\"merging\\\"}\"): Invalid "
       "response: failed to parse shard upload progress frame: unknown variant `merging`, "
       "expected `uploading` or `syncing` at line 1 column 38; "
       "line={\"type\":\"committing\",\"stage\":\"merging\"}",
       {}},
      {"trailing frame that does not parse",
       "{\"type\":\"validating\",\"verified\":1,\"total\":2}\n{\"ty",
       "fatal InvalidResponse(\"failed to parse trailing shard upload progress frame: EOF while "
       "parsing a string at line 1 column 5; line={\\\"ty\"): Invalid response: failed to parse "
       "trailing shard upload progress frame: EOF while parsing a string at line 1 column 5; "
       "line={\"ty",
       {"Validating { verified: 1, total: 2 }"}},
      {"bytes that are not UTF-8 are shown replaced",
       "\xff\xfe\n",
       "fatal InvalidResponse(\"failed to parse shard upload progress frame: expected value at "
       "line 1 column 1; line=\xef\xbf\xbd\xef\xbf\xbd\"): Invalid response: failed to parse "
       "shard upload progress frame: expected value at line 1 column 1; "
       "line=\xef\xbf\xbd\xef\xbf\xbd",
       {}},
  };
  for (const Case& c : cases) {
    ShardProgressLog log;
    auto outcome = read_pieces({c.body}, log.callback());
    EXPECT_EQ(describe(outcome), c.outcome) << c.name;
    EXPECT_EQ(log.lines(), c.events) << c.name;
  }
}

TEST(ShardUploadNdjsonTest, FramesUpToTheLimitReadAndLongerOnesEndTheAttempt) {
  const std::string result = "{\"type\":\"result\"}";
  // JSON allows spaces after a value, so padding the 17-byte frame with 1048559 of them reaches
  // the limit and still parses.
  const std::string at_limit = result + std::string(MAX_NDJSON_FRAME_SIZE - result.size(), ' ');
  ASSERT_EQ(at_limit.size(), MAX_NDJSON_FRAME_SIZE);
  // One byte past the limit, 1048576 + 1; several of the checks below end in this same text.
  const std::string oversized =
      "fatal InvalidResponse(\"shard upload progress frame exceeds 1048576 byte limit (got "
      "1048577 bytes)\"): Invalid response: shard upload progress frame exceeds 1048576 byte "
      "limit (got 1048577 bytes)";

  ShardProgressLog log;
  // The line end does not count towards the frame: limit plus "\n" is still accepted.
  EXPECT_EQ(describe(read_pieces({at_limit, "\n"}, log.callback())), "ok");
  EXPECT_EQ(log.lines(), Lines{"Result"});
  // Without a line end, at the limit, it is read as the last frame.
  EXPECT_EQ(describe(read_pieces({at_limit}, nullptr)), "ok");

  // Pending bytes without a line end: the piece that passes the limit ends the attempt, with
  // the buffer's length at that moment.
  ShardUploadNdjsonReader reader(nullptr);
  // Exactly at the limit is still allowed, so the reader keeps waiting for more.
  EXPECT_FALSE(reader.feed(at_limit).has_value());
  // A single space is enough: the check is on length, whatever the bytes are.
  auto over = reader.feed(" ");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(describe(*over), oversized);
  // The whole piece is buffered before the check, so the length reported is 1048576 + 3, not the
  // first byte over.
  EXPECT_EQ(describe(read_pieces({at_limit + "   "}, nullptr)),
            "fatal InvalidResponse(\"shard upload progress frame exceeds 1048576 byte limit (got "
            "1048579 bytes)\"): Invalid response: shard upload progress frame exceeds 1048576 "
            "byte limit (got 1048579 bytes)");
  // A whole line over the limit, arriving with its line end.
  EXPECT_EQ(describe(read_pieces({at_limit + " \n{\"type\":\"result\"}\n"}, nullptr)), oversized);
  // Lines read earlier do not count against the pending bytes.
  EXPECT_EQ(describe(read_pieces({"{\"type\":\"compacting\"}\n", at_limit.substr(0, 100),
                                  at_limit.substr(100), "\n"},
                                 nullptr)),
            "ok");
}

// Handling one event has three results: false to go on reading, true when the upload is finished,
// or an error that ends the attempt. The retryable flag of an Error event picks the verdict of
// that error.
TEST(ShardUploadNdjsonTest, HandlingAnEventReportsItFirst) {
  struct Case {
    api::ShardUploadEvent event;
    std::string outcome;
  };
  const Case cases[] = {
      {api::ShardUploadEvent::Validating{1, 2}, "false"},
      {api::ShardUploadEvent::Committing{api::CommitStage::kUploading}, "false"},
      {api::ShardUploadEvent::Unknown{}, "false"},
      {api::ShardUploadEvent::Result{}, "true"},
      {api::ShardUploadEvent::Error{"gone", false}, "fatal gone"},
      {api::ShardUploadEvent::Error{"again", true}, "retryable again"},
  };
  for (const Case& c : cases) {
    ShardProgressLog log;
    // The callback must run before the outcome is worked out, or the Error events would be missing
    // from the log.
    auto handled = handle_shard_upload_event(c.event, log.callback());
    std::string got = handled.ok() ? (*handled ? "true" : "false")
                                   : std::string(handled.error().verdict == RetryVerdict::kRetryable
                                                     ? "retryable "
                                                     : "fatal ") +
                                         handled.error().error.to_string();
    EXPECT_EQ(got, c.outcome) << c.event.debug();
    // Exactly one line, even when handling fails.
    EXPECT_EQ(log.lines(), Lines{c.event.debug()});
  }
  // The length is printed as given and not compared with the limit, so 7 is as good as any.
  EXPECT_EQ(oversized_ndjson_frame_error(7).error.to_string(),
            "Invalid response: shard upload progress frame exceeds 1048576 byte limit (got 7 "
            "bytes)");
}

}  // namespace
}  // namespace vek::client
