// The handle functions of each unit and the stream built over a handle.

#include "formal/generated/core_streams.h"

#include <gtest/gtest.h>

#include <string>

#include "formal/generated/units_fixture.h"
#include "formal/io_test_fds.h"
#include "formal/runtime/boxed_word.h"
#include "formal/runtime/byte_array.h"
#include "formal/runtime/closure.h"

namespace formal::generated {
namespace {

using runtime::BufferMode;
using runtime::Handle;
using runtime::StreamKind;
using runtime::testing::Pipe;
using runtime::testing::read_available;
using runtime::testing::write_fully;
using S = CoreStreams<KestraneUnit>;

class CoreStreamsTest : public testing::CoreTest {
 protected:
  // Errors are built through the runtime's export slots.
  void SetUp() override {
    CompiledUnit<KestraneUnit>::register_exports();
    CoreTest::SetUp();
  }

  static Obj handle_object(int fd, bool readable, bool writable, BufferMode mode) {
    return runtime::wrap_handle(
        Handle::create(true, fd, readable, writable, mode, StreamKind::kStdin));
  }

  // Applies field i of the stream (borrowed) to the arguments and the world.
  template <typename... Args>
  static Obj call(Obj stream, StreamField i, Args... args) {
    return runtime::tarn_apply(inc(get(stream, i)), args..., box(0));
  }

  // The value of a success result (owned), or fails the test.
  static Obj value_of(Obj result) {
    EXPECT_EQ(runtime::tag_of(result), 0);
    return take_field(result, 0);
  }

  // The text of a failure result's error, or "" after failing the test.
  static std::string error_text(Obj result) {
    if (runtime::tag_of(result) != 1) {
      ADD_FAILURE() << "not a failure";
      dec(result);
      return "";
    }
    return testing::take_text(CoreIoError<KestraneUnit>::to_string(take_field(result, 0)));
  }

  static std::string bytes_of(Obj array) {
    std::string b(runtime::byte_array_view(array));
    dec(array);
    return b;
  }
};

TEST_F(CoreStreamsTest, AStreamIsSixClosuresOverItsHandle) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  Obj handle = handle_object(p.write_end(), false, true, BufferMode::kNone);
  Obj stream = S::stream_of_handle(handle);
  EXPECT_EQ(runtime::tag_of(stream), 0);
  ASSERT_EQ(runtime::num_objs_of(stream), 6);
  struct Expected {
    void* fn;
    unsigned arity;
  };
  const Expected fields[] = {
      {reinterpret_cast<void*>(&S::handle_flush), 2},
      {reinterpret_cast<void*>(&S::handle_read), 3},
      {reinterpret_cast<void*>(&S::handle_write), 3},
      {reinterpret_cast<void*>(&S::handle_get_line), 2},
      {reinterpret_cast<void*>(&S::handle_put_str), 3},
      {reinterpret_cast<void*>(&S::handle_is_tty), 2},
  };
  for (unsigned i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Obj c = get(stream, i);
    ASSERT_EQ(runtime::tag_of(c), runtime::kTagClosure);
    auto* clo = runtime::as<runtime::ClosureObject>(c);
    EXPECT_EQ(clo->fn, fields[i].fn);
    EXPECT_EQ(clo->arity, fields[i].arity);
    EXPECT_EQ(clo->num_fixed, 1);
    EXPECT_EQ(runtime::closure_fixed(c)[0], handle);
  }
  EXPECT_EQ(runtime::ref_count(handle), 6);
  // The other unit's stream is made of that unit's own functions.
  Obj other = CoreStreams<TaggedUrnUnit>::stream_of_handle(inc(handle));
  EXPECT_EQ(runtime::as<runtime::ClosureObject>(get(other, kStreamPutStr))->fn,
            reinterpret_cast<void*>(&CoreStreams<TaggedUrnUnit>::handle_put_str));
  dec(other);
  dec(stream);
}

TEST_F(CoreStreamsTest, WritesAreBufferedUntilFlushed) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  Obj stream = S::stream_of_handle(handle_object(p.write_end(), false, true, BufferMode::kFull));
  EXPECT_EQ(value_of(call(stream, kStreamPutStr, runtime::tarn_mk_string("h\xC3\xA9llo\n"))),
            box(0));
  EXPECT_EQ(
      value_of(call(stream, kStreamWrite, runtime::byte_array_of(std::string_view("xy\0z", 4)))),
      box(0));
  EXPECT_EQ(read_available(p.read_end()), "");
  EXPECT_EQ(value_of(call(stream, kStreamFlush)), box(0));
  EXPECT_EQ(read_available(p.read_end()), std::string("h\xC3\xA9llo\nxy\0z", 11));
  EXPECT_EQ(call(stream, kStreamIsTty), box(0));
  dec(stream);
}

TEST_F(CoreStreamsTest, ReadsAndLinesUntilEndOfInput) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(write_fully(p.write_end(), std::string("ab\ncd\xFF", 6)));
  p.close_second();
  Obj stream = S::stream_of_handle(handle_object(p.read_end(), true, false, BufferMode::kFull));
  EXPECT_EQ(testing::take_text(value_of(call(stream, kStreamGetLine))), "ab\n");
  EXPECT_EQ(bytes_of(value_of(call(stream, kStreamRead, runtime::box_u64(2)))), "cd");
  // Bytes that are not UTF-8 become U+FFFD in a line.
  EXPECT_EQ(testing::take_text(value_of(call(stream, kStreamGetLine))), "\xEF\xBF\xBD");
  EXPECT_EQ(bytes_of(value_of(call(stream, kStreamRead, runtime::box_u64(10)))), "");
  EXPECT_EQ(testing::take_text(value_of(call(stream, kStreamGetLine))), "");
  dec(stream);
}

TEST_F(CoreStreamsTest, ReadCountsOfZeroAndTooManyNeedNoDescriptor) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  // Not readable: zero bytes still succeed, more fail with the descriptor's error.
  Obj stream = S::stream_of_handle(handle_object(p.write_end(), false, true, BufferMode::kNone));
  EXPECT_EQ(bytes_of(value_of(call(stream, kStreamRead, runtime::box_u64(0)))), "");
  EXPECT_EQ(error_text(call(stream, kStreamRead, runtime::box_u64(5))),
            "invalid argument (error code: 9, bad file descriptor)");
  EXPECT_EQ(error_text(call(stream, kStreamRead, runtime::box_u64(kMaxHandleRead))),
            "resource exhausted (error code: 12, not enough memory)");
  EXPECT_EQ(error_text(call(stream, kStreamRead, runtime::box_u64(~std::uint64_t{0}))),
            "resource exhausted (error code: 12, not enough memory)");
  dec(stream);
}

// A recorded error fails every line until a successful read clears it.
TEST_F(CoreStreamsTest, GetLineFailsWhileAnErrorIsRecorded) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(write_fully(p.write_end(), "one\ntwo\n"));
  p.close_second();
  // Readable and said to be writable, over a pipe's read end: a write fails.
  Obj stream = S::stream_of_handle(handle_object(p.read_end(), true, true, BufferMode::kNone));
  EXPECT_EQ(error_text(call(stream, kStreamPutStr, runtime::tarn_mk_string("x"))),
            "invalid argument (error code: 9, bad file descriptor)");
  EXPECT_EQ(error_text(call(stream, kStreamGetLine)),
            "invalid argument (error code: 9, bad file descriptor)");
  EXPECT_EQ(bytes_of(value_of(call(stream, kStreamRead, runtime::box_u64(4)))), "two\n");
  EXPECT_EQ(testing::take_text(value_of(call(stream, kStreamGetLine))), "");
  dec(stream);
}

}  // namespace
}  // namespace formal::generated
