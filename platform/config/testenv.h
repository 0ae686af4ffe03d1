// Test helpers: a temporary directory and an environment that is restored
// after each test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/config/fields.h"
#include "platform/config/reader.h"

namespace vantri::config::testing {

// Owns a fresh directory for the lifetime of the object and removes it with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantri-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = (std::filesystem::path(path_) / name).string();
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Unsets every variable the configuration reads while alive, and puts the
// previous values back afterwards, also of variables set through Set.
class EnvGuard {
 public:
  EnvGuard() {
    Config scratch;
    // The scratch Config serves only to list the field keys; its values are not used.
    detail::VisitFields(scratch, [&](std::string_view key, auto&, const auto&) { Unset(Reader::EnvName(key)); });
    // Further names that are cleared explicitly, in addition to those derived from field keys.
    for (const char* name :
         {"OAG_SERVICE_TOKEN", "DORVANE_BASE_URL", "DORVANE_SERVICE_TOKEN", "BRENNIC_API_BASE_URL",
          "BRENNIC_API_SERVICE_TOKEN", "OSTREL_API_BASE_URL", "OSTREL_API_SERVICE_TOKEN", "FEISHU_APP_ID",
          "FEISHU_APP_SECRET", "FEISHU_ENABLED", "FEISHU_DOMAIN", "FEISHU_PROGRESS_STYLE", "FEISHU_DEFAULT_CHANNEL",
          "FEISHU_ALLOW_FROM", "FEISHU_ALLOW_CHAT", "EMAIL_ENABLED", "EMAIL_SERVER", "EMAIL_PORT", "EMAIL_USERNAME",
          "EMAIL_PASSWORD", "EMAIL_FROM", "EMAIL_FROM_NAME", "EMAIL_STARTTLS", "EMAIL_SSL", "SECRET_KEY"})
      Unset(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Only the first call for a name saves anything. Setting a variable to "a" and then "b" must
  // restore the value from before the guard, not "a".
  void Remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    // An unset variable is saved as nullopt, apart from an empty one, so the destructor knows
    // whether to unset or set it.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantri::config::testing
