// Each configuration group: its defaults, the variables (and aliases) that
// override each field, bad values that keep the default, and setting by name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/config_inspect.h"
#include "vek/runtime/env.h"
#include "vek/runtime/log_capture.h"

namespace vek::config {
namespace {

using runtime::MapEnv;
using testing::dump_config;
using testing::dump_group;
using testing::field_debug;
using testing::FieldDump;
using testing::LogCapture;

// Tests change env_ and call assemble(), which builds a new configuration from whatever env_ holds
// at that moment, while capture_ collects what is logged on the way. The home and working
// directory are fixed so that paths come out the same on every machine, and no variable is set at
// the start, so a plain assemble() yields the defaults.
class ConfigGroupsTest : public ::testing::Test {
 protected:
  ConfigGroupsTest() { env_.set_home("/home/tester").set_current_dir("/work/dir"); }

  // A configuration assembled from env_ on a machine whose memory is unknown, so
  // the download buffers take their fixed values.
  VekConfig assemble() {
    // The callback reports the memory size, and zero means unknown. A real size could change the
    // download buffer defaults, and the figures expected for the reconstruction group would then
    // depend on the machine.
    ConfigSources sources(env_, [] { return uint64_t{0}; });
    return VekConfig::create(sources);
  }

  // May be edited between two calls of assemble() in one test; a configuration built earlier is
  // not expected to follow.
  MapEnv env_;
  // Exists before the test body runs, so it sees the lines of the first assemble(). Lines pile up
  // over several calls, so a test that compares the whole list must assemble once or clear it in
  // between.
  LogCapture capture_;
  const std::string pid_ = std::to_string(::getpid());
};

// A dump lists the fields of a group in order as pairs of name and debug text, and
// ElementsAreArray compares both order and length. A field that is added, removed, renamed or
// moved therefore fails here until the table follows. In the debug text strings carry quotes, an
// optional without a value is None, and whole floating-point numbers keep their ".0".
TEST_F(ConfigGroupsTest, DefaultsOfTheSmallGroups) {
  VekConfig config = assemble();
  EXPECT_THAT(dump_group(config.vorb), ::testing::ElementsAreArray(FieldDump{
                                           {"compression_scheme_retest_interval", "32"},
                                           {"compression_policy", "\"auto\""},
                                           {"simulation_max_bytes", "None"},
                                           {"simulation_max_chunks", "None"},
                                       }));
  // This size prints as a bare number, unlike the "16GB" of the shard limit below. The two kinds
  // of field also differ in what they accept: a text such as "5mb" is refused here.
  EXPECT_THAT(dump_group(config.chunk_cache),
              ::testing::ElementsAreArray(FieldDump{{"size_bytes", "10000000000"}}));
  // The shard group shows both kinds side by side: a size with its unit, and a table size that is
  // a plain count, 67108864 being 64 * 1024 * 1024.
  EXPECT_THAT(dump_group(config.shard), ::testing::ElementsAreArray(FieldDump{
                                            {"cache_size_limit", "16GB"},
                                            {"chunk_index_table_max_size", "67108864"},
                                            {"cache_subdir", "\"shard-cache\""},
                                        }));
  EXPECT_THAT(dump_group(config.deduplication),
              ::testing::ElementsAreArray(FieldDump{
                  {"nranges_in_streaming_fragmentation_estimator", "128"},
                  {"min_n_chunks_per_range_hysteresis_factor", "0.5"},
                  {"min_n_chunks_per_range", "8.0"},
                  {"global_dedup_query_enabled", "true"},
              }));
  EXPECT_THAT(dump_group(config.system_monitor), ::testing::ElementsAreArray(FieldDump{
                                                     {"enabled", "false"},
                                                     {"sample_interval", "5s"},
                                                     {"log_path", "None"},
                                                 }));
  EXPECT_THAT(dump_group(config.session),
              ::testing::ElementsAreArray(FieldDump{{"dir_name", "\"shard-session\""}}));
}

// Durations print in seconds even when they are whole minutes, so six minutes read "360s". The
// fields ending in _ms are plain integers and print without a unit. For uploads and downloads
// alike, the initial concurrency lies between its minimum and its maximum.
TEST_F(ConfigGroupsTest, DefaultsOfTheClientGroup) {
  EXPECT_THAT(dump_group(assemble().client),
              ::testing::ElementsAreArray(FieldDump{
                  {"retry_max_attempts", "5"},
                  {"retry_base_delay", "3s"},
                  {"retry_max_duration", "360s"},
                  {"idle_connection_timeout", "60s"},
                  {"max_idle_connections", "16"},
                  {"connect_timeout", "60s"},
                  {"read_timeout", "300s"},
                  {"upload_reporting_block_size", "524288"},
                  {"enable_adaptive_concurrency", "true"},
                  {"ac_min_adjustment_window_ms", "500"},
                  {"ac_min_bytes_required_for_adjustment", "20MB"},
                  {"ac_num_transmissions_required_for_adjustment", "1"},
                  {"ac_latency_rtt_half_life", "64.0"},
                  {"ac_success_tracking_half_life", "8.0"},
                  {"ac_target_rtt", "60s"},
                  {"ac_max_healthy_rtt", "90s"},
                  {"ac_rtt_success_max_quantile", "0.95"},
                  {"ac_healthy_success_ratio_threshold", "0.8"},
                  {"ac_unhealthy_success_ratio_threshold", "0.5"},
                  {"ac_max_reference_transmission_size", "64MB"},
                  {"ac_min_reference_transmission_size", "1MB"},
                  {"ac_logging_interval_ms", "10000"},
                  {"ac_max_upload_concurrency", "64"},
                  {"ac_min_upload_concurrency", "1"},
                  {"ac_initial_upload_concurrency", "2"},
                  {"ac_max_download_concurrency", "64"},
                  {"ac_min_download_concurrency", "1"},
                  {"ac_initial_download_concurrency", "4"},
                  {"unix_socket_path", "None"},
                  {"reconstruction_api_version", "None"},
                  {"shard_api_version", "None"},
                  {"enable_multirange_fetching", "false"},
              }));
}

// Both groups come from the same assembled configuration. The scheme, endpoint, prefix and staging
// values are plain strings, so they have a quoted default and never print as None.
TEST_F(ConfigGroupsTest, DefaultsOfTheDataAndReconstructionGroups) {
  VekConfig config = assemble();
  EXPECT_THAT(dump_group(config.data), ::testing::ElementsAreArray(FieldDump{
                                           {"min_spacing_between_global_dedup_queries", "256"},
                                           {"local_cas_scheme", "\"local://\""},
                                           {"max_concurrent_file_ingestion", "8"},
                                           {"max_concurrent_file_downloads", "8"},
                                           {"ingestion_block_size", "8MB"},
                                           {"progress_update_interval", "200ms"},
                                           {"progress_update_speed_sampling_window", "10s"},
                                           {"progress_update_speed_min_observations", "4"},
                                           {"session_vorb_metadata_flush_interval", "20s"},
                                           {"session_vorb_metadata_flush_max_count", "64"},
                                           {"default_cas_endpoint", "\"http://localhost:8080\""},
                                           {"aggregate_progress", "true"},
                                           {"default_prefix", "\"default\""},
                                           {"staging_subdir", "\"staging\""},
                                       }));
  // The three download buffer values hold for an unknown memory size, which is what assemble()
  // reports. They are the rows to look at first if the callback there is changed.
  EXPECT_THAT(dump_group(config.reconstruction), ::testing::ElementsAreArray(FieldDump{
                                                     {"min_reconstruction_fetch_size", "256MB"},
                                                     {"max_reconstruction_fetch_size", "8GB"},
                                                     {"download_buffer_size", "2GB"},
                                                     {"download_buffer_perfile_size", "512MB"},
                                                     {"download_buffer_limit", "8GB"},
                                                     {"completion_rate_estimator_half_life", "4.0"},
                                                     {"target_block_completion_time", "900s"},
                                                     {"min_prefetch_buffer", "1GB"},
                                                     {"use_vectored_write", "true"},
                                                 }));
}

// The ages print in seconds: 86400s is one day and 1209600s is fourteen. An unset dest or format
// is None, whereas prefix is a plain string with a default.
TEST_F(ConfigGroupsTest, DefaultsOfTheLogAndTelemetryGroups) {
  VekConfig config = assemble();
  EXPECT_THAT(dump_group(config.log), ::testing::ElementsAreArray(FieldDump{
                                          {"dest", "None"},
                                          {"format", "None"},
                                          {"prefix", "\"vek\""},
                                          {"dir_disable_cleanup", "false"},
                                          {"dir_max_size", "250MB"},
                                          {"dir_min_deletion_age", "86400s"},
                                          {"dir_max_retention_age", "1209600s"},
                                      }));
  EXPECT_THAT(dump_group(config.telemetry), ::testing::ElementsAreArray(FieldDump{
                                                {"enabled", "true"},
                                                {"heartbeat_after", "300s"},
                                                {"heartbeat_interval", "300s"},
                                                {"request_timeout", "5s"},
                                                {"final_flush_timeout", "2s"},
                                                {"max_in_flight", "32"},
                                            }));
}

// One variable set to one text, and what the field then holds.
struct Override {
  // Either the main name of the field or one of its aliases. Several rows may share a path, and
  // one variable may have several rows when it sets several fields.
  std::string variable;
  // Exactly as it would stand in the environment, with blanks and letter case kept, because some
  // rows test how these are treated.
  std::string text;
  // Group and field joined by a dot, as in "client.read_timeout". The part before the dot picks
  // the group, and the part after it is the name used in log lines.
  std::string path;
  // The debug text of the field, not its raw value: a string needs its own quotes, as in
  // "\"lz4\"", and an optional reads Some(...) or None.
  std::string expected;
};

// Each row alone in an otherwise empty environment: the field takes the text,
// the user-set line names it, and nothing warns.
void check_overrides(const std::vector<Override>& rows, std::string_view group,
                     const std::function<VekConfig(MapEnv&)>& assemble_with) {
  // Collects paths and not variables, so a field reached through several aliases counts once.
  std::set<std::string> covered;
  for (const Override& row : rows) {
    // Starting from an empty environment for each row keeps the rows apart. In a shared one, a
    // main name set by an earlier row would hide the alias tested by the next. The home directory
    // is needed by rows whose text begins with a tilde.
    MapEnv env;
    env.set_home("/home/tester").set_current_dir("/work/dir").set(row.variable, row.text);
    // Has to exist before the configuration is assembled, since the lines checked below are logged
    // during assembly. A new capture for each row also keeps earlier lines out of the check for
    // warnings.
    LogCapture capture;
    VekConfig config = assemble_with(env);
    EXPECT_EQ(field_debug(config, row.path), row.expected) << row.variable << "=" << row.text;
    // Log lines leave out the group, so "client.read_timeout" is looked up as "read_timeout". For
    // a path without a dot, find() gives npos, and adding one wraps to 0, which keeps the whole
    // path.
    std::string field = row.path.substr(row.path.find('.') + 1);
    // Contains() and not an exact list, because one variable can set several fields:
    // VO_VEK_FIXED_UPLOAD_CONCURRENCY changes three, and each row looks for just its own line.
    EXPECT_THAT(capture.texts(spdlog::level::info),
                ::testing::Contains("Config: " + field + " = " + row.expected + " (user set)"))
        << row.variable;
    // This covers the whole configuration and not just the field of the row, so a variable that
    // upset some other field would show up here too.
    EXPECT_THAT(capture.texts(spdlog::level::warn), ::testing::IsEmpty()) << row.variable;
    covered.insert(row.path);
  }
  // Every field of the group appears in the table.
  MapEnv empty;
  // The list of fields comes from the configuration itself, so a field added to a group without a
  // row here fails by name. The check asks for one row per field; it does not notice an alias that
  // has no row.
  for (const auto& [path, value] : dump_config(assemble_with(empty))) {
    // The dot added to the group name keeps "log" from matching another group whose name merely
    // starts with those letters.
    if (path.starts_with(std::string(group) + ".")) {
      EXPECT_TRUE(covered.count(path)) << path << " has no row";
    }
  }
}

// Does for a caller's own environment what assemble() does for env_ in the fixture. The memory
// size is again reported as zero, so that the download buffers do not depend on the machine.
VekConfig assemble_from(MapEnv& env) {
  ConfigSources sources(env, [] { return uint64_t{0}; });
  return VekConfig::create(sources);
}

// The policy is lowered to small letters, and an empty policy is a value in its own right, kept as
// an empty string. A blank text for an optional field is different: it gives None, still logged as
// set by the user and without a warning. "1mib" is 1048576 bytes, which prints in decimal units as
// 1.049MB.
TEST(ConfigGroupVariables, Vorb) {
  check_overrides(
      {
          {"VO_VEK_VORB_COMPRESSION_SCHEME_RETEST_INTERVAL", "7",
           "vorb.compression_scheme_retest_interval", "7"},
          {"VO_VEK_DATA_VORB_COMPRESSION_SCHEME_RETEST_INTERVAL", "9",
           "vorb.compression_scheme_retest_interval", "9"},
          {"VO_VEK_VORB_COMPRESSION_POLICY", "BG4-LZ4", "vorb.compression_policy", "\"bg4-lz4\""},
          {"VO_VEK_VORB_COMPRESSION_POLICY", "", "vorb.compression_policy", "\"\""},
          {"VO_VEK_DATA_VORB_COMPRESSION_POLICY", "lz4", "vorb.compression_policy", "\"lz4\""},
          {"VO_VEK_VORB_SIMULATION_MAX_BYTES", "1mib", "vorb.simulation_max_bytes",
           "Some(1.049MB)"},
          {"VO_VEK_VORB_SIMULATION_MAX_CHUNKS", "100", "vorb.simulation_max_chunks", "Some(100)"},
          {"VO_VEK_VORB_SIMULATION_MAX_CHUNKS", " ", "vorb.simulation_max_chunks", "None"},
      },
      "vorb", assemble_from);
}

// Four small groups, each checked by its own call, since the check for missing rows works on one
// group at a time.
TEST(ConfigGroupVariables, ChunkCacheShardDeduplicationSession) {
  check_overrides(
      {{"VO_VEK_CHUNK_CACHE_SIZE_BYTES", "5000000", "chunk_cache.size_bytes", "5000000"}},
      "chunk_cache", assemble_from);
  // Binary and decimal units are told apart: "2GiB" is 2147483648 bytes and prints as 2.147GB,
  // while "1gb" prints as 1GB. The table size can be set under three names, and each one is shown
  // to work when it stands alone. An empty subdirectory is kept as an empty string and does not
  // fall back to the default.
  check_overrides(
      {
          {"VO_VEK_SHARD_CACHE_SIZE_LIMIT", "2GiB", "shard.cache_size_limit", "2.147GB"},
          {"VO_VEK_MDB_SHARD_CACHE_SIZE_LIMIT", "1gb", "shard.cache_size_limit", "1GB"},
          {"VO_VEK_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE", "5", "shard.chunk_index_table_max_size", "5"},
          {"VO_VEK_MDB_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE", "6", "shard.chunk_index_table_max_size",
           "6"},
          {"VO_VEK_CHUNK_INDEX_TABLE_MAX_SIZE", "7", "shard.chunk_index_table_max_size", "7"},
          {"VO_VEK_SHARD_CACHE_SUBDIR", "", "shard.cache_subdir", "\"\""},
      },
      "shard", assemble_from);
  // Floating-point fields take exponent notation, so "1e1" is read as 10 and printed as "10.0".
  // The boolean field accepts "off" for false.
  check_overrides(
      {
          {"VO_VEK_DEDUPLICATION_NRANGES_IN_STREAMING_FRAGMENTATION_ESTIMATOR", "64",
           "deduplication.nranges_in_streaming_fragmentation_estimator", "64"},
          {"VO_VEK_DEDUPLICATION_MIN_N_CHUNKS_PER_RANGE_HYSTERESIS_FACTOR", "0.25",
           "deduplication.min_n_chunks_per_range_hysteresis_factor", "0.25"},
          {"VO_VEK_DEDUPLICATION_MIN_N_CHUNKS_PER_RANGE", "1e1",
           "deduplication.min_n_chunks_per_range", "10.0"},
          {"VO_VEK_DEDUPLICATION_GLOBAL_DEDUP_QUERY_ENABLED", "off",
           "deduplication.global_dedup_query_enabled", "false"},
      },
      "deduplication", assemble_from);
  check_overrides({{"VO_VEK_SESSION_DIR_NAME", "my-session", "session.dir_name", "\"my-session\""}},
                  "session", assemble_from);
}

// The log path keeps its template next to the evaluated form: "{pid}" and the tilde stay in the
// first and are replaced in the second, using the home directory that check_overrides() sets. A
// text of blanks means no path. The boolean "Yes" shows that letter case does not matter.
TEST(ConfigGroupVariables, SystemMonitor) {
  // Known only at run time, so the expected text is put together with it and cannot be a fixed
  // string.
  std::string pid = std::to_string(::getpid());
  check_overrides(
      {
          {"VO_VEK_SYSTEM_MONITOR_ENABLED", "Yes", "system_monitor.enabled", "true"},
          {"VO_VEK_SYSTEM_MONITOR_SAMPLE_INTERVAL", "250ms", "system_monitor.sample_interval",
           "250ms"},
          {"VO_VEK_SYSTEM_MONITOR_LOG_PATH", "~/vek-{pid}.jsonl", "system_monitor.log_path",
           "Some(TemplatedPathBuf { template: \"~/vek-{pid}.jsonl\", evaluated: "
           "\"/home/tester/vek-" +
               pid + ".jsonl\" })"},
          {"VO_VEK_SYSTEM_MONITOR_LOG_PATH", "  ", "system_monitor.log_path", "None"},
      },
      "system_monitor", assemble_from);
}

// Units may be mixed freely in the texts, but the result prints in one form: "10m" becomes 600s
// and "2m" becomes 120s. A whole number given to a floating-point field gains a ".0", as "32"
// does. Each of the two fixed concurrency variables has three rows, because it sets the maximum,
// minimum and initial value of its direction together.
TEST(ConfigGroupVariables, Client) {
  check_overrides(
      {
          {"VO_VEK_CLIENT_RETRY_MAX_ATTEMPTS", "3", "client.retry_max_attempts", "3"},
          {"VO_VEK_CLIENT_RETRY_BASE_DELAY", "5s", "client.retry_base_delay", "5s"},
          {"VO_VEK_CLIENT_RETRY_MAX_DURATION", "10m", "client.retry_max_duration", "600s"},
          {"VO_VEK_CLIENT_IDLE_CONNECTION_TIMEOUT", "1m", "client.idle_connection_timeout", "60s"},
          {"VO_VEK_CLIENT_MAX_IDLE_CONNECTIONS", "4", "client.max_idle_connections", "4"},
          {"VO_VEK_CLIENT_CONNECT_TIMEOUT", "10s", "client.connect_timeout", "10s"},
          {"VO_VEK_CLIENT_READ_TIMEOUT", "2m", "client.read_timeout", "120s"},
          {"VO_VEK_CLIENT_UPLOAD_REPORTING_BLOCK_SIZE", "1000",
           "client.upload_reporting_block_size", "1000"},
          {"VO_VEK_UPLOAD_REPORTING_BLOCK_SIZE", "2000", "client.upload_reporting_block_size",
           "2000"},
          {"VO_VEK_CLIENT_ENABLE_ADAPTIVE_CONCURRENCY", "false",
           "client.enable_adaptive_concurrency", "false"},
          {"VO_VEK_CLIENT_AC_MIN_ADJUSTMENT_WINDOW_MS", "250", "client.ac_min_adjustment_window_ms",
           "250"},
          {"VO_VEK_CLIENT_AC_MIN_BYTES_REQUIRED_FOR_ADJUSTMENT", "5mb",
           "client.ac_min_bytes_required_for_adjustment", "5MB"},
          {"VO_VEK_CLIENT_AC_NUM_TRANSMISSIONS_REQUIRED_FOR_ADJUSTMENT", "3",
           "client.ac_num_transmissions_required_for_adjustment", "3"},
          {"VO_VEK_CLIENT_AC_LATENCY_RTT_HALF_LIFE", "32", "client.ac_latency_rtt_half_life",
           "32.0"},
          {"VO_VEK_CLIENT_AC_SUCCESS_TRACKING_HALF_LIFE", "4.5",
           "client.ac_success_tracking_half_life", "4.5"},
          {"VO_VEK_CLIENT_AC_TARGET_RTT", "30s", "client.ac_target_rtt", "30s"},
          {"VO_VEK_CLIENT_AC_MAX_HEALTHY_RTT", "45s", "client.ac_max_healthy_rtt", "45s"},
          {"VO_VEK_CLIENT_AC_RTT_SUCCESS_MAX_QUANTILE", "0.9", "client.ac_rtt_success_max_quantile",
           "0.9"},
          {"VO_VEK_CLIENT_AC_HEALTHY_SUCCESS_RATIO_THRESHOLD", "0.75",
           "client.ac_healthy_success_ratio_threshold", "0.75"},
          {"VO_VEK_CLIENT_AC_UNHEALTHY_SUCCESS_RATIO_THRESHOLD", "0.25",
           "client.ac_unhealthy_success_ratio_threshold", "0.25"},
          {"VO_VEK_CLIENT_AC_MAX_REFERENCE_TRANSMISSION_SIZE", "128mb",
           "client.ac_max_reference_transmission_size", "128MB"},
          {"VO_VEK_CLIENT_AC_MIN_REFERENCE_TRANSMISSION_SIZE", "2mb",
           "client.ac_min_reference_transmission_size", "2MB"},
          {"VO_VEK_CLIENT_AC_LOGGING_INTERVAL_MS", "1000", "client.ac_logging_interval_ms", "1000"},
          {"VO_VEK_CLIENT_AC_MAX_UPLOAD_CONCURRENCY", "100", "client.ac_max_upload_concurrency",
           "100"},
          {"VO_VEK_CLIENT_AC_MIN_UPLOAD_CONCURRENCY", "3", "client.ac_min_upload_concurrency", "3"},
          {"VO_VEK_CLIENT_AC_INITIAL_UPLOAD_CONCURRENCY", "5",
           "client.ac_initial_upload_concurrency", "5"},
          {"VO_VEK_CLIENT_AC_MAX_DOWNLOAD_CONCURRENCY", "32", "client.ac_max_download_concurrency",
           "32"},
          {"VO_VEK_CLIENT_AC_MIN_DOWNLOAD_CONCURRENCY", "2", "client.ac_min_download_concurrency",
           "2"},
          {"VO_VEK_CLIENT_AC_INITIAL_DOWNLOAD_CONCURRENCY", "6",
           "client.ac_initial_download_concurrency", "6"},
          {"VO_VEK_FIXED_UPLOAD_CONCURRENCY", "12", "client.ac_max_upload_concurrency", "12"},
          {"VO_VEK_FIXED_UPLOAD_CONCURRENCY", "12", "client.ac_min_upload_concurrency", "12"},
          {"VO_VEK_FIXED_UPLOAD_CONCURRENCY", "12", "client.ac_initial_upload_concurrency", "12"},
          {"VO_VEK_FIXED_DOWNLOAD_CONCURRENCY", "8", "client.ac_max_download_concurrency", "8"},
          {"VO_VEK_FIXED_DOWNLOAD_CONCURRENCY", "8", "client.ac_min_download_concurrency", "8"},
          {"VO_VEK_FIXED_DOWNLOAD_CONCURRENCY", "8", "client.ac_initial_download_concurrency", "8"},
          {"VO_VEK_CLIENT_UNIX_SOCKET_PATH", "/run/cas.sock", "client.unix_socket_path",
           "Some(\"/run/cas.sock\")"},
          {"VO_VEK_CLIENT_UNIX_SOCKET_PATH", " ", "client.unix_socket_path", "None"},
          {"VO_VEK_CLIENT_RECONSTRUCTION_API_VERSION", "1", "client.reconstruction_api_version",
           "Some(1)"},
          {"VO_VEK_CLIENT_SHARD_API_VERSION", "2", "client.shard_api_version", "Some(2)"},
          {"VO_VEK_CLIENT_ENABLE_MULTIRANGE_FETCHING", "yes", "client.enable_multirange_fetching",
           "true"},
      },
      "client", assemble_from);
}

// Many of these fields also answer to a shorter alias without "DATA_", hence the pairs of rows
// with different texts, which show that each name is read. 4294967295 is 2^32 - 1, the largest
// number of observations accepted; the table of bad values holds the next one up. An empty scheme
// is kept as an empty string, and "0" reads as false.
TEST(ConfigGroupVariables, Data) {
  check_overrides(
      {
          {"VO_VEK_DATA_MIN_SPACING_BETWEEN_GLOBAL_DEDUP_QUERIES", "100",
           "data.min_spacing_between_global_dedup_queries", "100"},
          {"VO_VEK_MIN_SPACING_BETWEEN_GLOBAL_DEDUP_QUERIES", "101",
           "data.min_spacing_between_global_dedup_queries", "101"},
          {"VO_VEK_DATA_LOCAL_CAS_SCHEME", "file://", "data.local_cas_scheme", "\"file://\""},
          {"VO_VEK_LOCAL_CAS_SCHEME", "dir:", "data.local_cas_scheme", "\"dir:\""},
          {"VO_VEK_LOCAL_CAS_SCHEME", "", "data.local_cas_scheme", "\"\""},
          {"VO_VEK_DATA_MAX_CONCURRENT_FILE_INGESTION", "3", "data.max_concurrent_file_ingestion",
           "3"},
          {"VO_VEK_MAX_CONCURRENT_FILE_INGESTION", "4", "data.max_concurrent_file_ingestion", "4"},
          {"VO_VEK_DATA_MAX_CONCURRENT_FILE_DOWNLOADS", "2", "data.max_concurrent_file_downloads",
           "2"},
          {"VO_VEK_DATA_INGESTION_BLOCK_SIZE", "4mb", "data.ingestion_block_size", "4MB"},
          {"VO_VEK_INGESTION_BLOCK_SIZE", "16mb", "data.ingestion_block_size", "16MB"},
          {"VO_VEK_DATA_PROGRESS_UPDATE_INTERVAL", "1s", "data.progress_update_interval", "1s"},
          {"VO_VEK_PROGRESS_UPDATE_INTERVAL", "500ms", "data.progress_update_interval", "500ms"},
          {"VO_VEK_DATA_PROGRESS_UPDATE_SPEED_SAMPLING_WINDOW", "30s",
           "data.progress_update_speed_sampling_window", "30s"},
          {"VO_VEK_PROGRESS_UPDATE_SPEED_SAMPLING_WINDOW", "1m",
           "data.progress_update_speed_sampling_window", "60s"},
          {"VO_VEK_DATA_PROGRESS_UPDATE_SPEED_MIN_OBSERVATIONS", "4294967295",
           "data.progress_update_speed_min_observations", "4294967295"},
          {"VO_VEK_DATA_SESSION_VORB_METADATA_FLUSH_INTERVAL", "5s",
           "data.session_vorb_metadata_flush_interval", "5s"},
          {"VO_VEK_SESSION_VORB_METADATA_FLUSH_INTERVAL", "6s",
           "data.session_vorb_metadata_flush_interval", "6s"},
          {"VO_VEK_DATA_SESSION_VORB_METADATA_FLUSH_MAX_COUNT", "10",
           "data.session_vorb_metadata_flush_max_count", "10"},
          {"VO_VEK_SESSION_VORB_METADATA_FLUSH_MAX_COUNT", "11",
           "data.session_vorb_metadata_flush_max_count", "11"},
          {"VO_VEK_DATA_DEFAULT_CAS_ENDPOINT", "https://cas.example", "data.default_cas_endpoint",
           "\"https://cas.example\""},
          {"VO_VEK_DATA_AGGREGATE_PROGRESS", "0", "data.aggregate_progress", "false"},
          {"VO_VEK_DATA_DEFAULT_PREFIX", "models", "data.default_prefix", "\"models\""},
          {"VO_VEK_DATA_STAGING_SUBDIR", "stage", "data.staging_subdir", "\"stage\""},
      },
      "data", assemble_from);
}

// The assembled environment has an unknown memory size, so the buffer fields would otherwise hold
// their fixed values; the rows show that a text from the user replaces these as well. "n" is
// accepted for false, and "2" for the half-life prints as "2.0".
TEST(ConfigGroupVariables, Reconstruction) {
  check_overrides(
      {
          {"VO_VEK_RECONSTRUCTION_MIN_RECONSTRUCTION_FETCH_SIZE", "128mb",
           "reconstruction.min_reconstruction_fetch_size", "128MB"},
          {"VO_VEK_RECONSTRUCTION_MAX_RECONSTRUCTION_FETCH_SIZE", "4gb",
           "reconstruction.max_reconstruction_fetch_size", "4GB"},
          {"VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_SIZE", "1gb",
           "reconstruction.download_buffer_size", "1GB"},
          {"VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_PERFILE_SIZE", "100mb",
           "reconstruction.download_buffer_perfile_size", "100MB"},
          {"VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_LIMIT", "10gb",
           "reconstruction.download_buffer_limit", "10GB"},
          {"VO_VEK_RECONSTRUCTION_COMPLETION_RATE_ESTIMATOR_HALF_LIFE", "2",
           "reconstruction.completion_rate_estimator_half_life", "2.0"},
          {"VO_VEK_RECONSTRUCTION_TARGET_BLOCK_COMPLETION_TIME", "10m",
           "reconstruction.target_block_completion_time", "600s"},
          {"VO_VEK_RECONSTRUCTION_MIN_PREFETCH_BUFFER", "500mb",
           "reconstruction.min_prefetch_buffer", "500MB"},
          {"VO_VEK_RECONSTRUCTION_USE_VECTORED_WRITE", "n", "reconstruction.use_vectored_write",
           "false"},
      },
      "reconstruction", assemble_from);
}

// The same empty text gives two results: dest is optional and becomes None, while prefix is a
// plain string and becomes empty. Days and weeks are accepted as units and print in seconds: "2d"
// is 2 * 86400 = 172800s and "1w" is 7 * 86400 = 604800s.
TEST(ConfigGroupVariables, LogAndTelemetry) {
  check_overrides(
      {
          {"VO_VEK_LOG_DEST", "/var/log/vek", "log.dest", "Some(\"/var/log/vek\")"},
          {"VO_VEK_LOG_DEST", "", "log.dest", "None"},
          {"VO_VEK_LOG_FORMAT", "json", "log.format", "Some(\"json\")"},
          {"VO_VEK_LOG_PREFIX", "", "log.prefix", "\"\""},
          {"VO_VEK_LOG_DIR_DISABLE_CLEANUP", "TRUE", "log.dir_disable_cleanup", "true"},
          {"VO_VEK_LOG_DIR_MAX_SIZE", "1gb", "log.dir_max_size", "1GB"},
          {"VO_VEK_LOG_DIR_MIN_DELETION_AGE", "2d", "log.dir_min_deletion_age", "172800s"},
          {"VO_VEK_LOG_DIR_MAX_RETENTION_AGE", "1w", "log.dir_max_retention_age", "604800s"},
      },
      "log", assemble_from);
  // Durations below one second keep their own unit, so "500ms" prints as it was given, while "2m"
  // prints as 120s.
  check_overrides(
      {
          {"VO_VEK_TELEMETRY_ENABLED", "false", "telemetry.enabled", "false"},
          {"VO_VEK_TELEMETRY_HEARTBEAT_AFTER", "1m", "telemetry.heartbeat_after", "60s"},
          {"VO_VEK_TELEMETRY_HEARTBEAT_INTERVAL", "2m", "telemetry.heartbeat_interval", "120s"},
          {"VO_VEK_TELEMETRY_REQUEST_TIMEOUT", "1s", "telemetry.request_timeout", "1s"},
          {"VO_VEK_TELEMETRY_FINAL_FLUSH_TIMEOUT", "500ms", "telemetry.final_flush_timeout",
           "500ms"},
          {"VO_VEK_TELEMETRY_MAX_IN_FLIGHT", "8", "telemetry.max_in_flight", "8"},
      },
      "telemetry", assemble_from);
}

// A bad text keeps the value the field had (default or high-performance value)
// and warns, naming the text and the field.
TEST_F(ConfigGroupsTest, BadValuesKeepTheDefaultWithAWarning) {
  // Each text is close to something valid. "5mb" is refused by a field that takes a plain number,
  // "250" and "5" lack the unit a duration needs, and " 3" shows that blanks around a number are
  // not trimmed. 4294967296 is one past the 32-bit range and must be refused, not wrapped round to
  // 0; "-1" is refused by an unsigned count. For an optional field the value kept is None.
  const std::vector<Override> rows = {
      {"VO_VEK_CHUNK_CACHE_SIZE_BYTES", "5mb", "chunk_cache.size_bytes", "10000000000"},
      {"VO_VEK_SYSTEM_MONITOR_SAMPLE_INTERVAL", "250", "system_monitor.sample_interval", "5s"},
      {"VO_VEK_CLIENT_RETRY_BASE_DELAY", "5", "client.retry_base_delay", "3s"},
      {"VO_VEK_CLIENT_RETRY_MAX_ATTEMPTS", " 3", "client.retry_max_attempts", "5"},
      {"VO_VEK_CLIENT_ENABLE_MULTIRANGE_FETCHING", "maybe", "client.enable_multirange_fetching",
       "false"},
      {"VO_VEK_CLIENT_RECONSTRUCTION_API_VERSION", "two", "client.reconstruction_api_version",
       "None"},
      {"VO_VEK_DATA_PROGRESS_UPDATE_SPEED_MIN_OBSERVATIONS", "4294967296",
       "data.progress_update_speed_min_observations", "4"},
      {"VO_VEK_DATA_PROGRESS_UPDATE_INTERVAL", "1000", "data.progress_update_interval", "200ms"},
      {"VO_VEK_SHARD_CACHE_SIZE_LIMIT", "big", "shard.cache_size_limit", "16GB"},
      {"VO_VEK_DEDUPLICATION_MIN_N_CHUNKS_PER_RANGE", "ten", "deduplication.min_n_chunks_per_range",
       "8.0"},
      {"VO_VEK_TELEMETRY_ENABLED", "sure", "telemetry.enabled", "true"},
      {"VO_VEK_TELEMETRY_REQUEST_TIMEOUT", "5", "telemetry.request_timeout", "5s"},
      {"VO_VEK_VORB_SIMULATION_MAX_CHUNKS", "-1", "vorb.simulation_max_chunks", "None"},
  };
  for (const Override& row : rows) {
    // Built for the row alone, without a home or working directory, since no text here is a path.
    // The env_ of the fixture is left out, so one bad value cannot add a warning to the next row.
    MapEnv env;
    env.set(row.variable, row.text);
    // The warnings are compared as a whole list below, so a line left from the row before would
    // make this one fail.
    capture_.clear();
    VekConfig config = assemble_from(env);
    std::string field = row.path.substr(row.path.find('.') + 1);
    EXPECT_EQ(field_debug(config, row.path), row.expected) << row.variable;
    // Exactly one warning is allowed, so a bad text may neither be reported twice nor disturb
    // another field. The message quotes the text as it was given and names the field without its
    // group.
    EXPECT_THAT(capture_.texts(spdlog::level::warn),
                ::testing::ElementsAre("Configuration value " + row.text + " for " + field +
                                       " cannot be parsed into correct type; reverting to "
                                       "default."))
        << row.variable;
    // The value that was kept is logged at info level together with the reason. A default that
    // nobody tried to change goes to debug level only.
    EXPECT_THAT(capture_.texts(spdlog::level::info),
                ::testing::Contains("Config: " + field + " = " + row.expected +
                                    " (default due to parse error)"))
        << row.variable;
  }
}

// "zstd" is a perfectly good string, so it passes parsing and fails the later check against the
// list of choices. That is why the message differs from the one for unparsable texts and puts the
// value in quotes.
TEST_F(ConfigGroupsTest, AnInvalidPolicyNamesTheChoicesAndKeepsAuto) {
  env_.set("VO_VEK_VORB_COMPRESSION_POLICY", "zstd");
  VekConfig config = assemble();
  EXPECT_EQ(config.vorb.compression_policy.value(), "auto");
  // The empty string is among the valid choices, which matches the row in the Vorb table where an
  // empty policy is accepted without a warning.
  EXPECT_THAT(capture_.texts(spdlog::level::warn),
              ::testing::ElementsAre(
                  "Configuration value \"zstd\" for compression_policy is not valid. Valid values "
                  "are: [\"\", \"auto\", \"none\", \"lz4\", \"bg4-lz4\"]. Reverting to default "
                  "\"auto\"."));
}

// Two rules are set against each other: a field's main name beats its aliases, and among the
// aliases the one listed first for the field wins, whatever order they were set in.
TEST_F(ConfigGroupsTest, ThePrimaryWinsAndAliasesGoInTableOrder) {
  // Three conflicts are set up in one environment. The block size has its main name and an alias,
  // the table size has two aliases and no main name, and the fixed download concurrency competes
  // with the main name of just one of the three fields it covers.
  env_.set("VO_VEK_CLIENT_UPLOAD_REPORTING_BLOCK_SIZE", "1000")
      .set("VO_VEK_UPLOAD_REPORTING_BLOCK_SIZE", "2000")
      .set("VO_VEK_MDB_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE", "5")
      .set("VO_VEK_CHUNK_INDEX_TABLE_MAX_SIZE", "7")
      .set("VO_VEK_FIXED_DOWNLOAD_CONCURRENCY", "8")
      .set("VO_VEK_CLIENT_AC_MAX_DOWNLOAD_CONCURRENCY", "32");
  VekConfig config = assemble();
  EXPECT_EQ(config.client.upload_reporting_block_size, 1000u);
  EXPECT_EQ(config.shard.chunk_index_table_max_size, 5u);
  // Precedence is settled field by field: the maximum has a main name of its own and takes 32,
  // while the minimum and the initial value still take 8 from the shared alias.
  EXPECT_EQ(config.client.ac_max_download_concurrency, 32u);
  EXPECT_EQ(config.client.ac_min_download_concurrency, 8u);
  EXPECT_EQ(config.client.ac_initial_download_concurrency, 8u);
  EXPECT_EQ(config.client.ac_max_upload_concurrency, 64u) << "upload limits keep their defaults";

  // With the first alias gone, the second one, set all along, comes through. This shows that the 5
  // above came from the order of the aliases and not from the other name being ignored.
  env_.unset("VO_VEK_MDB_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE");
  EXPECT_EQ(assemble().shard.chunk_index_table_max_size, 7u);
}

// The search stops at the first name that is set, before its text is parsed. "x" therefore ends
// it, and the field falls back to its default of 67'108'864 and not to the 5 or 7 waiting under
// the aliases.
TEST_F(ConfigGroupsTest, AnUnparsablePrimaryHidesTheAliases) {
  env_.set("VO_VEK_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE", "x")
      .set("VO_VEK_MDB_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE", "5")
      .set("VO_VEK_CHUNK_INDEX_TABLE_MAX_SIZE", "7");
  EXPECT_EQ(assemble().shard.chunk_index_table_max_size, 67'108'864u);
}

// Unlike an unparsable text, bytes that are not UTF-8 do not end the search: the main name is
// treated as absent and the alias is read. 0xFF and 0xFE cannot occur anywhere in valid UTF-8.
TEST_F(ConfigGroupsTest, AValueThatIsNotUtf8CountsAsUnset) {
  env_.set("VO_VEK_DATA_LOCAL_CAS_SCHEME", "\xFF\xFE").set("VO_VEK_LOCAL_CAS_SCHEME", "alias://");
  EXPECT_EQ(assemble().data.local_cas_scheme, "alias://");
  // Once the alias is removed too, no usable name is left and the default stands.
  env_.unset("VO_VEK_LOCAL_CAS_SCHEME");
  EXPECT_EQ(assemble().data.local_cas_scheme, "local://");
}

TEST_F(ConfigGroupsTest, TheOrphanAliasIsNeverRead) {
  // Comparing full dumps and not one field means that an effect of these variables on any dumped
  // field would show.
  FieldDump before = dump_config(assemble());
  env_.set("VO_VEK_CURRENT_VERSION", "99").set("VO_VEK_DATA_CURRENT_VERSION", "99");
  EXPECT_EQ(dump_config(assemble()), before);
}

// The order in which fields are read is seen through the debug log, where a field left at its
// default writes one line. With nothing set, that log should match the dump line for line.
TEST_F(ConfigGroupsTest, FieldsReadTheEnvironmentInMemberAndDeclaredOrder) {
  VekConfig config = assemble();
  std::vector<std::string> expected;
  for (const auto& [path, value] : dump_config(config)) {
    expected.push_back("Config: " + path.substr(path.find('.') + 1) + " = " + value + " (default)");
  }
  // Equality of the whole list rules out missing, repeated and extra lines. It relies on a single
  // assemble() in this test, as a second one would log the fields again.
  EXPECT_EQ(capture_.texts(spdlog::level::debug), expected);

  // The expected lines above are built from the dump, so they only show that log and dump agree.
  // The order of the groups is therefore also compared with a fixed list.
  std::vector<std::string> groups;
  for (const auto& [path, value] : dump_config(config)) {
    std::string group = path.substr(0, path.find('.'));
    // Only a change of group adds an entry, so a group whose fields were split by another would
    // appear twice and fail the comparison. The test for empty() comes first because back() must
    // not be called on an empty vector.
    if (groups.empty() || groups.back() != group) groups.push_back(group);
  }
  // Moving a group within the configuration changes the order of reading and logging, and this
  // list has to move with it.
  EXPECT_THAT(groups, ::testing::ElementsAre("data", "shard", "deduplication", "chunk_cache",
                                             "client", "log", "reconstruction", "vorb", "session",
                                             "telemetry", "system_monitor"));
}

}  // namespace
}  // namespace vek::config
