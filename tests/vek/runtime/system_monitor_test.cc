// The system monitor: samples computed from injected /proc texts and an
// injected clock, the report's JSON form, and the sampler thread writing to a
// file or to the log, ending silently on failures, and stopping on drop.
#include "vek/runtime/system_monitor/system_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_liveness.h"
#include "support/eventually.h"
#include "support/fake_proc_files.h"
#include "support/temp_dir.h"
#include "vek/runtime/log_capture.h"
#include "vek/runtime/native/vek_runtime.h"
#include "vek/runtime/wait_bound.h"

namespace vek::runtime {
namespace {

using namespace std::chrono_literals;
using testing::kBound;
using testing::LogCapture;

// One stat line for process 4242. The tick count lands in field 14, user time, and field 22, the
// start time, is 1000 ticks after boot. The name holds the byte 0xff, and its literal is split
// right after it because the next letter, d, is a hex digit and would be read as part of the
// escape.
std::string process_stat(uint64_t ticks) {
  return "4242 (vo\xff"
         "dl) S 1 4242 4242 0 -1 0 0 0 0 0 " +
         std::to_string(ticks) + " 0 0 0 20 0 5 0 1000 0 0\n";
}

std::string io(uint64_t read, uint64_t written) {
  return "read_bytes: " + std::to_string(read) + "\nwrite_bytes: " + std::to_string(written) + "\n";
}

// Received bytes are the first of eight receive columns and sent bytes the first of the eight that
// follow, hence the seven zeros between the two figures.
std::string net(uint64_t rx, uint64_t tx) {
  return "Inter-| header\n face | header\n  eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " +
         std::to_string(tx) + " 0 0 0 0 0 0 0\n";
}

std::string rss(uint64_t kib) { return "VmRSS:\t" + std::to_string(kib) + " kB\n"; }

class SamplerTest : public ::testing::Test {
 protected:
  // The baseline read when a sampler is created: each CPU has 50 busy and 50 idle ticks, the
  // process 10 ticks, and the disk and network counters are all above zero. With zeros here, a
  // total that forgot to subtract the baseline would still look right.
  void SetUp() override {
    files_->set("/proc/stat",
                "cpu 100 0 0 100 0 0 0 0\ncpu0 50 0 0 50 0 0 0 0\n"
                "cpu1 50 0 0 50 0 0 0 0\n");
    files_->set("/proc/meminfo", "MemTotal: 4096 kB\n");
    files_->set("/proc/uptime", "70.5 1.0\n");
    files_->set("/proc/4242/stat", process_stat(10));
    files_->set("/proc/4242/status", rss(1024));
    files_->set("/proc/4242/io", io(1000, 2000));
    files_->set("/proc/net/dev", net(500, 700));
  }

  // The clock callback reads now_ through this, so moving now_ in a test moves the sampler's time,
  // and the sampler must not outlive the fixture. EXPECT is used because the ASSERT macros return
  // void and cannot stand in a function that returns a value.
  SystemSampler make_sampler() {
    auto sampler = SystemSampler::create(4242, files_, [this] { return now_; });
    EXPECT_TRUE(sampler.ok());
    return std::move(sampler).value();
  }

  // Shared with the sampler, so a text replaced by a test is what the next sample reads.
  std::shared_ptr<test_support::FakeProcFiles> files_ =
      std::make_shared<test_support::FakeProcFiles>();
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(SamplerTest, TotalsStartAtTheBaselineAndSpeedsDivideByTheRightTimes) {
  SystemSampler sampler = make_sampler();

  now_ += 2s;
  // CPU 0 gains 50 busy and 50 idle ticks, so 50 percent; CPU 1 gains 30 busy and 70 idle, so 30
  // percent. The summary line gains 200 ticks over two CPUs, which is 100 per CPU, the figure the
  // process's own gain of 60 - 10 = 50 ticks is divided by.
  files_->set("/proc/stat",
              "cpu 200 0 0 200 0 0 0 0\ncpu0 100 0 0 100 0 0 0 0\n"
              "cpu1 80 0 0 120 0 0 0 0\n");
  files_->set("/proc/4242/stat", process_stat(60));
  files_->set("/proc/4242/io", io(3000, 6000));
  files_->set("/proc/net/dev", net(900, 1700));
  ASSERT_TRUE(sampler.sample().ok());
  Metrics m = *sampler.last();
  EXPECT_EQ(m.pid, 4242u);
  EXPECT_EQ(m.name,
            "vo\xEF\xBF\xBD"
            "dl")
      << "a byte that is not UTF-8 is replaced";
  // Uptime 70.5 s less a start at 1000 ticks, 10 s at 100 ticks per second, is 60.5, cut to whole
  // seconds. The injected clock moved by 2 s without changing this, since the run time comes from
  // the uptime text.
  EXPECT_EQ(m.run_time, 60u);
  EXPECT_EQ(m.cpu.ncpus, 2u);
  EXPECT_EQ(m.cpu.global_usage, (std::vector<float>{50, 30}));
  EXPECT_FLOAT_EQ(m.cpu.process_usage, 50.0F) << "50 ticks of one CPU's 100";
  EXPECT_EQ(m.memory.used_bytes, 1024u * 1024);
  EXPECT_EQ(m.memory.peak_used_bytes, 1024u * 1024);
  EXPECT_EQ(m.memory.total_bytes, 4096u * 1024);
  EXPECT_DOUBLE_EQ(m.memory.percentage, 0.25) << "a fraction, not percent";
  // In the first sample the total and the per-sample figure agree, because the previous reading is
  // the baseline itself: 6000 - 2000 = 4000 bytes, or 2000 per second over 2 s.
  EXPECT_EQ(m.disk.total_written_bytes, 4000u);
  EXPECT_EQ(m.disk.written_bytes, 4000u);
  EXPECT_EQ(m.disk.total_read_bytes, 2000u);
  EXPECT_DOUBLE_EQ(m.disk.average_write_speed, 2000.0);
  EXPECT_DOUBLE_EQ(m.disk.instant_read_speed, 1000.0);
  EXPECT_EQ(m.network.total_tx_bytes, 1000u);
  EXPECT_EQ(m.network.rx_bytes, 400u);
  EXPECT_DOUBLE_EQ(m.network.average_rx_speed, 200.0);

  // The second sample tells the two kinds of figure apart. Written bytes go from 6000 to 6500,
  // which is 500 since the last sample but 4500 since the baseline of 2000. The CPU texts stay as
  // they were, so no ticks pass and sampling must still succeed.
  now_ += 1s;
  files_->set("/proc/4242/status", rss(512));
  files_->set("/proc/4242/io", io(3000, 6500));
  files_->set("/proc/net/dev", net(100, 1800));  // receive counter went back
  ASSERT_TRUE(sampler.sample().ok());
  m = *sampler.last();
  EXPECT_EQ(m.memory.used_bytes, 512u * 1024);
  EXPECT_EQ(m.memory.peak_used_bytes, 1024u * 1024) << "the peak never comes down";
  EXPECT_EQ(m.disk.written_bytes, 500u);
  EXPECT_EQ(m.disk.total_written_bytes, 4500u);
  EXPECT_DOUBLE_EQ(m.disk.instant_write_speed, 500.0) << "one second since the last sample";
  EXPECT_DOUBLE_EQ(m.disk.average_write_speed, 1500.0) << "three seconds since the start";
  // The counter reads 100, under both the last sample's 900 and the baseline's 500. A plain
  // unsigned subtraction would wrap round to a huge number, so both differences stop at zero.
  EXPECT_EQ(m.network.rx_bytes, 0u);
  EXPECT_EQ(m.network.total_rx_bytes, 0u) << "below the baseline counts as nothing";
  EXPECT_EQ(m.network.tx_bytes, 100u);
}

// Process 99 has no stat text, so creation itself fails and names the pid. A process that goes
// later fails the sample instead, and that failure also clears the result of the earlier good
// sample.
TEST_F(SamplerTest, AProcessThatIsGoneEndsSamplingWithoutALastSample) {
  EXPECT_EQ(SystemSampler::create(99, files_).error(), SystemMonitorError::process_not_found(99));
  SystemSampler sampler = make_sampler();
  ASSERT_TRUE(sampler.sample().ok());
  files_->remove("/proc/4242/stat");
  EXPECT_EQ(sampler.sample().error().kind(), SystemMonitorError::Kind::kProcessNotFound);
  EXPECT_FALSE(sampler.last().has_value());
}

// The report is compared as text, not parsed, so key order and number form both count. Floats keep
// their single-precision short form, 0.1 and not 0.10000000149, and whole ones keep a decimal
// point, as in 100.0. Nearly every number within a group differs, so two swapped fields would
// show.
TEST(MetricsJsonTest, KeysInOrderAndFloatsInTheirShortestForm) {
  Metrics m;
  m.pid = 7;
  m.name = "vo \"x\"";
  m.run_time = 3;
  m.cpu = CpuUsage{12.3F, 2, {0.1F, 100.0F}};
  m.memory = MemoryUsage{10, 20, 0.5, 20};
  m.disk = DiskUsage{1, 2, 3, 4, 0.5, 1.0, 1.5, 2.0};
  m.network = NetworkUsage{5, 6, 7, 8, 2.5, 3.0, 3.5, 4.0};
  EXPECT_EQ(
      metrics_to_json(m),
      R"({"pid":7,"name":"vo \"x\"","run_time":3,)"
      R"("cpu":{"process_usage":12.3,"ncpus":2,"global_usage":[0.1,100.0]},)"
      R"("memory":{"used_bytes":10,"peak_used_bytes":20,"percentage":0.5,"total_bytes":20},)"
      R"("disk":{"total_written_bytes":1,"written_bytes":2,"total_read_bytes":3,"read_bytes":4,)"
      R"("average_write_speed":0.5,"instant_write_speed":1.0,"average_read_speed":1.5,)"
      R"("instant_read_speed":2.0},)"
      R"("network":{"total_tx_bytes":5,"tx_bytes":6,"total_rx_bytes":7,"rx_bytes":8,)"
      R"("average_tx_speed":2.5,"instant_tx_speed":3.0,"average_rx_speed":3.5,)"
      R"("instant_rx_speed":4.0}})");
}

// A file that does not exist yet gives no lines rather than an error, so tests can poll with this
// from the start. An unfinished last line counts too, so contents are best examined once the
// writer has stopped.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using test_support::eventually;

// The ordered JSON type keeps keys as they stood in the text. The default type sorts them, which
// would hide a wrong order.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// The relative template is resolved against the injected current directory, so the reports land in
// the temporary directory and not where the test was started.
TEST(SystemMonitorTest, AppendsOneJsonLinePerIntervalToTheLogFile) {
  test_support::TempDir dir;
  MapEnv env;
  env.set_current_dir(dir.path());
  config::TemplatedPathBuf log_path("{pid}.jsonl", env);
  const auto file = dir.path() / (std::to_string(platform::current_process_id()) + ".jsonl");
  ASSERT_EQ(log_path.evaluated(), file);
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // monitor opens the file. It must survive as the first line, which shows that the monitor
  // appends.
  std::ofstream(file) << "earlier line\n";

  auto monitor = SystemMonitor::follow_process(20ms, log_path);
  ASSERT_TRUE(monitor.ok());
  EXPECT_TRUE(monitor.value()->start().ok()) << "starting again does nothing";
  // Five lines are the earlier one and at least four reports.
  ASSERT_TRUE(eventually([&] { return read_lines(file).size() >= 5; }));
  EXPECT_TRUE(monitor.value()->stop().ok());
  // Read after stop, when no line can be half written. The sleep that follows spans three
  // intervals, time enough for a thread still running to add a line.
  const auto lines = read_lines(file);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(read_lines(file).size(), lines.size()) << "nothing is written after stop";

  EXPECT_EQ(lines[0], "earlier line");
  // Carries the peak from one report to the next, since the peak must hold across lines as well as
  // cover the use in its own line.
  uint64_t last_peak = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto report = nlohmann::ordered_json::parse(lines[i]);
    EXPECT_THAT(keys(report), ::testing::ElementsAre("pid", "name", "run_time", "cpu", "memory",
                                                     "disk", "network"));
    EXPECT_THAT(keys(report["cpu"]),
                ::testing::ElementsAre("process_usage", "ncpus", "global_usage"));
    EXPECT_THAT(keys(report["memory"]), ::testing::ElementsAre("used_bytes", "peak_used_bytes",
                                                               "percentage", "total_bytes"));
    EXPECT_EQ(keys(report["disk"]).size(), 8u);
    EXPECT_EQ(keys(report["network"]).size(), 8u);
    EXPECT_EQ(report["pid"], platform::current_process_id());
    const auto& memory = report["memory"];
    EXPECT_GT(memory["percentage"].get<double>(), 0.0);
    EXPECT_LT(memory["percentage"].get<double>(), 1.0);
    const uint64_t peak = memory["peak_used_bytes"];
    EXPECT_GE(peak, memory["used_bytes"].get<uint64_t>());
    EXPECT_GE(peak, last_peak);
    last_peak = peak;
  }
}

// The JSON is logged as a quoted value, so its own quotes arrive with backslashes. The capture is
// declared before the monitor and so outlives the thread that logs into it.
TEST(SystemMonitorTest, WithoutALogPathReportsGoToTheLog) {
  LogCapture capture;
  auto monitor = SystemMonitor::follow_process(20ms, std::nullopt);
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE(eventually([&] { return capture.texts(spdlog::level::info).size() >= 2; }));
  monitor.value().reset();  // dropping stops it
  for (const auto& text : capture.texts(spdlog::level::info)) {
    EXPECT_THAT(text, ::testing::StartsWith(R"(system_usage="{\"pid\":)"));
  }
}

// The parent directory does not exist, so opening the log fails. This happens on the thread and
// not in follow_process, and the error is kept until stop hands it over. The wait is a fixed sleep
// because a thread that ends without a word leaves nothing to poll for.
TEST(SystemMonitorTest, AnUnwritableLogEndsTheThreadSilentlyAndStopReportsIt) {
  test_support::TempDir dir;
  const auto file = dir.path() / "missing" / "usage.jsonl";
  LogCapture capture;
  auto monitor = SystemMonitor::follow_process(10ms, config::TemplatedPathBuf(file.string()));
  ASSERT_TRUE(monitor.ok()) << "nothing is written while starting";
  std::this_thread::sleep_for(200ms);  // well past the first report
  auto stopped = monitor.value()->stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), SystemMonitorError::Kind::kIo);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THAT(capture.lines(), ::testing::IsEmpty());
}

// There are no status, io, network or uptime texts here, yet reports are written: only a process's
// stat text decides whether it still exists.
TEST(SystemMonitorTest, AFollowedProcessThatEndsStopsTheThreadAndCountsAsSuccess) {
  auto files = std::make_shared<test_support::FakeProcFiles>();
  files->set("/proc/stat", "cpu 1 0 0 1 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0\n");
  files->set("/proc/meminfo", "MemTotal: 4096 kB\n");
  files->set("/proc/4242/stat", process_stat(1));
  test_support::TempDir dir;
  const auto file = dir.path() / "usage.jsonl";
  SystemMonitor monitor(4242, 10ms, config::TemplatedPathBuf(file.string()), {files, {}});
  ASSERT_TRUE(monitor.start().ok());
  ASSERT_TRUE(eventually([&] { return read_lines(file).size() >= 1; }));
  files->remove("/proc/4242/stat");
  // Five intervals for the thread to take a sample, find the process gone and end. Only then is
  // the line count taken as final and compared after five more.
  std::this_thread::sleep_for(50ms);
  const size_t written = read_lines(file).size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_lines(file).size(), written) << "the thread has ended";
  EXPECT_TRUE(monitor.stop().ok());

  // A process absent from the outset is an error of start, unlike one that ends while followed,
  // which stop reports as success.
  SystemMonitor absent(77, 10ms, std::nullopt, {files, {}});
  EXPECT_EQ(absent.start().error(), SystemMonitorError::process_not_found(77));
}

// The same switch is checked at both levels: the helper returns null when the monitor is off, and
// a runtime made from that configuration reports having none.
TEST(SystemMonitorTest, TheRuntimeKeepsAMonitorOnlyWhenTheConfigurationAsks) {
  config::VekConfig config;
  EXPECT_EQ(system_monitor_for_config(config), nullptr) << "off by default";
  auto plain = VekRuntime::create(config);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value()->has_system_monitor());

  test_support::TempDir dir;
  const auto file = dir.path() / "usage.jsonl";
  config.system_monitor.enabled = true;
  config.system_monitor.sample_interval = config::Duration::from_millis(20);
  config.system_monitor.log_path = config::TemplatedPathBuf(file.string());
  auto runtime = VekRuntime::create(config);
  ASSERT_TRUE(runtime.ok());
  EXPECT_TRUE(runtime.value()->has_system_monitor());
  ASSERT_TRUE(eventually([&] { return read_lines(file).size() >= 2; }));
  // Dropping the runtime must end the thread before reset returns, or a line could still arrive
  // after the count on the next line. The sleep covers four intervals.
  runtime.value().reset();
  const size_t written = read_lines(file).size();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(read_lines(file).size(), written) << "the monitor went with the runtime";
}

}  // namespace
}  // namespace vek::runtime
