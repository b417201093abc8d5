/*
 * Repeats a request until its outcome is final or the attempts are used up. classify() sorts an
 * outcome into final or worth another try, delay_for() picks the server's delay or the exponential
 * backoff, and jitter() turns that into a random wait. Logging, sleeping and drawing go through
 * the hooks. The stop token is checked around the attempts and handed to the sleep, and a stop
 * seen there replaces the outcome with a cancelled error.
 */
#include "http/net_retry.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

#include "common/fatal.h"
#include "http/status_reason.h"

namespace net_retry {
namespace {

using std::chrono::milliseconds;

bool is_retryable_status(int status) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool is_retryable_transport(const http::TransportError& e) {
  using Kind = http::TransportError::Kind;
  return e.kind == Kind::Timeout || e.kind == Kind::Connect || e.kind == Kind::Send;
}

std::mt19937_64& thread_generator() {
  // Seeded on the thread's first draw; since no other thread uses this generator, drawing needs no
  // lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

uint64_t thread_draw(uint64_t max) {
  return std::uniform_int_distribution<uint64_t>(0, max)(thread_generator());
}

bool real_sleep(milliseconds wait, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so spurious wake-ups go back to waiting and wait_for returns false
  // both at the deadline and on a stop. The token tells the two apart; a stop that arrives just as
  // the time runs out also counts as cut short.
  return !cv.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

// The delay before the next attempt: the server's, capped, or the backoff.
milliseconds delay_for(const RetryPolicy& policy, uint32_t attempt,
                       const std::optional<uint64_t>& server_secs) {
  if (!server_secs) return policy.backoff_for(attempt);
  const auto cap = policy.max_retry_after.count() < 0 ? 0 : policy.max_retry_after.count();
  const uint64_t cap_ms = static_cast<uint64_t>(cap);
  // Comparing in seconds before multiplying keeps a huge server value from overflowing. With a cap
  // of 2500 ms, 2 s gives 2000 ms, while 3 s is above 2500 / 1000 = 2 and gives the full 2500 ms.
  if (*server_secs > cap_ms / 1000) return milliseconds(cap);
  return milliseconds(static_cast<int64_t>(*server_secs * 1000));
}

}  // namespace

milliseconds RetryPolicy::backoff_for(uint32_t n) const {
  if (n > 126) return max_delay;
  const int64_t base = base_delay.count();
  const int64_t max = max_delay.count();
  // A zero or negative base is never doubled; it comes back as it is unless the maximum is smaller
  // still.
  if (base <= 0) return milliseconds(base < max ? base : max);
  // base * 2^n, stopping as soon as it reaches the maximum.
  int64_t d = base;
  for (uint32_t i = 0; i < n && d < max; ++i) {
    // Saturates, because signed overflow is undefined. With a base of 500 ms, a maximum of 3000 ms
    // and n = 3, d goes 1000, 2000, 4000 and is cut to 3000 on return.
    d = d > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() : d * 2;
  }
  return milliseconds(d < max ? d : max);
}

std::optional<uint64_t> parse_retry_after(std::string_view value) {
  // The whole value is checked before trimming, so a control or non-ASCII byte rejects it even at
  // its ends.
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t secs = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests whether secs * 10 + digit still fits without computing it: 18446744073709551615
    // parses, 18446744073709551616 gives none.
    if (secs > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    secs = secs * 10 + digit;
  }
  return secs;
}

RetryVerdict classify(Outcome outcome) {
  if (!outcome.ok()) {
    if (is_retryable_transport(outcome.error())) {
      // The text is copied out first, because the braces below are evaluated left to right and
      // move the outcome before the reason.
      std::string reason = "transport error: " + outcome.error().text;
      return RetryVerdict{RetryVerdict::Kind::Retry, std::move(outcome), std::move(reason),
                          std::nullopt};
    }
    return RetryVerdict{RetryVerdict::Kind::Done, std::move(outcome), {}, std::nullopt};
  }
  const int status = outcome->status();
  if (!is_retryable_status(status)) {
    return RetryVerdict{RetryVerdict::Kind::Done, std::move(outcome), {}, std::nullopt};
  }
  // The header value is only a view, so it is parsed into a number before the outcome moves into
  // the verdict. An unusable value leaves the delay empty, and the backoff applies.
  std::optional<uint64_t> delay;
  if (std::optional<std::string_view> value = outcome->header("retry-after")) {
    delay = parse_retry_after(*value);
  }
  return RetryVerdict{RetryVerdict::Kind::Retry, std::move(outcome),
                      "HTTP " + http::status_text(status), delay};
}

milliseconds jitter(milliseconds delay, const std::function<uint64_t(uint64_t)>& draw) {
  if (delay.count() <= 0) return milliseconds(0);
  const uint64_t ms = static_cast<uint64_t>(delay.count());
  uint64_t wait = draw(ms);
  // draw is supplied by the caller; the clamp keeps the wait within the delay whatever it returns.
  if (wait > ms) wait = ms;
  return milliseconds(static_cast<int64_t>(wait));
}

milliseconds jitter(milliseconds delay) { return jitter(delay, thread_draw); }

const RetryHooks& RetryHooks::system() {
  // Allocated once and never freed, so a thread still retrying during static destruction finds the
  // hooks intact.
  static const RetryHooks* hooks = new RetryHooks{
      real_sleep, thread_draw, [](std::string_view line) { common::write_stderr_line(line); }};
  return *hooks;
}

Outcome retry_request(const RetryPolicy& policy, std::string_view label,
                      const std::function<Outcome()>& make_request, std::stop_token stop,
                      const RetryHooks& hooks) {
  const uint32_t attempts = policy.max_attempts == 0 ? 1 : policy.max_attempts;
  // Each pass makes one attempt; the last one always returns.
  for (uint32_t i = 0;; ++i) {
    if (stop.stop_requested()) return common::err(http::cancelled_error());
    RetryVerdict verdict = classify(make_request());
    // On the last attempt even a retryable outcome goes to the caller as it is, such as a 503
    // response. With 3 attempts that is i = 2, where 2 + 1 >= 3.
    if (verdict.kind == RetryVerdict::Kind::Done || i + 1 >= attempts) {
      return std::move(verdict.outcome);
    }
    // Stopped during the attempt: the loop ends with its stop, not with a
    // retry it will never make.
    if (stop.stop_requested()) return common::err(http::cancelled_error());
    const milliseconds wait = jitter(delay_for(policy, i, verdict.server_delay_secs), hooks.draw);
    hooks.log("[net_retry] " + std::string(label) + ": attempt " + std::to_string(i + 1) + "/" +
              std::to_string(attempts) + " failed (" + verdict.reason + "); retrying in " +
              std::to_string(wait.count()) + " ms");
    // The retried answer is dropped (and its transfer stopped) before the wait.
    { Outcome dropped = std::move(verdict.outcome); }
    if (!hooks.sleep(wait, stop)) return common::err(http::cancelled_error());
  }
}

}  // namespace net_retry
