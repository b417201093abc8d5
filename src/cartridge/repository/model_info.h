// ModelInfo: one hub repository's files together with the local availability
// and download status of the model.
#pragma once

#include <string>
#include <vector>

#include "cartridge/model/repository_contents.h"
#include "cartridge/repository/model_availability.h"
#include "cartridge/store/download_status.h"

namespace cartridge {

struct ModelInfo {
  ModelAvailability availability;
  DownloadStatus status;
  std::string model_spec;  // the spec's text form
  std::string repository;  // "vezivirorur"
  std::vector<ModelFile> files;
  Metadata metadata;
};

}  // namespace cartridge
