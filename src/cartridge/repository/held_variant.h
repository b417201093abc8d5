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
#include "cartridge/repository/integrity_status.h"
#include "cartridge/store/model_metadata.h"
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

// What a folder's record shows, without the hub, of the files a request for
// `spec` selects.
enum class HeldSelection {
  kHeld,     // every file the spec selects is among the folder's
  kNotHeld,  // the spec selects a file the folder does not hold, or the folder
             // holds another model (or no model identity at all)
  kUnknown,  // only the hub's listing of the repository can tell
};

// Judges a request for `spec` against a folder whose record names the variant
// `held`, downloaded with the file selection `applied` (none when the record
// has none). Held: the spec selects as the held variant
// (held_variant_selects_as); its include list names files one by one, all
// among the applied files; or it has no include list, like the plain spec,
// and excludes at least what the selection excluded, which had none either.
// Not held: its include list names files one by one and one it admits is not
// among the applied files. Anything else (an include glob may match a file
// that the pattern of the folder's download left out) only the hub can tell.
// Whether the files are still intact on disk is the caller's to check.
HeldSelection judge_held_selection(const RefinedModelSpec& held,
                                   const std::optional<AppliedFilters>& applied,
                                   const ModelSpec& spec);

// What a folder shows, without the hub, of the files a request for `spec`
// selects: its record's judgement (judge_held_selection), weighed with how its
// recorded files stand (`cached`, the repository's local_availability). For
// the held selection itself the folder answers as the path lookup does (held
// unless a recorded file is missing or changed); a narrower selection is held
// only while every recorded file is intact, since it may or may not need the
// one that is not. A folder without any sidecar (`sidecar` none) is not the
// store's and shows nothing.
HeldSelection judge_held_files(const std::optional<ModelSpecMetadata>& sidecar,
                               LocalAvailability cached, const ModelSpec& spec);

}  // namespace cartridge
