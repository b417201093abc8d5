// Whether a model is complete in the local model cache and whether the hub
// can serve it.
#include <filesystem>
#include <functional>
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

// The answer for a model directory found complete (`local`) or not.
Repository::Result<ModelAvailability> answer(const std::filesystem::path& model_dir, bool local,
                                             bool remote) {
  ModelAvailability a;
  a.remote_available = remote;
  if (!local) return a;
  auto size = verified_size(model_dir);
  if (!size.ok()) return common::err(std::move(size).error());
  a.size_bytes = *size;
  a.local_path = model_dir;
  a.local_available = true;
  return a;
}

// Whether the directory's sidecar names a variant that `answers` refuses: the
// directory holds another variant than the one asked for. An unreadable
// sidecar is the reader's error.
Repository::Result<bool> holds_other_variant(
    const std::filesystem::path& model_dir,
    const std::function<bool(const RefinedModelSpec&)>& answers) {
  auto sidecar = read_model_spec_metadata(model_dir);
  if (!sidecar.ok()) return common::err(std::move(sidecar).error());
  return sidecar->has_value() && !answers((*sidecar)->refined);
}

}  // namespace

Repository::Result<ModelAvailability> VezivirOrurRepository::check_availability(
    const ModelSpec& spec, const std::filesystem::path& cache_dir, const Token& token) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  const std::filesystem::path model_dir = cache_dir / sanitize_model_spec_for_fs(spec);
  auto cached = local_availability(model_dir);
  if (!cached.ok()) return common::err(std::move(cached).error());
  // The cache speaks only for the variant the directory holds; for any other
  // the files themselves decide below.
  auto other = holds_other_variant(model_dir, [&](const RefinedModelSpec& held) {
    return held_variant_answers(held, spec, std::nullopt);
  });
  if (!other.ok()) return common::err(std::move(other).error());
  if (*cached == LocalAvailability::Yes && !*other) return answer(model_dir, true, true);

  auto applied = compute_applied_filters(spec, token);
  bool remote = applied.ok();
  if (!applied.ok()) {
    const VantorelError& e = applied.error();
    if (is_authentication_error(e)) return common::err(std::move(applied).error());
    if (!e.is<VantorelError::ModelNotFound>()) {
      emit_diagnostic(
          DiagnosticLevel::kWarn, kVezivirorurLogTarget,
          "Could not check remote availability for " + spec.to_string() + ": " + e.to_string());
    }
  }

  bool local = false;
  if (applied.ok() && !applied->effective_files.empty()) {
    auto status = check_integrity_for_applied(*this, model_dir, *applied, spec.model_name, token);
    if (!status.ok()) return common::err(std::move(status).error());
    local = status->passed();
  } else {
    // The directory test stands in for a check that cannot be made; it never
    // overrules the cache, which has just found a recorded file missing or
    // changed.
    local = *cached != LocalAvailability::No && !*other && has_any_entry(model_dir);
  }
  return answer(model_dir, local, remote);
}

Repository::Result<ModelAvailability> VezivirOrurRepository::check_availability_with_pattern(
    const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& cache_dir,
    OutputStream& out, const Token& token) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  const std::filesystem::path model_dir = cache_dir / sanitize_model_spec_for_fs(spec);
  auto cached = local_availability(model_dir);
  if (!cached.ok()) return common::err(std::move(cached).error());
  // A sidecar naming no variant at all leaves the question to the files.
  auto other = holds_other_variant(model_dir, [&](const RefinedModelSpec& held) {
    return held.narrowed_urn.empty() || held_variant_fits(held, spec, pattern);
  });
  if (!other.ok()) return common::err(std::move(other).error());
  if (*cached == LocalAvailability::Yes && !*other) return answer(model_dir, true, true);

  auto applied = compute_applied_filters_with_cap(spec, pattern, out, token);
  if (!applied.ok()) return common::err(std::move(applied).error());
  auto status = check_integrity_for_applied(*this, model_dir, *applied, spec.model_name, token);
  if (!status.ok()) return common::err(std::move(status).error());
  return answer(model_dir, status->passed(), true);
}

}  // namespace cartridge
