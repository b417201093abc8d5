/*
 * Serves uploads and downloads out of a directory tree, with a database that leads from a file or
 * chunk hash to the shard that describes it. An uploaded shard is parsed, written again, stored
 * under the hash of its new bytes, registered with the shard manager and then recorded in the
 * database. Downloads go the other way: the file record names vorbs, their footers give byte
 * ranges, and the URLs made from those ranges come back to get_file_term_data, which reads the
 * vorb file. Database entries are written after the files they point to, and that order has to
 * stay.
 */
#include "vek/simulation/local_client.h"

#include <fmt/format.h>

#include "vek/api/shard_upload_event.h"
#include "vek/core/file_reader.h"
#include "vek/core/log.h"
#include "vek/core/shard_file.h"
#include "vek/core/shard_names.h"
#include "vek/core/streaming_shard.h"
#include "vek/runtime/file_utils/safe_file_creator.h"
#include "vek/simulation/backend_support.h"
#include "vek/simulation/chunk_window_builder.h"
#include "vek/simulation/fetch_url.h"
#include "vek/simulation/simulated_answers.h"

namespace vek::simulation {

namespace fs = std::filesystem;
using api::ClientError;
using api::ClientResult;

namespace {

// Creates the directory with its missing parents when its metadata cannot be read.
ClientResult<void> ensure_directory(const fs::path& dir) {
  // The error code overloads keep a missing or unreadable path from throwing. The code is cleared
  // before the second call, so that what is tested afterwards comes from create_directories alone.
  // A directory made by someone else between the two calls is no error.
  std::error_code ec;
  if (auto st = fs::status(dir, ec); !ec && fs::exists(st)) return {};
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) return common::err(io_error(core::IoError::from_errno(ec.value())));
  return {};
}

core::IoResult<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  auto reader = core::FileReader::open(path);
  if (!reader.ok()) return common::err(std::move(reader).error());
  // Seeking to the end yields the length. The seek back to 0 is needed because both calls move the
  // same position: without it the read below would start at the end of the file and find nothing.
  auto size = (*reader)->seek(core::SeekFrom::end(0));
  if (!size.ok()) return common::err(std::move(size).error());
  if (auto s = (*reader)->seek(core::SeekFrom::start(0)); !s.ok()) {
    return common::err(std::move(s).error());
  }
  std::vector<std::uint8_t> bytes(*size);
  // The buffer has the length measured above, so a file that shrinks in between ends in an error
  // instead of a partly filled result.
  if (auto r = core::read_exact(**reader, bytes); !r.ok()) return common::err(std::move(r).error());
  return bytes;
}

// Appends to the last path component without a separator and keeps the present extension: "x.mdb"
// with ".tagset" gives "x.mdb.tagset". The / operator would make a child path, and
// replace_extension would lose ".mdb".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Writes the tag set beside an uploaded object; a failure only costs the stamp.
void stamp_last_upload(const fs::path& tag_path) {
  auto written = LocalClient::write_tag_set_file(tag_path, last_upload_tag_set_now());
  if (!written.ok()) {
    core::vek_logger()->warn("failed to stamp last-upload tag at {}: {}", tag_path.string(),
                             written.error().to_string());
  }
}

}  // namespace

namespace local_client {

std::string generate_fetch_url(const fs::path& vorb_file, const MergedRange& range,
                               Instant issued) {
  return format_v1_fetch_url(vorb_file.string(), range.byte_start, range.byte_end, issued);
}

ClientResult<V1FetchUrl> parse_fetch_url(std::string_view text) {
  auto fields = split_v1_fetch_url(text);
  // Only the shape of the text is tested here, not whether the path exists. A failure is an
  // ordinary outcome: get_file_term_data takes it as the sign to try version 2.
  if (!fields) return common::err(ClientError(ClientError::InvalidArguments{}));
  return V1FetchUrl{std::string(fields->location), fields->start, fields->end, fields->issued};
}

}  // namespace local_client

ClientResult<std::shared_ptr<LocalClient>> LocalClient::create(const fs::path& path,
                                                               const runtime::VekContext& context,
                                                               const SimulationSettings& settings) {
  // An absolute base keeps all derived paths valid when the process later changes its working
  // directory.
  auto absolute = core::make_absolute(path);
  if (!absolute.ok()) return common::err(io_error(std::move(absolute).error()));
  fs::path base = *absolute;
  if (auto r = ensure_directory(base); !r.ok()) return common::err(std::move(r).error());
  std::error_code ec;
  // This has to follow ensure_directory, because canonical fails for a path that does not exist.
  // With links and dots resolved, different spellings of one directory lead to the same database
  // path. When it fails, the absolute path stays in use.
  if (fs::path canonical = fs::canonical(base, ec); !ec) base = canonical;
  for (const char* sub : {"shards", "vorbs"}) {
    if (auto r = ensure_directory(base / sub); !r.ok()) return common::err(std::move(r).error());
  }

  // The constructor is private, so std::make_shared cannot reach it. The object is filled in step
  // by step, and it is returned once all steps have succeeded.
  std::shared_ptr<LocalClient> client(new LocalClient());
  client->base_dir_ = base;
  client->db_path_ = base / kDedupDbFileName;
  client->vorb_dir_ = base / "vorbs";
  client->shard_dir_ = base / "shards";

  auto db = get_or_open_db(client->db_path_);
  if (!db.ok()) {
    return common::err(ClientError::other(
        fmt::format("Failed to open global dedup database at {}: {}",
                    core::quoted_path(client->db_path_), db.error().to_string())));
  }
  // From here on the client owns the handle; dropping it on a failure below releases it.
  client->db_ = std::move(*db);
  if (auto r = client->db_->prepare_tables(); !r.ok()) {
    return common::err(map_db_error(r.error()));
  }

  // The local CAS keeps what was uploaded: expired shards are left out, never deleted.
  // The shard file cache is the context's, shared with every other user of the context.
  auto manager =
      core::ShardFileManager::new_in_session_directory(context, client->shard_dir_, false);
  if (!manager.ok()) return common::err(ClientError(std::move(manager).error()));
  // Shards left in the directory by an earlier client are taken in before the caller gets this
  // one. A failure here fails the whole creation.
  if (auto r = (*manager)->refresh_shard_dir(0, false); !r.ok()) {
    return common::err(ClientError(std::move(r).error()));
  }
  client->shard_manager_ = std::move(*manager);

  auto controller =
      client::AdaptiveConcurrencyController::new_upload(context.config, "local_uploads");
  if (!controller.ok()) {
    return common::err(ClientError(ClientError::ConfigurationError{controller.error()}));
  }
  client->upload_controller_ = std::move(*controller);
  client->settings_ = settings;
  return client;
}

LocalClient::~LocalClient() { release_db(db_); }

// Uploads, footer reads and version 1 URLs all take the file name from here, so a change to the
// pattern makes vorbs already on disk unreachable. Version 2 URLs carry the hash, and it is turned
// into a path here when they are read back.
fs::path LocalClient::vorb_path(const core::DataHash& vorb_hash) const {
  return vorb_dir_ / ("default." + vorb_hash.hex());
}

fs::path LocalClient::gctag_shard_path(const fs::path& dir, const core::DataHash& shard_hash) {
  return with_suffix(dir / core::shard_file_name(shard_hash), ".gctag");
}

fs::path LocalClient::tag_set_shard_path(const fs::path& dir, const core::DataHash& shard_hash) {
  return with_suffix(dir / core::shard_file_name(shard_hash), ".tagset");
}

ClientResult<void> LocalClient::write_tag_set_file(const fs::path& path, const TagSet& tags) {
  auto creator = file_utils::SafeFileCreator::replace_existing(path);
  if (!creator.ok()) return common::err(io_error(creator.error()));
  // A failed write is discarded, so the half-written JSON does not take the place of the earlier
  // file. A failure of close is returned as well, since the new content cannot be counted on
  // before it succeeds.
  if (auto w = (*creator)->write_all(tag_set_json(tags)); !w.ok()) {
    (*creator)->discard();
    return common::err(io_error(w.error()));
  }
  if (auto c = (*creator)->close(); !c.ok()) return common::err(io_error(c.error()));
  return {};
}

ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
LocalClient::get_file_reconstruction_info(const core::DataHash& file_hash) {
  using Answer = std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>;
  apply_api_delay();
  auto found = get_file_info_from_table(*db_, shard_dir_, file_hash);
  if (!found.ok()) return common::err(std::move(found).error());
  // An unknown file is an empty answer and not an error. Callers have to tell three outcomes
  // apart: failure, no such file, and a record with its hash.
  if (!*found) return Answer();
  return Answer(std::pair(std::move((*found)->first), std::optional((*found)->second)));
}

ClientResult<std::optional<ReconstructionRanges>> LocalClient::compute_reconstruction_ranges(
    const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range) {
  auto found = get_file_info_from_table(*db_, shard_dir_, file_hash);
  if (!found.ok()) return common::err(std::move(found).error());
  if (!*found) return std::optional<ReconstructionRanges>();
  // The qualification is needed: the bare name would find this member function, which hides the
  // free function of the same name. The callback lets the shared computation fetch the footer of
  // each vorb it asks for from disk.
  return simulation::compute_reconstruction_ranges(
      (*found)->first, bytes_range,
      [this](const core::DataHash& h) { return vorb_footer_sync(h); });
}

std::string LocalClient::v1_fetch_url(const core::DataHash& vorb_hash, const MergedRange& range,
                                      Instant issued) const {
  return local_client::generate_fetch_url(vorb_path(vorb_hash), range, issued);
}

// Takes a URL from the provider, turns it into a file and an issue time, checks the age and then
// decodes the requested ranges from that file. The loop runs at most twice, and the simulated
// delay applies to each round. Only an expired URL leads to the second round; every other failure
// returns at once.
ClientResult<api::TermData> LocalClient::get_file_term_data(
    std::unique_ptr<api::URLProvider> url_provider, std::unique_ptr<api::ConnectionPermit> permit,
    api::ProgressCallback progress, std::optional<std::uint64_t> uncompressed_len) {
  for (int attempt = 0;; ++attempt) {
    apply_api_delay();
    auto provided = url_provider->retrieve_url();
    if (!provided.ok()) return common::err(std::move(provided).error());
    const auto& [url, ranges] = *provided;

    fs::path file;
    Instant issued;
    // Version 1 is tried first and gives the file path directly. Version 2 gives a hash that still
    // has to be mapped to a path. When neither form fits, the caller sees the version 2 error.
    if (auto v1 = local_client::parse_fetch_url(url); v1.ok()) {
      file = v1->path;
      issued = v1->issued;
    } else {
      auto v2 = parse_v2_fetch_url(url);
      if (!v2.ok()) return common::err(std::move(v2).error());
      file = vorb_path(v2->vorb_hash);
      issued = v2->issued;
    }

    // The comparison is strict: with a limit of 1000 ms an age of 1000 is accepted and 1001 is
    // expired. In the first round the provider is asked to refresh and the loop retrieves the URL
    // anew. A URL that is expired again in the second round ends the call.
    if (age_millis(issued) > settings_.url_expiration_ms) {
      if (attempt > 0) return common::err(ClientError(ClientError::PresignedUrlExpirationError{}));
      if (auto r = url_provider->refresh_url(); !r.ok()) return common::err(std::move(r).error());
      continue;
    }

    auto reader = core::FileReader::open(file);
    if (!reader.ok()) return common::err(ClientError(ClientError::VORBNotFound{core::DataHash()}));
    // The length is measured once, before decoding, and serves as the bound for every range read
    // through the callback.
    auto size = (*reader)->seek(core::SeekFrom::end(0));
    if (!size.ok()) return common::err(io_error(std::move(size).error()));

    auto decoded = decode_term_ranges(
        ranges,
        [&](const api::HttpRange& range, std::span<std::uint8_t> buf) -> ClientResult<void> {
          // Running out of file is an I/O error.
          if (range.start > *size || buf.size() > *size - range.start) {
            return common::err(io_error(core::IoError::unexpected_eof()));
          }
          // Every range seeks to its own start, so the ranges need not be adjacent or in ascending
          // order.
          if (auto s = (*reader)->seek(core::SeekFrom::start(range.start)); !s.ok()) {
            return common::err(io_error(std::move(s).error()));
          }
          if (auto r = core::read_exact(**reader, buf); !r.ok()) {
            return common::err(io_error(std::move(r).error()));
          }
          return {};
        },
        term_buffers_, uncompressed_len);
    if (!decoded.ok()) return common::err(std::move(decoded).error());
    // Progress is reported once, after everything has been decoded, with the total in all three
    // places. A failed download reports none.
    if (progress) (*progress)(decoded->total, decoded->total, decoded->total);
    return std::move(decoded->term);
  }
}

// Looks the chunk up in the database, reads the shard it names and builds the answer from its
// bytes with the configured expiry. An unknown chunk gives an empty answer, while a recorded shard
// whose file cannot be read is an I/O error. The prefix has no influence on the lookup.
ClientResult<std::optional<api::SharedBytes>> LocalClient::query_for_global_dedup_shard(
    const std::string& prefix, const core::DataHash& chunk_hash) {
  using Answer = std::optional<api::SharedBytes>;
  apply_api_delay();
  auto shard = db_->get_shard_for_chunk(chunk_hash);
  if (!shard.ok()) return common::err(map_db_error(shard.error()));
  if (!*shard) return Answer();

  auto read = read_whole_file(shard_dir_ / core::shard_file_name(**shard));
  if (!read.ok()) return common::err(io_error(std::move(read).error()));
  auto answer =
      dedup_shard_answer(api::SharedBytes(std::move(*read)), settings_.dedup_shard_expiry_s);
  if (!answer.ok()) return common::err(std::move(answer).error());
  return Answer(std::move(*answer));
}

ClientResult<void> LocalClient::upload_shard(api::SharedBytes shard,
                                             std::unique_ptr<api::ConnectionPermit> permit,
                                             api::ShardProgressCallback progress) {
  apply_api_delay();
  core::SliceReader reader(shard.span());
  auto minimal = core::MDBMinimalShard::from_reader(reader, true, true);
  if (!minimal.ok()) return common::err(ClientError(std::move(minimal).error()));

  bool with_verification = std::all_of(
      minimal->vorbs().begin(), minimal->vorbs().end(), [](const core::MDBVorbInfoView& v) {
        return (v.header().vorb_flags & core::kChunkFlagGlobalDedupEligible) != 0;
      });
  // Verification entries can only be kept when every file record has them; asking for them
  // otherwise would refuse a valid shard.
  with_verification =
      with_verification &&
      std::all_of(minimal->files().begin(), minimal->files().end(),
                  [](const core::MDBFileInfoView& f) { return f.contains_verification(); });
  std::vector<std::uint8_t> bytes;
  // The size is asked for with the same verification choice that serialize gets below; the two
  // must agree for the reservation to fit.
  bytes.reserve(minimal->serialized_size(with_verification));
  core::VecWriter writer(bytes);
  if (auto w = minimal->serialize(writer, with_verification, std::nullopt); !w.ok()) {
    return common::err(ClientError(std::move(w).error()));
  }
  // The hash is taken over the newly serialized bytes and not over the upload, so the file name
  // matches the content on disk even when the two differ.
  const core::DataHash shard_hash = core::compute_data_hash(bytes);
  const fs::path path = shard_dir_ / core::shard_file_name(shard_hash);

  auto creator = file_utils::SafeFileCreator::replace_existing(path);
  if (!creator.ok()) return common::err(io_error(creator.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = (*creator)->write_all(text); !w.ok()) {
    (*creator)->discard();  // a cut-off shard never stands under its hash
    return common::err(io_error(w.error()));
  }
  if (auto c = (*creator)->close(); !c.ok()) return common::err(io_error(c.error()));

  // The file is loaded back from its final path, through the cache the manager itself uses, and
  // must therefore be closed by now.
  auto loaded = core::MDBShardFile::load_from_file(path, *shard_manager_->shard_file_cache());
  if (!loaded.ok()) return common::err(ClientError(std::move(loaded).error()));
  if (auto r = shard_manager_->register_shards({*loaded}); !r.ok()) {
    return common::err(ClientError(std::move(r).error()));
  }
  // Recorded last among the steps that can fail. Queries go from the database to the shard file,
  // so an entry written earlier could name a file that was never completed.
  if (auto r = record_shard_in_db(*db_, shard_hash, minimal->global_dedup_eligible_chunks(), bytes);
      !r.ok()) {
    return common::err(std::move(r).error());
  }

  std::error_code ec;
  // The marker is usually absent, and the error code is ignored on purpose: the shard is already
  // stored and recorded, so the upload counts as done.
  fs::remove(gctag_shard_path(shard_dir_, shard_hash), ec);
  stamp_last_upload(tag_set_shard_path(shard_dir_, shard_hash));
  // Reports the size of the shard as uploaded, which may differ from the size of the file written.
  api::report_shard_upload_success(progress, shard.size());
  return {};
}

ClientResult<std::uint64_t> LocalClient::upload_vorb(
    const std::string& prefix, api::SerializedVorbObject vorb, api::ProgressCallback progress,
    std::unique_ptr<api::ConnectionPermit> permit) {
  apply_api_delay();
  // Bytes with a footer are stored as they are, once the footer reads and names the declared
  // hash.
  auto completed = complete_vorb(vorb);
  if (!completed.ok()) return common::err(std::move(completed).error());
  api::SharedBytes bytes = completed->bytes;
  const fs::path path = vorb_path(vorb.hash);
  auto log = core::vek_logger();
  log->info("Writing VORB {} to local path {}", vorb.hash.hex(), core::quoted_path(path));

  auto creator = file_utils::SafeFileCreator::create(path);
  if (!creator.ok()) return common::err(io_error(creator.error()));
  const std::uint64_t n = bytes.size();
  std::uint64_t written = 0;
  // The vorb is written in ten slices so that the callback sees steady progress. It is called ten
  // times on success, even for an empty vorb, and then some or all slices have length 0.
  for (std::uint64_t k = 1; k <= 10; ++k) {
    // n * k / 10 without overflow for any n.
    const std::uint64_t slice_end = n / 10 * k + n % 10 * k / 10;
    const std::string_view slice(bytes.view().substr(written, slice_end - written));
    if (auto w = (*creator)->write_all(slice); !w.ok()) {
      (*creator)->discard();  // a cut-off vorb never stands under its hash
      return common::err(io_error(w.error()));
    }
    written = slice_end;
    if (progress) (*progress)(slice.size(), written, n);
  }
  if (auto c = (*creator)->close(); !c.ok()) return common::err(io_error(c.error()));

  std::error_code ec;
  // The write bits go only after close, when the file stands under its final name. Failing to
  // remove them does not fail the upload, because the code is not looked at.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  fs::remove(with_suffix(path, ".gctag"), ec);
  stamp_last_upload(with_suffix(path, ".tagset"));
  log->info("{} successfully written with {} bytes.", core::quoted_path(path), n);
  return n;
}

ClientResult<api::FileChunkHashesResponse> LocalClient::get_file_chunk_hashes(
    const core::DataHash& file_hash, std::vector<api::FileRange> dirty_ranges) {
  apply_api_delay();
  auto found = get_file_info_from_table(*db_, shard_dir_, file_hash);
  if (!found.ok()) return common::err(std::move(found).error());
  // Unlike the reconstruction queries, which answer with an empty value, an unknown file is an
  // error here.
  if (!*found) return common::err(ClientError(ClientError::FileNotFound{file_hash}));
  // Refers into `found`, which must stay alive and unchanged until the response is built.
  const core::MDBFileInfo& file = (*found)->first;
  auto chunks =
      file_chunk_hash_sizes(file, [this](const core::DataHash& h) { return vorb_footer(h); });
  if (!chunks.ok()) return common::err(std::move(chunks).error());
  return build_file_chunk_hashes_response(file, dirty_ranges, *chunks);
}

ClientResult<core::VorbObject> LocalClient::read_footer(const core::DataHash& vorb_hash,
                                                        std::string_view missing_message,
                                                        std::size_t buffer_size) {
  const fs::path path = vorb_path(vorb_hash);
  auto reader = core::FileReader::open(path, buffer_size);
  // Whatever the reason the file did not open, the caller gets VORBNotFound, and the log line
  // carries the path. A file that opens but holds an unreadable footer takes the other route,
  // through format_or_io_error.
  if (!reader.ok()) {
    core::vek_logger()->error("{} {}", missing_message, core::quoted_path(path));
    return common::err(ClientError(ClientError::VORBNotFound{vorb_hash}));
  }
  auto footer = core::VorbObject::deserialize(**reader);
  if (!footer.ok()) return common::err(format_or_io_error(std::move(footer).error()));
  return std::move(*footer);
}

ClientResult<core::VorbObject> LocalClient::vorb_footer(const core::DataHash& vorb_hash) {
  return read_footer(vorb_hash, "Unable to find vorb in local CAS", 8192);
}

ClientResult<core::VorbObject> LocalClient::vorb_footer_sync(const core::DataHash& vorb_hash) {
  // Every reconstruction query reads the footers of its vorbs: a footer of a few thousand
  // chunks is a few hundred thousand small fields, which must not be a read call each.
  return read_footer(vorb_hash, "Unable to find file in local CAS", 64 << 10);
}

}  // namespace vek::simulation
