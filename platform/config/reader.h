// The configuration reader: built-in defaults, one YAML file and the
// environment, looked up by lower-case dotted key ("server.port").
//
//   Reader r(dir);                 // reads <dir>/config.yaml
//   setDefaults(r);
//   if (auto st = r.ReadFile(); !st && !Is(st.error(), ErrConfigFileNotFound)) ...
//   auto cfg = Decode(r);
//
// A value comes from, in this order: the environment variable of the key
// (only for known keys, and only when non-empty), the file, the default.
// Known keys are those with a default or present in the file. File keys are
// matched without regard to case. Values are JSON: file scalars are texts,
// defaults keep their types.
//
// A Reader is not safe for concurrent use; callers that share one keep its
// calls apart.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::config {

// The cause of the error of ReadFile when the file does not exist.
inline const Error ErrConfigFileNotFound = NewError("config file not found");

class Reader {
 public:
  // The file read is <dir>/<name>.yaml.
  explicit Reader(std::string dir, std::string name = "config");

  const std::string& Dir() const { return dir_; }
  std::string FilePath() const;

  void SetDefault(std::string_view key, Json value);
  bool HasDefault(std::string_view key) const;

  // Reads and parses the file. On success its content replaces what was
  // read before; on failure the content last read successfully stays. A
  // missing file gives an error wrapping ErrConfigFileNotFound; an unreadable
  // file or invalid YAML an error with the reason.
  Status ReadFile();
  // Replaces the file content with the given YAML text (as ReadFile would).
  Status ReadText(std::string_view yaml);

  // True when the file holds the key (also with a null value).
  bool InFile(std::string_view key) const;
  bool IsKnown(std::string_view key) const { return HasDefault(key) || InFile(key); }

  // The value of the key, or none.
  std::optional<Json> Get(std::string_view key) const;

  // "security.secret_key" -> "SECURITY_SECRET_KEY".
  static std::string EnvName(std::string_view key);

 private:
  const Json* FindInFile(std::string_view key) const;

  std::string dir_;
  std::string name_;
  std::map<std::string, Json, std::less<>> defaults_;
  Json file_ = Json::object();
};

}  // namespace vantri::config
