/*
 * Turns one Metrics sample into a single line of JSON. Each section is built as its own object and
 * then moved into the report. The JSON type keeps keys in insertion order, so the order of the
 * assignments is the order of the output and must follow the structs.
 */
#include "vek/runtime/system_monitor/metrics.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vek::runtime {
namespace {

using Json = nlohmann::ordered_json;

// The double whose shortest text equals the float's shortest text, so the
// report shows the float's own digits.
Json float_value(float value) {
  // For 12.3f a plain widening would print 12.300000190734863; going through the text "12.3" gives
  // the double that prints as 12.3.
  std::string text = fmt::format("{}", value);
  char* end = nullptr;
  double widened = std::strtod(text.c_str(), &end);
  // strtod follows the C locale setting, so with a decimal comma it stops at the point; the plain
  // widened value is used then.
  if (end != text.c_str() + text.size()) widened = static_cast<double>(value);
  return Json(widened);
}

}  // namespace

std::string metrics_to_json(const Metrics& m) {
  // Starts as an explicit array, so a sample without CPUs gives [] rather than null.
  Json global = Json::array();
  for (float usage : m.cpu.global_usage) global.push_back(float_value(usage));

  Json cpu;
  cpu["process_usage"] = float_value(m.cpu.process_usage);
  cpu["ncpus"] = m.cpu.ncpus;
  cpu["global_usage"] = std::move(global);

  Json memory;
  memory["used_bytes"] = m.memory.used_bytes;
  memory["peak_used_bytes"] = m.memory.peak_used_bytes;
  memory["percentage"] = m.memory.percentage;
  memory["total_bytes"] = m.memory.total_bytes;

  Json disk;
  disk["total_written_bytes"] = m.disk.total_written_bytes;
  disk["written_bytes"] = m.disk.written_bytes;
  disk["total_read_bytes"] = m.disk.total_read_bytes;
  disk["read_bytes"] = m.disk.read_bytes;
  disk["average_write_speed"] = m.disk.average_write_speed;
  disk["instant_write_speed"] = m.disk.instant_write_speed;
  disk["average_read_speed"] = m.disk.average_read_speed;
  disk["instant_read_speed"] = m.disk.instant_read_speed;

  Json network;
  network["total_tx_bytes"] = m.network.total_tx_bytes;
  network["tx_bytes"] = m.network.tx_bytes;
  network["total_rx_bytes"] = m.network.total_rx_bytes;
  network["rx_bytes"] = m.network.rx_bytes;
  network["average_tx_speed"] = m.network.average_tx_speed;
  network["instant_tx_speed"] = m.network.instant_tx_speed;
  network["average_rx_speed"] = m.network.average_rx_speed;
  network["instant_rx_speed"] = m.network.instant_rx_speed;

  Json report;
  report["pid"] = m.pid;
  report["name"] = m.name;
  report["run_time"] = m.run_time;
  report["cpu"] = std::move(cpu);
  report["memory"] = std::move(memory);
  report["disk"] = std::move(disk);
  report["network"] = std::move(network);
  // Without an indent argument dump() writes no line breaks. It throws on invalid UTF-8, so m.name
  // must be valid.
  return report.dump();
}

}  // namespace vek::runtime
