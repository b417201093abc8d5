// The file a Vek transfer writes in a model's stage until that file is whole.
//
// A Vek transfer is never resumed: the next download fetches a file it cut
// short whole. So that a transfer stopped part-way where nothing can clean up
// after it (kill -9, a crash) leaves nothing that passes for the model's file,
// the transfer writes under a name of the store's own at the top of the stage,
// and the whole file is renamed to its place. The name is one of those the
// model's record keeps for its temporary files (names_model_spec_sidecar):
// no listed file can have it, no count of the model's files (kept_stage,
// published_size) includes it, the pruning of a stage before its publication
// removes it, and an addition to another user's folder passes it over.
//
// Names are "<stage>/.quorvex-model-spec.json.vek.<pid>.<ns>.<counter>.tmp"
// (temp_path_beside's form, kVekPartialTarget its target). Thread-safe; no
// state but a counter.
#pragma once

#include <filesystem>
#include <string_view>

namespace cartridge {

// The target name of a partial Vek file, as parse_temp_name reads its name.
inline constexpr std::string_view kVekPartialTarget = ".quorvex-model-spec.json.vek";

// A new path for a partial Vek file at the top of `model_dir`, a model's
// stage.
std::filesystem::path vek_partial_path(const std::filesystem::path& model_dir);

// Whether `name`, an entry at the top of a model's stage or folder, is one a
// partial Vek file has.
bool names_vek_partial(std::string_view name);

}  // namespace cartridge
