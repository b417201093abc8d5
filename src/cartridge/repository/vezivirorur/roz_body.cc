#include "cartridge/repository/vezivirorur/roz_body.h"

#include "cartridge/progress.h"

namespace cartridge {

common::Result<std::string, std::string> read_body_limited(http::Response& response,
                                                           uint64_t limit) {
  std::string body;
  while (true) {
    http::BodyRead step = response.next_chunk();
    switch (step.status) {
      case http::BodyRead::Status::Chunk:
        if (step.bytes.size() > limit - body.size()) {
          response.cancel();
          return common::err("the body is larger than " + format_bytes(limit));
        }
        body += step.bytes;
        break;
      case http::BodyRead::Status::End:
        return body;
      case http::BodyRead::Status::Failed:
        return common::err(step.error ? step.error->text : std::string("the transfer failed"));
      case http::BodyRead::Status::TimedOut:
      case http::BodyRead::Status::Stopped:
        response.cancel();
        return common::err(std::string("the transfer was stopped"));
    }
  }
}

}  // namespace cartridge
