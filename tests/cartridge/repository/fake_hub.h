// A fake model hub on a local test server, and a fixture around it for the
// repository operations that read model information, resolve files and
// download them.
//
// A published model answers its information document at /api/models/<id>,
// its configuration at /<id>/resolve/main/config.json (404 unless given) and
// each file at /<id>/resolve/<sha>/<name>, serving byte ranges, with an
// "x-vek-hash" header for files marked as Vek files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cartridge/model/model_spec.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/repository/vo_cache/ttl_single_flight.h"
#include "common/sha256.h"
#include "support/http_test_server.h"
#include "support/recording_frame_sender.h"
#include "support/scoped_env.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "urn/media_urn.h"

namespace cartridge::fake_hub {

struct HubFile {
  std::string name;
  std::string body;
  bool listed_size = true;  // false: the listing gives no size
  bool listed_sha = true;   // false: no large-file record
  std::optional<std::string> vek_hash = std::nullopt;
  // Listed instead of the body's real digest.
  std::optional<std::string> listed_sha256 = std::nullopt;
};

struct HubModel {
  std::string id = "o/m";
  std::optional<std::string> sha = "rev1";
  std::optional<std::vector<HubFile>> files;   // none: no "siblings" member
  std::optional<std::string> info_model_type;  // "config": {"model_type": ...}
  std::optional<std::string> config_json;      // none: config.json answers 404
};

inline std::string info_document(const HubModel& m) {
  nlohmann::ordered_json doc;
  doc["modelId"] = m.id;
  if (m.sha) doc["sha"] = *m.sha;
  if (m.info_model_type) doc["config"] = {{"model_type", *m.info_model_type}};
  if (m.files) {
    nlohmann::ordered_json siblings = nlohmann::ordered_json::array();
    for (const HubFile& f : *m.files) {
      nlohmann::ordered_json s;
      s["rfilename"] = f.name;
      if (f.listed_size) s["size"] = f.body.size();
      if (f.listed_sha) {
        s["lfs"] = {{"sha256", f.listed_sha256.value_or(common::sha256_hex(f.body))}};
      }
      siblings.push_back(std::move(s));
    }
    doc["siblings"] = std::move(siblings);
  }
  return doc.dump();
}

// Serves `m` on `server`, replacing whatever it served for the same paths.
inline void publish(test_support::HttpTestServer& server, const HubModel& m) {
  using test_support::Reply;
  server.route("GET", "/api/models/" + m.id,
               [doc = info_document(m)](const auto&) { return Reply::with_status(200, doc); });
  server.route("GET", "/" + m.id + "/resolve/main/config.json", [cfg = m.config_json](const auto&) {
    return cfg ? Reply::with_status(200, *cfg) : Reply::with_status(404);
  });
  if (!m.files) return;
  for (const HubFile& f : *m.files) {
    server.route("GET", "/" + m.id + "/resolve/" + m.sha.value_or("main") + "/" + f.name,
                 [f](const auto&) {
                   Reply r = Reply::with_status(200, f.body);
                   r.serve_ranges = true;
                   if (f.vek_hash) r.header("X-Vek-Hash", *f.vek_hash);
                   return r;
                 });
  }
}

// No access token: the hub is asked as an anonymous user.
inline const std::optional<std::string> kNoToken;

// Read caches of the test's own, so that no test sees another's answers.
struct OwnCaches {
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1000);
  TtlSingleFlight<int>::Clock clock() const {
    return
        [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*s)); };
  }
  TtlSingleFlight<VoModelInfo> info{kRozCacheTtl, clock()};
  TtlSingleFlight<std::optional<std::string>> config_type{kRozCacheTtl, clock()};
  TtlSingleFlight<std::optional<std::string>> text{kRozCacheTtl, clock()};
  TtlSingleFlight<uint64_t> size{kRozCacheTtl, clock()};
  SingleFlight<RangeBytes> ranges;
  RozCaches caches() { return {&info, &config_type, &text, &size, &ranges}; }
};

// A file as the hub's model info lists it.
inline VoModelFile sibling(std::string name, std::optional<uint64_t> size = std::nullopt,
                           std::optional<VoLfsInfo> lfs = std::nullopt,
                           std::optional<std::string> blob = std::nullopt) {
  VoModelFile f;
  f.rfilename = std::move(name);
  f.size = size;
  f.lfs = std::move(lfs);
  f.blob_id = std::move(blob);
  return f;
}

inline ModelSpec spec(std::string_view text) {
  auto parsed = ModelSpec::from_string(text);
  if (!parsed.ok()) ADD_FAILURE() << "test spec does not parse: " << text;
  return std::move(parsed).value();
}

inline urn::MediaUrn pattern(std::string_view text) {
  auto urn = urn::MediaUrn::from_string(text);
  if (!urn.ok()) ADD_FAILURE() << "test URN does not parse: " << text;
  return std::move(urn).value();
}

// The identity a download records in a published folder's sidecar: a settled
// GGUF variant of `canonical_spec` (a placeholder identity names no model, and
// the store treats a folder recording one as not its model).
inline RefinedModelSpec published_identity(std::string canonical_spec) {
  RefinedModelSpec r = RefinedModelSpec::unrefined(std::move(canonical_spec));
  r.narrowed_urn = "media:enc=utf-8;gguf;model-spec;q4-k-m";
  r.backend = "gguf";
  r.status = "ok";
  r.status_reason = "";
  return r;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class HubTest : public ::testing::Test {
 protected:
  using Sender = trevik::cartridge_runtime::testing::RecordingFrameSender;

  std::shared_ptr<trevik::LivePolicy> live = std::make_shared<trevik::LivePolicy>();
  test_support::HttpTestServer server;
  OwnCaches own;
  std::shared_ptr<Sender> frames = std::make_shared<Sender>();
  trevik::cartridge_runtime::OutputStream out{
      frames, "out", "media:", trevik::MessageId::uint(1), std::nullopt, 1024};
  std::vector<std::string> retry_lines;

  void SetUp() override { live->set(trevik::NetworkPolicy::Full); }

  // A client of the fake hub, or of the hub at `base`.
  std::unique_ptr<VezivirOrurRepository> make(std::optional<std::string> base = std::nullopt) {
    test_support::ScopedEnv endpoint("VO_ENDPOINT", base.value_or(server.base_url()));
    net_retry::RetryHooks hooks{[](std::chrono::milliseconds, std::stop_token) { return true; },
                                [](uint64_t max) { return max; },
                                [this](std::string_view line) { retry_lines.emplace_back(line); }};
    auto repo = std::make_unique<VezivirOrurRepository>(
        VezivirOrurRepository::create(trevik::NetworkAccess(live), hooks));
    repo->use_caches(own.caches());
    return repo;
  }

  void publish(const HubModel& m) { fake_hub::publish(server, m); }

  // The messages of the LOG frames sent on `out` at `level`.
  std::vector<std::string> logged(std::string_view level) const {
    std::vector<std::string> msgs;
    for (const auto& f : frames->of_type(trevik::FrameType::Log)) {
      const auto* l = f.meta_value("level");
      const auto* m = f.meta_value("message");
      if (!l || !m || !l->as_text() || !m->as_text()) continue;
      if (*l->as_text() == level) msgs.push_back(*m->as_text());
    }
    return msgs;
  }

  // Requests whose path starts with `prefix`.
  size_t requests_under(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& r : server.requests()) {
      if (std::string_view(r.path).starts_with(prefix)) ++n;
    }
    return n;
  }
};

}  // namespace cartridge::fake_hub
