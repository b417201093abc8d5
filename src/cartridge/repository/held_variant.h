// Which refined variant a published model directory holds, compared with what
// a request asks for.
//
// All refined variants of one model share one published directory; its
// sidecar names the one variant the directory holds. An answer about a variant
// must never come from another variant's files, so every answer taken from the
// cache first asks whether the held variant is the one asked for. Pure
// functions of their arguments; any thread.
#pragma once

#include <optional>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/model/refined_model_spec.h"
#include "urn/media_urn.h"

namespace cartridge {

// Whether `held` belongs to the same repository model as `spec` (prefix and
// model name; two models may share a directory name).
bool held_variant_of_model(const RefinedModelSpec& held, const ModelSpec& spec);

// Whether `held` is the variant that `pattern` (a narrowed model-spec URN)
// asks for on `spec`'s model: the same model, and a narrowed URN that
// conforms to the pattern.
bool held_variant_fits(const RefinedModelSpec& held, const ModelSpec& spec,
                       const urn::MediaUrn& pattern);

// Whether a request for `spec` selects the files `held` was downloaded with:
// the same model, and the spec names exactly that variant (the same canonical
// text, filters included) or names no file filter at all, leaving the variant
// open. A spec with other filters may select files the folder does not hold.
bool held_variant_selects_as(const RefinedModelSpec& held, const ModelSpec& spec);

// Whether `held` answers a request for `spec` that was not refined: the spec
// selects as the held variant (held_variant_selects_as), and the held variant
// fits `pattern` when one is given.
bool held_variant_answers(const RefinedModelSpec& held, const ModelSpec& spec,
                          const std::optional<urn::MediaUrn>& pattern);

// Whether a request for `spec` selects no file beyond those a folder holds,
// judged without the hub from the folder's record: the variant `held` of the
// same model, downloaded with the file selection `applied`. So it is when the
// spec names the filters the selection was made with, or when it is the
// variant's own spec (`held`'s canonical spec) naming its files one by one
// and every one it selects is among the applied files. A spec with other
// filters, or none where the selection had some, may select more: only the
// hub can tell.
bool held_selection_covers(const RefinedModelSpec& held, const AppliedFilters& applied,
                           const ModelSpec& spec);

}  // namespace cartridge
