// Whether a model is complete in the local model cache and whether the hub
// can serve it.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cartridge/base/diagnostics.h"
#include "cartridge/repository/held_variant.h"
#include "cartridge/repository/model_dir_name.h"
#include "cartridge/repository/vezivirorur/integrity_check.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/repository/vezivirorur/prefix_check.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/store/model_metadata.h"

namespace cartridge {
namespace {

bool is_authentication_error(const VantorelError& e) {
  return e.is<VantorelError::AuthenticationRequired>() || e.is<VantorelError::NotFoundOrGated>() ||
         e.is<VantorelError::AccessForbidden>();
}

// The directory exists, can be listed and holds at least one entry.
bool has_any_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// Where the size of a model directory found complete comes from.
enum class Sizing {
  // Its record, or its files where the cache would not take the record (a
  // disk that filled as the model was published): checked_model_size. For
  // files checked now, and for files the hub could not be asked about.
  kRecordOrFiles,
  // Its record alone, where the hub has answered that there is nothing to
  // check (a selection that names no file, a model it does not know): what
  // lies in the folder is not told to be the model's size.
  kRecordOnly,
};

// The answer for a model directory found complete (`local`) or not.
Repository::Result<ModelAvailability> answer(const std::filesystem::path& model_dir, bool local,
                                             bool remote, Sizing sizing = Sizing::kRecordOrFiles) {
  ModelAvailability a;
  a.remote_available = remote;
  if (!local) return a;
  auto size =
      sizing == Sizing::kRecordOrFiles ? checked_model_size(model_dir) : verified_size(model_dir);
  if (!size.ok()) return common::err(std::move(size).error());
  a.size_bytes = *size;
  a.local_path = model_dir;
  a.local_available = true;
  return a;
}

// The directory's sidecar, or none without one. An unreadable sidecar is the
// reader's error.
Repository::Result<std::optional<ModelSpecMetadata>> sidecar_of(
    const std::filesystem::path& model_dir) {
  auto sidecar = read_model_spec_metadata(model_dir);
  if (!sidecar.ok()) return common::err(std::move(sidecar).error());
  return std::move(*sidecar);
}

// The failure of an availability check that the folder cannot answer alone
// while the hub cannot be asked: a network policy's refusal as it is, any
// other failure named with the hub it came from.
VantorelError hub_needed_error(const std::filesystem::path& model_dir, const ModelSpec& spec,
                               const std::string& endpoint, VantorelError cause) {
  if (cause.is<VantorelError::PolicyRefused>()) return cause;
  return network_error("Cannot tell whether " + model_dir.string() + " holds every file that '" +
                       spec.to_string() + "' selects without the hub at " + endpoint +
                       ", which could not be asked: " + cause.to_string());
}

}  // namespace

Repository::Result<ModelAvailability> VezivirOrurRepository::check_availability(
    const ModelSpec& spec, const std::filesystem::path& cache_dir, const Token& token) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  const std::filesystem::path model_dir = cache_dir / sanitize_model_spec_for_fs(spec);
  // A directory without a readable sidecar holds no model of the store's,
  // whatever files lie in it (the user's, or what is left of a model whose
  // record went): the hub is asked only whether it can serve the model. An
  // unreadable sidecar is no failure of this check; the next index build
  // removes its directory.
  auto sidecar = read_model_spec_metadata(model_dir);
  const std::optional<RefinedModelSpec> held =
      sidecar.ok() && sidecar->has_value() ? std::optional<RefinedModelSpec>((*sidecar)->refined)
                                           : std::nullopt;
  LocalAvailability cached = LocalAvailability::Unknown;
  if (held) {
    auto recorded = local_availability(model_dir);
    if (!recorded.ok()) return common::err(std::move(recorded).error());
    cached = *recorded;
  }
  // The cache speaks only for the selection the directory holds; for any other
  // the files themselves decide below. A directory holding another model
  // (another repository whose name maps to the same folder) is not this one's,
  // nor is one whose sidecar names no model: the next index build removes it.
  const bool unkept = held && !held->names_model_identity();
  const bool other_model = !held || unkept || !held_variant_of_model(*held, spec);
  const bool other = other_model || !held_variant_answers(*held, spec, std::nullopt);
  if (cached == LocalAvailability::Yes && !other) return answer(model_dir, true, true);
  // What the folder's record shows of another spec of the model: one whose
  // files it holds is answered alike, hub or no hub; for one whose files it
  // may or may not hold, only the hub can tell.
  const HeldSelection shown =
      other && !other_model ? judge_held_files(*sidecar, cached, spec) : HeldSelection::kNotHeld;
  if (shown == HeldSelection::kHeld) return answer(model_dir, true, true);

  auto applied = compute_applied_filters(spec, token);
  bool remote = applied.ok();
  if (!applied.ok()) {
    const VantorelError& e = applied.error();
    if (is_authentication_error(e)) return common::err(std::move(applied).error());
    if (!e.is<VantorelError::ModelNotFound>()) {
      emit_diagnostic(
          DiagnosticLevel::kWarn, kVezivirorurLogTarget,
          "Could not check remote availability for " + spec.to_string() + ": " + e.to_string());
      // The hub could not be asked which files the spec selects: files that
      // may be there are never called absent.
      if (shown == HeldSelection::kUnknown && has_any_entry(model_dir)) {
        return common::err(
            hub_needed_error(model_dir, spec, endpoint(), std::move(applied).error()));
      }
    }
  }

  if (other_model) return answer(model_dir, false, remote);
  if (applied.ok() && !applied->effective_files.empty()) {
    auto status = check_integrity_for_applied(*this, model_dir, *applied, spec.model_name, token);
    if (!status.ok()) return common::err(std::move(status).error());
    return answer(model_dir, status->passed(), remote);
  }
  // The directory test stands in for a check that cannot be made; it never
  // overrules the cache, which has just found a recorded file missing or
  // changed.
  const bool local = cached != LocalAvailability::No && !other && has_any_entry(model_dir);
  const bool hub_answered = applied.ok() || applied.error().is<VantorelError::ModelNotFound>();
  return answer(model_dir, local, remote,
                hub_answered ? Sizing::kRecordOnly : Sizing::kRecordOrFiles);
}

Repository::Result<ModelAvailability> VezivirOrurRepository::check_availability_with_pattern(
    const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& cache_dir,
    OutputStream& out, const Token& token, std::stop_token stop) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  const std::filesystem::path model_dir = cache_dir / sanitize_model_spec_for_fs(spec);
  auto cached = local_availability(model_dir);
  if (!cached.ok()) return common::err(std::move(cached).error());
  auto sidecar = sidecar_of(model_dir);
  if (!sidecar.ok()) return common::err(std::move(sidecar).error());
  const std::optional<RefinedModelSpec> held =
      *sidecar ? std::optional<RefinedModelSpec>((*sidecar)->refined) : std::nullopt;
  // The cache answers for the selection the directory holds, when it fits the
  // pattern; a sidecar naming no variant at all leaves the question to the
  // files.
  const bool other =
      held && !held->narrowed_urn.empty() && !held_variant_answers(*held, spec, pattern);
  if (*cached == LocalAvailability::Yes && !other) return answer(model_dir, true, true);

  auto applied = compute_applied_filters_with_cap(spec, pattern, out, token, stop);
  if (!applied.ok()) return common::err(std::move(applied).error());
  if (held && !held_variant_of_model(*held, spec)) return answer(model_dir, false, true);
  auto status =
      check_integrity_for_applied(*this, model_dir, *applied, spec.model_name, token, stop);
  if (!status.ok()) return common::err(std::move(status).error());
  // The pattern narrows a selection to the files its backend loads, which
  // may leave out a file the spec's include list names (a text file beside
  // the weights): the files the spec selects must all be there as well. A
  // spec without an include list (the plain one, one that only excludes)
  // names no file: the pattern makes its selection, and the weights of
  // another format that the repository lists (a PyTorch file beside
  // safetensors ones) are no files of it.
  const bool names_files = spec.include && !spec.include->empty();
  if (!status->passed() || !names_files) {
    return answer(model_dir, status->passed(), true,
                  applied->effective_files.empty() ? Sizing::kRecordOnly : Sizing::kRecordOrFiles);
  }
  auto own = compute_applied_filters(spec, token, stop);
  if (!own.ok()) return common::err(std::move(own).error());
  auto own_status =
      check_integrity_for_applied(*this, model_dir, *own, spec.model_name, token, stop);
  if (!own_status.ok()) return common::err(std::move(own_status).error());
  return answer(model_dir, own_status->passed(), true);
}

}  // namespace cartridge
