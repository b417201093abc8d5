/*
 * Runs a child process to completion with its output sent to files, and measures its time and
 * memory. The other functions read such output back, take the median of samples and flush a file
 * system between runs. Failures to start or wait throw, whereas the child's own exit status is
 * returned for the caller to judge.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

namespace bench_support {

void die(const std::string& what) { throw BenchFailure{what}; }

Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& out, const std::filesystem::path& err) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : env) env_strings.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete, since growing it could move the strings.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    die("cannot start " + argv[0]);
  }
  int status = 0;
  struct rusage usage {};
  // Besides reaping the child, wait4 reports the resource usage of that child alone, so earlier
  // runs do not raise the peak. Interrupted waits are repeated.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait failed");
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  r.max_rss_kib = usage.ru_maxrss;
  // A child killed by signal 9 yields 137, as in a shell.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // The samples 4, 1, 3, 2 sort to 1, 2, 3, 4 and give (2 + 3) / 2 = 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void settle(const std::filesystem::path& dir) {
  // The descriptor only selects the file system; syncfs then flushes all of it, not just this
  // directory. If the directory cannot be opened, the flush is skipped silently.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

}  // namespace bench_support
