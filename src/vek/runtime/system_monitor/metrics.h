// Metrics: one sample of the system monitor, and its report form.
//
// The report is compact JSON with exactly these records' keys in declaration
// order; 32-bit floats are written in their shortest decimal form as 32-bit
// values ("12.3", not the digits of the widened double).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vek::runtime {

struct CpuUsage {
  float process_usage = 0;  // percent, as the statistics report it
  uint32_t ncpus = 0;
  std::vector<float> global_usage;  // percent per CPU
};

struct MemoryUsage {
  uint64_t used_bytes = 0;       // resident memory of the process
  uint64_t peak_used_bytes = 0;  // largest used_bytes of this and every earlier sample
  double percentage = 0;         // used_bytes / total_bytes, between 0 and 1
  uint64_t total_bytes = 0;      // the machine's physical memory
};

struct DiskUsage {
  uint64_t total_written_bytes = 0;  // since the monitor started
  uint64_t written_bytes = 0;        // since the previous refresh
  uint64_t total_read_bytes = 0;
  uint64_t read_bytes = 0;
  double average_write_speed = 0;  // total / seconds since the start
  double instant_write_speed = 0;  // since-refresh / seconds since the previous sample
  double average_read_speed = 0;
  double instant_read_speed = 0;
};

struct NetworkUsage {
  uint64_t total_tx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t total_rx_bytes = 0;
  uint64_t rx_bytes = 0;
  double average_tx_speed = 0;
  double instant_tx_speed = 0;
  double average_rx_speed = 0;
  double instant_rx_speed = 0;
};

struct Metrics {
  uint32_t pid = 0;
  std::string name;       // valid UTF-8
  uint64_t run_time = 0;  // seconds
  CpuUsage cpu;
  MemoryUsage memory;
  DiskUsage disk;
  NetworkUsage network;
};

// The report text: compact JSON, keys in the order above, no line feed.
std::string metrics_to_json(const Metrics& metrics);

}  // namespace vek::runtime
