#include "vek/client/term_data_download.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vek/api/multipart_byteranges.h"
#include "vek/client/progress_stream.h"
#include "vek/client/url_parse.h"
#include "vek/core/chunk_reader.h"
#include "vek/core/io.h"

namespace vek::client {

namespace {

using api::ClientError;
using api::ClientResult;
using api::TermData;
using AttemptResult = common::Result<TermData, RetryableRequestError>;

// A response body, read through its progress stream, as the chunk decoder's block source.
class ResponseBlocks final : public core::ByteBlockStream {
 public:
  explicit ResponseBlocks(DownloadProgressStream& stream) : stream_(stream) {}

  core::IoResult<std::optional<std::vector<std::uint8_t>>> next() override {
    http::BodyRead read = stream_.try_poll_next();
    switch (read.status) {
      case http::BodyRead::Status::Chunk:
        return std::optional<std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>(read.bytes.begin(), read.bytes.end()));
      case http::BodyRead::Status::End:
        return std::optional<std::vector<std::uint8_t>>();
      case http::BodyRead::Status::Failed:
        if (read.error) failure_ = read.error;
        return common::err(core::IoError{core::IoErrorKind::kOther,
                                         read.error ? read.error->text : "body read failed"});
      case http::BodyRead::Status::TimedOut:
      case http::BodyRead::Status::Stopped:
        break;
    }
    return common::err(core::IoError{core::IoErrorKind::kOther, "body read interrupted"});
  }

  // The transport's failure, when reading the body failed.
  const std::optional<http::TransportError>& failure() const { return failure_; }

 private:
  DownloadProgressStream& stream_;
  std::optional<http::TransportError> failure_;
};

// The next step of a body. Once the download is stopped the transfer is abandoned: its
// connection is dropped rather than read to the end.
http::BodyRead next_piece(http::Response& response, const std::stop_token& stop) {
  http::BodyRead read = response.next_chunk(std::nullopt, stop);
  if (read.status == http::BodyRead::Status::Stopped) response.cancel();
  return read;
}

// The Content-Type value when it is made of visible ASCII and tabs only, else empty.
std::string content_type_of(const http::Response& response) {
  std::optional<std::string_view> value = response.header("Content-Type");
  if (!value) return {};
  for (char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(*value);
}

// The expected size comes from the CAS's term lengths: reserving it whole must not let a
// wild number exhaust memory before a byte arrives. Beyond the cap the buffer grows with the
// data actually received.
constexpr std::uint64_t kMaxReservation = 2 * core::VORB_BLOCK_SIZE;

api::ByteBuffer output_buffer(api::BufferPool& buffers, std::optional<std::uint64_t> expected) {
  if (!expected) return {};
  return buffers.take(std::min(*expected, kMaxReservation));
}

// The most decompressed bytes an answer may yield: the expected size when known, else what
// the u32 chunk offsets can still address. A longer answer is refused as soon as it passes the
// bound, so a server that sends more than it should cannot fill memory first.
std::uint64_t output_limit(std::optional<std::uint64_t> expected) {
  return expected ? *expected : std::numeric_limits<std::uint32_t>::max();
}

ClientError oversized_output(std::optional<std::uint64_t> expected, std::uint64_t got) {
  if (expected) {
    return ClientError::other("get_file_term_data: expected " + std::to_string(*expected) +
                              " uncompressed bytes, got " + std::to_string(got));
  }
  return ClientError::other("get_file_term_data: answer decodes to more than " +
                            std::to_string(output_limit(expected)) + " bytes, got " +
                            std::to_string(got));
}

// Appends to a buffer until it would pass `limit`; then refuses and notes the length that the
// refused write would have reached.
class BoundedBufferWriter final : public core::ByteWriter {
 public:
  BoundedBufferWriter(api::ByteBuffer& out, std::uint64_t limit) : out_(out), limit_(limit) {}
  core::IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > limit_ || out_.size() > limit_ - bytes.size()) {
      overflow_ = out_.size() + bytes.size();
      return common::err(core::IoError{core::IoErrorKind::kInvalidData, "answer too long"});
    }
    if (!out_.append(bytes)) {
      return common::err(core::IoError::from_errno(ENOMEM));
    }
    return {};
  }
  // No room for bytes that would pass the limit, nor when memory is refused: write_all() then
  // refuses them as it should.
  std::span<std::uint8_t> room(std::size_t n) override {
    if (n > limit_ || out_.size() > limit_ - n) return {};
    if (!out_.reserve_more(n)) return {};
    return std::span<std::uint8_t>(out_.data() + out_.size(), n);
  }
  void commit(std::size_t n) override { out_.set_size(out_.size() + n); }
  std::optional<std::uint64_t> overflow() const { return overflow_; }

 private:
  api::ByteBuffer& out_;
  const std::uint64_t limit_;
  std::optional<std::uint64_t> overflow_;
};

AttemptResult streamed_answer(http::Response& response, const std::stop_token& stop,
                              const StreamProgressReporter& reporter, api::BufferPool& buffers,
                              std::optional<std::uint64_t> expected, TermData& result) {
  DownloadProgressStream stream([&response, &stop] { return next_piece(response, stop); },
                                reporter);
  ResponseBlocks blocks(stream);
  api::ByteBuffer out = output_buffer(buffers, expected);
  BoundedBufferWriter writer(out, output_limit(expected));
  auto decoded = core::deserialize_chunks_to_writer_from_stream(blocks, writer);
  if (!decoded.ok()) {
    if (auto got = writer.overflow()) {
      return common::err(RetryableRequestError::retryable(oversized_output(expected, *got)));
    }
    // A failed read of the body is the transfer's failure (a time-out, a
    // dropped connection), not a fault of the data: it keeps its kind.
    if (const auto& failure = blocks.failure()) {
      return common::err(RetryWrapper::body_failure(*failure, response.effective_url()));
    }
    return common::err(RetryableRequestError::retryable(ClientError(std::move(decoded).error())));
  }
  result.chunk_offsets = std::move(decoded->chunk_offsets);
  result.data = buffers.share(std::move(out));
  return std::move(result);
}

// The most a multipart answer may hold: the requested bytes and, per part, room for its
// boundary line and headers.
std::uint64_t multipart_body_cap(std::uint64_t requested_bytes, std::size_t range_count) {
  constexpr std::uint64_t kPartOverhead = 1024;
  const std::uint64_t overhead = (range_count + 1) * kPartOverhead;
  return requested_bytes > UINT64_MAX - overhead ? UINT64_MAX : requested_bytes + overhead;
}

AttemptResult multipart_answer(http::Response& response, const std::stop_token& stop,
                               const std::string& content_type,
                               const StreamProgressReporter& reporter, api::BufferPool& buffers,
                               std::optional<std::uint64_t> expected, std::uint64_t body_cap,
                               TermData& result) {
  std::string url = response.effective_url();
  auto transfer_failure = [&](const http::TransportError& error) {
    return common::err(RetryableRequestError::retryable(
        ClientError::from_request_failure(api::RequestFailure::from_transport(
            error, url.empty() ? std::nullopt : std::optional(url)))));
  };
  // Read piece by piece so that an answer past the cap is refused before it is held whole.
  api::ByteBuffer body = buffers.take(std::min(body_cap, kMaxReservation));
  for (bool done = false; !done;) {
    http::BodyRead read = next_piece(response, stop);
    switch (read.status) {
      case http::BodyRead::Status::Chunk:
        if (read.bytes.size() > body_cap || body.size() > body_cap - read.bytes.size()) {
          response.cancel();
          return common::err(RetryableRequestError::retryable(ClientError::InvalidResponse{
              "the multipart answer is larger than the " + std::to_string(body_cap) +
              " bytes the requested ranges can take"}));
        }
        if (!body.append(std::span(reinterpret_cast<const std::uint8_t*>(read.bytes.data()),
                                   read.bytes.size()))) {
          response.cancel();
          return common::err(RetryableRequestError::retryable(
              ClientError(ClientError::IOError{core::IoError::from_errno(ENOMEM)})));
        }
        break;
      case http::BodyRead::Status::End:
        done = true;
        break;
      case http::BodyRead::Status::Failed:
      case http::BodyRead::Status::Stopped:
      case http::BodyRead::Status::TimedOut:
        if (read.error) return transfer_failure(*read.error);
        return common::err(
            RetryableRequestError::retryable(ClientError::other("body read interrupted")));
    }
  }
  api::SharedBytes whole = buffers.share(std::move(body));
  auto parts = api::parse_multipart_byteranges(content_type, whole);
  if (!parts.ok()) return common::err(RetryableRequestError::fatal(std::move(parts).error()));

  std::vector<std::uint8_t> out;
  if (expected) out.reserve(std::min(*expected, kMaxReservation));
  std::vector<std::uint32_t> offsets;
  std::uint64_t received = 0;
  for (const api::MultipartPart& part : *parts) {
    core::SliceReader reader(part.data.span());
    auto decoded = core::deserialize_chunks(reader);
    if (!decoded.ok()) {
      return common::err(
          RetryableRequestError::retryable(ClientError(std::move(decoded).error())));
    }
    const std::uint64_t limit = output_limit(expected);
    if (decoded->data.size() > limit || out.size() > limit - decoded->data.size()) {
      return common::err(RetryableRequestError::retryable(
          oversized_output(expected, out.size() + decoded->data.size())));
    }
    if (auto joined =
            core::append_chunk_segment(out, offsets, decoded->data, decoded->chunk_offsets);
        !joined.ok()) {
      return common::err(RetryableRequestError::retryable(ClientError(std::move(joined).error())));
    }
    received += part.data.size();
    reporter.report(received);
  }
  result.chunk_offsets = std::move(offsets);
  result.data = api::SharedBytes(std::move(out));
  return std::move(result);
}

}  // namespace

std::string range_header_value(const std::vector<api::HttpRange>& ranges) {
  std::string value = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) value += ",";
    value += api::to_string(ranges[i]);
  }
  return value;
}

ClientResult<TermData> download_term_data(RetryWrapper wrapper,
                                          const ClientWithMiddleware& presigned_client,
                                          api::BufferPool& buffers,
                                          std::unique_ptr<api::URLProvider> url_provider,
                                          std::unique_ptr<api::ConnectionPermit> permit,
                                          api::ProgressCallback progress,
                                          std::optional<std::uint64_t> uncompressed_len) {
  std::shared_ptr<api::URLProvider> provider(std::move(url_provider));
  auto first = provider->retrieve_url();
  if (!first.ok()) return common::err(std::move(first).error());
  std::uint64_t expected_total = 0;
  for (const api::HttpRange& r : first->second) expected_total += r.end - r.start + 1;

  StreamProgressReporter reporter(expected_total, std::move(progress),
                                  permit->get_partial_completion_reporting_function());
  const std::stop_token stop = provider->stop_token();
  wrapper.retry_on_403(true)
      .with_connection_permit(std::move(permit), std::nullopt)
      .with_stop(stop);

  auto send = [&](const RequestExtensions& extensions) -> SendResult {
    auto target = provider->retrieve_url();
    if (!target.ok()) return common::err(SendError::from_middleware(std::move(target).error()));
    auto url = parse_absolute_url(target->first);
    if (!url.ok()) return common::err(SendError::from_middleware(ClientError(url.error())));
    http::Request request("GET", std::move(url).value());
    request.header("Range", range_header_value(target->second));
    SendResult sent = presigned_client.send(std::move(request), extensions);
    if (sent.ok() && sent.value().status() == 403) {
      if (auto refreshed = provider->refresh_url(); !refreshed.ok()) {
        return common::err(SendError::from_middleware(std::move(refreshed).error()));
      }
    }
    return sent;
  };

  auto answer = [&](http::Response response) -> AttemptResult {
    TermData result;
    std::string content_type = content_type_of(response);
    AttemptResult decoded =
        content_type.find("multipart/byteranges") != std::string::npos
            ? multipart_answer(response, stop, content_type, reporter, buffers, uncompressed_len,
                               multipart_body_cap(expected_total, first->second.size()), result)
            : streamed_answer(response, stop, reporter, buffers, uncompressed_len, result);
    if (!decoded.ok()) return decoded;
    if (uncompressed_len && *uncompressed_len != decoded->data.size()) {
      return common::err(RetryableRequestError::retryable(
          ClientError::other("get_file_term_data: expected " + std::to_string(*uncompressed_len) +
                             " uncompressed bytes, got " + std::to_string(decoded->data.size()))));
    }
    return decoded;
  };

  return std::move(wrapper).run_with_send<TermData>(send, answer);
}

}  // namespace vek::client
