// FakeRemoteProbe: an in-memory repository behind the RemoteProbe interface,
// for refinement tests.
//
// It holds one repository's listing, its text files and its byte files, and
// records every call in order. A byte file is either held in memory or
// generated on demand from its size and a generator of byte ranges, so a
// file of hundreds of megabytes costs nothing until a range of it is asked
// for, and then only that range. Failures can be scripted per call. Not
// thread-safe: one test thread drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/refine/remote_probe.h"

namespace test_support {

struct ProbeCall {
  enum class Kind { ListFiles, FetchText, FetchRange };
  Kind kind = Kind::ListFiles;
  std::string repo;
  std::string path;  // empty for ListFiles
  uint64_t offset = 0;
  uint64_t length = 0;
  std::optional<std::string> token;

  static ProbeCall list(std::string repo, std::optional<std::string> token = std::nullopt);
  static ProbeCall text(std::string repo, std::string path,
                        std::optional<std::string> token = std::nullopt);
  static ProbeCall range(std::string repo, std::string path, uint64_t offset, uint64_t length,
                         std::optional<std::string> token = std::nullopt);

  bool operator==(const ProbeCall&) const = default;
};

void PrintTo(const ProbeCall& call, std::ostream* out);

class FakeRemoteProbe : public cartridge::RemoteProbe {
 public:
  // Appends the file's bytes [offset, offset + length) to `out`; the range
  // lies within the file.
  using Generator =
      std::function<void(uint64_t offset, uint64_t length, std::vector<uint8_t>& out)>;

  // The repository every call must name; calls for another one fail with
  // ModelNotFound.
  explicit FakeRemoteProbe(std::string repo) : repo_(std::move(repo)) {}

  FakeRemoteProbe(const FakeRemoteProbe&) = delete;
  FakeRemoteProbe& operator=(const FakeRemoteProbe&) = delete;

  // Adds a listing entry without content.
  FakeRemoteProbe& listed(std::string name, std::optional<uint64_t> size = std::nullopt);
  // A text file, listed unless `list` is false (served all the same).
  FakeRemoteProbe& text(std::string name, std::string content, bool list = true);
  // A byte file held in memory, listed with its size.
  FakeRemoteProbe& bytes(std::string name, std::vector<uint8_t> content);
  // A byte file of `size` bytes made by `generate`, listed with its size.
  FakeRemoteProbe& generated(std::string name, uint64_t size, Generator generate);
  // A generated file: `prefix`, then `fill` up to `size` bytes.
  FakeRemoteProbe& prefixed(std::string name, uint64_t size, std::vector<uint8_t> prefix,
                            uint8_t fill = 0);
  // Range requests for this file ignore the range at offset 0 and answer the
  // whole file, as a server that does not do ranges would.
  FakeRemoteProbe& whole_file_at_zero(std::string name);

  // Scripted failures, returned instead of the answer.
  FakeRemoteProbe& fail_listing(cartridge::VantorelError error);
  FakeRemoteProbe& fail_text(std::string name, cartridge::VantorelError error);
  FakeRemoteProbe& fail_range_at(std::string name, uint64_t offset, cartridge::VantorelError error);

  const std::vector<ProbeCall>& calls() const { return calls_; }
  // The ranges asked of one file, in order, as (offset, length).
  std::vector<std::pair<uint64_t, uint64_t>> ranges_of(std::string_view name) const;
  // Bytes handed out by fetch_range so far.
  uint64_t bytes_served() const { return bytes_served_; }

  common::Result<std::vector<cartridge::RemoteFileEntry>, cartridge::VantorelError> list_files(
      std::string_view repo_id, const std::optional<std::string>& token) override;
  common::Result<std::optional<std::string>, cartridge::VantorelError> fetch_text(
      std::string_view repo_id, std::string_view path,
      const std::optional<std::string>& token) override;
  common::Result<cartridge::RangeBytes, cartridge::VantorelError> fetch_range(
      std::string_view repo_id, std::string_view path, uint64_t offset, uint64_t length,
      const std::optional<std::string>& token) override;

 private:
  struct ByteFile {
    uint64_t size = 0;
    Generator generate;
    bool whole_at_zero = false;
  };

  std::optional<cartridge::VantorelError> wrong_repo(std::string_view repo_id) const;

  std::string repo_;
  std::vector<cartridge::RemoteFileEntry> listing_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, ByteFile, std::less<>> files_;
  std::optional<cartridge::VantorelError> listing_error_;
  std::map<std::string, cartridge::VantorelError, std::less<>> text_errors_;
  std::map<std::pair<std::string, uint64_t>, cartridge::VantorelError> range_errors_;
  std::vector<ProbeCall> calls_;
  uint64_t bytes_served_ = 0;
};

}  // namespace test_support
