/*
 * Rewrites a CBOR argument array so that the op receives file contents where the caller sent
 * paths. The array is decoded once and its elements are edited in place: the first pass replaces
 * file-path values and retypes them, the second looks for an element that fits the cap's input,
 * and the result is encoded again. The second pass has to come after the first, because it judges
 * elements by the media URNs that the replacement gave them. A failure at any step returns an
 * error and no payload.
 */
#include "trevik/cartridge_runtime/effective_payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "trevik/cartridge_runtime/arg_def_info.h"
#include "trevik/cartridge_runtime/argument_payload.h"
#include "trevik/cartridge_runtime/file_path_value.h"
#include "trevik/cbor_writer.h"
#include "urn/cap_urn.h"
#include "urn/media_urn.h"

namespace trevik::cartridge_runtime {
namespace {

// The whole contents of the file at `path`, or the system's text of the failure.
common::Result<Bytes, std::string> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program that this process starts
  // while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::err(std::error_code(errno, std::system_category()).message());
  Bytes contents;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is built before close(), which may itself change errno.
      std::string reason = std::error_code(errno, std::system_category()).message();
      ::close(fd);
      return common::err(std::move(reason));
    }
    // A read of zero bytes is the end of the file, so an empty file gives empty contents and no
    // error.
    if (n == 0) break;
    contents.insert(contents.end(), buf, buf + n);
  }
  ::close(fd);
  return contents;
}

common::Result<Bytes, RuntimeError> read_file_value(const std::string& path) {
  auto contents = read_whole_file(path);
  if (!contents.ok()) {
    return common::err(
        RuntimeError::handler("Failed to read file '" + path + "': " + contents.error()));
  }
  return std::move(contents).value();
}

// Replaces the value of one file-path element by the contents of the file(s) it names.
common::Result<void, RuntimeError> read_files_into(CborValue::Map& entries,
                                                   const std::string& media_text,
                                                   const CborValue& value, const ArgDefInfo& def,
                                                   bool cli_mode) {
  // One value can name several files through a glob or an array, so the count is known only after
  // expansion.
  auto paths = expand_file_path_value(value, media_text, cli_mode);
  if (!paths.ok()) return common::err(std::move(paths).error());
  // A sequence argument always becomes an array, even for one file: two files give an array of two
  // byte strings, one file an array of one. The op can therefore rely on the shape whatever the
  // glob matched.
  if (def.is_sequence) {
    CborValue::Array files;
    files.reserve(paths->size());
    for (const std::string& path : *paths) {
      auto contents = read_file_value(path);
      if (!contents.ok()) return common::err(std::move(contents).error());
      files.push_back(CborValue::bytes(std::move(contents).value()));
    }
    // The entry is replaced only after every file was read. Dereferencing stdin_urn relies on the
    // caller having skipped definitions that have none.
    replace_arg_value(entries, CborValue::array(std::move(files)), *def.stdin_urn);
    return {};
  }
  // A pattern that matched two files is refused here instead of passing on the first one.
  if (paths->size() != 1) {
    return common::err(RuntimeError::handler(
        "File-path arg '" + media_text + "' declared is_sequence=false resolved to " +
        std::to_string(paths->size()) +
        " files; expected exactly 1. CLI-mode dispatch should have iterated the handler across "
        "the expanded files before calling the runtime."));
  }
  auto contents = read_file_value(paths->front());
  if (!contents.ok()) return common::err(std::move(contents).error());
  replace_arg_value(entries, CborValue::bytes(std::move(contents).value()), *def.stdin_urn);
  return {};
}

// A comparison that fails counts as not comparable, so it cannot satisfy the input check.
bool comparable(const urn::MediaUrn& a, const urn::MediaUrn& b) {
  auto result = a.tagged().is_comparable(b.tagged());
  return result.ok() && *result;
}

}  // namespace

common::Result<Bytes, RuntimeError> extract_effective_payload(const Bytes& payload,
                                                              std::string_view content_type,
                                                              const cap::Cap& cap, bool cli_mode) {
  // This comes before the cap URN is parsed, so a payload of another type passes even when the
  // cap's URN is invalid.
  if (content_type != kCborContentType) return payload;

  auto cap_urn = urn::CapUrn::from_string(cap.urn_string());
  if (!cap_urn.ok()) {
    return common::err(RuntimeError::cap_urn("Invalid cap URN: " + cap_urn.error().to_string()));
  }
  // The text is kept beside the parsed form for the error message. If it does not parse,
  // `expected` stays empty and only the arguments' own media can satisfy the check below.
  const std::string expected_text = cap_urn->in_urn();
  std::optional<urn::MediaUrn> expected;
  if (auto parsed = urn::MediaUrn::from_string(expected_text); parsed.ok()) {
    expected = std::move(parsed).value();
  }

  const std::vector<ArgDefInfo> defs = arg_def_infos(cap);
  auto decoded = decode_argument_array(payload);
  if (!decoded.ok()) return common::err(std::move(decoded).error());
  CborValue::Array& elements = *decoded;
  auto file_path = parse_file_path_media_urn();
  if (!file_path.ok()) return common::err(std::move(file_path).error());

  // Elements that are not maps, or that lack a media URN or a value, are left as they came.
  for (CborValue& element : elements) {
    CborValue::Map* entries = element.as_map();
    if (entries == nullptr) continue;
    const std::string* media_ptr = argument_media_urn(*entries);
    const CborValue* value_ptr = argument_value(*entries);
    if (media_ptr == nullptr || value_ptr == nullptr) continue;
    // Classification runs before the test for empty definitions, so a malformed media URN fails
    // the request even when the cap defines no arguments.
    auto media = classify_argument_media(*file_path, *media_ptr);
    if (!media.ok()) return common::err(std::move(media).error());
    if (!media->is_file_path || defs.empty()) continue;
    const ArgDefInfo* def = find_equivalent_arg(defs, media->media);
    if (def == nullptr || !def->stdin_urn) continue;
    // The entries are about to be rewritten, so the texts they hold are copied first.
    const std::string media_text = *media_ptr;
    const CborValue value = *value_ptr;
    auto read = read_files_into(*entries, media_text, value, *def, cli_mode);
    if (!read.ok()) return common::err(std::move(read).error());
  }

  auto void_urn = urn::MediaUrn::from_string(urn::MEDIA_VOID);
  if (!void_urn.ok()) {
    return common::err(
        RuntimeError::handler("Invalid void URN literal: " + void_urn.error().to_string()));
  }
  // An input media that did not parse leaves this false, so the check for a matching argument
  // still runs.
  bool takes_no_input = false;
  if (expected) {
    auto same = expected->is_equivalent(*void_urn);
    takes_no_input = same.ok() && *same;
  }

  if (!takes_no_input) {
    // Stdin media are candidates because the loop above retypes replaced elements: one that
    // arrived as a file path now carries its stdin URN and might no longer relate to the cap's
    // input. If the input does not parse and no argument has a stdin source, the list is empty and
    // the request is refused.
    std::vector<urn::MediaUrn> candidates;
    if (expected) candidates.push_back(*expected);
    for (const ArgDefInfo& def : defs) {
      if (!def.stdin_urn) continue;
      if (auto stdin_media = urn::MediaUrn::from_string(*def.stdin_urn); stdin_media.ok()) {
        candidates.push_back(std::move(stdin_media).value());
      }
      // A live argument is also accepted under its own media URN, but only if it has a stdin
      // source, since the others were skipped above.
      if (def.media_urn.has_marker_tag("live")) {
        candidates.push_back(def.media_urn);
      }
    }
    bool found = false;
    for (const CborValue& element : elements) {
      const CborValue::Map* entries = element.as_map();
      if (entries == nullptr) continue;
      const std::string* media_text = argument_media_urn(*entries);
      if (media_text == nullptr) continue;
      // The URN is parsed afresh because the element may have been retyped since it was
      // classified.
      auto media = urn::MediaUrn::from_string(*media_text);
      if (!media.ok()) continue;
      for (const urn::MediaUrn& candidate : candidates) {
        if (comparable(*media, candidate)) {
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) {
      return common::err(
          RuntimeError::deserialize("No argument found matching expected input "
                                    "media type '" +
                                    expected_text + "' in CBOR arguments"));
    }
  }

  // The array is encoded again even when nothing was replaced, so the returned bytes may differ
  // from the incoming ones while holding the same values. The elements are moved out and must not
  // be used after this.
  auto encoded = encode_cbor(CborValue::array(std::move(elements)));
  if (!encoded.ok()) {
    return common::err(
        RuntimeError::serialize("Failed to serialize modified CBOR: " + encoded.error()));
  }
  return std::move(encoded).value();
}

}  // namespace trevik::cartridge_runtime
