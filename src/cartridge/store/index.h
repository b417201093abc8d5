// ModelIndex: the in-memory table of the published models of one cache root,
// keyed by canonical model spec text, built once from the directories'
// sidecars and then kept up to date by the code that publishes and removes
// models.
//
// A ModelIndex is a handle: copies share one table. The table and its "built"
// flag are reached only under the handle's read-write lock; no lock is held
// during a scan or any file access, and entries are handed out as copies.
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/refined_model_spec.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace cartridge {

struct IndexEntry {
  std::string model_spec;  // canonical; equal to the entry's key
  RefinedModelSpec refined;
  std::filesystem::path path;             // the published model directory
  std::optional<std::string> model_type;  // from the directory's config.json

  bool operator==(const IndexEntry&) const = default;
};

using IndexModels = std::unordered_map<std::string, IndexEntry>;

// Reads a cache root into a fresh table (canonical spec text to entry), or
// fails; whoever builds the index supplies it.
using IndexScan =
    std::function<common::Result<IndexModels, VantorelError>(const std::filesystem::path&)>;

class ModelIndex {
 public:
  // Empty and not built.
  ModelIndex();

  // When not built yet: runs scan(cache_root) with no lock held and installs
  // its table whole (entries upserted meanwhile are dropped), marking the
  // index built. A scan error is returned and leaves the index unbuilt, so the
  // next call scans again. When built: returns at once without scanning.
  // Concurrent first calls may both scan; the last to finish wins.
  common::Result<void, VantorelError> ensure_built(const std::filesystem::path& cache_root,
                                                   const IndexScan& scan) const;

  // Stores the entry under its canonicalised model_spec (which it then
  // carries), replacing any entry there. An entry whose spec does not parse is
  // dropped with a warning.
  void upsert(IndexEntry entry) const;

  // Removes the entry of the spec's canonical form; a spec that does not parse
  // changes nothing.
  void remove(std::string_view model_spec) const;

  // Copies of every entry, in no defined order.
  std::vector<IndexEntry> entries() const;

  // A copy of an entry whose refined spec has the identity key `key`
  // (RefinedModelSpec::identity_key), when there is one; of several, any.
  // Found without going through the entries.
  std::optional<IndexEntry> find_identity(std::string_view key) const;

  bool built() const;

 private:
  struct Inner {
    mutable std::shared_mutex mu;
    IndexModels models GUARDED_BY(mu);
    // The key in `models` of each entry, by the identity key of its refined
    // spec.
    std::unordered_multimap<std::string, std::string> by_identity GUARDED_BY(mu);
    bool built GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace cartridge
