/*
 * Exercises a channel whose senders can be copied and whose receiver is single, both unbounded and
 * with a capacity. Values go in through send or try_send, which hand the item back on failure, so
 * an empty optional means success. The receiving side tells empty, timed out, stopped and
 * disconnected apart. Disconnection needs the last sender copy gone, which is why tests move
 * senders into short inner scopes.
 */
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
  // Items sent before the sender went away are still delivered; only the drained channel reports
  // the end.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kDisconnected);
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
  // The item is move-only, so getting it back is the caller's one way to keep it.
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
  // The pause lets the producer block on the full channel. Should close come first, send still
  // returns 2, so the result does not depend on timing.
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
  // The sender is still alive here; the token stopped earlier is what ends this wait.
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Every producer owns its copy of the sender. With the original dropped below, the receive
    // loop ends once the last producer is done.
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_FALSE(tx.send(p * kPerProducer + i));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> seen(kProducers * kPerProducer, 0);
  std::vector<int> last(kProducers, -1);
  while (auto v = rx.recv()) {
    ++seen[*v];
    // Values encode their producer: 4500 / 2000 = 2, so 4500 is item 500 of producer 2.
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
