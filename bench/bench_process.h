// What the script-like benchmarks share: timed child processes, medians, and settling the
// page cache between runs. A failure throws BenchFailure, which each benchmark's main turns
// into its exit status after cleaning up.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench_support {

struct BenchFailure {
  std::string what;
};

[[noreturn]] void die(const std::string& what);

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs argv[0] (looked up in PATH) with `env` ("NAME=value") added to this process's
// environment, standard input from /dev/null, standard output to `out` and standard error
// to `err`; answers its wall time, peak resident memory and exit status (128 + signal).
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& out, const std::filesystem::path& err);

std::string read_text(const std::filesystem::path& path);

double median(std::vector<double> v);

// Writes back the dirty pages of earlier runs so that their write-back does not land in the
// next timed run.
void settle(const std::filesystem::path& dir);

}  // namespace bench_support
