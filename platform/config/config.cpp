/*
 * Turns the settings layered in a Reader into one typed Config and completes it from the
 * environment. LoadConfig sets the order: register defaults, read the file, decode, apply fallback
 * variables, switch on services with full credentials, then refuse the built-in key. setDefaults
 * and Decode walk the same field list through detail::VisitFields, one visitor writing into the
 * reader and the other reading from it. The DecodeValue overloads convert by field type, and their
 * errors gain a prefix at each level on the way up. LoadDotEnv has to run before LoadConfig to
 * have an effect, because variables are looked up at load time.
 */
#include "platform/config/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/config/fields.h"
#include "platform/config/reader.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::config {

Json ToJson(const LLMProviderDetail& p) {
  return Json{{"name", p.Name}, {"weight", p.Weight}, {"cost", p.Cost}, {"quality", p.Quality}};
}

// Matches exactly, without trimming or case folding, so "tRUE" and " true" give nullopt. During
// decoding that is an error; in SetTruth it leaves the field as it was.
std::optional<bool> ParseTruth(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {

// ---- conversion of values to field types ----

Error Bad(std::string what) { return NewError(std::move(what)); }

// Names just the kind, so an error message can describe a wrong value without showing it.
const char* KindName(const Json& v) {
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a map";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a truth value";
  if (v.is_number()) return "a number";
  return "nothing";
}

// A decimal integer with an optional sign, the whole text.
std::optional<std::int64_t> ParseInt(std::string_view s) { return text::ParseInt(s); }

// std::from_chars takes no leading plus, so one is cut off first: "+0.5" reads as 0.5. "+-4" is
// refused here, as it would otherwise pass as -4.
std::optional<double> ParseDouble(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  double out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end pointer must reach the end of the text: "1.5x" stops at the x and is refused.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

// A scalar of another kind is written out as text, so an unquoted version 3 in the file becomes
// "3". Null gives the empty text; a list or a map fails.
Status DecodeValue(const Json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.dump();
  } else if (v.is_number_float()) {
    out = text::FormatFloat(v.get<double>());
  } else if (v.is_null()) {
    out.clear();
  } else {
    return Fail(Bad(std::string("expected a text, got ") + KindName(v)));
  }
  return {};
}

// A number from a JSON number, a truth value (1 or 0), null or the empty
// text (zero), or a text that `parse` reads.
template <class T, class FromNumber, class Parse>
Status DecodeScalar(const Json& v, T& out, const char* what, FromNumber from_number, Parse parse) {
  // The callback gets just the target, because each caller's lambda has already captured v.
  if (v.is_number()) return from_number(out);
  if (v.is_boolean()) {
    out = static_cast<T>(v.get<bool>() ? 1 : 0);
  } else if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
    out = T{};
  } else if (v.is_string()) {
    auto parsed = parse(v.get_ref<const std::string&>());
    // The message leaves the text out: a password placed under the wrong key must not end up in a
    // log.
    if (!parsed) return Fail(Bad(std::string("cannot read the text as ") + what));
    out = *parsed;
  } else {
    return Fail(Bad(std::string("expected ") + what + ", got " + KindName(v)));
  }
  return {};
}

// A fractional JSON number is cut toward zero, so 1.9 gives 1 and -1.9 gives -1. Texts take the
// ParseInt path instead.
Status DecodeValue(const Json& v, std::int64_t& out) {
  return DecodeScalar(v, out, "an integer", [&](std::int64_t& o) -> Status {
    if (v.is_number_float()) {
      double d = v.get<double>();
      // Casting a double outside the int64 range is undefined, so the bound sits just below 2^63,
      // about 9.223e18. NaN and the infinities are refused before it.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return Fail(Bad("integer out of range"));
      o = static_cast<std::int64_t>(d);
    } else if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      // Read as a signed number, 9223372036854775808 would turn negative.
      return Fail(Bad("integer out of range"));
    } else {
      o = v.get<std::int64_t>();
    }
    return {};
  }, ParseInt);
}

Status DecodeValue(const Json& v, double& out) {
  return DecodeScalar(v, out, "a decimal", [&](double& o) -> Status {
    o = v.get<double>();
    return {};
  }, ParseDouble);
}

// Any JSON number but zero is true, so the number 2 is true while the text "2" fails in
// ParseTruth.
Status DecodeValue(const Json& v, bool& out) {
  return DecodeScalar(v, out, "a truth value", [&](bool& o) -> Status {
    o = v.get<double>() != 0;
    return {};
  }, ParseTruth);
}

// An environment variable can deliver just one text, so a text is accepted here as a whole list.
// "[]" gives an empty list, but the empty text gives a list holding one empty text, as the split
// keeps empty parts.
Status DecodeValue(const Json& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A JSON array of texts first, else the text split at every ",".
    if (auto parsed = json::Parse(s); parsed && parsed->is_array()) {
      // One item that is no text sends the whole input to the comma split: "[1,2]" ends as "[1"
      // and "2]".
      bool all_text = true;
      for (const auto& item : *parsed) all_text = all_text && item.is_string();
      if (all_text) {
        for (const auto& item : *parsed) out.push_back(item.get<std::string>());
        return {};
      }
    }
    out = text::Split(s, ",");
    return {};
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      std::string s;
      // Items go through the text overload, so numbers and truth values are accepted and a nested
      // list fails.
      VT_CHECK(DecodeValue(item, s));
      out.push_back(std::move(s));
    }
    return {};
  }
  if (v.is_object()) return Fail(Bad("expected a list, got a map"));
  // A single value stands for a list of one.
  std::string s;
  VT_CHECK(DecodeValue(v, s));
  out.push_back(std::move(s));
  return {};
}

// Accepts a map or a text holding a JSON object, the form an environment variable can carry. Keys
// keep their case, unlike the member names of a provider record.
Status DecodeValue(const Json& v, std::map<std::string, std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  const Json* obj = &v;
  // Declared outside the branch because obj may point to it until the loop below is done.
  Json parsed;
  if (v.is_string()) {
    auto p = json::Parse(v.get_ref<const std::string&>());
    if (!p || !p->is_object()) return Fail(Bad("expected a map, got a text that is no JSON object"));
    parsed = std::move(*p);
    obj = &parsed;
  }
  if (!obj->is_object()) return Fail(Bad(std::string("expected a map, got ") + KindName(*obj)));
  for (const auto& [k, item] : obj->items()) {
    std::string s;
    VT_CHECK(DecodeValue(item, s));
    out[k] = std::move(s);
  }
  return {};
}

// Returns the first member whose name matches without regard to case, or null. The pointer reaches
// into obj and is valid only while obj lives unchanged.
const Json* MemberFold(const Json& obj, std::string_view key) {
  for (const auto& [k, v] : obj.items())
    if (text::EqualFold(k, key)) return &v;
  return nullptr;
}

// Members left out stay zero: {"name": "deepseek"} gives weight 0, cost 0 and quality 0, not the
// values of a built-in record of that name.
Status DecodeValue(const Json& v, LLMProviderDetail& out) {
  if (!v.is_object()) return Fail(Bad(std::string("expected a provider record, got ") + KindName(v)));
  out = {};
  auto field = [&](std::string_view key, auto& target) -> Status {
    const Json* m = MemberFold(v, key);
    if (!m) return {};
    // A bad weight is reported as "weight: " and the reason; DecodeVisitor later puts the full key
    // in front.
    if (auto st = DecodeValue(*m, target); !st) return Fail(Wrap(std::string(key) + ": ", st.error()));
    return {};
  };
  VT_CHECK(field("name", out.Name));
  VT_CHECK(field("weight", out.Weight));
  VT_CHECK(field("cost", out.Cost));
  VT_CHECK(field("quality", out.Quality));
  return {};
}

// Replaces the list as a whole, so configured records are not merged with the built-in ones.
Status DecodeValue(const Json& v, std::vector<LLMProviderDetail>& out) {
  out.clear();
  if (v.is_null()) return {};
  const Json* arr = &v;
  Json parsed;
  if (v.is_string()) {
    auto p = json::Parse(v.get_ref<const std::string&>());
    if (!p || !p->is_array()) return Fail(Bad("expected a list of records, got a text that is no JSON array"));
    parsed = std::move(*p);
    arr = &parsed;
  }
  if (!arr->is_array()) return Fail(Bad(std::string("expected a list of records, got ") + KindName(*arr)));
  for (const auto& item : *arr) {
    LLMProviderDetail p;
    VT_CHECK(DecodeValue(item, p));
    out.push_back(std::move(p));
  }
  return {};
}

// ---- defaults as JSON values ----

Json DefaultJson(const std::string& v) { return v; }
Json DefaultJson(std::int64_t v) { return v; }
Json DefaultJson(double v) { return v; }
Json DefaultJson(bool v) { return v; }
Json DefaultJson(const std::vector<std::string>& v) { return Json(v); }
// Starts from an object so that an empty map becomes {} and not null.
Json DefaultJson(const std::map<std::string, std::string>& v) {
  Json out = Json::object();
  for (const auto& [k, s] : v) out[k] = s;
  return out;
}
Json DefaultJson(const std::vector<LLMProviderDetail>& v) {
  Json out = Json::array();
  for (const auto& p : v) out.push_back(ToJson(p));
  return out;
}

// Writes a field's default into the reader. Fields marked detail::None match the first overload
// and register nothing, which also keeps their keys closed to environment overrides until the file
// names them.
struct DefaultsVisitor {
  Reader& reader;
  template <class T>
  void operator()(std::string_view, T&, detail::None) const {}
  template <class T, class D>
  void operator()(std::string_view key, T&, const D& def) const {
    // Converting to the field's type first selects the right DefaultJson overload. A bare string
    // literal would otherwise pick the bool one, since pointer to bool ranks above a conversion to
    // std::string.
    T typed(def);
    reader.SetDefault(key, DefaultJson(typed));
  }
};

// The walk cannot be stopped from here, so the first error is kept and later fields are skipped. A
// key without a value leaves its field as Config initialised it.
struct DecodeVisitor {
  const Reader& reader;
  Error err;
  template <class T, class D>
  void operator()(std::string_view key, T& field, const D&) {
    if (err) return;
    auto value = reader.Get(key);
    if (!value) return;
    if (auto st = DecodeValue(*value, field); !st)
      err = Wrap("decoding " + text::Quote(key) + ": ", st.error());
  }
};

// ---- environment ----

std::optional<std::string> EnvValue(const char* name) {
  // An empty variable reads as unset, so it neither blanks a field nor counts as a choice in
  // AutoEnable.
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  // Copied because a later setenv may invalidate the pointer from getenv.
  return std::string(v);
}

// The variable gives way to a value already decoded, the reverse of SetTruth.
void FillIfEmpty(std::string& field, const char* env) {
  if (!field.empty()) return;
  if (auto v = EnvValue(env)) field = *v;
}

// Overwrites the decoded value, because a false field cannot show whether it was set. Unreadable
// text changes nothing.
void SetTruth(bool& field, const char* env) {
  if (auto v = EnvValue(env))
    if (auto b = ParseTruth(*v)) field = *b;
}

// Reaches keys that the reader's own override skips for having no default and no entry in the
// file, such as email.enabled. It also serves names without the section prefix, such as
// OAG_SERVICE_TOKEN.
void ApplyEnvFallbacks(Config& c) {
  FillIfEmpty(c.Caldrin.OAG.ServiceToken, "OAG_SERVICE_TOKEN");
  FillIfEmpty(c.Dorvane.BaseURL, "DORVANE_BASE_URL");
  FillIfEmpty(c.Dorvane.ServiceToken, "DORVANE_SERVICE_TOKEN");
  FillIfEmpty(c.BrennicAPI.BaseURL, "BRENNIC_API_BASE_URL");
  FillIfEmpty(c.BrennicAPI.ServiceToken, "BRENNIC_API_SERVICE_TOKEN");
  FillIfEmpty(c.Ostrel.BaseURL, "OSTREL_API_BASE_URL");
  FillIfEmpty(c.Ostrel.ServiceToken, "OSTREL_API_SERVICE_TOKEN");

  auto& fs = c.Feishu;
  FillIfEmpty(fs.AppID, "FEISHU_APP_ID");
  FillIfEmpty(fs.AppSecret, "FEISHU_APP_SECRET");
  SetTruth(fs.Enabled, "FEISHU_ENABLED");
  FillIfEmpty(fs.Domain, "FEISHU_DOMAIN");
  FillIfEmpty(fs.ProgressStyle, "FEISHU_PROGRESS_STYLE");
  FillIfEmpty(fs.DefaultChannel, "FEISHU_DEFAULT_CHANNEL");
  FillIfEmpty(fs.AllowFrom, "FEISHU_ALLOW_FROM");
  FillIfEmpty(fs.AllowChat, "FEISHU_ALLOW_CHAT");

  auto& em = c.Email;
  SetTruth(em.Enabled, "EMAIL_ENABLED");
  FillIfEmpty(em.Server, "EMAIL_SERVER");
  // Zero means no port was decoded; text that is no integer leaves it at zero.
  if (em.Port == 0)
    if (auto v = EnvValue("EMAIL_PORT"))
      if (auto n = ParseInt(*v)) em.Port = *n;
  FillIfEmpty(em.Username, "EMAIL_USERNAME");
  FillIfEmpty(em.Password, "EMAIL_PASSWORD");
  FillIfEmpty(em.From, "EMAIL_FROM");
  FillIfEmpty(em.FromName, "EMAIL_FROM_NAME");
  SetTruth(em.StartTLS, "EMAIL_STARTTLS");
  SetTruth(em.SSL, "EMAIL_SSL");
}

// Has to follow ApplyEnvFallbacks, which may supply the credentials. The reader and the
// environment are asked because a plain false does not tell a choice from a default: "enabled:
// false" in the file or a non-empty EMAIL_ENABLED, even an unreadable one, keeps the service off.
void AutoEnable(Config& c, const Reader& reader) {
  auto& em = c.Email;
  if (!em.Enabled && !em.Server.empty() && !em.Username.empty() && !em.Password.empty() &&
      !reader.InFile("email.enabled") && !EnvValue("EMAIL_ENABLED"))
    em.Enabled = true;
  auto& fs = c.Feishu;
  if (!fs.Enabled && !fs.AppID.empty() && !fs.AppSecret.empty() && !reader.InFile("feishu.enabled") &&
      !EnvValue("FEISHU_ENABLED"))
    fs.Enabled = true;
}

}  // namespace

void setDefaults(Reader& reader) {
  // Supplies the field types for the walk; its values are not used.
  Config scratch;
  detail::VisitFields(scratch, DefaultsVisitor{reader});
}

Result<Config> Decode(const Reader& reader) {
  Config cfg;
  // Named rather than temporary because its err is read after the walk.
  DecodeVisitor v{reader, nullptr};
  detail::VisitFields(cfg, v);
  if (v.err) return Fail(Wrap("failed to unmarshal config: ", v.err));
  return cfg;
}

// Counts bytes after trimming, so 15 are weak and 16 pass. The built-in key has 17 and needs its
// own comparison. LoadConfig is less strict: it refuses just the built-in key, and an empty or
// short one loads.
bool WeakSecretKey(std::string_view key) {
  // Surrounding blanks add no strength.
  key = text::TrimSpace(key);
  return key.empty() || key == kDefaultSecretKey || key.size() < kMinSecretKeyBytes;
}

Result<Config> LoadConfig(const std::string& dir) {
  Reader reader(dir, "config");
  // Comes before decoding, since a registered default is what opens a key to its environment
  // variable when the file does not name it.
  setDefaults(reader);
  // Only a missing file is tolerated. Broken YAML, or a directory in the file's place, ends the
  // load.
  if (auto st = reader.ReadFile(); !st && !Is(st.error(), ErrConfigFileNotFound))
    return Fail(Wrap("failed to read config file: ", st.error()));
  VT_TRY(Config cfg, Decode(reader));
  ApplyEnvFallbacks(cfg);
  AutoEnable(cfg, reader);
  // Checked on the finished record, so it also catches the default left in place when neither the
  // file nor the environment gives a key.
  if (cfg.Security.SecretKey == kDefaultSecretKey)
    return Fail(NewError("CRITICAL ERROR: SECRET_KEY is set to the default weak value"));
  return cfg;
}

// The range is checked before the cast to int: "65535" passes, while "65536", "0" and "80x" give
// the fixed port.
int FallbackPort(std::string_view text, int fixed) {
  const auto port = text::ParseInt(text);
  return port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : fixed;
}

void WarnConfigNotLoaded(const log::Logger& logger, const std::string& dir, const Error& why) {
  std::error_code ec;
  // The reader is built just for its path rule; nothing is read. Normalising removes the dot that
  // a dir of "." would leave in the path.
  const std::filesystem::path file = std::filesystem::absolute(Reader(dir, "config").FilePath(), ec).lexically_normal();
  if (!ec && std::filesystem::exists(file, ec)) {
    logger.Warn("Failed to load config file, using defaults",
                {{"error", ErrorText(why)},
                 {"file", file.string()},
                 {"not_applied", "every setting of the file, server.port among them"}});
    return;
  }
  logger.Warn("Failed to load config file, using defaults", {{"error", ErrorText(why)}});
}

// Uses one file only; later candidates are not merged in.
Status LoadDotEnv(const std::vector<std::string>& candidates) {
  std::string chosen;
  for (const auto& c : candidates) {
    std::error_code ec;
    // The error code form does not throw, and a path that cannot be examined counts as absent, so
    // the search moves on.
    auto st = std::filesystem::status(c, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_directory(st)) {
      chosen = c;
      break;
    }
  }
  if (chosen.empty()) return Fail(NewError("no .env file found in candidates: " + text::FormatList(candidates)));

  std::ifstream in(chosen, std::ios::binary);
  if (!in) return Fail(NewError("open " + chosen + ": " + std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(NewError("read " + chosen + ": " + std::strerror(errno)));

  for (const auto& raw : text::Split(buf.str(), "\n")) {
    std::string_view line = text::TrimUnicodeSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    // Splits at the first sign, so "URL=a?b=c" gives the key URL and the value "a?b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::TrimUnicodeSpace(line.substr(0, eq)));
    // Quotes of either kind are then stripped from both ends, paired or not. A "#" after the value
    // is no comment here: "A=b # c" stores "b # c".
    std::string_view value = text::TrimUnicodeSpace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (key.empty() || value.empty()) continue;
    // Looked up anew for each line, so of two lines with the same key the first wins: once set, it
    // is no longer empty.
    const char* current = std::getenv(key.c_str());
    if (current && *current) continue;
    ::setenv(key.c_str(), std::string(value).c_str(), 1);  // a failure is ignored
  }
  return {};
}

// The type is compared in lower case, so "SQLite" and "sqlite" are alike, but "postgres" is no
// alias and gives the empty text. An explicit DatabaseURL returns before anything is logged.
std::string DatabaseConfig::GetDatabaseURL() const {
  if (!DatabaseURL.empty()) return DatabaseURL;
  std::string type = text::ToLower(Type);
  std::string url;
  // Stays empty unless a URL with a password is built, which tells the masking that there is none
  // to hide.
  std::optional<std::string_view> password;
  if (type == "sqlite") {
    url = "./quendel_dev.db";
  } else if (type == "postgresql") {
    url = "postgresql://" + User + ":" + Password + "@" + Host + ":" + std::to_string(Port) + "/" + DBName +
          "?sslmode=disable";
    password = Password;
  }
  // When masking fails, the URL is kept out of the log entirely, as it may hold the password; the
  // caller still gets it.
  if (auto masked = log::MaskURLPassword(url, password))
    log::Info("Final DATABASE_URL configured", {{"url", *masked}});
  else
    log::Error("Failed to parse database URL for logging");
  return url;
}

}  // namespace vantri::config
