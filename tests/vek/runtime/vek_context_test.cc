// The Vek context: which runtime it picks, the shared resources it makes, and
// named caches built once however many threads ask together.
#include "vek/runtime/context/vek_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vek/runtime/log_capture.h"

namespace vek::runtime {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The options keep only a pointer to the caller's MapEnv, so env must stay alive for as long as
// the options are used. Setting the variable to 2 fixes the worker count whatever the machine has.
VekRuntimeOptions two_workers(MapEnv& env) {
  env.set(std::string(kWorkerThreadsVar), "2");
  VekRuntimeOptions options;
  options.env = &env;
  return options;
}

std::vector<std::string> detection_lines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& text : capture.texts(spdlog::level::info)) {
    // With a start position of 0, rfind can match only at index 0, so this is a prefix test and a
    // line that merely contains the words elsewhere is left out.
    if (text.rfind("Detected compatible", 0) == 0) lines.push_back(text);
  }
  return lines;
}

TEST(VekContextTest, OnAThreadOfNoPoolItBuildsItsOwnRuntime) {
  MapEnv env;
  auto context = VekContext::with_config(config::VekConfig{}, two_workers(env));
  ASSERT_TRUE(context.ok());
  EXPECT_TRUE(context->runtime->owned());
  EXPECT_EQ(context->runtime->metrics()->num_workers, 2u);
}

TEST(VekContextTest, OnAVekPoolThreadItSharesThatRuntimeSilentlyButNotItsCommon) {
  MapEnv env;
  auto first = VekContext::with_config(config::VekConfig{}, two_workers(env));
  ASSERT_TRUE(first.ok());
  VekContext outer = std::move(first).value();
  // Capturing starts once the outer runtime exists, so whatever its construction logs cannot upset
  // the emptiness checks below.
  LogCapture capture;
  auto inner =
      *outer.runtime->spawn([] { return VekContext::with_config(config::VekConfig{}); }).join();
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->runtime, outer.runtime);
  EXPECT_NE(inner->common, outer.common) << "every context has its own caches";
  EXPECT_THAT(capture.texts(spdlog::level::info), ::testing::IsEmpty());
  EXPECT_THAT(capture.texts(spdlog::level::warn), ::testing::IsEmpty());
  // Blocking threads are not workers, yet a context made on one must find the same runtime instead
  // of building a second pool.
  auto from_blocking =
      *outer.runtime->spawn_blocking([] { return VekContext::with_config(config::VekConfig{}); })
           .join();
  EXPECT_EQ(from_blocking->runtime, outer.runtime);
}

TEST(VekContextTest, OnAnotherPoolsThreadItAttachesToThatPoolAndSaysSoOnce) {
  auto pool = ThreadPool::create(
      ThreadPoolOptions{.worker_threads = 2, .thread_name = {}, .on_thread_start = {}});
  ASSERT_TRUE(pool.ok());
  // The pool comes straight from ThreadPool, with no VekRuntime behind it, so the context has a
  // pool to attach to but no runtime to share.
  RuntimeHandle handle = pool.value()->handle();
  LogCapture capture;
  auto context = *handle.spawn([] { return VekContext::with_config(config::VekConfig{}); }).join();
  ASSERT_TRUE(context.ok());
  EXPECT_FALSE(context->runtime->owned());
  // is_current() is asked from inside a task of the context's runtime, which shows that the task
  // ran on the given pool and not on a new one.
  EXPECT_TRUE(*context->runtime->spawn([handle] { return handle.is_current(); }).join());
  EXPECT_THAT(detection_lines(capture),
              ::testing::ElementsAre("Detected compatible existing thread pool runtime; using "
                                     "external handle instead of creating a new thread pool"));
  // The capture is still running here, so a second detection line from this call would raise the
  // count to 2.
  auto external = VekContext::from_external(handle, config::VekConfig{});
  EXPECT_FALSE(external.runtime->owned());
  EXPECT_EQ(detection_lines(capture).size(), 1u) << "from_external says nothing";
}

TEST(VekContextTest, CommonResourcesFollowTheConfiguration) {
  config::VekConfig config;
  config.data.max_concurrent_file_ingestion = 3;
  config.data.max_concurrent_file_downloads = 5;
  config.reconstruction.download_buffer_size = config::ByteSize(1'000'000);
  config.reconstruction.download_buffer_limit = config::ByteSize(4'000'000);
  VekCommon common(config);
  EXPECT_EQ(common.file_ingestion_semaphore->available(), 3u);
  EXPECT_EQ(common.file_download_semaphore->available(), 5u);
  EXPECT_EQ(common.download_buffer_semaphore->total_permits(), 1'000'000u);
  EXPECT_EQ(common.active_downloads->load(), 0u);
  // The argument is a target total, not an amount to add: the semaphore goes from 1,000,000 to
  // 4,000,000, exactly the limit. A target of 5,000,000 passes the limit and is refused.
  EXPECT_TRUE(common.download_buffer_semaphore->increment_permits_to_target(4'000'000));
  EXPECT_EQ(common.download_buffer_semaphore->total_permits(), 4'000'000u);
  EXPECT_FALSE(common.download_buffer_semaphore->increment_permits_to_target(5'000'000))
      << "the limit is the most";
}

TEST(VekContextTest, ALimitBelowTheSizeIsRaisedToTheSize) {
  config::VekConfig config;
  config.reconstruction.download_buffer_size = config::ByteSize(2'000'000);
  config.reconstruction.download_buffer_limit = config::ByteSize(1'000'000);
  {
    // The inner scope ends this capture before the second one begins, so each warning is seen by
    // one capture alone.
    LogCapture capture;
    VekCommon common(config);
    EXPECT_THAT(capture.texts(spdlog::level::warn),
                ::testing::ElementsAre("download_buffer_limit (1000000) is below "
                                       "download_buffer_size (2000000); using 2000000"));
    // Here the argument is an amount to add: 2,000,000 + 1,000,000 would exceed the raised limit
    // of 2,000,000, so the call returns false and the total stays as it was.
    EXPECT_FALSE(common.download_buffer_semaphore->increment_total_permits(1'000'000))
        << "the maximum is the size";
    EXPECT_EQ(common.download_buffer_semaphore->total_permits(), 2'000'000u);
  }
  // A context normalises the group first, so VekCommon has nothing to warn about.
  auto pool = ThreadPool::create(
      ThreadPoolOptions{.worker_threads = 1, .thread_name = {}, .on_thread_start = {}});
  ASSERT_TRUE(pool.ok());
  LogCapture capture;
  VekContext context = VekContext::from_external(pool.value()->handle(), config);
  EXPECT_EQ(context.config->reconstruction.download_buffer_limit.bytes(), 2'000'000u);
  EXPECT_THAT(capture.texts(spdlog::level::warn),
              ::testing::ElementsAre(::testing::EndsWith("raising the limit to match")))
      << "only the normalisation speaks";
}

struct ShardCache {
  // Number of the build that made the entry, counted from 1 in the concurrent test; 0 where the
  // factory leaves it alone.
  int built_as = 0;
};

TEST(VekCommonCacheTest, ConcurrentCallersGetOneEntryBuiltOnce) {
  VekCommon common(config::VekConfig{});
  std::atomic<int> builds{0};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // Sized before any thread starts and not resized later, so each thread can write its own slot
  // without a lock; the joins make those writes visible to the checks.
  std::vector<std::shared_ptr<ShardCache>> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(mu);
        // The predicate covers a thread that arrives after go was set and so misses the
        // notification, as well as spurious wakeups. The time limit keeps a lost start from
        // hanging the test.
        cv.wait_for(lock, 20s, [&] { return go; });
      }
      seen[i] =
          common.cache_get_or_create<std::shared_ptr<ShardCache>>("mdb_shard_file_cache", [&] {
            // fetch_add returns the old value, so the first build gets number 1 and a wrongly
            // admitted second one would get 2.
            int n = builds.fetch_add(1) + 1;
            std::this_thread::sleep_for(5ms);  // widen the window for a second builder
            return std::make_shared<ShardCache>(ShardCache{n});
          });
    });
  }
  {
    // The flag changes under the mutex, so a waiter cannot check it, find it false and then fall
    // asleep past the notification.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  // Comparing shared_ptrs compares addresses, so this demands the very same object and not just
  // equal contents.
  for (const auto& entry : seen) EXPECT_EQ(entry, seen[0]);
}

TEST(VekCommonCacheTest, SameNameAndTypeSharesAnotherTypeReplaces) {
  VekCommon common(config::VekConfig{});
  auto first = common.cache_get_or_create<std::shared_ptr<ShardCache>>(
      "cas_client::concurrency_controllers", [] { return std::make_shared<ShardCache>(); });
  auto again = common.cache_get_or_create<std::shared_ptr<ShardCache>>(
      "cas_client::concurrency_controllers", [] { return std::make_shared<ShardCache>(); });
  EXPECT_EQ(first, again);
  auto other_name = common.cache_get_or_create<std::shared_ptr<ShardCache>>(
      "mdb_shard_file_cache", [] { return std::make_shared<ShardCache>(); });
  EXPECT_NE(other_name, first);

  // A name holds one entry at a time. Asking for it with another type drops the ShardCache and
  // stores the string, and the next call does the same in the other direction.
  auto replaced = common.cache_get_or_create<std::shared_ptr<std::string>>(
      "cas_client::concurrency_controllers", [] { return std::make_shared<std::string>("x"); });
  EXPECT_EQ(*replaced, "x");
  auto rebuilt = common.cache_get_or_create<std::shared_ptr<ShardCache>>(
      "cas_client::concurrency_controllers", [] { return std::make_shared<ShardCache>(); });
  EXPECT_NE(rebuilt, first) << "the string replaced the first entry";
  // The two owners left are first and again. Because they keep the old object alive, its address
  // cannot be reused, and the inequality above truly means a new object.
  EXPECT_EQ(first.use_count(), 2) << "the cache let go of the replaced entry";
}

}  // namespace
}  // namespace vek::runtime
