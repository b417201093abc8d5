/*
 * Decodes the CBOR data item at the start of a byte span into a CborValue tree. read_cbor_prefix
 * hands libcbor the input one head at a time; the library calls back into Builder, which folds
 * each finished item into its parent until the root is complete. The callbacks return nothing, so
 * Builder stores a failure and the loop checks for it after each step. Bytes behind the item are
 * not looked at: the result carries the position where the item ended. read_cbor_item does the
 * same read but keeps only the error's text.
 */
#include "trevik/cbor_reader.h"

#include <cbor.h>

#include <optional>
#include <string_view>
#include <vector>

#include "trevik/utf8.h"

namespace trevik {

namespace {

// Builds a CborValue from the library's decoding events. The library reports one
// head (or one definite string) per call and leaves all structure to us: open
// containers live on an explicit stack, so hostile nesting cannot exhaust the
// native stack and is refused at kCborMaxDepth.
class Builder {
 public:
  explicit Builder(size_t input_size) : input_size_(input_size) {}

  // The root is set only when an item finishes with no container open, so this also means that the
  // stack is empty.
  bool done() const { return root_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }
  // Moves the root out, so call it once, and only after done() is true.
  CborValue take_root() { return std::move(*root_); }
  // Must be called before each head is decoded: error texts and reserve_bound() both rely on it.
  void set_position(size_t pos) { pos_ = pos; }
  // A tag whose number sits in the initial byte.
  void short_tag(uint64_t tag) { on_tag(tag); }

  static const cbor_callbacks kCallbacks;

 private:
  enum class OpenKind { Array, Map, Tag, ChunkedBytes, ChunkedText };

  struct Open {
    Open(OpenKind k, bool indef, uint64_t count = 0, uint64_t t = 0)
        : kind(k), indefinite(indef), remaining(count), tag(t) {}

    OpenKind kind;
    // Closed by a break instead of a count; `remaining` then plays no part.
    bool indefinite = false;
    uint64_t remaining = 0;  // definite arrays: items left; definite maps: entries left
    uint64_t tag = 0;
    CborValue::Array items;
    CborValue::Map entries;
    std::optional<CborValue> key;  // a map key waiting for its value
    std::string chunks;            // a chunked string's bytes so far
  };

  static Builder& self(void* ctx) { return *static_cast<Builder*>(ctx); }

  // Keeps the first failure only. The position is where the current head starts, not the exact
  // byte at fault inside it.
  void fail(std::string text) {
    if (!error_) error_ = std::move(text) + " at byte " + std::to_string(pos_);
  }

  bool in_chunked_string() const {
    return !stack_.empty() && (stack_.back().kind == OpenKind::ChunkedBytes ||
                               stack_.back().kind == OpenKind::ChunkedText);
  }

  // Every head other than a string chunk or a break passes here first.
  bool accept_item() {
    if (error_) return false;
    if (in_chunked_string()) {
      fail("indefinite-length string holds a chunk that is not a definite string of its kind");
      return false;
    }
    return true;
  }

  void push_container(Open open) {
    // The check comes before the increment, so 256 open containers are accepted and the 257th is
    // refused.
    if (containers_ >= kCborMaxDepth) {
      return fail("nesting deeper than " + std::to_string(kCborMaxDepth) + " levels");
    }
    ++containers_;
    stack_.push_back(std::move(open));
  }

  void pop() {
    // Chunked strings were put on the stack without being counted, so they must not be subtracted
    // either.
    if (stack_.back().kind != OpenKind::ChunkedBytes &&
        stack_.back().kind != OpenKind::ChunkedText) {
      --containers_;
    }
    stack_.pop_back();
  }

  // Places a finished item in the innermost open container, closing every
  // container that it completes.
  void emit(CborValue value) {
    // One call may close several levels. For [[1]], bytes 81 81 01, the 1 fills the inner array,
    // which becomes `value` and fills the outer one, which then finds the stack empty and becomes
    // the root.
    while (true) {
      if (stack_.empty()) {
        root_ = std::move(value);
        return;
      }
      // `top` refers into stack_, so what it holds is moved into `value` before pop() destroys it.
      Open& top = stack_.back();
      switch (top.kind) {
        case OpenKind::Array:
          top.items.push_back(std::move(value));
          // `remaining` cannot wrap below zero: on_array and on_map emit empty containers at once
          // and never push a count of 0.
          if (top.indefinite || --top.remaining > 0) return;
          value = CborValue::array(std::move(top.items));
          break;
        case OpenKind::Map:
          // Items arrive as key, value, key, value. The first is parked in `key`; the second
          // completes the entry, and only then does the count drop.
          if (!top.key) {
            top.key = std::move(value);
            return;
          }
          top.entries.emplace_back(std::move(*top.key), std::move(value));
          top.key.reset();
          if (top.indefinite || --top.remaining > 0) return;
          value = CborValue::map(std::move(top.entries));
          break;
        // A tag wraps exactly one item, so the first one completes it.
        case OpenKind::Tag:
          value = CborValue::tagged(top.tag, std::move(value));
          break;
        // Not reached as the callers stand: accept_item() refuses foreign items in a chunked
        // string, and on_break() pops the string before emitting it.
        case OpenKind::ChunkedBytes:
        case OpenKind::ChunkedText:
          return fail("internal: item emitted into a chunked string");
      }
      pop();
    }
  }

  void scalar(CborValue v) {
    if (accept_item()) emit(std::move(v));
  }

  void on_bytes(cbor_data data, size_t len) {
    if (error_) return;
    // A chunk of the matching kind is appended; a byte string inside a chunked text falls through
    // to accept_item(), which refuses it.
    if (!stack_.empty() && stack_.back().kind == OpenKind::ChunkedBytes) {
      stack_.back().chunks.append(reinterpret_cast<const char*>(data), len);
      return;
    }
    if (!accept_item()) return;
    emit(CborValue::bytes(Bytes(data, data + len)));
  }

  void on_text(cbor_data data, size_t len) {
    if (error_) return;
    std::string_view s(reinterpret_cast<const char*>(data), len);
    // Checked per chunk, as CBOR requires: an "é" (C3 A9) split over two chunks is refused
    // although the joined text would be valid.
    if (!is_valid_utf8(s)) return fail("text string is not valid UTF-8");
    if (!stack_.empty() && stack_.back().kind == OpenKind::ChunkedText) {
      stack_.back().chunks.append(s);
      return;
    }
    if (!accept_item()) return;
    emit(CborValue::text(std::string(s)));
  }

  void on_chunked_start(OpenKind kind) {
    if (!accept_item()) return;
    // Bypasses push_container, so a chunked string does not count as a nesting level. At most one
    // is open at a time, since accept_item() refuses another inside it.
    stack_.emplace_back(kind, true);
  }

  // Every element takes at least one byte, so a claimed count larger than the
  // input left cannot be honest: never reserve past that.
  size_t reserve_bound(uint64_t claimed) const {
    // For a 10-byte input whose first head claims a billion items, this yields 10.
    size_t left = input_size_ > pos_ ? input_size_ - pos_ : 0;
    return claimed < left ? static_cast<size_t>(claimed) : left;
  }

  void on_array(size_t size) {
    if (!accept_item()) return;
    if (size == 0) return emit(CborValue::array({}));
    Open open(OpenKind::Array, false, size);
    open.items.reserve(reserve_bound(size));
    push_container(std::move(open));
  }

  void on_map(size_t size) {
    if (!accept_item()) return;
    if (size == 0) return emit(CborValue::map({}));
    Open open(OpenKind::Map, false, size);
    // An entry takes at least two bytes, hence the half. The reserve is only a hint; `remaining`
    // holds the real count.
    open.entries.reserve(reserve_bound(size) / 2);
    push_container(std::move(open));
  }

  void on_indefinite(OpenKind kind) {
    if (!accept_item()) return;
    push_container(Open(kind, true));
  }

  void on_tag(uint64_t tag) {
    if (!accept_item()) return;
    push_container(Open(OpenKind::Tag, false, 0, tag));
  }

  void on_break() {
    if (error_) return;
    // Also refuses a break directly after a tag, because a tag is pushed as definite and still
    // waits for its item.
    if (stack_.empty() || !stack_.back().indefinite) {
      return fail("break outside an indefinite-length item");
    }
    Open& top = stack_.back();
    CborValue value;
    switch (top.kind) {
      case OpenKind::Array:
        value = CborValue::array(std::move(top.items));
        break;
      case OpenKind::Map:
        if (top.key) return fail("indefinite-length map ends between a key and its value");
        value = CborValue::map(std::move(top.entries));
        break;
      case OpenKind::ChunkedBytes: {
        const std::string& c = top.chunks;
        value = CborValue::bytes(Bytes(c.begin(), c.end()));
        break;
      }
      case OpenKind::ChunkedText:
        value = CborValue::text(std::move(top.chunks));
        break;
      case OpenKind::Tag:
        return fail("internal: indefinite tag");
    }
    // The finished container must leave the stack first, or emit() would place the value into the
    // container it came from.
    pop();
    emit(std::move(value));
  }

  static void u8(void* c, uint8_t v) { self(c).scalar(CborValue::uint(v)); }
  static void u16(void* c, uint16_t v) { self(c).scalar(CborValue::uint(v)); }
  static void u32(void* c, uint32_t v) { self(c).scalar(CborValue::uint(v)); }
  static void u64(void* c, uint64_t v) { self(c).scalar(CborValue::uint(v)); }
  // CBOR stores a negative number as n, meaning -1 - n, and n is passed on raw: 0 stands for -1
  // and 255 for -256. At 64 bits the result can lie below the int64_t range, so it is not computed
  // here.
  static void n8(void* c, uint8_t v) {
    self(c).scalar(CborValue::integer(CborInt::negative_raw(v)));
  }
  static void n16(void* c, uint16_t v) {
    self(c).scalar(CborValue::integer(CborInt::negative_raw(v)));
  }
  static void n32(void* c, uint32_t v) {
    self(c).scalar(CborValue::integer(CborInt::negative_raw(v)));
  }
  static void n64(void* c, uint64_t v) {
    self(c).scalar(CborValue::integer(CborInt::negative_raw(v)));
  }
  static void bytes_start(void* c) { self(c).on_chunked_start(OpenKind::ChunkedBytes); }
  static void bytes_cb(void* c, cbor_data d, size_t n) { self(c).on_bytes(d, n); }
  static void text_cb(void* c, cbor_data d, size_t n) { self(c).on_text(d, n); }
  static void text_start(void* c) { self(c).on_chunked_start(OpenKind::ChunkedText); }
  static void indef_array(void* c) { self(c).on_indefinite(OpenKind::Array); }
  static void array_cb(void* c, size_t n) { self(c).on_array(n); }
  static void indef_map(void* c) { self(c).on_indefinite(OpenKind::Map); }
  static void map_cb(void* c, size_t n) { self(c).on_map(n); }
  static void tag_cb(void* c, uint64_t t) { self(c).on_tag(t); }
  static void f2(void* c, float v) { self(c).scalar(CborValue::floating(v)); }
  static void f4(void* c, float v) { self(c).scalar(CborValue::floating(v)); }
  static void f8(void* c, double v) { self(c).scalar(CborValue::floating(v)); }
  static void undef_cb(void* c) { self(c).scalar(CborValue::undefined()); }
  static void null_cb(void* c) { self(c).scalar(CborValue::null()); }
  static void bool_cb(void* c, bool v) { self(c).scalar(CborValue::boolean(v)); }
  static void break_cb(void* c) { self(c).on_break(); }

  size_t input_size_;
  size_t pos_ = 0;
  // Arrays, maps and tags on stack_; one less than stack_.size() while a chunked string is open.
  size_t containers_ = 0;
  std::vector<Open> stack_;
  std::optional<CborValue> root_;
  // Once set, the callbacks ignore further events.
  std::optional<std::string> error_;
};

// C++ wants designated initializers in the order of the struct's fields, which is why the negative
// integers run from 64 bits down to 8.
const cbor_callbacks Builder::kCallbacks = {
    .uint8 = u8,
    .uint16 = u16,
    .uint32 = u32,
    .uint64 = u64,
    .negint64 = n64,
    .negint32 = n32,
    .negint16 = n16,
    .negint8 = n8,
    .byte_string_start = bytes_start,
    .byte_string = bytes_cb,
    .string = text_cb,
    .string_start = text_start,
    .indef_array_start = indef_array,
    .array_start = array_cb,
    .indef_map_start = indef_map,
    .map_start = map_cb,
    .tag = tag_cb,
    .float2 = f2,
    .float4 = f4,
    .float8 = f8,
    .undefined = undef_cb,
    .null = null_cb,
    .boolean = bool_cb,
    .indef_break = break_cb,
};

}  // namespace

// Input that ended too early and malformed input look alike to callers here; use read_cbor_prefix
// to tell them apart.
common::Result<CborItem, std::string> read_cbor_item(std::span<const uint8_t> data) {
  auto item = read_cbor_prefix(data);
  if (!item.ok()) return common::err(std::move(item).error().text);
  return std::move(item).value();
}

common::Result<CborItem, CborReadError> read_cbor_prefix(std::span<const uint8_t> data) {
  // The flag is false for input that more bytes cannot repair, and true below where the data
  // merely stopped too early.
  auto malformed = [](std::string text) {
    return common::err(CborReadError{false, std::move(text)});
  };
  Builder builder(data.size());
  size_t pos = 0;
  // Each pass either returns or moves `pos` forward, so the loop ends.
  while (!builder.done()) {
    builder.set_position(pos);
    // The library refuses tags 6 to 20 in their one-byte form although they are
    // well-formed (and what the writer emits), so those heads are taken here.
    if (pos < data.size() && data[pos] >= 0xC6 && data[pos] <= 0xD4) {
      // The low bits of the head are the tag number: 0xC6 gives 6 and 0xD4 gives 20.
      builder.short_tag(data[pos] - 0xC0u);
      if (builder.error()) return malformed(*builder.error());
      pos += 1;
      continue;
    }
    cbor_decoder_result r =
        cbor_stream_decode(data.data() + pos, data.size() - pos, &Builder::kCallbacks, &builder);
    switch (r.status) {
      case CBOR_DECODER_FINISHED:
        break;
      case CBOR_DECODER_NEDATA:
        // Covers a cut inside a head and a container left open: 82 01 promises two items, holds
        // one, and fails at byte 2.
        return common::err(
            CborReadError{true, "unexpected end of input at byte " + std::to_string(pos)});
      case CBOR_DECODER_ERROR:
      default:
        return malformed("malformed data item at byte " + std::to_string(pos));
    }
    // The library reports success even when Builder refused the event, so this check is separate
    // from the status.
    if (builder.error()) return malformed(*builder.error());
    // Covers the head and, for a definite string, its content as well.
    pos += r.read;
  }
  return CborItem{builder.take_root(), pos};
}

}  // namespace trevik
