/*
 * Collects a response body chunk by chunk under a size limit, and shortens a body for quoting in
 * an error.
 */
#include "cartridge/repository/vezivirorur/roz_body.h"

#include "cartridge/model/progress.h"

namespace cartridge {

common::Result<std::string, std::string> read_body_limited(http::Response& response, uint64_t limit,
                                                           std::stop_token stop) {
  std::string body;
  while (true) {
    http::BodyRead step = response.next_chunk(std::nullopt, stop);
    switch (step.status) {
      case http::BodyRead::Status::Chunk:
        // The bytes held never exceed the limit, so this subtraction cannot wrap. With a limit of
        // 10 and 8 bytes held, a chunk of 2 still fits and one of 3 cancels the transfer.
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

std::string body_preview(std::string_view body) {
  constexpr size_t kPreview = 200;
  if (body.size() <= kPreview) return std::string(body);
  // The byte at the cut is the first one dropped. While it is a UTF-8 continuation byte, the cut
  // moves back: a three-byte character starting at 199 moves it from 200 to 199.
  size_t cut = kPreview;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

}  // namespace cartridge
