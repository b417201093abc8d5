// Repository: a source of models, as the model store reaches it.
//
// The model store keeps one repository per model-spec prefix, behind an owning
// pointer, and calls it from many threads at once: every operation but
// configure() must be safe to call concurrently. Besides the remote reads of
// refinement (RemoteProbe), a repository names itself and takes its settings.
#pragma once

#include <string>

#include "cartridge/config.h"
#include "cartridge/remote_probe.h"

namespace cartridge {

class Repository : public RemoteProbe {
 public:
  ~Repository() override = default;

  // The repository's own name.
  virtual std::string name() const = 0;
  // The model-spec prefix the repository serves ("vo" in "vo:owner/model").
  virtual std::string model_spec_prefix() const = 0;
  // Replaces the repository's settings. Not to be called while any other
  // operation is running.
  virtual void configure(RepositoryConfig config) = 0;
};

}  // namespace cartridge
