// The read-only descriptions of one hub repository: its contents as a
// directory tree, and its files with the model's availability and status.
#include "cartridge/repository/vezivirorur/listed_files.h"
#include "cartridge/repository/vezivirorur/repository_description.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/store/unix_time.h"

namespace cartridge {

Repository::Result<RepositoryContents> VezivirOrurRepository::list_repository_contents(
    const ModelSpec& spec, const Token& token) {
  if (spec.repo_prefix != "vo") return common::err(repository_mismatch_error(spec.repo_prefix));
  auto info = fetch_model_info(spec.model_name, token);
  if (!info.ok()) return common::err(std::move(info).error());
  // The tree shows what the cache could hold, whether or not it holds the
  // model: the names refinement and downloads leave out are no entries of it.
  if (info->siblings) info->siblings = listed_model_siblings(spec.model_name, *info->siblings);
  return contents_from_model_info(spec.to_string(), *info, now_unix_seconds());
}

Repository::Result<ModelInfo> VezivirOrurRepository::get_model_info(
    const ModelSpec& spec, const std::filesystem::path& cache_dir, const Token& token) {
  if (spec.repo_prefix != "vo") return common::err(repository_mismatch_error(spec.repo_prefix));
  auto info = fetch_model_info(spec.model_name, token);
  if (!info.ok()) return common::err(std::move(info).error());
  auto availability = check_availability(spec, cache_dir, token);
  if (!availability.ok()) return common::err(std::move(availability).error());
  return model_info_from(spec.to_string(), *info, std::move(availability).value());
}

}  // namespace cartridge
