// System statistics: CPU, memory, disk and network figures of the machine and
// of one process, read from the kernel's /proc texts.
//
// SystemStats keeps the counters of its previous refresh, so each refresh also
// gives what changed since then: per-CPU and process CPU usage, the process's
// disk bytes and each network interface's bytes. Counters that went back count
// as no change. The texts come through ProcFiles, so a test hands in its own.
// One SystemStats belongs to one thread at a time; ProcFiles::real() is
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the /proc texts come from.
class ProcFiles {
 public:
  virtual ~ProcFiles() = default;
  // The whole text of the file at `path` ("/proc/stat", "/proc/42/io", ...);
  // nothing when it cannot be read.
  virtual std::optional<std::string> read(const std::string& path) const = 0;
  // The running system's files.
  static std::shared_ptr<const ProcFiles> real();
};

struct ProcessStats {
  uint32_t pid = 0;
  std::string name;  // the kernel's name of the process, bytes as reported
  uint64_t run_time_secs = 0;
  float cpu_usage = 0;  // percent of one CPU since the previous refresh (0 at the first)
  uint64_t resident_bytes = 0;
  uint64_t total_read_bytes = 0;     // storage bytes read since the process started
  uint64_t total_written_bytes = 0;  // storage bytes written since the process started
  uint64_t read_bytes = 0;           // since the previous refresh
  uint64_t written_bytes = 0;        // since the previous refresh
};

struct NetworkInterfaceStats {
  std::string name;
  uint64_t total_received = 0;
  uint64_t total_transmitted = 0;
  uint64_t received = 0;     // since the previous refresh (0 for a new interface)
  uint64_t transmitted = 0;  // since the previous refresh (0 for a new interface)
};

class SystemStats {
 public:
  // Follows process `pid`; `ticks_per_second` is the kernel's clock tick rate
  // (0: ask the system). Nothing is read before refresh().
  SystemStats(std::shared_ptr<const ProcFiles> files, uint32_t pid, uint64_t ticks_per_second = 0);

  // Reads every figure anew.
  void refresh();

  // Usage in percent of each CPU since the previous refresh, in the kernel's order.
  const std::vector<float>& cpu_usages() const { return cpu_usages_; }
  uint64_t total_memory() const { return total_memory_; }
  // The followed process; nothing when it does not exist (or was not read yet).
  const std::optional<ProcessStats>& process() const { return process_; }
  const std::vector<NetworkInterfaceStats>& networks() const { return networks_; }

 private:
  struct CpuTicks {
    uint64_t total = 0;
    uint64_t idle = 0;
  };

  std::shared_ptr<const ProcFiles> files_;
  uint32_t pid_;
  uint64_t ticks_per_second_;

  std::vector<CpuTicks> previous_cpus_;
  std::optional<CpuTicks> previous_all_;
  std::optional<uint64_t> previous_process_ticks_;

  std::vector<float> cpu_usages_;
  uint64_t total_memory_ = 0;
  std::optional<ProcessStats> process_;
  std::vector<NetworkInterfaceStats> networks_;
};

// Parsers of the texts, for the reader and its tests.
struct CpuTimes {
  uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
  uint64_t idle = 0;   // idle + iowait
  bool operator==(const CpuTimes&) const = default;
};
struct ProcStat {
  CpuTimes all;                // the "cpu" line
  std::vector<CpuTimes> cpus;  // the "cpuN" lines in order
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

struct ProcessStatLine {
  std::string name;          // between the first "(" and the last ")"
  uint64_t cpu_ticks = 0;    // utime + stime
  uint64_t start_ticks = 0;  // start time after boot
};
std::optional<ProcessStatLine> parse_process_stat(std::string_view text);

struct ProcessIoCounters {
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
};
// The "read_bytes" and "write_bytes" lines of /proc/<pid>/io.
std::optional<ProcessIoCounters> parse_process_io(std::string_view text);

struct InterfaceCounters {
  std::string name;
  uint64_t received = 0;
  uint64_t transmitted = 0;
  bool operator==(const InterfaceCounters&) const = default;
};
// The interfaces of /proc/net/dev in order; malformed lines are skipped.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

// Seconds since boot, the first figure of /proc/uptime.
std::optional<double> parse_uptime(std::string_view text);

}  // namespace platform
