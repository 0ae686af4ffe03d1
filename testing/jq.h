// jq as an independent reader of JSON documents in tests.
//
//   EXPECT_EQ(testing::Jq(".header.template", card), "\"blue\"");
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace vantri::testing {

// What `jq -S -c FILTER` prints for the document (its error text when it
// cannot read it), without the last line feed.
inline std::string Jq(const std::string& filter, const std::string& doc) {
  char path[] = "/tmp/vantri_jq_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "<no temp file>";
  ::close(fd);
  std::ofstream(path) << doc;
  std::string quoted = "'";
  for (char c : filter) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string cmd = "jq -S -c " + quoted + " " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vantri::testing
