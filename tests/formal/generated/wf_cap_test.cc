/*
 * Converts a WfCap to a Tarn value and back, and follows the reference count of one of its forms
 * to show that each step takes or releases exactly what it should.
 */
#include "formal/generated/wf_cap.h"

#include <gtest/gtest.h>

#include "formal/runtime_fixture.h"

namespace formal::exec {
namespace {

using formal::runtime::Obj;
using formal::runtime::TarnRef;
using formal::runtime::testing::make_leaf;
using formal::runtime::testing::RuntimeTest;

class WfCapTest : public RuntimeTest {};

TEST_F(WfCapTest, TarnValueHoldsTheThreeFormsAndTheEffectByte) {
  const TarnRef in = TarnRef::adopt(make_leaf());
  const TarnRef out = TarnRef::adopt(make_leaf());
  const TarnRef tags = TarnRef::adopt(make_leaf());

  Obj value = formal::runtime::into_tarn(WfCap{in, out, tags, 3});
  EXPECT_EQ(formal::runtime::ctor_get(value, 0), in.get());
  EXPECT_EQ(formal::runtime::ctor_get(value, 1), out.get());
  EXPECT_EQ(formal::runtime::ctor_get(value, 2), tags.get());
  EXPECT_EQ(formal::runtime::ctor_scalars(value)[0], 3);
  // The WfCap's references moved into the value: the forms are held twice, no more.
  EXPECT_EQ(formal::runtime::ref_count(in.get()), 2);

  {
    const WfCap back = formal::runtime::from_tarn<WfCap>(value);
    EXPECT_EQ(back.in_form.get(), in.get());
    EXPECT_EQ(back.tags_form.get(), tags.get());
    EXPECT_EQ(back.effect_code, 3);
    // The third reference belongs to back. It goes away at the end of this block, before the value
    // itself is released.
    EXPECT_EQ(formal::runtime::ref_count(in.get()), 3);
  }
  // Releasing the value also releases the forms it holds, which leaves only the test's own
  // reference.
  formal::runtime::NativeBackend::dec(value);
  EXPECT_EQ(formal::runtime::ref_count(in.get()), 1);
}

}  // namespace
}  // namespace formal::exec
