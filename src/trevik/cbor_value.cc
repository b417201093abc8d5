/*
 * Gives CborInt its conversions, and CborValue its deep copy of tagged content, float equality and
 * debug text. A negative integer stays in raw form, -1 - value, and the conversions undo that with
 * care, because its magnitude can be one more than uint64_t holds. debug_string() starts a
 * recursive render() that appends to one shared string; the size of that string tells the helpers
 * when to stop, and debug_string() then trims the surplus.
 */
#include "trevik/cbor_value.h"

#include <cstring>

namespace trevik {

CborInt CborInt::from_i64(int64_t v) {
  if (v >= 0) return CborInt(false, static_cast<uint64_t>(v));
  // -1 - v without overflow, for v down to INT64_MIN.
  return CborInt(true, static_cast<uint64_t>(-(v + 1)));
}

std::optional<uint64_t> CborInt::to_u64() const {
  if (negative_) return std::nullopt;
  return raw_;
}

std::optional<int64_t> CborInt::to_i64() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // One bound serves both signs: raw INT64_MAX is the largest positive value, and as a negative it
  // gives -1 - INT64_MAX, which is exactly INT64_MIN.
  if (raw_ > kMax) return std::nullopt;
  int64_t r = static_cast<int64_t>(raw_);
  return negative_ ? -1 - r : r;
}

double CborInt::to_double() const {
  double r = static_cast<double>(raw_);
  return negative_ ? -1.0 - r : r;
}

std::string CborInt::to_string() const {
  if (!negative_) return std::to_string(raw_);
  // The magnitude 1 + raw may be 2^64, one past uint64_t.
  unsigned __int128 magnitude = static_cast<unsigned __int128>(raw_) + 1;
  char digits[48];
  size_t n = 0;
  // Digits come out lowest first and are reversed below. The magnitude is at least 1, so there is
  // always a digit, and 2^64 needs only 20 of the 48 places.
  while (magnitude > 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  std::string out = "-";
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

CborValue::Tagged::Tagged(uint64_t t, CborValue c)
    : tag(t), content(std::make_unique<CborValue>(std::move(c))) {}

// Clones the whole tree under the tag; other.content must be set, which it no longer is once other
// has been moved from.
CborValue::Tagged::Tagged(const Tagged& other)
    : tag(other.tag), content(std::make_unique<CborValue>(*other.content)) {}

CborValue::Tagged& CborValue::Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag = other.tag;
    content = std::make_unique<CborValue>(*other.content);
  }
  return *this;
}

bool CborValue::Tagged::operator==(const Tagged& other) const {
  return tag == other.tag && *content == *other.content;
}

// Comparing with == would make a value that holds a NaN unequal to its own copy.
bool CborValue::Float::operator==(const Float& other) const {
  return std::memcmp(&v, &other.v, sizeof v) == 0;
}

std::optional<double> CborValue::as_float() const {
  if (auto* f = std::get_if<Float>(&v_)) return f->v;
  return std::nullopt;
}

std::optional<bool> CborValue::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void render_text(const std::string& s, std::string& out) {
  out.push_back('"');
  for (unsigned char c : s) {
    // Past the limit debug_string() cuts the text anyway, so the closing quote skipped here would
    // not show.
    if (out.size() > CborValue::kDebugLimit) return;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string render_double(double v) {
  char buf[64];
  // Shortest text that reads back to the same double.
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, v);
    // 0.1 stops at one digit, and 17 digits are enough for any finite double. A NaN never compares
    // equal, so it runs through all the precisions and keeps the last text.
    if (strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

void CborValue::render(std::string& out) const {
  // This also bounds the recursion: a container appends at least five bytes before it descends, so
  // about fifty levels fill the limit however deep the value is.
  if (out.size() > kDebugLimit) return;
  switch (kind()) {
    case Kind::Integer:
      out += "Integer(" + std::get<CborInt>(v_).to_string() + ")";
      break;
    case Kind::Bytes: {
      out += "Bytes(h'";
      for (uint8_t b : std::get<Bytes>(v_)) {
        if (out.size() > kDebugLimit) return;
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      out += "')";
      break;
    }
    case Kind::Text:
      out += "Text(";
      render_text(std::get<std::string>(v_), out);
      out += ")";
      break;
    case Kind::Array: {
      out += "Array([";
      bool first = true;
      for (const CborValue& item : std::get<Array>(v_)) {
        if (out.size() > kDebugLimit) return;
        if (!first) out += ", ";
        first = false;
        item.render(out);
      }
      out += "])";
      break;
    }
    case Kind::Map: {
      out += "Map({";
      bool first = true;
      for (const Entry& e : std::get<Map>(v_)) {
        if (out.size() > kDebugLimit) return;
        if (!first) out += ", ";
        first = false;
        e.first.render(out);
        out += ": ";
        e.second.render(out);
      }
      out += "})";
      break;
    }
    case Kind::Tag: {
      const Tagged& t = std::get<Tagged>(v_);
      out += "Tag(" + std::to_string(t.tag) + ", ";
      t.content->render(out);
      out += ")";
      break;
    }
    case Kind::Float:
      out += "Float(" + render_double(std::get<Float>(v_).v) + ")";
      break;
    case Kind::Bool:
      out += std::get<bool>(v_) ? "Bool(true)" : "Bool(false)";
      break;
    case Kind::Null:
      out += "Null";
      break;
    case Kind::Undefined:
      out += "Undefined";
      break;
  }
}

std::string CborValue::debug_string() const {
  std::string out;
  render(out);
  if (out.size() > kDebugLimit) {
    out.resize(kDebugLimit);
    // Never leave half a UTF-8 sequence at the cut: the text may go on the wire.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // The lead byte has lost its continuation bytes to the loop above, so it goes too. A complete
    // character ending exactly at the cut is also dropped: for C3 A9 the loop takes A9 and this
    // line C3.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  return out;
}

}  // namespace trevik
