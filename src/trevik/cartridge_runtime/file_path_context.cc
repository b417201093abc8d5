/*
 * Answers questions about an argument's media by parsing URNs and comparing them by tags, not as
 * text. The questions about sequences and stdin sources share one lookup in the manifest, and text
 * that does not parse is treated as not found, never as an error. Only creation can fail.
 */
#include "trevik/cartridge_runtime/file_path_context.h"

#include "trevik/cartridge_runtime/file_path_value.h"

namespace trevik::cartridge_runtime {

common::Result<FilePathContext, RuntimeError> FilePathContext::create(
    std::string cap_urn, std::optional<CapManifest> manifest) {
  auto file_path = urn::MediaUrn::from_string(kFilePathMediaUrn);
  if (!file_path.ok()) {
    return common::err(RuntimeError::handler("Failed to create file-path pattern: " +
                                             file_path.error().to_string()));
  }
  return FilePathContext(std::move(file_path).value(), std::move(manifest), std::move(cap_urn));
}

bool FilePathContext::is_file_path(std::string_view media_urn) const {
  auto media = urn::MediaUrn::from_string(media_urn);
  if (!media.ok()) return false;
  // The direction matters: the incoming media is tested against the file-path URN, not the other
  // way round.
  auto satisfied = media->tagged().satisfies(file_path_.tagged());
  return satisfied.ok() && *satisfied;
}

const cap::CapArg* FilePathContext::find_arg(const urn::MediaUrn& media) const {
  if (!manifest_) return nullptr;
  for (const cap::Cap* cap : manifest_->all_caps()) {
    // Caps are matched by exact text, so cap_urn_ must be in the same canonical form that
    // urn_string() gives.
    if (cap->urn_string() != cap_urn_) continue;
    for (const cap::CapArg& arg : cap->args) {
      auto arg_media = urn::MediaUrn::from_string(arg.media_urn);
      // A malformed URN in one definition must not hide the arguments after it.
      if (!arg_media.ok()) continue;
      auto same = arg_media->tagged().is_equivalent(media.tagged());
      if (same.ok() && *same) return &arg;
    }
    // Only the first cap with the served URN is consulted.
    return nullptr;
  }
  return nullptr;
}

const cap::CapArg* FilePathContext::find_arg_text(std::string_view media_urn) const {
  auto media = urn::MediaUrn::from_string(media_urn);
  if (!media.ok()) return nullptr;
  return find_arg(*media);
}

bool FilePathContext::arg_is_sequence(std::string_view media_urn) const {
  const cap::CapArg* arg = find_arg_text(media_urn);
  return arg != nullptr && arg->is_sequence;
}

std::optional<std::string> FilePathContext::resolve_stdin_urn(std::string_view media_urn) const {
  const cap::CapArg* arg = find_arg_text(media_urn);
  if (arg == nullptr) return std::nullopt;
  // Order counts: with two stdin sources, the first one listed wins. The URN is returned as a
  // copy.
  for (const cap::ArgSource& source : arg->sources) {
    if (const std::string* urn = source.stdin_urn()) return *urn;
  }
  return std::nullopt;
}

}  // namespace trevik::cartridge_runtime
