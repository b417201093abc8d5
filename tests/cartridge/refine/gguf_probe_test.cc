/*
 * Checks how a remote GGUF file is read piece by piece until its architecture and chat template
 * are known, or until there is nothing more worth reading. A fake repository serves the files and
 * records each request, and a log keeps the messages, so the tests can compare the exact ranges
 * asked for as well as the answer. Reading starts with a 2 MiB window, goes on in 8 MiB windows,
 * and ends when both keys are found, the key-value section is complete, the file ends, a fetch or
 * the parsing fails, or 512 MiB are held. Changing a window size, the cap or the wording of a log
 * line changes the expectations here.
 */
#include "cartridge/refine/gguf_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/model/progress.h"
#include "cartridge/refine/gguf_format.h"
#include "cartridge/refine/refine_test_util.h"
#include "support/fake_remote_probe.h"
#include "support/gguf_writer.h"
#include "support/recording_log.h"
#include "support/sizes.h"

namespace cartridge {
namespace {

using test_support::FakeRemoteProbe;
using test_support::GgufWriter;
using test_support::kJinja;
using test_support::kMiB;
using test_support::LogLine;
using test_support::ProbeCall;
using test_support::RecordingLog;

constexpr char kModel[] = "o/m";
// Handed to the probe and compared with what each recorded request carried, so a request sent
// without it fails the test.
const std::optional<std::string> kProbeToken = "tok-1";

// A record no buffer ever holds: a byte array of 2^40 elements.
GgufWriter& endless(GgufWriter& w) { return w.array_header("pad", gguf::kUint8, 1ull << 40); }

// A file start with one complete record, the architecture, and then an array that cannot be
// completed. With no chat template either, neither the found keys nor a complete section can end
// the reading; that leaves the end of the file or the cap.
std::vector<uint8_t> arch_only_endless(std::string_view arch) {
  GgufWriter w;
  w.string("general.architecture", arch);
  return endless(w).bytes();
}

// Detection gets the names alone; the second field of each entry stays empty.
std::vector<RemoteFileEntry> entries(const std::vector<std::string>& names) {
  std::vector<RemoteFileEntry> out;
  for (const std::string& n : names) out.push_back({n, std::nullopt});
  return out;
}

// The expected message for one request. Window and offset come in as finished text, so a caller
// can pass the output of format_bytes or spell out "8.0 MB" to pin that format too.
std::string probing(std::string_view path, std::string_view window, std::string_view offset) {
  return "detect_gguf_family_task_template: probing " + std::string(path) + " (window " +
         std::string(window) + " starting at " + std::string(offset) + ")";
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// One probe run: the repository's files as the fake serves them, the list
// refinement works on, and what must come out.
struct ProbeCase {
  const char* label;
  // Sets up what the fake can deliver. This is separate from the list below, so a file can be
  // listed without being served, as the projector files are.
  std::function<void(FakeRemoteProbe&)> serve;
  // The order matters: the first suitable weight file in the list is the one that is read.
  std::vector<std::string> files;
  Ranges ranges;  // the (offset, length) asked of the probed file, in order
  FamilyTaskTemplate expected;
  std::vector<std::string> tail;  // the debug lines after the probing lines, in order
};

// Each case pins one reason to stop or one rule for choosing the next range. The next request
// starts where the received bytes end, and a chunk shorter than its window marks the end of the
// file.
TEST(GgufProbeTest, ReadWindowsAndStopConditions) {
  // The closing message shared by the llama cases; each adds "present" or "absent" for the
  // template.
  const std::string arch_template_line =
      "detect_gguf_family_task_template: general.architecture=Some(\"llama\") chat_template=";
  const std::vector<ProbeCase> cases = {
      {"both keys inside the first window of a large file",
       [](FakeRemoteProbe& p) {
         // The endless array follows both wanted keys, so the section cannot be complete. Reading
         // stops after 2 MiB of the 40 only because both keys have been found.
         GgufWriter w;
         w.string("general.architecture", "llama").string("tokenizer.chat_template", kJinja);
         p.prefixed("m-Q4_K_M.gguf", 40 * kMiB, endless(w).bytes());
       },
       {"m-Q4_K_M.gguf"},
       {{0, 2 * kMiB}},
       {Family::Llama, ModelTask::Llm, ChatTemplateShape::JinjaBody},
       {"detect_gguf_family_task_template: required keys found at buffer=2.0 MB (2 KVs parsed); "
        "skipping the remainder",
        arch_template_line + "present"}},
      {"a whole small file parses complete without an EOF line",
       [](FakeRemoteProbe& p) {
         // The file is shorter than the first window, which would normally mean its end. The
         // section is already complete, though, and that is settled first, so no end-of-file
         // message is logged and the missing template is final.
         p.prefixed("m.gguf", 1'000'000,
                    GgufWriter().string("general.architecture", "llama").u32("n", 7).bytes());
       },
       {"m.gguf"},
       {{0, 2 * kMiB}},
       {Family::Llama, ModelTask::Llm, std::nullopt},
       {arch_template_line + "absent"}},
      {"a key-value section ending at 3 MiB takes a second, 8 MiB window",
       [](FakeRemoteProbe& p) {
         // The long name fills the first window and pushes both wanted keys to just below 3 MiB.
         // The second window covers 2 to 10 MiB and completes the section, so the message about
         // skipping the remainder is not expected even though both keys are there.
         GgufWriter w;
         w.string("general.name", std::string(3 * kMiB - 200, 'x'))
             .string("general.architecture", "llama")
             .string("tokenizer.chat_template", "chatml");
         p.prefixed("m.gguf", 64 * kMiB, w.bytes());
       },
       {"m.gguf"},
       {{0, 2 * kMiB}, {2 * kMiB, 8 * kMiB}},
       {Family::Llama, ModelTask::Llm, ChatTemplateShape::ShortName},
       {arch_template_line + "present"}},
      {"a short chunk is the end of the file",
       [](FakeRemoteProbe& p) { p.prefixed("m.gguf", 5 * kMiB, arch_only_endless("llama")); },
       {"m.gguf"},
       {{0, 2 * kMiB}, {2 * kMiB, 8 * kMiB}},
       {Family::Llama, ModelTask::Llm, std::nullopt},
       {"detect_gguf_family_task_template: EOF reached at 5.0 MB; returning partial KV set (1 "
        "KVs)",
        arch_template_line + "absent"}},
      {"a chunk of exactly the window is not the end, even when it reaches it",
       [](FakeRemoteProbe& p) { p.prefixed("m.gguf", 10 * kMiB, arch_only_endless("llama")); },
       {"m.gguf"},
       {{0, 2 * kMiB}, {2 * kMiB, 8 * kMiB}, {10 * kMiB, 8 * kMiB}},
       {Family::Llama, ModelTask::Llm, std::nullopt},
       {"detect_gguf_family_task_template: EOF reached at 10.0 MB; returning partial KV set (1 "
        "KVs)",
        arch_template_line + "absent"}},
      {"a longer chunk than asked is used whole",
       [](FakeRemoteProbe& p) {
         // The fake answers the first request with all 12 MiB instead of the 2 asked for. The next
         // request must start at 12 MiB: counting the bytes asked for instead would fetch the
         // range from 2 MiB again and append it twice.
         p.prefixed("m.gguf", 12 * kMiB, arch_only_endless("llama")).whole_file_at_zero("m.gguf");
       },
       {"m.gguf"},
       {{0, 2 * kMiB}, {12 * kMiB, 8 * kMiB}},
       {Family::Llama, ModelTask::Llm, std::nullopt},
       {"detect_gguf_family_task_template: EOF reached at 12.0 MB; returning partial KV set (1 "
        "KVs)",
        arch_template_line + "absent"}},
      {"the first non-projector .gguf of the list is probed; a projector makes it vision",
       [](FakeRemoteProbe& p) {
         // Only b-Q4_0.gguf is served. The entries before it are passed over: a projector, a file
         // that is not a model, and a name whose ending is in capitals. The projector still counts
         // for the task, turning it into Vision.
         p.prefixed("b-Q4_0.gguf", 3 * kMiB,
                    GgufWriter().string("general.architecture", "qwen2").bytes());
       },
       {"mmproj-x-f16.gguf", "README.md", "a.GGUF", "b-Q4_0.gguf", "c-Q8_0.gguf"},
       {{0, 2 * kMiB}},
       {Family::Qwen, ModelTask::Vision, std::nullopt},
       {"detect_gguf_family_task_template: general.architecture=Some(\"qwen2\") "
        "chat_template=absent"}},
      {"an architecture outside the table leaves the family open",
       [](FakeRemoteProbe& p) {
         // The lookup is case-sensitive, so "Llama" gives no family, and without a projector the
         // task stays open too. The template key exists with an empty value, which is logged as
         // present and classed as a short name.
         p.prefixed("m.gguf", 4096,
                    GgufWriter()
                        .string("general.architecture", "Llama")
                        .string("tokenizer.chat_template", "")
                        .bytes());
       },
       {"m.gguf"},
       {{0, 2 * kMiB}},
       {std::nullopt, std::nullopt, ChatTemplateShape::ShortName},
       {"detect_gguf_family_task_template: general.architecture=Some(\"Llama\") "
        "chat_template=present"}},
      {"no architecture key: no family, but a projector still means vision",
       [](FakeRemoteProbe& p) { p.prefixed("m.gguf", 4096, GgufWriter().u32("x", 1).bytes()); },
       {"m.gguf", "mmproj-m.gguf"},
       {{0, 2 * kMiB}},
       {std::nullopt, ModelTask::Vision, std::nullopt},
       {"detect_gguf_family_task_template: general.architecture=None chat_template=absent"}},
      {"the path of the probed file can make phi2 Moondream",
       [](FakeRemoteProbe& p) {
         // The path of the probed file has to reach the family lookup; with the architecture alone
         // phi2 would give Phi.
         p.prefixed("moondream2-text-model-ct-vicuna-f16.gguf", 4096,
                    GgufWriter().string("general.architecture", "phi2").bytes());
       },
       {"moondream2-text-model-ct-vicuna-f16.gguf", "moondream2-mmproj-f16.gguf"},
       {{0, 2 * kMiB}},
       {Family::Moondream, ModelTask::Vision, std::nullopt},
       {"detect_gguf_family_task_template: general.architecture=Some(\"phi2\") "
        "chat_template=absent"}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fake for each case, since it accumulates the requests it has seen.
    FakeRemoteProbe probe(kModel);
    c.serve(probe);
    RecordingLog log;
    auto got = detect_gguf_family_task_template(probe, kModel, entries(c.files), kProbeToken, log);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);

    // Only ranges of one file, one call at a time, each carrying the token.
    ASSERT_EQ(probe.calls().size(), c.ranges.size());
    std::string probed;
    for (const ProbeCall& call : probe.calls()) {
      EXPECT_EQ(call.kind, ProbeCall::Kind::FetchRange);
      EXPECT_EQ(call.repo, kModel);
      EXPECT_EQ(call.token, kProbeToken);
      probed = call.path;
    }
    // Looks only at the file of the last request. As the total count was checked above, a request
    // for a second file would leave too few ranges here and fail.
    EXPECT_EQ(probe.ranges_of(probed), c.ranges);

    // One debug line per window asked for, then the outcome.
    std::vector<LogLine> lines;
    // One message is due per request, the last one included, even when that request brings no
    // bytes.
    for (const auto& [offset, length] : c.ranges) {
      lines.push_back(
          {"debug", probing(probed, format_bytes(length), format_bytes(offset)), std::nullopt});
    }
    for (const std::string& t : c.tail) lines.push_back({"debug", t, std::nullopt});
    // The whole log is compared, so an extra, missing or reordered message fails as well.
    EXPECT_EQ(log.lines, lines);
  }
}

// A key-value section larger than the cap: 2 MiB, 63 windows of 8 MiB, one of
// 6 MiB, then the refusal with exactly 512 MiB held. The 600 MiB file is
// generated range by range and never held whole by the fake.
TEST(GgufProbeTest, StopsAtTheCap) {
  // The template is found at once but the architecture is not, and one key of the two is not
  // enough to stop early.
  FakeRemoteProbe probe(kModel);
  GgufWriter w;
  w.string("tokenizer.chat_template", kJinja);
  probe.prefixed("huge.gguf", 600 * kMiB, endless(w).bytes());
  RecordingLog log;
  auto got =
      detect_gguf_family_task_template(probe, kModel, entries({"huge.gguf"}), kProbeToken, log);

  Ranges expected = {{0, 2 * kMiB}};
  // The full windows run from 2 MiB to 2 + 63 * 8 = 506 MiB. Another 8 MiB would pass the cap, so
  // the last window is cut to the 6 MiB that remain.
  for (uint64_t i = 0; i < 63; ++i) expected.push_back({2 * kMiB + i * 8 * kMiB, 8 * kMiB});
  expected.push_back({506 * kMiB, 6 * kMiB});
  EXPECT_EQ(probe.ranges_of("huge.gguf"), expected);
  // Reading goes exactly up to the cap and not a byte beyond it.
  EXPECT_EQ(probe.bytes_served(), GGUF_PROBE_MAX_BYTES);

  ASSERT_FALSE(got.ok());
  const auto* e = got.error().get_if<VantorelError::RepositoryError>();
  ASSERT_NE(e, nullptr) << got.error().to_string();
  EXPECT_EQ(e->message,
            "GGUF metadata block of huge.gguf (o/m) exceeds the 512.0 MB probe cap without "
            "revealing both `general.architecture` and `tokenizer.chat_template`. Parsed 1 KVs at "
            "the cap; arch=absent, chat_template=present. The file's KV section is larger than the "
            "probe is willing to read; raise GGUF_PROBE_MAX_BYTES if this is a legitimate model.");
  // One message per window, 1 + 63 + 1. The refusal itself is returned as an error and adds no
  // message to the log.
  ASSERT_EQ(log.lines.size(), 65u);
  EXPECT_EQ(log.lines[0].message, probing("huge.gguf", "2.0 MB", "0 B"));
  EXPECT_EQ(log.lines[1].message, probing("huge.gguf", "8.0 MB", "2.0 MB"));
  EXPECT_EQ(log.lines.back().message, probing("huge.gguf", "6.0 MB", "506.0 MB"));
}

// A failed fetch comes back unchanged, while a parsing failure is reported with the file and the
// repository named. In both cases the requests end there: the failing one is the last in the list,
// and it is not repeated.
TEST(GgufProbeTest, FailuresEndTheProbe) {
  struct Case {
    const char* label;
    std::function<void(FakeRemoteProbe&)> serve;
    Ranges ranges;
    // Built by the same error types as the result, so the text they put around a message does not
    // have to be spelled out here.
    std::string error;  // the whole display text
  };
  const VantorelError network = VantorelError::Network{"connection reset"};
  const std::vector<Case> cases = {
      {"the first fetch fails",
       [&](FakeRemoteProbe& p) {
         p.prefixed("m.gguf", 4096, arch_only_endless("llama")).fail_range_at("m.gguf", 0, network);
       },
       {{0, 2 * kMiB}},
       network.to_string()},
      {"a fetch at the file's end fails",
       [&](FakeRemoteProbe& p) {
         // The file is exactly as long as the first window, so the full chunk does not yet show
         // its end and a second request follows. The architecture is known by then, but the
         // failure still ends in an error and not in a partial answer.
         p.prefixed("m.gguf", 2 * kMiB, arch_only_endless("llama"))
             .fail_range_at("m.gguf", 2 * kMiB, network);
       },
       {{0, 2 * kMiB}, {2 * kMiB, 8 * kMiB}},
       network.to_string()},
      {"bytes that are not a GGUF header",
       [](FakeRemoteProbe& p) {
         // Four bytes are enough to refuse the file; no further window is asked for, although the
         // file start is not a complete header.
         p.prefixed("m.gguf", 4096, {'G', 'G', 'M', 'L'});
       },
       {{0, 2 * kMiB}},
       VantorelError(VantorelError::RepositoryError{
                         "GGUF metadata block of m.gguf (o/m) failed to parse: missing GGUF magic "
                         "at offset 0; got \"GGML\""})
           .to_string()},
      {"an empty file",
       [](FakeRemoteProbe& p) { p.bytes("m.gguf", {}); },
       {{0, 2 * kMiB}},
       VantorelError(VantorelError::RepositoryError{
                         "GGUF metadata block of m.gguf (o/m) failed to parse: malformed GGUF "
                         "header: read past end at offset 0 (need 4 bytes, have 0)"})
           .to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRemoteProbe probe(kModel);
    c.serve(probe);
    RecordingLog log;
    auto got =
        detect_gguf_family_task_template(probe, kModel, entries({"m.gguf"}), kProbeToken, log);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), c.error);
    EXPECT_EQ(probe.ranges_of("m.gguf"), c.ranges);
  }
}

// Having nothing to read is a warning and an empty answer, not an error. The lists are an empty
// one, one with only a projector and a text file, and one whose names have the wrong case or
// ending.
TEST(GgufProbeTest, NoWeightFileMeansNoFetch) {
  for (const auto& files : std::vector<std::vector<std::string>>{
           {}, {"mmproj-m-f16.gguf", "README.md"}, {"M.GGUF", "m.gguf.part"}}) {
    FakeRemoteProbe probe(kModel);
    RecordingLog log;
    auto got = detect_gguf_family_task_template(probe, kModel, entries(files), kProbeToken, log);
    ASSERT_TRUE(got.ok());
    // The task stays open as well, even for the list with a projector: without a weight file the
    // projector alone does not make it Vision.
    EXPECT_EQ(*got, FamilyTaskTemplate{});
    EXPECT_TRUE(probe.calls().empty());
    EXPECT_EQ(log.lines,
              (std::vector<LogLine>{{"warn",
                                     "detect_gguf_family_task_template: o/m has no non-mmproj "
                                     ".gguf — cannot pin family/task/chat-template",
                                     std::nullopt}}));
  }
}

}  // namespace
}  // namespace cartridge
