/*
 * Turns /proc texts into figures: the parsers are pure functions from a text to counters, and
 * refresh() reads the files and subtracts the counters kept from the previous call. Within
 * refresh() the CPU step must come before the process step, which needs the machine's elapsed
 * ticks and the CPU count. An unreadable CPU, memory or network file leaves the earlier figures
 * standing, whereas an unreadable process stat clears the process.
 */
#include "platform/system_stats.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/memory_footprint.h"
#include "platform/system_memory.h"

namespace platform {
namespace {

class RealProcFiles final : public ProcFiles {
 public:
  std::optional<std::string> read(const std::string& path) const override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Files under /proc generally report size 0, so the text is read up to its end instead of by
    // size.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
  }
};

// The views point into text, which must outlive them. Empty lines are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// The whole text must be one decimal number that fits 64 bits; "12x", "-1" and an empty text give
// nothing.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Without the comparison a counter going from 7 to 5 would wrap to nearly 2^64.
uint64_t since(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

// The result is not capped at 100: a process busy on several CPUs is measured against one CPU's
// time.
float usage_percent(uint64_t busy, uint64_t total) {
  if (total == 0) return 0.0F;
  return static_cast<float>(static_cast<double>(busy) / static_cast<double>(total) * 100.0);
}

}  // namespace

std::shared_ptr<const ProcFiles> ProcFiles::real() {
  // Initialised once, even when several threads make the first call together; callers share the
  // one stateless object.
  static const auto files = std::make_shared<const RealProcFiles>();
  return files;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  ProcStat stat;
  bool have_all = false;
  for (std::string_view line : split_lines(text)) {
    // The prefix admits both the total line and the per-CPU lines; the exact comparison of
    // words[0] below tells them apart.
    if (line.substr(0, 3) != "cpu") continue;
    auto words = split_blanks(line);
    // The label and four figures, up to idle, are required. Later columns that are absent count as
    // 0.
    if (words.size() < 5) return std::nullopt;
    uint64_t fields[8] = {};
    // Stops after eight columns because the guest times that follow are already included in user
    // and nice, and would be counted twice. For "cpu 10 0 20 60 10" the total is 100 and idle 70.
    for (size_t i = 0; i < 8 && i + 1 < words.size(); ++i) {
      auto value = parse_u64(words[i + 1]);
      if (!value) return std::nullopt;
      fields[i] = *value;
    }
    CpuTimes times;
    for (uint64_t field : fields) times.total += field;
    times.idle = fields[3] + fields[4];
    if (words[0] == "cpu") {
      stat.all = times;
      have_all = true;
    } else {
      stat.cpus.push_back(times);
    }
  }
  if (!have_all) return std::nullopt;
  return stat;
}

std::optional<ProcessStatLine> parse_process_stat(std::string_view text) {
  size_t open = text.find('(');
  // The name may itself contain parentheses, so the last one closes it: "42 (a) b) S" has the name
  // "a) b".
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStatLine line;
  line.name = std::string(text.substr(open + 1, close - open - 1));
  // After the name: state (field 3), ..., utime (14), stime (15), ..., starttime (22).
  std::string_view rest = text.substr(close + 1);
  // words[0] is field 3, so field n is words[n - 3]: 14, 15 and 22 are found at 11, 12 and 19,
  // which is why 20 words are needed.
  auto words = split_blanks(rest.substr(0, rest.find('\n')));
  if (words.size() < 20) return std::nullopt;
  auto utime = parse_u64(words[11]);
  auto stime = parse_u64(words[12]);
  auto start = parse_u64(words[19]);
  if (!utime || !stime || !start) return std::nullopt;
  line.cpu_ticks = *utime + *stime;
  line.start_ticks = *start;
  return line;
}

std::optional<ProcessIoCounters> parse_process_io(std::string_view text) {
  // The two lines may come in either order, and both must hold a valid number.
  std::optional<uint64_t> read;
  std::optional<uint64_t> write;
  for (std::string_view line : split_lines(text)) {
    auto words = split_blanks(line);
    if (words.size() != 2) continue;
    if (words[0] == "read_bytes:") read = parse_u64(words[1]);
    if (words[0] == "write_bytes:") write = parse_u64(words[1]);
  }
  if (!read || !write) return std::nullopt;
  return ProcessIoCounters{*read, *write};
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> interfaces;
  for (std::string_view line : split_lines(text)) {
    // The two heading lines have no colon and drop out here. Cutting at the colon also handles a
    // figure that follows it without a blank.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name_words = split_blanks(line.substr(0, colon));
    if (name_words.size() != 1) continue;
    auto words = split_blanks(line.substr(colon + 1));
    if (words.size() < 9) continue;
    auto received = parse_u64(words[0]);
    // Eight receive columns come first, so the transmitted bytes are the ninth word.
    auto transmitted = parse_u64(words[8]);
    if (!received || !transmitted) continue;
    interfaces.push_back({std::string(name_words[0]), *received, *transmitted});
  }
  return interfaces;
}

std::optional<double> parse_uptime(std::string_view text) {
  auto words = split_blanks(text.substr(0, text.find('\n')));
  if (words.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string first(words[0]);
  char* end = nullptr;
  double value = std::strtod(first.c_str(), &end);
  // The negated comparison also rejects NaN, which strtod can return and which "value < 0" would
  // let through.
  if (end != first.c_str() + first.size() || !(value >= 0)) return std::nullopt;
  return value;
}

SystemStats::SystemStats(std::shared_ptr<const ProcFiles> files, uint32_t pid,
                         uint64_t ticks_per_second)
    : files_(std::move(files)), pid_(pid), ticks_per_second_(ticks_per_second) {
  // refresh() divides by this rate, so it must not stay 0 even when sysconf fails.
  if (ticks_per_second_ == 0) {
    long ticks = sysconf(_SC_CLK_TCK);
    ticks_per_second_ = ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
  }
}

void SystemStats::refresh() {
  // CPUs.
  std::optional<ProcStat> stat;
  if (auto text = files_->read("/proc/stat")) stat = parse_proc_stat(*text);
  std::optional<uint64_t> all_ticks_elapsed;
  if (stat) {
    // Starts from zeros, so the first refresh and CPUs beyond the previous count report 0.
    cpu_usages_.assign(stat->cpus.size(), 0.0F);
    for (size_t i = 0; i < stat->cpus.size() && i < previous_cpus_.size(); ++i) {
      uint64_t total = since(stat->cpus[i].total, previous_cpus_[i].total);
      uint64_t idle = since(stat->cpus[i].idle, previous_cpus_[i].idle);
      // Idle can exceed total when another counter went back; the test then gives 0 instead of
      // wrapping. With 200 ticks elapsed and 150 idle, usage is 25 percent.
      cpu_usages_[i] = usage_percent(total > idle ? total - idle : 0, total);
    }
    previous_cpus_.clear();
    for (const CpuTimes& cpu : stat->cpus) previous_cpus_.push_back({cpu.total, cpu.idle});
    // Must come before previous_all_ is overwritten. It stays absent at the first refresh, which
    // leaves the process usage at 0.
    if (previous_all_) all_ticks_elapsed = since(stat->all.total, previous_all_->total);
    previous_all_ = CpuTicks{stat->all.total, stat->all.idle};
  }

  // Memory.
  if (auto text = files_->read("/proc/meminfo")) {
    total_memory_ = parse_meminfo_total(*text).value_or(total_memory_);
  }

  // The process.
  const std::string dir = "/proc/" + std::to_string(pid_);
  std::optional<ProcessStatLine> line;
  if (auto text = files_->read(dir + "/stat")) line = parse_process_stat(*text);
  if (!line) {
    // Both are dropped so that a process found later under this pid is not compared with the
    // counters of the earlier one.
    process_.reset();
    previous_process_ticks_.reset();
  } else {
    ProcessStats next;
    next.pid = pid_;
    next.name = line->name;
    if (auto uptime = files_->read("/proc/uptime")) {
      if (auto secs = parse_uptime(*uptime)) {
        // The start is in ticks after boot and the uptime in seconds: 5000 ticks at 100 per second
        // is 50 s, so an uptime of 80.5 s gives 30.
        double started =
            static_cast<double>(line->start_ticks) / static_cast<double>(ticks_per_second_);
        next.run_time_secs = *secs > started ? static_cast<uint64_t>(*secs - started) : 0;
      }
    }
    if (previous_process_ticks_ && all_ticks_elapsed && !cpu_usages_.empty()) {
      // The whole machine's ticks spread over its CPUs: one CPU's worth of time.
      uint64_t one_cpu = *all_ticks_elapsed / cpu_usages_.size();
      // With 800 ticks elapsed on 8 CPUs, one CPU had 100, and a process that used 150 shows 150
      // percent.
      next.cpu_usage = usage_percent(since(line->cpu_ticks, *previous_process_ticks_), one_cpu);
    }
    previous_process_ticks_ = line->cpu_ticks;
    if (auto status = files_->read(dir + "/status")) {
      if (auto footprint = parse_memory_footprint(*status)) {
        next.resident_bytes = footprint->resident_bytes;
      }
    }
    // A copy of the old figures, needed for the differences below; without one, at the first sight
    // of the process, they stay 0 although the totals are filled.
    const std::optional<ProcessStats> before = process_;
    // If an unreadable file left the totals at 0, the next readable one would report the whole
    // total as new bytes.
    if (auto io = files_->read(dir + "/io")) {
      if (auto counters = parse_process_io(*io)) {
        next.total_read_bytes = counters->read_bytes;
        next.total_written_bytes = counters->write_bytes;
      }
    } else if (before) {
      // Unreadable this time: keep the last known totals.
      next.total_read_bytes = before->total_read_bytes;
      next.total_written_bytes = before->total_written_bytes;
    }
    if (before) {
      next.read_bytes = since(next.total_read_bytes, before->total_read_bytes);
      next.written_bytes = since(next.total_written_bytes, before->total_written_bytes);
    }
    process_ = std::move(next);
  }

  // Network interfaces.
  if (auto text = files_->read("/proc/net/dev")) {
    // Interfaces are matched by name, since their order and number may change. The pointers refer
    // into networks_, so the new list is built apart and replaces it only after the loop.
    std::map<std::string, const NetworkInterfaceStats*> before;
    for (const auto& iface : networks_) before[iface.name] = &iface;
    std::vector<NetworkInterfaceStats> next;
    for (const InterfaceCounters& counters : parse_net_dev(*text)) {
      NetworkInterfaceStats iface{counters.name, counters.received, counters.transmitted, 0, 0};
      if (auto it = before.find(counters.name); it != before.end()) {
        iface.received = since(counters.received, it->second->total_received);
        iface.transmitted = since(counters.transmitted, it->second->total_transmitted);
      }
      next.push_back(std::move(iface));
    }
    networks_ = std::move(next);
  }
}

}  // namespace platform
