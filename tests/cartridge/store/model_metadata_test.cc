// The model metadata sidecar: provenance, integrity cache and applied filters
// on disk; config.json model types; removal of unusable model directories.
#include "cartridge/store/model_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/store/store_test_util.h"
#include "support/file_mode.h"
#include "support/named_pipe.h"
#include "support/refused_writes.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::refined;
using test_support::write_text;

AppliedFilters applied() {
  AppliedFilters a;
  a.include = {"*Q4*"};
  a.model_type = "llama";
  a.effective_files = {"config.json", "m-Q4.gguf"};
  a.effective_file_sizes = {10, 2000};
  a.effective_file_sha256s = {std::nullopt, std::string(64, 'a')};
  a.effective_bytes = 2010;
  return a;
}

// The refined record as a sidecar stores it, with a given spec text.
std::string refined_json(std::string_view spec) {
  return R"({"canonical_spec": ")" + std::string(spec) +
         R"(", "narrowed_urn": "media:enc=utf-8;gguf;model-spec", "repo_format": "",
     "backend": "gguf", "family": "", "model_task": "", "chat_template": "",
     "tokenizer_shape": "", "quantisation": "", "status": "ok", "status_reason": ""})";
}

struct Warning {
  std::string target;
  std::string text;
};

// Every test gets its own model directory and sees the warnings it causes.
class ModelMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_diagnostic_sink(
        [this](DiagnosticLevel level, std::string_view target, std::string_view text) {
          if (level == DiagnosticLevel::kWarn) {
            warnings_.push_back({std::string(target), std::string(text)});
          }
        });
  }
  void TearDown() override { set_diagnostic_sink({}); }

  fs::path model_dir() const { return root_.path() / "vo_org_model"; }
  fs::path sidecar() const { return model_spec_metadata_path(model_dir()); }

  std::optional<ModelSpecMetadata> read_ok() {
    auto meta = read_model_spec_metadata(model_dir());
    EXPECT_TRUE(meta.ok()) << meta.error().to_string();
    return meta.ok() ? *meta : std::nullopt;
  }

  test_support::TempDir root_{"vantorel-sidecar"};
  std::vector<Warning> warnings_;
};

TEST_F(ModelMetadataTest, RoundTripWithIntegrityCacheAndAppliedFilters) {
  EXPECT_EQ(sidecar(), model_dir() / ".quorvex-model-spec.json");
  ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  auto fresh = read_ok();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->refined, refined("vo:org/model"));
  EXPECT_TRUE(fresh->verified.empty());
  EXPECT_FALSE(fresh->applied.has_value());

  ASSERT_TRUE(write_applied_filters(model_dir(), applied()).ok());
  VerifiedMap verified = {{"m-Q4.gguf", {2000, 1700000000, std::string(64, 'a')}},
                          {"config.json", {10, 1700000001, std::nullopt}}};
  ASSERT_TRUE(write_verified_map(model_dir(), verified).ok());

  auto back = read_ok();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->refined, refined("vo:org/model"));
  EXPECT_EQ(back->verified, verified);
  EXPECT_EQ(back->applied, applied());
  auto map = read_verified_map(model_dir());
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, verified);

  // Each write keeps what the others recorded: a new provenance keeps both,
  // a new verified map keeps the applied set.
  RefinedModelSpec other = refined("vo:org/model");
  other.family = "llama";
  ASSERT_TRUE(write_model_spec_metadata(model_dir(), other).ok());
  ASSERT_TRUE(write_verified_map(model_dir(), {{"m-Q4.gguf", {1, 2, std::nullopt}}}).ok());
  back = read_ok();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->refined, other);
  EXPECT_EQ(back->verified, (VerifiedMap{{"m-Q4.gguf", {1, 2, std::nullopt}}}));  // replaced whole
  EXPECT_EQ(back->applied, applied());
  EXPECT_TRUE(warnings_.empty());
  // Only the sidecar is left beside nothing else: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(model_dir()), fs::directory_iterator()), 1);
}

TEST_F(ModelMetadataTest, ExactLayout) {
  ModelSpecMetadata meta;
  meta.refined = refined("vo:o/m");
  meta.verified = {{"a.gguf", {5, 7, std::nullopt}}};
  const std::string expected = R"({
  "refined": {
    "canonical_spec": "vo:o/m",
    "narrowed_urn": "media:enc=utf-8;gguf;model-spec",
    "repo_format": "",
    "backend": "gguf",
    "family": "",
    "model_task": "",
    "chat_template": "",
    "tokenizer_shape": "",
    "quantisation": "",
    "status": "ok",
    "status_reason": ""
  },
  "verified": {
    "a.gguf": {
      "size": 5,
      "mtime_unix": 7,
      "sha256": null
    }
  },
  "applied": null
})";
  EXPECT_EQ(meta.to_json_pretty(), expected);

  ASSERT_TRUE(write_model_spec_metadata(model_dir(), meta.refined).ok());
  ASSERT_TRUE(write_verified_map(model_dir(), meta.verified).ok());
  EXPECT_EQ(read_text(sidecar()), expected);
}

// A stage's record names the files its download selects: the stage's writer
// sets it (or clears it, when the download cannot tell), every other write
// keeps it, and a record without it is written as before. Names reaching
// outside the directory are neither read nor stored.
TEST_F(ModelMetadataTest, TheSelectionOfAStagesDownload) {
  ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  EXPECT_EQ(read_text(sidecar()).find("selection"), std::string::npos);
  EXPECT_FALSE(read_ok()->selection.has_value());

  const std::vector<std::string> selection = {"config.json", "sub/shard-2.bin"};
  ASSERT_TRUE(write_stage_record(model_dir(), refined("vo:org/model"), selection).ok());
  EXPECT_EQ(read_ok()->selection, selection);
  EXPECT_TRUE(read_text(sidecar()).ends_with(R"(  "applied": null,
  "selection": [
    "config.json",
    "sub/shard-2.bin"
  ]
})")) << read_text(sidecar());

  // The other writers keep it.
  ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  ASSERT_TRUE(write_verified_map(model_dir(), {{"config.json", {2, 3, std::nullopt}}}).ok());
  ASSERT_TRUE(write_applied_filters(model_dir(), applied()).ok());
  auto kept = read_ok();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->selection, selection);
  EXPECT_EQ(kept->applied, applied());

  // A download that cannot tell its selection clears another's.
  ASSERT_TRUE(write_stage_record(model_dir(), refined("vo:org/model"), std::nullopt).ok());
  EXPECT_FALSE(read_ok()->selection.has_value());
  EXPECT_EQ(read_ok()->applied, applied());

  ASSERT_TRUE(write_stage_record(model_dir(), refined("vo:org/model"),
                                 std::vector<std::string>{"../x", "ok.bin", "/etc/passwd"})
                  .ok());
  EXPECT_EQ(read_ok()->selection, std::vector<std::string>{"ok.bin"});
  EXPECT_TRUE(warnings_.empty());

  write_text(sidecar(), "{\"refined\": " + refined_json("vo:o/m") +
                            R"(, "selection": ["a.bin", "../../outside", "b/c.bin"]})");
  EXPECT_EQ(read_ok()->selection, (std::vector<std::string>{"a.bin", "b/c.bin"}));
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(ModelMetadataTest, DirectoryWithoutSidecar) {
  fs::create_directories(model_dir());
  EXPECT_FALSE(read_ok().has_value());
  auto map = read_verified_map(model_dir());
  ASSERT_TRUE(map.ok());
  EXPECT_TRUE(map->empty());
  // Also for a directory that does not exist.
  auto absent = read_model_spec_metadata(root_.path() / "nowhere");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto a = write_applied_filters(model_dir(), applied());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(),
            "File system error: Refusing to write an applied-filter set for " +
                model_dir().string() +
                " because no model-spec provenance sidecar exists there yet");
  auto v = write_verified_map(model_dir(), {});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(),
            "File system error: Refusing to write an integrity-verification cache for " +
                model_dir().string() +
                " because no model-spec provenance sidecar exists there yet");
  EXPECT_FALSE(fs::exists(sidecar()));
}

TEST_F(ModelMetadataTest, SpecsAreStoredAndReadCanonical) {
  // A non-canonical but valid spec reads back canonical.
  write_text(sidecar(), "{\"refined\": " + refined_json("vo:org/model?exclude=b&include=a") + "}");
  auto meta = read_ok();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->refined.canonical_spec, "vo:org/model?include=a&exclude=b");

  // And is written canonical.
  ASSERT_TRUE(
      write_model_spec_metadata(model_dir(), refined("vo:org/model?exclude=y&include=x")).ok());
  EXPECT_NE(read_text(sidecar()).find("\"vo:org/model?include=x&exclude=y\""), std::string::npos);

  // A stored spec that does not parse is the model-spec error.
  write_text(sidecar(), "{\"refined\": " + refined_json("vo:") + "}");
  auto bad = read_model_spec_metadata(model_dir());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Model spec error: Model spec model name cannot be empty");

  // A given spec that does not parse changes nothing on disk.
  const std::string before = read_text(sidecar());
  RefinedModelSpec given = refined("vo:org/model");
  given.canonical_spec = ":m";
  auto w = write_model_spec_metadata(model_dir(), given);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(),
            "Model spec error: Model spec repository prefix cannot be empty");
  EXPECT_EQ(read_text(sidecar()), before);
}

struct ParseCase {
  const char* name;
  std::string content;
  // Empty: parses. Otherwise the text after "Failed to parse model-spec metadata <path>: ".
  std::string error;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SidecarParseTest : public ModelMetadataTest,
                         public ::testing::WithParamInterface<ParseCase> {};

TEST_P(SidecarParseTest, ReadingRules) {
  const ParseCase& c = GetParam();
  write_text(sidecar(), c.content);
  auto meta = read_model_spec_metadata(model_dir());
  if (c.error.empty()) {
    ASSERT_TRUE(meta.ok()) << meta.error().to_string();
    ASSERT_TRUE(meta->has_value());
    return;
  }
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().to_string(), "File system error: Failed to parse model-spec metadata " +
                                          sidecar().string() + ": " + c.error);
  // The integrity cache of such a directory cannot be read either.
  EXPECT_FALSE(read_verified_map(model_dir()).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SidecarParseTest,
    ::testing::Values(
        ParseCase{"OnlyRefined", "{\"refined\": " + refined_json("vo:o/m") + "}\n\n", ""},
        ParseCase{"UnknownMembersSkipped",
                  "{\"x\": [1, {}], \"refined\": " + refined_json("vo:o/m") + "}", ""},
        ParseCase{
            "VerifiedWithoutSha",
            "{\"refined\": " + refined_json("vo:o/m") +
                ", \"verified\": {\"a\": {\"size\": 1, \"mtime_unix\": 2}}, \"applied\": null}",
            ""},
        ParseCase{"MissingRefined", "{\"verified\": {}}",
                  "missing field `refined` at line 1 column 16"},
        ParseCase{"VerifiedWithoutSize",
                  "{\"refined\": " + refined_json("vo:o/m") +
                      ", \"verified\": {\"a\": {\"mtime_unix\": 2}}}",
                  "missing field `size` at line 3 column 121"},
        ParseCase{
            "RepeatedMember",
            "{\"refined\": " + refined_json("vo:o/m") + ", \"applied\": null, \"applied\": null}",
            "duplicate field `applied` at line 3 column 112"},
        ParseCase{"TrailingText", "{\"refined\": " + refined_json("vo:o/m") + "} {}",
                  "trailing characters at line 3 column 87"},
        ParseCase{"Empty", "", "EOF while parsing a value at line 1 column 1"},
        ParseCase{"Truncated", "{\"refined\": {\"canonical_spec\": \"vo:o",
                  "EOF while parsing a string at line 1 column 37"},
        ParseCase{"NegativeSize",
                  "{\"refined\": " + refined_json("vo:o/m") +
                      ", \"verified\": {\"a\": {\"size\": -1, \"mtime_unix\": 2}}}",
                  "invalid value: integer `-1`, expected u64 at line 3 column 115"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelMetadataTest, WritingOverAnUnusableSidecarStartsAfresh) {
  write_text(sidecar(), "{\"refined\": {\"canonical_spec\": \"vo:o");
  ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  auto meta = read_ok();
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->verified.empty());
  EXPECT_FALSE(meta->applied.has_value());

  // The applied and verified writers do not write over what they cannot read.
  write_text(sidecar(), "garbage");
  EXPECT_FALSE(write_applied_filters(model_dir(), applied()).ok());
  EXPECT_FALSE(write_verified_map(model_dir(), {}).ok());
  EXPECT_EQ(read_text(sidecar()), "garbage");
}

TEST_F(ModelMetadataTest, SidecarThatCannotBeReadOrWritten) {
  // A directory in the sidecar's place: reading fails with the read error, and
  // a new provenance cannot be renamed over it.
  fs::create_directories(sidecar() / "x");
  auto meta = read_model_spec_metadata(model_dir());
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().to_string(), "File system error: Failed to read model-spec metadata " +
                                          sidecar().string() + ": EISDIR: Is a directory");
  auto w = write_model_spec_metadata(model_dir(), refined("vo:org/model"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(
      w.error().to_string().rfind(
          "File system error: Failed to write model-spec metadata " + sidecar().string() + ": ", 0),
      0u)
      << w.error().to_string();
  EXPECT_TRUE(fs::is_directory(sidecar() / "x"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(model_dir()), fs::directory_iterator()), 1);

  // A model directory that cannot be created.
  write_text(root_.path() / "file", "x");
  auto c = write_model_spec_metadata(root_.path() / "file" / "m", refined("vo:org/model"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(), "File system error: Failed to create model directory " +
                                       (root_.path() / "file" / "m").string() +
                                       " for model-spec metadata: ENOTDIR: Not a directory");
}

// Whether a sidecar's read failed because the system refused this user (the
// folder or the sidecar another user's, kept from them by its modes) is told
// by the error: such a sidecar is no damage. One that cannot be read for
// another lasting cause, or that does not parse, is no refusal.
TEST_F(ModelMetadataTest, ASidecarThisUserMayNotReadIsTold) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::path kept_out;  // given mode 0 for the read; empty: none
    bool refused;
  };
  const auto plant_sidecar = [&] {
    ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  };
  const std::vector<Case> cases = {
      {"folder kept out", plant_sidecar, model_dir(), true},
      {"sidecar kept out", plant_sidecar, sidecar(), true},
      {"directory in the sidecar's place",
       [&] { fs::create_directories(sidecar() / "x"); },
       {},
       false},
      {"sidecar that does not parse", [&] { write_text(sidecar(), "[1"); }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(model_dir());
    c.plant();
    if (!c.kept_out.empty()) fs::permissions(c.kept_out, fs::perms::none);
    const std::string why_not = test_support::bound_by_modes([&] {
      auto meta = read_model_spec_metadata(model_dir());
      ASSERT_FALSE(meta.ok());
      EXPECT_EQ(meta.error().is_read_refused(), c.refused) << meta.error().to_string();
    });
    if (!c.kept_out.empty()) fs::permissions(c.kept_out, fs::perms::owner_all);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

// The record a download writes into a stage or a model's folder another user
// began (a stopped download of another member's it resumes) is as open as
// what that user made there, whatever this user's umask, so that everyone who
// may use the model may read it; in a folder of this user's own it keeps the
// umask's modes. Giving a folder to another user takes root.
TEST_F(ModelMetadataTest, ARecordInAnotherUsersFolderTakesTheirModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  constexpr uid_t kOtherUser = 47132;
  struct Case {
    const char* name;
    bool theirs;
    mode_t folder;
    mode_t record;
  };
  const Case cases[] = {
      {"another member's folder, made under umask 002", true, 02775, 0664},
      {"another member's folder, made under umask 027", true, 02750, 0640},
      {"this user's own folder", false, 02775, 0600},
  };
  const test_support::ScopedUmask mask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(model_dir());
    ASSERT_EQ(::mkdir(model_dir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(model_dir().c_str(), c.folder), 0);
    if (c.theirs) {
      ASSERT_EQ(::chown(model_dir().c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
    EXPECT_EQ(test_support::mode_of(sidecar()), c.record) << "the record";
    ASSERT_TRUE(write_applied_filters(model_dir(), applied()).ok());
    EXPECT_EQ(test_support::mode_of(sidecar()), c.record) << "the record, written again";
  }
}

// A named pipe in the sidecar's place, or in config.json's, holds no reader:
// the sidecar cannot be read, as a directory there cannot, and a new one
// replaces the pipe; the model type is unknown.
TEST_F(ModelMetadataTest, ANamedPipeInTheSidecarsPlaceIsNeverWaitedOn) {
  fs::create_directories(model_dir());
  ASSERT_TRUE(test_support::make_named_pipe(sidecar()));
  const std::string fault = "File system error: Failed to read model-spec metadata " +
                            sidecar().string() + ": not a regular file";
  auto meta = test_support::without_waiting_on(
      sidecar(), [&] { return read_model_spec_metadata(model_dir()); });
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().to_string(), fault);
  auto verified =
      test_support::without_waiting_on(sidecar(), [&] { return read_verified_map(model_dir()); });
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().to_string(), fault);
  auto refused = test_support::without_waiting_on(
      sidecar(), [&] { return write_applied_filters(model_dir(), applied()); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), fault);

  auto written = test_support::without_waiting_on(
      sidecar(), [&] { return write_model_spec_metadata(model_dir(), refined("vo:org/model")); });
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sidecar())));
  ASSERT_TRUE(read_ok().has_value());

  const fs::path config = model_dir() / "config.json";
  ASSERT_TRUE(test_support::make_named_pipe(config));
  EXPECT_EQ(test_support::without_waiting_on(config,
                                             [&] { return read_model_type_from_dir(model_dir()); }),
            std::nullopt);
  EXPECT_TRUE(warnings_.empty());
}

// Names in a sidecar are joined to the model directory by the integrity
// checks; a name leading outside it must never be taken from a sidecar.
TEST_F(ModelMetadataTest, NamesOutsideTheDirectoryAreIgnored) {
  EXPECT_TRUE(is_contained_relative_name("a.gguf"));
  EXPECT_TRUE(is_contained_relative_name("sub/dir/a..b.gguf"));
  EXPECT_TRUE(is_contained_relative_name("..hidden"));
  for (const char* bad :
       {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "./a", "a//b", "a/", "a/./b"}) {
    EXPECT_FALSE(is_contained_relative_name(bad)) << bad;
  }
  EXPECT_FALSE(is_contained_relative_name(std::string_view("a\0b", 3)));

  write_text(sidecar(), "{\"refined\": " + refined_json("vo:o/m") +
                            R"(, "verified": {
      "ok.gguf": {"size": 1, "mtime_unix": 2, "sha256": null},
      "../../outside": {"size": 1, "mtime_unix": 2, "sha256": null},
      "/etc/shadow": {"size": 1, "mtime_unix": 2, "sha256": null}},
    "applied": {"include": [], "exclude": [], "mandatory_added": [], "model_type": null,
      "effective_files": ["ok.gguf", "../x.gguf"], "effective_file_sizes": [1, 2],
      "effective_file_sha256s": [null, null], "effective_bytes": 3}})");
  auto meta = read_ok();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->verified, (VerifiedMap{{"ok.gguf", {1, 2, std::nullopt}}}));
  EXPECT_FALSE(meta->applied.has_value());
  ASSERT_EQ(warnings_.size(), 3u);
  for (const Warning& w : warnings_) EXPECT_EQ(w.target, "cartridge::index");

  // Nor are such names stored.
  ASSERT_TRUE(write_verified_map(model_dir(),
                                 {{"../y", {1, 1, std::nullopt}}, {"fine", {1, 1, std::nullopt}}})
                  .ok());
  EXPECT_EQ(read_text(sidecar()).find("../y"), std::string::npos);
  auto map = read_verified_map(model_dir());
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 1u);
}

// Another process may read the sidecar at any moment (and deletes a model
// whose sidecar it cannot parse): a reader must never see a partial sidecar.
TEST_F(ModelMetadataTest, ReadersNeverSeeAPartialSidecar) {
  ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  ASSERT_TRUE(write_applied_filters(model_dir(), applied()).ok());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      auto meta = read_model_spec_metadata(model_dir());
      if (!meta.ok() || !meta->has_value()) failures.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (uint64_t i = 0; i < 300; ++i) {
    VerifiedMap m;
    for (uint64_t f = 0; f < i % 40; ++f) m["file-" + std::to_string(f)] = {f, i, std::nullopt};
    ASSERT_TRUE(write_verified_map(model_dir(), m).ok());
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

// A check that read a touched file and found its recorded bytes writes the
// file's new time into its entry, and only there: where the record still names
// the model the check read and still holds the entry as the check saw it. The
// rest of the record stays as it stands.
TEST_F(ModelMetadataTest, RefreshingVerifiedTimesWritesOnlyEntriesStillAsSeen) {
  const VerifiedFile weights{2000, 1'600'000'000, std::string(64, 'a')};
  const VerifiedFile config{10, 1'600'000'000, std::nullopt};
  const auto refresh = [&](const RefinedModelSpec& held, const VerifiedFile& seen) {
    auto r = refresh_verified_times(model_dir(), held, {{"m-Q4.gguf", seen, 1'700'000'000}});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() && *r;
  };
  EXPECT_FALSE(refresh(refined("vo:org/model"), weights));
  EXPECT_FALSE(fs::exists(model_dir())) << "a refresh made a folder without a record";

  ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  ASSERT_TRUE(write_applied_filters(model_dir(), applied()).ok());
  ASSERT_TRUE(
      write_verified_map(model_dir(), {{"m-Q4.gguf", weights}, {"config.json", config}}).ok());
  const std::string before = read_text(sidecar());

  // Another model in the folder, or the entry changed since it was seen.
  EXPECT_FALSE(refresh(refined("vo:org/other"), weights));
  VerifiedFile other_time = weights;
  other_time.mtime_unix += 1;
  EXPECT_FALSE(refresh(refined("vo:org/model"), other_time));
  auto none = refresh_verified_times(model_dir(), refined("vo:org/model"), {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(read_text(sidecar()), before);

  EXPECT_TRUE(refresh(refined("vo:org/model"), weights));
  auto back = read_ok();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->refined, refined("vo:org/model"));
  EXPECT_EQ(back->applied, applied());
  VerifiedFile refreshed = weights;
  refreshed.mtime_unix = 1'700'000'000;
  EXPECT_EQ(back->verified, (VerifiedMap{{"m-Q4.gguf", refreshed}, {"config.json", config}}));
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(model_dir()), fs::directory_iterator()), 1);
}

// Writers of one record change different members of it at once (a cached
// answer records its file selection while a check records a file's new
// time): neither undoes what the other wrote, as a reader that watches the
// record sees. Threads of one process exclude one another as processes do:
// each takes the record's lock through a file of its own.
TEST_F(ModelMetadataTest, ConcurrentWritersKeepWhatTheOthersWrote) {
  constexpr uint64_t kWrites = 150;
  ASSERT_TRUE(write_model_spec_metadata(model_dir(), refined("vo:org/model")).ok());
  AppliedFilters selection = applied();
  selection.effective_bytes = 0;
  ASSERT_TRUE(write_applied_filters(model_dir(), selection).ok());
  const VerifiedFile first{2000, 0, std::string(64, 'a')};
  ASSERT_TRUE(write_verified_map(model_dir(), {{"m-Q4.gguf", first}}).ok());

  std::atomic<bool> done{false};
  std::atomic<int> undone{0};
  std::thread watcher([&] {
    uint64_t applied_seen = 0;
    uint64_t time_seen = 0;
    while (!done.load()) {
      auto meta = read_model_spec_metadata(model_dir());
      if (!meta.ok() || !meta->has_value() || !(*meta)->applied ||
          (*meta)->verified.count("m-Q4.gguf") == 0) {
        undone.fetch_add(1);
        continue;
      }
      const uint64_t applied_now = (*meta)->applied->effective_bytes;
      const uint64_t time_now = (*meta)->verified.at("m-Q4.gguf").mtime_unix;
      if (applied_now < applied_seen || time_now < time_seen) undone.fetch_add(1);
      applied_seen = std::max(applied_seen, applied_now);
      time_seen = std::max(time_seen, time_now);
    }
  });
  std::thread selections([&] {
    AppliedFilters a = selection;
    for (uint64_t i = 1; i <= kWrites; ++i) {
      a.effective_bytes = i;
      EXPECT_TRUE(write_applied_filters(model_dir(), a).ok());
    }
  });
  std::atomic<int> refreshes_missed{0};
  for (uint64_t i = 1; i <= kWrites; ++i) {
    VerifiedFile seen = first;
    seen.mtime_unix = i - 1;
    auto r = refresh_verified_times(model_dir(), refined("vo:org/model"), {{"m-Q4.gguf", seen, i}});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok() || !*r) refreshes_missed.fetch_add(1);
  }
  selections.join();
  done = true;
  watcher.join();
  EXPECT_EQ(undone.load(), 0);
  EXPECT_EQ(refreshes_missed.load(), 0);
  auto back = read_ok();
  ASSERT_TRUE(back.has_value() && back->applied.has_value());
  EXPECT_EQ(back->applied->effective_bytes, kWrites);
  EXPECT_EQ(back->verified.at("m-Q4.gguf").mtime_unix, kWrites);
}

struct ModelTypeCase {
  const char* name;
  std::optional<std::string> config;  // none: no config.json
  std::optional<std::string> expected;
  bool warns;
};
void PrintTo(const ModelTypeCase& c, std::ostream* os) { *os << c.name; }

class ModelTypeTest : public ModelMetadataTest,
                      public ::testing::WithParamInterface<ModelTypeCase> {};

TEST_P(ModelTypeTest, FromConfigJson) {
  const ModelTypeCase& c = GetParam();
  fs::create_directories(model_dir());
  if (c.config) write_text(model_dir() / "config.json", *c.config);
  EXPECT_EQ(read_model_type_from_dir(model_dir()), c.expected);
  if (!c.warns) {
    EXPECT_TRUE(warnings_.empty());
    return;
  }
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].text.rfind(
                "Cached model " + quoted_path(model_dir()) + " has unparseable config.json: ", 0),
            0u)
      << warnings_[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelTypeTest,
    ::testing::Values(
        ModelTypeCase{"Present", R"({"model_type": "llama", "x": 1})", "llama", false},
        ModelTypeCase{"Missing", std::nullopt, std::nullopt, false},
        ModelTypeCase{"NumberValue", R"({"model_type": 3})", std::nullopt, false},
        ModelTypeCase{"TopLevelArray", R"([{"model_type": "llama"}])", std::nullopt, false},
        ModelTypeCase{"NoMember", R"({"architectures": []})", std::nullopt, false},
        ModelTypeCase{"InvalidJson", R"({"model_type": )", std::nullopt, true},
        ModelTypeCase{"Empty", "", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelMetadataNamesTest, InternalCacheDirectories) {
  EXPECT_TRUE(is_internal_cache_dir(".quorvex-staging"));
  EXPECT_TRUE(is_internal_cache_dir(".quorvex-download-status"));
  EXPECT_TRUE(is_internal_cache_dir(".quorvex-"));
  EXPECT_FALSE(is_internal_cache_dir(".quorvex"));
  EXPECT_FALSE(is_internal_cache_dir(".Quorvex-staging"));
  EXPECT_FALSE(is_internal_cache_dir(".vo-vek-cache"));
  EXPECT_FALSE(is_internal_cache_dir("vo_org_model"));
  EXPECT_EQ(quoted_path("/a \"b\"\\c\n"), R"("/a \"b\"\\c\n")");
}

// The record's name, and every name its writers' temporary files may take
// (at the top of the folder), are the record's; nothing else is.
TEST(ModelMetadataNamesTest, NamesOfTheRecordAndItsTemporaryFiles) {
  for (const char* name : {".quorvex-model-spec.json", ".quorvex-model-spec.json.4242.17.1.tmp",
                           ".quorvex-model-spec.json.123.tmp", ".quorvex-model-spec.json.tmp",
                           ".quorvex-model-spec.json.x y.tmp"}) {
    EXPECT_TRUE(names_model_spec_sidecar(name)) << name;
  }
  for (const char* name : {".quorvex-model-spec.jsonx.tmp", ".quorvex-model-spec.json.1.tmpx",
                           "sub/.quorvex-model-spec.json", "sub/.quorvex-model-spec.json.1.tmp",
                           ".quorvex-model-spec.json.a/b.tmp", "x.quorvex-model-spec.json.1.tmp",
                           ".quorvex-model-spec.json.", "model.gguf"}) {
    EXPECT_FALSE(names_model_spec_sidecar(name)) << name;
  }
}

TEST_F(ModelMetadataTest, DeletingAnIncompatibleModelDoesNotFollowLinks) {
  const fs::path outside = root_.path() / "outside";
  write_text(outside / "keep.txt", "precious");
  write_text(model_dir() / "sub" / "w.gguf", "weights");
  fs::create_directory_symlink(outside, model_dir() / "link");

  ASSERT_TRUE(
      delete_incompatible_cached_model(model_dir(), "missing model provenance metadata").ok());
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].text, "Deleting incompatible cached model at " + model_dir().string() +
                                   ": missing model provenance metadata");
  // Already gone: nothing to remove.
  EXPECT_TRUE(delete_incompatible_cached_model(model_dir(), "again").ok());
}

}  // namespace
}  // namespace cartridge
