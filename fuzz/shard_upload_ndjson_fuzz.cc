// Fuzzes the reader of the shard upload progress stream. The first input byte picks the size
// of the body pieces, the rest is the body. Besides memory faults it checks the reader's
// promises: the outcome and the frames handed to the callback do not depend on where the body
// was cut (but for the byte count of an oversized frame), and every body is decided.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vek/client/shard_upload_v2.h"

namespace {

struct Run {
  std::string outcome;
  std::vector<std::string> events;
};

Run read(std::string_view body, size_t piece) {
  Run run;
  auto progress =
      std::make_shared<const std::function<void(const vek::api::ShardUploadProgressType&)>>(
          [&run](const vek::api::ShardUploadProgressType& item) {
            const auto* event = item.get_if<vek::api::ShardUploadProgressType::ServerEvent>();
            if (event == nullptr) std::abort();
            run.events.push_back(event->event.get().debug());
          });
  vek::client::ShardUploadNdjsonReader reader(progress);
  std::optional<vek::client::ShardUploadAttemptOutcome> outcome;
  for (size_t at = 0; at < body.size() && !outcome; at += piece) {
    outcome = reader.feed(body.substr(at, piece));
  }
  if (!outcome) outcome = reader.finish();
  run.outcome = outcome->ok() ? "ok" : outcome->error().error.debug();
  // An overlong frame is caught with the count of bytes seen so far, which depends on the cut.
  if (run.outcome.find("byte limit (got") != std::string::npos) run.outcome = "oversized";
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run whole = read(body, body.size() + 1);
  Run cut = read(body, piece);
  if (whole.outcome != cut.outcome || whole.events != cut.events) std::abort();
  return 0;
}
