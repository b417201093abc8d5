/*
 * Turns raw system counters into the metrics of one report. create() records a baseline and a
 * start time, and each sample() refreshes the counters, then derives totals against the baseline
 * and speeds against elapsed time. The previous sample is carried forward for peak memory, and the
 * previous time for the instant speeds.
 */
#include "vek/runtime/system_monitor/system_sampler.h"

#include <algorithm>

#include "urn/unicode.h"

namespace vek::runtime {
namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// No time passed (or the clock went back): no speed, rather than NaN or infinity in a report.
double per_second(uint64_t bytes, double secs) {
  return secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
}

// Unsigned subtraction would wrap if a counter fell below its baseline, as the network sum would
// if an interface left the list. Baseline 500 and now 300 gives 0.
uint64_t less_baseline(uint64_t now, uint64_t baseline) {
  return now >= baseline ? now - baseline : 0;
}

}  // namespace

common::Result<SystemSampler, SystemMonitorError> SystemSampler::create(
    uint32_t pid, std::shared_ptr<const platform::ProcFiles> files, MonotonicClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  auto stats = std::make_unique<platform::SystemStats>(std::move(files), pid);
  stats->refresh();
  const auto& process = stats->process();
  if (!process) return common::err(SystemMonitorError::process_not_found(pid));
  Baseline baseline{process->total_read_bytes, process->total_written_bytes, 0, 0};
  for (const auto& iface : stats->networks()) {
    baseline.tx_bytes += iface.total_transmitted;
    baseline.rx_bytes += iface.total_received;
  }
  SystemSampler sampler(std::move(stats), pid, std::move(clock));
  sampler.baseline_ = baseline;
  // The clock is read through the sampler because the `clock` parameter has been moved from. With
  // previous_ equal to start_, the first sample has the same span for average and instant speeds.
  sampler.start_ = sampler.clock_();
  sampler.previous_ = sampler.start_;
  return sampler;
}

common::Result<void, SystemMonitorError> SystemSampler::sample() {
  stats_->refresh();
  const auto now = clock_();
  const double since_previous = seconds(now - previous_);
  const double since_start = seconds(now - start_);
  previous_ = now;
  // last_ is emptied before the process check, so a failed sample cannot leave old figures behind.
  std::optional<Metrics> previous = std::exchange(last_, std::nullopt);

  const auto& process = stats_->process();
  if (!process) return common::err(SystemMonitorError::process_not_found(pid_));

  Metrics m;
  m.pid = pid_;
  // The name ends up in JSON, which must be valid UTF-8, while a process name can hold arbitrary
  // bytes.
  m.name = urn::unicode::to_valid_utf8(process->name);
  m.run_time = process->run_time_secs;

  m.cpu.process_usage = process->cpu_usage;
  m.cpu.global_usage = stats_->cpu_usages();
  m.cpu.ncpus = static_cast<uint32_t>(m.cpu.global_usage.size());

  m.memory.used_bytes = process->resident_bytes;
  // This is the highest value seen at a sample, so a spike between samples is missed: 100, 300,
  // 200 reports peaks of 100, 300, 300.
  m.memory.peak_used_bytes = previous
                                 ? std::max(previous->memory.peak_used_bytes, m.memory.used_bytes)
                                 : m.memory.used_bytes;
  m.memory.total_bytes = stats_->total_memory();
  // The value is a fraction, not multiplied by 100: 2 GiB used of 8 GiB gives 0.25.
  m.memory.percentage = m.memory.total_bytes == 0 ? 0.0
                                                  : static_cast<double>(m.memory.used_bytes) /
                                                        static_cast<double>(m.memory.total_bytes);

  m.disk.total_written_bytes = less_baseline(process->total_written_bytes, baseline_.written_bytes);
  m.disk.written_bytes = process->written_bytes;
  m.disk.total_read_bytes = less_baseline(process->total_read_bytes, baseline_.read_bytes);
  m.disk.read_bytes = process->read_bytes;
  // Average speeds divide the total since the baseline by the time since start; instant speeds
  // divide the latest figure by the time since the previous sample. 3000 bytes in 10 s averages
  // 300, while 500 in the last 2 s is 250.
  m.disk.average_write_speed = per_second(m.disk.total_written_bytes, since_start);
  m.disk.instant_write_speed = per_second(m.disk.written_bytes, since_previous);
  m.disk.average_read_speed = per_second(m.disk.total_read_bytes, since_start);
  m.disk.instant_read_speed = per_second(m.disk.read_bytes, since_previous);

  uint64_t tx_total = 0;
  uint64_t rx_total = 0;
  // Network figures are summed over the interfaces and so describe the machine, not the process.
  // The baseline keeps just the sums, so it is subtracted after the loop.
  for (const auto& iface : stats_->networks()) {
    tx_total += iface.total_transmitted;
    rx_total += iface.total_received;
    m.network.tx_bytes += iface.transmitted;
    m.network.rx_bytes += iface.received;
  }
  m.network.total_tx_bytes = less_baseline(tx_total, baseline_.tx_bytes);
  m.network.total_rx_bytes = less_baseline(rx_total, baseline_.rx_bytes);
  m.network.average_tx_speed = per_second(m.network.total_tx_bytes, since_start);
  m.network.instant_tx_speed = per_second(m.network.tx_bytes, since_previous);
  m.network.average_rx_speed = per_second(m.network.total_rx_bytes, since_start);
  m.network.instant_rx_speed = per_second(m.network.rx_bytes, since_previous);

  last_ = std::move(m);
  return {};
}

}  // namespace vek::runtime
