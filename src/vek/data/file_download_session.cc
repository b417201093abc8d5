/*
 * Downloads files through one client chosen from the endpoint, and reports the group's progress as
 * telemetry. A background download waits for a permit, registers a progress item, sets up a
 * reconstructor and writes the destination file. All downloads of a session share its context,
 * client and group progress, and the heartbeat reads the same progress. The `finalized_` flag ties
 * the end together: finalizing sets it and sends the summary, later background downloads are
 * refused, and a session destroyed without it sends an abandoned summary instead.
 */
#include "vek/data/file_download_session.h"

#include <limits>
#include <string>
#include <utility>

#include "vek/client/remote_client.h"
#include "vek/data/api_client_failure.h"
#include "vek/runtime/error_printer.h"
#include "vek/simulation/local_client.h"
#include "vek/simulation/memory_client.h"

namespace vek::data {
namespace {

constexpr std::string_view kMemoryEndpoint = "memory://";

DataError finalized_error() {
  return DataError(DataError::InvalidOperation{std::string(kSessionFinalizedText)});
}

// The client named by the endpoint's form; the local test comes first.
common::Result<std::shared_ptr<api::Client>, DataError> create_remote_client(
    const TranslatorConfig& config, const std::string& session_id) {
  const SessionContext& session = config.session;
  // A local path `/data` puts the store at `/data/vek/vorbs`. Neither this client nor the memory
  // client uses `session_id`, which goes only to the remote one.
  if (std::optional<std::string> local = session.local_path(*config.context.config)) {
    auto made = simulation::LocalClient::create(std::filesystem::path(*local) / "vek" / "vorbs",
                                                config.context);
    if (!made.ok()) return common::err(DataError(client_failure(std::move(made).error())));
    return std::shared_ptr<api::Client>(std::move(made).value());
  }
  if (session.endpoint == kMemoryEndpoint) {
    auto made = simulation::MemoryClient::create(config.context);
    if (!made.ok()) return common::err(DataError(client_failure(std::move(made).error())));
    return std::shared_ptr<api::Client>(std::move(made).value());
  }
  auto made = client::RemoteClient::create(config.context, session.endpoint, session.auth,
                                           session_id, false, session.custom_headers);
  if (!made.ok()) return common::err(DataError(client_failure(std::move(made).error())));
  return std::shared_ptr<api::Client>(std::move(made).value());
}

// The destination's bytes as text, invalid UTF-8 replaced.
std::string item_name(const std::filesystem::path& dest) {
  const std::string& raw = dest.native();
  std::string out;
  size_t i = 0;
  // False past the end of the string, so a sequence cut short counts as invalid and is never read
  // beyond the buffer.
  auto cont = [&](size_t k) {
    return k < raw.size() && (static_cast<unsigned char>(raw[k]) & 0xC0) == 0x80;
  };
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The length promised by the lead byte, or 0 if it cannot lead. C0 and C1 could only begin
    // overlong forms, and F5 and above would pass U+10FFFF. For the bytes C3 A9, C3 gives 2, A9
    // continues it, and both are copied.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                        : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool valid = len > 0;
    for (size_t k = 1; valid && k < len; ++k) valid = cont(i + k);
    if (valid && len == 3) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      // After E0 a second byte below A0 is an overlong form; after ED one from A0 up is a
      // surrogate, which UTF-8 does not allow.
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    } else if (valid && len == 4) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      // After F0 a second byte below 90 is overlong; after F4 one from 90 up lies beyond U+10FFFF.
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (valid) {
      out.append(raw, i, len);
      i += len;
    } else {
      // U+FFFD stands for the bad byte together with the continuation bytes after it: `a FF 80 b`
      // becomes `a`, one mark, `b`.
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < raw.size() && cont(i)) ++i;
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<FileDownloadSession> FileDownloadSession::assemble(
    runtime::VekContext context, std::shared_ptr<api::Client> client) {
  const auto& data = context.config->data;
  auto progress = GroupProgress::with_speed_config(
      data.progress_update_speed_sampling_window.to_chrono(),
      data.progress_update_speed_min_observations);
  std::shared_ptr<FileDownloadSession> session(
      new FileDownloadSession(std::move(context), std::move(client), std::move(progress)));
  // Started only once a shared pointer owns the session, since the heartbeat needs one to hold the
  // session weakly.
  start_download_heartbeat(session->context_, session, telemetry_of(*session->client_));
  return session;
}

common::Result<std::shared_ptr<FileDownloadSession>, DataError> FileDownloadSession::create(
    const TranslatorConfig& config) {
  const std::string session_id = config.session.session_id.empty()
                                     ? utils::UniqueId::next().to_string()
                                     : config.session.session_id;
  auto client = create_remote_client(config, session_id);
  if (!client.ok()) return common::err(std::move(client).error());
  return assemble(config.context, std::move(client).value());
}

std::shared_ptr<FileDownloadSession> FileDownloadSession::with_client(
    runtime::VekContext context, std::shared_ptr<api::Client> client) {
  return assemble(std::move(context), std::move(client));
}

FileDownloadSession::~FileDownloadSession() {
  // Each background task captures the session's shared pointer, so the destructor cannot run while
  // such a task still holds it.
  if (finalized_.load(std::memory_order_acquire)) return;
  GroupProgressSnapshot snapshot = progress_->report();
  emit_download_abandoned(*client_, snapshot, progress_->n_items(),
                          progress_->all_items_complete());
}

// Tested when a background download is requested. Finalizing neither waits for nor stops the
// downloads already scheduled.
common::Result<void, DataError> FileDownloadSession::check_not_finalized() const {
  if (finalized_.load(std::memory_order_acquire)) return common::err(finalized_error());
  return {};
}

common::Result<std::pair<utils::UniqueId, BackgroundDownload>, DataError>
FileDownloadSession::download_file_background(const std::shared_ptr<FileDownloadSession>& session,
                                              const VekFileInfo& info,
                                              std::filesystem::path dest) {
  if (auto open = session->check_not_finalized(); !open.ok()) {
    return common::err(std::move(open).error());
  }
  // Chosen before the task is spawned, so the caller has the id at once, while the progress item
  // appears only after a permit is acquired.
  const utils::UniqueId id = utils::UniqueId::next();
  std::stop_source stop;
  std::shared_ptr<utils::FairSemaphore> permits = session->context_.common->file_download_semaphore;
  auto handle = session->context_.runtime->spawn_blocking(
      [session, info, dest = std::move(dest), permits, id,
       token = stop.get_token()]() -> common::Result<uint64_t, DataError> {
        // Waits inside the task, not in the caller, and the stop token is passed along to the
        // wait. A refusal returns before `release` exists, so only a permit really acquired is
        // given back.
        if (auto refused = permits->acquire(1, token)) return common::err(DataError(*refused));
        struct Release {
          utils::FairSemaphore& s;
          ~Release() { s.release(1); }
        } release{*permits};
        return session->download_file_with_id(id, info, dest, token);
      });
  return std::make_pair(id, BackgroundDownload{std::move(handle), std::move(stop)});
}

common::Result<uint64_t, DataError> FileDownloadSession::download_file_with_id(
    utils::UniqueId id, const VekFileInfo& info, const std::filesystem::path& dest,
    std::stop_token stop) {
  auto updater = progress_->new_item(id, item_name(dest));
  auto reconstructor = setup_reconstructor(info, std::nullopt, std::move(updater));
  if (!reconstructor.ok()) return common::err(std::move(reconstructor).error());
  FileReconstructor rec = std::move(reconstructor).value();
  // Taken before `rec` is moved from below. The callback forwards the caller's stop to the
  // reconstructor, and runs at once if the stop was requested earlier.
  std::stop_source cancel = rec.cancellation();
  std::stop_callback forward(stop, [cancel]() mutable { cancel.request_stop(); });
  auto written = std::move(rec).reconstruct_to_file(dest, std::nullopt, true);
  if (!written.ok()) return common::err(DataError(std::move(written).error()));
  const uint64_t n = written.value();
  // Compared after the file is written, so on a mismatch the destination has already been touched.
  // An expected 100 with 90 written gives `FileSizeMismatch{100, 90}`; without a known size
  // nothing is compared.
  if (info.file_size && *info.file_size != n) {
    return common::err(DataError(DataError::FileSizeMismatch{*info.file_size, n}));
  }
  return n;
}

common::Result<FileReconstructor, DataError> FileDownloadSession::setup_reconstructor(
    const VekFileInfo& info, std::optional<api::FileRange> range,
    std::shared_ptr<ItemProgressUpdater> updater) const {
  auto hash = error_printer::log_error(core::DataHash::from_hex(info.hash),
                                       "Error parsing hash value for file info");
  if (!hash.ok()) return common::err(DataError(std::move(hash).error()));
  FileReconstructor rec(context_, client_, hash.value());
  if (range) {
    rec.set_byte_range(*range);
    // An end of the maximum value marks an open range whose length is unknown, so no size is set.
    // A range from 100 to 300 sets 200.
    if (range->end != std::numeric_limits<uint64_t>::max() && updater) {
      updater->update_item_size(range->end - range->start, true);
    }
  } else if (info.file_size && updater) {
    updater->update_item_size(*info.file_size, true);
  }
  // Moved last, because the size updates above still use it.
  if (updater) rec.set_progress_updater(std::move(updater));
  return rec;
}

common::Result<void, DataError> FileDownloadSession::finalize() {
  return finalize_with(Outcome::kOk, "none");
}

common::Result<void, DataError> FileDownloadSession::finalize_with(Outcome outcome,
                                                                   std::string error_class) {
  // The exchange lets exactly one of several concurrent callers through; the others get the error.
  // Setting the flag also keeps the destructor from sending a second summary.
  if (finalized_.exchange(true, std::memory_order_acq_rel)) return common::err(finalized_error());
  emit_terminal(outcome, std::move(error_class));
  return {};
}

// The counterpart of `emit_download_abandoned` for a finalized session, with the outcome and error
// class given by the caller.
void FileDownloadSession::emit_terminal(Outcome outcome, std::string error_class) {
  GroupProgressSnapshot snapshot = progress_->report();
  const uint64_t n_items = progress_->n_items();
  std::shared_ptr<client::TransferTelemetry> telemetry = telemetry_of(*client_);
  if (!telemetry) return;
  telemetry->emit_terminal(kDownloadSummaryEvent,
                           download_metrics(*telemetry, snapshot, n_items, outcome,
                                            std::move(error_class)));
}

}  // namespace vek::data
