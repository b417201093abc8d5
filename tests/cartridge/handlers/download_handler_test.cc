// The download-model cap's own logic: the choice of one refined row for the
// requested pattern, and the answer record.
#include "cartridge/handlers/download_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cartridge/handlers/download_response.h"
#include "cartridge/manager/manager_fixture.h"
#include "cartridge/store/model_metadata.h"
#include "support/recording_frame_sender.h"

namespace cartridge {
namespace {

// Makes a GGUF row with no detected family unless told otherwise; the rows that exercise the
// family check name one.
RefinedSpec row(std::string canonical, std::string urn, RepoFormat format = RepoFormat::Gguf,
                std::optional<Family> family = std::nullopt) {
  RefinedSpec r;
  r.canonical_spec = std::move(canonical);
  r.narrowed_urn = std::move(urn);
  r.repo_format = format;
  r.family = family;
  return r;
}

// nullptr stands for a request without a pattern, so the tables can hold the pattern as a plain
// const char*.
std::optional<urn::MediaUrn> pattern(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto urn = urn::MediaUrn::from_string(text);
  EXPECT_TRUE(urn.ok()) << text;
  return std::move(urn).value();
}

// kQ4 and kQ8 share the spec and differ in one tag, so a pattern that names neither q4 nor q8 fits
// both.
const RefinedSpec kQ4 = row("vo:owner/model", "media:enc=utf-8;gguf;q4;model-spec");
const RefinedSpec kQ8 = row("vo:owner/model", "media:enc=utf-8;gguf;q8;model-spec");
const RefinedSpec kMlx = row("vo:owner/model", "media:enc=utf-8;mlx;model-spec", RepoFormat::Mlx);
// Same URN as kQ4 under another canonical spec, to tell rows of the requested spec from rows of a
// narrower one.
const RefinedSpec kOtherQ4 =
    row("vo:owner/model?include=a.gguf", "media:enc=utf-8;gguf;q4;model-spec");
const RefinedSpec kOtherMlx =
    row("vo:owner/model?include=a.gguf", "media:enc=utf-8;mlx;model-spec", RepoFormat::Mlx);
const RefinedSpec kNotAUrn = row("vo:owner/model", "not a urn");

// Rows whose URN does not parse are dropped, the row's tags must satisfy the pattern, and rows
// whose canonical_spec equals the requested spec go before the others. In the third case kOtherQ4
// and kMlx both fit media:enc=utf-8;model-spec, but kMlx alone belongs to vo:owner/model and wins
// without an ambiguity error. When no row has that spec, the others are considered.
TEST(SelectRefinedRowForDownload, ChoosesTheOneRowThatServesThePattern) {
  struct Case {
    const char* name;
    std::vector<RefinedSpec> rows;
    const char* pattern;
    RefinedSpec expected;
  };
  const Case cases[] = {
      {"pattern picks the backend", {kQ4, kMlx}, "media:enc=utf-8;gguf;model-spec", kQ4},
      {"pattern picks the other backend", {kQ4, kMlx}, "media:enc=utf-8;mlx;model-spec", kMlx},
      {"the spec's own rows come first", {kOtherQ4, kMlx}, "media:enc=utf-8;model-spec", kMlx},
      {"rows of other specs only: all count",
       {kOtherQ4, kOtherMlx},
       "media:enc=utf-8;mlx;model-spec",
       kOtherMlx},
      {"unparsable URN is dropped", {kNotAUrn, kQ4}, "media:enc=utf-8;model-spec", kQ4},
      {"one row without pattern", {kQ8}, nullptr, kQ8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selected = select_refined_row_for_download("vo:owner/model", c.rows, pattern(c.pattern));
    ASSERT_TRUE(selected.ok()) << selected.error().to_string();
    EXPECT_EQ(*selected, c.expected);
  }
}

// Exactly one row must be left. In the first case kQ4 and kQ8 meet the gguf pattern and are
// listed, while kMlx is not. When none fits, the message lists what was returned, kOtherQ4
// included, though it belongs to another spec. An empty list has a message of its own.
TEST(SelectRefinedRowForDownload, RefusesWithTheCandidatesItSaw) {
  struct Case {
    const char* name;
    std::string spec;
    std::vector<RefinedSpec> rows;
    const char* pattern;
    std::string error;
  };
  const Case cases[] = {
      {"two rows fit",
       "vo:owner/model",
       {kQ4, kQ8, kMlx},
       "media:enc=utf-8;gguf;model-spec",
       "Repository error: spec_refine returned multiple equally valid rows for 'vo:owner/model'. "
       "The download request is under-specified. Matching candidates: vo:owner/model "
       "[media:enc=utf-8;gguf;q4;model-spec], vo:owner/model [media:enc=utf-8;gguf;q8;model-spec]"},
      {"none fits: every returned row is listed",
       "vo:owner/model",
       {kOtherQ4, kQ4},
       "media:enc=utf-8;mlx;model-spec",
       "Repository error: spec_refine returned rows for 'vo:owner/model' but none satisfied the "
       "requested download selection. Returned candidates: vo:owner/model?include=a.gguf "
       "[media:enc=utf-8;gguf;q4;model-spec], vo:owner/model "
       "[media:enc=utf-8;gguf;q4;model-spec]"},
      {"no rows",
       "vo:owner/model",
       {},
       "media:enc=utf-8;model-spec",
       "Repository error: spec_refine returned zero rows for 'vo:owner/model'. The model is on "
       "disk but the refiner produced no candidate. Either the repository is empty (no "
       ".safetensors and no .gguf), or the spec's `?include=` filter excluded every file in the "
       "repo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selected = select_refined_row_for_download(c.spec, c.rows, pattern(c.pattern));
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().to_string(), c.error);
  }
}

// The one row left names no model the cache keeps: its download is refused,
// naming the spec and what refinement said.
TEST(SelectRefinedRowForDownload, RefusesARowThatNamesNoModel) {
  // A row can be the single candidate and still be refused. This one fits the pattern by its tags,
  // but it has no repo_format and a failed status, whose reason is quoted in the error.
  RefinedSpec failed =
      row("vo:owner/model?include=config.json", "media:enc=utf-8;model-spec;tokenizer-unified");
  failed.repo_format.reset();
  failed.status = RefinementStatus::failed("could not classify repo format from the file list");
  // Otherwise equal to kQ4, and asked for without a pattern, so that the missing URN is the reason
  // left for the refusal.
  RefinedSpec no_urn = kQ4;
  no_urn.narrowed_urn = "";
  struct Case {
    const char* name;
    std::string spec;
    RefinedSpec row;
    const char* pattern;
    std::string error;
  };
  const Case cases[] = {
      {"refinement failed", "vo:owner/model?include=config.json", failed,
       "media:enc=utf-8;model-spec",
       "Repository error: Refusing to download 'vo:owner/model?include=config.json': it names no "
       "model the cache can keep (refinement failed: could not classify repo format from the file "
       "list); nothing was fetched or changed in the cache"},
      {"no narrowed URN", "vo:owner/model", no_urn, nullptr,
       "Repository error: Refusing to download 'vo:owner/model': it names no model the cache can "
       "keep (refinement gave it no narrowed URN); nothing was fetched or changed in the cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selected = select_refined_row_for_download(c.spec, {c.row}, pattern(c.pattern));
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().to_string(), c.error);
  }
}

// No row fits, and refinement left weight files out for their names: the
// error says so, naming them.
TEST(SelectRefinedRowForDownload, NoFitNamesTheWeightFilesLeftOutForTheirNames) {
  RefinedSpec q8 =
      row("vo:owner/model?include=model-Q8_0.gguf", "media:enc=utf-8;gguf;model-spec;q8-0");
  // The row's file list holds both kinds of name: the first has a space and is reported as left
  // out, the second can be written in a spec and is not.
  q8.files = {RemoteFileEntry{.name = "my model-Q4_K_M.gguf", .size = std::nullopt},
              RemoteFileEntry{.name = "model-Q8_0.gguf", .size = std::nullopt}};
  auto selected = select_refined_row_for_download(
      "vo:owner/model", {q8}, pattern("media:enc=utf-8;gguf;model-spec;q4-k-m"));
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error().to_string(),
            "Repository error: spec_refine returned rows for 'vo:owner/model' but none satisfied "
            "the requested download selection. Returned candidates: "
            "vo:owner/model?include=model-Q8_0.gguf [media:enc=utf-8;gguf;model-spec;q8-0]; "
            "refinement left out weight files whose names a model spec cannot name (white space, "
            "\",\" or \"&\"): [\"my model-Q4_K_M.gguf\"]");
}

// Both rows fit by their URNs, which carry the llama tag, but the first has the detected family
// Qwen. That mismatch is returned as the error: the matching llama row behind it is not chosen
// instead, and the pair is not reported as ambiguous.
TEST(SelectRefinedRowForDownload, FirstFailedMetadataCheckWinsOverAPassingRow) {
  const RefinedSpec qwen = row("vo:owner/model", "media:enc=utf-8;gguf;llama;q4;model-spec",
                               RepoFormat::Gguf, Family::Qwen);
  const RefinedSpec llama = row("vo:owner/model", "media:enc=utf-8;gguf;llama;q8;model-spec",
                                RepoFormat::Gguf, Family::Llama);
  auto selected = select_refined_row_for_download("vo:owner/model", {qwen, llama},
                                                  pattern("media:enc=utf-8;llama;model-spec"));
  ASSERT_FALSE(selected.ok());
  // rfind with position 0 yields 0 just when the text starts with this prefix, which leaves the
  // rest of the message free.
  EXPECT_EQ(selected.error().to_string().rfind(
                "Repository error: expected family Llama but detected family Qwen", 0),
            0u)
      << selected.error().to_string();
}

// kQ4 without a pattern would otherwise be selected, as kQ8 is in the last case of the first
// table. The parse error of the requested spec takes precedence over it.
TEST(SelectRefinedRowForDownload, SpecTheRefinerCannotParseIsABugReport) {
  auto selected = select_refined_row_for_download("vo:", {kQ4}, std::nullopt);
  ASSERT_FALSE(selected.ok());
  const std::string text = selected.error().to_string();
  EXPECT_EQ(
      text.rfind("Repository error: post-download canonicalisation parse failed for 'vo:': ", 0),
      0u)
      << text;
  EXPECT_NE(text.find(". The download path accepted this spec; the refiner's parser rejects "
                      "it. The two parsers disagree \u2014 this is a bug."),
            std::string::npos)
      << text;
}

// Both a failure and a success write the same six keys, with null where nothing is set, so a
// reader of the answer need not test whether a key is there.
TEST(DownloadResponse, WritesSixKeysInOrderWithNulls) {
  DownloadResponse failed = DownloadResponse::failure("vo:a/b", "Network error: down");
  EXPECT_EQ(*failed.to_json_compact(),
            R"({"success":false,"model_spec":"vo:a/b","path":null,"error":"Network error: down",)"
            R"("applied_filters":null,"refined":null})");

  DownloadResponse done;
  done.success = true;
  done.model_spec = "vo:a/b";
  done.path = "/cache/vo_a_b";
  done.applied_filters = AppliedFilters{};
  done.refined = RefinedModelSpec::unrefined("vo:a/b");
  EXPECT_EQ(*done.to_json_compact(),
            R"({"success":true,"model_spec":"vo:a/b","path":"/cache/vo_a_b","error":null,)"
            R"("applied_filters":)" +
                done.applied_filters->to_json_compact() + R"(,"refined":)" +
                done.refined->to_json_compact() + "}");

  // An error quoting what the hub sent is written made printable, never refused.
  DownloadResponse hostile = DownloadResponse::failure("vo:a/b", "bad \xff byte \x1b[2J");
  ASSERT_TRUE(hostile.to_json_compact().ok());
  // The field already holds the printable text, so the conversion is done by the time failure()
  // returns and not while the JSON is written: FF becomes U+FFFD, and the escape byte is spelled
  // out as visible characters.
  EXPECT_EQ(hostile.error, "bad \uFFFD byte \\u{1b}[2J");
}

// Collects what build_cached_response sends while it runs: recorded writes to frames, and
// progress_texts reads the messages back from there. The manager, the repo and the planted model's
// data come from ManagerTest.
class CachedResponseTest : public ManagerTest {
 protected:
  using Sender = trevik::cartridge_runtime::testing::RecordingFrameSender;

  std::vector<std::string> progress_texts() const {
    std::vector<std::string> texts;
    for (const trevik::Frame& f : frames->of_type(trevik::FrameType::Log)) {
      const auto* message = f.meta_value("message");
      // Log frames whose meta has no text under "message" are passed over, so the tests compare
      // plain strings.
      if (message && message->as_text()) texts.push_back(*message->as_text());
    }
    return texts;
  }

  // Must stay above recorded: members are initialised in order of declaration, and recorded takes
  // this pointer when it is built.
  std::shared_ptr<Sender> frames = std::make_shared<Sender>();
  trevik::cartridge_runtime::OutputStream recorded{
      frames, "out", "media:", trevik::MessageId::uint(1), std::nullopt, 1024};
};

// The path handed in is returned unchanged, and without one the progress line says "unknown" while
// the answer still succeeds. applied_filters is what the repo resolved, not something the caller
// passes, and the same selection ends up in the sidecar.
TEST_F(CachedResponseTest, RecordsTheResolvedSelectionAndAnswersWithTheRowsPath) {
  plant_model_dir(model_dir, q4);
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(model_dir.string()), std::optional<std::string>()}) {
    SCOPED_TRACE(path.value_or("no path"));
    auto response =
        build_cached_response(*manager, "vo:owner/model", token, q4, pattern, path, recorded);
    ASSERT_TRUE(response.ok()) << response.error().to_string();
    ASSERT_TRUE(response->has_value());
    const DownloadResponse& cached = **response;
    EXPECT_TRUE(cached.success);
    EXPECT_EQ(cached.model_spec, "vo:owner/model");
    EXPECT_EQ(cached.path, path);
    EXPECT_EQ(cached.error, std::nullopt);
    EXPECT_EQ(cached.applied_filters, repo->applied_for_call(0));
    EXPECT_EQ(cached.refined, q4);
    EXPECT_EQ(progress_texts().back(), "Model cached locally: " + path.value_or("unknown"));
  }
  auto sidecar = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  EXPECT_EQ((*sidecar)->applied, repo->applied_for_call(0));

  // The model is on disk and was answered a moment ago, yet the failed lookup is returned as it
  // is: cached files do not stand in for the repo's selection.
  repo->resolve_failure = VantorelError::Network{"down"};
  auto failed =
      build_cached_response(*manager, "vo:owner/model", token, q4, pattern, std::nullopt, recorded);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Network error: down");
}

// Files in place without a sidecar give an error and not an empty answer, so this state is not
// mistaken for a model that simply has to be downloaded.
TEST_F(CachedResponseTest, PublishedFilesWithoutSidecarAreAnError) {
  for (const auto& [name, content] : repo->files) write_text(model_dir / name, content);
  auto failed =
      build_cached_response(*manager, "vo:owner/model", token, q4, pattern, std::nullopt, recorded);
  EXPECT_FALSE(failed.ok());
}

// The folder holds the variant with fewer files than the spec selects now:
// no cached answer, and the sidecar keeps the selection it had, so that the
// download that follows fetches what is missing.
TEST_F(CachedResponseTest, SelectionWithAFileNotInTheFolderIsNotAnswered) {
  plant_model_dir(model_dir, q4);
  AppliedFilters held;
  // The sidecar records these two files, then the repo gains notes.txt, so the present selection
  // asks for a file that the folder lacks.
  held.effective_files = {"config.json", "model.gguf"};
  ASSERT_TRUE(write_applied_filters(model_dir, held).ok());
  repo->files["notes.txt"] = "notes";

  auto response = build_cached_response(*manager, "vo:owner/model", token, q4, pattern,
                                        std::optional<std::string>(model_dir.string()), recorded);
  // Three outcomes are kept apart: an error, a cached answer, and success without a value, which
  // means that there is no cached answer.
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_FALSE(response->has_value());
  auto sidecar = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  EXPECT_EQ((*sidecar)->applied, held);
  // The "Model cached locally" line must not go out when the answer is withheld, or the user would
  // be told of a hit that did not happen.
  EXPECT_TRUE(progress_texts().empty()) << progress_texts().front();
}

}  // namespace
}  // namespace cartridge
