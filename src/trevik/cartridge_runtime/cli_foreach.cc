/*
 * Splits one command-line payload into the payloads of several runs. A first pass over the decoded
 * arguments looks for the one single-file argument that expands to two or more files; a second
 * pass makes a copy of the array per file and encodes it with that file's path as the value. For
 * example, a pattern that matches three files gives three payloads. They are all built before any
 * is returned, so an ambiguous call or a failed encoding yields no runs at all.
 */
#include "trevik/cartridge_runtime/cli_foreach.h"

#include <optional>
#include <string>

#include "trevik/cartridge_runtime/arg_def_info.h"
#include "trevik/cartridge_runtime/argument_payload.h"
#include "trevik/cartridge_runtime/file_path_value.h"
#include "trevik/cbor_writer.h"
#include "urn/unicode.h"

namespace trevik::cartridge_runtime {
namespace {

constexpr const char* kAmbiguousAxis =
    "Multiple file-path arguments with is_sequence=false each resolved to more than one file; "
    "the ForEach axis is ambiguous. Declare at most one such arg as scalar, or mark additional "
    "args as is_sequence=true.";

// The array element that is split into runs, and its files.
struct ForeachAxis {
  // Position in the decoded array; it also holds in each copy, since copies keep the element
  // order.
  std::size_t index;
  std::vector<std::string> paths;
};

}  // namespace

common::Result<std::vector<Bytes>, RuntimeError> build_cli_foreach_iterations(const Bytes& payload,
                                                                              const cap::Cap& cap) {
  auto file_path = parse_file_path_media_urn();
  if (!file_path.ok()) return common::err(std::move(file_path).error());
  auto decoded = decode_argument_array(payload);
  if (!decoded.ok()) return common::err(std::move(decoded).error());
  CborValue::Array& elements = *decoded;
  const std::vector<ArgDefInfo> defs = arg_def_infos(cap);

  std::optional<ForeachAxis> axis;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const CborValue::Map* entries = elements[i].as_map();
    // Elements that are not maps, or lack a media URN or a value, are passed over here without an
    // error.
    if (entries == nullptr) continue;
    const std::string* media_text = argument_media_urn(*entries);
    const CborValue* value = argument_value(*entries);
    if (media_text == nullptr || value == nullptr) continue;

    auto media = classify_argument_media(*file_path, *media_text);
    if (!media.ok()) return common::err(std::move(media).error());
    if (!media->is_file_path) continue;
    const ArgDefInfo* def = find_equivalent_arg(defs, media->media);
    // An argument with no matching definition counts as a single-file one and can still become the
    // axis.
    if (def != nullptr && def->is_sequence) continue;

    auto paths = expand_file_path_value(*value, *media_text, /*cli_mode=*/true);
    if (!paths.ok()) return common::err(std::move(paths).error());
    // With fewer than two files there is nothing to split, and the value stays as it was given.
    if (paths->size() < 2) continue;
    if (axis) return common::err(RuntimeError::handler(kAmbiguousAxis));
    axis = ForeachAxis{i, std::move(paths).value()};
  }

  std::vector<Bytes> runs;
  if (!axis) {
    // The original bytes are handed on, not a re-encoding of the decoded array.
    runs.push_back(payload);
    return runs;
  }
  runs.reserve(axis->paths.size());
  for (const std::string& path : axis->paths) {
    CborValue::Array copy = elements;
    // Not null: the axis index was recorded only for an element that is a map.
    CborValue::Map* entries = copy[axis->index].as_map();
    // A CBOR text must be UTF-8, while a file name may hold other bytes.
    const CborValue path_text = CborValue::text(urn::unicode::to_valid_utf8(path));
    for (auto& [key, entry] : *entries) {
      const std::string* k = key.as_text();
      if (k != nullptr && *k == "value") entry = path_text;
    }
    auto encoded = encode_cbor(CborValue::array(std::move(copy)));
    if (!encoded.ok()) {
      return common::err(
          RuntimeError::serialize("Failed to re-encode iter payload: " + encoded.error()));
    }
    runs.push_back(std::move(encoded).value());
  }
  return runs;
}

}  // namespace trevik::cartridge_runtime
