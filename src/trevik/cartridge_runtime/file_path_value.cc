/*
 * Turns the value of a file-path argument into a list of existing regular files, and holds the URN
 * and line-splitting helpers that go with it. A value is first reduced to pattern texts, then each
 * text is either expanded as a glob or checked as a literal path. The first text that yields no
 * usable file fails the whole value, so callers never get a partial list. The files are not opened
 * here, so reading one can still fail later.
 */
#include "trevik/cartridge_runtime/file_path_value.h"

#include <sys/stat.h>

#include "trevik/cartridge_runtime/glob_expand.h"
#include "urn/unicode.h"

namespace trevik::cartridge_runtime {
namespace {

std::string lossy_text(const Bytes& bytes) {
  return urn::unicode::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Trims Unicode white space from both ends; an ill-formed byte is never white space.
std::string trim_white_space(std::string_view text) {
  // `begin` at text.size() means that no visible character was seen yet. For "  a b " the loop
  // sets begin to 2 and moves end to 3 and then 5, giving "a b"; for blank text begin stays above
  // end and the result is empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_code_point moves `pos` past the character, so its start has to be saved first.
    std::size_t at = pos;
    if (!urn::unicode::is_white_space(urn::unicode::next_code_point(text, pos))) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The system calls take C strings, so a path holding a NUL byte would name a shorter path;
// such a path names no file at all.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// stat() follows symbolic links, so a link to a regular file counts and a dangling link does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

common::Result<std::vector<std::string>, RuntimeError> pattern_texts(const CborValue& value,
                                                                     std::string_view urn,
                                                                     bool cli_mode) {
  const std::string arg(urn);
  // A lone byte string or text is one pattern, taken untrimmed; line breaks do not split it.
  if (const Bytes* bytes = value.as_bytes()) return std::vector<std::string>{lossy_text(*bytes)};
  if (const std::string* text = value.as_text()) return std::vector<std::string>{*text};
  if (const CborValue::Array* items = value.as_array()) {
    // In CLI mode the dispatcher has already expanded globs and passes one file per call, so an
    // array means that this step was missed.
    if (cli_mode) {
      return common::err(RuntimeError::handler(
          "File-path arg '" + arg +
          "' received a CBOR Array value in CLI mode; CLI dispatch must expand globs before "
          "calling into the runtime"));
    }
    std::vector<std::string> texts;
    for (const CborValue& item : *items) {
      if (const Bytes* bytes = item.as_bytes()) {
        texts.push_back(lossy_text(*bytes));
      } else if (const std::string* text = item.as_text()) {
        texts.push_back(*text);
      } else {
        // One item of another type refuses the whole array instead of being skipped, so no
        // requested file goes missing unnoticed.
        return common::err(RuntimeError::handler(
            "File-path arg '" + arg +
            "' array contained an unsupported CBOR item: " + item.debug_string()));
      }
    }
    return texts;
  }
  return common::err(RuntimeError::handler("File-path arg '" + arg +
                                           "' value must be Bytes, Text, or (CBOR mode) Array — "
                                           "got " +
                                           value.debug_string()));
}

}  // namespace

common::Result<std::vector<std::string>, RuntimeError> expand_file_path_value(
    const CborValue& value, std::string_view arg_media_urn, bool cli_mode) {
  auto patterns = pattern_texts(value, arg_media_urn, cli_mode);
  if (!patterns.ok()) return common::err(std::move(patterns).error());

  std::vector<std::string> paths;
  for (const std::string& pattern : *patterns) {
    // Any of these characters makes the text a pattern: a name such as "a[1].txt" is expanded as a
    // glob and not looked up literally.
    if (pattern.find_first_of("*?[") != std::string::npos) {
      // A pattern with a NUL byte is given no matches, so it ends in the "No files matched" error
      // below without reaching the glob code.
      common::Result<std::vector<std::string>, GlobFailure> matches =
          has_nul(pattern) ? std::vector<std::string>{} : expand_glob(pattern);
      if (!matches.ok()) {
        const GlobFailure& failure = matches.error();
        if (failure.kind == GlobFailure::Kind::InvalidPattern) {
          return common::err(
              RuntimeError::handler("Invalid glob pattern '" + pattern + "': " + failure.reason));
        }
        return common::err(RuntimeError::handler("Glob error: " + failure.reason));
      }
      // `paths` also holds the files of earlier patterns, so the count before this one is needed.
      // With two files already listed and a pattern that matches only a directory, the size stays
      // 2 and the pattern is refused.
      std::size_t before = paths.size();
      for (std::string& match : *matches) {
        // Directories and other non-regular matches are dropped quietly, whereas a literal path to
        // one is an error.
        if (is_regular_file(match)) paths.push_back(std::move(match));
      }
      if (paths.size() == before) {
        return common::err(
            RuntimeError::handler("No files matched glob pattern '" + pattern + "'"));
      }
      continue;
    }
    struct stat st {};
    // The NUL test must come first, since stat() would see only the part of the path before that
    // byte.
    if (has_nul(pattern) || ::stat(pattern.c_str(), &st) != 0) {
      return common::err(RuntimeError::handler("File not found: '" + pattern + "'"));
    }
    if (!S_ISREG(st.st_mode)) {
      return common::err(RuntimeError::handler("Path is not a regular file: '" + pattern + "'"));
    }
    // Duplicates are kept: a file named by two patterns is listed twice, in the order of the
    // patterns.
    paths.push_back(pattern);
  }
  return paths;
}

common::Result<urn::MediaUrn, RuntimeError> parse_file_path_media_urn() {
  auto media = urn::MediaUrn::from_string(kFilePathMediaUrn);
  if (!media.ok()) {
    return common::err(
        RuntimeError::handler("Invalid file-path base pattern: " + media.error().to_string()));
  }
  return std::move(media).value();
}

common::Result<ArgumentMedia, RuntimeError> classify_argument_media(const urn::MediaUrn& file_path,
                                                                    const std::string& text) {
  auto media = urn::MediaUrn::from_string(text);
  if (!media.ok()) {
    return common::err(RuntimeError::handler("Invalid argument media URN '" + text +
                                             "': " + media.error().to_string()));
  }
  // The file-path URN is the pattern and the argument's media the candidate; swapping them would
  // ask a different question.
  auto accepted = file_path.tagged().accepts(media->tagged());
  if (!accepted.ok()) {
    return common::err(
        RuntimeError::handler("URN matching failed: " + accepted.error().to_string()));
  }
  return ArgumentMedia{std::move(media).value(), *accepted};
}

std::vector<std::string> split_path_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a\r\nb" the first line ends at 2 and gives "a", then start is 3 and the rest gives "b";
  // start becomes 5, past the size of 4, and the loop ends. After a final line break, start equals
  // the size and the empty rest is dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = trim_white_space(line);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
    start = end + 1;
  }
  return out;
}

}  // namespace trevik::cartridge_runtime
