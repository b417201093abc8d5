/*
 * Implements the Client, URLProvider and ConnectionPermit interfaces with minimal test classes and
 * drives them from four threads through one shared Client pointer. Each thread acquires a permit,
 * moves it with a fresh URL provider into get_file_term_data and gets the provider's URL back as
 * the data. Permits add to a counter in the client when they are destroyed, so the final count
 * shows that the call ended the ownership it was given. The counters are read only after the
 * threads have been joined.
 */
#include "vek/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vek::api {
namespace {

// A permit that counts what is reported through it.
class CountingPermit final : public ConnectionPermit {
 public:
  // Keeps a reference, so the counter must outlive the permit. Here it is a member of the
  // EmptyClient that handed the permit out.
  explicit CountingPermit(std::atomic<int>& released) : released_(released) {}
  // Counting in the destructor, not in report_completion, measures the end of ownership itself,
  // whichever way the call returns.
  ~CountingPermit() override { released_.fetch_add(1); }
  void transfer_starting() override {}
  void report_retryable_failure() override {}
  void report_completion(std::uint64_t, bool) override {}
  std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>
  get_partial_completion_reporting_function() override {
    return nullptr;
  }

 private:
  std::atomic<int>& released_;
};

class FixedProvider final : public URLProvider {
 public:
  ClientResult<std::pair<std::string, std::vector<HttpRange>>> retrieve_url() override {
    return std::pair<std::string, std::vector<HttpRange>>{"https://s/v" + std::to_string(version_),
                                                          {{0, 9}}};
  }
  ClientResult<void> refresh_url() override {
    ++version_;
    return {};
  }

 private:
  // A plain int is enough because each thread creates its own provider.
  int version_ = 1;
};

// A backend that holds nothing: the shape every implementation fills in.
class EmptyClient final : public Client {
 public:
  // Atomic because permits are destroyed on several threads at once.
  std::atomic<int> released{0};

  ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
  get_file_reconstruction_info(const core::DataHash&) override {
    // A success that holds an empty optional, which callers can tell apart from an error.
    return std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>();
  }
  ClientResult<std::optional<QueryReconstructionResponseV2>> get_reconstruction(
      const core::DataHash&, std::optional<FileRange>, std::stop_token) override {
    return std::optional<QueryReconstructionResponseV2>();
  }
  ClientResult<BatchQueryReconstructionResponse> batch_get_reconstruction(
      const std::vector<core::DataHash>&) override {
    return BatchQueryReconstructionResponse{};
  }
  ClientResult<std::unique_ptr<ConnectionPermit>> acquire_download_permit() override {
    return std::unique_ptr<ConnectionPermit>(std::make_unique<CountingPermit>(released));
  }
  // Takes provider and permit by value, so both are destroyed by the time the call is over. Both
  // must be non-null, while progress may be null and is tested before use.
  ClientResult<TermData> get_file_term_data(std::unique_ptr<URLProvider> provider,
                                            std::unique_ptr<ConnectionPermit> permit,
                                            ProgressCallback progress,
                                            std::optional<std::uint64_t>) override {
    // Fetch, refresh, fetch again: only the second URL ends up in the data, which lets the test
    // see that the refresh took effect.
    auto first = provider->retrieve_url();
    if (!first.ok()) return common::err(std::move(first).error());
    if (!provider->refresh_url().ok()) return common::err(ClientError::other("refresh"));
    auto url = provider->retrieve_url();
    permit->report_completion(0, true);
    if (progress) (*progress)(1, 1, 1);
    return TermData{SharedBytes::copy_of(url->first),
                    {0, static_cast<std::uint32_t>(url->first.size())}};
  }
  ClientResult<std::optional<SharedBytes>> query_for_global_dedup_shard(
      const std::string&, const core::DataHash&) override {
    return std::optional<SharedBytes>();
  }
  ClientResult<std::unique_ptr<ConnectionPermit>> acquire_upload_permit() override {
    // Upload permits come from the same place and so add to the same counter.
    return acquire_download_permit();
  }
  ClientResult<void> upload_shard(SharedBytes, std::unique_ptr<ConnectionPermit>,
                                  ShardProgressCallback) override {
    return common::err(ClientError::InvalidArguments{});
  }
  ClientResult<std::uint64_t> upload_vorb(const std::string&, SerializedVorbObject vorb,
                                          ProgressCallback,
                                          std::unique_ptr<ConnectionPermit>) override {
    return static_cast<std::uint64_t>(vorb.bytes.size());
  }
  ClientResult<FileChunkHashesResponse> get_file_chunk_hashes(const core::DataHash&,
                                                              std::vector<FileRange>) override {
    return FileChunkHashesResponse{};
  }
  std::shared_ptr<TransferTelemetry> transfer_telemetry() const override { return nullptr; }
};

TEST(ClientInterfaceTest, MovedInProvidersAndPermitsEndWithTheCall) {
  auto client = std::make_shared<EmptyClient>();
  // The calls go through the base class, while client keeps the concrete type so that released can
  // be read at the end.
  std::shared_ptr<Client> shared = client;
  std::atomic<std::uint64_t> reported{0};
  auto progress =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [&](std::uint64_t n, std::uint64_t, std::uint64_t) { reported += n; });

  // Shared by several threads at once, as the download engine uses it.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The lambda captures locals by reference, which holds only because the threads are joined
    // before the test returns. A failing ASSERT leaves just this lambda, so the other threads
    // still run to their end.
    threads.emplace_back([&] {
      auto permit = shared->acquire_download_permit();
      ASSERT_TRUE(permit.ok());
      auto data = shared->get_file_term_data(std::make_unique<FixedProvider>(),
                                             std::move(permit).value(), progress, std::nullopt);
      ASSERT_TRUE(data.ok());
      EXPECT_EQ(data->data.view(), "https://s/v2");  // asked again after the refresh
      EXPECT_EQ(data->chunk_offsets.back(), data->data.size());
    });
  }
  // Joining comes first: by then every permit is gone and every progress call made. Four threads
  // with one permit and one report of 1 each give 4 and 4.
  for (auto& t : threads) t.join();
  EXPECT_EQ(client->released.load(), 4);
  EXPECT_EQ(reported.load(), 4u);

  EXPECT_FALSE(shared->get_reconstruction(core::DataHash(), FileRange{0, 10})->has_value());
  EXPECT_EQ(shared->transfer_telemetry(), nullptr);
  // Null permit and callback are fine here because this upload_shard ignores its arguments and
  // returns the error at once.
  EXPECT_EQ(shared->upload_shard(SharedBytes(), nullptr, nullptr).error().to_string(),
            "Invalid arguments");
}

}  // namespace
}  // namespace vek::api
