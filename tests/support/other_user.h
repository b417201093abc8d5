// Programs run as another user of the machine than the test, for the tests of
// a cache that several users share: one user's files that another may read
// but not write, folders of a group both belong to.
//
// The other user is "nobody" (uid and gid 65534), or a user of ids the test
// chooses (for several users of one group), whose rights reach no further
// than what the test grants it. as_user wraps a ChildSpec in setpriv,
// which switches the real and effective ids and the supplementary groups,
// then runs the program: the child keeps its pid (setpriv replaces itself), so
// a kill reaches the program, and it inherits the test's umask and the ChildSpec's
// environment.
//
// Switching users needs the right to (root, or CAP_SETUID and CAP_SETGID)
// and setpriv; where either is missing, OtherUser::unavailable() says why,
// for the test to skip with that text.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace test_support {

class OtherUser {
 public:
  // Looks for setpriv and tries it once: running /bin/true as the user.
  // "nobody" by default; any other ids the test chooses need no account.
  OtherUser() : OtherUser(65534, 65534) {}
  OtherUser(uid_t uid, gid_t gid);

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Why programs cannot be run as the user; empty when they can.
  const std::string& unavailable() const { return unavailable_; }

  // `spec` run as the user, with `groups` as its supplementary groups (none
  // when empty). The program's path stays its argv[0] after setpriv's own
  // arguments.
  ChildSpec as_user(ChildSpec spec, const std::vector<gid_t>& groups = {}) const;

 private:
  uid_t uid_;
  gid_t gid_;
  std::string setpriv_;
  std::string unavailable_;
};

}  // namespace test_support
