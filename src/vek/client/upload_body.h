// UploadBody: an UploadProgressStream as the body of an HTTP request, so that the bytes of an
// upload are reported as the transfer asks for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request.h"
#include "vek/client/progress_stream.h"

namespace vek::client {

class UploadBody final : public http::RequestBody {
 public:
  UploadBody(UploadProgressStream stream, std::uint64_t size)
      : stream_(std::move(stream)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  std::optional<std::string_view> next() override {
    current_ = stream_.try_poll_next();
    if (!current_) return std::nullopt;
    return current_->view();
  }

 private:
  UploadProgressStream stream_;
  std::uint64_t size_;
  std::optional<BodySlice> current_;  // the slice handed out last
};

}  // namespace vek::client
