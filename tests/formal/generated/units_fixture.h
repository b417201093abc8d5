// Shared helpers for the tests of the compiled units and their core library
// pieces: building a unit's constants before a leak check starts, checks for
// child processes, small files, and list builders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "formal/generated/compiled_unit.h"
#include "formal/generated/core_byte_array.h"
#include "formal/generated/core_io_error.h"
#include "formal/generated/core_nat_repr.h"
#include "formal/generated/core_panic_message.h"
#include "formal/runtime_fixture.h"

namespace formal::generated::testing {

// Builds every constant of the unit's core pieces. They are persistent and
// live for the process, so building them before a test's baseline keeps them
// out of its leak check.
template <typename Unit>
void build_core_constants() {
  for (ClosedTerm& t : CoreIoError<Unit>::to_string_closed) (void)t.get();
  for (ClosedTerm& t : CoreIoError<Unit>::fopen_closed) (void)t.get();
  (void)CoreIoError<Unit>::other_closed_0.get();
  (void)CoreNatRepr<Unit>::repr_array();
  (void)CoreNatRepr<Unit>::repr_fast_closed_0.get();
  (void)CoreNatRepr<Unit>::repr_fast_closed_1.get();
  (void)CoreByteArray<Unit>::to_u64_le_closed_3.get();
  (void)CoreByteArray<Unit>::panic_default.get();
}

// A RuntimeTest whose units' constants exist before the baseline.
class CoreTest : public runtime::testing::RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    build_core_constants<KestraneUnit>();
    build_core_constants<TaggedUrnUnit>();
  }
};

// The text of a string object (borrowed).
inline std::string text_of(Obj s) { return std::string(runtime::string_view_of(s)); }

// The text of a string object, which is released.
inline std::string take_text(Obj s) {
  std::string t = text_of(s);
  dec(s);
  return t;
}

// [first, first + 1, ..., first + n - 1] as boxed naturals.
inline Obj range_list(std::uint64_t n, std::uint64_t first = 0) {
  Obj l = kNil;
  for (std::uint64_t i = n; i-- > 0;) l = cons(box(first + i), l);
  return l;
}

// The elements of a list of boxed naturals (borrowed).
inline std::vector<std::uint64_t> list_values(Obj l) {
  std::vector<std::uint64_t> out;
  for (; !is_nil(l); l = tail(l)) out.push_back(unbox(head(l)));
  return out;
}

// In a child process (a death test's body): ends the child with status 1 and
// the failed check on standard error unless ok holds.
inline void child_check(bool ok, std::string_view what) {
  if (ok) return;
  std::string line = "check failed: " + std::string(what) + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(1);
}

// A file in a fresh temporary directory, removed with it at the end of the
// scope.
class TempFile {
 public:
  explicit TempFile(std::string_view contents = {}) {
    char dir[] = "/tmp/vantorel-units-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/file";
    write(contents);
  }
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // A path in the same directory that does not exist.
  std::string missing() const { return dir_ + "/missing"; }

  void write(std::string_view contents) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace formal::generated::testing
