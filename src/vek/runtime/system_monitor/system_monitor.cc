/*
 * Samples resource use on a background thread and turns each sample into a JSON line or a log
 * event. start() builds a sampler, takes the first sample on the caller's thread, then moves the
 * sampler into a new thread that loops through wait, sample and report. That thread shares a stop
 * switch and an outcome slot with the monitor and does not touch the monitor object itself. stop()
 * sets the switch, joins the thread and then reads the slot, which is where background errors
 * surface.
 */
#include "vek/runtime/system_monitor/system_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "platform/process_liveness.h"
#include "vek/runtime/logging.h"

namespace vek::runtime {
namespace {

using Outcome = common::Result<void, SystemMonitorError>;

common::Result<void, SystemMonitorError> append_line(const std::filesystem::path& path,
                                                     const std::string& line) {
  // The file is opened anew for each report, so a log that was moved away is created again by the
  // next one. O_APPEND puts each write at the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return common::err(SystemMonitorError::io(IoError::from_errno(errno)));
  size_t written = 0;
  while (written < line.size()) {
    // A write may accept part of the data: if 60 of 100 bytes go out, the next round sends 40 from
    // offset 60.
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close() can overwrite it. A write that returns 0 sets no errno, so
      // it is reported as EIO instead of looping forever.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return common::err(SystemMonitorError::io(IoError::from_errno(err)));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return common::err(SystemMonitorError::io(IoError::from_errno(errno)));
  }
  return {};
}

}  // namespace

struct SystemMonitor::StopSwitch {
  std::mutex mu;
  std::condition_variable changed;
  bool stopped GUARDED_BY(mu) = false;

  void set(bool value) {
    {
      // Changing the flag under the mutex keeps the change from falling between the waiter's check
      // and its sleep, where the wake-up would be lost.
      std::lock_guard lock(mu);
      stopped = value;
    }
    changed.notify_all();
  }
  // Waits `interval` (raised to the shortest, and capped so that its deadline
  // cannot overflow); false when stop was asked for first.
  bool wait(std::chrono::nanoseconds interval) {
    // A hundred years is about 3.15e18 ns, roughly a third of what a signed 64-bit count holds,
    // which leaves room to add the current time.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    interval = std::clamp<std::chrono::nanoseconds>(interval, kShortestSampleInterval, kLongest);
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping too, so a stop set earlier ends the wait at once.
    return !changed.wait_for(lock, interval, [&]() REQUIRES(mu) { return stopped; });
  }
};

namespace {

Outcome run_sampler(SystemSampler sampler, std::chrono::nanoseconds interval,
                    std::shared_ptr<const std::optional<config::TemplatedPathBuf>> log_path,
                    std::shared_ptr<SystemMonitor::StopSwitch> stop) {
  for (;;) {
    // Waiting comes first because start() has already taken a sample.
    if (!stop->wait(interval)) return {};
    if (auto sampled = sampler.sample(); !sampled.ok()) return sampled;
    // last() holds a value here because sample() has just succeeded.
    if (auto reported = SystemMonitor::output_report(*sampler.last(), *log_path); !reported.ok()) {
      return reported;
    }
  }
}

}  // namespace

SystemMonitor::SystemMonitor(std::optional<uint32_t> pid, std::chrono::nanoseconds sample_interval,
                             std::optional<config::TemplatedPathBuf> log_path,
                             SystemMonitorSources sources)
    : pid_(pid),
      sample_interval_(sample_interval),
      log_path_(
          std::make_shared<const std::optional<config::TemplatedPathBuf>>(std::move(log_path))),
      sources_(std::move(sources)),
      stop_(std::make_shared<StopSwitch>()) {}

// The join inside stop() is needed: destroying a std::thread that is still joinable terminates the
// program.
SystemMonitor::~SystemMonitor() { static_cast<void>(stop()); }

common::Result<std::unique_ptr<SystemMonitor>, SystemMonitorError> SystemMonitor::follow_process(
    std::chrono::nanoseconds sample_interval, std::optional<config::TemplatedPathBuf> log_path,
    SystemMonitorSources sources) {
  auto monitor = std::make_unique<SystemMonitor>(std::nullopt, sample_interval, std::move(log_path),
                                                 std::move(sources));
  if (auto started = monitor->start(); !started.ok()) return common::err(started.error());
  return monitor;
}

common::Result<void, SystemMonitorError> SystemMonitor::start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return {};
  }
  // getpid() cannot fail, so the process-id error never arises here.
  const uint32_t pid = pid_.value_or(platform::current_process_id());
  auto files = sources_.files ? sources_.files : platform::ProcFiles::real();
  // Each start gets a fresh sampler, so totals and peak memory begin again after a restart.
  auto sampler = SystemSampler::create(pid, std::move(files), sources_.clock);
  if (!sampler.ok()) return common::err(sampler.error());
  if (auto first = sampler.value().sample(); !first.ok()) return first;

  std::lock_guard lock(mu_);
  // The lock was released while sampling, so another start() may have won meanwhile; this sampler
  // is then dropped.
  if (running_) return {};
  // An earlier stop() leaves the switch set. It must be cleared before the thread exists, or the
  // first wait would end the loop immediately.
  stop_->set(false);
  auto outcome = std::make_shared<std::optional<Outcome>>();
  try {
    // The captures are copies or shared pointers, so the loop needs nothing from `this`.
    std::thread thread([sampler = std::move(sampler).value(), interval = sample_interval_,
                        log_path = log_path_, stop = stop_, outcome]() mutable {
      try {
        outcome->emplace(run_sampler(std::move(sampler), interval, log_path, stop));
      } catch (...) {
        // Left empty: stop() reports a thread that threw as a join error.
      }
    });
    running_.emplace(Running{std::move(thread), std::move(outcome)});
  } catch (const std::system_error&) {
    common::fatal("failed to spawn thread");
  }
  return {};
}

common::Result<void, SystemMonitorError> SystemMonitor::stop() {
  stop_->set(true);
  std::optional<Running> running;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock hands the thread to one caller; another stop() finds nothing to join
    // and returns success.
    running.swap(running_);
  }
  if (!running) return {};
  running->thread.join();
  if (!running->outcome->has_value()) return common::err(SystemMonitorError::other("join error"));
  Outcome& outcome = **running->outcome;
  // The end of the watched process is a normal end of monitoring, not a failure.
  if (!outcome.ok() && outcome.error().kind() == SystemMonitorError::Kind::kProcessNotFound) {
    return {};
  }
  return std::move(outcome);
}

common::Result<void, SystemMonitorError> SystemMonitor::output_report(
    const Metrics& metrics, const std::optional<config::TemplatedPathBuf>& log_path) {
  std::string json;
  try {
    json = metrics_to_json(metrics);
  } catch (const std::exception& e) {
    return common::err(SystemMonitorError::serialization(e.what()));
  }
  if (log_path) return append_line(log_path->evaluated(), json + "\n");
  logging::log_event(logging::Level::kInfo, {{"system_usage", json}});
  return {};
}

std::unique_ptr<SystemMonitor> system_monitor_for_config(const config::VekConfig& config) {
  const auto& group = config.system_monitor;
  if (!group.enabled) return nullptr;
  // No sources are passed, so the monitor uses the real process files and the steady clock.
  auto monitor = SystemMonitor::follow_process(group.sample_interval.to_chrono(), group.log_path);
  if (!monitor.ok()) return nullptr;
  return std::move(monitor).value();
}

}  // namespace vek::runtime
