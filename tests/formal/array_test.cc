// Arrays: construction from native vectors and growth by copying.

#include "formal/runtime/array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formal/runtime_fixture.h"

namespace formal::runtime {
namespace {

using testing::make_leaf;

class ArrayTest : public testing::RuntimeTest {};

// The result borrows its elements: no count is raised, so the pointers may only be used while
// something else keeps the objects alive.
std::vector<Obj> elems(const Obj a) {
  return std::vector<Obj>(array_data(a), array_data(a) + array_size(a));
}

TEST_F(ArrayTest, FromVecTakesOverTheElements) {
  std::vector<Obj> v = {make_leaf(), box(7), make_leaf()};
  // This copies bare pointers without taking references, to compare identities after the move.
  const std::vector<Obj> expected = v;
  std::uint64_t beats = HEARTBEATS;
  Obj a = array_from_vec(std::move(v));
  EXPECT_EQ(HEARTBEATS, beats);
  // Zero capacity, not just zero size, shows that v gave up its buffer as well as its elements.
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(tag_of(a), kTagArray);
  EXPECT_EQ(ref_count(a), 1);
  EXPECT_EQ(array_size(a), 3u);
  EXPECT_EQ(array_capacity(a), 3u);
  // A 24-byte header plus 8 bytes per slot: 3 * 8 + 24 = 48.
  EXPECT_EQ(object_size(a), 3u * 8 + 24);
  EXPECT_EQ(elems(a), expected);
  EXPECT_EQ(ref_count(expected[0]), 1);
  tarn_dec_ref(a);  // frees the elements too

  Obj empty = array_from_vec({});
  EXPECT_EQ(array_size(empty), 0u);
  EXPECT_EQ(object_size(empty), 24u);
  tarn_dec_ref(empty);
}

TEST_F(ArrayTest, ExpandDoublesCapacityPlusOne) {
  struct Case {
    std::uint64_t capacity;
    bool expand;
    std::uint64_t expected;
  };
  // Expanding gives (capacity + 1) * 2, so 3 becomes 8 and 0 becomes 2; the added one is what lets
  // an empty array grow. Without expand the capacity stays as it is.
  const Case cases[] = {{0, true, 2}, {0, false, 0}, {3, true, 8}, {3, false, 3}, {5, true, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " expand " << c.expand);
    std::vector<Obj> v;
    for (std::uint64_t i = 0; i < c.capacity; ++i) v.push_back(box(i));
    // The call consumes the new array's only reference, so b alone is left to release.
    Obj b = tarn_copy_expand_array(array_from_vec(std::move(v)), c.expand);
    EXPECT_EQ(array_capacity(b), c.expected);
    EXPECT_EQ(array_size(b), c.capacity);
    EXPECT_EQ(object_size(b), c.expected * 8 + 24);
    for (std::uint64_t i = 0; i < c.capacity; ++i) EXPECT_EQ(array_data(b)[i], box(i));
    tarn_dec_ref(b);
  }
}

TEST_F(ArrayTest, ExclusiveArrayMovesItsElementsAndIsFreed) {
  Obj x = make_leaf();
  Obj a = array_from_vec({x});
  std::int64_t live = live_object_count();
  Obj b = tarn_copy_expand_array(a, true);
  EXPECT_EQ(live_object_count(), live);  // a's block went back
  EXPECT_EQ(ref_count(x), 1);
  EXPECT_EQ(elems(b), std::vector<Obj>{x});
  tarn_dec_ref(b);
}

TEST_F(ArrayTest, SharedArrayIsCopiedWithAReferencePerElement) {
  Obj x = make_leaf();
  Obj a = array_from_vec({x, box(1)});
  // The second reference makes a shared. The call uses up one of the two, so a ends at 1, while x
  // is then held by both a and b.
  tarn_inc_ref(a);
  Obj b = tarn_copy_expand_array(a, false);
  EXPECT_EQ(ref_count(a), 1);
  EXPECT_EQ(ref_count(x), 2);
  EXPECT_EQ(elems(b), elems(a));
  tarn_dec_ref(a);
  EXPECT_EQ(ref_count(x), 1);
  tarn_dec_ref(b);
}

// A push loop as compiled code runs it: grow when full, write the slot.
TEST_F(ArrayTest, RepeatedPushesGrowGeometrically) {
  Obj a = array_from_vec({});
  int copies = 0;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    if (array_size(a) == array_capacity(a)) {
      a = tarn_copy_expand_array(a, true);
      ++copies;
    }
    // size++ yields the old size as the slot index and then counts the new element. The slot
    // exists only because the check above has just made room, and writing in place is fine because
    // a has a single owner.
    array_data(a)[as<ArrayObject>(a)->size++] = make_leaf();
  }
  EXPECT_EQ(array_size(a), 1000u);
  // After k copies the capacity is 2^(k+1) - 2, so the ninth copy reaches 1022 and holds all 1000
  // elements.
  EXPECT_LE(copies, 10);  // 2, 6, 14, ... 1022
  tarn_dec_ref(a);
}

class ArrayDeathTest : public testing::RuntimeTest {};

// An array header that claims a capacity its block does not have: growth
// fails on the numbers alone, before any element is read.
Obj fake_array(std::uint64_t capacity) {
  // Only the header is allocated, so nothing may read or write an element of this array.
  Obj a = tarn_alloc_object(sizeof(ArrayObject));
  init_header(a, kTagArray, 0);
  as<ArrayObject>(a)->size = 0;
  as<ArrayObject>(a)->capacity = capacity;
  return a;
}

TEST_F(ArrayDeathTest, CapacityLimits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::uint64_t kOne = 1;
  struct Case {
    std::uint64_t capacity;
    bool expand;
    const char* message;
  };
  // Traced by the sizes: (2^60 - 1 + 1) * 2 = 2^61 slots, and times 8 that is 2^64, one past the
  // range. Without expand, (2^61 - 3) * 8 + 24 is again exactly 2^64, while (2^61 - 4) * 8 + 24 =
  // 2^64 - 8 still fits and only fails in the allocator.
  const Case cases[] = {
      {UINT64_MAX, true, "integer overflow in runtime computation"},        // capacity + 1
      {kOne << 63, true, "integer overflow in runtime computation"},        // doubling
      {(kOne << 60) - 1, true, "integer overflow in runtime computation"},  // 2^61
      {(kOne << 61) - 3, false, "integer overflow in runtime computation"},
      {(kOne << 61) - 4, false, "out of memory"},  // fits 64 bits, no such block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity);
    // The statement runs in a child process, so clearing the variable there leaves the parent's
    // environment alone. The pattern is anchored at both ends, so the panic line must be all that
    // the child prints to stderr.
    EXPECT_EXIT(
        {
          unsetenv("TARN_ABORT_ON_PANIC");
          tarn_copy_expand_array(fake_array(c.capacity), c.expand);
        },
        ::testing::ExitedWithCode(1), std::string("^INTERNAL PANIC: ") + c.message + "\n$");
  }
}

}  // namespace
}  // namespace formal::runtime
