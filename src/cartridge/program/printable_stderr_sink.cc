/*
 * Puts a message through the printable-text conversion before spdlog's formatter adds its own
 * parts, such as the line end, then writes the finished line to standard error.
 */
#include "cartridge/program/printable_stderr_sink.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "urn/unicode.h"

namespace cartridge {
namespace {

class PrintableStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Runs with the base sink's mutex held, so lines from several threads do not mix.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string shown =
        urn::unicode::to_printable_text(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg safe = msg;
    // The payload is only a view: shown must outlive the format call below.
    safe.payload = spdlog::string_view_t(shown.data(), shown.size());
    spdlog::memory_buf_t line;
    formatter_->format(safe, line);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { (void)std::fflush(stderr); }
};

}  // namespace

std::shared_ptr<spdlog::logger> printable_stderr_logger(const std::string& name) {
  return std::make_shared<spdlog::logger>(name, std::make_shared<PrintableStderrSink>());
}

}  // namespace cartridge
