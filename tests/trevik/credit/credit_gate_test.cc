/*
 * Checks a credit gate on its own and with threads blocked on it, through grant, seal, close and
 * stop. The threaded tests share a pattern: start a thread, await a state in which gate.waiting()
 * shows it blocked, act on the gate, then wait for the outcome. Each blocked thread has to be
 * released before it is joined, or the join would not return. Credit is compared with the grants
 * at the end of several tests, so that none is lost or taken twice.
 */
#include "trevik/credit/credit_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "trevik/credit/await.h"

namespace trevik {
namespace {

using testing::await;

// The number is a snapshot. While other threads use the gate, it means something only together
// with a state that holds them still, such as all of them waiting.
uint64_t credit_of(const CreditGate& gate) { return gate.state().credit.small(); }

std::optional<std::string> closed_of(const CreditGate& gate) { return gate.state().closed; }

TEST(CreditGateTest, TryAcquireIsAllOrNothing) {
  CreditGate gate(1);
  // Three outcomes must be told apart: an error for a closed gate, true for credit taken and false
  // for too little. That is why ok() is asserted before the value is read. Asking for 2 with 1 at
  // hand takes nothing, not the 1.
  auto short_take = gate.try_acquire(2);
  ASSERT_TRUE(short_take.ok());
  EXPECT_FALSE(*short_take);
  EXPECT_EQ(credit_of(gate), 1u);

  auto take = gate.try_acquire(1);
  ASSERT_TRUE(take.ok());
  EXPECT_TRUE(*take);
  EXPECT_EQ(credit_of(gate), 0u);

  // Nothing asked, nothing missing.
  EXPECT_TRUE(*gate.try_acquire(0));
}

TEST(CreditGateTest, ClosedGateKeepsItsFirstReasonAndDropsGrants) {
  CreditGate gate(5);
  gate.close("CANCELLED");
  gate.close("END");
  gate.grant(10);

  EXPECT_EQ(closed_of(gate), "CANCELLED");
  // The grant of 10 came after the close and is dropped. The 5 from before stay visible but can no
  // longer be taken, and acquire returns an error at once instead of waiting.
  EXPECT_EQ(credit_of(gate), 5u);
  auto take = gate.try_acquire(1);
  ASSERT_FALSE(take.ok());
  EXPECT_EQ(take.error().reason, "CANCELLED");
  EXPECT_EQ(take.error().to_string(), "credit gate closed: CANCELLED");
  EXPECT_FALSE(gate.acquire(1).ok());
  EXPECT_EQ(credit_of(gate), 5u);
}

// A writer that sends chunks one credit at a time, as an output stream does.
class Writer {
 public:
  Writer(CreditGate& gate, int chunks)
      : thread_([this, &gate, chunks] {
          for (int i = 0; i < chunks; ++i) {
            auto r = gate.acquire(1);
            if (!r.ok()) {
              error_ = r.error().to_string();
              break;
            }
            // Counted only once the credit is taken, so sent() may lag behind the gate but does
            // not run ahead of it.
            sent_.fetch_add(1);
          }
          // Set after error_ is written. A thread that sees done() return true therefore also sees
          // the finished error_, which has no lock of its own.
          done_.store(true);
        }) {}
  // The join returns only if the loop can end, so a test must grant enough credit, or seal or
  // close the gate, before a Writer goes out of scope. The gate is held by reference and must
  // outlive the thread.
  ~Writer() { thread_.join(); }

  int sent() const { return sent_.load(); }
  bool done() const { return done_.load(); }
  // Read only after done().
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::atomic<int> sent_{0};
  std::atomic<bool> done_{false};
  std::optional<std::string> error_;
  // Declared last because members are initialized in order: the thread starts in the constructor
  // and uses the three members above at once.
  std::thread thread_;
};

TEST(CreditGateTest, InitialCreditPassesThenEachGrantReleasesExactlyItsAmount) {
  CreditGate gate(32);
  {
    Writer writer(gate, 100);
    // A count of 32 alone would also hold just before the next acquire; waiting() == 1 shows that
    // the writer has really blocked.
    await([&] { return writer.sent() == 32 && gate.waiting() == 1; });

    gate.grant(16);
    // Blocked again after exactly 16 more: the 17th found the gate empty.
    await([&] { return writer.sent() == 48 && gate.waiting() == 1; });
    EXPECT_EQ(credit_of(gate), 0u);

    gate.close("END");
    await([&] { return writer.done(); });
    EXPECT_EQ(writer.sent(), 48);
    EXPECT_EQ(writer.error(), "credit gate closed: END");
  }
}

TEST(CreditGateTest, TwoWaitersAndAGrantOfOneReleaseExactlyOne) {
  CreditGate gate(0);
  std::atomic<int> acquired{0};
  auto waiter = [&] {
    // ASSERT_TRUE needs a function returning void and, on failure, leaves only this lambda, not
    // the test.
    ASSERT_TRUE(gate.acquire(1).ok());
    acquired.fetch_add(1);
  };
  std::thread a(waiter);
  std::thread b(waiter);
  await([&] { return gate.waiting() == 2; });

  gate.grant(1);
  // One took the credit; the other, woken too, found nothing and waits again.
  await([&] { return acquired.load() == 1 && gate.waiting() == 1; });
  EXPECT_EQ(credit_of(gate), 0u);

  gate.grant(1);
  a.join();
  b.join();
  EXPECT_EQ(acquired.load(), 2);
  EXPECT_EQ(credit_of(gate), 0u);
}

TEST(CreditGateTest, ASealedGateSpendsWhatItHoldsThenFailsInsteadOfWaiting) {
  CreditGate gate(3);
  {
    Writer writer(gate, 10);
    await([&] { return writer.sent() == 3 && gate.waiting() == 1; });
    // The peer will grant nothing more: the blocked writer is released.
    gate.seal("INPUT_ENDED");
    await([&] { return writer.done(); });
    EXPECT_EQ(writer.sent(), 3);
    EXPECT_EQ(writer.error(), "credit gate closed: INPUT_ENDED");
  }
  // Credit granted before the seal is still spent; the first reason stays.
  CreditGate later(0);
  later.grant(2);
  // No second thread is needed: the 2 credits cover two acquires, and the third finds none on a
  // sealed gate and fails at once.
  later.seal("INPUT_ENDED");
  later.seal("OTHER");
  EXPECT_TRUE(later.acquire(1).ok());
  EXPECT_TRUE(later.acquire(1).ok());
  auto third = later.acquire(1);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().reason, "INPUT_ENDED");
  // A closed gate answers with its own reason.
  later.close("END");
  EXPECT_EQ(later.acquire(1).error().reason, "END");
}

TEST(CreditGateTest, CloseReleasesEveryWaiterWithTheFirstReason) {
  CreditGate gate(0);
  std::string reasons[2];
  std::thread writers[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes only its own element of reasons, which is read after the join.
    writers[i] = std::thread([&, i] {
      auto r = gate.acquire(1);
      reasons[i] = r.ok() ? "acquired" : r.error().reason;
    });
  }
  await([&] { return gate.waiting() == 2; });
  gate.close("stream cancelled by host");
  gate.close("END");
  for (auto& w : writers) w.join();
  EXPECT_EQ(reasons[0], "stream cancelled by host");
  EXPECT_EQ(reasons[1], "stream cancelled by host");
}

TEST(CreditGateTest, AGrantLargeEnoughForAWaitingMultiChunkAcquireWakesIt) {
  CreditGate gate(2);
  std::thread writer([&] { ASSERT_TRUE(gate.acquire(5).ok()); });
  await([&] { return gate.waiting() == 1; });
  gate.grant(2);  // 4: still short, the writer waits again
  await([&] { return gate.waiting() == 1 && credit_of(gate) == 4; });
  // 2 + 2 + 1 makes the 5 asked for, which are taken in one go and leave 0. The credit of 4 seen
  // above shows that a waiting acquire holds nothing back for itself.
  gate.grant(1);
  writer.join();
  EXPECT_EQ(credit_of(gate), 0u);
}

TEST(CreditGateTest, AStoppedWaitTakesNothing) {
  CreditGate gate(0);
  std::stop_source stop;
  std::optional<bool> outcome;
  std::thread writer([&] {
    // A stopped wait is not an error: the result is ok with the value false, whereas a closed gate
    // gives an error.
    auto r = gate.acquire(1, stop.get_token());
    ASSERT_TRUE(r.ok());
    outcome = *r;
  });
  await([&] { return gate.waiting() == 1; });
  stop.request_stop();
  writer.join();
  EXPECT_EQ(outcome, false);
  EXPECT_EQ(gate.waiting(), 0u);

  // Credit at hand is taken even under a stopped token; only waiting is given up.
  gate.grant(1);
  auto r = gate.acquire(1, stop.get_token());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST(CreditGateTest, ManyWritersNeverTakeMoreThanWasGranted) {
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  CreditGate gate(0);
  std::atomic<int> taken{0};
  std::thread writers[kWriters];
  for (auto& w : writers) {
    w = std::thread([&] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(gate.acquire(1).ok());
        // Counted after the acquire, so taken can lag behind the credit spent but not exceed it.
        taken.fetch_add(1);
      }
    });
  }
  // The 4 * 200 = 800 single grants are exactly what the writers ask for, so each of them can
  // finish and no credit is left over.
  for (int granted = 0; granted < kWriters * kEach; ++granted) {
    gate.grant(1);
    // Never ahead of the grants.
    ASSERT_LE(taken.load(), granted + 1);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(taken.load(), kWriters * kEach);
  EXPECT_EQ(credit_of(gate), 0u);
}

}  // namespace
}  // namespace trevik
