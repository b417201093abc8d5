// Closure application: exact, partial and over-application, with exclusive,
// shared and multi-threaded closures, for every arity that takes separate
// parameters and for the block form.

#include "formal/runtime/closure.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "formal/runtime_fixture.h"

namespace formal::runtime {
namespace {

using testing::make_leaf;

// What the recording functions saw. The recorded arguments are owned by the
// log (the callee owns its arguments) and released by the fixture.
struct CallLog {
  std::vector<std::vector<Obj>> calls;
  // The count of each object argument as the callee saw it (0 for scalars):
  // 1 tells compiled code that it may update the argument in place.
  std::vector<std::vector<std::int32_t>> counts;
  std::deque<Obj> results;  // returned in order (owned); box(0) when none is left
  std::size_t block_arity = 0;
};
CallLog* g_call_log = nullptr;

void record(std::vector<Obj> args) {
  std::vector<std::int32_t> counts;
  for (Obj o : args) counts.push_back(is_object(o) ? ref_count(o) : 0);
  g_call_log->counts.push_back(std::move(counts));
  g_call_log->calls.push_back(std::move(args));
}

Obj next_result() {
  if (g_call_log->results.empty()) return box(0);
  Obj r = g_call_log->results.front();
  g_call_log->results.pop_front();
  return r;
}

template <std::size_t>
using ObjParam = Obj;

template <std::size_t... I>
Obj record_separate(ObjParam<I>... args) {
  record({args...});
  return next_result();
}

Obj record_block(Obj* args) {
  record(std::vector<Obj>(args, args + g_call_log->block_arity));
  return next_result();
}

// separate_fn(n): a recording function of n separate parameters (1..16).
template <std::size_t... I>
void* fn_of(std::index_sequence<I...>) {
  return reinterpret_cast<void*>(&record_separate<I...>);
}
template <std::size_t... N>
std::array<void*, kMaxSeparateArgs + 1> separate_table(std::index_sequence<N...>) {
  return {fn_of(std::make_index_sequence<N>())...};
}
void* separate_fn(std::size_t n) {
  static const auto table = separate_table(std::make_index_sequence<kMaxSeparateArgs + 1>());
  return table[n];
}

void* fn_for_arity(std::size_t arity) {
  return arity <= kMaxSeparateArgs ? separate_fn(arity) : reinterpret_cast<void*>(&record_block);
}

Obj make_closure(std::uint16_t arity, const std::vector<Obj>& fixed) {
  Obj c = tarn_alloc_closure(fn_for_arity(arity), arity, static_cast<std::uint16_t>(fixed.size()));
  for (std::size_t i = 0; i < fixed.size(); ++i) closure_fixed(c)[i] = fixed[i];
  return c;
}

std::vector<Obj> leaves(std::size_t n) {
  std::vector<Obj> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(make_leaf());
  return v;
}

std::vector<Obj> concat(std::vector<Obj> a, const std::vector<Obj>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ClosureTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    g_call_log = &log_;
  }
  void TearDown() override {
    for (auto& call : log_.calls) {
      for (Obj o : call) tarn_dec_ref(o);
    }
    for (Obj o : log_.results) tarn_dec_ref(o);
    g_call_log = nullptr;
    RuntimeTest::TearDown();
  }
  CallLog log_;
};

TEST_F(ClosureTest, BoxedScalarFunctionReleasesTheArgumentsAndIsReturned) {
  std::vector<Obj> args = leaves(2);
  EXPECT_EQ(tarn_apply_n(box(0), args.data(), 2), box(0));
  EXPECT_TRUE(log_.calls.empty());
  // The fixture's live-object check proves both arguments were freed.
}

// The worked example: arity 3 with one fixed argument.
TEST_F(ClosureTest, ArityThreeWithOneFixedArgument) {
  Obj a = make_leaf();
  Obj x = make_leaf(), y = make_leaf(), z = make_leaf(), w = make_leaf();

  // One argument: a partial application with two fixed arguments.
  Obj f = make_closure(3, {a});
  Obj p = tarn_apply(f, x);
  ASSERT_EQ(tag_of(p), kTagClosure);
  EXPECT_EQ(as<ClosureObject>(p)->arity, 3);
  EXPECT_EQ(as<ClosureObject>(p)->num_fixed, 2);
  EXPECT_EQ(as<ClosureObject>(p)->fn, separate_fn(3));
  EXPECT_EQ(closure_fixed(p)[0], a);
  EXPECT_EQ(closure_fixed(p)[1], x);
  EXPECT_EQ(object_size(p), 24u + 2 * 8);
  EXPECT_TRUE(log_.calls.empty());

  // Two arguments: the function is called with three.
  tarn_inc_ref(a);
  Obj r = tarn_apply(make_closure(3, {a}), y, z);
  EXPECT_EQ(r, box(0));
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0], (std::vector<Obj>{a, y, z}));

  // Four arguments: called with three, and the result applied to the last.
  Obj g = make_closure(1, {});
  log_.results.push_back(g);
  tarn_inc_ref(a);
  r = tarn_apply(make_closure(3, {a}), make_leaf(), make_leaf(), w);
  ASSERT_EQ(log_.calls.size(), 3u);
  EXPECT_EQ(log_.calls[1].size(), 3u);
  EXPECT_EQ(log_.calls[1][0], a);
  EXPECT_EQ(log_.calls[2], (std::vector<Obj>{w}));
  EXPECT_EQ(r, box(0));

  tarn_dec_ref(p);
}

TEST_F(ClosureTest, ExclusiveClosureIsFreedWithoutTouchingItsFixedArguments) {
  Obj a = make_leaf(), b = make_leaf();
  std::int64_t live = live_object_count();
  Obj f = make_closure(3, {a, b});
  Obj x = make_leaf();
  tarn_apply(f, x);
  // f's block went back; its fixed arguments moved to the callee unchanged.
  EXPECT_EQ(live_object_count(), live + 1);
  EXPECT_EQ(ref_count(a), 1);
  EXPECT_EQ(ref_count(b), 1);
  EXPECT_EQ(log_.calls.at(0), (std::vector<Obj>{a, b, x}));
  EXPECT_EQ(log_.counts.at(0), (std::vector<std::int32_t>{1, 1, 1}));
}

TEST_F(ClosureTest, SharedClosureStaysWithOneReferenceFewer) {
  Obj a = make_leaf(), b = make_leaf();
  Obj f = make_closure(3, {a, b});
  tarn_inc_ref(f);
  tarn_apply(f, make_leaf());
  EXPECT_EQ(ref_count(f), 1);
  EXPECT_EQ(ref_count(a), 2);
  EXPECT_EQ(ref_count(b), 2);
  EXPECT_EQ(closure_fixed(f)[0], a);
  EXPECT_EQ(log_.counts.at(0), (std::vector<std::int32_t>{2, 2, 1}));
  // Applying the last reference moves: the counts stay where they are.
  tarn_apply(f, make_leaf());
  EXPECT_EQ(ref_count(a), 2);
  EXPECT_EQ(log_.counts.at(1), (std::vector<std::int32_t>{2, 2, 1}));
  EXPECT_EQ(log_.calls.size(), 2u);
}

TEST_F(ClosureTest, MultiThreadedClosureIsNeverMovedFrom) {
  Obj a = make_leaf();
  Obj f = make_closure(3, {a});
  tarn_mark_mt(f);
  ASSERT_EQ(ref_count(f), -1);
  // The caller's only reference: a multi-threaded count of one owner is
  // still shared, so both applications copy and release.
  tarn_inc_ref(f);
  Obj p = tarn_apply(f, box(1));
  EXPECT_EQ(ref_count(f), -1);
  EXPECT_EQ(ref_count(a), -2);
  EXPECT_EQ(ref_count(p), 1);
  EXPECT_EQ(tarn_apply(f, box(2), box(3)), box(0));
  EXPECT_EQ(ref_count(a), -2);  // held by p and by the callee
  EXPECT_EQ(log_.calls.at(0), (std::vector<Obj>{a, box(2), box(3)}));
  tarn_dec_ref(p);
}

TEST_F(ClosureTest, PartialApplicationMovesFromAnExclusiveClosureAndCopiesFromAShared) {
  Obj a = make_leaf();
  Obj f = make_closure(4, {a});
  std::int64_t live = live_object_count();
  Obj p = tarn_apply(f, box(5));
  EXPECT_EQ(live_object_count(), live);  // f's block was reused, not kept
  EXPECT_EQ(ref_count(a), 1);

  tarn_inc_ref(p);
  Obj q = tarn_apply(p, box(6));
  EXPECT_EQ(ref_count(p), 1);
  EXPECT_EQ(ref_count(a), 2);
  EXPECT_EQ(as<ClosureObject>(q)->num_fixed, 3);
  EXPECT_EQ(closure_fixed(q)[0], a);
  EXPECT_EQ(closure_fixed(q)[1], box(5));
  EXPECT_EQ(closure_fixed(q)[2], box(6));
  EXPECT_TRUE(log_.calls.empty());
  tarn_dec_ref(p);
  tarn_dec_ref(q);
}

// Every arity with separate parameters, every split between fixed and new
// arguments, exclusive and shared: the function sees the arguments in order
// and the counts come out right.
TEST_F(ClosureTest, EveryArityWithSeparateParametersSeesItsArgumentsInOrder) {
  for (std::size_t arity = 1; arity <= kMaxSeparateArgs; ++arity) {
    for (std::size_t fixed = 0; fixed < arity; ++fixed) {
      for (bool shared : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "arity " << arity << " fixed " << fixed << " shared " << shared);
        std::vector<Obj> fixed_args = leaves(fixed);
        std::vector<Obj> args = leaves(arity - fixed);
        Obj f = make_closure(static_cast<std::uint16_t>(arity), fixed_args);
        if (shared) tarn_inc_ref(f);
        EXPECT_EQ(tarn_apply_n(f, args.data(), args.size()), box(0));
        ASSERT_EQ(log_.calls.size(), 1u);
        EXPECT_EQ(log_.calls[0], concat(fixed_args, args));
        for (std::size_t i = 0; i < fixed; ++i) {
          EXPECT_EQ(log_.counts[0][i], shared ? 2 : 1);
          EXPECT_EQ(ref_count(fixed_args[i]), shared ? 2 : 1);
        }
        for (Obj o : log_.calls[0]) tarn_dec_ref(o);
        log_.calls.clear();
        log_.counts.clear();
        if (shared) {
          EXPECT_EQ(ref_count(f), 1);
          tarn_dec_ref(f);
        }
      }
    }
  }
}

// Arity 20: the function receives one parameter, the address of its 20
// argument words, in exact, partial and over-application.
TEST_F(ClosureTest, ArityTwentyTakesTheBlockForm) {
  log_.block_arity = 20;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    std::vector<Obj> fixed_args = leaves(7);
    fixed_args.push_back(box(99));  // a boxed scalar among the fixed arguments
    std::vector<Obj> args = leaves(12);
    Obj f = make_closure(20, fixed_args);
    if (shared) tarn_inc_ref(f);
    EXPECT_EQ(tarn_apply_n(f, args.data(), args.size()), box(0));
    ASSERT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(log_.calls[0], concat(fixed_args, args));
    // Above 16 the fixed arguments are copied even from an exclusive closure
    // (the callee sees them shared), and f's own references are then released
    // with it.
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(log_.counts[0][i], 2);
      EXPECT_EQ(ref_count(fixed_args[i]), shared ? 2 : 1);
    }
    for (Obj o : log_.calls[0]) tarn_dec_ref(o);
    log_.calls.clear();
    log_.counts.clear();
    if (shared) tarn_dec_ref(f);
  }

  // Partial in two steps, then over-application by one.
  Obj f = make_closure(20, {});
  std::vector<Obj> first = leaves(10);
  Obj p = tarn_apply_n(f, first.data(), first.size());
  EXPECT_EQ(as<ClosureObject>(p)->num_fixed, 10);
  std::vector<Obj> rest = leaves(11);
  Obj g = make_closure(1, {});
  log_.results.push_back(g);
  EXPECT_EQ(tarn_apply_n(p, rest.data(), rest.size()), box(0));
  ASSERT_EQ(log_.calls.size(), 2u);
  EXPECT_EQ(log_.calls[0], concat(first, std::vector<Obj>(rest.begin(), rest.end() - 1)));
  EXPECT_EQ(log_.calls[1], (std::vector<Obj>{rest.back()}));
}

TEST_F(ClosureTest, OverApplicationCopiesTheFixedArgumentsAndChainsResults) {
  Obj a = make_leaf();
  Obj f = make_closure(2, {a});
  // f(a, x) returns g (arity 2), g(y, z) returns h (arity 1), h(w) -> box(0).
  log_.results.push_back(make_closure(2, {}));
  log_.results.push_back(make_closure(1, {}));
  Obj x = make_leaf(), y = make_leaf(), z = box(3), w = make_leaf();
  EXPECT_EQ(tarn_apply(f, x, y, z, w), box(0));
  ASSERT_EQ(log_.calls.size(), 3u);
  EXPECT_EQ(log_.calls[0], (std::vector<Obj>{a, x}));
  EXPECT_EQ(log_.counts[0][0], 2);  // copied even though f was exclusive
  EXPECT_EQ(log_.calls[1], (std::vector<Obj>{y, z}));
  EXPECT_EQ(log_.calls[2], (std::vector<Obj>{w}));
  // The exclusive f was copied from, then released: a has only the callee's
  // reference left.
  EXPECT_EQ(ref_count(a), 1);
}

TEST_F(ClosureTest, OverApplicationOntoAScalarResultReleasesTheRest) {
  log_.results.push_back(box(42));
  Obj y = make_leaf(), z = make_leaf();
  EXPECT_EQ(tarn_apply(make_closure(1, {}), box(1), y, z), box(42));
  EXPECT_EQ(log_.calls.size(), 1u);
}

// The arguments are owned by the callee: a caller that keeps a value passes
// an extra reference and gets back to its own one after the callee lets go.
TEST_F(ClosureTest, CallerKeepsItsReferenceWhenItPassesAnExtraOne) {
  Obj kept = make_leaf();
  tarn_inc_ref(kept);
  tarn_apply(make_closure(1, {}), kept);
  EXPECT_EQ(ref_count(kept), 2);
  tarn_dec_ref(log_.calls[0][0]);
  log_.calls.clear();
  EXPECT_EQ(ref_count(kept), 1);
  tarn_dec_ref(kept);
}

class ClosureDeathTest : public ClosureTest {};

TEST_F(ClosureDeathTest, ArityZeroIsUnreachable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        tarn_apply(make_closure(0, {}), box(1));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: unreachable code has been reached\n$");
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        curry(separate_fn(1), nullptr, 0);
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: unreachable code has been reached\n$");
}

}  // namespace
}  // namespace formal::runtime
