// How far a writer has come: waits for a position end once the writer gets there, when the
// writer ends, or when the run stops, and no sooner.
#include "vek/data/written_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <vector>

namespace vek::data {
namespace {

using namespace std::chrono_literals;

constexpr auto kEndsWithin = 30s;
// Long enough for a wait that should end to end; a wait that must not end is checked no longer.
constexpr auto kNotBefore = 50ms;

std::future<void> wait_in_background(const WrittenBytes& written, uint64_t position,
                                     std::stop_token stop = {}) {
  return std::async(std::launch::async,
                    [&written, position, stop] { written.wait_for(position, stop); });
}

TEST(WrittenBytesTest, WaitsEndAsTheWriterPassesTheirPositionsInOrder) {
  WrittenBytes written;
  written.add(10);
  written.wait_for(10, {});  // reached already: returns at once
  EXPECT_EQ(written.load(), 10u);

  const std::vector<uint64_t> positions = {300, 100, 200, 100};
  std::vector<std::future<void>> waits;
  for (uint64_t p : positions) waits.push_back(wait_in_background(written, p));
  for (auto& w : waits) EXPECT_EQ(w.wait_for(kNotBefore), std::future_status::timeout);

  written.add(90);  // 100
  ASSERT_EQ(waits[1].wait_for(kEndsWithin), std::future_status::ready);
  ASSERT_EQ(waits[3].wait_for(kEndsWithin), std::future_status::ready);
  EXPECT_EQ(waits[2].wait_for(kNotBefore), std::future_status::timeout);
  written.add(0);
  written.add(150);  // 250
  ASSERT_EQ(waits[2].wait_for(kEndsWithin), std::future_status::ready);
  EXPECT_EQ(waits[0].wait_for(kNotBefore), std::future_status::timeout);
  written.add(50);  // 300
  ASSERT_EQ(waits[0].wait_for(kEndsWithin), std::future_status::ready);
}

TEST(WrittenBytesTest, AnEndedWriterOrAStoppedRunEndsTheWaits) {
  WrittenBytes written;
  std::stop_source stop;
  auto stopped = wait_in_background(written, 1000, stop.get_token());
  auto closed = wait_in_background(written, 1000);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kEndsWithin), std::future_status::ready);
  EXPECT_EQ(closed.wait_for(kNotBefore), std::future_status::timeout);
  written.close();
  ASSERT_EQ(closed.wait_for(kEndsWithin), std::future_status::ready);
  written.wait_for(5000, {});  // closed: no wait at all
}

// Many writes of a few bytes race with waiters coming and going: every wait ends.
TEST(WrittenBytesTest, NoWakeUpIsLostUnderContention) {
  WrittenBytes written;
  std::vector<std::future<void>> waits;
  for (uint64_t p = 1; p <= 2000; p += 37) waits.push_back(wait_in_background(written, p));
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) written.add(1);
  });
  ASSERT_EQ(writer.wait_for(kEndsWithin), std::future_status::ready);
  for (auto& w : waits) ASSERT_EQ(w.wait_for(kEndsWithin), std::future_status::ready);
}

}  // namespace
}  // namespace vek::data
