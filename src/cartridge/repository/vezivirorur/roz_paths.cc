/*
 * Checks repository ids and file paths before they go into a URL. Ids are only accepted or
 * refused, while a path that passes the check is also percent-encoded byte by byte.
 */
#include "cartridge/repository/vezivirorur/roz_paths.h"

#include <cstdint>

#include "cartridge/store/model_metadata.h"

namespace cartridge {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Calls `segment` with each "/"-separated part; false as soon as it does.
template <typename F>
bool each_segment(std::string_view text, F segment) {
  // Empty parts are passed on too: "a//b" yields "a", "" and "b", and an empty text yields one
  // empty part. That is how an empty id, or one with a leading or trailing slash, comes to be
  // refused.
  size_t start = 0;
  while (true) {
    size_t end = text.find('/', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!segment(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

}  // namespace

common::Result<std::string_view, VantorelError> checked_repo_id(std::string_view repo_id) {
  size_t parts = 0;
  bool ok = each_segment(repo_id, [&](std::string_view part) {
    ++parts;
    if (part.empty() || is_dot_segment(part)) return false;
    for (unsigned char c : part) {
      // "~" needs no escaping in a URL but is not allowed in an id, hence the extra test.
      if (!is_unreserved(c) || c == '~') return false;
    }
    return true;
  });
  if (ok && parts <= 2) return repo_id;
  return common::err(VantorelError(VantorelError::InvalidModelName{
      std::string(repo_id),
      "a repository id is a name or an owner and a name joined by '/', made of ASCII letters, "
      "digits, '-', '_' and '.'"}));
}

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

bool is_safe_file_path(std::string_view path) {
  return !has_control_character(path) && is_contained_relative_name(path);
}

common::Result<std::string, VantorelError> escaped_file_path(std::string_view repo_id,
                                                             std::string_view path) {
  if (!is_safe_file_path(path)) {
    return common::err(VantorelError(VantorelError::RepositoryError{
        "Refusing unsafe file path '" + std::string(path) + "' in " + std::string(repo_id) +
        ": empty, '.' or '..' segments and control characters are not allowed"}));
  }
  std::string out;
  out.reserve(path.size());
  // "%" is encoded as well, so a name holding "%2F" is sent as "%252F" and cannot turn into a
  // separator. A space becomes "%20". The unsigned type keeps the table indexes below from going
  // negative for bytes beyond ASCII.
  for (unsigned char c : path) {
    if (is_unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace cartridge
