#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {

namespace {

std::atomic<uid_t> command_uid{65534};
std::atomic<gid_t> command_gid{65534};

}  // namespace

// Gives up every capability for good, in two halves around a change of
// user: the bounding set while the process may still change it, then what
// it holds. A command run by root can still neither load a module, reboot,
// make device nodes nor change the network.
void DropBoundingSet() {
  for (int cap = 0; cap < 64; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}
bool DropCapabilities() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// The user and groups of the command, for good; raw system calls, as the
// C library's would look for threads the child does not have.
bool BecomeUser(uid_t uid, gid_t gid) {
  // -1 would leave the ids as they are.
  if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) return false;
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

}  // namespace detail

using namespace detail;

void SetCommandUser(User user) {
  command_uid = user.Uid;
  command_gid = user.Gid;
}
User CommandUser() { return {command_uid.load(), command_gid.load()}; }
bool DropsToCommandUser() { return ::geteuid() == 0 && command_uid.load() != 0; }

}  // namespace vantri::confine
