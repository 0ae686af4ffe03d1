/*
 * Filters log records by level, formats them as single lines and hands them to a sink, and also
 * masks secrets meant for log output. A logger uses its own level and sink when it has them and
 * otherwise the process-wide ones, which are looked up on each call, so changing them affects
 * existing loggers too. The sinks do their own locking. The last part is a small URL parser that
 * finds the password in a URL and replaces it, working on positions in the original text.
 */
#include "platform/log/log.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <shared_mutex>

namespace vantri::log {

// The return after the switch covers a value cast from a number outside the enum.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Ignores case and surrounding space, so " warning " gives Warn. An unknown name gives nullopt and
// leaves the choice of a default to the caller.
std::optional<Level> ParseLevel(std::string_view name) {
  std::string n = text::ToUpper(text::TrimUnicodeSpace(name));
  if (n == "DEBUG") return Level::Debug;
  if (n == "INFO") return Level::Info;
  if (n == "WARN" || n == "WARNING") return Level::Warn;
  if (n == "ERROR") return Level::Error;
  return std::nullopt;
}

namespace {

// Decides whether text could be misread in a key=value line. Empty text is quoted so that the
// value stays visible. The final size check catches whatever Quote would escape: plain text grows
// by exactly the two quotation marks, anything escaped by more.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // Unsigned, because a signed char would make bytes of 0x80 and above negative, and they would
  // pass for control characters.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  // Quote also escapes invalid UTF-8; write such text quoted.
  return text::Quote(s).size() != s.size() + 2;
}

std::string TextForm(std::string_view s) { return NeedsQuotes(s) ? text::Quote(s) : std::string(s); }

}  // namespace

// std::visit picks the overload for the stored type. Only strings can be quoted, so the number 7
// and the text "7" print alike.
std::string FormatValue(const Value& value) {
  struct V {
    std::string operator()(const std::string& s) const { return TextForm(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return text::FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, value);
}

std::string FormatRecord(const Record& record) {
  std::string line = text::FormatRFC3339Fixed(record.time, 3);
  line += ' ';
  line += LevelName(record.level);
  line += ' ';
  // The message stays readable as it is unless it would break the line.
  bool control = false;
  for (unsigned char c : record.message) control = control || c < ' ' || c == 0x7f;
  line += control ? text::Quote(record.message) : record.message;
  // Keys get the same quoting as string values: key task with value a b is written as task="a b".
  for (const auto& a : record.attrs) {
    line += ' ';
    line += TextForm(a.key);
    line += '=';
    line += FormatValue(a.value);
  }
  return line;
}

namespace {

// Each record goes out as one write of its whole line, with no buffer of our
// own and no flush: the system keeps a line of up to PIPE_BUF bytes whole
// among concurrent writers, so those only share a lock; a longer line, which
// a pipe may take in pieces, waits until it writes alone.
class StderrSink final : public Sink {
 public:
  void Write(const Record& record) override {
    try {
      std::string line = FormatRecord(record);
      line += '\n';
      // The size includes the newline, so the limit applies to what is really written. Short lines
      // hold the lock together; a long one shuts them all out until it is finished.
      if (line.size() <= PIPE_BUF) {
        std::shared_lock lock(mu_);
        return WriteAll(line);
      }
      std::unique_lock lock(mu_);
      WriteAll(line);
    } catch (...) {
      // A failed log write is dropped.
    }
  }

 private:
  // write may take only part of the data, so the loop goes on with the rest. An interrupted call
  // is repeated; any other error, or a result of 0, drops what is left and so can't loop forever.
  static void WriteAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::shared_mutex mu_;
};

// mu guards sink, while level is atomic so that the check made on every log call needs no lock.
// stderr_sink must be declared before sink, whose initialiser copies it.
struct Global {
  std::mutex mu;
  std::shared_ptr<Sink> stderr_sink = std::make_shared<StderrSink>();
  std::shared_ptr<Sink> sink = stderr_sink;
  std::atomic<int> level{static_cast<int>(Level::Info)};
};

Global& G() {
  static Global* g = new Global();  // never destroyed: logging may run during exit
  return *g;
}

// Returns a copy of the pointer, so the write happens outside the lock and the sink stays alive
// even if SetSink replaces it meanwhile.
std::shared_ptr<Sink> CurrentSink() {
  auto& g = G();
  std::lock_guard lock(g.mu);
  return g.sink;
}

}  // namespace

// Each sink has its own lock, so long lines are kept apart only among writers that share one sink.
std::shared_ptr<Sink> NewStderrSink() { return std::make_shared<StderrSink>(); }

void MemorySink::Write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> MemorySink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Formats a copy taken by Records(). Don't lock mu_ here as well: Records() takes it itself, and a
// thread can't lock it twice.
std::vector<std::string> MemorySink::Lines() const {
  std::vector<std::string> out;
  for (const auto& r : Records()) out.push_back(FormatRecord(r));
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// The logger's own level wins over the global one. Levels are compared as numbers, so the order of
// the enum's values decides what is filtered.
bool Logger::Enabled(Level level) const {
  Level min = level_ ? *level_ : GetLevel();
  return static_cast<int>(level) >= static_cast<int>(min);
}

void Logger::Log(Level level, std::string_view message, Attrs attrs) const {
  if (!Enabled(level)) return;
  // A logger without a sink asks for the current one at each call, which is how SetSink and
  // ScopedSink reach loggers that already exist.
  auto sink = sink_ ? sink_ : CurrentSink();
  if (!sink) return;
  sink->Write(Record{text::Now(), level, std::string(message), std::move(attrs)});
}

void Logger::Log(const ctx::Context& c, Level level, std::string_view message, Attrs attrs) const {
  // Checked here too, so a filtered record doesn't cost a lookup of the trace id.
  if (!Enabled(level)) return;
  std::string trace = c.StringValue(ctx::kTraceID);
  // The trace id follows the caller's attributes and is left out when the context has none.
  if (!trace.empty()) attrs.emplace_back("trace_id", std::move(trace));
  Log(level, message, std::move(attrs));
}

const Logger& Default() {
  static const Logger logger;
  return logger;
}

void SetLevel(Level level) { G().level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(G().level.load()); }

// A null sink restores the stderr sink. The old sink is read and replaced under one lock, so two
// concurrent callers can't both be handed the same previous one.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  auto& g = G();
  std::lock_guard lock(g.mu);
  auto previous = g.sink;
  g.sink = sink ? std::move(sink) : g.stderr_sink;
  return previous;
}

// The initialisers save the old level before the body sets the new one. Both settings are
// process-wide, so other threads log to this sink as well while the object lives.
ScopedSink::ScopedSink(std::shared_ptr<Sink> sink, Level level)
    : previous_sink_(SetSink(std::move(sink))), previous_level_(GetLevel()) {
  SetLevel(level);
}

// Puts back what this object found, so nested scopes must end in reverse order of creation.
ScopedSink::~ScopedSink() {
  SetSink(previous_sink_);
  SetLevel(previous_level_);
}

// The mask has a fixed length and so doesn't show the secret's length; an empty result tells that
// none was set.
std::string Redacted(std::string_view secret) { return secret.empty() ? "" : "***"; }

// URL parsing follows the generic syntax (scheme, authority with user
// information, host and port, path, query, fragment) closely enough to tell
// a well-formed URL from a broken one and to find its password.
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each "%" needs two hex digits after it: "%41" passes, "%4" and "%zz" don't. The two digits are
// then skipped.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Lets "%" through without looking at what follows; the caller checks the escapes. "@" is allowed
// because the host is split off at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Expects the colon as part of the text: "", ":" and ":80" pass, "80" doesn't. The number's range
// is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// Bytes of 0x80 and above pass, so host names in UTF-8 are accepted.
bool ValidHostChars(std::string_view host) {
  for (unsigned char c : host) {
    if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) continue;
    switch (c) {
      case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"': case '%':
        continue;
      default:
        return false;
    }
  }
  return ValidEscapes(host);
}

bool ValidHost(std::string_view host) {
  // An address in brackets contains colons itself, so its port is looked for after the last "]":
  // "[::1]:80" gives ":80". Otherwise the last colon starts the port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  return ValidHostChars(host);
}

// One text for all failures, with no part of the URL in it, so an error message can't carry the
// password of a malformed URL.
vantri::Error ParseError() { return NewError("invalid URL"); }

}  // namespace

// Returns the URL with its password replaced by "***", or unchanged when it has none. If
// expected_password is given, the URL must hold exactly that password or the call fails. The
// comparison is on the raw text, so "p%40" doesn't match "p@".
Result<std::string> MaskURLPassword(std::string_view url, std::optional<std::string_view> expected_password) {
  for (unsigned char c : url)
    if (c < ' ' || c == 0x7f) return Fail(ParseError());

  std::string_view rest = url;
  // The fragment is cut off first, because a ":" or "?" inside it has no meaning for the parts
  // before it.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return Fail(ParseError());
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  bool has_scheme = false;
  size_t scheme_end = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    // The first colon ends the scheme, and one at the very start is an error. Any other character
    // stops the search without a scheme, as the "/" does in "a/b:c".
    if (c == ':') {
      if (i == 0) return Fail(ParseError());
      has_scheme = true;
      scheme_end = i + 1;
    }
    break;
  }
  // Later cuts shorten rest only at its end, so this offset stays valid.
  size_t offset = scheme_end;  // position of `rest` inside url
  rest = rest.substr(scheme_end);

  // The query is kept raw and not checked.
  rest = rest.substr(0, rest.find('?'));

  // Without an expectation everything passes. Otherwise a missing password fails, even when the
  // expected one is empty.
  auto check_password = [&](std::optional<std::string_view> found) -> bool {
    if (!expected_password) return true;
    return found && *found == *expected_password;
  };

  if (rest.empty() || rest[0] != '/') {
    if (has_scheme) {
      // Opaque form such as "mailto:x": nothing to mask.
      if (!check_password(std::nullopt)) return Fail(ParseError());
      return std::string(url);
    }
    size_t slash = rest.find('/');
    // Without a scheme, a colon before the first "/" is refused: "1a:b" fails, "a/b:c" passes.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return Fail(ParseError());
  }

  std::optional<std::string_view> password;
  size_t pass_begin = 0, pass_end = 0;
  // Without a scheme, three slashes start a plain path; with one, they mean an empty host followed
  // by a path.
  if (rest.starts_with("//") && (has_scheme || !rest.starts_with("///"))) {
    std::string_view after = rest.substr(2);
    size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
    // The last "@" ends the user information, so a raw "@" in the password stays part of it:
    // "u:p@q@h" has host "h" and password "p@q".
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!ValidHost(host)) return Fail(ParseError());
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(ParseError());
      // The first colon ends the user name, so later ones belong to the password: "u:a:b" gives
      // "a:b".
      size_t colon = userinfo.find(':');
      if (!ValidEscapes(userinfo.substr(0, colon))) return Fail(ParseError());
      if (colon != std::string_view::npos) {
        password = userinfo.substr(colon + 1);
        if (!ValidEscapes(*password)) return Fail(ParseError());
        // Turns the position inside userinfo into one in url; the 2 stands for the slashes. With
        // scheme "db:", user "u" and password "pw", it begins at 3 + 2 + 1 + 1 = 7 and ends at 9.
        pass_begin = offset + 2 + colon + 1;
        pass_end = pass_begin + password->size();
      }
    }
    if (!ValidEscapes(path)) return Fail(ParseError());
  } else if (!ValidEscapes(rest)) {
    return Fail(ParseError());
  }

  if (!check_password(password)) return Fail(ParseError());
  // A colon with nothing after it is an empty password, not a missing one, and is masked too.
  if (!password) return std::string(url);
  // Cuts from the original url, so the query and fragment removed for parsing are kept as they
  // were.
  std::string out(url.substr(0, pass_begin));
  out += "***";
  out += url.substr(pass_end);
  return out;
}

}  // namespace vantri::log
