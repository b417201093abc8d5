// Family, task and chat template of a GGUF repository, read from the
// key-value header of its first weight file.
//
// The header is fetched in growing byte ranges from the start of the file:
// 2 MiB at offset 0, then at most 8 MiB at a time, each range starting where
// the bytes so far end, until the header parses completely, both
// "general.architecture" and "tokenizer.chat_template" are known, or a range
// comes back short (the end of the file). At most GGUF_PROBE_MAX_BYTES are
// accumulated; a header that still hides a key at that size is refused. Each
// pass parses the accumulated bytes from offset 0, so the reader keeps no
// state; the bytes live only during the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/base/log_sink.h"
#include "cartridge/model/error.h"
#include "cartridge/model/remote_file_entry.h"
#include "cartridge/refine/family_task_template.h"
#include "cartridge/refine/remote_probe.h"
#include "common/result.h"

namespace cartridge {

inline constexpr uint64_t kGgufProbeInitialWindow = 2 * 1024 * 1024;  // the first range
inline constexpr uint64_t kGgufProbeGrowthStep = 8 * 1024 * 1024;     // the most of each later one
inline constexpr uint64_t GGUF_PROBE_MAX_BYTES = 512 * 1024 * 1024;   // the most accumulated

// Probes the first non-projector ".gguf" of `files` (the list refinement works
// on) of repository `model`. Without one, writes a "warn" line and leaves all
// three axes absent without any fetch. The family comes from the header's
// architecture, the task from the family and whether `files` holds a
// projector, the template shape from the header's chat template. Fails with
// the probe's error unchanged, or RepositoryError when the header does not
// parse or exceeds the cap. Writes its progress as "debug" lines to `log`.
common::Result<FamilyTaskTemplate, VantorelError> detect_gguf_family_task_template(
    RemoteProbe& probe, std::string_view model, const std::vector<RemoteFileEntry>& files,
    const std::optional<std::string>& token, LogSink& log);

}  // namespace cartridge
