/*
 * Builds a scripted repository and answers listing, text and range requests from it. The builder
 * methods fill the listing, the content maps and the error maps, and return the probe so that
 * calls chain. A request is first recorded, then checked against the repository name, then against
 * the scripted errors, and only then answered from the content. Text and byte files live in
 * separate maps, so a file added as text is not found by range requests.
 */
#include "support/fake_remote_probe.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace test_support {

using cartridge::RemoteFileEntry;
using cartridge::VantorelError;

// The factories zero or empty the fields a kind does not use, so the defaulted equality can
// compare a recorded call with an expected one.
ProbeCall ProbeCall::list(std::string repo, std::optional<std::string> token) {
  return {Kind::ListFiles, std::move(repo), {}, 0, 0, std::move(token)};
}

ProbeCall ProbeCall::text(std::string repo, std::string path, std::optional<std::string> token) {
  return {Kind::FetchText, std::move(repo), std::move(path), 0, 0, std::move(token)};
}

ProbeCall ProbeCall::range(std::string repo, std::string path, uint64_t offset, uint64_t length,
                           std::optional<std::string> token) {
  return {Kind::FetchRange, std::move(repo), std::move(path), offset, length, std::move(token)};
}

// The cases leave the parenthesis open and the shared last line adds the token and closes it, as
// in "fetch_range(r, f, 0, 16, token=none)".
void PrintTo(const ProbeCall& call, std::ostream* out) {
  switch (call.kind) {
    case ProbeCall::Kind::ListFiles:
      *out << "list_files(" << call.repo;
      break;
    case ProbeCall::Kind::FetchText:
      *out << "fetch_text(" << call.repo << ", " << call.path;
      break;
    case ProbeCall::Kind::FetchRange:
      *out << "fetch_range(" << call.repo << ", " << call.path << ", " << call.offset << ", "
           << call.length;
      break;
  }
  *out << ", token=" << (call.token ? *call.token : "none") << ")";
}

FakeRemoteProbe& FakeRemoteProbe::listed(std::string name, std::optional<uint64_t> size) {
  listing_.push_back({std::move(name), size});
  return *this;
}

FakeRemoteProbe& FakeRemoteProbe::text(std::string name, std::string content, bool list) {
  // The listing takes its copy of the name and the size before both strings are moved into the
  // map.
  if (list) listing_.push_back({name, content.size()});
  texts_.insert_or_assign(std::move(name), std::move(content));
  return *this;
}

FakeRemoteProbe& FakeRemoteProbe::bytes(std::string name, std::vector<uint8_t> content) {
  const uint64_t size = content.size();
  // Shared ownership keeps the bytes alive for as long as the generator or a copy of it exists.
  auto held = std::make_shared<std::vector<uint8_t>>(std::move(content));
  return generated(std::move(name), size,
                   [held](uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
                     // No bounds check here: fetch_range clips the range to the file size before
                     // it calls a generator.
                     out.insert(out.end(), held->begin() + offset, held->begin() + offset + length);
                   });
}

FakeRemoteProbe& FakeRemoteProbe::generated(std::string name, uint64_t size, Generator generate) {
  listing_.push_back({name, size});
  // Adding a name again replaces the file and clears its whole_at_zero flag.
  files_.insert_or_assign(std::move(name), ByteFile{size, std::move(generate), false});
  return *this;
}

FakeRemoteProbe& FakeRemoteProbe::prefixed(std::string name, uint64_t size,
                                           std::vector<uint8_t> prefix, uint8_t fill) {
  auto head = std::make_shared<std::vector<uint8_t>>(std::move(prefix));
  return generated(std::move(name), size,
                   [head, fill](uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
                     uint64_t from_head = 0;
                     if (offset < head->size()) {
                       // With a 4-byte prefix, offset 2 and length 5, from_head is min(5, 2) = 2,
                       // and the resize below adds the other 3 bytes as fill. An offset at or past
                       // the prefix yields fill alone.
                       from_head = std::min<uint64_t>(length, head->size() - offset);
                       out.insert(out.end(), head->begin() + offset,
                                  head->begin() + offset + from_head);
                     }
                     out.resize(out.size() + (length - from_head), fill);
                   });
}

FakeRemoteProbe& FakeRemoteProbe::whole_file_at_zero(std::string name) {
  auto it = files_.find(name);
  // The file must have been added before; an unknown name is ignored.
  if (it != files_.end()) it->second.whole_at_zero = true;
  return *this;
}

FakeRemoteProbe& FakeRemoteProbe::fail_listing(VantorelError error) {
  // The error stays set, so every later listing of this repository fails with it.
  listing_error_.emplace(std::move(error));
  return *this;
}

FakeRemoteProbe& FakeRemoteProbe::fail_text(std::string name, VantorelError error) {
  text_errors_.insert_or_assign(std::move(name), std::move(error));
  return *this;
}

FakeRemoteProbe& FakeRemoteProbe::fail_range_at(std::string name, uint64_t offset,
                                                VantorelError error) {
  // Keyed by the exact start offset, whatever the length: a range that starts earlier and runs
  // across this offset is still served.
  range_errors_.insert_or_assign({std::move(name), offset}, std::move(error));
  return *this;
}

std::vector<std::pair<uint64_t, uint64_t>> FakeRemoteProbe::ranges_of(std::string_view name) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const ProbeCall& c : calls_) {
    if (c.kind == ProbeCall::Kind::FetchRange && c.path == name)
      out.emplace_back(c.offset, c.length);
  }
  return out;
}

std::optional<VantorelError> FakeRemoteProbe::wrong_repo(std::string_view repo_id) const {
  if (repo_id == repo_) return std::nullopt;
  return VantorelError(VantorelError::ModelNotFound{std::string(repo_id)});
}

common::Result<std::vector<RemoteFileEntry>, VantorelError> FakeRemoteProbe::list_files(
    std::string_view repo_id, const std::optional<std::string>& token) {
  // Recorded before any check, so failed calls show up in calls() too.
  calls_.push_back(ProbeCall::list(std::string(repo_id), token));
  if (auto e = wrong_repo(repo_id)) return common::err(std::move(*e));
  if (listing_error_) return common::err(*listing_error_);
  return listing_;
}

common::Result<std::optional<std::string>, VantorelError> FakeRemoteProbe::fetch_text(
    std::string_view repo_id, std::string_view path, const std::optional<std::string>& token) {
  calls_.push_back(ProbeCall::text(std::string(repo_id), std::string(path), token));
  if (auto e = wrong_repo(repo_id)) return common::err(std::move(*e));
  if (auto it = text_errors_.find(path); it != text_errors_.end()) return common::err(it->second);
  auto it = texts_.find(path);
  // A missing text is a success holding no value, unlike a missing file in fetch_range, which is
  // an error.
  if (it == texts_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

common::Result<cartridge::RangeBytes, VantorelError> FakeRemoteProbe::fetch_range(
    std::string_view repo_id, std::string_view path, uint64_t offset, uint64_t length,
    const std::optional<std::string>& token) {
  calls_.push_back(
      ProbeCall::range(std::string(repo_id), std::string(path), offset, length, token));
  if (auto e = wrong_repo(repo_id)) return common::err(std::move(*e));
  if (auto it = range_errors_.find({std::string(path), offset}); it != range_errors_.end()) {
    return common::err(it->second);
  }
  auto it = files_.find(path);
  if (it == files_.end()) {
    return common::err(VantorelError::RepositoryError{"no such file: " + std::string(path)});
  }
  const ByteFile& file = it->second;
  // Comparing first keeps the unsigned subtraction from wrapping, and taking the minimum before
  // adding keeps a huge length from overflowing. For size 100, offset 90 and length 20 give end
  // 100; offset 120 gives end 120, an empty answer.
  uint64_t end = offset >= file.size ? offset : offset + std::min(length, file.size - offset);
  // Here the requested length no longer counts: 20 bytes asked at offset 0 of a 100-byte file
  // return all 100.
  if (file.whole_at_zero && offset == 0) end = file.size;
  auto out = std::make_shared<std::vector<uint8_t>>();
  if (end > offset) file.generate(offset, end - offset, *out);
  // Counts the bytes really answered, not those asked for; the error returns above leave it
  // unchanged.
  bytes_served_ += end - offset;
  return cartridge::RangeBytes(std::move(out));
}

}  // namespace test_support
