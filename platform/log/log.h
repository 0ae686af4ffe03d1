// Structured logging: a message with key/value attributes, one line per
// record, through a process-wide logger.
//
//   log::Info("Final DATABASE_URL configured", {{"url", masked}});
//   log::Warn(c, "provider skipped", {{"provider", name}});  // adds trace_id
//
// Line format:
//   2026-12-21T01:02:03.456Z INFO message key=value key2="quoted value"
// A value is written bare unless it is empty or holds a blank, '"', '=' or
// a control character; then it is quoted as by text::Quote.
//
// Secret values never go into an attribute: use Redacted() for a secret and
// MaskURLPassword() for a URL that may carry one.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/text/text.h"

namespace vantri::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// Reads a level name in any case; "WARNING" is taken for WARN.
std::optional<Level> ParseLevel(std::string_view name);

// An attribute value: text, integer, decimal or truth value.
using Value = std::variant<std::string, std::int64_t, double, bool>;

struct Attr {
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}

  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

struct Record {
  Time time;
  Level level = Level::Info;
  std::string message;
  Attrs attrs;
};

// The one-line text of a record (without a line end).
std::string FormatRecord(const Record& record);
// The text of one attribute value as FormatRecord writes it.
std::string FormatValue(const Value& value);

// Where records go. Write may be called from any thread at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record) = 0;
};

// Writes each record as one line to standard error (through spdlog).
std::shared_ptr<Sink> NewStderrSink();

// Keeps records in memory, for tests.
class MemorySink final : public Sink {
 public:
  void Write(const Record& record) override;
  std::vector<Record> Records() const;
  // The formatted lines of the records kept so far.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// A handle that writes to a sink at a minimum level. A default-constructed
// Logger writes to the process-wide sink at the process-wide level, both
// read at each call.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Sink> sink, Level level = Level::Debug)
      : sink_(std::move(sink)), level_(level) {}

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view message, Attrs attrs = {}) const;
  // As Log, with a trace_id attribute when the context carries ctx::kTraceID.
  void Log(const ctx::Context& c, Level level, std::string_view message, Attrs attrs = {}) const;

  void Debug(std::string_view m, Attrs a = {}) const { Log(Level::Debug, m, std::move(a)); }
  void Info(std::string_view m, Attrs a = {}) const { Log(Level::Info, m, std::move(a)); }
  void Warn(std::string_view m, Attrs a = {}) const { Log(Level::Warn, m, std::move(a)); }
  void Error(std::string_view m, Attrs a = {}) const { Log(Level::Error, m, std::move(a)); }
  void Debug(const ctx::Context& c, std::string_view m, Attrs a = {}) const { Log(c, Level::Debug, m, std::move(a)); }
  void Info(const ctx::Context& c, std::string_view m, Attrs a = {}) const { Log(c, Level::Info, m, std::move(a)); }
  void Warn(const ctx::Context& c, std::string_view m, Attrs a = {}) const { Log(c, Level::Warn, m, std::move(a)); }
  void Error(const ctx::Context& c, std::string_view m, Attrs a = {}) const { Log(c, Level::Error, m, std::move(a)); }

 private:
  std::shared_ptr<Sink> sink_;
  std::optional<Level> level_;
};

// The process-wide logger (standard error, level INFO until set).
const Logger& Default();
void SetLevel(Level level);
Level GetLevel();
// Replaces the process-wide sink and returns the previous one; a null sink
// restores standard error.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

// Sets the process-wide sink and level for a scope and restores both after.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink, Level level = Level::Debug);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_sink_;
  Level previous_level_;
};

inline void Debug(std::string_view m, Attrs a = {}) { Default().Debug(m, std::move(a)); }
inline void Info(std::string_view m, Attrs a = {}) { Default().Info(m, std::move(a)); }
inline void Warn(std::string_view m, Attrs a = {}) { Default().Warn(m, std::move(a)); }
inline void Error(std::string_view m, Attrs a = {}) { Default().Error(m, std::move(a)); }
inline void Debug(const ctx::Context& c, std::string_view m, Attrs a = {}) { Default().Debug(c, m, std::move(a)); }
inline void Info(const ctx::Context& c, std::string_view m, Attrs a = {}) { Default().Info(c, m, std::move(a)); }
inline void Warn(const ctx::Context& c, std::string_view m, Attrs a = {}) { Default().Warn(c, m, std::move(a)); }
inline void Error(const ctx::Context& c, std::string_view m, Attrs a = {}) { Default().Error(c, m, std::move(a)); }

// "***" for a non-empty secret, "" for an empty one: shows whether a secret
// is set without showing it.
std::string Redacted(std::string_view secret);

// The URL with the password of its user information replaced by "***" (the
// user name and everything else unchanged; a URL without a password comes
// back as it is), or an error when the text does not parse as a URL. When
// `expected_password` is given, the URL must carry exactly that raw text as
// its password, or it counts as not parsing: a password holding URL
// delimiters would otherwise end up in another part of the URL.
Result<std::string> MaskURLPassword(std::string_view url,
                                    std::optional<std::string_view> expected_password = std::nullopt);

}  // namespace vantri::log
