#include "common/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderThenDisconnects) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tx.send(i).has_value());
  { auto drop = std::move(tx); }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kDisconnected);
}

// Batches keep the order of single items, take no more than asked, and end
// like recv() once the channel is disconnected.
TEST(ChannelTest, BatchesKeepOrderAndEndAtDisconnection) {
  for (size_t capacity : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE(capacity == 0 ? "unbounded" : "bounded");
    auto [tx, rx] = make_channel<int>(capacity);
    std::vector<int> first = {0, 1, 2};
    ASSERT_TRUE(tx.send_batch(first));
    EXPECT_TRUE(first.empty());
    EXPECT_FALSE(tx.send(3).has_value());
    std::vector<int> second = {4};
    ASSERT_TRUE(tx.send_batch(second));
    EXPECT_EQ(rx.recv_batch(2), (std::vector<int>{0, 1}));
    EXPECT_EQ(rx.recv_batch(0), (std::vector<int>{2})) << "asking for none takes one";
    { auto drop = std::move(tx); }
    EXPECT_EQ(rx.recv_batch(10), (std::vector<int>{3, 4}));
    EXPECT_TRUE(rx.recv_batch(10).empty());
  }
}

TEST(ChannelTest, BatchSendFailsOnceReceiverIsGoneAndKeepsTheItems) {
  for (size_t capacity : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE(capacity == 0 ? "unbounded" : "bounded");
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(capacity);
    rx.close();
    std::vector<std::unique_ptr<int>> items;
    items.push_back(std::make_unique<int>(1));
    items.push_back(std::make_unique<int>(2));
    EXPECT_FALSE(tx.send_batch(items));
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0] && items[1]);
    EXPECT_EQ(*items[0], 1);
    EXPECT_EQ(*items[1], 2);
  }
}

TEST(ChannelTest, BatchRecvWaitsForTheFirstItem) {
  auto [tx, rx] = make_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    std::vector<int> items = {7, 8};
    EXPECT_TRUE(tx.send_batch(items));
  });
  std::vector<int> got = rx.recv_batch(5);
  sender.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 7);
}

TEST(ChannelTest, TryRecvDistinguishesEmptyFromDisconnected) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);
  auto copy = tx;
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty) << "one sender copy is still alive";
  { auto drop = std::move(copy); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kDisconnected);
}

TEST(ChannelTest, SendFailsOnceReceiverIsGoneAndReturnsTheItem) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  rx.close();
  auto back = tx.send(std::make_unique<int>(7));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(**back, 7);
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(ChannelTest, BoundedSendWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_FALSE(tx.send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value()) << "full";
  std::thread producer([&tx] { EXPECT_FALSE(tx.send(2).has_value()); });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  producer.join();
}

TEST(ChannelTest, BlockedBoundedSendFailsWhenReceiverCloses) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_FALSE(tx.send(1).has_value());
  std::optional<int> back;
  std::thread producer([&] { back = tx.send(2); });
  std::this_thread::sleep_for(10ms);
  rx.close();
  producer.join();
  EXPECT_EQ(back, 2);
}

TEST(ChannelTest, RecvForTimesOutAndStops) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::kTimeout);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_EQ(rx.recv_for(60s, stop.get_token()).status, RecvStatus::kStopped);
  stopper.join();
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_FALSE(tx.send(p * kPerProducer + i));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> seen(kProducers * kPerProducer, 0);
  std::vector<int> last(kProducers, -1);
  while (auto v = rx.recv()) {
    ++seen[*v];
    int p = *v / kPerProducer;
    EXPECT_GT(*v, last[p]) << "per-producer order";
    last[p] = *v;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(std::accumulate(seen.begin(), seen.end(), 0), kProducers * kPerProducer);
  for (int c : seen) EXPECT_EQ(c, 1);
}

}  // namespace
}  // namespace common
