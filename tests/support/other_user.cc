/*
 * Turns a child's spec into one that setpriv runs under other ids. The constructor looks for
 * setpriv and then probes it through as_user itself, so a refused switch shows up as text in
 * unavailable_ before a test depends on it.
 */
#include "support/other_user.h"

#include <unistd.h>

#include <filesystem>

#include "support/child_run.h"

namespace test_support {

OtherUser::OtherUser(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
  if (::geteuid() != 0) {
    unavailable_ = "running programs as another user needs root; the test runs as uid " +
                   std::to_string(::geteuid());
    return;
  }
  for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv"}) {
    if (::access(candidate, X_OK) == 0) {
      setpriv_ = candidate;
      break;
    }
  }
  if (setpriv_.empty()) {
    unavailable_ = "no setpriv on this machine to run programs as another user";
    return;
  }
  const ChildRun probe = run_child(as_user(ChildSpec{.path = "/bin/true", .args = {}, .env = {}}));
  if (!probe.failure.empty() || !probe.status.exited_with(0)) {
    unavailable_ = "cannot run a program as uid " + std::to_string(uid_) + ": " +
                   (probe.failure.empty() ? probe.err : probe.failure);
  }
}

// Needs the setpriv_ the constructor found. With ids 65534, groups 100 and 200, and a spec of
// /bin/ls with argument -l, the result runs setpriv with --reuid=65534 --regid=65534
// --groups=100,200 -- /bin/ls -l.
ChildSpec OtherUser::as_user(ChildSpec spec, const std::vector<gid_t>& groups) const {
  std::vector<std::string> args = {"--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_)};
  if (groups.empty()) {
    args.push_back("--clear-groups");
  } else {
    std::string list;
    for (gid_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
    args.push_back("--groups=" + list);
  }
  // Ends setpriv's own options, so that a program argument such as -l reaches the program.
  args.push_back("--");
  args.push_back(spec.path);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.path = setpriv_;
  spec.args = std::move(args);
  return spec;
}

}  // namespace test_support
