#include "support/child_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/process.h"

extern char** environ;

namespace test_support {

namespace {

std::string system_error(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The test's environment with `overrides` laid over it.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : overrides) {
    std::erase_if(env, [&](const std::string& have) { return name_of(have) == name_of(entry); });
    env.push_back(entry);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{.code = -1, .signal = WTERMSIG(raw)};
  return ExitStatus{.code = WEXITSTATUS(raw), .signal = 0};
}

// Three pipes, released together unless handed over.
struct Pipes {
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  ~Pipes() {
    for (auto& pair : fds) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  if (s.signal != 0) return os << "killed by signal " << s.signal;
  return os << "exit code " << s.code;
}

common::Result<ChildProcess, std::string> ChildProcess::spawn(const ChildSpec& spec) {
  common::ignore_sigpipe();

  Pipes pipes;
  for (int i = 0; i < 3; ++i) {
    if (i == 0 && spec.stdin_is_terminal) {
      // fds[0] = {slave (the child's end), master (ours)}, like a pipe's {read, write}.
      int master = -1, slave = -1;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return common::err(system_error("openpty", errno));
      }
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
      pipes.fds[0][0] = slave;
      pipes.fds[0][1] = master;
      continue;
    }
    if (::pipe2(pipes.fds[i], O_CLOEXEC) != 0) return common::err(system_error("pipe2", errno));
  }
  // Child ends: the read end of stdin's pipe, the write ends of the others.
  const int child_ends[3] = {pipes.fds[0][0], pipes.fds[1][1], pipes.fds[2][1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    posix_spawn_file_actions_adddup2(&actions, child_ends[target], target);
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with the default action of the signals a test sends it
  // or that its writes may raise, whatever this process ignores: a test binary
  // started in the background by a script (`binary &`) ignores SIGINT and
  // SIGQUIT, and a program that inherited that would never see its Ctrl-C.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings{spec.path};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return common::err(system_error(("spawn " + spec.path).c_str(), rc));

  ChildProcess child;
  child.pid_ = pid;
  std::swap(child.stdin_fd_, pipes.fds[0][1]);
  std::swap(child.stdout_fd_, pipes.fds[1][0]);
  std::swap(child.stderr_fd_, pipes.fds[2][0]);
  for (int fd : {child.stdin_fd_, child.stdout_fd_, child.stderr_fd_}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // The child cannot be reaped by anyone but us yet, so the pid still names it.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ < 0) return common::err(system_error("pidfd_open", errno));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::move(other.status_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
  close_stdin();
  close_stdout();
  close_stderr();
  close_fd(pidfd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

std::optional<ExitStatus> ChildProcess::try_reap() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = decode_status(raw);
    close_fd(pidfd_);
  }
  return status_;
}

ExitStatus ChildProcess::kill() {
  if (try_reap()) return *status_;
  // The group first, so nothing the child started outlives the test; then the
  // child itself, in case it left its group.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  status_ = got == pid_ ? decode_status(raw) : ExitStatus{.code = -1, .signal = SIGKILL};
  close_fd(pidfd_);
  return *status_;
}

}  // namespace test_support
