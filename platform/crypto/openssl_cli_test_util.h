// Running the openssl command from tests: a temp folder for its files and
// the command's exit status and output. Tests call VT_REQUIRE_OPENSSL()
// first; without the command they are skipped, or fail under CI.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "testing/testdb.h"

namespace vantri::crypto::testutil {

inline bool HaveOpenSSL() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

#define VT_REQUIRE_OPENSSL()                                                         \
  do {                                                                               \
    if (!::vantri::crypto::testutil::HaveOpenSSL()) {                                \
      if (::vantri::testing::InCI()) FAIL() << "the openssl command is not installed"; \
      GTEST_SKIP() << "the openssl command is not installed; interoperability not checked"; \
    }                                                                                \
  } while (0)

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-crypto-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes the file and answers its path.
  std::string Write(std::string_view name, std::span<const std::uint8_t> data) const {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }
  std::string Write(std::string_view name, std::string_view data) const {
    return Write(name, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs `openssl <args>` through the shell; args must be quoted by the caller.
inline CommandResult OpenSSL(const std::string& args) {
  CommandResult r;
  std::FILE* p = popen(("openssl " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace vantri::crypto::testutil
