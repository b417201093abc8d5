// AppliedFilters: the file selection of a download (the model spec's filters, the
// auxiliary files added on top, and the resulting effective file list with
// sizes and digests), with the pure operations that compose it and its JSON
// forms.
//
// The compose operations never fail, touch no network and hold no state.
//
// Reading (a stored "applied" entry): an object with the eight keys, of which
// only model_type may be missing (absent), or an array of the eight values in
// declared order. A record whose three effective lists differ in length is
// refused, since every user of the record walks them in step.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/model_spec.h"
#include "cartridge/model/remote_file_entry.h"
#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace cartridge {

// File path to SHA-256 digest text, as the repository listing spells it.
using DigestMap = std::map<std::string, std::string>;

struct AppliedFilters {
  std::vector<std::string> include;          // the model spec's patterns, empty when none
  std::vector<std::string> exclude;          // the model spec's patterns, empty when none
  std::vector<std::string> mandatory_added;  // auxiliary files added, byte order
  std::optional<std::string> model_type;
  std::vector<std::string> effective_files;                        // byte order, no duplicates
  std::vector<uint64_t> effective_file_sizes;                      // parallel; 0 when unknown
  std::vector<std::optional<std::string>> effective_file_sha256s;  // parallel
  uint64_t effective_bytes = 0;                                    // sum of effective_file_sizes

  // The eight keys in declared order, absent model type and digests as null.
  nlohmann::ordered_json to_ordered_json() const;
  // No white space: the form of cap answers.
  std::string to_json_compact() const;
  // Two-space indentation, one key per line: the form of stored records.
  std::string to_json_pretty() const;
  // As an in-memory JSON value, keys ordered by byte value.
  nlohmann::json to_json_value() const;

  // Reads a stored "applied" entry from a whole document: null means no
  // applied filters; otherwise one record (see read_json). Only white space
  // may follow. Errors carry the line and column of the offending input.
  static common::Result<std::optional<AppliedFilters>, common::json::Error> from_json(
      std::string_view text);
  static common::Result<std::optional<AppliedFilters>, common::json::Error> from_json(
      std::span<const uint8_t> bytes);

  bool operator==(const AppliedFilters&) const = default;
};

// Reads a record at the reader's position. Object form: keys in any order,
// unknown keys skipped, a repeated key refused ("duplicate field `x`"), a
// missing key refused ("missing field `x`") except model_type. Array form: the
// eight values in declared order; an array of another length fails with
// "invalid length N, expected struct AppliedFilters with 8 elements". Anything
// else fails with "invalid type: ..., expected struct AppliedFilters". The
// effective lists are kept as written, also when the size or digest list is
// shorter than the file list: their readers take a missing entry as unknown.
bool read_json(common::json::Reader& r, AppliedFilters& out);

// The auxiliary files a model of this type needs at the top of its repository
// (configuration, tokenizer, chat template, the shard indexes of safetensors
// and PyTorch weights): thirteen names, fourteen with "tokenizer.model" for
// model types that ship a SentencePiece tokenizer. "" for an unknown type.
std::vector<std::string> required_aux_files_for(std::string_view model_type);

// The selection for a plain download: the files of the listing that the
// spec's filters admit, plus the auxiliary files.
AppliedFilters compose_applied_filters(const ModelSpec& spec,
                                       const std::vector<RemoteFileEntry>& files,
                                       const std::optional<std::string>& model_type,
                                       const DigestMap& digests);

// The selection when the files were chosen beforehand: every pre-filtered
// entry is selected as it is, the model spec's filters are not applied again.
AppliedFilters compose_applied_filters_from_pre_filtered(
    const ModelSpec& spec, const std::vector<RemoteFileEntry>& all_files,
    const std::vector<RemoteFileEntry>& pre_filtered, const std::optional<std::string>& model_type,
    const DigestMap& digests);

// The common step: selected names plus the auxiliary files present at the top
// of all_files, a shard index only when the selected names hold weights of
// its format (shard_index.h); sizes from candidates, then from all_files.
AppliedFilters compose_applied_filters_inner(const ModelSpec& spec,
                                             const std::vector<RemoteFileEntry>& candidates,
                                             const std::vector<std::string>& selected,
                                             const std::vector<RemoteFileEntry>& all_files,
                                             const std::optional<std::string>& model_type,
                                             const DigestMap& digests);

}  // namespace cartridge
