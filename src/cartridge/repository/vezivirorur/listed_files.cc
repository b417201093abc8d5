#include "cartridge/repository/vezivirorur/listed_files.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "common/debug_text.h"

namespace cartridge {
namespace {

// Whether the warning `text` is new to this process. One command reads a
// model's list several times (refinement, the cached answer, the download):
// its unsafe names are named once.
bool first_time_listed(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  return warned.insert(text).second;
}

// The entries of `siblings` whose names are model file names, in their
// order, pointing into `siblings`; the others are named in the warning.
std::vector<const VoModelFile*> model_file_siblings(std::string_view model,
                                                    const std::vector<VoModelFile>& siblings) {
  std::vector<const VoModelFile*> out;
  std::vector<std::string_view> unsafe;
  out.reserve(siblings.size());
  for (const VoModelFile& f : siblings) {
    if (is_model_file_name(f.rfilename)) {
      out.push_back(&f);
    } else {
      unsafe.push_back(f.rfilename);
    }
  }
  if (unsafe.empty()) return out;
  std::string warning = "Ignoring unsafe file names listed for " + std::string(model) + ": ";
  for (size_t i = 0; i < unsafe.size(); ++i) {
    if (i > 0) warning += ", ";
    warning += common::debug_quoted(unsafe[i]) + " (" + unsafe_file_name_reason(unsafe[i]) + ")";
  }
  if (first_time_listed(warning)) {
    emit_diagnostic(DiagnosticLevel::kWarn, kVezivirorurLogTarget, warning);
  }
  return out;
}

}  // namespace

std::vector<VoModelFile> listed_model_siblings(std::string_view model,
                                               const std::vector<VoModelFile>& siblings) {
  std::vector<VoModelFile> out;
  out.reserve(siblings.size());
  for (const VoModelFile* f : model_file_siblings(model, siblings)) out.push_back(*f);
  return out;
}

std::vector<RemoteFileEntry> listed_model_files(std::string_view model,
                                                const std::vector<VoModelFile>& siblings) {
  std::vector<RemoteFileEntry> out;
  out.reserve(siblings.size());
  for (const VoModelFile* f : model_file_siblings(model, siblings)) {
    out.push_back(RemoteFileEntry{f->rfilename, f->size});
  }
  return out;
}

}  // namespace cartridge
