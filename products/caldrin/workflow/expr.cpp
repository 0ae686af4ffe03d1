/*
 * Evaluates small text expressions and fills {{path}} references in templates, with Json as the
 * value type throughout. An expression is first cut into tokens, and a recursive descent parser
 * then computes the result while it reads, with no syntax tree in between. Function calls go to a
 * fixed table of built-ins and then to a process-wide registry guarded by a shared mutex. The
 * outermost evaluation on a thread owns a budget of calls and built text that nested evaluations
 * draw on, while the template functions ending in Within take their budget from the caller.
 */
#include "products/caldrin/workflow/expr.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <re2/re2.h>
#include <utf8proc.h>

#include "platform/text/number.h"
#include "platform/text/text.h"

namespace vantri::caldrin::workflow {

namespace {

enum exprTokenKind { tokEOF, tokVar, tokNumber, tokString, tokIdent, tokOp, tokLParen, tokRParen, tokComma };

// pos is the zero-based byte offset in the trimmed expression and is used in error messages. The
// text of a string token is already unescaped, and that of a variable token is the trimmed path
// without its braces.
struct exprToken {
  exprTokenKind kind;
  std::string text;
  size_t pos;
};

Error E(std::string s) { return NewError(std::move(s)); }
std::string Q(std::string_view s) { return text::Quote(s); }

// The byte shown as the character with the byte's code.
std::string ByteRune(unsigned char b) {
  std::string utf8;
  if (b < 0x80) {
    utf8.push_back(static_cast<char>(b));
  } else {
    // Two-byte UTF-8 for 0x80 to 0xFF: 0xE4 becomes C3 A4. The raw byte alone would not be valid
    // UTF-8.
    utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return text::QuoteRune(utf8);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Cuts the expression from left to right and closes the list with tokEOF, which the parser needs
// as its stop mark. A character that no branch takes, such as a single = or &, fails with its
// position.
Result<std::vector<exprToken>> tokenizeExpr(std::string_view s) {
  std::vector<exprToken> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // substr is cut short at the end of the text, so a lone last brace compares unequal instead of
    // reading past the end.
    if (s.substr(i, 2) == "{{") {
      size_t end = s.find("}}", i + 2);
      if (end == std::string_view::npos) return Fail(E("表达式 " + Q(s) + " 变量引用缺少 }}"));
      std::string path(text::TrimSpace(s.substr(i + 2, end - i - 2)));
      if (path.empty()) return Fail(E("表达式 " + Q(s) + " 变量引用为空"));
      out.push_back({tokVar, std::move(path), i});
      i = end + 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t start = i++;
      std::string str;
      bool closed = false;
      while (i < s.size()) {
        // A backslash takes the next byte as it is: 'it\'s' gives it's, and \n gives the letter n.
        // A backslash at the very end is kept, and the string then fails as unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) {
          str.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        if (s[i] == c) {
          closed = true;
          ++i;
          break;
        }
        str.push_back(s[i++]);
      }
      if (!closed) return Fail(E("表达式 " + Q(s) + " 字符串缺少闭合引号"));
      out.push_back({tokString, std::move(str), start});
      continue;
    }
    if (IsDigit(c) || (c == '-' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      size_t start = i++;
      while (i < s.size() && (IsDigit(s[i]) || s[i] == '.')) ++i;
      // Digits and dots are gathered without a check of their form, so 1.2.3 is one token here;
      // parsePrimary converts the text and reports a bad number.
      out.push_back({tokNumber, std::string(s.substr(start, i - start)), start});
      continue;
    }
    // Two-character operators have to be tried first, or >= would split into > and an = that no
    // branch accepts.
    std::string_view two = s.substr(i, 2);
    if (two == "==" || two == "!=" || two == ">=" || two == "<=" || two == "&&" || two == "||") {
      out.push_back({tokOp, std::string(two), i});
      i += 2;
      continue;
    }
    if (std::string_view("!*+-/<>").find(c) != std::string_view::npos) {
      out.push_back({tokOp, std::string(1, c), i++});
      continue;
    }
    if (c == '(' || c == ')' || c == ',') {
      out.push_back({c == '(' ? tokLParen : c == ')' ? tokRParen : tokComma, std::string(1, c), i++});
      continue;
    }
    // Keywords, function names and bare words all become tokIdent; parsePrimary tells them apart.
    if (IsLetter(c)) {
      size_t start = i++;
      while (i < s.size() && (IsLetter(s[i]) || IsDigit(s[i]))) ++i;
      out.push_back({tokIdent, std::string(s.substr(start, i - start)), start});
      continue;
    }
    // Letters here are ASCII only, so other text is accepted inside quotes or braces, and outside
    // them its first byte ends up here.
    return Fail(E("表达式 " + Q(s) + " 在位置 " + std::to_string(i) + " 存在无法识别的字符 " +
                  ByteRune(static_cast<unsigned char>(c))));
  }
  out.push_back({tokEOF, "", s.size()});
  return out;
}

std::optional<double> ParseFloatText(std::string_view t) { return text::ParseFloat(t); }

// Go-like type names for "%T".
std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::number_integer: return "int64";
    case Json::value_t::number_unsigned: return "uint64";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "unknown";
  }
}

// The default text form: lists "[a b]", maps "map[k:v]" sorted by key.
std::string GenericForm(const Json& v) {
  // An exact number keeps its own digits, so it has to be caught before the switch on the Json
  // type.
  if (json::IsExactNumber(v)) return std::string(json::ExactNumberText(v));
  switch (v.type()) {
    // A null inside a list or map prints as <nil>, whereas varToString turns a null on its own
    // into empty text.
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_float: return text::FormatFloat(v.get<double>());
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += " ";
        first = false;
        out += GenericForm(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // Sorting pointers by key makes the text independent of the object's own order without
      // copying values: {"b":1,"a":[2,3]} gives map[a:[2 3] b:1].
      std::map<std::string, const Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + GenericForm(*e);
      }
      return out + "]";
    }
    default: return "";
  }
}

// A byte that does not decode counts as one code point, which also keeps the loop moving forward.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t cp;
    size_t len = text::DecodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// Maps one code point at a time, without locale or context; bytes that do not decode are copied
// unchanged. The result can have another byte length than the input, so callers charge the size of
// the result.
std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = text::DecodeUtf8(s, i, cp);
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_int32_t m = upper ? utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))
                               : utf8proc_tolower(static_cast<utf8proc_int32_t>(cp));
    // Four bytes hold the longest UTF-8 form of a code point.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(m, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += len;
  }
  return out;
}

using builtinFunc = std::function<Result<Json>(const std::vector<Json>&)>;

// --- work of one evaluation ---------------------------------------------

// What one top-level evaluation may do in all, the user functions it calls
// included: nested calls could otherwise double a text at every level or
// call each other exponentially often.
constexpr int64_t kMaxUserFunctionCalls = 1000;
// 16,777,216 bytes, summed over what concat, upper and lower produce. Intermediate texts count
// too, not just the final one.
constexpr size_t kMaxBuiltText = size_t{16} << 20;

// Both totals only grow, so a text that is built and then dropped still counts.
struct evalBudget {
  int64_t calls = 0;
  size_t text = 0;
};
// The budget of the outermost evaluation on this thread, or null when none is running; the two
// Charge functions then let everything pass.
thread_local evalBudget* tlBudget = nullptr;

// Opens a budget unless an outer evaluation on this thread holds one.
class budgetScope {
 public:
  // An inner scope finds the pointer set and leaves it alone, so its work is added to the outer
  // totals.
  budgetScope() {
    if (!tlBudget) tlBudget = &own_;
  }
  ~budgetScope() {
    // Comparing the address keeps an inner scope from clearing the outer budget when it ends.
    if (tlBudget == &own_) tlBudget = nullptr;
  }
  // tlBudget may hold the address of own_, which a copy would not share.
  budgetScope(const budgetScope&) = delete;
  budgetScope& operator=(const budgetScope&) = delete;

 private:
  evalBudget own_;
};

// Adds before it compares: exactly kMaxBuiltText bytes pass and one more fails. The total stays
// above the limit, so later charges in the same evaluation fail as well.
Status ChargeText(size_t n) {
  if (tlBudget && (tlBudget->text += n) > kMaxBuiltText)
    return Fail(E("表达式求值生成的文本超过上限 " + std::to_string(kMaxBuiltText) + " 字节"));
  return {};
}

// The 1000th call passes and the 1001st fails.
Status ChargeCall() {
  if (tlBudget && ++tlBudget->calls > kMaxUserFunctionCalls)
    return Fail(E("表达式求值调用用户函数超过上限 " + std::to_string(kMaxUserFunctionCalls) + " 次"));
  return {};
}

// --- time ---------------------------------------------------------------

struct ZonedTime {
  // The instant itself; adding offset_seconds gives the wall clock that the text showed.
  std::chrono::sys_seconds utc;
  std::chrono::nanoseconds frac{0};
  int offset_seconds = 0;
};

// Reads exactly len digits, with no sign or blank allowed. The bounds test comes first, so callers
// may probe text that is too short, and out is left alone on failure.
bool ReadInt(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Accepts a bare date, a date and time parted by a blank, and a date and time parted by T with an
// optional fraction and a required zone. The first two carry no zone and are taken as UTC.
std::optional<ZonedTime> ParseTimeForms(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h = 0, m = 0, sec = 0;
  // The first ReadInt proves only four bytes, so the size test must stand before s[4] and s[7] are
  // read.
  if (!ReadInt(s, 0, 4, Y) || s.size() < 10 || s[4] != '-' || !ReadInt(s, 5, 2, M) || s[7] != '-' ||
      !ReadInt(s, 8, 2, D))
    return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // Refuses days the calendar lacks, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  ZonedTime zt;
  auto at = [&](int hh, int mm, int ss) {
    return sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
  };
  if (s.size() == 10) {
    zt.utc = at(0, 0, 0);
    return zt;
  }
  // Seconds end at 59, so a leap second written as 60 is refused.
  if (s.size() < 19 || s[13] != ':' || s[16] != ':' || !ReadInt(s, 11, 2, h) || !ReadInt(s, 14, 2, m) ||
      !ReadInt(s, 17, 2, sec) || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  if (s[10] == ' ') {
    if (s.size() != 19) return std::nullopt;
    zt.utc = at(h, m, sec);
    return zt;
  }
  if (s[10] != 'T') return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t ns = 0;
    int digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      // Nanoseconds hold nine digits; further ones are stepped over without effect. Shorter
      // fractions are padded below, so .5 becomes 500000000.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    for (; digits < 9; ++digits) ns *= 10;
    zt.frac = nanoseconds(ns);
  }
  // With T the zone is compulsory, so text that ends after the seconds or the fraction is refused.
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' && i + 1 == s.size()) {
    zt.utc = at(h, m, sec);
    return zt;
  }
  int oh, om;
  // The size test precedes the read of s[i + 3] and also refuses anything after the offset.
  if ((s[i] != '+' && s[i] != '-') || s.size() != i + 6 || !ReadInt(s, i + 1, 2, oh) || s[i + 3] != ':' ||
      !ReadInt(s, i + 4, 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  zt.offset_seconds = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  // Local time minus offset is UTC: 2024-05-01T00:30:00+08:00 has an offset of 28800 and becomes
  // 2024-04-30 16:30:00.
  zt.utc = at(h, m, sec) - seconds(zt.offset_seconds);
  return zt;
}

// The value passes through varToString, so null turns into empty text and is reported as an empty
// argument.
Result<ZonedTime> parseTimeValue(const Json& v) {
  std::string s(text::TrimSpace(varToString(v)));
  if (s.empty()) return Fail(E("时间参数为空"));
  auto t = ParseTimeForms(s);
  if (!t) return Fail(E("无法解析时间 " + Q(s) + "（支持 RFC3339 / 2006-01-02 / 2006-01-02 15:04:05）"));
  return *t;
}

// Returns wall-clock text without an offset: a date for day and longer units, date and time
// otherwise. The unit must already be trimmed lower case, and an unknown one is no error but
// leaves the time at full seconds.
std::string truncateTime(const ZonedTime& t, const std::string& unit) {
  using namespace std::chrono;
  auto local = t.utc + seconds(t.offset_seconds);  // wall clock as if UTC
  sys_seconds out_local;
  bool date_only = unit == "day" || unit == "week" || unit == "month" || unit == "year";
  // Rounds the UTC second count down, before 1970 too: with step 60, -1 has the remainder 59 and
  // gives -60. A plain % would leave -1 and give 0, which is later than the input.
  auto abs_trunc = [&](int64_t step) {
    int64_t u = t.utc.time_since_epoch().count();
    int64_t f = u - (((u % step) + step) % step);
    return sys_seconds(seconds(f)) + seconds(t.offset_seconds);
  };
  // Calendar units start from the local day, so 2024-05-01T00:30:00+08:00 belongs to 1 May
  // although its UTC instant falls on 30 April.
  auto day_start = floor<days>(local);
  year_month_day ymd{day_start};
  if (unit == "second") {
    out_local = abs_trunc(1);
  } else if (unit == "minute") {
    out_local = abs_trunc(60);
  } else if (unit == "hour") {
    out_local = abs_trunc(3600);
  } else if (unit == "day") {
    out_local = day_start;
  } else if (unit == "week") {
    weekday wd{day_start};
    // c_encoding counts Sunday as 0. Wednesday 2024-05-15 is 3, (3 + 6) % 7 is 2, and two days
    // back is Monday the 13th.
    unsigned back = (wd.c_encoding() + 6) % 7;  // Monday 0 ... Sunday 6
    out_local = day_start - days(back);
  } else if (unit == "month") {
    out_local = sys_days(ymd.year() / ymd.month() / day(1));
  } else if (unit == "year") {
    out_local = sys_days(ymd.year() / January / day(1));
  } else {
    out_local = local;
  }
  auto d = floor<days>(out_local);
  year_month_day o{d};
  hh_mm_ss hms{out_local - d};
  char buf[32];
  if (date_only) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(o.year()), static_cast<unsigned>(o.month()),
                  static_cast<unsigned>(o.day()));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(o.year()),
                  static_cast<unsigned>(o.month()), static_cast<unsigned>(o.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
  }
  return buf;
}

// Local time to the second with its offset, a form that ParseTimeForms reads back, so the result
// of now() can be passed to date_trunc().
std::string NowLocal() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char z[32];
  long a = off < 0 ? -off : off;
  // The sign is split off beforehand so that hours and minutes come from a positive number: -12600
  // seconds gives -03:30.
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(buf) + z;
}

// --- built-ins ----------------------------------------------------------

std::string N(size_t n) { return std::to_string(n); }

// One body serves both functions. The result is a float even for integers or numeric text, so
// min("3", 2) gives 2 as a float.
builtinFunc builtinMinMax(bool want_max) {
  return [want_max](const std::vector<Json>& a) -> Result<Json> {
    if (a.empty()) return Fail(E("min()/max() 至少需要 1 个参数"));
    double best = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      auto f = toFloat(a[i]);
      if (!f) return Fail(E("min()/max() 参数须为数值"));
      // The first argument replaces the initial 0 whatever its size; otherwise min(3, 5) would
      // give 0.
      if (i == 0 || (want_max ? *f > best : *f < best)) best = *f;
    }
    return Json(best);
  };
}

// Built on first use and not changed afterwards, so lookups take no lock. Argument counts are
// checked inside the functions, since the parser passes on whatever it has read.
const std::map<std::string, builtinFunc, std::less<>>& builtinFunctions() {
  static const std::map<std::string, builtinFunc, std::less<>> m = {
      {"len",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.size() != 1) return Fail(E("len() 需要 1 个参数，收到 " + N(a.size()) + " 个"));
         const Json& v = a[0];
         // Null has length 0 instead of failing as an unsupported type.
         if (v.is_null()) return Json(0.0);
         if (v.is_string()) return Json(static_cast<double>(CodePoints(v.get_ref<const std::string&>())));
         if (v.is_array() || v.is_object()) return Json(static_cast<double>(v.size()));
         return Fail(E("len() 不支持类型 " + TypeName(v)));
       }},
      {"abs",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.size() != 1) return Fail(E("abs() 需要 1 个参数，收到 " + N(a.size()) + " 个"));
         auto f = toFloat(a[0]);
         if (!f) return Fail(E("abs() 参数须为数值"));
         return Json(std::fabs(*f));
       }},
      {"round",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.empty() || a.size() > 2) return Fail(E("round() 需要 1~2 个参数，收到 " + N(a.size()) + " 个"));
         auto f = toFloat(a[0]);
         if (!f) return Fail(E("round() 第一个参数须为数值"));
         double digits = 0;
         if (a.size() == 2) {
           auto d = toFloat(a[1]);
           if (!d) return Fail(E("round() 第二个参数须为整数"));
           // A fractional digit count is cut toward zero, so 1.9 means one digit.
           digits = std::trunc(*d);
         }
         // Digits beyond the range of a float leave the number as it is, or
         // round it to zero when they are far to the left of the point.
         double p = std::pow(10.0, digits);
         if (p == 0) return Json(0.0);
         double scaled = *f * p;
         // Also catches NaN, which 0 times an infinite p gives.
         if (!std::isfinite(scaled)) return Json(*f);
         // round(1.26, 1) has p = 10: 12.6 rounds to 13 and gives 1.3. Halves go away from zero,
         // so -2.5 becomes -3.
         return Json(std::round(scaled) / p);
       }},
      {"min", builtinMinMax(false)},
      {"max", builtinMinMax(true)},
      {"coalesce",
       [](const std::vector<Json>& a) -> Result<Json> {
         for (const auto& v : a)
           if (!v.is_null()) return v;
         // Reached when there are no arguments as well as when all of them are null.
         return Json(nullptr);
       }},
      {"if",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.size() != 3) return Fail(E("if() 需要 3 个参数（条件, 真值, 假值），收到 " + N(a.size()) + " 个"));
         // The parser has computed both branch values by now and this only picks one, so an error
         // in the other branch still fails the expression.
         return toBool(a[0]) ? a[1] : a[2];
       }},
      {"ifnull",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.size() != 2) return Fail(E("ifnull() 需要 2 个参数，收到 " + N(a.size()) + " 个"));
         // Only null is replaced; empty text and 0 are kept.
         return a[0].is_null() ? a[1] : a[0];
       }},
      {"concat",
       [](const std::vector<Json>& a) -> Result<Json> {
         std::string out;
         for (const auto& v : a) {
           std::string t = varToString(v);
           // Charged before the append, so an evaluation over its budget stops before the joined
           // text grows further.
           VT_CHECK(ChargeText(t.size()));
           out += t;
         }
         return Json(out);
       }},
      {"upper",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.size() != 1) return Fail(E("upper() 需要 1 个参数，收到 " + N(a.size()) + " 个"));
         std::string t = MapCase(varToString(a[0]), true);
         VT_CHECK(ChargeText(t.size()));
         return Json(t);
       }},
      {"lower",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.size() != 1) return Fail(E("lower() 需要 1 个参数，收到 " + N(a.size()) + " 个"));
         std::string t = MapCase(varToString(a[0]), false);
         VT_CHECK(ChargeText(t.size()));
         return Json(t);
       }},
      {"now",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (!a.empty()) return Fail(E("now() 不需要参数，收到 " + N(a.size()) + " 个"));
         return Json(NowLocal());
       }},
      {"date_trunc",
       [](const std::vector<Json>& a) -> Result<Json> {
         if (a.size() != 2) return Fail(E("date_trunc() 需要 2 个参数（单位, 时间），收到 " + N(a.size()) + " 个"));
         // truncateTime compares unit names exactly, so case and outer blanks are removed here.
         std::string unit = text::ToLower(text::TrimSpace(varToString(a[0])));
         VT_TRY(auto t, parseTimeValue(a[1]));
         return Json(truncateTime(t, unit));
       }},
  };
  return m;
}

// --- user functions -----------------------------------------------------

std::shared_mutex& userFuncsMu() {
  // A function-local static is created on first use, so functions can be registered during static
  // initialisation in any order.
  static std::shared_mutex m;
  return m;
}
// Use the map only with userFuncsMu held, shared for reading and exclusive for changes.
std::map<std::string, UserFunction, std::less<>>& userFuncs() {
  static std::map<std::string, UserFunction, std::less<>> m;
  return m;
}
const re2::RE2& userFunctionNameRe() {
  static const re2::RE2 re("^[a-z][a-z0-9_]*$");
  return re;
}
// Returns a copy so that the lock is released before the function runs. The function may then
// call, register or unregister others without a deadlock, and removing its entry meanwhile does
// not harm the running call.
std::optional<UserFunction> LookupUserFunction(std::string_view name) {
  std::shared_lock lock(userFuncsMu());
  auto it = userFuncs().find(name);
  if (it == userFuncs().end()) return std::nullopt;
  return it->second;
}

// --- parser -------------------------------------------------------------


Result<bool> compareValues(const Json& l, const Json& r, std::string_view op) {
  // Numeric comparison needs both sides to read as numbers, numeric text included, so "10" > "9"
  // holds. Otherwise both are compared as text byte by byte: "10" < "9a" holds, and null equals
  // empty text.
  auto lf = toFloat(l), rf = toFloat(r);
  if (lf && rf) {
    double a = *lf, b = *rf;
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == ">") return a > b;
    if (op == "<=") return a <= b;
    if (op == ">=") return a >= b;
  } else {
    std::string a = varToString(l), b = varToString(r);
    int c = a.compare(b);
    if (op == "==") return c == 0;
    if (op == "!=") return c != 0;
    if (op == "<") return c < 0;
    if (op == ">") return c > 0;
    if (op == "<=") return c <= 0;
    if (op == ">=") return c >= 0;
  }
  return Fail(E("不支持的比较运算符 " + Q(op)));
}

// One method per precedence level, loosest first: ||, &&, !, comparison, + and -, * and /, then
// single values. Evaluation happens during the descent. An object serves one parse, as pos_ is
// never reset.
class exprParser {
 public:
  exprParser(std::vector<exprToken> tokens, const Json& vars, int depth, bool syntax_only)
      : tokens_(std::move(tokens)), vars_(vars), depth_(depth), syntaxOnly_(syntax_only) {}

  Result<Json> parse() {
    VT_TRY(auto v, parseOr());
    // Leftover tokens are an error. a < b < c ends here, because parseComparison takes one
    // operator and leaves the second.
    if (cur().kind != tokEOF) return Fail(E("表达式存在多余内容（位置 " + std::to_string(cur().pos) + "）"));
    return v;
  }

 private:
  const exprToken& cur() const { return tokens_[pos_]; }
  // Stays on the final tokEOF, so reading on past the end gives tokEOF again and never an index
  // outside the list.
  const exprToken& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool IsOp(std::string_view op) const { return cur().kind == tokOp && cur().text == op; }

  // Nesting guard for "(", "!" and calls.
  Status Enter() {
    // The count bounds the recursion and so the stack use. It goes down only when a level closes
    // properly, which is enough because a failure ends the whole parse.
    if (++nesting_ > MaxExpressionNesting)
      return Fail(E("表达式嵌套层数超过上限 " + std::to_string(MaxExpressionNesting) + " 层"));
    return {};
  }

  Result<Json> parseOr() {
    VT_TRY(auto l, parseAnd());
    while (IsOp("||")) {
      next();
      VT_TRY(auto r, parseAnd());
      // The right side is already evaluated at this point, so there is no short circuit: an error
      // there fails the expression even if the left side is true. The result is a bool, while an
      // operand without || keeps its own value.
      l = Json(toBool(l) || toBool(r));
    }
    return l;
  }
  Result<Json> parseAnd() {
    VT_TRY(auto l, parseNot());
    while (IsOp("&&")) {
      next();
      VT_TRY(auto r, parseNot());
      // As with ||, both sides have been evaluated before they are combined.
      l = Json(toBool(l) && toBool(r));
    }
    return l;
  }
  Result<Json> parseNot() {
    if (IsOp("!")) {
      next();
      VT_CHECK(Enter());
      // ! binds more loosely than a comparison, so !a == b means !(a == b).
      VT_TRY(auto v, parseNot());
      --nesting_;
      return Json(!toBool(v));
    }
    return parseComparison();
  }
  Result<Json> parseComparison() {
    VT_TRY(auto l, parseAdditive());
    if (cur().kind == tokOp) {
      const std::string& op = cur().text;
      if (op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=") {
        std::string o = next().text;
        VT_TRY(auto r, parseAdditive());
        VT_TRY(auto b, compareValues(l, r, o));
        return Json(b);
      }
    }
    return l;
  }
  Result<Json> parseAdditive() {
    VT_TRY(auto l, parseMultiplicative());
    while (IsOp("+") || IsOp("-")) {
      bool plus = next().text == "+";
      VT_TRY(auto r, parseMultiplicative());
      // In a syntax check variables resolve to null, and toFloat would refuse sums that work with
      // real values. A fixed 0.0 lets the parse go on.
      if (syntaxOnly_) {
        l = Json(0.0);
        continue;
      }
      auto a = toFloat(l), b = toFloat(r);
      if (!a || !b) return Fail(E("表达式 +/- 两侧需为数值"));
      l = Json(plus ? *a + *b : *a - *b);
    }
    return l;
  }
  Result<Json> parseMultiplicative() {
    VT_TRY(auto l, parsePrimary());
    // The loop groups from the left: 8 / 4 / 2 is (8 / 4) / 2, which is 1.
    while (IsOp("*") || IsOp("/")) {
      bool mul = next().text == "*";
      VT_TRY(auto r, parsePrimary());
      if (syntaxOnly_) {
        l = Json(0.0);
        continue;
      }
      auto a = toFloat(l), b = toFloat(r);
      if (!a || !b) return Fail(E("表达式 * / 两侧需为数值"));
      // Floating-point division by zero would not fail by itself but yield an infinity or NaN.
      if (!mul && *b == 0) return Fail(E("表达式除法除数为 0"));
      l = Json(mul ? *a * *b : *a / *b);
    }
    return l;
  }
  Result<Json> parsePrimary() {
    // The reference stays valid through the nested parsing below, because tokens_ is not changed
    // after construction.
    const exprToken& t = next();
    switch (t.kind) {
      case tokEOF: return Fail(E("表达式意外结束"));
      // A path that leads nowhere gives null, not an error.
      case tokVar: return ResolveVar(vars_, t.text);
      case tokNumber: {
        auto f = ParseFloatText(t.text);
        if (!f) return Fail(E("无效的数字 " + Q(t.text)));
        return Json(*f);
      }
      case tokString: return Json(t.text);
      case tokIdent:
        // This test precedes the keywords, so a word followed by a bracket is a call even if it is
        // named null or true.
        if (cur().kind == tokLParen) return parseFunctionCall(t.text);
        if (t.text == "null" || t.text == "nil") return Json(nullptr);
        if (t.text == "true") return Json(true);
        if (t.text == "false") return Json(false);
        // A bare word stands for its own text, so {{state}} == ok works without quotes. Keywords
        // are matched in lower case only.
        return Json(t.text);
      case tokLParen: {
        VT_CHECK(Enter());
        VT_TRY(auto v, parseOr());
        const exprToken& close = next();
        if (close.kind != tokRParen) return Fail(E("表达式缺少右括号（位置 " + std::to_string(close.pos) + "）"));
        --nesting_;
        return v;
      }
      default: return Fail(E("表达式存在无法解析的内容（位置 " + std::to_string(t.pos) + "）"));
    }
  }
  Result<Json> parseFunctionCall(const std::string& name) {
    next();  // "("
    VT_CHECK(Enter());
    std::vector<Json> args;
    // Arguments are evaluated from left to right as they are read. After a comma a value must
    // follow, so f(1,) fails.
    if (cur().kind != tokRParen) {
      while (true) {
        VT_TRY(auto a, parseOr());
        args.push_back(std::move(a));
        if (cur().kind != tokComma) break;
        next();
      }
    }
    const exprToken& close = next();
    if (close.kind != tokRParen)
      return Fail(E("函数 " + name + "(...) 缺少右括号（位置 " + std::to_string(close.pos) + "）"));
    --nesting_;
    // Returning before the lookup means that a syntax check accepts unknown function names and
    // wrong argument counts.
    if (syntaxOnly_) return Json(0.0);
    return callFunction(name, args);
  }
  Result<Json> callFunction(const std::string& name, const std::vector<Json>& args) {
    const auto& b = builtinFunctions();
    if (auto it = b.find(name); it != b.end()) return it->second(args);
    if (auto fn = LookupUserFunction(name)) {
      // The function receives its own level and has to hand it to EvalExpressionDepth for a chain
      // of nested calls to be counted.
      int d = depth_ + 1;
      if (d > MaxUserFunctionDepth)
        return Fail(E("用户函数 " + Q(name) + " 递归深度超过上限 " + std::to_string(MaxUserFunctionDepth) + " 层"));
      VT_CHECK(ChargeCall());
      return (*fn)(args, d);
    }
    return Fail(E("未知函数 " + Q(name)));
  }

  std::vector<exprToken> tokens_;
  size_t pos_ = 0;
  // Held by reference, so the caller's variables must outlive the parser.
  const Json& vars_;
  int depth_;
  bool syntaxOnly_;
  int nesting_ = 0;
};

// Static because exprParser keeps a reference to its variables.
const Json& EmptyVars() {
  static const Json j = Json::object();
  return j;
}

}  // namespace

// A bool gives no number, so true + 1 fails, and true == 1 compares the texts "true" and "1".
std::optional<double> toFloat(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (json::IsExactNumber(v)) return json::NumberAsDouble(v);
  if (v.is_string()) return ParseFloatText(text::TrimSpace(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// Numbers are true unless zero, but text is true only as 1, true or yes in any case: the number 2
// is true and the text "2" is false. Null, lists and objects are false.
bool toBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d != 0 || std::isnan(d);
  }
  if (v.is_number()) return v.get<double>() != 0;
  // An exact number for which no double is available counts as true.
  if (json::IsExactNumber(v)) return json::NumberAsDouble(v).value_or(1) != 0;
  if (v.is_string()) {
    std::string s = text::ToLower(text::TrimSpace(v.get_ref<const std::string&>()));
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

std::string varToString(const Json& v) {
  if (v.is_null()) return "";
  // Applies to a float on its own; floats inside a list or map are printed by GenericForm through
  // FormatFloat.
  if (v.is_number_float()) return text::FormatFloatPlain(v.get<double>());
  return GenericForm(v);
}

// Goes down one object level per dot, so a.b reads key b of the object under a. Lists cannot be
// indexed, a key that contains a dot cannot be reached, and a missing step gives null.
Json ResolveVar(const Json& vars, std::string_view path) {
  if (!vars.is_object() || vars.empty() || text::TrimSpace(path).empty()) return nullptr;
  const Json* cur = &vars;
  for (const auto& part : text::Split(path, ".")) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return *cur;
}

// Works in one pass over s, so inserted text is not searched again for references. A missing
// variable becomes empty text, and braces whose content does not fit the pattern stay as written.
std::string ResolveTemplate(std::string_view s, const Json& vars) {
  if (s.find("{{") == std::string_view::npos) return std::string(s);
  static const re2::RE2 re(R"(\{\{\s*([A-Za-z0-9_.\-]+)\s*\}\})");
  std::string out;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= s.size() && re.Match(input, pos, s.size(), re2::RE2::UNANCHORED, m, 2)) {
    // The match points into the memory of s, so the pointer difference is its offset.
    size_t start = static_cast<size_t>(m[0].data() - s.data());
    out.append(s.substr(pos, start - pos));
    out += varToString(ResolveVar(vars, std::string_view(m[1].data(), m[1].size())));
    pos = start + m[0].size();
  }
  out.append(s.substr(std::min(pos, s.size())));
  return out;
}

// String values are resolved, while keys and other types are copied. The result of a string is
// text again: "{{n}}" with n = 5 gives "5", not the number.
Json ResolveTemplatesDeep(const Json& v, const Json& vars) {
  if (v.is_string()) return ResolveTemplate(v.get_ref<const std::string&>(), vars);
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ResolveTemplatesDeep(it.value(), vars);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(ResolveTemplatesDeep(e, vars));
    return out;
  }
  return v;
}

namespace {
// A text that fits exactly passes and leaves 0. On failure the budget is not reduced.
Status Spend(size_t& budget, size_t n) {
  if (n > budget) return Fail(E("工作流模板生成的文本超过上限 " + std::to_string(kMaxBuiltText) + " 字节"));
  budget -= n;
  return {};
}
// Walks the template: `literal` gets each text between references, `value`
// each referenced value; both charge what they append to `budget`.
template <class Literal, class Value>
Result<std::string> WalkTemplateWithin(std::string_view s, const Json& vars, size_t& budget, Literal literal,
                                       Value value) {
  // The static exists once per pair of Literal and Value types, so the pattern is compiled once
  // for each of them.
  static const re2::RE2 re(R"(\{\{\s*([A-Za-z0-9_.\-]+)\s*\}\})");
  std::string out;
  auto append = [&](std::string_view text) -> Status {
    VT_CHECK(Spend(budget, text.size()));
    out.append(text);
    return {};
  };
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= s.size() && re.Match(input, pos, s.size(), re2::RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - s.data());
    const std::string_view lit = s.substr(pos, start - pos);
    // literal must see this text before value handles the reference behind it, since the JSON
    // variant learns from it whether the reference stands inside a string.
    literal(lit);
    VT_CHECK(append(lit));
    VT_CHECK(value(ResolveVar(vars, std::string_view(m[1].data(), m[1].size())), append));
    pos = start + m[0].size();
  }
  const std::string_view rest = s.substr(std::min(pos, s.size()));
  literal(rest);
  VT_CHECK(append(rest));
  return out;
}

Result<std::string> ResolveTemplateWithin(std::string_view s, const Json& vars, size_t& budget) {
  return WalkTemplateWithin(
      s, vars, budget, [](std::string_view) {},
      [](const Json& v, auto& append) -> Status {
        return v.is_string() ? append(v.get_ref<const std::string&>()) : append(varToString(v));
      });
}
}  // namespace

// Fills a template that is itself JSON text. With n = 5, {"a": {{n}}, "b": "id-{{n}}"} gives {"a":
// 5, "b": "id-5"}: inside quotes a value becomes escaped string content, elsewhere a complete JSON
// value.
Result<std::string> ResolveJSONTemplateWithin(std::string_view tmpl, const Json& vars, size_t& budget) {
  // Whether the text so far ends inside a JSON string, and after a backslash.
  bool in_string = false, escaped = false;
  // Only the template's own text changes the state. Inserted values are either complete or
  // escaped, so they cannot open or close a string.
  auto literal = [&](std::string_view text) {
    for (char ch : text) {
      if (escaped) escaped = false;
      else if (in_string && ch == '\\') escaped = true;
      else if (ch == '"') in_string = !in_string;
    }
  };
  auto value = [&](const Json& v, auto& append) -> Status {
    // Here a text value brings its own quotes, and a missing variable is written as null.
    if (!in_string) return append(json::Write(v));
    const std::string quoted = json::Write(Json(v.is_string() ? v.get<std::string>() : varToString(v)));
    // Writing the value as a JSON string does the escaping, and substr drops the outer quotes: p"q
    // goes in as p\"q.
    return append(std::string_view(quoted).substr(1, quoted.size() - 2));
  };
  return WalkTemplateWithin(tmpl, vars, budget, literal, value);
}

// The strings of the whole tree draw on one budget; keys and values that are not strings are
// copied without charge. What was spent before a failure stays spent.
Result<Json> ResolveTemplatesDeepWithin(const Json& v, const Json& vars, size_t& budget) {
  if (v.is_string()) return ResolveTemplateWithin(v.get_ref<const std::string&>(), vars, budget);
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      VT_TRY(out[it.key()], ResolveTemplatesDeepWithin(it.value(), vars, budget));
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) {
      VT_TRY(auto r, ResolveTemplatesDeepWithin(e, vars, budget));
      out.push_back(std::move(r));
    }
    return out;
  }
  return v;
}

// An empty expression gives null. depth is the user function level at which this evaluation runs,
// with 0 as the outermost.
Result<Json> EvalExpressionDepth(std::string_view expr, const Json& vars, int depth) {
  std::string_view s = text::TrimSpace(expr);
  if (s.empty()) return Json(nullptr);
  VT_TRY(auto tokens, tokenizeExpr(s));
  // Has to live until parse() returns, so that evaluations started by user functions on this
  // thread find this budget in place.
  budgetScope budget;
  exprParser p(std::move(tokens), vars, depth, false);
  return p.parse();
}

Result<Json> EvalExpression(std::string_view expr, const Json& vars) { return EvalExpressionDepth(expr, vars, 0); }

// An empty condition counts as met, whereas EvalExpression gives null for empty text and
// CheckExpressionSyntax refuses it.
Result<bool> EvalCondition(std::string_view expr, const Json& vars) {
  if (text::TrimSpace(expr).empty()) return true;
  VT_TRY(auto v, EvalExpression(expr, vars));
  return toBool(v);
}

// Runs the same parser without variables and with arithmetic and calls turned off. It finds bad
// characters, missing brackets and too deep nesting, but not type errors or division by zero.
Status CheckExpressionSyntax(std::string_view expr) {
  std::string_view s = text::TrimSpace(expr);
  if (s.empty()) return Fail(E("表达式为空"));
  VT_TRY(auto tokens, tokenizeExpr(s));
  exprParser p(std::move(tokens), EmptyVars(), 0, true);
  VT_CHECK(p.parse());
  return {};
}

Status RegisterUserFunction(std::string_view name, UserFunction fn) {
  std::string n(text::TrimSpace(name));
  if (!re2::RE2::PartialMatch(n, userFunctionNameRe()))
    return Fail(E("用户函数名 " + Q(n) + " 非法（须为小写字母开头的小写字母/数字/下划线）"));
  // callFunction looks at the built-ins first, so a user function of the same name would never be
  // reached.
  if (IsBuiltinFunctionName(n)) return Fail(E("用户函数名 " + Q(n) + " 与内置函数冲突"));
  if (!fn) return Fail(E("用户函数 " + Q(n) + " 求值器为空"));
  std::unique_lock lock(userFuncsMu());
  // Registering a name again replaces the earlier function; calls already running keep the copy
  // they took.
  userFuncs()[n] = std::move(fn);
  return {};
}

// The name is looked up as given, without the trimming done at registration, and an unknown one is
// ignored.
void UnregisterUserFunction(std::string_view name) {
  std::unique_lock lock(userFuncsMu());
  auto it = userFuncs().find(name);
  if (it != userFuncs().end()) userFuncs().erase(it);
}

// The names come out sorted, in the order of the map.
std::vector<std::string> ListUserFunctions() {
  std::shared_lock lock(userFuncsMu());
  std::vector<std::string> out;
  for (const auto& [k, v] : userFuncs()) out.push_back(k);
  return out;
}

bool IsBuiltinFunctionName(std::string_view name) { return builtinFunctions().contains(name); }

}  // namespace vantri::caldrin::workflow
