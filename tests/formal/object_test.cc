/*
 * Exercises the object layer: scalar encoding, header layout, reference counts, release and the
 * marking of graphs as shared or persistent. A count's sign and size select its band, and many
 * tests set a count directly with set_ref_count to reach an edge that normal use would take
 * billions of steps to reach. Graphs are built by hand, released or marked at the root, and then
 * judged by the remaining counts, the live object count and probes that record their finalisation.
 * Objects whose count can no longer reach a release are freed by hand at the end. Tasks and
 * promises go through installed hooks, and fatal paths run in child processes.
 */
#include "formal/runtime/object.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "formal/runtime/nat.h"
#include "formal/runtime/task_hooks.h"
#include "formal/runtime_fixture.h"

namespace formal::runtime {
namespace {

using testing::ExternalProbe;
using testing::make_ctor;
using testing::make_leaf;
using testing::make_probe;

class ObjectTest : public testing::RuntimeTest {};

// A scalar v is stored as 2v + 1, so 10000 becomes 20001 and the low bit tells it from an object
// address, which is a multiple of 8.
TEST_F(ObjectTest, BoxedScalarEncoding) {
  EXPECT_EQ(box(0), 1u);
  EXPECT_EQ(box(1), 3u);
  EXPECT_EQ(box(10000), 20001u);
  // The largest payload is 2^63 - 1, as one bit of the word goes to the mark.
  EXPECT_EQ(unbox(box((std::uint64_t{1} << 63) - 1)), (std::uint64_t{1} << 63) - 1);
  EXPECT_TRUE(is_scalar(box(5)));
  EXPECT_FALSE(is_object(box(5)));
  // The empty value is no object either, so a walk over slots that tests is_object skips it.
  EXPECT_FALSE(is_object(kEmptyObj));
}

TEST_F(ObjectTest, HeaderLayoutAndSizeWord) {
  Obj o = tarn_alloc_ctor(7, 3, 5);
  EXPECT_EQ(o % 8, 0u);
  // The size is the exact request, 8 + 24 + 5 = 37 bytes, with no rounding visible.
  EXPECT_EQ(object_size(o), 8u + 3 * 8 + 5);
  // Byte layout: count (4 bytes, little-endian), 16-bit zero, field count, tag.
  const auto* bytes = reinterpret_cast<const unsigned char*>(o);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
  EXPECT_EQ(bytes[4] | bytes[5], 0);
  EXPECT_EQ(bytes[6], 3);
  EXPECT_EQ(bytes[7], 7);
  // The scalar area starts after the header and three fields: 8 + 3 * 8 = 32.
  EXPECT_EQ(ctor_scalars(o), bytes + 32);
  // Release visits the fields, so each needs a valid value before the object is dropped; scalars
  // are skipped.
  for (unsigned i = 0; i < 3; ++i) ctor_set(o, i, box(i));
  tarn_dec_ref(o);
}

TEST_F(ObjectTest, AllocationCountsHeartbeatsForCountedKinds) {
  std::uint64_t before = HEARTBEATS;
  Obj c = tarn_alloc_ctor(0, 0, 0);
  // The ref takes over the only reference to c, so releasing r below frees both.
  Obj r = alloc_ref(c);
  ExternalProbe probe;
  Obj e = make_probe(&probe);
  EXPECT_EQ(HEARTBEATS - before, 3u);
  Obj raw = tarn_alloc_object(16);  // uncounted
  EXPECT_EQ(HEARTBEATS - before, 3u);
  // The block never got a header, so it must be freed directly and not through a count.
  tarn_free_object(raw);
  tarn_dec_ref(r);
  tarn_dec_ref(e);
  EXPECT_EQ(probe.finalized, 1);
}

TEST_F(ObjectTest, HeartbeatsArePerThread) {
  // The starting 99 cannot pass for the expected 1 if the thread never stores its difference.
  std::uint64_t other = 99;
  std::thread t([&] {
    other = HEARTBEATS;
    tarn_dec_ref(tarn_alloc_ctor(0, 0, 0));
    other = HEARTBEATS - other;
  });
  t.join();
  EXPECT_EQ(other, 1u);
}

TEST_F(ObjectTest, ScalarsIgnoreEveryStep) {
  // Scalars have no count to inspect, so an unchanged live count and the absence of a crash are
  // what is checked.
  std::int64_t live = live_object_count();
  Obj s = box(42);
  tarn_inc_ref(s);
  tarn_inc_ref_n(s, 1000);
  tarn_dec_ref(s);
  tarn_mark_mt(s);
  tarn_mark_persistent(s);
  EXPECT_EQ(live_object_count(), live);
}

// One row per count band edge: the count after one increment, after an
// increment by 3 and after a decrement (or whether the decrement freed it).
struct BandCase {
  const char* name;
  std::int32_t start;
  std::int32_t after_inc;
  std::int32_t after_inc3;
  std::int32_t after_dec;  // ignored when freed
  bool dec_frees;
};

// Test names and failure messages show the case's name.
void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class CountBandTest : public testing::RuntimeTest,
                      public ::testing::WithParamInterface<BandCase> {};

// Objects that must not be freed by the steps are freed by hand afterwards.
void discard(Obj o) { tarn_free_object(o); }

// Each step gets a fresh object put at the same starting count, so one step's result cannot feed
// the next.
TEST_P(CountBandTest, IncrementAndDecrementFollowTheBand) {
  const BandCase& c = GetParam();
  Obj a = make_leaf();
  set_ref_count(a, c.start);
  tarn_inc_ref(a);
  EXPECT_EQ(ref_count(a), c.after_inc);
  discard(a);

  Obj b = make_leaf();
  set_ref_count(b, c.start);
  tarn_inc_ref_n(b, 3);
  EXPECT_EQ(ref_count(b), c.after_inc3);
  discard(b);

  Obj d = make_leaf();
  set_ref_count(d, c.start);
  // Taken before the decrement, because a freed object's count can no longer be read; the live
  // count tells whether the free took place.
  std::int64_t live = live_object_count();
  tarn_dec_ref(d);
  if (c.dec_frees) {
    EXPECT_EQ(live_object_count(), live - 1);
  } else {
    EXPECT_EQ(live_object_count(), live);
    EXPECT_EQ(ref_count(d), c.after_dec);
    discard(d);
  }
}

// The value one increment past INT32_MAX wraps to.
constexpr std::int32_t kMin = INT32_MIN;

// Positive counts are single-threaded, zero is persistent, and negative ones are multi-threaded
// with the owners as magnitude, so -2 drops to -1. From -0x60000000 downwards a decrement does
// nothing, and from -0x70000000 downwards an increment does nothing either. An increment by 3 may
// jump past that last edge: -0x6FFFFFFF goes to -0x70000002.
INSTANTIATE_TEST_SUITE_P(
    Bands, CountBandTest,
    ::testing::Values(
        BandCase{"single_last_owner", 1, 2, 4, 0, true},
        BandCase{"single_two_owners", 2, 3, 5, 1, false},
        BandCase{"single_max_wraps", INT32_MAX, kMin, kMin + 2, INT32_MAX - 1, false},
        BandCase{"persistent", 0, 0, 0, 0, false}, BandCase{"mt_last_owner", -1, -2, -4, 0, true},
        BandCase{"mt_two_owners", -2, -3, -5, -1, false},
        BandCase{"mt_just_above_release_limit", -0x5FFFFFFF, -0x60000000, -0x60000002, -0x5FFFFFFE,
                 false},
        BandCase{"mt_at_release_limit", -0x60000000, -0x60000001, -0x60000003, -0x60000000, false},
        BandCase{"mt_just_above_saturation", -0x6FFFFFFF, -0x70000000, -0x70000002, -0x6FFFFFFF,
                 false},
        BandCase{"saturated_limit", -0x70000000, -0x70000000, -0x70000000, -0x70000000, false},
        BandCase{"saturated_min", kMin, kMin, kMin, kMin, false}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return info.param.name; });

TEST_F(ObjectTest, WrappedSingleThreadedCountStaysPermanent) {
  Obj o = make_leaf();
  set_ref_count(o, INT32_MAX);
  tarn_inc_ref(o);
  ASSERT_EQ(ref_count(o), kMin);
  // Each round drops one reference more than it takes, which would shift a live count by 5 in
  // total.
  for (int i = 0; i < 5; ++i) {
    tarn_inc_ref(o);
    tarn_dec_ref(o);
    tarn_dec_ref(o);
  }
  EXPECT_EQ(ref_count(o), kMin);
  discard(o);
}

// The cold path is entered directly here, without the decrement that tarn_dec_ref performs for a
// count above one.
TEST_F(ObjectTest, ColdDecrementWithCountAboveOneDoesNothing) {
  Obj o = make_leaf();
  set_ref_count(o, 3);
  tarn_dec_ref_cold(o);
  EXPECT_EQ(ref_count(o), 3);
  discard(o);
}

// ---- Release ----

// Runs fn on a thread whose stack is small, so that any recursion proportional
// to graph depth overflows it.
void run_with_small_stack(std::function<void()> fn, std::size_t stack_bytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create needs; the
  // callable travels through the argument.
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  // The thread uses fn by address, so this function may not return before the join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(ObjectTest, TenMillionCellListIsFreedWithoutDeepeningTheStack) {
  constexpr std::uint64_t kCells = 10'000'000;
  Obj list = box(0);
  // Each new cell takes over the reference to the list so far, so the final head is the only one
  // left to release.
  for (std::uint64_t i = 0; i < kCells; ++i) list = make_ctor(1, {box(i), list});
  ASSERT_EQ(live(), static_cast<std::int64_t>(kCells));
  // 256 KiB for ten million cells is far less than one byte per cell, so a release that recursed
  // along the list could not finish.
  run_with_small_stack([list] { tarn_dec_ref(list); }, 256 * 1024);
  EXPECT_EQ(live(), 0);
}

TEST_F(ObjectTest, FieldSharedTwiceIsFreedOnce) {
  ExternalProbe probe;
  Obj shared = make_probe(&probe);
  // Both fields hold a reference of their own. With a count of 1 the second field's step would
  // touch a freed object.
  tarn_inc_ref(shared);  // count 2: one per field
  Obj parent = make_ctor(0, {shared, shared});
  tarn_dec_ref(parent);
  EXPECT_EQ(probe.finalized, 1);
}

// One release of the parent steps each child once: 2 goes to 1, -1 is freed, -3 goes to -2, and
// zero and the release limit stay as they are.
TEST_F(ObjectTest, ReleaseStepsChildrenByTheirBand) {
  Obj single_shared = make_leaf();
  set_ref_count(single_shared, 2);
  Obj mt_last = make_leaf();
  set_ref_count(mt_last, -1);
  Obj mt_shared = make_leaf();
  set_ref_count(mt_shared, -3);
  Obj persistent = make_leaf();
  set_ref_count(persistent, 0);
  Obj limit = make_leaf();
  set_ref_count(limit, kRcReleaseLimit);
  Obj parent = make_ctor(3, {single_shared, mt_last, mt_shared, persistent, limit, box(9)});
  tarn_dec_ref(parent);
  EXPECT_EQ(ref_count(single_shared), 1);
  EXPECT_EQ(ref_count(mt_shared), -2);
  EXPECT_EQ(ref_count(persistent), 0);
  EXPECT_EQ(ref_count(limit), kRcReleaseLimit);
  EXPECT_EQ(live(), 4);  // mt_last went with its parent
  tarn_dec_ref(single_shared);
  // One more decrement would free none of these, at -2, zero and the limit, so the blocks are
  // returned by hand.
  for (Obj o : {mt_shared, persistent, limit}) discard(o);
}

TEST_F(ObjectTest, MultiThreadedRootIsFreedByTheLastOwner) {
  ExternalProbe probe;
  Obj child = make_probe(&probe);
  Obj root = make_ctor(0, {child});
  // Marking turns the counts of 1 into -1. The increment makes the root -2, the first decrement
  // brings it back to -1, and the second frees it with its child.
  tarn_mark_mt(root);
  tarn_inc_ref(root);
  tarn_dec_ref(root);
  EXPECT_EQ(probe.finalized, 0);
  tarn_dec_ref(root);
  EXPECT_EQ(probe.finalized, 1);
}

// Builds one object of each kind that owns `child`; releasing it must free
// the child exactly when the kind's visit rule says so.
TEST_F(ObjectTest, EveryKindReleasesWhatItOwns) {
  ExternalProbe probe;
  // Every call yields a new object on the same probe, so the probe's counter adds up across all
  // kinds and is compared with the running total.
  auto fresh = [&] { return make_probe(&probe); };
  int expected = 0;

  // Closure: the fixed arguments.
  Obj closure = tarn_alloc_object(sizeof(ClosureObject) + 2 * 8);
  init_header(closure, kTagClosure, 0);
  as<ClosureObject>(closure)->fn = nullptr;
  as<ClosureObject>(closure)->arity = 3;
  // Release goes by the fixed arguments and not the arity: two slots are allocated although the
  // arity is 3.
  as<ClosureObject>(closure)->num_fixed = 2;
  closure_fixed(closure)[0] = fresh();
  closure_fixed(closure)[1] = box(1);
  tarn_dec_ref(closure);
  EXPECT_EQ(probe.finalized, ++expected);

  // Array: only the used elements; the spare slot's object survives.
  Obj spare = make_leaf();
  Obj array = tarn_alloc_object(sizeof(ArrayObject) + 3 * 8);
  init_header(array, kTagArray, 0);
  // Only size governs what is released; the third slot lies within capacity but is not owned.
  as<ArrayObject>(array)->size = 2;
  as<ArrayObject>(array)->capacity = 3;
  array_data(array)[0] = fresh();
  array_data(array)[1] = fresh();
  array_data(array)[2] = spare;
  tarn_dec_ref(array);
  expected += 2;
  EXPECT_EQ(probe.finalized, expected);
  EXPECT_EQ(ref_count(spare), 1);
  tarn_dec_ref(spare);

  // Thunk: both slots, an empty one skipped.
  Obj thunk = tarn_alloc_object(sizeof(ThunkObject));
  init_header(thunk, kTagThunk, 0);
  as<ThunkObject>(thunk)->slots[0] = fresh();
  as<ThunkObject>(thunk)->slots[1] = kEmptyObj;
  tarn_dec_ref(thunk);
  EXPECT_EQ(probe.finalized, ++expected);

  // Ref: its object; an empty ref frees nothing more.
  tarn_dec_ref(alloc_ref(fresh()));
  // The ref takes over the fresh object, so this single decrement has to reach the probe.
  EXPECT_EQ(probe.finalized, ++expected);
  tarn_dec_ref(alloc_ref(kEmptyObj));

  // Scalar array, string: nothing inside.
  Obj bytes = tarn_alloc_object(sizeof(ScalarArrayObject) + 4);
  init_header(bytes, kTagScalarArray, 0);
  as<ScalarArrayObject>(bytes)->size = 4;
  as<ScalarArrayObject>(bytes)->capacity = 4;
  tarn_dec_ref(bytes);

  // Big natural: the digits (the leak checker proves them released).
  tarn_dec_ref(alloc_mpz(BigInt::power_of_two(200)));
  // The total is unchanged, since neither the scalar array nor the big natural refers to another
  // object.
  EXPECT_EQ(probe.finalized, expected);
}

// ---- Tasks and promises through the task-manager hooks ----

struct HookLog {
  std::vector<Obj> deactivated;
  std::vector<std::pair<Obj, Obj>> resolved;
};
// The hook lambdas capture nothing, so they reach the running test's log through this pointer. It
// is set only between SetUp and TearDown.
HookLog* g_hook_log = nullptr;

class TaskHookTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    g_hook_log = &log_;
    // The hooks are given by position: deactivate a task, resolve a task with a value, and return
    // a task's value.
    install_task_hooks({
        [](Obj task) {
          g_hook_log->deactivated.push_back(task);
          tarn_free_object(task);
        },
        [](Obj task, Obj value) { g_hook_log->resolved.emplace_back(task, value); },
        [](Obj task) { return as<TaskObject>(task)->value; },
    });
  }
  void TearDown() override {
    // Hooks are removed before the log pointer is cleared, so no hook can run with a null log, and
    // later tests again start without a task manager.
    install_task_hooks({});
    g_hook_log = nullptr;
    RuntimeTest::TearDown();
  }
  // Sets the fields by hand with a count of 1; kEmptyObj as the value stands for a task that has
  // no result yet.
  static Obj make_task(Obj value) {
    Obj t = tarn_alloc_object(sizeof(TaskObject));
    init_header(t, kTagTask, 0);
    as<TaskObject>(t)->value = value;
    as<TaskObject>(t)->exec_data = nullptr;
    return t;
  }
  static Obj make_promise(Obj task) {
    Obj p = tarn_alloc_object(sizeof(PromiseObject));
    init_header(p, kTagPromise, 0);
    as<PromiseObject>(p)->task = task;
    return p;
  }
  HookLog log_;
};

TEST_F(TaskHookTest, ReleasedTaskIsHandedToTheTaskManager) {
  Obj task = make_task(kEmptyObj);
  // The task is released as a child, so the hook is shown to be reached from within a graph and
  // not only for a root.
  Obj holder = make_ctor(0, {task});
  tarn_dec_ref(holder);
  ASSERT_EQ(log_.deactivated.size(), 1u);
  EXPECT_EQ(log_.deactivated[0], task);
}

TEST_F(TaskHookTest, ReleasedPromiseResolvesItsTaskWithBoxedZeroThenReleasesIt) {
  Obj task = make_task(kEmptyObj);
  tarn_dec_ref(make_promise(task));
  ASSERT_EQ(log_.resolved.size(), 1u);
  EXPECT_EQ(log_.resolved[0].first, task);
  EXPECT_EQ(log_.resolved[0].second, box(0));
  ASSERT_EQ(log_.deactivated.size(), 1u);
  EXPECT_EQ(log_.deactivated[0], task);
}

TEST_F(TaskHookTest, PromiseOfASharedTaskOnlyDropsItsReference) {
  Obj task = make_task(kEmptyObj);
  // The second reference stands for another owner. Dropping the promise lowers the count to 1, and
  // only the last release deactivates the task.
  set_ref_count(task, 2);
  tarn_dec_ref(make_promise(task));
  EXPECT_EQ(ref_count(task), 1);
  EXPECT_TRUE(log_.deactivated.empty());
  tarn_dec_ref(task);
  EXPECT_EQ(log_.deactivated.size(), 1u);
}

TEST_F(TaskHookTest, MarkingATaskMarksItsValue) {
  Obj value = make_leaf();
  Obj task = make_task(value);
  Obj promise = make_promise(task);
  tarn_mark_mt(promise);
  EXPECT_EQ(ref_count(promise), -1);
  EXPECT_EQ(ref_count(task), -1);
  EXPECT_EQ(ref_count(value), -1);
  // Freed block by block rather than through the promise, so no resolve or deactivate hook comes
  // into play.
  tarn_free_object(value);
  tarn_free_object(task);
  tarn_free_object(promise);
}

using TaskHookDeathTest = ObjectTest;

// The alias behind this suite's name is the plain object fixture, which installs no hooks, so
// releasing a task finds no manager.
TEST_F(TaskHookDeathTest, MissingTaskManagerIsAnInternalPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        Obj t = tarn_alloc_object(sizeof(TaskObject));
        init_header(t, kTagTask, 0);
        tarn_dec_ref(t);
      },
      ::testing::ExitedWithCode(1),
      "^INTERNAL PANIC: the Tarn task manager is not installed \\(deactivate_task\\)\n$");
}

// ---- Marking ----

struct MarkCase {
  const char* name;
  std::int32_t start;
  std::int32_t after_mt;
};

// Test names and failure messages show the case's name.
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class MarkMtCountTest : public testing::RuntimeTest,
                        public ::testing::WithParamInterface<MarkCase> {};

TEST_P(MarkMtCountTest, RootCountBecomesMultiThreaded) {
  Obj o = make_leaf();
  set_ref_count(o, GetParam().start);
  tarn_mark_mt(o);
  EXPECT_EQ(ref_count(o), GetParam().after_mt);
  discard(o);
}

// Counts below 0x60000000 are simply negated, 5 to -5; larger ones go straight to -0x70000000,
// where no step changes them. Values from INT32_MIN up to -0x7FFF0000 are taken as wrapped
// single-threaded counts and saturate too. One higher, -0x7FFEFFFF, already counts as
// multi-threaded and stays.
INSTANTIATE_TEST_SUITE_P(
    Counts, MarkMtCountTest,
    ::testing::Values(MarkCase{"one", 1, -1}, MarkCase{"five", 5, -5},
                      MarkCase{"below_limit", 0x5FFFFFFF, -0x5FFFFFFF},
                      MarkCase{"at_limit_saturates", 0x60000000, -0x70000000},
                      MarkCase{"max_saturates", INT32_MAX, -0x70000000},
                      MarkCase{"wrapped_saturates", kMin, -0x70000000},
                      MarkCase{"wrapped_edge_saturates", -0x7FFF0000, -0x70000000},
                      MarkCase{"mt_edge_untouched", -0x7FFEFFFF, -0x7FFEFFFF},
                      MarkCase{"saturated_untouched", -0x70000000, -0x70000000},
                      MarkCase{"mt_untouched", -3, -3}, MarkCase{"persistent_untouched", 0, 0}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return info.param.name; });

TEST_F(ObjectTest, MarkMtOfAMultiThreadedRootVisitsNothing) {
  Obj child = make_leaf();
  Obj root = make_ctor(0, {child});
  set_ref_count(root, -1);
  tarn_mark_mt(root);
  // The child's count of 1 proves the walk stopped at the root; a visit would have made it -1. The
  // same is then shown for a persistent root.
  EXPECT_EQ(ref_count(child), 1);
  set_ref_count(root, 0);
  tarn_mark_mt(root);
  EXPECT_EQ(ref_count(child), 1);
  // Puts back an ordinary count so that the release below frees the root and its child.
  set_ref_count(root, 1);
  tarn_dec_ref(root);
}

TEST_F(ObjectTest, MarkMtReachesEveryKindAndSkipsMarkedSubgraphs) {
  Obj shared = make_leaf();
  // Matches the two fields of the root that will hold it, so the final release brings it exactly
  // to zero owners.
  set_ref_count(shared, 2);
  Obj below_mt = make_leaf();
  Obj mt_parent = make_ctor(0, {below_mt});
  set_ref_count(mt_parent, -1);

  ExternalProbe probe;
  Obj held = make_leaf();
  // The marking walk of an external object sees what the probe lists here, but the probe owns none
  // of it, hence the separate release at the end.
  probe.held = {held, box(3)};
  Obj ext = make_probe(&probe);

  Obj thunk = tarn_alloc_object(sizeof(ThunkObject));
  init_header(thunk, kTagThunk, 0);
  Obj thunk_val = make_leaf();
  as<ThunkObject>(thunk)->slots[0] = kEmptyObj;
  as<ThunkObject>(thunk)->slots[1] = thunk_val;

  Obj array = tarn_alloc_object(sizeof(ArrayObject) + 2 * 8);
  init_header(array, kTagArray, 0);
  // The second slot is filled yet lies beyond size, so the walk must leave its object at 1.
  as<ArrayObject>(array)->size = 1;
  as<ArrayObject>(array)->capacity = 2;
  Obj elem = make_leaf();
  Obj unused = make_leaf();
  array_data(array)[0] = elem;
  array_data(array)[1] = unused;

  Obj ref = alloc_ref(make_leaf());
  Obj big = alloc_mpz(BigInt::power_of_two(70));

  Obj root = make_ctor(2, {shared, shared, mt_parent, ext, thunk, array, ref, big, box(1)});
  tarn_mark_mt(root);

  EXPECT_EQ(ref_count(root), -1);
  EXPECT_EQ(ref_count(shared), -2);  // marked once though reached twice
  EXPECT_EQ(ref_count(mt_parent), -1);
  EXPECT_EQ(ref_count(below_mt), 1);  // below an already marked object
  EXPECT_EQ(ref_count(ext), -1);
  EXPECT_EQ(ref_count(held), -1);
  EXPECT_EQ(ref_count(thunk), -1);
  EXPECT_EQ(ref_count(thunk_val), -1);
  EXPECT_EQ(ref_count(array), -1);
  EXPECT_EQ(ref_count(elem), -1);
  EXPECT_EQ(ref_count(unused), 1);
  EXPECT_EQ(ref_count(ref), -1);
  EXPECT_EQ(ref_count(as<RefObject>(ref)->value), -1);
  EXPECT_EQ(ref_count(big), -1);

  // The spare array slot and the probe's objects are not owned by the graph.
  tarn_dec_ref(unused);
  tarn_dec_ref(held);
  // Frees a graph of mixed bands: mt_parent at -1 goes first and then below_mt, which still has
  // its single-threaded count of 1.
  tarn_dec_ref(root);
  EXPECT_EQ(probe.finalized, 1);
}

// The former count does not matter: 3 and -4 both become zero. An object already at zero ends the
// walk, so what lies below it keeps its count.
TEST_F(ObjectTest, MarkPersistentZeroesEveryCountAndStopsAtPersistentObjects) {
  Obj mt = make_leaf();
  set_ref_count(mt, -4);
  Obj below_persistent = make_leaf();
  Obj persistent = make_ctor(0, {below_persistent});
  set_ref_count(persistent, 0);
  Obj child = make_ctor(1, {mt, box(2)});
  set_ref_count(child, 3);
  Obj root = make_ctor(0, {child, persistent});
  tarn_mark_persistent(root);
  EXPECT_EQ(ref_count(root), 0);
  EXPECT_EQ(ref_count(child), 0);
  EXPECT_EQ(ref_count(mt), 0);
  EXPECT_EQ(ref_count(below_persistent), 1);
  // Persistent objects ignore every step.
  tarn_inc_ref(root);
  tarn_dec_ref(root);
  tarn_dec_ref(root);
  EXPECT_EQ(ref_count(root), 0);
  // Release ignores a zero count and never descends from it, so each of the five blocks is freed
  // on its own.
  for (Obj o : {root, child, mt, persistent, below_persistent}) tarn_free_object(o);
}

TEST_F(ObjectTest, MarkedGraphIsSharedAcrossThreadsAndFreedOnce) {
  ExternalProbe probe;
  Obj list = box(0);
  for (int i = 0; i < 1000; ++i) list = make_ctor(1, {make_leaf(), list});
  Obj root = make_ctor(0, {list, make_probe(&probe)});
  // Has to come before any thread starts, since marking rewrites the counts of the whole graph
  // without other owners in view.
  tarn_mark_mt(root);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // One reference per thread is taken up front, giving -5, so no thread can free the root while
  // another has yet to start. Each thread's rounds cancel out and its last decrement gives its own
  // reference back, leaving -1.
  tarn_inc_ref_n(root, kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([root] {
      for (int i = 0; i < kRounds; ++i) {
        tarn_inc_ref(root);
        tarn_dec_ref(root);
      }
      tarn_dec_ref(root);
    });
  }
  // The count is read only after all threads have finished, when it can no longer change.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ref_count(root), -1);
  EXPECT_EQ(probe.finalized, 0);
  tarn_dec_ref(root);
  EXPECT_EQ(probe.finalized, 1);
}

// ---- Fatal paths ----

class ObjectDeathTest : public testing::RuntimeTest {};

// Just a header, 8 bytes, with a tag for which release and marking have no rule.
Obj make_reserved(std::uint8_t tag) {
  Obj o = tarn_alloc_object(8);
  init_header(o, tag, 0);
  return o;
}

TEST_F(ObjectDeathTest, ReleasingAReservedKindIsUnreachable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::uint8_t tag : {kTagReserved247, kTagReserved255}) {
    EXPECT_EXIT(
        {
          unsetenv("TARN_ABORT_ON_PANIC");
          tarn_dec_ref(make_reserved(tag));
        },
        ::testing::ExitedWithCode(1), "^INTERNAL PANIC: unreachable code has been reached\n$");
  }
}

TEST_F(ObjectDeathTest, ReleasingAReservedKindAbortsWhenAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reserved object sits inside a constructor, so the panic arises while its parent is being
  // released. With the variable set the process dies by SIGABRT instead of exiting with code 1.
  EXPECT_EXIT(
      {
        setenv("TARN_ABORT_ON_PANIC", "1", 1);
        tarn_dec_ref(make_ctor(0, {make_reserved(kTagReserved247)}));
      },
      ::testing::KilledBySignal(SIGABRT), "INTERNAL PANIC: unreachable code has been reached");
}

TEST_F(ObjectDeathTest, MarkingAReservedKindIsUnreachable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first case meets the reserved tag as a child during the walk, the second as the root
  // itself.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        tarn_mark_mt(make_ctor(0, {make_reserved(kTagReserved255)}));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: unreachable code has been reached\n$");
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        tarn_mark_persistent(make_reserved(kTagReserved247));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: unreachable code has been reached\n$");
}

TEST_F(ObjectDeathTest, ImpossibleSizesAreOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A block beyond 2^63 - 8 bytes is refused before the allocator is asked;
  // one the allocator cannot supply fails the same way.
  for (std::size_t size :
       {std::size_t{1} << 63, (std::size_t{1} << 63) - 15, ~std::size_t{0}, std::size_t{1} << 62}) {
    EXPECT_EXIT(
        {
          unsetenv("TARN_ABORT_ON_PANIC");
          tarn_alloc_object(size);
        },
        ::testing::ExitedWithCode(1), "INTERNAL PANIC: out of memory\n$");
  }
  // The sum of sizes overflows: 8 + 255 * 8 = 2048 bytes plus 2^64 - 101 wraps to 1947. Unless the
  // overflow is noticed, a small block would be returned for a huge request.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        tarn_alloc_ctor(0, 255, ~std::size_t{0} - 100);
      },
      ::testing::ExitedWithCode(1), "INTERNAL PANIC: out of memory\n$");
}

}  // namespace
}  // namespace formal::runtime
