// The compiled units' initialisation: once per unit and independent of the
// other unit, the exports each registers, the seeded generator, concurrent
// first callers, and a random source that cannot be read. Initialisation is
// process-wide and permanent, so each check runs in a child process of its
// own (the death-test machinery re-executes the binary for it).

#include "formal/generated/compiled_unit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "formal/generated/kestrane_unit.h"
#include "formal/generated/units_fixture.h"
#include "formal/io_test_fds.h"
#include "formal/runtime/io_streams.h"
#include "formal/runtime/panic.h"
#include "formal/runtime/runtime_exports.h"
#include "formal/runtime/task_manager.h"
#include "support/eventually.h"

namespace formal::generated {
namespace {

using runtime::exports::Address;
using runtime::exports::kNumExports;
using runtime::exports::Slot;
using testing::child_check;
using testing::TempFile;
using K = CompiledUnit<KestraneUnit>;
using T = CompiledUnit<TaggedUrnUnit>;
using State = runtime::UnitGuard::State;

// The length is given because the zero bytes would otherwise end the text. The lowest byte comes
// first, so the eight bytes read as seed 1.
const std::string kSeedOne("\x01\0\0\0\0\0\0\0", 8);
// All bits set, which is the largest seed, ~std::uint64_t{0}.
const std::string kSeedMax(8, '\xFF');

template <typename F>
Address address(F* fn) {
  // Functions of different signatures go into one table, so their pointers are cast to a common
  // type and only compared, not called.
  return reinterpret_cast<Address>(fn);
}

// The unit's function for every export, in table order.
template <typename Unit>
std::array<Address, kNumExports> exports_of() {
  using E = CoreIoError<Unit>;
  using S = CoreStreams<Unit>;
  // Entry i is compared with slot i, so the order must follow the Slot numbering. An entry left
  // out would leave a null at the end of the array, which a registered slot does not match.
  return {
      address(&E::to_string),
      address(&S::stream_of_handle),
      address(&S::eprintln_aux),
      address(&E::user_error),
      address(&E::mk_eof_error),
      address(&E::mk_already_exists),
      address(&E::mk_already_exists_file),
      address(&E::mk_hardware_fault),
      address(&E::mk_illegal_operation),
      address(&E::mk_inappropriate_type),
      address(&E::mk_inappropriate_type_file),
      address(&E::mk_interrupted),
      address(&E::mk_invalid_argument),
      address(&E::mk_invalid_argument_file),
      address(&E::mk_no_file_or_directory),
      address(&E::mk_no_such_thing),
      address(&E::mk_no_such_thing_file),
      address(&E::mk_other_error),
      address(&E::mk_permission_denied),
      address(&E::mk_permission_denied_file),
      address(&E::mk_protocol_error),
      address(&E::mk_resource_busy),
      address(&E::mk_resource_exhausted),
      address(&E::mk_resource_exhausted_file),
      address(&E::mk_resource_vanished),
      address(&E::mk_time_expired),
      address(&E::mk_unsatisfied_constraints),
      address(&E::mk_unsupported_operation),
  };
}

// The unit is a template argument of the functions, so the addresses tell which unit registered
// last. One differing slot is enough to fail.
template <typename Unit>
bool slots_hold_exports_of() {
  std::array<Address, kNumExports> expected = exports_of<Unit>();
  for (std::size_t i = 0; i < kNumExports; ++i) {
    if (runtime::exports::slot_address(static_cast<Slot>(i)) != expected[i]) return false;
  }
  return true;
}

// Holds only before the first registration, as no step in these tests empties a slot again.
bool slots_empty() {
  for (std::size_t i = 0; i < kNumExports; ++i) {
    if (runtime::exports::slot_address(static_cast<Slot>(i)) != nullptr) return false;
  }
  return true;
}

// The state numbers of the unit's generator, or (0, 0) before it is set.
template <typename Unit>
std::pair<Obj, Obj> generator_of() {
  Obj ref = CompiledUnit<Unit>::std_gen_ref();
  // Real state numbers start at 1, so the pair (0, 0) cannot be mistaken for a generator.
  if (ref == kEmptyObj) return {box(0), box(0)};
  child_check(runtime::tag_of(ref) == runtime::kTagRef, "IO.stdGenRef is a reference");
  child_check(runtime::ref_count(ref) == 0, "IO.stdGenRef is persistent");
  // The reference is persistent, so the generator is read without taking a count on it.
  Obj gen = runtime::as<runtime::RefObject>(ref)->value;
  child_check(runtime::tag_of(gen) == 0 && runtime::num_objs_of(gen) == 2, "generator layout");
  // Both numbers are small enough to be boxed scalars, so comparing the pairs with == compares
  // values and nothing has to be released.
  return {get(gen, 0), get(gen, 1)};
}

using test_support::eventually;

// The state numbers that the seed gives.
std::pair<Obj, Obj> state_numbers(std::uint64_t seed) {
  // Seed 1 gives 1 + 1 = 2 and 0 + 1 = 1. Seed 2147483562 wraps the first number back to 1 and
  // moves the second to 2.
  return {box(seed % 2147483562 + 1), box((seed / 2147483562) % 2147483398 + 1)};
}

TEST(CompiledUnitDeathTest, EachUnitInitialisesOnceAndIndependently) {
  // A re-executed child starts with no unit initialised, whatever the parent process has already
  // run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The random source is set before each unit's first call, because the initialiser reads it then.
  // The slots hold one unit's functions at a time, so the kestrane unit takes them over from the
  // tagged URN unit, while each unit keeps its own generator and the one task manager serves both.
  // The last stage points at an unreadable source and shows that finished units neither read nor
  // register again.
  EXPECT_EXIT(
      {
        ::unsetenv("TARN_NUM_THREADS");
        TempFile seed_one(kSeedOne);
        TempFile seed_max(kSeedMax);
        child_check(K::state() == State::kNotRun && T::state() == State::kNotRun,
                    "nothing runs at process start");
        child_check(runtime::initializing() && slots_empty(), "no exports at process start");
        child_check(runtime::task_manager() == nullptr, "no task manager at process start");

        runtime::set_random_source_path(seed_one.path());
        T::ensure_initialized();
        child_check(T::state() == State::kDone && K::state() == State::kNotRun,
                    "only the tagged URN unit ran");
        child_check(slots_hold_exports_of<TaggedUrnUnit>(), "the tagged URN unit's exports");
        child_check(!runtime::initializing(), "INITIALIZING cleared");
        runtime::TaskManager* manager = runtime::task_manager();
        child_check(manager != nullptr, "the task manager started");
        child_check(generator_of<TaggedUrnUnit>() == std::make_pair(box(2), box(1)),
                    "seed 1 gives state numbers 2 and 1");
        child_check(K::std_gen_ref() == kEmptyObj, "the kestrane unit has no generator yet");

        runtime::set_random_source_path(seed_max.path());
        kestrane_unit::ensure_initialized();
        child_check(K::state() == State::kDone, "the kestrane unit ran");
        child_check(slots_hold_exports_of<KestraneUnit>(), "the later unit serves the slots");
        child_check(generator_of<KestraneUnit>() == state_numbers(~std::uint64_t{0}),
                    "the largest seed");
        child_check(generator_of<TaggedUrnUnit>() == std::make_pair(box(2), box(1)),
                    "the first unit's generator is its own");
        child_check(runtime::task_manager() == manager, "the task manager started once");

        // Done for good: a source that cannot be read changes nothing now.
        runtime::set_random_source_path(seed_one.missing());
        kestrane_unit::ensure_initialized();
        T::ensure_initialized();
        child_check(K::initialize().ok() && T::initialize().ok(), "both stay done");
        child_check(slots_hold_exports_of<KestraneUnit>(), "nothing registered again");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CompiledUnitDeathTest, AMissingRandomSourceFailsThatUnitForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A unit registers its exports before it reads the random source, so they stay in the slots
  // although the read fails. The failure is stored: a second call returns the same text even with
  // a readable source. The initializing flag is cleared only by a unit that succeeds, here the
  // tagged URN unit, which does not change the failed state of the other.
  EXPECT_EXIT(
      {
        TempFile seed_one(kSeedOne);
        const std::string missing = seed_one.missing();
        const std::string panic =
            "initialization of Tarn declaration 'IO.stdGenRef' failed: uncaught exception: no "
            "such file or directory (error code: 2)\n  file: " +
            missing;
        runtime::set_random_source_path(missing);
        auto first = K::initialize();
        child_check(!first.ok() && first.error().message == panic, "the panic text");
        child_check(K::state() == State::kFailed, "the unit failed");
        child_check(slots_hold_exports_of<KestraneUnit>(), "its exports stay registered");
        child_check(runtime::initializing(), "no unit finished initialising");

        // The failure stays, even once the source could be read.
        runtime::set_random_source_path(seed_one.path());
        auto again = K::initialize();
        child_check(!again.ok() && again.error().message == panic, "the same failure again");
        child_check(K::std_gen_ref() == kEmptyObj, "no generator");

        // The other unit is not affected.
        child_check(T::initialize().ok(), "the tagged URN unit initialises");
        child_check(generator_of<TaggedUrnUnit>() == std::make_pair(box(2), box(1)),
                    "its generator");
        child_check(!runtime::initializing(), "INITIALIZING cleared by the tagged URN unit");
        child_check(K::state() == State::kFailed, "the kestrane unit is still failed");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Death tests match standard error against a regular expression, so literal text needs its special
// characters escaped: "IO.stdGenRef" becomes "IO\.stdGenRef", and a path may hold such characters
// too.
std::string regex_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".()[]*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The call that runs the failing initialiser does not return, nor does any
// later call of that unit's wrappers: the process ends with the panic text.
TEST(CompiledUnitDeathTest, EnsureInitializedEndsTheProcessWithThePanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = "/nonexistent-vantorel-dir/urandom";
  // The anchors ask for the panic text and one newline as the whole output, with nothing before or
  // after.
  const std::string expected =
      "^" +
      regex_escaped(
          "initialization of Tarn declaration 'IO.stdGenRef' failed: uncaught exception: "
          "no such file or directory (error code: 2)\n  file: " +
          path) +
      "\n$";
  // Nothing follows the call in the child, so if ensure_initialized returned, the child would not
  // exit with code 1 and the test would fail.
  EXPECT_EXIT(
      {
        runtime::set_random_source_path(path);
        kestrane_unit::ensure_initialized();
      },
      ::testing::ExitedWithCode(1), expected);
  // Here initialize() meets the failure first and only returns it. The later ensure_initialized
  // must end the process from the stored result, with the same text.
  EXPECT_EXIT(
      {
        runtime::set_random_source_path(path);
        (void)T::initialize();
        T::ensure_initialized();
      },
      ::testing::ExitedWithCode(1), expected);
  // A source that ends before eight bytes is a failed read.
  EXPECT_EXIT(
      {
        TempFile short_source("abc");
        runtime::set_random_source_path(short_source.path());
        kestrane_unit::ensure_initialized();
      },
      ::testing::ExitedWithCode(1),
      "^initialization of Tarn declaration 'IO\\.stdGenRef' failed: uncaught exception: "
      "hardware fault \\(error code: 5\\)\n$");
}

// The first caller runs the initialiser (here blocked on reading a FIFO);
// a second caller of the same unit waits for it, while the other unit
// initialises meanwhile.
void concurrent_first_callers() {
  // Holds the largest seed, for the other unit, so that the seed shows which source a unit has
  // read.
  TempFile seed_max(kSeedMax);
  // missing() names a path with no file behind it, which mkfifo needs, as it fails on an existing
  // one.
  const std::string fifo = seed_max.missing();
  child_check(::mkfifo(fifo.c_str(), 0600) == 0, "mkfifo");
  runtime::set_random_source_path(fifo);

  std::atomic<int> returned{0};
  std::atomic<bool> saw_generator[2] = {false, false};
  auto first_call = [&](int i) {
    kestrane_unit::ensure_initialized();
    // Read straight after the call returns: a caller let go too early would find no generator.
    // Each thread has its own flag, so neither hides the other.
    saw_generator[i] = K::std_gen_ref() != kEmptyObj;
    ++returned;
  };
  // Thread a opens the FIFO for reading inside the initialiser and stays blocked there until a
  // writer turns up.
  std::thread a(first_call, 0);
  // A reader is in the FIFO once a non-blocking writer can open it.
  int writer = -1;
  child_check(eventually([&] {
                // With O_NONBLOCK the open fails while the FIFO has no reader, so it is retried.
                // Success proves that thread a is inside the initialiser.
                writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0;
              }),
              "the initialiser opened the random source");
  // The writer is open but has written nothing, so the read blocks instead of seeing the end of
  // the file, and the unit stays in this state.
  child_check(K::state() == State::kRunning, "running");
  // Started only now, so that thread a is certain to be the first caller.
  std::thread b(first_call, 1);
  child_check(eventually([] { return K::waiting() == 1; }), "the second caller waits");

  // The kestrane unit already has the FIFO open, so the new path affects only the tagged URN unit.
  runtime::set_random_source_path(seed_max.path());
  // Would hang if both units shared one lock, since the kestrane initialiser is still blocked.
  child_check(T::initialize().ok(), "the other unit initialises meanwhile");
  // Checked after the other unit has finished, to show that its completion wakes no caller of this
  // one.
  child_check(returned == 0 && K::state() == State::kRunning, "both callers still wait");

  // These eight bytes complete the blocked read, and with it the initialiser that both threads
  // wait for.
  child_check(runtime::testing::write_fully(writer, kSeedOne), "seed written");
  ::close(writer);
  // Both joins come before the checks, so the flags and the counter are final when they are read.
  a.join();
  b.join();
  child_check(returned == 2 && saw_generator[0] && saw_generator[1],
              "both returned after the generator was set");
  child_check(K::state() == State::kDone && K::waiting() == 0, "done");
  // The numbers 2 and 1 belong to the seed in the FIFO. The largest seed would mean that the
  // source had been read again after the path changed.
  child_check(generator_of<KestraneUnit>() == std::make_pair(box(2), box(1)),
              "seeded once, from the FIFO");
  ::_exit(0);
}

TEST(CompiledUnitDeathTest, ConcurrentFirstCallersWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(concurrent_first_callers(), ::testing::ExitedWithCode(0), "");
}

// Points to a string local to the test body. It has to be set before record_eprintln is
// registered, because the function writes through it at once.
std::string* g_recorded = nullptr;

Obj record_eprintln(Obj text) {
  *g_recorded += runtime::string_view_of(text);
  // The export owns its argument, so the text is released once it has been copied.
  dec(text);
  // Stands for a successful write, in the result form of an IO action.
  return runtime::io_ok_unit();
}

// Before any unit, panic lines go straight to descriptor 2; once a unit has
// initialised they go through the Tarn standard-error stream, that is through
// the `tarn_io_eprintln` export and the unit's stream over descriptor 2.
TEST(CompiledUnitDeathTest, PanicLinesGoThroughTheTarnStandardErrorStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With TARN_ABORT_ON_PANIC unset, tarn_panic returns and the child can go on. Descriptor 2 is a
  // pipe until the lines are read, then it is restored before the checks. The inc leaves one
  // reference to the text after eprintln_aux has consumed the other, so the newline must go into a
  // copy. At the end a recorder replaces the export. It receives "recorded" without a newline,
  // which shows that the export adds the line end.
  EXPECT_EXIT(
      {
        ::unsetenv("TARN_ABORT_ON_PANIC");
        ::setenv("TARN_BACKTRACE", "0", 1);
        TempFile seed_one(kSeedOne);
        runtime::testing::Pipe err;
        int saved = ::dup(2);
        child_check(err.ok() && ::dup2(err.write_end(), 2) == 2, "redirect descriptor 2");

        runtime::tarn_panic("before");
        runtime::set_random_source_path(seed_one.path());
        K::ensure_initialized();
        runtime::tarn_panic("after");
        Obj shared = runtime::tarn_mk_string("shared");
        inc(shared);
        Obj written = CoreStreams<KestraneUnit>::eprintln_aux(shared);
        std::string got = runtime::testing::read_available(err.read_end());
        ::dup2(saved, 2);
        child_check(got == "before\nafter\nshared\n", "the lines arrived");
        child_check(runtime::tag_of(written) == 0, "putStr succeeded");
        child_check(testing::text_of(shared) == "shared" && runtime::ref_count(shared) == 1,
                    "a shared text is copied, not changed");

        Obj stream = runtime::default_streams()[2];
        child_check(runtime::as<runtime::ClosureObject>(get(stream, kStreamPutStr))->fn ==
                        reinterpret_cast<void*>(&CoreStreams<KestraneUnit>::handle_put_str),
                    "the unit built the standard streams");

        std::string recorded;
        g_recorded = &recorded;
        runtime::exports::register_export("tarn_io_eprintln", &record_eprintln);
        runtime::tarn_panic("recorded");
        child_check(recorded == "recorded", "the panic line went through the export");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Seeds below and above 2^63 (a big natural) give the state numbers
// seed mod 2147483562 + 1 and (seed div 2147483562) mod 2147483398 + 1.
class StdGenTest : public runtime::testing::RuntimeTest {};

TEST_F(StdGenTest, SeedsGiveTheStateNumbers) {
  // The values sit at the edges of both formulas. 2147483561 gives the largest first number,
  // 2147483562, and the next seed wraps it to 1. The product of the two moduli brings both numbers
  // back to 1. The last two seeds are past the scalar range and go through big natural arithmetic.
  const std::uint64_t seeds[] = {
      0,
      1,
      2147483561,
      2147483562,
      2147483562ull * 2147483398ull,
      std::uint64_t{1} << 63,
      ~std::uint64_t{0},
  };
  for (std::uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    // A heap object for the two largest seeds and a scalar for the others. mk_std_gen borrows it,
    // so it is released here.
    Obj n = nat_of_u64(seed);
    Obj gen = K::mk_std_gen(n);
    EXPECT_EQ(std::make_pair(get(gen, 0), get(gen, 1)), state_numbers(seed));
    dec(gen);
    dec(n);
  }
  // The same function of the other unit, which is a separate instantiation, with seed 1 passed as
  // a plain scalar.
  Obj one = T::mk_std_gen(box(1));
  EXPECT_EQ(get(one, 0), box(2));
  EXPECT_EQ(get(one, 1), box(1));
  dec(one);
}

}  // namespace
}  // namespace formal::generated
