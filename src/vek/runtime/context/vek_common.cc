/*
 * Creates the shared semaphores and the download counter from a finished configuration. The values
 * are read once, at construction.
 */
#include "vek/runtime/context/vek_common.h"

#include <fmt/format.h>

#include "vek/runtime/logging.h"

namespace vek::runtime {
namespace {

std::shared_ptr<utils::AdjustableSemaphore> download_budget(const config::VekConfig& config) {
  const uint64_t size = config.reconstruction.download_buffer_size.bytes();
  uint64_t limit = config.reconstruction.download_buffer_limit.bytes();
  // The maximum must not lie below the initial size. With size 8 and limit 4, the limit is raised
  // to 8, so the budget has equal minimum and maximum and no room to grow.
  if (limit < size) {
    logging::log(logging::Level::kWarn,
                 fmt::format("download_buffer_limit ({}) is below download_buffer_size ({}); "
                             "using {}",
                             limit, size, size));
    limit = size;
  }
  return utils::AdjustableSemaphore::create(size, size, limit);
}

}  // namespace

VekCommon::VekCommon(const config::VekConfig& config)
    : file_ingestion_semaphore(
          std::make_shared<utils::FairSemaphore>(config.data.max_concurrent_file_ingestion)),
      file_download_semaphore(
          std::make_shared<utils::FairSemaphore>(config.data.max_concurrent_file_downloads)),
      download_buffer_semaphore(download_budget(config)),
      active_downloads(std::make_shared<std::atomic<uint64_t>>(0)) {}

}  // namespace vek::runtime
