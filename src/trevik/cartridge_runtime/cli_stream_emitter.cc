/*
 * Prints CBOR values and log lines on stdio streams. Each public call takes the stream's lock
 * through a scoped guard, writes through that guard and lets its destructor flush and unlock, on
 * error paths too. Values pass down a chain of helpers that try the raw kinds first, then arrays,
 * then maps; the first kind that does not fit becomes the error returned.
 */
#include "trevik/cartridge_runtime/cli_stream_emitter.h"

#include <string>

#include "urn/unicode.h"

namespace trevik::cartridge_runtime {

namespace {

using Status = common::Result<void, RuntimeError>;

// Holds a stdio stream's lock; flushes it before letting go.
class LockedStream {
 public:
  explicit LockedStream(std::FILE* f) : f_(f) { ::flockfile(f_); }
  ~LockedStream() {
    (void)std::fflush(f_);
    ::funlockfile(f_);
  }
  LockedStream(const LockedStream&) = delete;
  LockedStream& operator=(const LockedStream&) = delete;

  void write(const void* data, size_t size) const {
    // The unlocked variant is enough because the constructor already holds the stream's lock for
    // the life of this object.
    if (size > 0) (void)::fwrite_unlocked(data, 1, size, f_);
  }
  void write(std::string_view text) const { write(text.data(), text.size()); }

 private:
  // Borrowed: flushed and unlocked at the end, never closed here.
  std::FILE* f_;
};

// Writes a byte string or a text; false for any other kind.
bool write_raw(const LockedStream& out, const CborValue& value) {
  if (const Bytes* bytes = value.as_bytes()) {
    out.write(bytes->data(), bytes->size());
    return true;
  }
  if (const std::string* text = value.as_text()) {
    out.write(*text);
    return true;
  }
  return false;
}

// The first entry keyed by the text "value", or null.
const CborValue* first_value_entry(const CborValue::Map& entries) {
  // Keys that are not text are passed over, and when "value" occurs twice the earlier entry is
  // used.
  for (const auto& [key, value] : entries) {
    const std::string* name = key.as_text();
    if (name != nullptr && *name == "value") return &value;
  }
  return nullptr;
}

Status write_map_value(const LockedStream& out, const CborValue::Map& entries,
                       const char* missing) {
  const CborValue* value = first_value_entry(entries);
  if (value == nullptr) return common::err(RuntimeError::handler(missing));
  if (!write_raw(out, *value)) {
    return common::err(RuntimeError::handler("Map 'value' field is not bytes/text"));
  }
  return {};
}

Status write_value(const LockedStream& out, const CborValue& value) {
  if (write_raw(out, value)) return {};
  if (const CborValue::Array* items = value.as_array()) {
    // Items follow one another with no separator: a byte string "ab" and then a map whose "value"
    // is "c" print as "abc". Only one level is opened, so an array inside an array is refused, as
    // is a map whose "value" is itself a map.
    for (const CborValue& item : *items) {
      if (write_raw(out, item)) continue;
      if (const CborValue::Map* entries = item.as_map()) {
        if (auto written = write_map_value(out, *entries, "Map in array has no 'value' field");
            !written.ok()) {
          return written;
        }
        continue;
      }
      return common::err(RuntimeError::handler("Array contains unsupported element type"));
    }
    return {};
  }
  if (const CborValue::Map* entries = value.as_map()) {
    return write_map_value(out, *entries, "Map has no 'value' field");
  }
  return common::err(RuntimeError::handler("Handler emitted unsupported CBOR type"));
}

}  // namespace

Status CliStreamEmitter::emit_cbor(const CborValue& value) const {
  LockedStream out(out_);
  Status written = write_value(out, value);
  // Written once after the whole value, not after each array item, and left out on failure. It
  // goes out under the same lock, so another thread cannot slip in between a value and its
  // newline.
  if (written.ok() && newline_) out.write("\n");
  return written;
}

void CliStreamEmitter::emit_log(std::string_view level, std::string_view message) const {
  // One line each, and nothing in it drives the terminal.
  const std::string shown = urn::unicode::to_printable_text(message);
  LockedStream err(err_);
  std::string line;
  // The 4 covers "[", "] " and the line end. It is a size hint only: the printable form of the
  // level may be longer, and the string then grows.
  line.reserve(level.size() + shown.size() + 4);
  line.append("[")
      .append(urn::unicode::to_printable_text(level))
      .append("] ")
      .append(shown)
      .append("\n");
  err.write(line);
}

}  // namespace trevik::cartridge_runtime
