/*
 * Picks one weight file, reads its header piece by piece and turns two header texts into family,
 * task and template shape. Each pass appends the fetched range to a borrowed view and parses that
 * view again from the start, so the results of the last pass replace those before it. The mapping
 * at the end runs on whatever was found, which may be neither key when the file ends early. The
 * task also depends on whether a projector stands in the same list.
 */
#include "cartridge/refine/gguf_probe.h"

#include <algorithm>
#include <utility>

#include "cartridge/model/gguf_file_names.h"
#include "cartridge/model/progress.h"
#include "cartridge/refine/chat_template_detect.h"
#include "cartridge/refine/family_detect.h"
#include "cartridge/refine/gguf_reader.h"
#include "cartridge/refine/pieced_bytes.h"
#include "cartridge/refine/task_detect.h"

namespace cartridge {
namespace {

constexpr std::string_view kWho = "detect_gguf_family_task_template: ";

const char* presence(const std::optional<std::string>& v) { return v ? "present" : "absent"; }

}  // namespace

common::Result<FamilyTaskTemplate, VantorelError> detect_gguf_family_task_template(
    RemoteProbe& probe, std::string_view model, const std::vector<RemoteFileEntry>& files,
    const std::optional<std::string>& token, LogSink& log) {
  // The order of the list decides which file is probed when several qualify; the others are not
  // read.
  auto probe_file = std::find_if(files.begin(), files.end(), [](const RemoteFileEntry& f) {
    return f.name.ends_with(".gguf") && !is_mmproj_filename(f.name);
  });
  if (probe_file == files.end()) {
    log.log("warn", std::string(kWho) + std::string(model) +
                        " has no non-mmproj .gguf — cannot pin family/task/chat-template");
    return FamilyTaskTemplate{};
  }
  const std::string& path = probe_file->name;

  // The ranges as they came, each held as the probe answered it (shared with
  // whoever read the same range at the same time), and read as one run.
  std::vector<RangeBytes> ranges;
  // Holds spans into the vectors that `ranges` keeps alive. Growing `ranges` moves the shared
  // pointers but not the bytes they point to, so the spans stay valid through the loop.
  PiecedBytes buffer;
  uint64_t window = kGgufProbeInitialWindow;
  std::optional<std::string> arch;
  std::optional<std::string> chat_template;
  for (;;) {
    const uint64_t offset = buffer.size();
    log.log("debug", std::string(kWho) + "probing " + path + " (window " + format_bytes(window) +
                         " starting at " + format_bytes(offset) + ")");
    auto fetched = probe.fetch_range(model, path, offset, window, token);
    if (!fetched.ok()) return common::err(std::move(fetched).error());
    // A null answer counts as zero bytes. If the very first range is empty, the parser's header
    // error ends the call; on a later pass it reads as the end of the file.
    const uint64_t got = *fetched ? (*fetched)->size() : 0;
    if (got > 0) {
      ranges.push_back(std::move(*fetched));
      buffer.append(*ranges.back());
    }

    auto outcome = parse_gguf_kvs(buffer);
    if (!outcome.ok()) {
      return common::err(VantorelError::RepositoryError{"GGUF metadata block of " + path + " (" +
                                                        std::string(model) +
                                                        ") failed to parse: " + outcome.error()});
    }
    // Read before the completeness check, so a truncated parse also hands over the keys it
    // reached.
    arch = outcome->kvs.get_string("general.architecture");
    chat_template = outcome->kvs.get_string("tokenizer.chat_template");
    if (outcome->complete()) break;

    const std::string records = std::to_string(outcome->records_read);
    if (arch && chat_template) {
      log.log("debug", std::string(kWho) +
                           "required keys found at buffer=" + format_bytes(buffer.size()) + " (" +
                           records + " KVs parsed); skipping the remainder");
      break;
    }
    // The parse is still truncated here, but no more bytes will come, so a missing key leaves its
    // axis absent instead of failing the call.
    if (got < window) {
      log.log("debug", std::string(kWho) + "EOF reached at " + format_bytes(buffer.size()) +
                           "; returning partial KV set (" + records + " KVs)");
      break;
    }
    if (buffer.size() >= GGUF_PROBE_MAX_BYTES) {
      return common::err(VantorelError::RepositoryError{
          "GGUF metadata block of " + path + " (" + std::string(model) + ") exceeds the " +
          format_bytes(GGUF_PROBE_MAX_BYTES) +
          " probe cap without revealing both `general.architecture` and "
          "`tokenizer.chat_template`. Parsed " +
          records + " KVs at the cap; arch=" + presence(arch) +
          ", chat_template=" + presence(chat_template) +
          ". The file's KV section is larger than the probe is willing to read; raise "
          "GGUF_PROBE_MAX_BYTES if this is a legitimate model."});
    }
    // The cap check above guarantees that at least one byte remains, so the window cannot be 0 and
    // the subtraction cannot wrap. With full ranges the total goes 2, 10, 18 and so on to 506 MiB,
    // and the last window is 6 MiB, ending exactly at the 512 MiB cap.
    window = std::min(GGUF_PROBE_MAX_BYTES - buffer.size(), kGgufProbeGrowthStep);
  }
  log.log("debug", std::string(kWho) + "general.architecture=" + debug_text(arch) +
                       " chat_template=" + presence(chat_template));

  const bool with_mmproj = std::any_of(files.begin(), files.end(), [](const RemoteFileEntry& f) {
    return is_mmproj_filename(f.name);
  });
  FamilyTaskTemplate out;
  if (arch) out.family = family_from_gguf_architecture(*arch, path);
  // Runs even when the family is absent, so the task function must accept an empty family.
  out.model_task = gguf_model_task(out.family, with_mmproj, model);
  if (chat_template) out.chat_template = classify_chat_template_value(*chat_template);
  return out;
}

}  // namespace cartridge
