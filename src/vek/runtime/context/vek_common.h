// VekCommon: the resources and named caches shared by everything built from one
// VekContext (each context has its own).
//
// The semaphores and the counter synchronise themselves. The named caches sit
// behind one mutex, held while an entry is looked up, built and inserted, so an
// entry is built at most once however many threads ask for it together; a
// constructor must therefore not ask the same VekCommon for a cache entry.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/thread_annotations.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/utils/adjustable_semaphore.h"
#include "vek/runtime/utils/fair_semaphore.h"

namespace vek::runtime {

class VekCommon {
 public:
  // The semaphores from the data group's max_concurrent_file_ingestion and
  // max_concurrent_file_downloads; the download byte budget from the
  // reconstruction group: initial and minimum download_buffer_size, maximum
  // download_buffer_limit (the size when the limit is below it, with the warning
  // "download_buffer_limit ({limit}) is below download_buffer_size ({size}); using
  // {size}").
  explicit VekCommon(const config::VekConfig& config);
  VekCommon(const VekCommon&) = delete;
  VekCommon& operator=(const VekCommon&) = delete;

  const std::shared_ptr<utils::FairSemaphore> file_ingestion_semaphore;
  const std::shared_ptr<utils::FairSemaphore> file_download_semaphore;
  const std::shared_ptr<utils::AdjustableSemaphore> download_buffer_semaphore;
  // File downloads in progress.
  const std::shared_ptr<std::atomic<uint64_t>> active_downloads;

  // The entry `name` when it holds a T; otherwise make() builds one, which
  // replaces whatever the name held. T is copied out (for shared pointers: one
  // more reference to the same object).
  template <typename T, typename Make>
  T cache_get_or_create(std::string_view name, Make&& make) {
    static_assert(std::is_copy_constructible_v<T>);
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(name);
    if (it != cache_.end()) {
      if (const T* existing = std::any_cast<T>(&it->second)) return *existing;
    }
    T value = std::forward<Make>(make)();
    if (it != cache_.end()) {
      it->second = value;
    } else {
      cache_.emplace(std::string(name), value);
    }
    return value;
  }

 private:
  std::mutex cache_mu_;
  std::map<std::string, std::any, std::less<>> cache_ GUARDED_BY(cache_mu_);
};

}  // namespace vek::runtime
