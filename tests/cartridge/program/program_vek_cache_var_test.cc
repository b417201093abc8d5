// VO_VEK_CACHE set by the user: a Vek download goes ahead when the variable
// leads to the cache's own .vo-vek-cache folder, whichever path it takes there
// (through a link, relative to the working directory, through ".."), and is
// refused, with nothing fetched from the storage, when it leads anywhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_vek_fixture.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

// Each case's own place: the cache folder `cache` and a link `link` to it.
class ProgramVekCacheVarTest : public ProgramVekFixture {
 protected:
  // The accessors only build paths; the folder and the link exist once make() has run. make()
  // leaves out vek_cache(), so finding that folder after a download shows that the run created it.
  struct Place {
    test_support::TempDir dir{"vek-cache-var"};
    fs::path cache() const { return dir.path() / "cache"; }
    fs::path link() const { return dir.path() / "link"; }
    fs::path vek_cache() const { return cache() / ".vo-vek-cache"; }
  };

  // Runs before a case computes its value or makes its extra folder, because create_directory does
  // not create missing parents and one case places a link into the cache.
  static void make(const Place& place) {
    fs::create_directory(place.cache());
    fs::create_directory_symlink(place.cache(), place.link());
  }

  // Both locations are passed as strings exactly as spelled, so the program itself has to deal
  // with "..", links, a trailing slash or a relative path. Relative values depend on `cwd`.
  test_support::ChildRun download(const std::string& cache_dir, const std::string& vek_cache,
                                  const std::string& cwd) {
    return test_support::run_child(
        test_support::ChildSpec{
            .path = VANTOREL_PATH,
            .args = {"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kVekAnyModel},
            .env = {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_dir,
                    "VO_VEK_CACHE=" + vek_cache},
            .cwd = cwd},
        "", std::chrono::seconds(120));
  }

  // The weights, whole, in the model's folder of the cache.
  void expect_weights_in(const fs::path& cache) {
    const std::string published =
        fake_hub::read_file(cache / "vo_org_Qwen2-7B" / "model.safetensors");
    // Compared inside EXPECT_TRUE so that a mismatch prints the published size instead of the
    // whole weight file.
    EXPECT_TRUE(published == std::string(weights_->bytes.begin(), weights_->bytes.end()))
        << published.size() << " bytes published";
  }
};

TEST_F(ProgramVekCacheVarTest, CommandLineAcceptsAVariableThatLeadsToTheCachesVekFolder) {
  struct Case {
    const char* name;
    // VANTOREL_CACHE_DIR names the link, else the cache folder.
    bool cache_through_link;
    // VO_VEK_CACHE (making what it leads through) and the working directory
    // (none: the test's), in the case's place.
    std::function<std::string(const Place&)> value;
    std::function<fs::path(const Place&)> cwd;
    // The folder made in the cache before the download, if any.
    const char* made = nullptr;
    // Cases that stop after `cwd` or `made` keep this default. A refused case has to write out
    // `made`, as nullptr, to reach this field.
    bool accepted = true;
  };
  auto no_cwd = [](const Place&) { return fs::path(); };
  // Two refused values come close to the right folder: "link/../.vo-vek-cache" follows the link
  // into the cache and steps back out, ending beside the cache, and ".vo-vek-cache/vek", read from
  // inside the cache, ends one level too deep.
  const Case cases[] = {
      {"the real folder, the cache named through a link", true,
       [](const Place& p) { return p.vek_cache().string(); }, no_cwd},
      {"relative to the working directory", true,
       [](const Place&) { return std::string("cache/.vo-vek-cache"); },
       [](const Place& p) { return p.dir.path(); }},
      {"relative, through the link", false,
       [](const Place&) { return std::string("link/.vo-vek-cache/"); },
       [](const Place& p) { return p.dir.path(); }},
      {"a folder of the cache and ..", true,
       [](const Place& p) {
         // operator/ does not normalise, so the ".." reaches the program. The staging folder is
         // made beforehand because the filesystem can only step back out of a folder that exists.
         return (p.cache() / ".quorvex-staging" / ".." / ".vo-vek-cache").string();
       },
       no_cwd, ".quorvex-staging"},
      {"a link into the cache and ..", false,
       [](const Place& p) {
         // With the link followed, "hop/.." is the parent of the staging folder, which is the
         // cache. Cancelling "hop/.." as text would give the place's own folder instead, and the
         // value would look wrong.
         fs::create_directory_symlink(p.cache() / ".quorvex-staging", p.dir.path() / "hop");
         return (p.dir.path() / "hop" / ".." / ".vo-vek-cache").string();
       },
       no_cwd, ".quorvex-staging"},
      {"the link and ..", false,
       [](const Place& p) { return (p.link() / ".." / "cache" / ".vo-vek-cache").string(); },
       no_cwd},
      {"another folder", true, [](const Place& p) { return (p.dir.path() / "vek").string(); },
       no_cwd, nullptr, false},
      {"the link's folder and ..", false,
       [](const Place& p) { return (p.link() / ".." / ".vo-vek-cache").string(); }, no_cwd, nullptr,
       false},
      {"relative, to a folder in the cache", false,
       [](const Place&) { return std::string(".vo-vek-cache/vek"); },
       [](const Place& p) { return p.cache(); }, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new place for each case keeps the links, extra folders and downloaded model of one case
    // from affecting the next.
    Place place;
    make(place);
    if (c.made) fs::create_directory(place.cache() / c.made);
    // Kept as the program was given it, link included, because the answer's path and the refusal
    // text are expected in that spelling.
    const fs::path cache_dir = c.cache_through_link ? place.link() : place.cache();
    const std::string value = c.value(place);
    // The CAS server is shared by the cases, so its count is compared with this starting value
    // rather than with zero.
    const size_t asked_before = cas_.reconstruction_requests();

    test_support::ChildRun run = download(cache_dir.string(), value, c.cwd(place).string());
    ASSERT_EQ(run.failure, "");
    ASSERT_FALSE(run.timed_out) << run.err;
    // With exceptions off, output that is not JSON becomes a discarded value, which the is_object
    // check turns into a failure showing both streams.
    const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << run.out << "\n" << run.err;
    if (c.accepted) {
      EXPECT_TRUE(run.status.exited_with(0)) << run.status << "\n" << run.err;
      EXPECT_EQ(record["success"], true) << record;
      EXPECT_EQ(record["path"], (cache_dir / "vo_org_Qwen2-7B").string());
      // Read through the real folder even when the program was given the link, which shows that
      // both names reach the same files.
      expect_weights_in(place.cache());
      EXPECT_GT(cas_.reconstruction_requests(), asked_before);
      EXPECT_TRUE(fs::is_directory(place.vek_cache()));
    } else {
      EXPECT_TRUE(run.status.exited_with(1)) << run.status;
      EXPECT_EQ(record["success"], false) << record;
      // The refusal quotes the variable unresolved: a relative ".vo-vek-cache/vek" appears just
      // so, next to the full path that is required.
      EXPECT_EQ(record["error"], "Configuration error: VO_VEK_CACHE is already set to " + value +
                                     " but vantorel requires " +
                                     (cache_dir / ".vo-vek-cache").string() +
                                     ". External vo-vek cache overrides are unsupported.");
      EXPECT_FALSE(fs::exists(place.cache() / "vo_org_Qwen2-7B"));
      // An unchanged count shows that the refusal came before any reconstruction was asked for.
      EXPECT_EQ(cas_.reconstruction_requests(), asked_before);
    }
  }
}

TEST_F(ProgramVekCacheVarTest, HostAcceptsTheRealFolderOfACacheNamedThroughALink) {
  Place place;
  make(place);
  // The cache is named through the link and the variable through the real folder, the same pairing
  // as the first command-line case, so the host must also see that the two spellings meet.
  auto started = test_support::TestHost::start(test_support::ChildSpec{
      .path = VANTOREL_PATH,
      .args = {},
      .env = {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + place.link().string(),
              "VO_VEK_CACHE=" + place.vek_cache().string()}});
  ASSERT_TRUE(started.ok()) << started.error();
  host_ = std::move(started).value();
  auto limits = host_->hello();
  ASSERT_TRUE(limits.ok()) << limits.error() << "\n" << host_->stderr_text();
  // Sent after the hello and before the download call, which has to reach the hub and the CAS over
  // HTTP.
  ASSERT_TRUE(host_->send_policy(trevik::NetworkPolicy::Full).ok());

  test_support::Response r = call(
      kDownloadCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B"), text_arg(kPatternUrn, kVekAnyModel)});
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  const nlohmann::json record = answer(r);
  ASSERT_TRUE(record.is_object()) << record;
  EXPECT_EQ(record["success"], true) << record;
  expect_weights_in(place.cache());
  EXPECT_GE(cas_.reconstruction_requests(), 1u);
  finish_cleanly();
}

}  // namespace
}  // namespace cartridge
