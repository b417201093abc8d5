// System statistics from /proc texts: the parsers, and what two refreshes
// make of changing counters.
#include "platform/system_stats.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/process_liveness.h"
#include "support/fake_proc_files.h"

namespace platform {
namespace {

// The first field after each name is user time, the fourth idle and the fifth iowait. The cpu0 and
// cpu1 lines add up to 500 ticks each and to the "cpu" line's 1000.
constexpr const char* kStat1 =
    "cpu  100 0 50 800 50 0 0 0 0 0\n"
    "cpu0 60 0 20 400 20 0 0 0 0 0\n"
    "cpu1 40 0 30 400 30 0 0 0 0 0\n"
    "intr 12 3 4\n"
    "ctxt 99\n";
// cpu0: 200 ticks, 120 idle -> 40%; cpu1: 200 ticks, 180 idle -> 10%.
constexpr const char* kStat2 =
    "cpu  170 0 80 1080 70 0 0 0 0 0\n"
    "cpu0 120 0 40 500 40 0 0 0 0 0\n"
    "cpu1 50 0 40 580 30 0 0 0 0 0\n";

// Only the two tick counts vary. The start time stays at 1000 ticks, which the run time check in
// the first refresh test relies on.
std::string process_stat(uint64_t utime, uint64_t stime) {
  // The name holds blanks and parentheses; only the last ")" ends it.
  return "4242 (vo (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(utime) +
         " " + std::to_string(stime) + " 0 0 20 0 5 0 1000 12345 300 18446744073709551615\n";
}

// The first number after the colon is bytes received, the ninth bytes sent: eth0 has 5000 and
// 7000. The two header lines must not turn into interfaces.
constexpr const char* kNetDev1 =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0 "
    "   0     0       0          0\n"
    "  eth0:5000 20 0 0 0 0 0 0 7000 30 0 0 0 0 0 0\n";
// Against kNetDev1, lo gains 500 bytes received and 600 sent, eth0 falls from 5000 to 100 received
// but gains 100 sent, and wlan0 has no earlier reading.
constexpr const char* kNetDev2 =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:    1500      10    0    0    0     0          0         0     1600      10    0    0 "
    "   0     0       0          0\n"
    "  eth0:100 20 0 0 0 0 0 0 7100 30 0 0 0 0 0 0\n"
    " wlan0:  300 1 0 0 0 0 0 0 400 1 0 0 0 0 0 0\n";

TEST(SystemStatsParseTest, ProcStatSumsTicksPerCpu) {
  auto stat = parse_proc_stat(kStat1);
  ASSERT_TRUE(stat.has_value());
  // The pair is total ticks, then idle ticks with iowait counted as idle: 100 + 50 + 800 + 50 =
  // 1000, and 800 + 50 = 850.
  EXPECT_EQ(stat->all, (CpuTimes{1000, 850}));
  ASSERT_EQ(stat->cpus.size(), 2u);
  EXPECT_EQ(stat->cpus[0], (CpuTimes{500, 420}));
  EXPECT_EQ(stat->cpus[1], (CpuTimes{500, 430}));
  // Steal counts, guest time is already inside user time.
  auto steal = parse_proc_stat("cpu 1 2 3 4 5 6 7 8 100 100\n");
  // 1 to 8 add up to 36, and idle 4 plus iowait 5 make 9. Adding the two guest fields of 100 would
  // count that time twice.
  EXPECT_EQ(steal->all, (CpuTimes{36, 9}));
  EXPECT_FALSE(parse_proc_stat("intr 1 2\n").has_value()) << "no cpu line";
  // A field that is not a number fails the whole text; it is not read as zero.
  EXPECT_FALSE(parse_proc_stat("cpu 1 x 3 4\n").has_value());
}

TEST(SystemStatsParseTest, ProcessStatReadsPastANameWithParentheses) {
  auto line = parse_process_stat(process_stat(30, 20));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->name, "vo (odd) name");
  // User and system time are added: 30 + 20.
  EXPECT_EQ(line->cpu_ticks, 50u);
  EXPECT_EQ(line->start_ticks, 1000u);
  // A line that ends before the tick fields gives nullopt, not a partly filled result.
  EXPECT_FALSE(parse_process_stat("4242 (cut) S 1 2 3\n").has_value());
  EXPECT_FALSE(parse_process_stat("no name here").has_value());
}

TEST(SystemStatsParseTest, IoNetDevAndUptime) {
  auto io = parse_process_io(
      "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\n"
      "cancelled_write_bytes: 0\n");
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(io->read_bytes, 4096u);
  EXPECT_EQ(io->write_bytes, 8192u);
  EXPECT_FALSE(parse_process_io("rchar: 1\n").has_value());

  auto interfaces = parse_net_dev(kNetDev2);
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[0], (InterfaceCounters{"lo", 1500, 1600}));
  EXPECT_EQ(interfaces[1], (InterfaceCounters{"eth0", 100, 7100})) << "no blank after the colon";
  EXPECT_EQ(interfaces[2], (InterfaceCounters{"wlan0", 300, 400}));

  // The first number is the uptime; the second is ignored.
  EXPECT_DOUBLE_EQ(*parse_uptime("123.45 400.00\n"), 123.45);
  EXPECT_FALSE(parse_uptime("").has_value());
  EXPECT_FALSE(parse_uptime("up 5\n").has_value());
}

// Holds a fake /proc for process 4242, filled with the first snapshot. The test and the
// SystemStats under test share files_, so a test can replace or remove a file and the next
// refresh() works from the changed text.
class SystemStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_->set("/proc/stat", kStat1);
    files_->set("/proc/meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\n");
    files_->set("/proc/uptime", "123.45 400.00\n");
    files_->set("/proc/4242/stat", process_stat(30, 20));
    files_->set("/proc/4242/status", "Name:\tvo\nVmRSS:\t    2048 kB\n");
    files_->set("/proc/4242/io", "read_bytes: 4096\nwrite_bytes: 8192\n");
    files_->set("/proc/net/dev", kNetDev1);
  }

  std::shared_ptr<test_support::FakeProcFiles> files_ =
      std::make_shared<test_support::FakeProcFiles>();
};

TEST_F(SystemStatsTest, TheFirstRefreshGivesLevelsAndNoChanges) {
  SystemStats stats(files_, 4242, 100);
  stats.refresh();
  // Usage is worked out from the difference between two readings, so after one refresh each CPU
  // has an entry, but it is 0.
  EXPECT_EQ(stats.cpu_usages(), (std::vector<float>{0, 0}));
  EXPECT_EQ(stats.total_memory(), 16384u * 1024);
  ASSERT_TRUE(stats.process().has_value());
  const ProcessStats& p = *stats.process();
  EXPECT_EQ(p.pid, 4242u);
  EXPECT_EQ(p.name, "vo (odd) name");
  // 1000 ticks at 100 per second are 10 s, and 123.45 - 10 = 113.45 is cut to whole seconds.
  EXPECT_EQ(p.run_time_secs, 113u) << "uptime 123.45 s less a start at 1000 ticks of 100 Hz";
  EXPECT_EQ(p.cpu_usage, 0.0F);
  EXPECT_EQ(p.resident_bytes, 2048u * 1024);
  EXPECT_EQ(p.total_read_bytes, 4096u);
  EXPECT_EQ(p.total_written_bytes, 8192u);
  // The totals above are known at once, but the change since the last refresh has no earlier
  // reading to start from and is 0.
  EXPECT_EQ(p.read_bytes, 0u);
  EXPECT_EQ(p.written_bytes, 0u);
  ASSERT_EQ(stats.networks().size(), 2u);
  EXPECT_EQ(stats.networks()[1].name, "eth0");
  EXPECT_EQ(stats.networks()[1].received, 0u);
}

TEST_F(SystemStatsTest, TheNextRefreshGivesWhatChangedAndCountersGoingBackAsNothing) {
  SystemStats stats(files_, 4242, 100);
  stats.refresh();
  files_->set("/proc/stat", kStat2);
  files_->set("/proc/4242/stat", process_stat(70, 30));  // 50 ticks in 200 ticks of one CPU
  files_->set("/proc/4242/io", "read_bytes: 100\nwrite_bytes: 9000\n");
  files_->set("/proc/net/dev", kNetDev2);
  stats.refresh();

  // cpu0 went from 500 to 700 ticks and from 420 to 540 idle, so 80 of 200 were busy; cpu1 had 20
  // of 200 busy.
  EXPECT_EQ(stats.cpu_usages(), (std::vector<float>{40, 10}));
  const ProcessStats& p = *stats.process();
  // The process went from 50 to 100 ticks. The "cpu" line grew by 400 over two CPUs, which is 200
  // for one, and 50 / 200 is 25%.
  EXPECT_FLOAT_EQ(p.cpu_usage, 25.0F);
  EXPECT_EQ(p.read_bytes, 0u) << "the read counter went back";
  // 9000 - 8192. The write counter is judged apart from the read counter, which went back in the
  // same file.
  EXPECT_EQ(p.written_bytes, 808u);
  const auto& nets = stats.networks();
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].received, 500u);
  EXPECT_EQ(nets[0].transmitted, 600u);
  EXPECT_EQ(nets[1].received, 0u) << "eth0's receive counter went back";
  EXPECT_EQ(nets[1].transmitted, 100u);
  EXPECT_EQ(nets[2].received, 0u) << "wlan0 is new";
  // A new interface shows its total at once, but the 300 bytes do not count as received since the
  // last refresh.
  EXPECT_EQ(nets[2].total_received, 300u);

  // Only the stat file goes; status and io stay, so a missing stat file alone must clear the
  // process.
  files_->remove("/proc/4242/stat");
  stats.refresh();
  EXPECT_FALSE(stats.process().has_value()) << "the process is gone";
}

TEST(SystemStatsRealTest, TheRunningProcessIsFound) {
  SystemStats stats(ProcFiles::real(), current_process_id());
  stats.refresh();
  // The second refresh takes the path that compares with an earlier reading, here on the machine's
  // real counters.
  stats.refresh();
  ASSERT_TRUE(stats.process().has_value());
  EXPECT_GT(stats.process()->resident_bytes, 0u);
  EXPECT_GT(stats.total_memory(), stats.process()->resident_bytes);
  EXPECT_FALSE(stats.cpu_usages().empty());
}

}  // namespace
}  // namespace platform
