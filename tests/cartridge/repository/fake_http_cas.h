// A remote CAS on a local test server, answering from a local-directory CAS.
//
// Reconstruction queries (version 2, GET /v2/reconstructions/<file hash>, the
// file range in an optional Range header) are answered with the local CAS's
// terms, each vorb's fetch URL pointing at /vorbs/<vorb hash> on the same
// server, which serves the vorb's bytes by range. A test makes the service
// misbehave through the faults, which change every answer of their route
// before it is sent, and lets it recover by clearing them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/http_test_server.h"
#include "vek/api/cas_types.h"
#include "vek/simulation/local_client.h"

namespace cartridge::fake_http_cas {

struct CasFaults {
  using Fault = std::function<void(test_support::Reply&)>;

  void set(Fault reconstruction, Fault vorb) {
    std::lock_guard lock(mu);
    reconstruction_ = std::move(reconstruction);
    vorb_ = std::move(vorb);
  }
  void clear() { set(nullptr, nullptr); }
  void apply_to_reconstruction(test_support::Reply& r) {
    std::lock_guard lock(mu);
    if (reconstruction_) reconstruction_(r);
  }
  void apply_to_vorb(test_support::Reply& r) {
    std::lock_guard lock(mu);
    if (vorb_) vorb_(r);
  }

 private:
  std::mutex mu;
  Fault reconstruction_;
  Fault vorb_;
};

// "bytes=a-b" as the file range [a, b + 1); none for anything else.
inline std::optional<vek::api::FileRange> requested_file_range(
    const std::optional<std::string>& h) {
  if (!h || h->rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = h->substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == spec.size()) return std::nullopt;
  return vek::api::FileRange{std::stoull(spec.substr(0, dash)),
                             std::stoull(spec.substr(dash + 1)) + 1};
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves `local` on `server` (see the header comment) until the server stops.
inline void serve(test_support::HttpTestServer& server,
                  std::shared_ptr<vek::simulation::LocalClient> local,
                  std::shared_ptr<CasFaults> faults) {
  using test_support::RecordedRequest;
  using test_support::Reply;
  const std::string base = server.base_url();
  server.route_prefix("GET", "/v2/reconstructions/", [=](const RecordedRequest& req) {
    auto hash = vek::core::DataHash::from_hex(req.path.substr(req.path.rfind('/') + 1));
    if (!hash.ok()) return Reply::with_status(400, "bad hash");
    auto answer = local->get_reconstruction(*hash, requested_file_range(req.header("range")));
    if (!answer.ok()) return Reply::with_status(500, answer.error().to_string());
    if (!answer->has_value()) return Reply::with_status(416);
    vek::api::QueryReconstructionResponseV2 v2 = std::move(**answer);
    for (auto& [vorb, fetches] : v2.vorbs) {
      for (vek::api::VorbMultiRangeFetch& f : fetches) f.url = base + "/vorbs/" + vorb.hex();
    }
    nlohmann::ordered_json doc;
    to_json(doc, v2);
    Reply r = Reply::with_status(200, doc.dump());
    r.header("Content-Type", "application/json");
    faults->apply_to_reconstruction(r);
    return r;
  });
  server.route_prefix("GET", "/vorbs/", [=](const RecordedRequest& req) {
    auto hash = vek::core::DataHash::from_hex(req.path.substr(req.path.rfind('/') + 1));
    if (!hash.ok()) return Reply::with_status(400, "bad hash");
    Reply r = Reply::with_status(200, file_bytes(local->vorb_path(*hash)));
    r.serve_ranges = true;
    faults->apply_to_vorb(r);
    return r;
  });
}

}  // namespace cartridge::fake_http_cas
