// Whether a process's /proc/<pid>/environ can be read by another process of
// the same user that holds no capability: false for a process that made
// itself non-dumpable. Root's processes hold every capability, which no
// cap-less reader may read either way: the test first has the programs it
// starts run without capabilities (KeepChildrenWithoutCapabilities), so
// that only the dumpable flag decides.
//
//   ASSERT_TRUE(testing::KeepChildrenWithoutCapabilities());   // before starting them
//   EXPECT_FALSE(testing::EnvironReadableBySameUser(proc.Pid()));
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vantri::testing {

namespace environ_probe_detail {
inline bool DropAll() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}
}  // namespace environ_probe_detail

// The calling thread, and every program it starts from now on (root's
// included: no capabilities come back at exec), holds no capability.
inline bool KeepChildrenWithoutCapabilities() {
  if (::geteuid() == 0 && ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NO_SETUID_FIXUP, 0, 0, 0) != 0)
    return false;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  return environ_probe_detail::DropAll();
}

inline bool EnvironReadableBySameUser(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const pid_t child = ::fork();
  if (child == 0) {
    if (!environ_probe_detail::DropAll()) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    ::_exit(fd >= 0 && ::read(fd, &byte, 1) == 1 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vantri::testing
