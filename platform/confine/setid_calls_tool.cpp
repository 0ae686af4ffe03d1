// Makes one call that sets a file's mode, as a 64-bit program does
// (syscall) or as a 32-bit one does (int 0x80), and prints the error it got
// (0: none) and the mode of the file afterwards ("-": no file).
//
//   setid_calls_tool 32 chmod f 4700     ->  "1 700"
//   setid_calls_tool 32 getpid           ->  exits 0 where the kernel runs 32-bit calls
//
// The calls that change a mode (chmod, fchmod, fchmodat, fchmodat2) make
// the file first (mode 0700); the others (open, openat, creat, mkdir,
// mkdirat, mknod, mknodat) make it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__)
namespace {

// A 32-bit system call from this 64-bit process: its arguments are the low
// halves of the registers, so pointers must lie below 4 GiB.
long Int80(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret;
  asm volatile("int $0x80"
               : "=a"(ret)
               : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d)
               : "memory", "cc", "r8", "r9", "r10", "r11");
  return static_cast<int>(ret);
}

struct Call {
  const char* name;
  long nr32;  // the i386 number
  long nr64;
  enum Form { kPath, kFd, kAtPath, kAtPathFlags, kOpen, kOpenAt, kNode, kNodeAt } form;
  bool makes;  // makes the file (else changes the mode of one made before)
};

const Call kCalls[] = {
    {"chmod", 15, SYS_chmod, Call::kPath, false},
    {"fchmod", 94, SYS_fchmod, Call::kFd, false},
    {"fchmodat", 306, SYS_fchmodat, Call::kAtPath, false},
    {"fchmodat2", 452, 452, Call::kAtPathFlags, false},
    {"open", 5, SYS_open, Call::kOpen, true},
    {"openat", 295, SYS_openat, Call::kOpenAt, true},
    {"creat", 8, SYS_creat, Call::kPath, true},
    {"mkdir", 39, SYS_mkdir, Call::kPath, true},
    {"mkdirat", 296, SYS_mkdirat, Call::kAtPath, true},
    {"mknod", 14, SYS_mknod, Call::kNode, true},
    {"mknodat", 297, SYS_mknodat, Call::kNodeAt, true},
};

int Usage() {
  std::fputs("usage: setid_calls_tool 32|64 CALL PATH MODE | setid_calls_tool 32|64 getpid\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const bool compat = std::strcmp(argv[1], "32") == 0;
  auto call = [compat](long nr32, long nr64, long a, long b = 0, long c = 0, long d = 0) -> long {
    if (compat) {
      const long r = Int80(nr32, a, b, c, d);
      return r < 0 && r > -4096 ? -r : 0;
    }
    return ::syscall(nr64, a, b, c, d) < 0 ? errno : 0;
  };
  if (std::strcmp(argv[2], "getpid") == 0) return !compat || Int80(20) == ::getpid() ? 0 : 1;
  if (argc != 5) return Usage();
  const Call* c = nullptr;
  for (const Call& k : kCalls)
    if (std::strcmp(k.name, argv[2]) == 0) c = &k;
  if (!c) return Usage();
  const long mode = std::strtol(argv[4], nullptr, 8);

  // The path where a 32-bit call can name it.
  void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED || std::strlen(argv[3]) >= 4096) return 3;
  char* path = static_cast<char*>(low);
  std::strcpy(path, argv[3]);
  const long p = reinterpret_cast<long>(path);

  if (!c->makes) {
    const int fd = ::open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0700);
    if (fd < 0 || ::fchmod(fd, 0700) != 0) return 4;
    ::close(fd);
  }
  long err = 0;
  switch (c->form) {
    case Call::kPath:
      err = call(c->nr32, c->nr64, p, mode);
      break;
    case Call::kFd: {
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 4;
      err = call(c->nr32, c->nr64, fd, mode);
      ::close(fd);
      break;
    }
    case Call::kAtPath:
      err = call(c->nr32, c->nr64, AT_FDCWD, p, mode);
      break;
    case Call::kAtPathFlags:
      err = call(c->nr32, c->nr64, AT_FDCWD, p, mode, 0);
      break;
    case Call::kOpen:
      err = call(c->nr32, c->nr64, p, O_CREAT | O_WRONLY | O_EXCL, mode);
      break;
    case Call::kOpenAt:
      err = call(c->nr32, c->nr64, AT_FDCWD, p, O_CREAT | O_WRONLY | O_EXCL, mode);
      break;
    case Call::kNode:
      err = call(c->nr32, c->nr64, p, S_IFREG | mode, 0);
      break;
    case Call::kNodeAt:
      err = call(c->nr32, c->nr64, AT_FDCWD, p, S_IFREG | mode, 0);
      break;
  }
  struct stat st{};
  if (::lstat(path, &st) != 0) {
    std::printf("%ld -\n", err);
  } else {
    std::printf("%ld %o\n", err, static_cast<unsigned>(st.st_mode & 07777));
  }
  return 0;
}

#else
// The calls above are those of x86-64 and its 32-bit programs only.
int main() { return 2; }
#endif
