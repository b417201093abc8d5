// Shared helpers for the Tarn runtime tests: a fixture that proves every test
// returns all object blocks it obtained, and small object builders.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "formal/runtime/object.h"

namespace formal::runtime::testing {

// Every test must give back every object block it obtained. (Each test
// starts from 0 when the suite is clean; comparing with the count at the start
// keeps one leak from failing every later test.)
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = live_object_count(); }
  void TearDown() override { EXPECT_EQ(live_object_count(), live_at_start_) << "objects leaked"; }

  // Objects alive now that were not alive when the test started. Constants
  // that other code made persistent earlier in the process do not count.
  std::int64_t live() const { return live_object_count() - live_at_start_; }

 private:
  std::int64_t live_at_start_ = 0;
};

inline Obj make_ctor(std::uint8_t tag, std::initializer_list<Obj> fields) {
  Obj o = tarn_alloc_ctor(tag, static_cast<std::uint8_t>(fields.size()), 0);
  unsigned i = 0;
  for (Obj f : fields) ctor_set(o, i++, f);
  return o;
}

// A field-less constructor object: the simplest object that can be freed.
inline Obj make_leaf() { return make_ctor(0, {}); }

// Data of a test external object: counts finalize calls and reports the
// objects in `held` to marking. It never releases `held` itself.
struct ExternalProbe {
  int finalized = 0;
  std::vector<Obj> held;
};

inline const ExternalClass kProbeClass = {
    [](void* data) { ++static_cast<ExternalProbe*>(data)->finalized; },
    [](void* data, ObjVisitor visitor, void* ctx) {
      for (Obj o : static_cast<ExternalProbe*>(data)->held) visitor(ctx, o);
    },
};

inline Obj make_probe(ExternalProbe* probe) { return alloc_external(&kProbeClass, probe); }

}  // namespace formal::runtime::testing
