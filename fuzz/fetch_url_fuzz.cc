// Fuzzes the readers of the simulated backends' fetch URLs and the file-record walk of the
// dedup database. Besides memory faults it checks their promises: every refusal is
// InvalidArguments (URLs) or FormatError (shards); a base64 text that decodes encodes back to
// itself; a version-2 URL that parses, written again, parses to the same hash and ranges; and
// every listed file record starts inside the shard bytes, in increasing order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vek/simulation/base64_url.h"
#include "vek/simulation/dedup_db.h"
#include "vek/simulation/fetch_url.h"
#include "vek/simulation/local_client.h"
#include "vek/simulation/memory_client.h"

using vek::api::ClientError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace sim = vek::simulation;

  if (auto decoded = sim::base64_url_decode(text)) {
    if (sim::base64_url_encode(*decoded) != text) std::abort();
  }

  auto v2 = sim::parse_v2_fetch_url(text);
  if (!v2.ok()) {
    if (!v2.error().is<ClientError::InvalidArguments>()) std::abort();
  } else {
    std::vector<vek::api::VorbRangeDescriptor> descriptors;
    for (const auto& [start, end] : v2->ranges) {
      descriptors.push_back({vek::api::ChunkRange{0, 0}, vek::api::HttpRange{start, end}});
    }
    auto again = sim::parse_v2_fetch_url(sim::generate_v2_fetch_url(v2->vorb_hash, descriptors,
                                                                    v2->issued));
    if (!again.ok() || again->vorb_hash != v2->vorb_hash || again->ranges != v2->ranges) {
      std::abort();
    }
  }

  auto local = sim::local_client::parse_fetch_url(text);
  if (!local.ok() && !local.error().is<ClientError::InvalidArguments>()) std::abort();
  auto memory = sim::memory_client::parse_fetch_url(text);
  if (!memory.ok() && !memory.error().is<ClientError::InvalidArguments>()) std::abort();

  auto records = sim::list_shard_file_records(std::span(data, size));
  if (!records.ok()) {
    if (!records.error().is<ClientError::FormatError>()) std::abort();
  } else {
    uint64_t last = 0;
    for (const auto& r : *records) {
      if (r.offset < 48 || r.offset >= size || r.offset < last) std::abort();
      last = r.offset + 1;
    }
  }
  return 0;
}
