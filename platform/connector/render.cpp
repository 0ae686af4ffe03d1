// Names, key values and the rendering of result values as text.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/connector/connector.h"
#include "platform/connector/internal.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::connector {

Json ToJson(const FKInfo& fk) {
  Json j = Json::object();
  j["from_column"] = fk.FromColumn;
  j["to_table"] = fk.ToTable;
  j["to_column"] = fk.ToColumn;
  return j;
}

namespace {

bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IdentPart(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

Status ValidateIdent(std::string_view name) {
  bool ok = !name.empty() && IdentStart(name[0]);
  for (size_t i = 1; ok && i < name.size(); ++i) ok = IdentPart(name[i]);
  if (ok) return {};
  return Fail(ierr::New(ierr::ErrValidation,
                        "非法的 SQL 标识符 " + text::Quote(name) + "（仅允许字母/数字/下划线，首字符非数字）"));
}

std::string QuoteName(db::Dialect d, std::string_view name) {
  const char q = d == db::Dialect::MySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  out += name;
  out += q;
  return out;
}

db::Value NormalizeKeyValue(const db::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (!s || s->empty()) return v;
  // Integer: optional sign, digits only, within range.
  {
    std::string_view t = *s;
    bool plus = t[0] == '+';
    if (plus) t.remove_prefix(1);
    if (!t.empty() && t[0] != '+' && !(plus && t[0] == '-')) {
      int64_t x = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (ec == std::errc() && p == t.data() + t.size()) return db::Value(x);
    }
  }
  // Floating point: decimal, exponent or hexadecimal form, inf and nan; no
  // surrounding blanks.
  unsigned char first = static_cast<unsigned char>((*s)[0]);
  if (std::isspace(first)) return v;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s->c_str(), &end);
  if (end != s->c_str() + s->size()) return v;
  if (errno == ERANGE && std::isinf(d)) return v;
  return db::Value(d);
}

namespace detail {

namespace {

// Shortest digits of v at its precision and the decimal exponent of the
// first digit.
template <class F>
void ShortestDigits(F v, std::string& digits, int& exp10) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(p - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
}

template <class F>
std::string FormatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(v, digits, exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

int Digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::tm WallClock(int y, int mo, int d, int h, int mi, int se) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  return tm;
}

// Offset of the machine's zone at a wall-clock time taken as local.
int LocalOffsetSeconds(int y, int mo, int d, int h, int mi, int se) {
  std::tm tm = WallClock(y, mo, d, h, mi, se);
  std::time_t t = std::mktime(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace

std::string FormatFloat64(double v) { return FormatShortest(v); }
std::string FormatFloat32(float v) { return FormatShortest(v); }

std::optional<std::string> RenderTimeText(std::string_view s, ZoneRule rule) {
  // YYYY-MM-DD[( |T)HH:MM[:SS[.f...]]][Z|(+|-)HH[[:]MM[[:]SS]]]
  bool ok = true;
  int y = Digits(s, 0, 4, ok), mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  if (!ok || s[4] != '-' || s[7] != '-') return std::nullopt;
  int h = 0, mi = 0, se = 0;
  std::string frac;
  size_t i = 10;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    h = Digits(s, i + 1, 2, ok);
    mi = Digits(s, i + 4, 2, ok);
    if (!ok || s[i + 3] != ':') return std::nullopt;
    i += 6;
    if (i < s.size() && s[i] == ':') {
      se = Digits(s, i + 1, 2, ok);
      if (!ok) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') frac += s[i++];
        if (frac.empty() || frac.size() > 9) return std::nullopt;
      }
    }
  }
  if (y == 0 && mo == 0 && d == 0) return std::string("0001-01-01T00:00:00Z");  // MySQL zero date
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  bool has_zone = false;
  int offset = 0;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      has_zone = true;
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i] == '-' ? -1 : 1;
      int oh = Digits(s, i + 1, 2, ok);
      if (!ok) return std::nullopt;
      i += 3;
      int om = 0, os = 0;
      for (int* part : {&om, &os}) {
        if (i < s.size() && s[i] == ':') ++i;
        if (i < s.size()) {
          *part = Digits(s, i, 2, ok);
          if (!ok) return std::nullopt;
          i += 2;
        }
      }
      offset = sign * (oh * 3600 + om * 60 + os);
      has_zone = true;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (!has_zone && rule == ZoneRule::LocalWallClock) offset = LocalOffsetSeconds(y, mo, d, h, mi, se);
  if (has_zone && rule == ZoneRule::LocalInstant) {
    // A zoned instant shown in the machine's zone.
    std::tm tm = WallClock(y, mo, d, h, mi, se);
    std::time_t t = timegm(&tm) - offset;
    std::tm local{};
    localtime_r(&t, &local);
    y = local.tm_year + 1900;
    mo = local.tm_mon + 1;
    d = local.tm_mday;
    h = local.tm_hour;
    mi = local.tm_min;
    se = local.tm_sec;
    offset = static_cast<int>(local.tm_gmtoff);
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, se);
  std::string out = buf;
  if (!frac.empty()) out += "." + frac;
  if (offset == 0) {
    out += 'Z';
  } else {
    int a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

namespace {

// PostgreSQL type OIDs.
constexpr int kBool = 16, kBytea = 17, kFloat4 = 700, kFloat8 = 701, kDate = 1082, kTimestamp = 1114,
              kTimestamptz = 1184;
// MySQL field types (enum_field_types).
constexpr int kMyFloat = 4, kMyDouble = 5, kMyTimestamp = 7, kMyDate = 10, kMyDatetime = 12, kMyNewDate = 14;

int TypeCode(const db::Rows& rows, size_t i) {
  const auto& types = rows.ColumnTypes();
  if (i >= types.size()) return -1;
  int v = -1;
  const std::string& t = types[i];
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

bool SQLiteTimeType(const db::Rows& rows, size_t i) {
  const auto& types = rows.ColumnTypes();
  if (i >= types.size()) return false;
  std::string t = text::ToUpper(types[i]);
  return t == "DATE" || t == "DATETIME" || t == "TIMESTAMP";
}

// The value as the client delivered it; bytes taken as text.
std::string RawText(const db::Row& row, size_t i) {
  if (auto b = std::get_if<db::Bytes>(&row[i])) return std::string(b->begin(), b->end());
  return std::string(row.Text(i));
}

Json RenderSQLite(const db::Rows& rows, const db::Row& row, size_t i) {
  const db::Value& v = row[i];
  if (auto x = std::get_if<int64_t>(&v)) return std::to_string(*x);
  if (auto d = std::get_if<double>(&v)) return FormatFloat64(*d);
  std::string s = RawText(row, i);
  if (!std::holds_alternative<db::Bytes>(v) && SQLiteTimeType(rows, i)) {
    if (auto t = RenderTimeText(s, ZoneRule::UTC)) return *t;
  }
  return s;
}

Json RenderPostgres(int type, const db::Row& row, size_t i) {
  const db::Value& v = row[i];
  std::string s = RawText(row, i);
  switch (type) {
    case kBool:
      if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
      return s == "t" ? "true" : s == "f" ? "false" : s;
    case kFloat4: {
      float f = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
      if (ec == std::errc() && p == s.data() + s.size()) return FormatFloat64(static_cast<double>(f));
      if (auto d = std::get_if<double>(&v)) return FormatFloat64(static_cast<double>(static_cast<float>(*d)));
      return s;
    }
    case kFloat8:
      if (auto d = std::get_if<double>(&v)) return FormatFloat64(*d);
      return s;
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      if (auto t = RenderTimeText(s, ZoneRule::UTC)) return *t;
      return s;
    case kBytea:
      return s;  // the decoded bytes
    default:
      return s;
  }
}

Json RenderMySQL(int type, const db::Row& row, size_t i, bool bound) {
  std::string s = RawText(row, i);
  switch (type) {
    case kMyDate:
    case kMyNewDate:
    case kMyDatetime:
      if (auto t = RenderTimeText(s, ZoneRule::LocalWallClock)) return *t;
      return s;
    case kMyTimestamp:
      // The session reads TIMESTAMP values in UTC.
      if (auto t = RenderTimeText(s + "Z", ZoneRule::LocalInstant)) return *t;
      if (auto t = RenderTimeText(s, ZoneRule::LocalWallClock)) return *t;
      return s;
    case kMyFloat:
      if (bound) {
        float f = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
        if (ec == std::errc() && p == s.data() + s.size()) return FormatFloat32(f);
      }
      return s;
    case kMyDouble:
      if (bound) {
        if (auto d = std::get_if<double>(&row[i])) return FormatFloat64(*d);
      }
      return s;
    default:
      return s;
  }
}

}  // namespace

Json RenderValue(db::Dialect d, const db::Rows& rows, const db::Row& row, size_t i, bool bound) {
  if (row.IsNull(i)) return nullptr;
  switch (d) {
    case db::Dialect::SQLite:
      return RenderSQLite(rows, row, i);
    case db::Dialect::Postgres:
      return RenderPostgres(TypeCode(rows, i), row, i);
    case db::Dialect::MySQL:
      return RenderMySQL(TypeCode(rows, i), row, i, bound);
  }
  return RawText(row, i);
}

}  // namespace detail

QueryResult RowsToQueryResult(db::Dialect d, const db::Rows& rows, bool bound) {
  QueryResult out;
  out.Columns = rows.Columns();
  if (rows.empty()) return out;
  std::vector<std::vector<Json>> list;
  list.reserve(rows.size());
  for (const db::Row& row : rows) {
    std::vector<Json> values;
    values.reserve(row.size());
    for (size_t i = 0; i < row.size(); ++i) values.push_back(detail::RenderValue(d, rows, row, i, bound));
    list.push_back(std::move(values));
  }
  out.Rows = std::move(list);
  return out;
}

}  // namespace vantri::connector
