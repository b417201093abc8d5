/*
 * Stamps telemetry events and writes them as JSON; the time becomes text once, in create, so
 * serializing later or repeatedly still shows the moment of creation.
 */
#include "vek/client/telemetry_envelope.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <utility>

namespace vek::client {

TelemetryEnvelope TelemetryEnvelope::create(std::string event, std::string session_id,
                                            std::string user_agent, nlohmann::json metrics) {
  return TelemetryEnvelope{rfc3339_millis(std::chrono::system_clock::now()), std::move(event),
                           std::move(session_id), std::move(user_agent), std::move(metrics)};
}

common::Result<std::string, std::string> TelemetryEnvelope::serialize() const {
  // Written by hand so the keys keep their order whatever the metrics' own
  // object type sorts by.
  try {
    std::string out = "{\"time\":";
    // dump adds the quotes and escapes. Its default handling throws on invalid UTF-8, which the
    // catch below turns into the error result.
    out += nlohmann::json(time).dump();
    out += ",\"event\":";
    out += nlohmann::json(event).dump();
    out += ",\"session_id\":";
    out += nlohmann::json(session_id).dump();
    out += ",\"user_agent\":";
    out += nlohmann::json(user_agent).dump();
    out += ",\"metrics\":";
    out += metrics.dump();
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return common::err(std::string(e.what()));
  }
}

std::string rfc3339_millis(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(instant.time_since_epoch());
  // Rounding down instead of toward zero keeps the milliseconds within 0 to 999 before 1970 as
  // well: -1 ms becomes second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  auto secs = floor<seconds>(since_epoch);
  const auto millis = (since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

}  // namespace vek::client
