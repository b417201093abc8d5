// Assembly of the whole configuration: high-performance mode, memory-derived
// buffers, the telemetry opt-out, normalization, and setting fields by path.
#include "vek/runtime/config/vek_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vek/runtime/config_inspect.h"
#include "vek/runtime/env.h"
#include "vek/runtime/log_capture.h"

namespace vek::config {
namespace {

using runtime::MapEnv;
using testing::dump_config;
using testing::field_debug;
using testing::LogCapture;

// Binary sizes, while the buffer sizes expected from them are decimal, so the two do not divide
// evenly.
constexpr uint64_t k16GiB = 17'179'869'184;
constexpr uint64_t k512MiB = 536'870'912;

// The order is total size, share per file, then limit, the same in every table below.
BufferTriple triple(uint64_t size, uint64_t perfile, uint64_t limit) {
  return BufferTriple{ByteSize(size), ByteSize(perfile), ByteSize(limit)};
}

// A process of its own: the environment, the machine's memory, and the
// once-per-process values computed from them.
class VekConfigTest : public ::testing::Test {
 protected:
  // Built on first use, so a test can set the environment and the memory beforehand, and then
  // kept, so that all assemblies in a test share the values computed once. The probe reads memory_
  // when it is called, not when it is set up.
  ConfigSources& sources() {
    if (!sources_) {
      sources_ = std::make_unique<ConfigSources>(env_, [this] {
        ++probes_;
        return memory_;
      });
    }
    return *sources_;
  }
  VekConfig assemble() { return VekConfig::create(sources()); }

  // Declared ahead of sources_, as are the two members after it, so that what the sources use is
  // destroyed after them.
  MapEnv env_;
  uint64_t memory_ = 0;
  // Atomic because the probe can run on any of the threads that ask for the defaults.
  std::atomic<int> probes_ = 0;
  std::unique_ptr<ConfigSources> sources_;
  LogCapture capture_;
};

TEST(DerivedDefaults, BuffersFollowTheMachinesMemory) {
  struct Case {
    std::string name;
    UsableMemory memory;
    DerivedDefaults expected;
  };
  // The first triple is for normal mode, the second for high performance. For 16 GiB the normal
  // size is a sixteenth of memory, 1'073'741'824, cut down to a multiple of 8 MB: 1'072'000'000.
  // The share per file matches a 64th and the limit a quarter, cut the same way; the second triple
  // uses twice these fractions.
  const std::vector<Case> cases = {
      {"16 GiB",
       {k16GiB, std::nullopt},
       {triple(1'072'000'000, 264'000'000, 4'288'000'000),
        triple(2'144'000'000, 536'000'000, 8'584'000'000)}},
      {"512 MiB: every value at its floor",
       {k512MiB, std::nullopt},
       {triple(64'000'000, 16'000'000, 264'000'000), triple(64'000'000, 16'000'000, 264'000'000)}},
      {"1 TiB: every value at its ceiling",
       {1ull << 40, std::nullopt},
       {triple(16'000'000'000, 2'000'000'000, 64'000'000'000),
        triple(16'000'000'000, 2'000'000'000, 64'000'000'000)}},
      {"the smaller figure counts",
       {1ull << 40, k16GiB},
       {triple(1'072'000'000, 264'000'000, 4'288'000'000),
        triple(2'144'000'000, 536'000'000, 8'584'000'000)}},
      {"unknown memory",
       {std::nullopt, std::nullopt},
       {triple(2'000'000'000, 512'000'000, 8'000'000'000),
        triple(16'000'000'000, 2'000'000'000, 64'000'000'000)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_defaults(c.memory), c.expected) << c.name;
  }
}

// A zero from the probe becomes no value, so it leads to the fixed fallback sizes and not to the
// floors meant for small machines.
TEST(DerivedDefaults, AZeroFigureIsUnknown) {
  EXPECT_EQ(probe_usable_memory([] { return uint64_t{0}; }), UsableMemory{});
  EXPECT_EQ(probe_usable_memory([] { return k16GiB; }), (UsableMemory{k16GiB, std::nullopt}));
}

// A sixteenth, a 64th and a quarter of 16 GiB reach the finished configuration when no variable is
// set.
TEST_F(VekConfigTest, MemoryDerivedBuffersAreTheNormalDefaults) {
  memory_ = k16GiB;
  VekConfig config = assemble();
  EXPECT_EQ(config.reconstruction.download_buffer_size, ByteSize(1'072'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_perfile_size, ByteSize(264'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_limit, ByteSize(4'288'000'000));
}

TEST_F(VekConfigTest, DisablingMemoryDerivedBuffersNeedsATrueWordAndSkipsTheProbe) {
  memory_ = k16GiB;
  env_.set("VO_VEK_DISABLE_MEMORY_DERIVED_DOWNLOAD_BUFFERS", "true");
  VekConfig config = assemble();
  EXPECT_EQ(config.reconstruction.download_buffer_size, ByteSize(2'000'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_perfile_size, ByteSize(512'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_limit, ByteSize(8'000'000'000));
  EXPECT_EQ(probes_, 0) << "the memory is only probed for derived defaults";

  // The switch is read anew by every assembly.
  env_.set("VO_VEK_DISABLE_MEMORY_DERIVED_DOWNLOAD_BUFFERS", "nonsense");
  // A word that is not a true word leaves the derived buffers on, just as a plain no does. The
  // probe runs in this assembly for the first time and its result serves the next one, so the
  // count ends at 1.
  EXPECT_EQ(assemble().reconstruction.download_buffer_size, ByteSize(1'072'000'000));
  env_.set("VO_VEK_DISABLE_MEMORY_DERIVED_DOWNLOAD_BUFFERS", "no");
  EXPECT_EQ(assemble().reconstruction.download_buffer_size, ByteSize(1'072'000'000));
  EXPECT_EQ(probes_, 1);
}

// Eight threads ask for the derived defaults at once, and one probe must serve them all.
TEST_F(VekConfigTest, MemoryIsProbedOncePerProcessEvenFromManyThreads) {
  memory_ = k16GiB;
  ConfigSources& shared = sources();  // made once, before the threads race on it
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&shared] { (void)shared.derived_defaults(); });
  }
  for (std::thread& t : threads) t.join();
  // With 512 MiB the size would be at its floor of 64 MB, so the unchanged figure shows that the
  // first result was kept.
  memory_ = k512MiB;
  EXPECT_EQ(assemble().reconstruction.download_buffer_size, ByteSize(1'072'000'000))
      << "a later change of the machine's memory has no effect";
  EXPECT_EQ(probes_, 1);
}

// The buffers come from the second derived triple, with the size at an eighth of memory, while the
// other values are fixed figures.
TEST_F(VekConfigTest, HighPerformanceModeRaisesConcurrencyFetchSizesAndBuffers) {
  memory_ = k16GiB;
  env_.set("VO_VEK_HIGH_PERFORMANCE", "yes");
  VekConfig config = assemble();
  EXPECT_EQ(config.client.ac_max_upload_concurrency, 124u);
  EXPECT_EQ(config.client.ac_min_upload_concurrency, 4u);
  EXPECT_EQ(config.client.ac_initial_upload_concurrency, 16u);
  EXPECT_EQ(config.client.ac_max_download_concurrency, 124u);
  EXPECT_EQ(config.client.ac_min_download_concurrency, 4u);
  EXPECT_EQ(config.client.ac_initial_download_concurrency, 16u);
  EXPECT_EQ(config.data.max_concurrent_file_ingestion, 100u);
  EXPECT_EQ(config.data.max_concurrent_file_downloads, 8u);
  EXPECT_EQ(config.reconstruction.min_reconstruction_fetch_size, ByteSize(1'000'000'000));
  EXPECT_EQ(config.reconstruction.max_reconstruction_fetch_size, ByteSize(16'000'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_size, ByteSize(2'144'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_perfile_size, ByteSize(536'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_limit, ByteSize(8'584'000'000));

  // Nothing else moves.
  MapEnv plain_env;
  // Separate sources are needed because the fixture's have already fixed the flag as on. The
  // memory is the same 16 GiB, so a difference can only come from the mode.
  ConfigSources plain(plain_env, [] { return k16GiB; });
  auto normal = dump_config(VekConfig::create(plain));
  auto high = dump_config(config);
  std::vector<std::string> changed;
  // Both dumps list the fields in the same order, so they are compared by index. A field newly
  // affected by the mode must be added to the list below.
  for (size_t i = 0; i < normal.size(); ++i) {
    if (normal[i] != high[i]) changed.push_back(normal[i].first);
  }
  EXPECT_THAT(
      changed,
      ::testing::UnorderedElementsAre(
          "data.max_concurrent_file_ingestion", "client.ac_max_upload_concurrency",
          "client.ac_min_upload_concurrency", "client.ac_initial_upload_concurrency",
          "client.ac_max_download_concurrency", "client.ac_min_download_concurrency",
          "client.ac_initial_download_concurrency", "reconstruction.min_reconstruction_fetch_size",
          "reconstruction.max_reconstruction_fetch_size", "reconstruction.download_buffer_size",
          "reconstruction.download_buffer_perfile_size", "reconstruction.download_buffer_limit"));
}

// With derivation off, the mode still picks its own larger fixed triple, the same one that unknown
// memory gives. The shorter variable name turns the mode on here.
TEST_F(VekConfigTest, HighPerformanceWithoutMemoryDerivedBuffers) {
  memory_ = k16GiB;
  env_.set("VO_VEK_HP", "1").set("VO_VEK_DISABLE_MEMORY_DERIVED_DOWNLOAD_BUFFERS", "1");
  VekConfig config = assemble();
  EXPECT_EQ(config.reconstruction.download_buffer_size, ByteSize(16'000'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_perfile_size, ByteSize(2'000'000'000));
  EXPECT_EQ(config.reconstruction.download_buffer_limit, ByteSize(64'000'000'000));
  EXPECT_EQ(probes_, 0);
}

// The second variable is looked at only when the first is unset or not UTF-8. A first variable
// with a useless text such as maybe still decides, and gives false even if the second says 1. Case
// and surrounding spaces do not matter, and 2 is not a true word.
TEST(HighPerformanceFlag, TheFirstVariableSetDecides) {
  struct Case {
    std::optional<std::string> high_performance;
    std::optional<std::string> hp;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"yes", std::nullopt, true},
      {" ON ", std::nullopt, true},
      {"maybe", "1", false},
      {"0", "1", false},
      {std::nullopt, "1", true},
      {std::nullopt, "true", true},
      {std::nullopt, "2", false},
      {"\xFF", "1", true},  // not UTF-8: as if unset
  };
  for (const Case& c : cases) {
    MapEnv env;
    if (c.high_performance) env.set("VO_VEK_HIGH_PERFORMANCE", *c.high_performance);
    if (c.hp) env.set("VO_VEK_HP", *c.hp);
    EXPECT_EQ(get_high_performance_flag(env), c.expected)
        << c.high_performance.value_or("<unset>") << " / " << c.hp.value_or("<unset>");
  }
}

TEST_F(VekConfigTest, TheFlagIsFixedAtFirstUseWhileGroupVariablesAreReadEachTime) {
  env_.set("VO_VEK_HIGH_PERFORMANCE", "yes");
  EXPECT_EQ(assemble().client.ac_max_download_concurrency, 124u);
  // Turning the mode off here comes too late, as the sources have settled the flag. The group
  // variable set alongside it does take effect, so the minimum goes from 4 to 2 while the maximum
  // stays at 124.
  env_.set("VO_VEK_HIGH_PERFORMANCE", "no").set("VO_VEK_CLIENT_AC_MIN_DOWNLOAD_CONCURRENCY", "2");
  VekConfig again = assemble();
  EXPECT_EQ(again.client.ac_max_download_concurrency, 124u);
  EXPECT_EQ(again.client.ac_min_download_concurrency, 2u);
}

// Group variables are applied on top of the mode's values, one field at a time: setting the
// maximum leaves the minimum and the initial value of the same direction alone. The default named
// in the log line is the mode's 124.
TEST_F(VekConfigTest, VariablesOverrideHighPerformanceValues) {
  env_.set("VO_VEK_HIGH_PERFORMANCE", "yes")
      .set("VO_VEK_CLIENT_AC_MAX_DOWNLOAD_CONCURRENCY", "32")
      .set("VO_VEK_CLIENT_AC_MAX_UPLOAD_CONCURRENCY", "many");
  VekConfig config = assemble();
  EXPECT_EQ(config.client.ac_max_download_concurrency, 32u);
  EXPECT_EQ(config.client.ac_min_download_concurrency, 4u);
  EXPECT_EQ(config.client.ac_initial_download_concurrency, 16u);
  EXPECT_EQ(config.client.ac_max_upload_concurrency, 124u) << "a bad text keeps the value it had";
  EXPECT_EQ(config.client.ac_min_upload_concurrency, 4u);
  EXPECT_EQ(config.client.ac_initial_upload_concurrency, 16u);
  EXPECT_THAT(
      capture_.texts(spdlog::level::info),
      ::testing::Contains("Config: ac_max_upload_concurrency = 124 (default due to parse error)"));
}

// One variable sets the initial, minimum and maximum values alike, which leaves no range to move
// in.
TEST_F(VekConfigTest, FixedDownloadConcurrencyPinsAllThreeLimits) {
  env_.set("VO_VEK_FIXED_DOWNLOAD_CONCURRENCY", "10");
  VekConfig config = assemble();
  EXPECT_EQ(config.client.ac_initial_download_concurrency, 10u);
  EXPECT_EQ(config.client.ac_min_download_concurrency, 10u);
  EXPECT_EQ(config.client.ac_max_download_concurrency, 10u);
}

// The fixture's memory is zero, so the size is the fixed 2 GB. A limit of 1 GB lies below it and
// is lifted to the size; the size is not lowered to fit the limit.
TEST_F(VekConfigTest, ALimitBelowTheSizeIsRaisedWithAWarning) {
  env_.set("VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_LIMIT", "1gb");
  VekConfig config = assemble();
  EXPECT_EQ(config.reconstruction.download_buffer_limit, ByteSize(2'000'000'000));
  EXPECT_THAT(capture_.texts(spdlog::level::warn),
              ::testing::ElementsAre("download_buffer_limit (1GB) is below download_buffer_size "
                                     "(2GB); raising the limit to match"));

  capture_.clear();
  // A limit equal to the size is in order, so there is neither a change nor a warning.
  env_.set("VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_LIMIT", "2gb");
  EXPECT_EQ(assemble().reconstruction.download_buffer_limit, ByteSize(2'000'000'000));
  EXPECT_THAT(capture_.texts(spdlog::level::warn), ::testing::IsEmpty());
}

// One variable with a true word is enough, in any case. Being set is not: 0, an empty text and an
// unknown word all leave telemetry alone, and so does a variable that is not on the list.
TEST(TelemetryOptOut, AnyOptOutVariableWithATrueWord) {
  struct Case {
    std::string variable;
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"VO_ROZ_DISABLE_TELEMETRY", "1", true},
      {"DISABLE_TELEMETRY", "yes", true},
      {"DO_NOT_TRACK", "1", true},
      {"VO_ROZ_OFFLINE", "on", true},
      {"VO_MODELS_OFFLINE", "TRUE", true},
      {"DO_NOT_TRACK", "0", false},
      {"DO_NOT_TRACK", "please", false},
      {"DO_NOT_TRACK", "", false},
      {"TELEMETRY_OFF", "1", false},
  };
  for (const Case& c : cases) {
    MapEnv env;
    env.set(c.variable, c.text);
    EXPECT_EQ(telemetry_opted_out(env), c.expected) << c.variable << "=" << c.text;
  }
}

TEST_F(VekConfigTest, AnOptOutTurnsTelemetryOffWhateverItsVariableSays) {
  // The opt-out is applied after the telemetry group has read its own variable, so the explicit
  // true loses.
  env_.set("DO_NOT_TRACK", "1").set("VO_VEK_TELEMETRY_ENABLED", "true");
  VekConfig config = assemble();
  EXPECT_FALSE(config.telemetry.enabled);

  // Setting it by name afterwards is not checked again.
  auto updated = VekConfig::with_config(std::move(config), "telemetry.enabled", "on");
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(updated->telemetry.enabled);
}

// Each step moves the configuration in and takes the updated one back, so the moved-from object is
// not used again. Numbers and texts are both accepted, and an empty text for the optional log
// destination clears it.
TEST_F(VekConfigTest, TheCartridgesFourSettingsAreAccepted) {
  VekConfig config = assemble();
  auto step =
      VekConfig::with_config(std::move(config), "data.max_concurrent_file_downloads", uint64_t{16});
  ASSERT_TRUE(step.ok());
  step = VekConfig::with_config(std::move(*step), "data.progress_update_interval", "1s");
  ASSERT_TRUE(step.ok());
  step = VekConfig::with_config(std::move(*step), "client.retry_max_attempts", uint64_t{6});
  ASSERT_TRUE(step.ok());
  step = VekConfig::with_config(std::move(*step), "log.dest", "");
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->data.max_concurrent_file_downloads, 16u);
  EXPECT_EQ(step->data.progress_update_interval, Duration::from_secs(1));
  EXPECT_EQ(step->client.retry_max_attempts, 6u);
  EXPECT_EQ(step->log.dest, std::nullopt);
}

TEST_F(VekConfigTest, SettingByPathFailsWithTheRightError) {
  struct Case {
    std::string path;
    std::string value;
    std::string error;
  };
  // The checks run in order: a dot must be there, then the group, the field and the value must
  // fit. The path is split at its first dot, so the rest of a longer path is taken as the field
  // name. Names are case-sensitive, and numbers are not trimmed, so a leading space is refused.
  const std::vector<Case> cases = {
      {"data", "1", "Invalid config path 'data': expected 'group.field' format"},
      {"", "1", "Invalid config path '': expected 'group.field' format"},
      {"Data.x", "1", "Unknown config group: 'Data'"},
      {".x", "1", "Unknown config group: ''"},
      {"vorb.compression_policy.x", "lz4", "Unknown config field: 'compression_policy.x'"},
      {"vorb.", "lz4", "Unknown config field: ''"},
      {"session.name", "x", "Unknown config field: 'name'"},
      {"client.Read_Timeout", "1s", "Unknown config field: 'Read_Timeout'"},
      {"reconstruction.download_buffer", "1gb", "Unknown config field: 'download_buffer'"},
      {"telemetry.heartbeat", "1s", "Unknown config field: 'heartbeat'"},
      {"data.max_concurrent_file_downloads", "many",
       "Failed to parse value 'many' for field 'max_concurrent_file_downloads'"},
      {"deduplication.min_n_chunks_per_range", "ten",
       "Failed to parse value 'ten' for field 'min_n_chunks_per_range'"},
      {"client.retry_max_attempts", " 3",
       "Failed to parse value ' 3' for field 'retry_max_attempts'"},
      {"client.enable_multirange_fetching", "maybe",
       "Failed to parse value 'maybe' for field 'enable_multirange_fetching'"},
      {"vorb.compression_policy", "zstd",
       "Failed to parse value 'zstd' for field 'compression_policy'"},
      {"chunk_cache.size_bytes", "10gb", "Failed to parse value '10gb' for field 'size_bytes'"},
  };
  VekConfig config = assemble();
  // The assembly logs its own lines, which must go before the silence of the settings can be
  // checked.
  capture_.clear();
  for (const Case& c : cases) {
    // The configuration is passed as a copy, so all the cases start from the same values.
    auto result = VekConfig::with_config(config, c.path, c.value);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error().to_string(), c.error) << c.path;
  }
  EXPECT_THAT(capture_.lines(), ::testing::IsEmpty()) << "setting by path logs nothing";
}

// Capacities that a zero would leave waiting for ever: a zero is refused with
// the field named, both by path (the error) and from the environment (the
// warning, the value staying what it was).
TEST_F(VekConfigTest, ZeroCapacitiesAreRefusedWithTheFieldNamed) {
  struct Case {
    std::string path;
    std::string variable;
    std::string zero;
  };
  // The zeros are written in different ways, and the check is on the parsed value: +0 is zero for
  // a count, 0mb for a size, and 0.2b comes to no whole byte.
  const std::vector<Case> cases = {
      {"data.max_concurrent_file_downloads", "VO_VEK_DATA_MAX_CONCURRENT_FILE_DOWNLOADS", "0"},
      {"data.max_concurrent_file_ingestion", "VO_VEK_DATA_MAX_CONCURRENT_FILE_INGESTION", "+0"},
      {"reconstruction.download_buffer_perfile_size",
       "VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_PERFILE_SIZE", "0mb"},
      {"reconstruction.download_buffer_limit", "VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_LIMIT",
       "0.2b"},
  };
  const VekConfig defaults = assemble();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string field = c.path.substr(c.path.find('.') + 1);
    auto by_path = VekConfig::with_config(defaults, c.path, c.zero);
    ASSERT_FALSE(by_path.ok());
    EXPECT_EQ(by_path.error().to_string(),
              "Failed to parse value '" + c.zero + "' for field '" + field + "'");
    // The number form gives the same error, but quotes 0, since the original spelling is not known
    // to it.
    auto by_number = VekConfig::with_config(defaults, c.path, uint64_t{0});
    ASSERT_FALSE(by_number.ok());
    EXPECT_EQ(by_number.error().to_string(), "Failed to parse value '0' for field '" + field + "'");

    capture_.clear();
    MapEnv env = env_;
    env.set(c.variable, c.zero);
    // New sources for each case, so nothing computed earlier carries over. The memory is unknown,
    // as it was for the defaults above; with another figure the buffers would differ for reasons
    // unrelated to the zero.
    ConfigSources sources(env, [] { return uint64_t{0}; });
    const VekConfig from_env = VekConfig::create(sources);
    EXPECT_EQ(field_debug(from_env, c.path), field_debug(defaults, c.path));
    EXPECT_THAT(capture_.texts(spdlog::level::warn),
                ::testing::Contains("Configuration value " + c.zero + " for " + field +
                                    " cannot be parsed into correct type; reverting to default."));
  }
  // The smallest working values are taken.
  auto one = VekConfig::with_config(defaults, "data.max_concurrent_file_downloads", uint64_t{1});
  ASSERT_TRUE(one.ok());
  // One byte is far below the buffer size and is still kept, as a setting by path is not raised to
  // match.
  one = VekConfig::with_config(std::move(*one), "reconstruction.download_buffer_limit", "1b");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->data.max_concurrent_file_downloads, 1u);
  EXPECT_EQ(one->reconstruction.download_buffer_limit, ByteSize(1));
  // A budget that starts empty grows by its per-file share: not refused.
  EXPECT_TRUE(VekConfig::with_config(defaults, "reconstruction.download_buffer_size", "0").ok());
}

TEST_F(VekConfigTest, NumbersTravelAsTheirDecimalText) {
  struct Case {
    std::string path;
    uint64_t value;
    std::optional<std::string> expected;  // nothing: refused
  };
  // A number follows the field's own text rules. Durations need a unit, so 120 is refused and only
  // 0 passes; byte sizes do without one, so 5 is 5B. Booleans take 0 and 1 but not 2. The last
  // value is 2 to the power of 32, one more than a 32-bit field can hold.
  const std::vector<Case> cases = {
      {"client.retry_max_attempts", 3, "3"},
      {"client.read_timeout", 120, std::nullopt},
      {"client.read_timeout", 0, "0ns"},
      {"shard.cache_size_limit", 5, "5B"},
      {"deduplication.global_dedup_query_enabled", 0, "false"},
      {"deduplication.global_dedup_query_enabled", 1, "true"},
      {"deduplication.global_dedup_query_enabled", 2, std::nullopt},
      {"vorb.compression_policy", 4, std::nullopt},
      {"telemetry.max_in_flight", 8, "8"},
      {"telemetry.heartbeat_interval", 60, std::nullopt},
      {"data.progress_update_interval", 1, std::nullopt},
      {"client.reconstruction_api_version", 3, "Some(3)"},
      {"data.progress_update_speed_min_observations", 4294967296, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = VekConfig::with_config(assemble(), c.path, c.value);
    // The error quotes the number as decimal text, the same form a caller would get by passing
    // that text.
    if (!c.expected) {
      ASSERT_FALSE(result.ok()) << c.path << " " << c.value;
      std::string field = c.path.substr(c.path.find('.') + 1);
      EXPECT_EQ(result.error().to_string(), "Failed to parse value '" + std::to_string(c.value) +
                                                "' for field '" + field + "'");
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.path << " " << c.value;
    EXPECT_EQ(field_debug(*result, c.path), c.expected) << c.path;
  }
}

TEST_F(VekConfigTest, SettingByPathUsesTheTextFormsAndDoesNotNormalize) {
  struct Case {
    std::string path;
    std::string value;
    std::string expected;
  };
  // Blank text clears an optional field, but text with content keeps its leading space. In a plain
  // text field, empty stays empty. Sizes are read in binary units and shown in decimal ones, so
  // 2kib is 2048 bytes, or 2.048kB. The last row leaves a 1 GB limit below the 2 GB size, which an
  // assembly would have raised.
  const std::vector<Case> cases = {
      {"client.read_timeout", "2m", "120s"},
      {"client.enable_multirange_fetching", "yes", "true"},
      {"client.unix_socket_path", "  ", "None"},
      {"client.unix_socket_path", " /run/x.sock", "Some(\" /run/x.sock\")"},
      {"deduplication.min_n_chunks_per_range", "1e1", "10.0"},
      {"session.dir_name", "", "\"\""},
      {"data.staging_subdir", "", "\"\""},
      {"log.format", "   ", "None"},
      {"log.format", " json", "Some(\" json\")"},
      {"log.prefix", "", "\"\""},
      {"vorb.compression_policy", "None", "\"none\""},
      {"vorb.simulation_max_bytes", "2kib", "Some(2.048kB)"},
      {"reconstruction.download_buffer_limit", "1gb", "1GB"},
  };
  for (const Case& c : cases) {
    // Each case starts from a newly assembled configuration, so no row depends on the one before.
    auto result = VekConfig::with_config(assemble(), c.path, c.value);
    ASSERT_TRUE(result.ok()) << c.path << " = '" << c.value << "'";
    EXPECT_EQ(field_debug(*result, c.path), c.expected) << c.path << " = '" << c.value << "'";
  }
}

// The home directory comes from the environment passed in, not from the real one, and the process
// id replaces its placeholder. The current directory is set as well but plays no part, because the
// path starts at home.
TEST_F(VekConfigTest, SettingATemplatedPathEvaluatesItOnce) {
  env_.set_home("/home/tester").set_current_dir("/work/dir");
  auto result =
      VekConfig::with_config(assemble(), "system_monitor.log_path", "~/mon-{pid}.jsonl", env_);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->system_monitor.log_path.has_value());
  EXPECT_EQ(result->system_monitor.log_path->evaluated(),
            "/home/tester/mon-" + std::to_string(::getpid()) + ".jsonl");
}

// update_field works in place, so a failure must leave the whole group as it was. Both ways to
// fail are tried: a known field with a duration that lacks its unit, and a field that does not
// exist.
TEST_F(VekConfigTest, AFailedUpdateChangesNoField) {
  VekConfig config = assemble();
  auto before = testing::dump_group(config.client);
  EXPECT_FALSE(config.client.update_field("retry_base_delay", "5").ok());
  EXPECT_FALSE(config.client.update_field("retry_delay", "5s").ok());
  EXPECT_EQ(testing::dump_group(config.client), before);
}

}  // namespace
}  // namespace vek::config
