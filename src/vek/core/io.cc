/*
 * Turns errno values into IoError, fills buffers from readers that may return short counts, and
 * implements the in-memory and length-limited readers. read_exact rests on read_up_to, which calls
 * read() until the buffer is full or a read returns 0, and adds the error for a source that ended
 * early.
 */
#include "vek/core/io.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace vek::core {

namespace {

IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    default:
      return IoErrorKind::kOther;
  }
}

}  // namespace

IoError IoError::unexpected_eof() {
  return IoError{IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"};
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // The returned pointer is used rather than buf, because the GNU strerror_r may return a fixed
  // string and leave buf unwritten.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{kind_of_errno(err), fmt::format("{} (os error {})", text, err)};
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoError plain = from_errno(err);
  plain.message = fmt::format("{}: {}", context, plain.message);
  return plain;
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::kInvalidInput:
      return "InvalidInput";
    case IoErrorKind::kInvalidData:
      return "InvalidData";
    case IoErrorKind::kUnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::kOther:
      break;
  }
  return "Other";
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ kind: {}, message: {:?} }}", io_error_kind_name(kind), message);
}

IoResult<std::size_t> read_up_to(ByteReader& r, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // read() never gets an empty span here, so a count of 0 can only mean the end of the input.
  while (got < out.size()) {
    auto n = r.read(out.subspan(got));
    if (!n.ok()) return common::err(std::move(n).error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

IoResult<void> read_exact(ByteReader& r, std::span<std::uint8_t> out) {
  auto n = read_up_to(r, out);
  if (!n.ok()) return common::err(std::move(n).error());
  if (*n < out.size()) return common::err(IoError::unexpected_eof());
  return {};
}

IoResult<std::size_t> SliceReader::read(std::span<std::uint8_t> out) {
  // remaining() is 0 when a seek went past the end, so no pointer beyond the data is formed and
  // pos_ stays put.
  std::size_t n = std::min(out.size(), remaining());
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<std::span<const std::uint8_t>> SliceReader::read_view(std::size_t n) {
  if (n > remaining()) return std::nullopt;
  // Answered before subspan, which must not be given a pos_ past the end even for zero bytes.
  if (n == 0) return std::span<const std::uint8_t>();
  std::span<const std::uint8_t> view = data_.subspan(static_cast<std::size_t>(pos_), n);
  pos_ += n;
  return view;
}

IoResult<std::uint64_t> SliceReader::seek(SeekFrom pos) {
  std::uint64_t base = 0;
  switch (pos.whence) {
    case SeekFrom::Whence::kStart:
      // SeekFrom::start stores an unsigned offset in a signed field; the cast back restores it, so
      // offsets above the signed maximum survive and no sign check applies.
      pos_ = static_cast<std::uint64_t>(pos.offset);
      return pos_;
    case SeekFrom::Whence::kEnd:
      base = data_.size();
      break;
    case SeekFrom::Whence::kCurrent:
      base = pos_;
      break;
  }
  std::uint64_t target;
  // Adding 1 before negating avoids overflow on the smallest int64. For offset -3 the magnitude is
  // -(-2) + 1 = 3: from base 10 the target is 7, from base 2 the seek is refused.
  bool bad = pos.offset < 0
                 ? static_cast<std::uint64_t>(-(pos.offset + 1)) + 1 > base
                 : __builtin_add_overflow(base, static_cast<std::uint64_t>(pos.offset), &target);
  // pos_ has not been touched yet, so a refused seek leaves the reader where it was.
  if (bad) {
    return common::err(
        IoError{IoErrorKind::kInvalidInput, "invalid seek to a negative or overflowing position"});
  }
  if (pos.offset < 0) target = base - (static_cast<std::uint64_t>(-(pos.offset + 1)) + 1);
  pos_ = target;
  return pos_;
}

IoResult<std::size_t> LimitedReader::read(std::span<std::uint8_t> out) {
  if (left_ == 0 || out.empty()) return std::size_t{0};
  // The minimum is taken in 64 bits before narrowing, so a limit larger than size_t is not cut
  // down wrongly.
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  auto n = inner_.read(out.first(want));
  // Only bytes delivered count against the limit: with 10 left, a read returning 3 leaves 7, and a
  // failed read leaves 10.
  if (n.ok()) left_ -= *n;
  return n;
}

}  // namespace vek::core
