// Whether a model is complete locally and reachable on the hub, against a
// fake hub and a temporary model cache.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/store/model_metadata.h"
#include "fake_hub.h"
#include "support/refused_writes.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

using fake_hub::HubFile;
using fake_hub::HubModel;
using fake_hub::kNoToken;
using fake_hub::spec;
using fake_hub::write_file;
using test_support::Reply;

}  // namespace

void PrintTo(const ModelAvailability& a, std::ostream* os) {
  *os << "{size " << (a.size_bytes ? std::to_string(*a.size_bytes) : "none") << ", path "
      << (a.local_path ? a.local_path->string() : "none") << ", local " << a.local_available
      << ", remote " << a.remote_available << "}";
}

namespace {

class AvailabilityChecksTest : public fake_hub::HubTest {
 protected:
  test_support::TempDir cache{"availability"};
  std::filesystem::path dir = cache.path() / "vo_o_m";
  const urn::MediaUrn gguf = fake_hub::pattern("media:enc=utf-8;model-spec;gguf");
  const std::string config_body = "{}";
  const std::string weights = "gguf weights";
  std::mutex mu;
  std::vector<std::string> warnings;

  void SetUp() override {
    HubTest::SetUp();
    set_diagnostic_sink([this](DiagnosticLevel level, std::string_view, std::string_view text) {
      std::lock_guard lock(mu);
      if (level == DiagnosticLevel::kWarn) warnings.emplace_back(text);
    });
  }
  void TearDown() override { set_diagnostic_sink({}); }

  std::vector<std::string> warned() {
    std::lock_guard lock(mu);
    return warnings;
  }

  HubModel model() const {
    HubModel m;
    m.info_model_type = "bert";
    m.files = std::vector<HubFile>{{"config.json", config_body}, {"m-Q4_K_M.gguf", weights}};
    return m;
  }

  // The model directory with its sidecar and both files.
  void store_complete_model() {
    ASSERT_TRUE(write_model_spec_metadata(dir, fake_hub::published_identity("vo:o/m")).ok());
    write_file(dir / "config.json", config_body);
    write_file(dir / "m-Q4_K_M.gguf", weights);
  }

  ModelAvailability available(const std::optional<std::string>& token = kNoToken) {
    auto r = make()->check_availability(spec("vo:o/m"), cache.path(), token);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ModelAvailability{};
  }

  ModelAvailability available_for_pattern() {
    auto r =
        make()->check_availability_with_pattern(spec("vo:o/m"), gguf, cache.path(), out, kNoToken);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ModelAvailability{};
  }

  static ModelAvailability local(std::filesystem::path path, std::optional<uint64_t> size,
                                 bool remote) {
    return ModelAvailability{size, std::move(path), true, remote};
  }
  static ModelAvailability not_local(bool remote) {
    return ModelAvailability{std::nullopt, std::nullopt, false, remote};
  }
};

TEST_F(AvailabilityChecksTest, ForeignPrefixIsRefusedBeforeAnyRequest) {
  auto repo = make();
  const std::string expected = "Repository error: Repository mismatch: expected 'vo', got 'other'";
  auto plain = repo->check_availability(spec("other:o/m"), cache.path(), kNoToken);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().to_string(), expected);
  auto with_pattern =
      repo->check_availability_with_pattern(spec("other:o/m"), gguf, cache.path(), out, kNoToken);
  ASSERT_FALSE(with_pattern.ok());
  EXPECT_EQ(with_pattern.error().to_string(), expected);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AvailabilityChecksTest, ModelCompleteByItsCacheNeedsNoHub) {
  store_complete_model();
  ASSERT_TRUE(write_verified_map(dir, {{"config.json", {config_body.size(), 0, std::nullopt}},
                                       {"m-Q4_K_M.gguf", {weights.size(), 0, std::nullopt}}})
                  .ok());
  live->set(trevik::NetworkPolicy::Offline);
  const uint64_t size = config_body.size() + weights.size();
  EXPECT_EQ(available(), local(dir, size, true));
  EXPECT_EQ(available_for_pattern(), local(dir, size, true));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AvailabilityChecksTest, ModelCheckedAgainstTheHubListing) {
  publish(model());
  // Not in the cache at all.
  EXPECT_EQ(available(), not_local(true));
  EXPECT_EQ(available_for_pattern(), not_local(true));

  // Complete: the check records the files, and the answer carries their size.
  store_complete_model();
  const uint64_t size = config_body.size() + weights.size();
  EXPECT_EQ(available(), local(dir, size, true));
  EXPECT_EQ(read_verified_map(dir)->size(), 2u);
  EXPECT_EQ(available_for_pattern(), local(dir, size, true));

  // One effective file gone: its cache entry no longer holds, the listing decides.
  std::filesystem::remove(dir / "m-Q4_K_M.gguf");
  EXPECT_EQ(available(), not_local(true));
  EXPECT_EQ(available_for_pattern(), not_local(true));
  EXPECT_EQ(read_verified_map(dir)->size(), 2u);
  EXPECT_TRUE(warned().empty());
}

// A model holding an empty file is local once that file is there, empty,
// whether the listing gives its size (0) or gives none: both checks size it
// (a recorded 0 asks the hub, which refuses the one-byte range of an empty
// file) and check it like any other file.
TEST_F(AvailabilityChecksTest, AModelHoldingAnEmptyFileIsLocalOnceItIsThere) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed with size 0" : "listed without a size");
    *own.seconds += 1000;  // nothing cached for the other listing holds
    std::filesystem::remove_all(dir);
    HubModel m = model();
    HubFile empty{"tokenizer.json", ""};
    empty.listed_size = listed;
    m.files->push_back(empty);
    publish(m);
    server.route("GET", "/o/m/resolve/main/tokenizer.json", [](const auto&) {
      Reply r = Reply::with_status(200, "");
      r.serve_ranges = true;
      return r;
    });
    const uint64_t size = config_body.size() + weights.size();

    EXPECT_EQ(available(), not_local(true));
    EXPECT_EQ(available_for_pattern(), not_local(true));
    store_complete_model();
    write_file(dir / "tokenizer.json", "");
    EXPECT_EQ(available(), local(dir, size, true));
    auto verified = read_verified_map(dir);
    ASSERT_TRUE(verified.ok()) << verified.error().to_string();
    ASSERT_EQ(verified->count("tokenizer.json"), 1u);
    EXPECT_EQ(verified->at("tokenizer.json").size, 0u);
    EXPECT_EQ(verified->at("tokenizer.json").sha256, common::sha256_hex(""));
    // With the cache emptied, the pattern check decides by the files too.
    ASSERT_TRUE(write_verified_map(dir, {}).ok());
    EXPECT_EQ(available_for_pattern(), local(dir, size, true));
    ASSERT_TRUE(write_verified_map(dir, {}).ok());
    std::filesystem::remove(dir / "tokenizer.json");
    EXPECT_EQ(available_for_pattern(), not_local(true));
  }
  EXPECT_TRUE(warned().empty());
}

// The model directory is shared by the model's variants and holds one of them:
// the cache answers only for that one. Another variant is decided by its own
// files, which are not there.
TEST_F(AvailabilityChecksTest, TheCacheAnswersOnlyForTheVariantTheDirectoryHolds) {
  HubModel m = model();
  m.files->push_back({"m-Q8_0.gguf", "q8 weights"});
  publish(m);
  RefinedModelSpec q4 = RefinedModelSpec::unrefined("vo:o/m?include=m-Q4_K_M.gguf");
  q4.narrowed_urn = "media:enc=utf-8;gguf;model-spec;q4-k-m";
  q4.status = "ok";
  ASSERT_TRUE(write_model_spec_metadata(dir, q4).ok());
  write_file(dir / "config.json", config_body);
  write_file(dir / "m-Q4_K_M.gguf", weights);
  ASSERT_TRUE(write_verified_map(dir, {{"config.json", {config_body.size(), 0, std::nullopt}},
                                       {"m-Q4_K_M.gguf", {weights.size(), 0, std::nullopt}}})
                  .ok());
  const uint64_t size = config_body.size() + weights.size();
  auto repo = make();
  const auto with_pattern = [&](const char* spec_text, const char* urn) {
    auto r = repo->check_availability_with_pattern(spec(spec_text), fake_hub::pattern(urn),
                                                   cache.path(), out, kNoToken);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ModelAvailability{};
  };
  const auto plain = [&](const char* spec_text) {
    auto r = repo->check_availability(spec(spec_text), cache.path(), kNoToken);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ModelAvailability{};
  };

  // The held variant: from the cache, without the hub.
  EXPECT_EQ(with_pattern("vo:o/m?include=m-Q4_K_M.gguf", "media:enc=utf-8;gguf;model-spec;q4-k-m"),
            local(dir, size, true));
  EXPECT_EQ(plain("vo:o/m?include=m-Q4_K_M.gguf"), local(dir, size, true));
  EXPECT_EQ(plain("vo:o/m"), local(dir, size, true));
  EXPECT_TRUE(server.requests().empty());

  // Another variant: its file is missing.
  EXPECT_EQ(with_pattern("vo:o/m?include=m-Q8_0.gguf", "media:enc=utf-8;gguf;model-spec;q8-0"),
            not_local(true));
  EXPECT_EQ(plain("vo:o/m?include=m-Q8_0.gguf"), not_local(true));
  auto sidecar = read_model_spec_metadata(dir);
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  EXPECT_EQ((*sidecar)->refined, q4);
}

// A repository that lists weights of another format beside the safetensors
// ones: under a safetensors pattern, a spec without an include list (one that
// only excludes) selects the pattern's files alone, all of which the folder
// holds; one whose include list names a file the pattern leaves out needs that
// file too.
TEST_F(AvailabilityChecksTest, WeightsOfAnotherFormatAreNoFilesOfASpecWithoutAnIncludeList) {
  HubModel m;
  m.info_model_type = "llama";
  m.files = std::vector<HubFile>{{"README.md", "readme"},
                                 {"config.json", config_body},
                                 {"model.safetensors", "safetensors weights"},
                                 {"notes.txt", "notes"},
                                 {"pytorch_model.bin", "pytorch weights"}};
  publish(m);
  RefinedModelSpec held = fake_hub::published_identity("vo:o/m");
  held.narrowed_urn = "media:candle;enc=utf-8;llama;model-spec;repo-safetensors";
  held.backend = "candle";
  ASSERT_TRUE(write_model_spec_metadata(dir, held).ok());
  for (const HubFile& f : *m.files) {
    if (f.name != "pytorch_model.bin" && f.name != "notes.txt") write_file(dir / f.name, f.body);
  }
  const urn::MediaUrn safetensors =
      fake_hub::pattern("media:candle;enc=utf-8;model-spec;repo-safetensors");
  auto repo = make();
  const auto local_for = [&](const char* spec_text) {
    auto r = repo->check_availability_with_pattern(spec(spec_text), safetensors, cache.path(), out,
                                                   kNoToken);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r.ok() && r->remote_available);
    return r.ok() && r->local_available && r->local_path == dir;
  };
  EXPECT_TRUE(local_for("vo:o/m?exclude=README.md"));
  EXPECT_TRUE(local_for("vo:o/m?exclude=*.md"));
  EXPECT_FALSE(local_for("vo:o/m?include=model.safetensors,notes.txt"));
}

// A model whose folder's record the cache will not take (a disk that filled
// as it was published, a read-only mount, another user's folder) is sized by
// its files but its record, as the record would have summed them: by both
// checks with the hub, and by the plain check without it. Nothing is
// recorded meanwhile.
TEST_F(AvailabilityChecksTest, AModelWhoseRecordTheCacheWillNotTakeIsSizedByItsFiles) {
  publish(model());
  const uint64_t size = config_body.size() + weights.size();
  for (test_support::Refusal refusal :
       {test_support::Refusal::kFull, test_support::Refusal::kReadOnly}) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    live->set(trevik::NetworkPolicy::Full);
    const std::string why_not = test_support::on_refused_writes(
        cache.path(), refusal, [&] { store_complete_model(); },
        [&] {
          EXPECT_EQ(available(), local(dir, size, true));
          EXPECT_EQ(available_for_pattern(), local(dir, size, true));
          live->set(trevik::NetworkPolicy::Offline);
          const ModelAvailability offline = available();
          EXPECT_TRUE(offline.local_available);
          EXPECT_EQ(offline.size_bytes, std::optional<uint64_t>(size));
          auto recorded = read_verified_map(dir);
          ASSERT_TRUE(recorded.ok());
          EXPECT_TRUE(recorded->empty());
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

TEST_F(AvailabilityChecksTest, EmptyFileListDecidesByTheDirectoryAlone) {
  HubModel empty = model();
  empty.files->clear();
  publish(empty);
  EXPECT_EQ(available(), not_local(true));  // no directory
  std::filesystem::create_directories(dir);
  EXPECT_EQ(available(), not_local(true));  // an empty one
  // Without its sidecar the directory holds no model, whatever lies in it.
  write_file(dir / "anything", "x");
  EXPECT_EQ(available(), not_local(true));
  // With it, any entry makes it local; nothing is recorded as verified, so no size.
  ASSERT_TRUE(write_model_spec_metadata(dir, fake_hub::published_identity("vo:o/m")).ok());
  EXPECT_EQ(available(), local(dir, std::nullopt, true));
}

// A directory whose sidecar is missing or cannot be read holds no model, even
// with every file of the listing in it: the plain check answers local false,
// never a failure, whether the hub answers or not, and writes nothing.
TEST_F(AvailabilityChecksTest, ADirectoryWithoutAReadableSidecarIsNotLocal) {
  publish(model());
  std::string closed;
  {
    test_support::HttpTestServer gone;
    closed = gone.base_url();
  }
  const std::filesystem::path sidecar = model_spec_metadata_path(dir);
  struct Case {
    const char* label;
    std::optional<std::string> sidecar;  // its bytes; none: removed
  };
  const Case cases[] = {
      {"no sidecar", std::nullopt},
      {"a sidecar cut short", R"({"refined": {"canonical_spec": )"},
      {"a sidecar naming no refined spec", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir);
    store_complete_model();
    std::filesystem::remove(sidecar);
    if (c.sidecar) write_file(sidecar, *c.sidecar);
    EXPECT_EQ(available(), not_local(true));
    fake_hub::OwnCaches fresh;
    auto repo = make(closed);
    repo->use_caches(fresh.caches());
    auto offline = repo->check_availability(spec("vo:o/m"), cache.path(), kNoToken);
    ASSERT_TRUE(offline.ok()) << offline.error().to_string();
    EXPECT_EQ(*offline, not_local(false));
    EXPECT_EQ(std::filesystem::exists(sidecar), c.sidecar.has_value());
    if (c.sidecar) {
      EXPECT_EQ(fake_hub::read_file(sidecar), *c.sidecar);
    }
  }
}

TEST_F(AvailabilityChecksTest, TheDirectoryTestNeverOverrulesACacheThatFoundAFault) {
  struct Case {
    const char* label;
    std::function<void()> hub;
    bool remote;
  };
  const Case cases[] = {
      {"model gone from the hub",
       [this] {
         server.route("GET", "/api/models/o/m",
                      [](const auto&) { return Reply::with_status(404); });
       },
       false},
      {"model listed without files",
       [this] {
         HubModel empty = model();
         empty.files->clear();
         publish(empty);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir);
    c.hub();
    store_complete_model();
    ASSERT_TRUE(write_verified_map(dir, {{"config.json", {config_body.size(), 0, std::nullopt}},
                                         {"m-Q4_K_M.gguf", {weights.size(), 0, std::nullopt}}})
                    .ok());
    // The weights lose a byte: the cache answers no, though the directory is
    // far from empty.
    write_file(dir / "m-Q4_K_M.gguf", weights.substr(1));
    fake_hub::OwnCaches fresh;
    auto repo = make();
    repo->use_caches(fresh.caches());
    auto r = repo->check_availability(spec("vo:o/m"), cache.path(), kNoToken);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, not_local(c.remote));
  }
}

TEST_F(AvailabilityChecksTest, HubFailuresInThePlainCheck) {
  server.route("GET", "/api/models/o/m", [](const auto&) { return Reply::with_status(404); });
  // Not found: remote false, no warning; a directory with its sidecar and an
  // entry is still local.
  EXPECT_EQ(available(), not_local(false));
  EXPECT_TRUE(warned().empty());
  write_file(dir / "weights.bin", "x");
  ASSERT_TRUE(write_model_spec_metadata(dir, fake_hub::published_identity("vo:o/m")).ok());
  EXPECT_EQ(available(), local(dir, std::nullopt, false));
  std::filesystem::remove_all(dir);

  // Unreachable: the same answer, with a warning.
  std::string closed;
  {
    test_support::HttpTestServer gone;
    closed = gone.base_url();
  }
  auto unreachable = make(closed)->check_availability(spec("vo:o/m"), cache.path(), kNoToken);
  ASSERT_TRUE(unreachable.ok()) << unreachable.error().to_string();
  EXPECT_EQ(*unreachable, not_local(false));
  auto w = warned();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("Could not check remote availability for vo:o/m: Network error: ", 0), 0u)
      << w[0];

  // Authentication failures are errors.
  server.route("GET", "/api/models/o/m", [](const auto&) { return Reply::with_status(401); });
  auto gated = make()->check_availability(spec("vo:o/m"), cache.path(), kNoToken);
  ASSERT_FALSE(gated.ok());
  EXPECT_TRUE(gated.error().is<VantorelError::NotFoundOrGated>()) << gated.error().to_string();
  fake_hub::OwnCaches fresh;
  auto repo = make();
  repo->use_caches(fresh.caches());
  auto rejected = repo->check_availability(spec("vo:o/m"), cache.path(), "tok");
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(rejected.error().is<VantorelError::AuthenticationRequired>())
      << rejected.error().to_string();
}

TEST_F(AvailabilityChecksTest, PatternCheckPassesEveryHubFailureOn) {
  server.route("GET", "/api/models/o/m", [](const auto&) { return Reply::with_status(404); });
  auto r =
      make()->check_availability_with_pattern(spec("vo:o/m"), gguf, cache.path(), out, kNoToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Model 'o/m' not found in repository");

  // A listing without any file the pattern can load.
  HubModel st = model();
  st.files = std::vector<HubFile>{{"config.json", config_body}, {"model.safetensors", weights}};
  publish(st);
  fake_hub::OwnCaches fresh;
  auto repo = make();
  repo->use_caches(fresh.caches());
  r = repo->check_availability_with_pattern(spec("vo:o/m"), gguf, cache.path(), out, kNoToken);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("repo cannot satisfy the cap's expected pattern"),
            std::string::npos);
}

}  // namespace
}  // namespace cartridge
