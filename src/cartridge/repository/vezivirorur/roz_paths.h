// Repository ids and file paths as they go into the model hub's URLs.
//
// Both come from callers (a model spec, a file listing) and are placed into
// the URL path, so a hostile or broken value could otherwise reach another
// route of the hub ("a/b/../../x", "a/b?x", "a/b#x"). Ids are refused unless
// they are a plain owner and name; file paths are refused when they climb
// ("..", ".") or hold empty segments or control bytes, and every other byte
// outside the URL's unreserved characters and "/" is percent-encoded, so an
// ordinary name is sent exactly as it is.
#pragma once

#include <string>
#include <string_view>

#include "cartridge/model/error.h"
#include "common/result.h"

namespace cartridge {

// `repo_id` itself when it is "name" or "owner/name", each part made of ASCII
// letters, digits, "-", "_" and "." and neither "." nor ".."; otherwise the
// invalid-model-name error.
common::Result<std::string_view, VantorelError> checked_repo_id(std::string_view repo_id);

// Whether `text` holds a control character: C0 (NUL included), DEL or C1.
bool has_control_character(std::string_view text);

// Whether `path`, a file name from the hub's listing, is safe to ask the hub
// for and to store: it stays inside a model directory
// (is_contained_relative_name) and holds no control character
// (has_control_character). This is the check escaped_file_path makes.
bool is_safe_file_path(std::string_view path);

// `path` ready for a URL, or the repository error naming the path and `repo_id`.
common::Result<std::string, VantorelError> escaped_file_path(std::string_view repo_id,
                                                             std::string_view path);

}  // namespace cartridge
