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

Repository::Result<ModelAvailability> VezivirOrurRepository::check_availability(
    const ModelSpec&, const std::filesystem::path&, const Token&) {
  return common::err(not_offered("check_availability"));
}

Repository::Result<ModelAvailability> VezivirOrurRepository::check_availability_with_pattern(
    const ModelSpec&, const urn::MediaUrn&, const std::filesystem::path&, OutputStream&,
    const Token&) {
  return common::err(not_offered("check_availability_with_pattern"));
}

Repository::Result<AppliedFilters> VezivirOrurRepository::download_model(
    const ModelSpec&, const urn::MediaUrn&, const std::filesystem::path&, OutputStream&,
    const std::shared_ptr<VantorelProgressCallback>&, const DownloadConfig&, const Token&) {
  return common::err(not_offered("download_model"));
}

}  // namespace cartridge
