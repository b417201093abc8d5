// The small repository of the simulated backends' tests, loaded into a TestCasContent so the
// test CAS server serves it over HTTP: the same vorbs (uncompressed chunks, so the same vorb
// hashes) and the same files under the same file hashes.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "support/test_cas_content.h"
#include "vek/simulation/cas_fixtures.h"

namespace vek::simulation::testing {

inline void add_test_repo(test_support::TestCasContent& content, const TestRepo& repo) {
  const core::CompressionScheme uncompressed[] = {core::CompressionScheme::kNone};
  for (const TestVorb& v : repo.vorbs) {
    EXPECT_EQ(content.add_vorb(v.chunks, uncompressed).hash, v.hash());
  }
  for (const core::MDBFileInfo& f : repo.files) {
    std::vector<test_support::CasPiece> pieces;
    for (const auto& s : f.segments) {
      pieces.push_back({s.vorb_hash, s.chunk_index_start, s.chunk_index_end});
    }
    content.add_file(pieces, f.header.file_hash);
  }
}

}  // namespace vek::simulation::testing
