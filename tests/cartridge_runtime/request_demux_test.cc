// The request input demultiplexer: what the streams of a request's InputPackage
// receive for each sequence of input frames.
#include "trevik/cartridge_runtime/request_demux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "cartridge_runtime/cli_test_util.h"
#include "cartridge_runtime/demux_test_util.h"
#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cartridge_runtime/glob_expand.h"
#include "trevik/cartridge_runtime/live_feed_context.h"
#include "trevik/cbor_reader.h"
#include "trevik/live_feed/feed_test_support.h"

namespace trevik::cartridge_runtime {
namespace {

using cap::ArgSource;
using testing::cbor;
using testing::FlowFrames;
using testing::make_arg;
using testing::make_cap;
using testing::meta;
using testing::RecordingFrameSender;
using testing::show;
using testing::with;

// Drives demux_multi_stream with hand-built request frames and checks the streams and errors that
// the InputPackage delivers and the CREDIT frames sent back. Most cases are table rows:
// run_cases() passes each to run_demux(), which queues all frames, closes the input, waits for the
// task to stop and only then reads the package and its streams into lines of text. File-path and
// live-feed arguments are switched on per row through DemuxSetup. The tests after the tables
// handle the channel themselves, because they depend on when frames are sent, on a real feed, or
// on credit that flows back while reading.
constexpr const char* kIngestCap = R"(cap:in="media:textable";op=ingest;out="media:textable")";

// Arguments of the served cap: a single file, a list of files, and a file-path
// argument without stdin media (its text is delivered as it is).
CapManifest file_manifest() {
  // The stdin source gives the media under which the file contents are delivered:
  // media:file-path;list comes out as media:list;textable. The trailing true makes the list
  // argument a sequence, which may name several files; the textable one must resolve to exactly
  // one.
  cap::Cap served = make_cap(
      kIngestCap,
      {make_arg("media:file-path;textable", true, {ArgSource::from_stdin("media:textable")}),
       make_arg("media:file-path;list", false, {ArgSource::from_stdin("media:list;textable")},
                true),
       make_arg("media:file-path;raw", false, {ArgSource::from_position(0)})});
  return CapManifest::create("n", "1", CartridgeChannel::Nightly, std::nullopt, "d",
                             {CapGroup{"g", {cap::identity_cap(), served}, {}}});
}

// Builds a new context for each run, since the demultiplexer takes it over. The check is an EXPECT
// because gtest's ASSERT macros work only in functions that return void.
FilePathContext file_paths() {
  auto ctx = FilePathContext::create(testing::cap_urn(kIngestCap).to_string(), file_manifest());
  EXPECT_TRUE(ctx.ok());
  return std::move(ctx).value();
}

// Live feeds are arguments whose media begins "media:live"; a selector
// "refuse" is refused, any other becomes a feed of one item naming what the
// resolver was given.
class FakeLiveFeeds final : public LiveFeedResolver {
 public:
  // A search that may match only at position 0 is a prefix test. Media with "live" further back
  // does not count, which is why the case that is both live and a file path begins with
  // media:live.
  bool is_live_feed(std::string_view media_urn) const override {
    return media_urn.rfind("media:live", 0) == 0;
  }
  // Puts all three inputs into the one item it delivers, so that a single expected string checks
  // them: stream "l" with the selector pieces "fps=" and "5" gives "l:media:live;synthetic:fps=5".
  common::Result<InputStream, StreamError> resolve(const std::string& stream_id,
                                                   const std::string& reference,
                                                   const Bytes& selector) override {
    std::string text(selector.begin(), selector.end());
    // An error returned here is expected to fail the whole input, not just this argument; the
    // refused case sees it as a package entry.
    if (text == "refuse") return common::err(StreamError::protocol("refused " + reference));
    // The sending end is local, so it is gone when this function returns: the reader gets the one
    // queued item and then the end of the feed.
    auto [tx, rx] = common::make_channel<InputItem>();
    (void)tx.send(InputValue{CborValue::text(stream_id + ":" + reference + ":" + text), {}});
    // The feed has no grant, so reading it returns no credit, and the final true marks it
    // unbounded, which the printed line shows.
    return InputStream{"media:feed-frames", std::nullopt, InputRx::unbounded(std::move(rx)),
                       std::nullopt, true};
  }
};

// What the demultiplexer is given for a run. By default it has a window of 16, no file-path
// context and no live-feed resolver, so such media are then delivered as ordinary arguments.
struct DemuxSetup {
  std::optional<uint64_t> credit = 16;  // none: no grant source (command-line mode)
  bool files = false;
  bool feeds = false;
};

// The result of a run. An entry of delivered begins with "stream" for a stream with its items, or
// with "package" for an error that failed the input as a whole.
struct DemuxOutcome {
  std::vector<std::string> delivered;  // one line per package entry
  std::vector<std::string> credits;    // CREDIT frames the demultiplexer sent
};

// Runs a demultiplexer over `frames` (its input channel then loses its sender)
// and reads everything it delivered, without consuming credit.
DemuxOutcome run_demux(const std::vector<Frame>& frames, const DemuxSetup& setup) {
  // Declared first and so destroyed last, after the package and the channel that the task on this
  // pool uses.
  common::CachedThreadPool pool;
  auto sender = std::make_shared<RecordingFrameSender>();
  auto [tx, rx] = common::make_channel<Frame>();
  std::optional<RequestGrantSource> grants;
  if (setup.credit) {
    // The request id 7 and the routing id 70 differ, so the check on the CREDIT frames below can
    // tell which of the two was put into routing_id.
    grants = RequestGrantSource{MessageId::uint(7), MessageId::uint(70), sender, *setup.credit};
  }
  InputPackage package = demux_multi_stream(
      pool, std::move(rx), setup.files ? std::optional(file_paths()) : std::nullopt,
      setup.feeds ? std::make_unique<FakeLiveFeeds>() : nullptr, std::move(grants));
  // Each send must succeed, including those after a frame that failed the input, such as the
  // STREAM_START without id: the demultiplexer has to keep its input channel open while the
  // package is held.
  for (const Frame& f : frames) EXPECT_FALSE(tx.send(f).has_value());
  { auto gone = std::move(tx); }

  DemuxOutcome out;
  // Waiting before anything is read means the queues must hold all items without a reader; a
  // demultiplexer that blocked on an unread stream would run into the time limit here.
  if (package.demux_task().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the demultiplexer did not stop";
    return out;
  }
  while (std::optional<StreamResult> next = package.recv()) {
    if (!next->ok()) {
      // Reading goes on after a package error, so a stream delivered behind it would show up as an
      // extra line and fail the case.
      out.delivered.push_back("package " + show(next->error()));
      continue;
    }
    InputStream stream = std::move(*next).value();
    // A stream without items ends in a bare "=", so "stream media:b =" says that it was delivered
    // and ended with neither a value nor an error.
    std::string line = "stream " + stream.media_urn + show(stream.meta) +
                       (stream.unbounded ? " unbounded" : "") + " =";
    // A blank before the first item and a bar between items, as in "stream media:a = 1 | 2".
    const char* sep = " ";
    // Reads the raw receiver and not recv_data(), leaving the stream's grant untouched, so the
    // CREDIT frames collected below do not come from this reader.
    while (std::optional<InputItem> item = stream.rx.recv()) {
      line += sep;
      sep = " | ";
      if (item->ok()) {
        line += show(item->value().value) + show(item->value().meta);
      } else {
        line += show(item->error());
      }
    }
    out.delivered.push_back(line);
  }
  for (const Frame& f : sender->of_type(FrameType::Credit)) {
    EXPECT_EQ(f.routing_id, MessageId::uint(70));
    // A credit_dir that is not text is compared as an empty string, so it fails the check instead
    // of being dereferenced as null.
    EXPECT_EQ(f.meta_value("credit_dir")->as_text() != nullptr
                  ? *f.meta_value("credit_dir")->as_text()
                  : "",
              "request");
    // One line for each CREDIT frame, not a sum: two continuing CHUNKs give "q+1" twice, and a
    // single grant of two would fail the case.
    out.credits.push_back(f.stream_id.value_or("?") + "+" + std::to_string(f.credit.value_or(0)));
  }
  return out;
}

// One row of a table. The defaults expect no CREDIT frames and use the plain setup, so a row names
// the last two fields only when it differs or needs files or feeds.
struct DemuxCase {
  std::string name;
  std::vector<Frame> frames;
  std::vector<std::string> delivered;
  std::vector<std::string> credits = {};
  DemuxSetup setup = {};
};

// Runs every row even after a failure, because the comparisons are EXPECTs, and the trace adds the
// row's name to the message.
void run_cases(const std::vector<DemuxCase>& cases) {
  for (const DemuxCase& c : cases) {
    SCOPED_TRACE(c.name);
    DemuxOutcome got = run_demux(c.frames, c.setup);
    EXPECT_EQ(got.delivered, c.delivered);
    EXPECT_EQ(got.credits, c.credits);
  }
}

TEST(RequestDemuxTest, FramesBecomeStreams) {
  FlowFrames r;
  // The true checksum of the encoded 1. The mismatch case raises the frame's copy by one, so the
  // error must name one_sum + 1 as expected and one_sum as actual.
  const uint64_t one_sum = chunk_checksum(cbor(CborValue::uint(1)));
  Bytes not_cbor = {0xFF};
  // The texts for bytes that are no CBOR and for an empty payload are taken from the reader, so
  // these cases check that its message is passed on and not how it is worded.
  const std::string not_cbor_text = read_cbor_item(not_cbor).error();
  const std::string no_item_text = read_cbor_item(Bytes{}).error();

  // In the sequence cases 0x82 opens an array of two items, so 82, 01 and 02 in three CHUNKs make
  // one [1, 2]; the first CHUNK's credit stays with that item and the other two are granted back.
  // In the restart case 82 01 is still buffered when stream q starts again: the new stream must
  // give 5, where a buffer carried over would have given [1, 5]. With a window of 1 the second
  // CHUNK is one too many and becomes an error in place of its value.
  run_cases({
      {"END without streams: the package ends empty", {r.end()}, {}},
      {"one stream: one item per CHUNK, each with its meta; the STREAM_START's meta on the "
       "stream",
       {r.start("s", "media:a", false, meta("m", 1)), r.chunk("s", CborValue::uint(1)),
        r.chunk("s", CborValue::text("x"), meta("k", 2)), r.end_stream("s"), r.end()},
       {"stream media:a{m=1} = 1 | 'x'{k=2}"}},
      {"interleaved streams each get their own items in order",
       {r.start("a", "media:a"), r.start("b", "media:b"), r.chunk("a", CborValue::uint(1)),
        r.chunk("b", CborValue::uint(10)), r.chunk("a", CborValue::uint(2)),
        r.chunk("b", CborValue::uint(20)), r.end_stream("b"), r.end_stream("a"), r.end()},
       {"stream media:a = 1 | 2", "stream media:b = 10 | 20"}},
      {"a CHUNK without checksum is an error item; later CHUNKs still arrive",
       {r.start("s", "media:a"),
        with(r.chunk("s", CborValue::uint(1)), [](Frame& f) { f.checksum.reset(); }),
        r.chunk("s", CborValue::uint(2)), r.end_stream("s"), r.end()},
       {"stream media:a = Protocol: CHUNK frame missing required checksum field | 2"}},
      {"a checksum off by one is an error item naming both sums",
       {r.start("s", "media:a"),
        with(r.chunk("s", CborValue::uint(1)), [](Frame& f) { ++*f.checksum; }),
        r.chunk("s", CborValue::uint(2)), r.end_stream("s"), r.end()},
       {"stream media:a = Protocol: Checksum mismatch: expected=" + std::to_string(one_sum + 1) +
        ", actual=" + std::to_string(one_sum) + " | 2"}},
      {"an empty payload passes its checksum, then holds no item",
       {r.start("s", "media:a"), r.raw("s", {}), r.end_stream("s"), r.end()},
       {"stream media:a = Decode: " + no_item_text}},
      {"a payload that is not CBOR is a decode error item",
       {r.start("s", "media:a"), r.raw("s", not_cbor), r.chunk("s", CborValue::uint(3)),
        r.end_stream("s"), r.end()},
       {"stream media:a = Decode: " + not_cbor_text + " | 3"}},
      {"bytes after the payload's one value are ignored",
       {r.start("s", "media:a"), r.raw("s", {0x01, 0x02}), r.end_stream("s"), r.end()},
       {"stream media:a = 1"}},
      {"a CHUNK without payload, or for a stream never started, is ignored",
       {r.start("s", "media:a"),
        with(r.chunk("s", CborValue::uint(9)), [](Frame& f) { f.payload.reset(); }),
        r.chunk("ghost", CborValue::uint(1)), r.end_stream("ghost"), r.end_stream("s"), r.end()},
       {"stream media:a ="}},
      {"frames of other kinds (LOG) are ignored",
       {r.start("s", "media:a"),
        Frame::log(r.id, "info", AttributionClass::Internal, "x", {}).value(),
        r.chunk("s", CborValue::uint(1)), r.end_stream("s"), r.end()},
       {"stream media:a = 1"}},
      {"the unbounded flag marks the stream",
       {with(r.start("s", "media:a"), [](Frame& f) { f.start_flag = true; }), r.end_stream("s"),
        r.end()},
       {"stream media:a unbounded ="}},
      {"an item cut over three sequence CHUNKs arrives after the third, with the first "
       "CHUNK's meta; the two continuing CHUNKs are granted back at once",
       {r.start("q", "media:a", true), r.raw("q", {0x82}, meta("k", 1)),
        r.raw("q", {0x01}, meta("k", 2)), r.raw("q", {0x02}, meta("k", 3)), r.end_stream("q"),
        r.end()},
       {"stream media:a = [1, 2]{k=1}"},
       {"q+1", "q+1"}},
      {"one sequence CHUNK with three items: only the first gets the meta",
       {r.start("q", "media:a", true), r.raw("q", {0x01, 0x02, 0x03}, meta("k", 1)),
        r.end_stream("q"), r.end()},
       {"stream media:a = 1{k=1} | 2 | 3"}},
      {"a sequence stream ending inside an item reports its trailing bytes",
       {r.start("q", "media:a", true), r.raw("q", {0x82, 0x01}), r.end_stream("q"), r.end()},
       {"stream media:a = Decode: sequence stream ended mid-item: 2 trailing bytes do not form a "
        "complete CBOR item"}},
      {"malformed sequence bytes are one error item; the buffer starts afresh",
       {r.start("q", "media:a", true), r.raw("q", {0x01, 0xFF, 0x02}), r.raw("q", {0x03}),
        r.end_stream("q"), r.end()},
       {"stream media:a = 1 | Decode: " + not_cbor_text + " | 3"}},
      {"without a grant source (command line) nothing is granted back",
       {r.start("q", "media:a", true), r.raw("q", {0x82}), r.raw("q", {0x01, 0x02}),
        r.end_stream("q"), r.end()},
       {"stream media:a = [1, 2]"},
       {},
       {.credit = std::nullopt}},
      {"a CHUNK beyond the window is an error item and its data never arrives",
       {r.start("s", "media:a"), r.chunk("s", CborValue::uint(1)), r.chunk("s", CborValue::uint(2)),
        r.end_stream("s"), r.end()},
       {"stream media:a = 1 | Protocol: CREDIT_VIOLATION: chunk received beyond the granted "
        "window on stream s (L12)"},
       {},
       {.credit = 1}},
      {"STREAM_START without stream id fails the input",
       {with(r.start("s", "media:a"), [](Frame& f) { f.stream_id.reset(); }),
        r.start("t", "media:b"), r.end()},
       {"package Protocol: STREAM_START missing stream_id"}},
      {"STREAM_START naming an output fails the input; no later stream is delivered",
       {with(r.start("s", "media:a"), [](Frame& f) { f.output = "media:out"; }),
        r.start("t", "media:b"), r.end()},
       {"package Protocol: request stream 's' names an output ('media:out'): a request stream "
        "is an argument"}},
      {"ERR: every open stream and then the package get the host's error",
       {r.start("s", "media:a"), r.chunk("s", CborValue::uint(1)), r.start("t", "media:b"),
        r.end_stream("t"), r.err("BAD", "no good")},
       {"stream media:a = 1 | Remote[BAD/Input]: no good",
        "stream media:b =", "package Remote[BAD/Input]: no good"}},
      {"an ERR without message fails them with what it lacks",
       {r.start("s", "media:a"),
        with(r.err("BAD", "x"), [](Frame& f) { f.meta->erase("message"); })},
       {"stream media:a = Protocol: ERR frame missing required text message",
        "package Protocol: ERR frame missing required text message"}},
      {"input closed before END (cancel): open streams and the package are abandoned",
       {r.start("s", "media:a"), r.chunk("s", CborValue::uint(1)), r.start("t", "media:b"),
        r.end_stream("t")},
       {"stream media:a = 1 | Abandoned", "stream media:b =", "package Abandoned"}},
      {"a stream still open at END is cut off with an error item",
       {r.start("s", "media:a"), r.chunk("s", CborValue::uint(1)), r.start("t", "media:b"),
        r.end_stream("t"), r.end()},
       {"stream media:a = 1 | Protocol: stream 's' was cut off before its STREAM_END: its data "
        "is incomplete",
        "stream media:b ="}},
      {"a second STREAM_START cuts the open stream off and starts a new one",
       {r.start("s", "media:a"), r.chunk("s", CborValue::uint(1)), r.start("s", "media:b"),
        r.chunk("s", CborValue::uint(2)), r.end_stream("s"), r.end()},
       {"stream media:a = 1 | Protocol: a second STREAM_START for stream 's'",
        "stream media:b = 2"}},
      {"a STREAM_START after STREAM_END starts a new stream; the ended one stays whole",
       {r.start("s", "media:a"), r.chunk("s", CborValue::uint(1)), r.end_stream("s"),
        r.start("s", "media:b"), r.chunk("s", CborValue::uint(2)), r.end_stream("s"), r.end()},
       {"stream media:a = 1", "stream media:b = 2"}},
      {"a restarted sequence stream does not carry the old stream's partial item over",
       {r.start("q", "media:a", true), r.raw("q", {0x82, 0x01}), r.start("q", "media:b", true),
        r.raw("q", {0x05}), r.end_stream("q"), r.end()},
       {"stream media:a = Protocol: a second STREAM_START for stream 'q'", "stream media:b = 5"}},
  });
}

TEST(RequestDemuxTest, FilePathAndLiveFeedArguments) {
  testing::TempDir dir;
  // alpha and beta hold the paths of the files, while the contents are the words "alpha" and
  // "beta". An expected b'alpha' is therefore file content, and a string joined with the variable
  // is the path.
  const std::string alpha = dir.write("a.txt", "alpha");
  const std::string beta = dir.write("b.txt", "beta");
  // The directory lies beside the two files, so the glob "*" matches it too and the case shows
  // that only regular files are taken.
  const std::string sub = dir.mkdir("sub");
  const std::string bad_glob = dir.path("[ab");
  // The unclosed bracket makes the pattern invalid. Its fault text comes from the function that
  // checks patterns; if that found no fault, the "?" would make the case fail.
  const std::string glob_fault = glob_pattern_fault(bad_glob).value_or("?");
  FlowFrames r;
  const DemuxSetup files{.files = true};
  // Sends a path as a CBOR byte string. The case with pieces mixes this with a CBOR text and a
  // bare payload.
  auto path_chunk = [&](const std::string& id, const std::string& text) {
    return r.chunk(id, CborValue::bytes(testing::bytes_of(text)));
  };

  // The path in pieces is the directory as text, "/a." as bytes and a bare "txt", which is no
  // complete CBOR item (0x74 announces a text of 20 bytes) and still counts as path text. The list
  // case holds beta with a blank before it and a CR behind, an empty line, then alpha: it gives
  // two files in the order written, beta first, whereas the glob sorts alpha first. The media that
  // is both live and a file path has no argument of its own in the manifest, so its path is
  // delivered as plain data, unread.
  run_cases({
      {"a file path is read whole and delivered at STREAM_END under the stdin media, without "
       "grant",
       {r.start("f", "media:file-path;textable"), path_chunk("f", alpha), r.end_stream("f"),
        r.end()},
       {"stream media:textable = b'alpha'"},
       {},
       files},
      {"the path may come in pieces of any kind of value",
       {r.start("f", "media:textable;file-path"), r.chunk("f", CborValue::text(dir.path())),
        path_chunk("f", "/a."), r.raw("f", testing::bytes_of("txt")), r.end_stream("f"), r.end()},
       {"stream media:textable = b'alpha'"},
       {},
       files},
      {"a glob naming two files for a non-sequence argument fails the input",
       {r.start("f", "media:file-path;textable"), path_chunk("f", dir.path("*.txt")),
        r.end_stream("f"), r.end()},
       {"package Protocol: File-path arg with is_sequence=false resolved to 2 files; expected "
        "exactly 1. Sender must declare is_sequence=true to send multiple files."},
       {},
       files},
      {"a non-sequence path keeps its line feed, and so names no file",
       {r.start("f", "media:file-path;textable"), path_chunk("f", alpha + "\n"), r.end_stream("f"),
        r.end()},
       {"package Io: File not found: '" + alpha + "\n'"},
       {},
       files},
      {"a sequence argument reads one trimmed path per line, blank lines skipped",
       {r.start("f", "media:file-path;list"), path_chunk("f", " " + beta + "\r\n\n" + alpha + "\n"),
        r.end_stream("f"), r.end()},
       {"stream media:list;textable = b'beta' | b'alpha'"},
       {},
       files},
      {"a sequence argument's glob gives its regular files in name order",
       {r.start("f", "media:file-path;list"), path_chunk("f", dir.path("*")), r.end_stream("f"),
        r.end()},
       {"stream media:list;textable = b'alpha' | b'beta'"},
       {},
       files},
      {"a glob that matches no file fails the input",
       {r.start("f", "media:file-path;list"), path_chunk("f", dir.path("*.pdf")), r.end_stream("f"),
        r.end()},
       {"package Io: No files matched glob pattern '" + dir.path("*.pdf") + "'"},
       {},
       files},
      {"a glob that does not parse fails the input",
       {r.start("f", "media:file-path;list"), path_chunk("f", bad_glob), r.end_stream("f"),
        r.end()},
       {"package Io: Invalid glob pattern '" + bad_glob + "': " + glob_fault},
       {},
       files},
      {"a directory is not a regular file",
       {r.start("f", "media:file-path;textable"), path_chunk("f", sub), r.end_stream("f"), r.end()},
       {"package Io: Path is not a regular file: '" + sub + "'"},
       {},
       files},
      {"a file-path argument without stdin media is delivered as its text",
       {r.start("f", "media:file-path;raw"), path_chunk("f", "no/such/file"), r.end_stream("f"),
        r.end()},
       {"stream media:file-path;raw = b'no/such/file'"},
       {},
       files},
      {"ordinary streams flow while a file-path argument collects; it comes at its STREAM_END",
       {r.start("f", "media:file-path;textable"), r.start("s", "media:a"), path_chunk("f", alpha),
        r.chunk("s", CborValue::uint(1)), r.end_stream("s"), r.end_stream("f"), r.end()},
       {"stream media:a = 1", "stream media:textable = b'alpha'"},
       {},
       files},
      {"END while a file-path argument collects: it is never delivered, nothing is reported",
       {r.start("f", "media:file-path;textable"), path_chunk("f", alpha), r.end()},
       {},
       {},
       files},
      {"without a file-path context a file path is an ordinary argument",
       {r.start("f", "media:file-path;textable"), path_chunk("f", "x"), r.end_stream("f"), r.end()},
       {"stream media:file-path;textable = b'x'"}},
      {"a live-feed argument's selector is collected and resolved at its STREAM_END",
       {r.start("l", "media:live;synthetic"), r.chunk("l", CborValue::text("fps=")),
        r.chunk("l", CborValue::bytes(testing::bytes_of("5"))), r.end_stream("l"), r.end()},
       {"stream media:feed-frames unbounded = 'l:media:live;synthetic:fps=5'"},
       {},
       {.feeds = true}},
      {"a refused live feed fails the input",
       {r.start("l", "media:live;mic"), r.chunk("l", CborValue::text("refuse")), r.end_stream("l"),
        r.start("s", "media:a"), r.end()},
       {"package Protocol: refused media:live;mic"},
       {},
       {.feeds = true}},
      {"a file path that is also live is taken as a file path",
       {r.start("f", "media:live;file-path;textable"), path_chunk("f", alpha), r.end_stream("f"),
        r.end()},
       {"stream media:live;file-path;textable = b'" + alpha + "'"},
       {},
       {.files = true, .feeds = true}},
      {"a file-path argument replaced by an ordinary one keeps none of its payloads",
       {r.start("f", "media:file-path;textable"), path_chunk("f", alpha), r.start("f", "media:a"),
        r.chunk("f", CborValue::uint(4)), r.end_stream("f"), r.end()},
       {"stream media:a = 4"},
       {},
       files},
  });
}

// The request's LiveFeedContext resolves live-feed arguments: the selector
// arrives in pieces, the feed is filed under the argument's stream id, and its
// items reach the op through the package.
TEST(RequestDemuxTest, LiveFeedContextResolvesASyntheticFeed) {
  constexpr std::string_view kWatch = R"(cap:in="media:feed-frames";op=watch;out="media:textable")";
  // The served cap takes media:feed-frames, the media under which the resolved feed is delivered,
  // although the caller's argument is declared as media:live;synthetic.
  CapManifest manifest = CapManifest::create(
      "n", "1", CartridgeChannel::Nightly, std::nullopt, "d",
      {CapGroup{"g",
                {cap::identity_cap(),
                 make_cap(kWatch, {make_arg("media:feed-frames", true,
                                            {ArgSource::from_stdin("media:feed-frames")}, true)})},
                {}}});
  // Declared before the feed list and the context, so it is destroyed after them.
  trevik::testing::FeedThreads threads;
  // Shared with the context so that the test can look the feed up by its stream id at the end.
  auto feeds = std::make_shared<LiveFeedList>();
  auto context = LiveFeedContext::create(kWatch, std::move(manifest),
                                         std::make_shared<OverrunCounter>(0), feeds, threads.env());
  ASSERT_TRUE(context.ok());

  common::CachedThreadPool pool;
  FlowFrames r;
  auto [tx, rx] = common::make_channel<Frame>();
  InputPackage package =
      demux_multi_stream(pool, std::move(rx), std::nullopt,
                         live_feed_resolver(std::move(context).value()), std::nullopt);
  // The JSON selector is cut after a comma, so neither piece parses alone; only both joined give
  // {"params":{"items":2,"interval_ms":1,"item_bytes":1}}.
  for (const Frame& f : {r.start("feed-1", "media:live;synthetic"),
                         r.chunk("feed-1", CborValue::text(R"({"params":{"items":2,)")),
                         r.chunk("feed-1", CborValue::text(R"("interval_ms":1,"item_bytes":1}})")),
                         r.end_stream("feed-1"), r.end()}) {
    ASSERT_FALSE(tx.send(f).has_value());
  }
  // The task has to end once END is handled, without a reader for the feed's items.
  ASSERT_EQ(package.demux_task().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::optional<StreamResult> delivered = package.recv();
  ASSERT_TRUE(delivered.has_value());
  ASSERT_TRUE(delivered->ok()) << delivered->error();
  InputStream stream = std::move(*delivered).value();
  EXPECT_EQ(stream.media_urn, "media:feed-frames");
  EXPECT_TRUE(stream.unbounded);
  // One argument gives one stream: the selector's own stream must not be delivered beside the
  // feed.
  EXPECT_FALSE(package.recv().has_value());

  std::vector<std::string> items;
  // The stream is unbounded, but the selector asked for two items, so the loop ends by itself;
  // finishes() guards against a feed that does not stop.
  testing::finishes([&] {
    while (std::optional<InputItem> item = stream.rx.recv()) {
      items.push_back(item->ok() ? show(item->value().value) : show(item->error()));
    }
  });
  // With item_bytes of 1 the two items are the single bytes 0 and 1. The strings are built by
  // count because a literal "\0" would end at its first character and come out empty.
  EXPECT_EQ(items, (std::vector<std::string>{"b'" + std::string(1, '\0') + "'",
                                             "b'" + std::string(1, '\1') + "'"}));
  // A count of 1 shows that the feed was filed under the argument's stream id, and that it stays
  // listed after its items have been read.
  EXPECT_EQ(feeds->close_stream("feed-1"), 1u);
  feeds->close_all();
}

TEST(RequestDemuxTest, FileThatCannotBeReadFailsTheInput) {
  // A regular file whose first read fails, whoever reads it: offset 0 of the
  // process's own memory is never mapped.
  const std::string unreadable = "/proc/self/mem";
  FlowFrames r;
  // The path is a regular file by its type, so it gets past the check that turns the directory
  // away and fails only when it is read.
  DemuxOutcome got =
      run_demux({r.start("f", "media:file-path;textable"),
                 r.chunk("f", CborValue::text(unreadable)), r.end_stream("f"), r.end()},
                DemuxSetup{.files = true});
  // "Input/output error" is the system's text for EIO, which reading an unmapped address through
  // this file gives. The error is a package entry, and no stream is delivered.
  EXPECT_EQ(got.delivered, (std::vector<std::string>{"package Io: Failed to read file '" +
                                                     unreadable + "': Input/output error"}));
}

// A package nobody holds any more: the demultiplexer stops at the next stream it
// would deliver, and a stream the op took earlier is cut off rather than left
// looking complete.
TEST(RequestDemuxTest, StopsWhenThePackageIsDropped) {
  common::CachedThreadPool pool;
  FlowFrames r;
  auto [tx, rx] = common::make_channel<Frame>();
  // No files, feeds or credit: only the lifetime of the package matters here. The sending end
  // stays alive through the whole test, so the task cannot stop because its input was closed.
  InputPackage package =
      demux_multi_stream(pool, std::move(rx), std::nullopt, nullptr, std::nullopt);
  ASSERT_FALSE(tx.send(r.start("s", "media:a")).has_value());
  ASSERT_FALSE(tx.send(r.chunk("s", CborValue::uint(1))).has_value());
  // The first stream is taken out before the package goes, so its receiver stays alive in the test
  // and can show what the demultiplexer left in it.
  std::optional<StreamResult> first = package.recv();
  ASSERT_TRUE(first && first->ok());
  InputStream taken = std::move(*first).value();
  // Copied out first, because the package that owns the task's future is moved away and destroyed
  // on the next line.
  std::shared_future<void> stopped = package.demux_task();
  { InputPackage gone = std::move(package); }

  // This send still succeeds: the demultiplexer notices the missing package only when it tries to
  // deliver stream t.
  ASSERT_FALSE(tx.send(r.start("t", "media:b")).has_value());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The routing loop finds the input channel gone on its next delivery.
  EXPECT_TRUE(tx.send(r.end()).has_value());

  // The value queued before the package went away is still delivered, ahead of the error.
  auto item = taken.rx.recv();
  ASSERT_TRUE(item && item->ok());
  EXPECT_EQ(show(item->value().value), "1");
  item = taken.rx.recv();
  ASSERT_TRUE(item && !item->ok());
  // The same text as for a stream left open at END, so the op handles both endings alike.
  EXPECT_EQ(show(item->error()),
            "Protocol: stream 's' was cut off before its STREAM_END: its data is incomplete");
  // The cut-off error is the last item; after it the stream ends and does not leave its reader
  // waiting.
  EXPECT_FALSE(taken.rx.recv().has_value());
}

// The consumer's reading returns credit on the same window the demultiplexer
// counts arrivals on, so a stream longer than its window arrives whole.
TEST(RequestDemuxTest, CreditFlowsBackThroughTheStreamsGrant) {
  common::CachedThreadPool pool;
  FlowFrames r;
  auto sender = std::make_shared<RecordingFrameSender>();
  auto [tx, rx] = common::make_channel<Frame>();
  // A window of 2 for ten CHUNKs, so the stream cannot arrive unless credit comes back several
  // times.
  InputPackage package =
      demux_multi_stream(pool, std::move(rx), std::nullopt, nullptr,
                         RequestGrantSource{r.id, std::nullopt, sender, /*initial_credit=*/2});
  ASSERT_FALSE(tx.send(r.start("s", "media:a")).has_value());
  std::optional<StreamResult> first = package.recv();
  ASSERT_TRUE(first && first->ok());
  InputStream stream = std::move(*first).value();
  // Without a grant recv_data() would have nothing to return credit through, and the loop below
  // would stop after two values.
  ASSERT_TRUE(stream.grant.has_value());

  // The sender keeps within the credit granted so far, as a host does.
  uint64_t sent = 0;
  bool ended = false;
  std::vector<std::string> got;
  // Sending and reading share this one thread. Were no credit back after values 0 and 1, nothing
  // more would be sent and the third recv_data() would wait without end, so credit has to return
  // as values are taken.
  while (got.size() < 10) {
    // The total allowed so far is the initial window plus all CREDIT frames recorded. With two of
    // them of one credit each, four CHUNKs may have been sent in all.
    uint64_t granted = 2;
    for (const Frame& f : sender->of_type(FrameType::Credit)) granted += *f.credit;
    while (sent < granted && sent < 10) {
      // A CHUNK beyond the window would reach the reader as an error item, so the check on
      // value.ok() below also fails if the demultiplexer counted less credit than was granted.
      ASSERT_FALSE(tx.send(r.chunk("s", CborValue::uint(sent))).has_value());
      ++sent;
    }
    // STREAM_END needs no credit. The flag keeps it from being sent again on the passes that only
    // read the remaining values.
    if (sent == 10 && !ended) {
      ASSERT_FALSE(tx.send(r.end_stream("s")).has_value());
      ended = true;
    }
    auto value = stream.recv_data();
    ASSERT_TRUE(value.ok()) << value.error();
    ASSERT_TRUE(value->has_value());
    // Two dereferences: one for the result, which could hold an error, and one for the optional,
    // which is empty at the end of the stream.
    got.push_back(show(**value));
  }
  // All ten in sending order, five times the window, with none lost or replaced by an error.
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  ASSERT_FALSE(tx.send(r.end()).has_value());
  auto end = stream.recv_data();
  // The end must be an empty value and not an error: STREAM_END came before END, so the stream
  // counts as whole and is not cut off.
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(package.recv().has_value());
}

}  // namespace
}  // namespace trevik::cartridge_runtime
