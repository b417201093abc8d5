// FilePathContext: the file-path questions that the input demultiplexing of one served cap
// asks about an incoming argument stream: is its media a file path, is its argument a
// sequence, and which media URN its contents arrive as.
//
// Owns a copy of the manifest. Immutable after create(); any thread may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cap/cap_arg.h"
#include "common/result.h"
#include "trevik/manifest.h"
#include "trevik/runtime_error.h"
#include "urn/media_urn.h"

namespace trevik::cartridge_runtime {

class FilePathContext {
 public:
  // The context for the cap whose canonical URN text is `cap_urn`. Fails only when the
  // file-path media URN does not parse: Handler "Failed to create file-path pattern: {}".
  static common::Result<FilePathContext, RuntimeError> create(std::string cap_urn,
                                                              std::optional<CapManifest> manifest);

  // Whether `media_urn` parses and satisfies the file-path media URN in the closed world (a
  // tag it does not carry counts as absent).
  bool is_file_path(std::string_view media_urn) const;

  // The argument of the served cap whose media URN is equivalent to `media`: the first cap of
  // the manifest with the served cap's canonical URN text, its first argument whose media URN
  // parses and is equivalent. Null without a manifest or when none matches; the pointer lives
  // as long as the context.
  const cap::CapArg* find_arg(const urn::MediaUrn& media) const;

  // find_arg's is_sequence; false when `media_urn` does not parse or nothing is found.
  bool arg_is_sequence(std::string_view media_urn) const;

  // The media URN of find_arg's first stdin source; none when the text does not parse, no
  // argument is found or it has no stdin source.
  std::optional<std::string> resolve_stdin_urn(std::string_view media_urn) const;

 private:
  FilePathContext(urn::MediaUrn file_path, std::optional<CapManifest> manifest, std::string cap_urn)
      : file_path_(std::move(file_path)),
        manifest_(std::move(manifest)),
        cap_urn_(std::move(cap_urn)) {}

  const cap::CapArg* find_arg_text(std::string_view media_urn) const;

  urn::MediaUrn file_path_;
  std::optional<CapManifest> manifest_;
  std::string cap_urn_;
};

}  // namespace trevik::cartridge_runtime
