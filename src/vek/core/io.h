// Byte sources and sinks of the Vek formats, and their I/O error.
//
// Readers and writers are small interfaces so that the same decoder runs over bytes in memory
// and over files. None of them is thread-safe; each is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vek::core {

enum class IoErrorKind : std::uint8_t {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kInvalidInput,
  kInvalidData,
  kUnexpectedEof,
  kOther,
};

// An I/O failure: its kind and its text.
struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message;

  // "failed to fill whole buffer", of kind unexpected end of file.
  static IoError unexpected_eof();
  static IoError unexpected_eof(std::string message) {
    return IoError{IoErrorKind::kUnexpectedEof, std::move(message)};
  }
  // An operating-system error: "<strerror text> (os error N)".
  static IoError from_errno(int err);
  // The same, after what failed and where: "<context>: <strerror text> (os error N)", such
  // as "Failed to create directory /a/b: Not a directory (os error 20)".
  static IoError from_errno(int err, std::string_view context);

  const std::string& to_string() const { return message; }
  // "IoError { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }"
  std::string debug() const;

  bool operator==(const IoError&) const = default;
};

std::string_view io_error_kind_name(IoErrorKind kind);

template <typename T>
using IoResult = common::Result<T, IoError>;

// A source of bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most out.size() bytes; 0 only at the end of the input (or for an empty `out`).
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // The next n bytes without a copy, when the reader already holds all of them in one piece
  // of memory: they count as read, and the view stays valid until the reader is next used.
  // Nothing (and nothing read) otherwise, which is all a reader has to offer: read() is then
  // the way to the bytes.
  virtual std::optional<std::span<const std::uint8_t>> read_view(std::size_t /*n*/) {
    return std::nullopt;
  }
};

// Fills `out` completely; a source that ends first gives IoError::unexpected_eof() (the bytes
// read so far are in `out`).
IoResult<void> read_exact(ByteReader& r, std::span<std::uint8_t> out);
// Reads until `out` is full or the source ends; returns the count read.
IoResult<std::size_t> read_up_to(ByteReader& r, std::span<std::uint8_t> out);

struct SeekFrom {
  enum class Whence : std::uint8_t { kStart, kEnd, kCurrent };
  Whence whence;
  std::int64_t offset;
  static SeekFrom start(std::uint64_t off) {
    return {Whence::kStart, static_cast<std::int64_t>(off)};
  }
  static SeekFrom end(std::int64_t off) { return {Whence::kEnd, off}; }
  static SeekFrom current(std::int64_t off) { return {Whence::kCurrent, off}; }
};

// A source that can be positioned.
class SeekableReader : public ByteReader {
 public:
  // Moves to the position and returns it (from the start).
  virtual IoResult<std::uint64_t> seek(SeekFrom pos) = 0;
  virtual IoResult<std::uint64_t> position() { return seek(SeekFrom::current(0)); }
};

// Reads bytes held in memory; the bytes must outlive the reader. A seek before the start
// fails with "invalid seek to a negative or overflowing position"; a seek past the end is
// allowed and reads nothing.
class SliceReader final : public SeekableReader {
 public:
  explicit SliceReader(std::span<const std::uint8_t> data) : data_(data) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  std::optional<std::span<const std::uint8_t>> read_view(std::size_t n) override;
  IoResult<std::uint64_t> seek(SeekFrom pos) override;
  std::uint64_t pos() const { return pos_; }
  std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

// Reads at most `limit` bytes of an inner reader, then reports the end.
class LimitedReader final : public ByteReader {
 public:
  LimitedReader(ByteReader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  ByteReader& inner_;
  std::uint64_t left_;
};

// A sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Room for exactly n more bytes at the end of what has been written, for a producer that
  // fills it in place and then commits it; empty when the writer offers none or would not take
  // n more bytes, and write_all() is then the way. Bytes put in the room count as written only
  // once committed: room asked for and not committed leaves the writer as it was.
  virtual std::span<std::uint8_t> room(std::size_t /*n*/) { return {}; }
  // Counts the first n bytes of the room last offered as written (n at most its size).
  virtual void commit(std::size_t /*n*/) {}
};

// Appends to a byte vector that must outlive the writer; never fails.
class VecWriter final : public ByteWriter {
 public:
  explicit VecWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace vek::core
