// The sink of the process's spdlog logger (the Vek subsystems log through it):
// one line per event on standard error, each message as
// urn::unicode::to_printable_text makes it, so that what a CAS or hub sent and
// a message quotes never drives the terminal and never splits a line.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace cartridge {

// A logger named `name` that writes through that sink; thread-safe.
std::shared_ptr<spdlog::logger> printable_stderr_logger(const std::string& name);

}  // namespace cartridge
