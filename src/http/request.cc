#include "http/request.h"

namespace http {
namespace {

// Bytes held in memory, handed out in one piece; every transfer starts again
// from the first byte.
class StringBody final : public RequestBody {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::optional<std::string_view> next() override {
    if (sent_) return std::nullopt;
    sent_ = true;
    return std::string_view(bytes_);
  }
  void rewind() override { sent_ = false; }

 private:
  std::string bytes_;
  bool sent_ = false;
};

}  // namespace

Request& Request::body(std::string bytes) {
  body_ = std::make_shared<StringBody>(std::move(bytes));
  return *this;
}

}  // namespace http
