// The process's local time zone set for the life of one object, then put
// back (TZ and tzset), for tests of code that reads the local calendar.
//
//   vantri::testing::LocalZone zone("Asia/Shanghai");
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vantri::testing {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    saved_ ? setenv("TZ", saved_->c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace vantri::testing
