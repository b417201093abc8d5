/*
 * Pins down how a failed call is classed and worded, using tables of inputs and the exact
 * judgement or text expected. A judgement joins a reason, a log level and a verdict, and the
 * status table compares all three, so a changed wording fails as surely as a changed verdict.
 * Statuses and failed sends are judged by separate functions, and the message builders are checked
 * on their own with literal arguments.
 */
#include "vek/client/retry_judgement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::client {
namespace {

using runtime::logging::Level;

TEST(RetryJudgementTest, Statuses) {
  struct Case {
    int status;
    RetrySwitches switches;
    std::optional<RetryJudgement> expected;
  };
  // Default switches leave every special treatment off, so rows using them show the plain rule for
  // a status.
  const RetrySwitches none;
  const RetryJudgement fatal{"Fatal Error", Level::kError, RetryVerdict::kFatal};
  const RetryJudgement retryable{"Retryable Error", Level::kInfo, RetryVerdict::kRetryable};
  // Statuses from 200 to 399, and 600, get no judgement at all. The expected_404 and expected_416
  // switches change only the reason and lower the level to info; the verdict stays fatal. By
  // contrast, retry_on_403 and no_retry_on_429 turn the verdict around. 501 is the exception among
  // the 5xx rows: it is fatal, and the switches tried here do not alter it.
  const std::vector<Case> cases = {
      {200, none, std::nullopt},
      {304, none, std::nullopt},
      {399, none, std::nullopt},
      {600, none, std::nullopt},
      {400, none, fatal},
      {403, none, fatal},
      {403,
       {.retry_on_403 = true},
       RetryJudgement{"Retry on 403 (Forbidden) enabled)", Level::kInfo, RetryVerdict::kRetryable}},
      {404, none, fatal},
      {404,
       {.expected_404 = true},
       RetryJudgement{"Not Found (cache miss)", Level::kInfo, RetryVerdict::kFatal}},
      {416, none, fatal},
      {416,
       {.expected_416 = true},
       RetryJudgement{"Reached end of reconstruction 416 (Range Not Satisfiable)", Level::kInfo,
                      RetryVerdict::kFatal}},
      {408, none, retryable},
      {429, none, retryable},
      {429,
       {.no_retry_on_429 = true},
       RetryJudgement{"Too Many Requests (retry on 429 disabled)", Level::kError,
                      RetryVerdict::kFatal}},
      {499, none, fatal},
      {500, none, retryable},
      {501, none, RetryJudgement{"Not Implemented", Level::kInfo, RetryVerdict::kFatal}},
      {501,
       {.retry_on_403 = true, .expected_404 = true},
       RetryJudgement{"Not Implemented", Level::kInfo, RetryVerdict::kFatal}},
      {503, none, retryable},
      {599, none, retryable},
  };
  for (const Case& k : cases) EXPECT_EQ(judge_status(k.status, k.switches), k.expected) << k.status;
}

TEST(RetryJudgementTest, FailedSends) {
  using Kind = http::TransportError::Kind;
  struct Case {
    Kind kind;
    bool middleware;
    RetryVerdict verdict;
  };
  // Only connect, timeout and send failures are retryable. The last row repeats the connect
  // failure with the middleware flag set, which overrides the kind.
  const std::vector<Case> cases = {
      {Kind::Connect, false, RetryVerdict::kRetryable},
      {Kind::Timeout, false, RetryVerdict::kRetryable},
      {Kind::Send, false, RetryVerdict::kRetryable},
      {Kind::Build, false, RetryVerdict::kFatal},
      {Kind::Redirect, false, RetryVerdict::kFatal},
      {Kind::Body, false, RetryVerdict::kFatal},
      {Kind::Decode, false, RetryVerdict::kFatal},
      {Kind::Cancelled, false, RetryVerdict::kFatal},
      {Kind::Other, false, RetryVerdict::kFatal},
      // An authentication failure in a middleware ends the call at once.
      {Kind::Connect, true, RetryVerdict::kFatal},
  };
  for (const Case& k : cases) {
    RetryJudgement j = judge_send_failure(http::TransportError{k.kind, "x"}, k.middleware);
    EXPECT_EQ(j.verdict, k.verdict) << http::kind_name(k.kind);
    // The reason and level follow from the verdict alone, whatever the kind of failure.
    if (k.verdict == RetryVerdict::kFatal) {
      EXPECT_EQ(j, (RetryJudgement{"Fatal Client Error", Level::kError, RetryVerdict::kFatal}));
    } else {
      EXPECT_EQ(j,
                (RetryJudgement{"Retryable Client Error", Level::kInfo, RetryVerdict::kRetryable}));
    }
  }
}

TEST(RetryJudgementTest, Messages) {
  // A tab is kept, while a newline, a byte outside ASCII or a missing id makes the whole id empty
  // rather than having the bad part cut out.
  EXPECT_EQ(request_id_for_log("abc\t-1"), "abc\t-1");
  EXPECT_EQ(request_id_for_log("bad\nid"), "");
  EXPECT_EQ(request_id_for_log("caf\xc3\xa9"), "");
  EXPECT_EQ(request_id_for_log(std::nullopt), "");
  // The retry number appears only when it is above zero, and an empty id still leaves its label in
  // place. Status failures quote the API name; failed sends do not, and they carry no request id.
  EXPECT_EQ(status_failure_message("Retryable Error", "cas::upload_vorb", "r1", 2, "HTTP 503"),
            "Retryable Error: \"cas::upload_vorb\" api call failed (request id r1, retry 2): "
            "HTTP 503");
  EXPECT_EQ(status_failure_message("Fatal Error", "s3::get_range", "", 0, "HTTP 400"),
            "Fatal Error: \"s3::get_range\" api call failed (request id ): HTTP 400");
  EXPECT_EQ(send_failure_message("Fatal Client Error", "vek-token", 0, "boom"),
            "Fatal Client Error: vek-token api call failed: boom");
  EXPECT_EQ(send_failure_message("Retryable Client Error", "vek-token", 3, "boom"),
            "Retryable Client Error: vek-token api call failed (retry 3): boom");
  EXPECT_EQ(success_message("cas::get_reconstruction_v1", "r9", 1),
            "Request Success: cas::get_reconstruction_v1 api call succeeded (request id r9, "
            "retry 1).");
  EXPECT_EQ(success_message("vek-token", "", 0),
            "Request Success: vek-token api call succeeded (request id ).");
}

}  // namespace
}  // namespace vek::client
