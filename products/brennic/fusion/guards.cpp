// The guards every read of a source passes, and the text form of values.
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::fusion {

namespace fs = std::filesystem;

namespace {

// An unset variable and a blank one both give an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(text::TrimSpace(v)) : std::string();
}

// The path made absolute with every link of its existing part resolved.
Result<fs::path> resolved(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) return Fail(NewError(ec.message()));
  // weakly_canonical accepts a path whose last parts do not exist, so a missing file can still be
  // compared with the directories. The error_code overloads report failures without throwing.
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) return Fail(NewError(ec.message()));
  return real.lexically_normal();
}

// Compares whole path components, not text: "/data/in2" against "/data/in" gives "../in2" and is
// outside. The directory itself gives "." and counts as inside. An empty result means the two
// paths cannot be related.
bool inside(const fs::path& file, const fs::path& dir) {
  const fs::path rel = file.lexically_relative(dir);
  if (rel.empty()) return false;
  const std::string r = rel.generic_string();
  return r != ".." && !r.starts_with("../");
}

}  // namespace

Status CheckImportDir(std::string_view path) {
  std::string list = env("BRENNIC_IMPORT_DIRS");
  if (list.empty()) list = std::string(kDefaultImportDir);
  std::vector<fs::path> dirs;
  for (const auto& part : text::Split(list, ":")) {
    const std::string_view entry = text::TrimSpace(part);
    if (entry.empty()) continue;
    auto dir = resolved(entry);
    // An entry that cannot be resolved is kept as written and does not fail the check for the
    // other entries.
    dirs.push_back(dir ? *dir : fs::path(std::string(entry)));
  }
  // Reached when the variable holds nothing but separators, such as ":"; the default directory
  // then applies.
  if (dirs.empty()) dirs.push_back(resolved(kDefaultImportDir).value_or(fs::path(kDefaultImportDir)));
  // Resolved the same way as the directories, so a link is judged by where it leads and not by
  // where it lies.
  auto file = resolved(path);
  if (!file) return Fail(Wrap("解析文件路径失败: ", file.error()));
  for (const auto& dir : dirs)
    if (inside(*file, dir)) return {};
  return Fail(NewError(fmt::format("文件源路径 {} 不在导入白名单目录内（BRENNIC_IMPORT_DIRS）", text::Quote(path))));
}

Status EnsureFile(std::string_view path) {
  // Runs first, so a path outside the directories gets that answer whether or not the file exists.
  VT_CHECK(CheckImportDir(path));
  std::error_code ec;
  const auto st = fs::status(fs::path(path), ec);
  // A missing file may also set ec; testing the type keeps it for the clearer message below.
  if (ec && st.type() != fs::file_type::not_found)
    return Fail(NewError(fmt::format("无法访问文件 {}: {}", path, ec.message())));
  if (st.type() == fs::file_type::not_found) return Fail(NewError(fmt::format("文件不存在: {}", path)));
  if (st.type() == fs::file_type::directory) return Fail(NewError(fmt::format("路径 {} 是目录而非文件", path)));
  return {};
}

Status CheckDBHost(std::string_view host, int64_t port) {
  const std::string list = env("BRENNIC_DB_HOSTS");
  // Without a configured list the check is off, and a blank host passes as well.
  if (list.empty() || text::TrimSpace(host).empty()) return {};
  const std::string target = fmt::format("{}:{}", host, port);
  for (const auto& part : text::Split(list, ",")) {
    const std::string_view entry = text::TrimSpace(part);
    if (entry.empty()) continue;
    // An entry "db1" allows any port, "db1:5432" just that one, and "db1:*" below is the
    // spelled-out form of any port. Letter case counts.
    if (entry == host || entry == target) return {};
    if (entry.ends_with(":*") && entry.substr(0, entry.size() - 2) == host) return {};
  }
  return Fail(NewError(fmt::format("database 源目标 {} 不在主机白名单内（BRENNIC_DB_HOSTS）", target)));
}

// What remains of the text outside quotes and comments.
std::string StripSQLForCheck(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char ch = s[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      // A doubled quote needs no special case: 'it''s' reads as two literals side by side, and
      // both are dropped. An unclosed quote drops the rest of the text.
      size_t close = s.find(ch, i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else if (ch == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t nl = s.find('\n', i);
      // The line break that ended the comment is kept, so the words before and after it do not run
      // together.
      out += '\n';
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

Status ValidateReadOnlyQuery(std::string_view query) {
  // The s flag lets "." cross line breaks, so queries over several lines pass. White space must
  // follow the keyword and something must follow that, so "SELECT" alone fails.
  static const RE2 kReadOnly(R"((?is)^\s*(SELECT|WITH)\s.+$)");
  if (!RE2::FullMatch(query, kReadOnly))
    return Fail(NewError("database 源 query 仅允许单条 SELECT/WITH 只读查询"));
  // A semicolon inside a literal or comment is gone by now and does no harm; one outside is
  // refused even at the very end, as in "SELECT 1;".
  if (StripSQLForCheck(query).find(';') != std::string::npos)
    return Fail(NewError("database 源 query 不允许多语句（检测到分号）"));
  return {};
}

// Accepts one leading minus and then digits alone, so "-", "+5", "1.0" and "1e3" are not integers.
bool IsIntegerText(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char ch : t)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Containers call this again for each element. Null gives an empty text, which cannot be told from
// an empty string in the result.
std::string AnyToStr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return text::FormatFloatPlain(v.get<double>());
    case Json::value_t::binary: {
      // Exact numbers share the binary type with plain bytes, so they must be picked out before
      // the bytes are read as text.
      if (json::IsExactNumber(v)) {
        // Integers keep every digit; other numbers read as a float.
        const std::string_view t = json::ExactNumberText(v);
        if (IsIntegerText(t)) return std::string(t);
        if (auto d = json::NumberAsDouble(v)) return text::FormatFloatPlain(*d);
        return std::string(t);
      }
      const auto& b = v.get_binary();
      return std::string(b.begin(), b.end());
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      // A null element still gets its blanks: ["a", null, 1] becomes "[a", two blanks, "1]".
      for (const auto& el : v) {
        if (!first) out += ' ';
        out += AnyToStr(el);
        first = false;
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // The map puts keys in byte order whatever order the object holds them in: {"b": 1, "a": [2,
      // 3]} gives "map[a:[2 3] b:1]".
      std::map<std::string, std::string> sorted;
      for (const auto& [k, el] : v.items()) sorted[k] = AnyToStr(el);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, s] : sorted) {
        if (!first) out += ' ';
        out += k + ":" + s;
        first = false;
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace vantri::brennic::fusion
