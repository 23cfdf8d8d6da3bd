#pragma once

#include <map>
#include <string>

// Shell snippets that name processes the way the host does, for scripts run
// as the CLI. A run may have a PID namespace of its own, where $$, $! and
// $PPID are the namespace's ids, which mean nothing to a test; /proc is the
// host's, and `read`, a builtin, opens /proc/self in the shell itself. Each
// is an environment variable, run with eval, so that nested shells have them
// too:
//   eval "$SELF"   sets $self to the shell's id
//   eval "$KID"    sets $kid to the id of the shell's only child (one just
//                  started with &)
//   eval "$ABOVE"  after SELF, in the CLI's own shell: sets $above to the ids
//                  of the run's processes above it (its parent first: the
//                  namespace's first process and the launcher, or the
//                  launcher alone), and $suite to the one above those
namespace fdi::test_support {

inline void add_host_ids(std::map<std::string, std::string>& environment) {
  environment["SELF"] = "read -r self _ </proc/self/stat";
  environment["KID"] = "read -r kid_of _ </proc/self/stat; read -r kid _ </proc/$kid_of/task/$kid_of/children";
  // NSpid lists one id a level: two in a namespace of the run's own.
  environment["ABOVE"] =
      "levels_=1; [ \"$(sed -n 's/^NSpid://p' /proc/self/status | wc -w)\" -gt 1 ] && levels_=2; "
      "above=; at_=$self; i_=0; while [ $i_ -lt $levels_ ]; do read -r _ _ _ at_ _ </proc/$at_/stat; "
      "above=\"$above $at_\"; i_=$((i_ + 1)); done; read -r _ _ _ suite _ </proc/$at_/stat";
}

}  // namespace fdi::test_support
