// Refinement of a spec to the one variant a status operation works on, and
// the repository's file selection for a spec.
#include <string>

#include "cartridge/base/log_sink.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/refine/remote_refine.h"

namespace cartridge {

namespace {

// Status lookups report nothing to the host.
class DiscardingLog : public LogSink {
 public:
  void log(std::string_view, std::string_view) override {}
};

}  // namespace

// Refines the spec through its repository and accepts the answer only when it is a single row, so
// the caller works on one definite variant and not on whichever came first. A failed lookup or
// refinement is returned unchanged.
ModelManager::Result<RefinedModelSpec> ModelManager::refine_single_status_target(
    std::string_view spec_text, const Token& token) {
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  DiscardingLog discarding;
  auto rows = refine_remote_spec(*found->second, spec_text, token, std::nullopt, discarding);
  if (!rows.ok()) return common::err(std::move(rows).error());
  // Zero rows fail here as well as several, which also keeps front() below from being called on an
  // empty vector. A spec that refines to two variants ends in "produced 2 rows".
  if (rows->size() != 1) {
    return common::err(VantorelError(VantorelError::RepositoryError{
        "Status lookup requires exactly one refined artifact, but '" + std::string(spec_text) +
        "' produced " + std::to_string(rows->size()) + " rows"}));
  }
  return RefinedModelSpec::from_refined(rows->front());
}

// The repository chooses the files from the parsed spec, and its answer is returned beside the
// spec's canonical text.
ModelManager::Result<FilterResolution> ModelManager::resolve_filters(std::string_view spec_text,
                                                                     const Token& token) {
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  auto applied = found->second->resolve_filters(found->first, token);
  if (!applied.ok()) return common::err(std::move(applied).error());
  // A spec without a canonical form does not fail the call: the text is then handed back as it was
  // given.
  auto canonical = ModelSpec::canonical(spec_text);
  return FilterResolution{canonical.ok() ? *canonical : std::string(spec_text),
                          std::move(*applied)};
}

// Differs from resolve_filters in that the repository also receives the media pattern and an
// output stream; errors and the canonical text are handled the same way in both.
ModelManager::Result<FilterResolution> ModelManager::resolve_download_filters(
    std::string_view spec_text, const urn::MediaUrn& pattern, OutputStream& out,
    const Token& token) {
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  auto applied = found->second->resolve_filters_for_pattern(found->first, pattern, out, token);
  if (!applied.ok()) return common::err(std::move(applied).error());
  auto canonical = ModelSpec::canonical(spec_text);
  return FilterResolution{canonical.ok() ? *canonical : std::string(spec_text),
                          std::move(*applied)};
}

}  // namespace cartridge
