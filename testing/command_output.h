// Outside programs (sqlite3, python3, date) as independent readers in tests.
//
//   EXPECT_EQ(testing::CommandOutput("date -u -d 2021-01-01 +%G-W%V"), "2020-W53");
#pragma once

#include <cstdio>
#include <string>

namespace vantri::testing {

// What the shell command prints on standard output (standard error
// included when the command redirects it), without the last line feeds.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The text in single quotes for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace vantri::testing
