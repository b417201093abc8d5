// TelemetryEnvelope: one transfer telemetry event as it is posted, the event's
// metrics wrapped with its time, name, session and user agent.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace vek::client {

// The event name of heartbeats.
inline constexpr const char* kHeartbeatEvent = "vek_transfer_heartbeat";

struct TelemetryEnvelope {
  std::string time;  // UTC, RFC 3339 with milliseconds and "Z"
  std::string event;
  std::string session_id;
  std::string user_agent;
  nlohmann::json metrics;

  // Stamped with the current time.
  static TelemetryEnvelope create(std::string event, std::string session_id, std::string user_agent,
                                  nlohmann::json metrics);

  // One compact JSON object with the keys "time", "event", "session_id",
  // "user_agent" and "metrics", in that order. Fails with the JSON writer's
  // text when a text is not valid UTF-8.
  common::Result<std::string, std::string> serialize() const;
};

// "2025-01-31T09:05:07.042Z": the instant in UTC, milliseconds truncated.
std::string rfc3339_millis(std::chrono::system_clock::time_point instant);

}  // namespace vek::client
