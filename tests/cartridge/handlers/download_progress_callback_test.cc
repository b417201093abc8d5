// The download handler's progress sink: which progress frames reach the host,
// their exact texts and fractions, and the log frames.
#include "cartridge/handlers/download_progress_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/output_stream.h"

namespace cartridge {
namespace {

using namespace std::chrono_literals;
using trevik::Frame;
using trevik::FrameType;
using trevik::MessageId;
using trevik::cartridge_runtime::OutputStream;
using trevik::cartridge_runtime::testing::RecordingFrameSender;

constexpr uint64_t kMiB = 1024 * 1024;

// One Log frame reduced to what the tests compare. The fraction is empty when the frame carries no
// progress.
struct SentLog {
  std::string level;
  std::string message;
  std::optional<float> fraction;
};

std::string meta_text(const Frame& f, const std::string& key) {
  const trevik::CborValue* v = f.meta_value(key);
  return v && v->as_text() ? *v->as_text() : "<none>";
}

class DownloadProgressCallbackTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingFrameSender> sender = std::make_shared<RecordingFrameSender>();
  OutputStream out{sender, "s-1", "media:json", MessageId::uint(5), std::nullopt, 262'144};
  // The clock lambda below copies this pointer, so the counter lives as long as the sink's clock
  // does. It is declared before the sink because members are initialised in declaration order.
  std::shared_ptr<std::atomic<int64_t>> now_ns = std::make_shared<std::atomic<int64_t>>(1'000'000);
  // The interval is 30 s on a clock that moves only through advance(), so the tests can stop just
  // short of the limit (29 s) and then reach it (1 s more) without sleeping.
  std::shared_ptr<DownloadProgressCallback> sink = std::make_shared<DownloadProgressCallback>(
      out, 30s, [n = now_ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*n)); });

  void advance(std::chrono::nanoseconds by) { *now_ns += by.count(); }

  // Reads every Log frame recorded so far, so results accumulate over a test and expected lists
  // must include the earlier frames. It also checks that each frame carries the id given to the
  // stream.
  std::vector<SentLog> sent() const {
    std::vector<SentLog> out_logs;
    for (const Frame& f : sender->of_type(FrameType::Log)) {
      EXPECT_EQ(f.id, MessageId::uint(5));
      out_logs.push_back({meta_text(f, "level"), meta_text(f, "message"), f.log_progress()});
    }
    return out_logs;
  }

  std::vector<float> progress_fractions() const {
    std::vector<float> out_fractions;
    for (const SentLog& s : sent()) {
      // A progress frame without a fraction becomes -1, which matches no expected value.
      if (s.level == "progress") out_fractions.push_back(s.fraction.value_or(-1));
    }
    return out_fractions;
  }

  // The fraction is written over whatever the constructor left there, so a test can pick any
  // percentage without working out matching byte counts.
  static ProgressInfo at(double fraction) {
    ProgressInfo info("o/m", {}, "w.bin", {}, 100 * kMiB, 0, 1, 100 * kMiB, 0);
    info.overall_progress = fraction;
    return info;
  }
};

TEST_F(DownloadProgressCallbackTest, OneFramePerWholePercentage) {
  // These fractions all lie between 10 % and 11 %, so only the first, 0.101, is sent.
  for (double f = 0.101; f < 0.1095; f += 0.0001) sink->on_progress(at(f));
  EXPECT_EQ(progress_fractions(), std::vector<float>{0.101f});

  // 0.115 is 11 %, above the 10 % last sent, and goes out at once. 0.119 is still 11 % and stays
  // silent.
  sink->on_progress(at(0.115));
  sink->on_progress(at(0.119));
  sink->on_progress(at(0.05));  // a lower percentage within the interval stays silent
  EXPECT_EQ(progress_fractions(), (std::vector<float>{0.101f, 0.115f}));

  // Standing still: one frame per interval, measured from the last frame.
  advance(29s);
  sink->on_progress(at(0.115));
  EXPECT_EQ(progress_fractions().size(), 2u);
  advance(1s);
  // Exactly 30 s have now passed since the last frame, and that is enough: the limit is inclusive.
  // The first call restarts the interval, so the second one is silent.
  sink->on_progress(at(0.115));
  sink->on_progress(at(0.115));
  EXPECT_EQ(progress_fractions(), (std::vector<float>{0.101f, 0.115f, 0.115f}));
  advance(30s);
  sink->on_progress(at(0.05));  // after the interval even a lower percentage is sent
  EXPECT_EQ(progress_fractions(), (std::vector<float>{0.101f, 0.115f, 0.115f, 0.05f}));
  // The clock has not moved, but the 5 % frame became the new baseline. 6 % is above it and is
  // sent, although 11 % was reported earlier.
  sink->on_progress(at(0.06));
  EXPECT_EQ(progress_fractions().size(), 5u);
}

TEST_F(DownloadProgressCallbackTest, EachFileStartsTheThrottleAgain) {
  sink->on_progress(at(1.0));
  advance(5s);
  // Starting a file puts the baseline back to 0 %. Against the old 100 %, the 1 % report below
  // would have stayed silent until the interval ran out.
  sink->on_file_start("o/m", "next.bin");
  sink->on_progress(at(0.0));
  sink->on_progress(at(0.009));
  EXPECT_EQ(progress_fractions(), std::vector<float>{1.0f});
  sink->on_progress(at(0.01));
  EXPECT_EQ(progress_fractions(), (std::vector<float>{1.0f, 0.01f}));

  // The interval runs from the file's start, not from the last frame.
  sink->on_file_start("o/m", "third.bin");
  advance(29s);
  // 0 % is not above the baseline of 0 %, so only elapsed time can release this frame: silent at
  // 29 s, sent at 30 s.
  sink->on_progress(at(0.0));
  EXPECT_EQ(progress_fractions().size(), 2u);
  advance(1s);
  sink->on_progress(at(0.0));
  EXPECT_EQ(progress_fractions().size(), 3u);
  for (const SentLog& s : sent()) EXPECT_EQ(s.level, "progress");  // on_file_start sends nothing
}

TEST_F(DownloadProgressCallbackTest, CompletionFramesAreSentAndRestartTheThrottle) {
  // The index counts from zero, so index 1 of 4 files is shown as 2/4 and gives the fraction 2 / 4
  // = 0.5. The size 1536 / 1024 is shown as 1.5 KB.
  sink->on_file_complete("o/m", 4, "a/w.bin", 1, 1536);
  sink->on_progress(at(0.5));  // 50 % was just reported
  sink->on_already_completed("o/m", 4, "b.bin", 2, 3 * kMiB);
  // The cached file at index 2 moved the baseline to 3 / 4 = 75 %, so 76 % is a new percentage and
  // is sent.
  sink->on_progress(at(0.76));
  sink->on_model_complete("o/m", 4, 5 * kMiB);
  sink->on_file_complete("o/m", 0, "odd.bin", 0, 1);  // no file count: done

  std::vector<SentLog> logs = sent();
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0].message, "Completed: a/w.bin (2/4, 1.5 KB)");
  EXPECT_EQ(logs[0].fraction, 0.5f);
  EXPECT_EQ(logs[1].message, "Cached: b.bin (3/4, 3.0 MB)");
  EXPECT_EQ(logs[1].fraction, 0.75f);
  EXPECT_TRUE(logs[2].message.starts_with("Downloading: w.bin ")) << logs[2].message;
  EXPECT_EQ(logs[2].fraction, 0.76f);
  EXPECT_EQ(logs[3].message, "Download complete: 4 files, 5.0 MB");
  EXPECT_EQ(logs[3].fraction, 1.0f);
  EXPECT_EQ(logs[4].message, "Completed: odd.bin (1/0, 1 B)");
  EXPECT_EQ(logs[4].fraction, 1.0f);
  for (const SentLog& s : logs) EXPECT_EQ(s.level, "progress");
}

TEST(DownloadProgressTextTest, Texts) {
  struct Case {
    const char* label;
    // Without a total the file size reads "unknown" and the segment count falls back to 1/1.
    std::optional<uint64_t> file_total;
    // Counted from the start of the file, not of the segment. With 5 MiB done and a segment
    // starting at 4 MiB, the segment has 1 MiB; with 1 MiB done and a start at 2 MiB it has 0, not
    // a wrapped-around difference.
    uint64_t file_done;
    uint64_t segment_start;
    // The last offset is inclusive, so 4 MiB to 8 MiB - 1 is 4 MiB long. An end before the start
    // gives an unknown length and 0.0 %. The range 0 to kMax is one byte longer than uint64_t can
    // hold and is shown as kMax.
    uint64_t segment_end;
    // NaN and negative speeds read 0 B/s, and 1e30 is capped at kMax. Converting such doubles
    // straight to an integer would be undefined behaviour.
    double speed;
    std::string expected;
  };
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The segment number is start / length + 1 and the count is the file total divided by the
  // length, rounded up. In the first case that is 4 / 4 + 1 = 2 and 10 / 4, rounded up to 3; 8 MiB
  // in 4 MiB segments gives exactly 2.
  const Case cases[] = {
      {"a middle segment", 10 * kMiB, 5 * kMiB, 4 * kMiB, 8 * kMiB - 1, 1536.9,
       "Downloading: m.gguf (2/3, file 5.0 MB/10.0 MB, segment 2/3 1.0 MB/4.0 MB 25.0%, overall "
       "7.0 MB, speed 1.5 KB/s)"},
      {"the first segment, not yet reached", 10 * kMiB, 1 * kMiB, 2 * kMiB, 6 * kMiB - 1, 100,
       "Downloading: m.gguf (2/3, file 1.0 MB/10.0 MB, segment 1/3 0 B/4.0 MB 0.0%, overall "
       "7.0 MB, speed 100 B/s)"},
      {"segments that divide the file", 8 * kMiB, 8 * kMiB, 4 * kMiB, 8 * kMiB - 1, 0,
       "Downloading: m.gguf (2/3, file 8.0 MB/8.0 MB, segment 2/2 4.0 MB/4.0 MB 100.0%, overall "
       "7.0 MB, speed 0 B/s)"},
      {"no file total", std::nullopt, 512, 0, 1023, std::nan(""),
       "Downloading: m.gguf (2/3, file 512 B/unknown, segment 1/1 512 B/1.0 KB 50.0%, overall "
       "7.0 MB, speed 0 B/s)"},
      {"a segment ending before its start", 200, 100, 10, 5, -5,
       "Downloading: m.gguf (2/3, file 100 B/200 B, segment 1/1 90 B/unknown 0.0%, overall "
       "7.0 MB, speed 0 B/s)"},
      {"a segment of every offset", kMax, 0, 0, kMax, 1e30,
       "Downloading: m.gguf (2/3, file 0 B/" + format_bytes(kMax) + ", segment 1/1 0 B/" +
           format_bytes(kMax) + " 0.0%, overall 7.0 MB, speed " + format_bytes(kMax) + "/s)"},
  };
  for (const Case& c : cases) {
    ProgressInfo info("o/m", {}, "m.gguf", {}, c.file_total, 1, 3, 30 * kMiB, 7 * kMiB);
    info.current_file_downloaded_bytes = c.file_done;
    info.segment_start = c.segment_start;
    info.segment_end = c.segment_end;
    info.speed_bps = c.speed;
    EXPECT_EQ(download_progress_text(info), c.expected) << c.label;
  }
}

TEST(DownloadProgressTextTest, WholePercentages) {
  struct Case {
    double fraction;
    uint32_t percent;
  };
  // Percentages are cut off, not rounded, so 0.999 is 99. Negative and NaN fractions become 0, and
  // results too large for uint32_t stop at its maximum.
  const Case cases[] = {{0.0, 0},         {0.101, 10},      {0.109, 10},  {0.999, 99},
                        {1.0, 100},       {-0.5, 0},        {std::nan(""), 0},
                        {1e12, std::numeric_limits<uint32_t>::max()},
                        {std::numeric_limits<double>::infinity(), std::numeric_limits<uint32_t>::max()}};
  for (const Case& c : cases) EXPECT_EQ(whole_percentage(c.fraction), c.percent) << c.fraction;
}

TEST_F(DownloadProgressCallbackTest, LogsAndTheQuietOperations) {
  sink->on_model_start("o/m");
  EXPECT_FALSE(sink->should_cancel());
  sink->on_log("warn", "o/m", "disk is slow");
  sink->on_error("o/m", "boom");
  std::vector<Frame> frames = sender->of_type(FrameType::Log);
  ASSERT_EQ(frames.size(), 2u);
  const char* levels[] = {"warn", "error"};
  const char* messages[] = {"disk is slow", "Download error: boom"};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(meta_text(frames[i], "level"), levels[i]);
    EXPECT_EQ(meta_text(frames[i], "message"), messages[i]);
    auto cls = frames[i].attribution_class();
    ASSERT_TRUE(cls.ok());
    EXPECT_EQ(*cls, trevik::AttributionClass::Internal);
    auto urn = frames[i].attribution_arg_urn();
    ASSERT_TRUE(urn.ok());
    EXPECT_EQ(*urn, "media:enc=utf-8;model-spec");
  }
  // Counts frames of every type, so it also shows that on_model_start and should_cancel sent
  // nothing.
  EXPECT_EQ(sender->frames().size(), 2u);
}

TEST_F(DownloadProgressCallbackTest, ConcurrentReportersNeverRepeatAPercentage) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // The threads report slightly different fractions within the same percentage: at i = 500
      // they run from 0.5 to 0.5003, all 50 %. They therefore compete for each new percentage.
      for (int i = 0; i <= 1000; ++i) sink->on_progress(at((i + t * 0.1) / 1000.0));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint32_t> seen;
  for (float f : progress_fractions()) seen.push_back(whole_percentage(f));
  // The clock stands still, so a frame is sent only for a percentage above all
  // before it; frames may arrive out of order, but none repeats a percentage.
  ASSERT_FALSE(seen.empty());
  // Sorting puts equal percentages side by side, which is what adjacent_find looks for, and leaves
  // the highest at the back. That must be 100, since every thread ends at a fraction of at least
  // 1.0.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.back(), 100u);
}

}  // namespace
}  // namespace cartridge
