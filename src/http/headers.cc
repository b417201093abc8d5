/*
 * Keeps header fields in a vector in the order they were appended and answers lookups by a linear
 * scan with one shared name comparison, so repeated names stay separate fields.
 */
#include "http/headers.h"

namespace http {

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folding by hand keeps the result independent of the locale; bytes above 127 must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void HeaderList::append(std::string name, std::string value, bool sensitive) {
  fields_.push_back(HeaderField{std::move(name), std::move(value), sensitive});
}

std::optional<std::string_view> HeaderList::get(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    // The view points into the stored field, so a later append(), which may move the fields, can
    // leave it dangling.
    if (header_name_equal(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderList::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_) {
    if (header_name_equal(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

size_t HeaderList::count(std::string_view name) const {
  size_t n = 0;
  for (const HeaderField& f : fields_) n += header_name_equal(f.name, name) ? 1 : 0;
  return n;
}

std::string HeaderList::describe() const {
  std::string out;
  for (const HeaderField& f : fields_) {
    out += f.name;
    out += ": ";
    out += f.sensitive ? std::string("[redacted]") : f.value;
    out += '\n';
  }
  return out;
}

}  // namespace http
