// OutputStreamLog: a LogSink that sends every line to an op's output stream as
// a LOG frame of the internal attribution class, so that the model code's
// warnings about a request reach the host that made it.
//
// The stream is borrowed and must outlive the adapter. Lines the stream cannot
// carry (an empty level or message) are dropped, as the stream drops them.
#pragma once

#include <string_view>

#include "cartridge/base/log_sink.h"

namespace trevik::cartridge_runtime {
class OutputStream;
}

namespace cartridge {

class OutputStreamLog final : public LogSink {
 public:
  explicit OutputStreamLog(const trevik::cartridge_runtime::OutputStream& out) : out_(out) {}

  void log(std::string_view level, std::string_view message) override;
  void log_for_argument(std::string_view level, std::string_view message,
                        std::string_view argument_urn) override;

 private:
  const trevik::cartridge_runtime::OutputStream& out_;
};

}  // namespace cartridge
