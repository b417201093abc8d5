// The logger of the Vek components. By default it writes to standard error; a host (or a test)
// may install its own. Safe to use from any thread.
#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace vek::core {

std::shared_ptr<spdlog::logger> vek_logger();
// Replaces the logger; null restores the default.
void set_vek_logger(std::shared_ptr<spdlog::logger> logger);

}  // namespace vek::core
