/*
 * Keeps one shared logger behind a mutex and builds the default, at info level, when a caller
 * finds none set. Callers receive their own shared_ptr, so a logger replaced meanwhile lives until
 * they release it.
 */
#include "vek/core/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace vek::core {

namespace {

std::mutex mu;
std::shared_ptr<spdlog::logger>& current() {
  static std::shared_ptr<spdlog::logger> logger;
  return logger;
}

std::shared_ptr<spdlog::logger> make_default() {
  auto logger =
      std::make_shared<spdlog::logger>("vek", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_level(spdlog::level::info);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> vek_logger() {
  std::lock_guard lock(mu);
  auto& l = current();
  if (!l) l = make_default();
  return l;
}

void set_vek_logger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard lock(mu);
  current() = std::move(logger);
}

}  // namespace vek::core
