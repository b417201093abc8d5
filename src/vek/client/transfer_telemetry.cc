/*
 * Derives the telemetry URL from a CAS endpoint and emits the events of one transfer: periodic
 * heartbeats, then one terminal event. maybe_new() decides whether there is telemetry at all and
 * wires up the sink, the shutdown flush budget and the drain. A heartbeat task on a blocking
 * thread asks a caller-supplied source for metrics and holds only weak references while it sleeps.
 * The terminal flag joins the two paths: the first terminal emitter claims it and wakes the
 * heartbeat task, and a set flag silences later heartbeats and further terminal events.
 */
#include "vek/client/transfer_telemetry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <utility>

#include "vek/runtime/logging.h"
#include "vek/runtime/utils/uuid_v7.h"

namespace vek::client {
namespace {

namespace logging = runtime::logging;

// Frees the URL handle on every return path of the parsing below. curl_url() gives null when out
// of memory, so h is tested before use; cleaning up null does nothing.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

// Copies one part out of the handle, as curl allocates the text and it must go back through
// curl_free. A part the URL lacks gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Visible ASCII, blanks and tabs: what a header value may carry as text.
bool usable_user_agent(std::string_view value) {
  // all_of is true for an empty range, so an empty agent has to be refused separately.
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

// A custom agent that is absent, empty or holds control or non-ASCII bytes falls back to the
// built-in one.
std::string pick_user_agent(const CustomHeaders& custom_headers) {
  if (custom_headers) {
    if (auto agent = custom_headers->get("user-agent"); agent && usable_user_agent(*agent)) {
      return std::string(*agent);
    }
  }
  return kTelemetryUserAgent;
}

// Drops fractions of a millisecond and clamps instead of wrapping: 2 s and 500'000'000 ns give
// 2500. The bound is tested by division before multiplying, since secs * 1000 could itself
// overflow.
uint64_t saturating_millis(config::Duration d) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (d.secs > (kMax - d.nanos / 1'000'000) / 1000) return kMax;
  return d.secs * 1000 + d.nanos / 1'000'000;
}

}  // namespace

std::optional<TelemetryTarget> telemetry_target(std::string_view endpoint) {
  UrlHandle url;
  if (url.h == nullptr) return std::nullopt;
  const std::string text(endpoint);
  // The flag lets curl parse schemes it has no support for, leaving the choice of scheme to the
  // test below.
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = url_part(url.h, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  // URL parsing folds the scheme to lower case.
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (*scheme != "https" && *scheme != "http") return std::nullopt;
  std::optional<std::string> host = url_part(url.h, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // An absolute path replaces the endpoint's path, query and fragment.
  if (curl_url_set(url.h, CURLUPART_SCHEME, scheme->c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.h, CURLUPART_PATH, kTelemetryPath, 0) != CURLUE_OK ||
      curl_url_set(url.h, CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url.h, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Leaves out a port that is the scheme's default, such as 443 for https; other ports stay.
  std::optional<std::string> resolved = url_part(url.h, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!resolved) return std::nullopt;
  return TelemetryTarget{std::move(*resolved), std::move(*host)};
}

// The stop switch of one heartbeat task.
struct TransferTelemetry::Heartbeat {
  std::mutex mu;
  std::condition_variable changed;
  bool stopped GUARDED_BY(mu) = false;

  // Sets the flag under the mutex, so a sleeper between testing it and blocking cannot miss the
  // wake-up. The flag is never cleared, so later sleeps return at once.
  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    changed.notify_all();
  }
  // Sleeps `d`; false when stopped first (or before).
  bool sleep(config::Duration d) {
    // wait_for adds the duration to the current time; capping it at about 100 years keeps that sum
    // from overflowing.
    const auto wait =
        std::min<std::chrono::nanoseconds>(d.to_chrono(), std::chrono::hours(24 * 365 * 100));
    std::unique_lock lock(mu);
    return !changed.wait_for(lock, wait, [&]() REQUIRES(mu) { return stopped; });
  }
};

TransferTelemetry::TransferTelemetry(std::string session_id, std::string user_agent,
                                     std::string endpoint_host, TelemetrySink sink,
                                     const config::VekConfig& config)
    : session_id_(std::move(session_id)),
      user_agent_(std::move(user_agent)),
      endpoint_host_(std::move(endpoint_host)),
      transfer_id_(utils::uuid_text(utils::new_uuid_v7())),
      sink_(std::move(sink)),
      start_(std::chrono::steady_clock::now()),
      final_flush_timeout_(config.telemetry.final_flush_timeout),
      heartbeat_after_(config.telemetry.heartbeat_after),
      heartbeat_interval_(config.telemetry.heartbeat_interval) {}

// Wakes a sleeping heartbeat task so that it gives its blocking thread back now, not at the end of
// its interval.
TransferTelemetry::~TransferTelemetry() {
  std::shared_ptr<Heartbeat> heartbeat;
  {
    std::lock_guard lock(heartbeat_mu_);
    heartbeat = std::move(heartbeat_);
  }
  if (heartbeat) heartbeat->stop();
}

// Null means no telemetry for this transfer, so callers must allow for it. The flush budget and
// the drain are set before the object exists, hence before it can send anything.
std::shared_ptr<TransferTelemetry> TransferTelemetry::maybe_new(
    const runtime::VekContext& context, std::string_view endpoint, std::string_view session_id,
    bool off, ClientWithMiddleware client, const CustomHeaders& custom_headers) {
  if (off) return nullptr;
  const config::VekConfig& config = *context.config;
  if (!config.telemetry.enabled) return nullptr;
  std::optional<TelemetryTarget> target = telemetry_target(endpoint);
  if (!target) return nullptr;

  std::string user_agent = pick_user_agent(custom_headers);
  TelemetrySink sink(std::move(target->url), config.telemetry.request_timeout, context,
                     std::move(client), telemetry_in_flight(), config.telemetry.max_in_flight);
  set_telemetry_flush_budget(saturating_millis(config.telemetry.final_flush_timeout));
  runtime::register_pre_shutdown_drain(&drain_before_runtime_shutdown);
  return std::shared_ptr<TransferTelemetry>(
      new TransferTelemetry(std::string(session_id), std::move(user_agent), std::move(target->host),
                            std::move(sink), config));
}

void TransferTelemetry::start_heartbeat_erased(const std::shared_ptr<TransferTelemetry>& self,
                                               const std::shared_ptr<runtime::VekRuntime>& runtime,
                                               std::weak_ptr<void> owner, ErasedSource source) {
  // A zero initial delay turns heartbeats off altogether.
  if (self->heartbeat_after_ == config::Duration{} || !runtime) return;
  auto heartbeat = std::make_shared<Heartbeat>();
  runtime->spawn_blocking([weak_self = std::weak_ptr<TransferTelemetry>(self),
                           owner = std::move(owner), source = std::move(source), heartbeat,
                           after = self->heartbeat_after_,
                           interval = self->heartbeat_interval_]() mutable {
    run_heartbeat(std::move(weak_self), std::move(owner), std::move(source), std::move(heartbeat),
                  after, interval);
  });
  // The task may already be running here. If a terminal event was claimed before this store,
  // nobody stops the task, but it ends itself after its first sleep on seeing the terminal flag.
  std::lock_guard lock(self->heartbeat_mu_);
  self->heartbeat_ = std::move(heartbeat);
}

void TransferTelemetry::run_heartbeat(std::weak_ptr<TransferTelemetry> weak_self,
                                      std::weak_ptr<void> owner, ErasedSource source,
                                      std::shared_ptr<Heartbeat> heartbeat, config::Duration after,
                                      config::Duration interval) {
  if (!heartbeat->sleep(after)) return;
  uint64_t seq = 1;
  for (;;) {
    {
      // Locked for one round only: the inner block releases both before the next sleep, so the
      // task does not keep the transfer or its owner alive while waiting.
      std::shared_ptr<TransferTelemetry> self = weak_self.lock();
      std::shared_ptr<void> strong_owner = owner.lock();
      if (!self || !strong_owner) return;
      if (self->terminal_sent()) return;
      if (std::optional<nlohmann::json> metrics = source(strong_owner, seq)) {
        self->emit_heartbeat(std::move(*metrics));
        // Only a round with metrics advances the number. If the second call of the source yields
        // nothing, the calls see 1, 2, 2.
        ++seq;
      } else {
        logging::log_event(logging::Level::kDebug, {{"message", "skipping heartbeat"},
                                                    {"transfer_id", self->transfer_id_},
                                                    {"seq", std::to_string(seq)},
                                                    {"target", kTelemetryLogTarget}});
      }
    }
    // A zero interval would send heartbeats without pause: it means the first only.
    if (interval == config::Duration{}) return;
    if (!heartbeat->sleep(interval)) return;
  }
}

// Takes the switch out under the lock and signals it afterwards, so the two mutexes are never held
// together. It does not wait for the task to finish, and a second call finds nothing to stop.
void TransferTelemetry::stop_heartbeat() {
  std::shared_ptr<Heartbeat> heartbeat;
  {
    std::lock_guard lock(heartbeat_mu_);
    heartbeat = std::move(heartbeat_);
  }
  if (heartbeat) heartbeat->stop();
}

void TransferTelemetry::emit_heartbeat(nlohmann::json metrics) {
  // Tested again because a terminal event may have been claimed while the source gathered the
  // metrics.
  if (terminal_sent()) return;
  sink_.submit_detached(envelope(kHeartbeatEvent, std::move(metrics)));
}

// The atomic exchange lets exactly one caller win, even when several threads finish the transfer
// at once. Both terminal emitters go through it, so a loser sends nothing.
bool TransferTelemetry::claim_terminal() {
  if (terminal_sent_.exchange(true, std::memory_order_acq_rel)) return false;
  stop_heartbeat();
  return true;
}

// Blocks the caller for up to the final flush timeout, unlike the detached variant.
void TransferTelemetry::emit_terminal(const std::string& event, nlohmann::json metrics) {
  if (!claim_terminal()) return;
  sink_.submit_awaited(envelope(event, std::move(metrics)), final_flush_timeout_);
}

void TransferTelemetry::emit_terminal_detached(const std::string& event, nlohmann::json metrics) {
  if (!claim_terminal()) return;
  sink_.submit_detached(envelope(event, std::move(metrics)));
}

// The debug line is written before the sink is asked, so it also appears for events the sink then
// drops.
TelemetryEnvelope TransferTelemetry::envelope(const std::string& event,
                                              nlohmann::json metrics) const {
  logging::log_event(logging::Level::kDebug, {{"message", "emitting telemetry"},
                                              {"event", event},
                                              {"transfer_id", transfer_id_},
                                              {"target", kTelemetryLogTarget}});
  return TelemetryEnvelope::create(event, session_id_, user_agent_, std::move(metrics));
}

// A failed exchange reloads current, so the loop ends once the stored peak is at least active.
// With a peak of 3 and threads raising 5 and 7, the result is 7 in either order.
void TransferTelemetry::raise_peak_concurrency(uint64_t active) {
  uint64_t current = peak_concurrency_.load(std::memory_order_acquire);
  while (current < active &&
         !peak_concurrency_.compare_exchange_weak(current, active, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
  }
}

}  // namespace vek::client
