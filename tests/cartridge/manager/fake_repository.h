// FakeRepository: a model repository without a network, for the model store's
// tests. Its "remote" model is a map from file name to content.
//
// download_model writes every remote file into <stage root>/<model dir name>,
// skipping a file whose size already matches (as a real download skips
// complete files), asks the sink's should_cancel before each file and reports
// progress for each one. verify_model_integrity compares the directory with
// the remote files: missing or wrong-size files are incomplete, same-size
// files with other bytes corrupt. Failures and availability answers are
// scripted per call. Refinement reads go to an in-memory probe. One test
// thread drives it, but a listing resolves its keys on several threads: the
// calls a status resolution makes (availability checks, local availability)
// take `calls_mu`, and a test reads what they saw once the listing has
// returned. The tests keep a pointer to it after handing it to a manager.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "cartridge/model/progress.h"
#include "cartridge/repository/model_dir_name.h"
#include "cartridge/repository/repository.h"
#include "support/fake_remote_probe.h"

namespace cartridge {

class FakeRepository : public Repository {
 public:
  FakeRepository() : probe("owner/model") {}

  // The remote model.
  std::map<std::string, std::string> files;
  std::optional<std::string> model_type = "llama";

  // Failures of the n-th call (counted from 0); calls beyond the list pass.
  std::vector<std::optional<VantorelError>> download_failures;
  std::vector<std::optional<VantorelError>> verify_failures;
  // Runs as an integrity check begins, with the call number and the check's
  // stop token; an error it answers is the check's (before any scripted one).
  std::function<std::optional<VantorelError>(int, std::stop_token)> during_verify;
  // Answers of the n-th integrity check in place of comparing the files.
  std::vector<std::optional<IntegrityStatus>> integrity_overrides;
  // Runs as a download call begins, before it writes or reports anything,
  // with the call number.
  std::function<void(int)> before_download;
  // Failures of the n-th call returned as it begins, before it writes or
  // reports anything (and before before_download).
  std::vector<std::optional<VantorelError>> start_failures;
  // Runs after the n-th download call has written its files (before a
  // scripted failure is returned), with the call number and the directory.
  std::function<void(int, const std::filesystem::path&)> after_download;

  // Answers of check_availability_with_pattern, one per call; the last one
  // repeats. Empty: nothing local, available remotely.
  std::deque<common::Result<ModelAvailability, VantorelError>> availability;
  // When set, answers every availability check in place of the list.
  std::function<common::Result<ModelAvailability, VantorelError>(const ModelSpec&)>
      availability_for;
  // When set, answers every availability check in place of both, with the
  // check's stop token, outside `calls_mu`: an answer may wait for the stop.
  std::function<common::Result<ModelAvailability, VantorelError>(const ModelSpec&,
                                                                 std::stop_token)>
      availability_until_stopped;
  std::vector<Token> availability_tokens;
  std::optional<VantorelError> resolve_failure;
  // The answer of local_availability; unset: the call is refused as unused.
  std::optional<common::Result<LocalAvailability, VantorelError>> local_answer;
  std::vector<std::filesystem::path> local_checked;

  // Refinement reads.
  test_support::FakeRemoteProbe probe;

  // Held by the calls a status resolution makes, which a listing makes from
  // several threads at once.
  std::mutex calls_mu;

  // What the calls saw.
  int download_calls = 0;
  int verify_calls = 0;
  int availability_calls = 0;
  std::vector<std::vector<std::string>> written;  // per download call
  std::vector<std::filesystem::path> stage_roots;
  std::vector<std::filesystem::path> verified_dirs;
  std::vector<Token> tokens;
  std::vector<std::vector<std::string>> applied_checks;  // per check_applied_integrity call

  std::string name() const override { return "fake"; }
  std::string model_spec_prefix() const override { return "vo"; }
  void configure(RepositoryConfig) override {}

  // The applied set of the n-th download call: every remote file, with a
  // marker of the call in "include" so that tests can tell the sets apart.
  AppliedFilters applied_for_call(int call) const {
    AppliedFilters applied;
    applied.include = {"call-" + std::to_string(call)};
    applied.model_type = model_type;
    for (const auto& [name, content] : files) {
      applied.effective_files.push_back(name);
      applied.effective_file_sizes.push_back(content.size());
      applied.effective_file_sha256s.push_back(std::nullopt);
      applied.effective_bytes += content.size();
    }
    return applied;
  }

  Result<AppliedFilters> download_model(const ModelSpec& spec, const urn::MediaUrn&,
                                        const std::filesystem::path& stage_root, OutputStream&,
                                        const std::shared_ptr<VantorelProgressCallback>& progress,
                                        const DownloadConfig&, const Token& token) override {
    const int call = download_calls++;
    stage_roots.push_back(stage_root);
    tokens.push_back(token);
    written.emplace_back();
    if (call < static_cast<int>(start_failures.size()) && start_failures[call]) {
      return common::err(*start_failures[call]);
    }
    if (before_download) before_download(call);
    const std::filesystem::path dir = stage_root / sanitize_model_spec_for_fs(spec);
    std::filesystem::create_directories(dir);
    const auto started = ProgressInfo::Clock::now();
    uint64_t index = 0;
    for (const auto& [name, content] : files) {
      if (progress) {
        if (auto reason = progress->should_cancel()) {
          return common::err(
              VantorelError(VantorelError::DownloadFailed{spec.to_string(), *reason}));
        }
      }
      const std::filesystem::path file = dir / name;
      std::error_code ec;
      if (std::filesystem::file_size(file, ec) != content.size() || ec) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        written.back().push_back(name);
      }
      if (progress) {
        ProgressInfo info(spec.model_name, started, name, started, content.size(), index,
                          files.size(), std::nullopt, 0);
        info.update(content.size());
        progress->on_progress(info);
      }
      ++index;
    }
    if (after_download) after_download(call, dir);
    if (call < static_cast<int>(download_failures.size()) && download_failures[call]) {
      return common::err(*download_failures[call]);
    }
    return applied_for_call(call);
  }

  Result<IntegrityStatus> verify_model_integrity(const ModelSpec&, const urn::MediaUrn&,
                                                 const std::filesystem::path& model_dir,
                                                 OutputStream&, const DownloadConfig&, const Token&,
                                                 std::stop_token stop) override {
    const int call = verify_calls++;
    verified_dirs.push_back(model_dir);
    if (during_verify) {
      if (std::optional<VantorelError> failed = during_verify(call, std::move(stop))) {
        return common::err(std::move(*failed));
      }
    }
    if (call < static_cast<int>(verify_failures.size()) && verify_failures[call]) {
      return common::err(*verify_failures[call]);
    }
    if (call < static_cast<int>(integrity_overrides.size()) && integrity_overrides[call]) {
      return *integrity_overrides[call];
    }
    IntegrityStatus status;
    for (const auto& [name, content] : files) {
      std::ifstream in(model_dir / name, std::ios::binary);
      if (!in) {
        status.incomplete.push_back(name);
        continue;
      }
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().size() != content.size()) {
        status.incomplete.push_back(name);
      } else if (bytes.str() != content) {
        status.corrupt.push_back(name);
      }
    }
    return status;
  }

  // Compares the files of `applied` with the remote ones, as
  // verify_model_integrity does; a file the remote model lacks is incomplete.
  Result<IntegrityStatus> check_applied_integrity(const ModelSpec&,
                                                  const std::filesystem::path& model_dir,
                                                  const AppliedFilters& applied,
                                                  const Token&) override {
    applied_checks.push_back(applied.effective_files);
    IntegrityStatus status;
    for (const std::string& name : applied.effective_files) {
      auto remote = files.find(name);
      std::ifstream in(model_dir / name, std::ios::binary);
      if (!in || remote == files.end()) {
        status.incomplete.push_back(name);
        continue;
      }
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().size() != remote->second.size()) {
        status.incomplete.push_back(name);
      } else if (bytes.str() != remote->second) {
        status.corrupt.push_back(name);
      }
    }
    return status;
  }

  Result<ModelAvailability> check_availability_with_pattern(const ModelSpec& spec,
                                                            const urn::MediaUrn&,
                                                            const std::filesystem::path&,
                                                            OutputStream&, const Token& token,
                                                            std::stop_token stop = {}) override {
    {
      std::lock_guard lock(calls_mu);
      ++availability_calls;
      availability_tokens.push_back(token);
      if (!availability_until_stopped) {
        if (availability_for) return availability_for(spec);
        if (availability.empty()) return ModelAvailability{std::nullopt, std::nullopt, false, true};
        auto answer = availability.front();
        if (availability.size() > 1) availability.pop_front();
        return answer;
      }
    }
    return availability_until_stopped(spec, std::move(stop));
  }

  Result<AppliedFilters> resolve_filters(const ModelSpec&, const Token&) override {
    if (resolve_failure) return common::err(*resolve_failure);
    return applied_for_call(0);
  }
  // The same selection: the fake's files fit every pattern.
  Result<AppliedFilters> resolve_filters_for_pattern(const ModelSpec& spec, const urn::MediaUrn&,
                                                     OutputStream&, const Token& token) override {
    return resolve_filters(spec, token);
  }

  Result<ModelAvailability> check_availability(const ModelSpec&, const std::filesystem::path&,
                                               const Token&) override {
    return common::err(unused("check_availability"));
  }
  Result<ModelInfo> get_model_info(const ModelSpec&, const std::filesystem::path&,
                                   const Token&) override {
    return common::err(unused("get_model_info"));
  }
  Result<ModelSearchResponse> search_models(const ModelSearchRequest&, const Token&) override {
    return common::err(unused("search_models"));
  }
  Result<bool> verify_model(const ModelSpec&, const urn::MediaUrn&, const std::filesystem::path&,
                            OutputStream&, const DownloadConfig&, const Token&) override {
    return common::err(unused("verify_model"));
  }
  Result<LocalAvailability> local_availability(const std::filesystem::path& dir) override {
    std::lock_guard lock(calls_mu);
    local_checked.push_back(dir);
    if (local_answer) return *local_answer;
    return common::err(unused("local_availability"));
  }
  Result<RepositoryContents> list_repository_contents(const ModelSpec&, const Token&) override {
    return common::err(unused("list_repository_contents"));
  }

  Result<std::vector<RemoteFileEntry>> list_files(std::string_view repo_id,
                                                  const Token& token) override {
    return probe.list_files(repo_id, token);
  }
  Result<std::optional<std::string>> fetch_text(std::string_view repo_id, std::string_view path,
                                                const Token& token) override {
    return probe.fetch_text(repo_id, path, token);
  }
  Result<RangeBytes> fetch_range(std::string_view repo_id, std::string_view path, uint64_t offset,
                                 uint64_t length, const Token& token) override {
    return probe.fetch_range(repo_id, path, offset, length, token);
  }

 private:
  static VantorelError unused(const char* what) {
    return VantorelError::RepositoryError{std::string(what) + " is not used by these tests"};
  }
};

}  // namespace cartridge
