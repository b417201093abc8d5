// Operations of the hub client that this build does not offer yet: each
// answers a repository error naming itself, so that a caller fails cleanly.
#include <string>

#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"

namespace cartridge {
namespace {

VantorelError not_offered(const char* operation) {
  return VantorelError::RepositoryError{std::string(operation) +
                                        " is not offered by this build"};
}

}  // namespace

Repository::Result<ModelInfo> VezivirOrurRepository::get_model_info(const ModelSpec&,
                                                                    const std::filesystem::path&,
                                                                    const Token&) {
  return common::err(not_offered("get_model_info"));
}

Repository::Result<ModelSearchResponse> VezivirOrurRepository::search_models(
    const ModelSearchRequest&, const Token&) {
  return common::err(not_offered("search_models"));
}

Repository::Result<RepositoryContents> VezivirOrurRepository::list_repository_contents(
    const ModelSpec&, const Token&) {
  return common::err(not_offered("list_repository_contents"));
}

}  // namespace cartridge
