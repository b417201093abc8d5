// The status row: construction and state changes, progress, and every JSON
// form it is written and read in.
#include "cartridge/store/download_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cartridge/store/unix_time.h"

namespace cartridge {
namespace {

using namespace std::string_literals;

// Fixed so that JSON text can be compared exactly. It must lie in the past, because the touch test
// expects the real clock to be at or beyond it.
constexpr uint64_t kStamp = 1700000000;

// The row of a fresh spec with a fixed clock reading.
DownloadStatus fresh(std::string spec = "vo:org/model") {
  // create() stamps the row from the system clock; the stamp is overwritten so that two rows built
  // at different moments compare equal.
  DownloadStatus s = DownloadStatus::create(std::move(spec));
  s.updated_at_unix_seconds = kStamp;
  return s;
}

// A row with every optional field present.
DownloadStatus full() {
  // The requested spec holds a pattern while the refined one below names the single file it led
  // to, so a mix-up of the two would show in the JSON. local_available keeps its default, false,
  // which lets the ready test see it change.
  DownloadStatus s = fresh("vo:org/m?include=*Q4*");
  // Filled by position, so the order must match the members: spec, URN, repository format (empty
  // here), backend, family, task, chat template, tokenizer shape, quantisation, status, reason.
  // All are strings, and the compiler would not notice two swapped values.
  s.refined = RefinedModelSpec{"vo:org/m?include=m-Q4_K_M.gguf",
                               "media:enc=utf-8;gguf;model-spec;q4-k-m",
                               "",
                               "gguf",
                               "llama",
                               "llm",
                               "chat-template-jinja",
                               "tokenizer-embedded-gguf",
                               "q4-k-m",
                               "ok",
                               ""};
  s.state = ModelState::Downloading;
  s.remote_available = true;
  s.local_path = "/cache/models/org/m";
  s.model_type = "llama";
  s.size_bytes = 10;
  s.total_bytes = 4000;
  s.downloaded_bytes = 1500;
  // A whole number on purpose: it must be written as 2048.0 and not as 2048.
  s.speed_bps = 2048.0;
  s.eta_seconds = 3;
  // The line break and the quotes must be escaped in the JSON text and come back unchanged.
  s.error_message = "line\n\"quoted\"";
  s.retryable_error = true;
  // Empty, not false: the field has three states, and this row covers the null form, while a fresh
  // row covers false.
  s.resume_available = std::nullopt;
  s.current_file = "m-Q4_K_M.gguf";
  s.current_file_bytes = 4000;
  s.current_file_downloaded_bytes = 1500;
  // Zero is a real index, the first file, and must not be written as null.
  s.current_file_index = 0;
  s.total_files = 1;
  s.started_at_unix_seconds = kStamp - 5;
  s.finished_at_unix_seconds = std::nullopt;
  // The largest value that 32 bits hold, 2^32 - 1, to show that it is written without a sign or a
  // cut.
  s.process_id = 4294967295u;
  return s;
}

TEST(DownloadStatusTest, FreshRowWrittenPretty) {
  const DownloadStatus s = fresh();
  // The key has a NUL after the spec, with nothing behind it in a fresh row. The s suffix keeps
  // that byte; a plain literal would be read as ending before it.
  EXPECT_EQ(s.identity_key(), "vo:org/model\0"s);
  auto text = s.to_json_pretty();
  ASSERT_TRUE(text.ok());
  // Absent values are written as null, not left out, and the keys follow a fixed order. A row
  // whose refined identity was never set says so through status and status_reason, so a reader
  // need not guess from the empty strings.
  EXPECT_EQ(*text,
            "{\n"
            "  \"model_spec\": \"vo:org/model\",\n"
            "  \"refined\": {\n"
            "    \"canonical_spec\": \"vo:org/model\",\n"
            "    \"narrowed_urn\": \"\",\n"
            "    \"repo_format\": \"\",\n"
            "    \"backend\": \"\",\n"
            "    \"family\": \"\",\n"
            "    \"model_task\": \"\",\n"
            "    \"chat_template\": \"\",\n"
            "    \"tokenizer_shape\": \"\",\n"
            "    \"quantisation\": \"\",\n"
            "    \"status\": \"failed\",\n"
            "    \"status_reason\": \"refined identity not set\"\n"
            "  },\n"
            "  \"state\": \"NotDownloaded\",\n"
            "  \"local_available\": false,\n"
            "  \"remote_available\": false,\n"
            "  \"local_path\": null,\n"
            "  \"model_type\": null,\n"
            "  \"size_bytes\": null,\n"
            "  \"total_bytes\": null,\n"
            "  \"downloaded_bytes\": 0,\n"
            "  \"speed_bps\": null,\n"
            "  \"eta_seconds\": null,\n"
            "  \"error_message\": null,\n"
            "  \"retryable_error\": false,\n"
            "  \"resume_available\": false,\n"
            "  \"current_file\": null,\n"
            "  \"current_file_bytes\": null,\n"
            "  \"current_file_downloaded_bytes\": 0,\n"
            "  \"current_file_index\": null,\n"
            "  \"total_files\": null,\n"
            "  \"started_at_unix_seconds\": null,\n"
            "  \"updated_at_unix_seconds\": 1700000000,\n"
            "  \"finished_at_unix_seconds\": null,\n"
            "  \"process_id\": null\n"
            "}");
}

TEST(DownloadStatusTest, FullRowWrittenCompact) {
  auto text = full().to_json_compact();
  ASSERT_TRUE(text.ok());
  // The same key order as the pretty form, without white space. The start time 1699999995 is the
  // stamp less 5 seconds.
  EXPECT_EQ(*text,
            R"({"model_spec":"vo:org/m?include=*Q4*","refined":{)"
            R"("canonical_spec":"vo:org/m?include=m-Q4_K_M.gguf",)"
            R"("narrowed_urn":"media:enc=utf-8;gguf;model-spec;q4-k-m","repo_format":"",)"
            R"("backend":"gguf","family":"llama","model_task":"llm",)"
            R"("chat_template":"chat-template-jinja","tokenizer_shape":"tokenizer-embedded-gguf",)"
            R"("quantisation":"q4-k-m","status":"ok","status_reason":""},)"
            R"("state":"Downloading","local_available":false,"remote_available":true,)"
            R"("local_path":"/cache/models/org/m","model_type":"llama","size_bytes":10,)"
            R"("total_bytes":4000,"downloaded_bytes":1500,"speed_bps":2048.0,"eta_seconds":3,)"
            R"("error_message":"line\n\"quoted\"","retryable_error":true,"resume_available":null,)"
            R"("current_file":"m-Q4_K_M.gguf","current_file_bytes":4000,)"
            R"("current_file_downloaded_bytes":1500,"current_file_index":0,"total_files":1,)"
            R"("started_at_unix_seconds":1699999995,"updated_at_unix_seconds":1700000000,)"
            R"("finished_at_unix_seconds":null,"process_id":4294967295})");
}

// The value form loses the written order and sorts its keys, so code that walks it must not expect
// model_spec first. A shorter key comes before a longer one that begins with it, as current_file
// before current_file_bytes.
TEST(DownloadStatusTest, ValueFormOrdersKeysByBytes) {
  auto value = full().to_json_value();
  ASSERT_TRUE(value.ok());
  std::vector<std::string> keys;
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"current_file",
                                            "current_file_bytes",
                                            "current_file_downloaded_bytes",
                                            "current_file_index",
                                            "downloaded_bytes",
                                            "error_message",
                                            "eta_seconds",
                                            "finished_at_unix_seconds",
                                            "local_available",
                                            "local_path",
                                            "model_spec",
                                            "model_type",
                                            "process_id",
                                            "refined",
                                            "remote_available",
                                            "resume_available",
                                            "retryable_error",
                                            "size_bytes",
                                            "speed_bps",
                                            "started_at_unix_seconds",
                                            "state",
                                            "total_bytes",
                                            "total_files",
                                            "updated_at_unix_seconds"}));
  std::vector<std::string> refined_keys;
  // The nested record is sorted by the same rule, independently of the outer keys.
  const auto& refined = value->at("refined");
  for (auto it = refined.begin(); it != refined.end(); ++it) refined_keys.push_back(it.key());
  EXPECT_EQ(refined_keys,
            (std::vector<std::string>{"backend", "canonical_spec", "chat_template", "family",
                                      "model_task", "narrowed_urn", "quantisation", "repo_format",
                                      "status", "status_reason", "tokenizer_shape"}));
  EXPECT_EQ(value->at("speed_bps"), 2048.0);
  EXPECT_TRUE(value->at("finished_at_unix_seconds").is_null());
}

TEST(DownloadStatusTest, EveryFormReadsBackTheSameRow) {
  const DownloadStatus row = full();
  // Both text forms must give back an equal row, including the fields that were empty, the escaped
  // message and the largest process id.
  for (auto text : {row.to_json_pretty(), row.to_json_compact()}) {
    ASSERT_TRUE(text.ok());
    auto back = DownloadStatus::from_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, row);
  }
  // Here the keys arrive sorted instead of in written order, which shows that the reader does not
  // depend on their order.
  const std::string dumped = row.to_json_value()->dump();
  auto back = DownloadStatus::from_json(dumped);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, row);
}

TEST(DownloadStatusTest, SpeedThatIsNotFiniteIsWrittenNullAndReadsAbsent) {
  // JSON has no spelling for NaN or infinity, so the number becomes null and is read back as
  // absent. Such a row therefore does not survive a round trip unchanged, but it can still be
  // written and read.
  for (double speed : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    DownloadStatus row = fresh();
    row.speed_bps = speed;
    auto text = row.to_json_compact();
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(R"("speed_bps":null)"), std::string::npos);
    EXPECT_TRUE(row.to_json_value()->at("speed_bps").is_null());
    auto back = DownloadStatus::from_json(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->speed_bps, std::nullopt);
  }
  DownloadStatus row = fresh();
  row.speed_bps = 0.1;
  // The comma belongs to the search text: it proves that the number ends after 0.1 and is not
  // followed by the further digits of its binary value.
  EXPECT_NE(row.to_json_compact()->find(R"("speed_bps":0.1,)"), std::string::npos);
}

TEST(DownloadStatusTest, PathThatIsNotUtf8FailsTheWholeWrite) {
  DownloadStatus row = fresh();
  // The byte FF occurs in no valid UTF-8 text. A path with a replaced character would name another
  // file, so the write fails instead of altering it.
  row.local_path = "/cache/bad\xFF";
  for (const auto& result : {row.to_json_pretty(), row.to_json_compact()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "path contains invalid UTF-8 characters");
  }
  EXPECT_FALSE(row.to_json_value().ok());
  // One bad row makes the whole list fail, even though the row before it could be written.
  EXPECT_FALSE(to_json_compact(std::vector<DownloadStatus>{fresh(), row}).ok());
  // Other text is written with replacement characters instead.
  DownloadStatus text_row = fresh();
  // A message is there for people to read, so a damaged byte may be replaced: FF becomes U+FFFD,
  // the bytes EF BF BD, and the row is still written.
  text_row.error_message = "bad\xFF";
  EXPECT_NE(text_row.to_json_compact()->find("\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(DownloadStatusTest, EveryStateIsWrittenByItsNameAndReadsBack) {
  // These names are the stored format. Renaming one would make status files already on disk
  // unreadable, as the reader refuses unknown names.
  const std::pair<ModelState, std::string_view> states[] = {
      {ModelState::NotDownloaded, "NotDownloaded"},
      {ModelState::Downloading, "Downloading"},
      {ModelState::Ready, "Ready"},
      {ModelState::Failed, "Failed"},
      {ModelState::Unavailable, "Unavailable"},
  };
  for (const auto& [state, name] : states) {
    EXPECT_EQ(model_state_name(state), name);
    DownloadStatus row = fresh();
    row.state = state;
    auto text = row.to_json_compact();
    ASSERT_TRUE(text.ok());
    // Builds the whole pair, for example "state":"Ready", so that a state name found elsewhere in
    // the text does not count.
    EXPECT_NE(text->find(R"("state":")" + std::string(name) + "\""), std::string::npos);
    auto back = DownloadStatus::from_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->state, state);
  }
}

TEST(DownloadStatusTest, ClockReadsWholeSecondsSinceTheEpoch) {
  // The system clock itself, read finely: time() reads a coarse clock that
  // may lag a second behind it at the turn of a second.
  const auto clock_seconds = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  // Read before and after the call under test. Both readings cut to whole seconds, so equality is
  // allowed at either end and a turn of the second in between does no harm.
  const uint64_t before = clock_seconds();
  const uint64_t now = now_unix_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, clock_seconds());
  // A new row is stamped by create() itself; the caller need not call touch() first.
  const DownloadStatus row = DownloadStatus::create("vo:a/b");
  EXPECT_GE(row.updated_at_unix_seconds, before);
}

TEST(DownloadStatusTest, ListsAreArraysInOrder) {
  EXPECT_EQ(*to_json_compact(std::vector<DownloadStatus>{}), "[]");
  auto two = to_json_compact(std::vector<DownloadStatus>{fresh("vo:a/b"), fresh("vo:c/d")});
  ASSERT_TRUE(two.ok());
  // rfind with position 0 can match only at the start of the string, so this tests for a prefix.
  // The next check finds the second row directly after the first, with one comma between them.
  EXPECT_EQ(two->rfind(R"([{"model_spec":"vo:a/b",)", 0), 0u);
  EXPECT_NE(two->find(R"(},{"model_spec":"vo:c/d",)"), std::string::npos);
}

TEST(DownloadStatusTest, MarkReady) {
  DownloadStatus row = full();
  // Starts from a row with an error, so that clearing it can be seen.
  row.error_message = "old";
  const uint64_t before = now_unix_seconds();
  // The second argument is the size. Passing none clears the 10 bytes the row had; the old size is
  // not kept as a fallback.
  row.mark_ready("/cache/ready", std::nullopt);
  const uint64_t after = now_unix_seconds();

  // Begins as a copy of the starting row, and the lines below change just the fields that
  // mark_ready may touch. Comparing whole rows then also catches a change to a field that should
  // have been left alone.
  DownloadStatus expected = full();
  expected.state = ModelState::Ready;
  expected.local_available = true;
  expected.local_path = "/cache/ready";
  expected.model_type = std::nullopt;
  expected.size_bytes = std::nullopt;
  expected.speed_bps = std::nullopt;
  // Zero, not absent: nothing is left to wait for. A failed row has no estimate at all.
  expected.eta_seconds = 0;
  expected.error_message = std::nullopt;
  expected.retryable_error = false;
  // Becomes a definite false although it was unknown before, since a finished download has nothing
  // to resume.
  expected.resume_available = false;
  expected.current_file = std::nullopt;
  expected.current_file_bytes = std::nullopt;
  expected.current_file_downloaded_bytes = 0;
  expected.current_file_index = std::nullopt;
  expected.total_files = std::nullopt;
  // No process works on the row any longer, so its id is dropped; the same holds after a failure.
  expected.process_id = std::nullopt;
  ASSERT_TRUE(row.finished_at_unix_seconds.has_value());
  EXPECT_GE(*row.finished_at_unix_seconds, before);
  // Allows for two separate clock readings, the finish time first and the update time after it.
  EXPECT_GE(row.updated_at_unix_seconds, *row.finished_at_unix_seconds);
  EXPECT_LE(row.updated_at_unix_seconds, after);
  // Both times come from the clock and cannot be known in advance. They were checked against their
  // bounds above, so they are copied before the rows are compared.
  expected.finished_at_unix_seconds = row.finished_at_unix_seconds;
  expected.updated_at_unix_seconds = row.updated_at_unix_seconds;
  EXPECT_EQ(row, expected);  // total, downloaded, started and remote_available are kept

  // A second call on a ready row is allowed and takes the new size.
  row.mark_ready("/cache/ready", 77);
  EXPECT_EQ(row.size_bytes, 77u);
}

TEST(DownloadStatusTest, MarkFailed) {
  DownloadStatus row = full();
  // The two flags are given different values, so that swapping them would be noticed: the first is
  // retryable_error, which was true, the second resume_available, which was unset.
  row.mark_failed("disk full", false, true);

  DownloadStatus expected = full();
  expected.state = ModelState::Failed;
  expected.speed_bps = std::nullopt;
  // Absent, unlike the zero of a ready row, because an interrupted download has no known end.
  expected.eta_seconds = std::nullopt;
  expected.error_message = "disk full";
  expected.retryable_error = false;
  expected.resume_available = true;
  expected.current_file = std::nullopt;
  expected.current_file_bytes = std::nullopt;
  // The per-file counters are reset, but the overall downloaded_bytes stays at 1500 and records
  // how far the download came.
  expected.current_file_downloaded_bytes = 0;
  expected.current_file_index = std::nullopt;
  expected.total_files = std::nullopt;
  expected.process_id = std::nullopt;
  ASSERT_TRUE(row.finished_at_unix_seconds.has_value());
  expected.finished_at_unix_seconds = row.finished_at_unix_seconds;
  expected.updated_at_unix_seconds = row.updated_at_unix_seconds;
  EXPECT_GE(row.updated_at_unix_seconds, *row.finished_at_unix_seconds);
  EXPECT_EQ(row, expected);  // path, model type, sizes and availability are kept
}

TEST(DownloadStatusTest, TouchChangesOnlyTheUpdateTime) {
  DownloadStatus row = full();
  // An old value makes the update visible even if the test runs within the same second as the
  // row's creation.
  row.updated_at_unix_seconds = 1;
  row.touch();
  EXPECT_GE(row.updated_at_unix_seconds, kStamp);
  // Puts the stamp back, so that comparing whole rows shows whether touch() changed anything else.
  row.updated_at_unix_seconds = full().updated_at_unix_seconds;
  EXPECT_EQ(row, full());
}

TEST(DownloadStatusTest, Progress) {
  // Bytes come first: downloaded over total, capped at 1. If the total is absent or zero, files
  // are used: the index plus the finished share of the current file, over the number of files.
  // With index 1, 50 of 200 bytes and 4 files that is (1 + 0.25) / 4 = 0.3125.
  struct Case {
    const char* name;
    std::optional<uint64_t> total_bytes;
    uint64_t downloaded_bytes;
    std::optional<uint64_t> total_files;
    std::optional<uint64_t> current_file_index;
    std::optional<uint64_t> current_file_bytes;
    uint64_t current_file_downloaded_bytes;
    double expected;
  };
  // The edges of the rule: a file size that is absent or zero adds no share, 1 / 4 = 0.25; a share
  // beyond the file's size counts as 1, (1 + 1) / 4 = 0.5; a missing index counts as 0, (0 + 0.5)
  // / 4 = 0.125; index 7 of 2 files is capped at 1. Without a usable total or file count the
  // answer is 0, never a division by zero.
  const Case cases[] = {
      {"bytes", 1000, 250, std::nullopt, std::nullopt, std::nullopt, 0, 0.25},
      {"bytes capped", 1000, 1500, 4, 1, 200, 50, 1.0},
      {"zero total falls to files", 0, 1500, 4, 1, 200, 50, 0.3125},
      {"files", std::nullopt, 0, 4, 1, 200, 50, 0.3125},
      {"files without file size", std::nullopt, 0, 4, 1, std::nullopt, 50, 0.25},
      {"files with zero file size", std::nullopt, 0, 4, 1, 0, 50, 0.25},
      {"file part capped", std::nullopt, 0, 4, 1, 200, 900, 0.5},
      {"files without index", std::nullopt, 0, 4, std::nullopt, 200, 100, 0.125},
      {"files capped", std::nullopt, 0, 2, 7, std::nullopt, 0, 1.0},
      {"nothing known", std::nullopt, 900, std::nullopt, 3, 200, 50, 0.0},
      {"zero files", std::nullopt, 900, 0, 3, 200, 50, 0.0},
  };
  for (const Case& c : cases) {
    DownloadStatus row = fresh();
    row.total_bytes = c.total_bytes;
    row.downloaded_bytes = c.downloaded_bytes;
    row.total_files = c.total_files;
    row.current_file_index = c.current_file_index;
    row.current_file_bytes = c.current_file_bytes;
    row.current_file_downloaded_bytes = c.current_file_downloaded_bytes;
    EXPECT_DOUBLE_EQ(row.progress(), c.expected) << c.name;
  }
}

// --- reading ------------------------------------------------------------

// A complete, minimal status object; cases replace parts of it.
const std::string kRefined =
    R"({"canonical_spec":"vo:org/model","narrowed_urn":"","repo_format":"","backend":"",)"
    R"("family":"","model_task":"","chat_template":"","tokenizer_shape":"","quantisation":"",)"
    R"("status":"failed","status_reason":"refined identity not set"})";

// All three arguments are raw JSON, not values: a string state needs its own quotes, and extra
// must begin with a comma because it is put directly before the closing brace. This allows broken
// or repeated keys to be built, which a real row could never write.
std::string status_with(std::string_view extra, std::string_view state = R"("Ready")",
                        std::string_view refined = kRefined) {
  std::string s = R"({"model_spec":"vo:org/model","refined":)";
  s += refined;
  s += R"(,"state":)";
  s += state;
  s += R"(,"local_available":true,"remote_available":false,"downloaded_bytes":5,)"
       R"("updated_at_unix_seconds":9)";
  s += extra;
  s += "}";
  return s;
}

// Files with fewer keys stay readable. Absent optional fields come back empty, and the counter of
// the current file comes back as 0.
TEST(DownloadStatusReadTest, MissingOptionalKeysAndDefaults) {
  auto row = DownloadStatus::from_json(status_with(""));
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->state, ModelState::Ready);
  EXPECT_TRUE(row->local_available);
  EXPECT_EQ(row->downloaded_bytes, 5u);
  EXPECT_EQ(row->current_file_downloaded_bytes, 0u);
  EXPECT_EQ(row->updated_at_unix_seconds, 9u);
  EXPECT_EQ(row->local_path, std::nullopt);
  // Missing is kept apart from false: a fresh row writes false, while a file without the key gives
  // no answer.
  EXPECT_EQ(row->retryable_error, std::nullopt);
  EXPECT_EQ(row->process_id, std::nullopt);
  // The record in the test text is the one the code itself builds for a spec that was never
  // refined.
  EXPECT_EQ(row->refined, RefinedModelSpec::unrefined("vo:org/model"));
}

TEST(DownloadStatusReadTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Unknown keys are skipped with their whole nested value, so a file with additional fields can
  // still be read. A state may also be an object with one key whose value is null.
  const Case cases[] = {
      {"unknown keys skipped", status_with(R"(,"extra":{"deep":[1,{"x":null}]},"other":7)")},
      {"state as single-key object", status_with("", R"({"Failed":null})")},
      {"nulls for optional fields",
       status_with(R"(,"local_path":null,"speed_bps":null,"process_id":null)")},
      {"integer speed", status_with(R"(,"speed_bps":12)")},
      {"white space around", " \n" + status_with("") + "\n\t "},
      {"largest process id", status_with(R"(,"process_id":4294967295)")},
      {"any path text", status_with(R"(,"local_path":"relative/\u00e9")")},
  };
  for (const Case& c : cases) {
    auto row = DownloadStatus::from_json(c.text);
    EXPECT_TRUE(row.ok()) << c.name << ": " << row.error().to_string();
  }
  EXPECT_EQ(DownloadStatus::from_json(status_with("", R"({"Failed":null})"))->state,
            ModelState::Failed);
  // An integer is accepted for the floating-point field and converted.
  EXPECT_EQ(DownloadStatus::from_json(status_with(R"(,"speed_bps":12)"))->speed_bps, 12.0);
  // In the raw string the escape reaches the JSON reader unchanged; the reader turns it into the
  // two UTF-8 bytes C3 A9. Relative paths are taken as they stand.
  EXPECT_EQ(
      DownloadStatus::from_json(status_with(R"(,"local_path":"relative/\u00e9")"))->local_path,
      std::filesystem::path("relative/\xC3\xA9"));
}

// A refusal: the message and the column of the byte the reader stopped at,
// given as the last byte of `at` where it last occurs in the text; the last
// byte of the text when `at` is empty, one past it when `at` is kPastEnd.
constexpr std::string_view kPastEnd = "<end>";

struct Refusal {
  const char* name;
  std::string text;
  std::string message;
  std::string at;
};

// Changes the first occurrence only. If the part to replace is missing, the check fails and the
// text comes back unchanged, so a case cannot quietly test something other than its name says.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// A case that is wrongly accepted ends this helper, because ASSERT returns from it; the later
// cases of that list are then not run. Wrong messages or columns are merely recorded and the loop
// goes on.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    auto row = DownloadStatus::from_json(c.text);
    ASSERT_FALSE(row.ok()) << c.name;
    // Columns count from 1 and offsets from 0, so offset plus length is the column of the last
    // byte: a part at offset 10 with 5 bytes covers offsets 10 to 14 and ends in column 15. For
    // kPastEnd the search finds nothing and the sum is meaningless, but it is replaced two lines
    // below.
    size_t column = c.text.rfind(c.at) + c.at.size();
    if (c.at.empty()) column = c.text.size();
    if (c.at == kPastEnd) column = c.text.size() + 1;
    EXPECT_EQ(row.error().message, c.message) << c.name;
    // The texts given to this helper contain no line break, so the column alone locates the error.
    EXPECT_EQ(row.error().line, 1u) << c.name;
    EXPECT_EQ(row.error().column, column) << c.name << ": " << c.text;
  }
}

TEST(DownloadStatusReadTest, Refusals) {
  // A value's errors point at its last byte, a key's at its closing quote, a
  // missing key at the closing brace.
  const std::string base = status_with("");
  const std::string unknown_ready =
      "unknown variant `ready`, expected one of `NotDownloaded`, `Downloading`, `Ready`, "
      "`Failed`, `Unavailable`";
  // Where the reader stops depends on the error. A value of the wrong type is read in full first,
  // but a state that is neither a string nor an object is refused at its first byte, so null is
  // reported at its n. 2^64 no longer fits an integer, is read as floating point and is named so
  // in the message; 2^32 is still an integer and fails just the 32-bit check. For a repeated key
  // the search from the end finds the second occurrence, where the reader notices it.
  expect_refusals({
      {"missing state", R"({"model_spec":"x","refined":)" + kRefined + "}", "missing field `state`",
       ""},
      {"missing update time", replaced(base, R"(,"updated_at_unix_seconds":9)", ""),
       "missing field `updated_at_unix_seconds`", ""},
      {"missing downloaded bytes", replaced(base, R"("downloaded_bytes":5,)", ""),
       "missing field `downloaded_bytes`", ""},
      {"missing model spec", replaced(base, R"("model_spec":"vo:org/model",)", ""),
       "missing field `model_spec`", ""},
      {"duplicate key", status_with(R"(,"model_type":"a","model_type":"b")"),
       "duplicate field `model_type`", R"("model_type")"},
      {"duplicate required key", status_with(R"(,"downloaded_bytes":5)"),
       "duplicate field `downloaded_bytes`", R"("downloaded_bytes")"},
      {"state lower case", status_with("", R"("ready")"), unknown_ready, R"("ready")"},
      {"state lower case in object form", status_with("", R"({"ready":null})"), unknown_ready,
       R"({"ready")"},
      {"state number", status_with("", "3"), "expected value", R"("state":3)"},
      {"state null", status_with("", "null"), "expected value", R"("state":n)"},
      {"state array", status_with("", R"(["Ready"])"), "expected value", R"("state":[)"},
      {"state object with a value", status_with("", R"({"Ready":1})"),
       "invalid type: integer `1`, expected unit variant", R"({"Ready":1)"},
      {"state object with two keys", status_with("", R"({"Ready":null,"Failed":null})"),
       "invalid value: map, expected map with a single key", R"("Failed")"},
      {"required null", replaced(base, R"("downloaded_bytes":5)", R"("downloaded_bytes":null)"),
       "invalid type: null, expected u64", R"("downloaded_bytes":null)"},
      {"required flag null",
       replaced(base, R"("local_available":true)", R"("local_available":null)"),
       "invalid type: null, expected a boolean", R"("local_available":null)"},
      {"negative size", status_with(R"(,"size_bytes":-1)"),
       "invalid value: integer `-1`, expected u64", R"("size_bytes":-1)"},
      {"size beyond 64 bits", status_with(R"(,"size_bytes":18446744073709551616)"),
       "invalid type: floating point `18446744073709551616.0`, expected u64",
       R"(18446744073709551616)"},
      {"fractional eta", status_with(R"(,"eta_seconds":1.5)"),
       "invalid type: floating point `1.5`, expected u64", R"("eta_seconds":1.5)"},
      {"process id beyond 32 bits", status_with(R"(,"process_id":4294967296)"),
       "invalid value: integer `4294967296`, expected u32", R"("process_id":4294967296)"},
      {"speed as text", status_with(R"(,"speed_bps":"fast")"),
       "invalid type: string \"fast\", expected f64", R"("fast")"},
      {"flag as text", status_with(R"(,"retryable_error":"yes")"),
       "invalid type: string \"yes\", expected a boolean", R"("yes")"},
      {"path as number", status_with(R"(,"local_path":5)"),
       "invalid type: integer `5`, expected a string", R"("local_path":5)"},
      {"trailing text", base + " {}", "trailing characters", " {"},
      {"second object", base + base, "trailing characters", base + "{"},
      {"syntax error inside",
       replaced(base, R"("downloaded_bytes":5,)", R"("downloaded_bytes":5,,)"),
       "key must be a string", R"(5,,)"},
      {"cut short", base.substr(0, base.size() - 1), "EOF while parsing an object",
       std::string(kPastEnd)},
      {"string", R"("status")", "invalid type: string \"status\", expected struct DownloadStatus",
       ""},
      {"number", "12", "invalid type: integer `12`, expected struct DownloadStatus", ""},
      {"boolean", "false", "invalid type: boolean `false`, expected struct DownloadStatus", ""},
      {"null", "null", "invalid type: null, expected struct DownloadStatus", ""},
  });
  // Kept out of the table because the text form is checked as well: it adds the position to the
  // message. With no bytes at all, the error lies one past the end, in column 1.
  auto empty = DownloadStatus::from_json("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "EOF while parsing a value at line 1 column 1");
}

TEST(DownloadStatusReadTest, RefusalsInsideTheRefinedRecord) {
  // The comma before the key is removed with it, so the record stays valid JSON and the missing
  // key is the sole error.
  const std::string without_reason =
      replaced(kRefined, R"(,"status_reason":"refined identity not set")", "");
  const std::string duplicated =
      replaced(kRefined, R"("backend":"",)", R"("backend":"","backend":"",)");
  // A key missing from the nested record is reported at that record's own closing brace, not at
  // the end of the text. If the record itself is missing, the outer brace is named. null is
  // refused for the record as well as for its fields, which must be strings even when empty.
  expect_refusals({
      {"refined without status_reason", status_with("", R"("Ready")", without_reason),
       "missing field `status_reason`", R"("failed"})"},
      {"refined with a repeated key", status_with("", R"("Ready")", duplicated),
       "duplicate field `backend`", R"("backend")"},
      {"refined axis null",
       status_with("", R"("Ready")", replaced(kRefined, R"("family":"")", R"("family":null)")),
       "invalid type: null, expected a string", R"("family":null)"},
      {"refined as string", status_with("", R"("Ready")", R"("vo:a/b")"),
       "invalid type: string \"vo:a/b\", expected struct RefinedModelSpec", R"("vo:a/b")"},
      {"refined null", status_with("", R"("Ready")", "null"),
       "invalid type: null, expected struct RefinedModelSpec", R"("refined":null)"},
      {"refined missing", replaced(status_with(""), R"("refined":)" + kRefined + ",", ""),
       "missing field `refined`", ""},
  });
}

TEST(DownloadStatusReadTest, ErrorsNameTheLineOfAPrettyFile) {
  // The pretty form spreads over several lines, so this checks the line count that the single-line
  // cases cannot.
  std::string text = *fresh().to_json_pretty();
  const std::string state = "\"NotDownloaded\"";
  text.replace(text.find(state), state.size(), "\"Paused\"");
  auto row = DownloadStatus::from_json(text);
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().to_string(),
            "unknown variant `Paused`, expected one of `NotDownloaded`, `Downloading`, `Ready`, "
            "`Failed`, `Unavailable` at line 16 column 19");
}

// A status file that a person or another process edited so that its refined
// identity no longer parses must be refused when read, not stop the program
// later when the row is named.
TEST(DownloadStatusReadTest, UnparsableCanonicalSpecIsRefused) {
  std::string refined = kRefined;
  const std::string spec = "\"vo:org/model\"";
  // Changes the spec inside the refined record; the outer model_spec stays valid, so the refusal
  // can come just from parsing the canonical one.
  refined.replace(refined.find(spec), spec.size(), "\"no colon\"");
  const std::string text = status_with("", R"("Ready")", refined);
  auto row = DownloadStatus::from_json(text);
  ASSERT_FALSE(row.ok());
  // The parser's own message is kept behind a prefix that names the field, so whoever edited the
  // file can find the bad value.
  EXPECT_EQ(row.error().message,
            "canonical_spec is not a valid model spec: Invalid model spec format: 'no colon'. "
            "Expected format: 'repo_prefix:model_name'");
  // The quoted text is 10 bytes long, so its offset plus 10 is the column of the last of them,
  // counted from 1.
  EXPECT_EQ(row.error().column, text.find("\"no colon\"") + 10);  // its closing quote
}

}  // namespace
}  // namespace cartridge
