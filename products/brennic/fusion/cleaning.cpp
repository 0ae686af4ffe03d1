/*
 * Cleans string fields of a JSON record by configured rules and reads dates written in a fixed set
 * of forms. ApplyCleaning works on a copy and passes it to ApplyRule once per rule, in order, so a
 * later rule sees what an earlier one wrote. ApplyRule picks the operation by the rule's type and
 * writes the result back into the field. Date texts go to ParseAnyDate, which tries one parser
 * after another; each starts with its own cursor and Parts, must use up the whole text, and leaves
 * the calendar check to toTime. Nothing is kept between calls except the counters the caller
 * passes in.
 */
#include "products/brennic/fusion/cleaning.h"

#include <re2/re2.h>

#include <chrono>

#include <fmt/format.h>

namespace vantri::brennic::fusion {

namespace {

// The lead byte holds the highest bits and each following byte six more, so the branch is chosen
// by how many bits cp needs. U+FFFD takes the three-byte branch: 0xE0|0xF, 0x80|0x3F, 0x80|0x3D
// gives EF BF BD. Expects a valid code point.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- the date forms

// A cursor over the text of one date form.
struct Scan {
  std::string_view s;
  size_t i = 0;

  // Takes exactly n ASCII digits. The cursor and `out` change after all n have passed, so a failed
  // read leaves both as they were.
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // One or two digits.
  bool hour(int& out) {
    if (!digits(1, out)) return false;
    int more = 0;
    // The second digit is optional: "9:05" gives 9, "14:30" gives 1 and then 1 * 10 + 4.
    if (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits(1, more)) out = out * 10 + more;
    return true;
  }
  bool lit(std::string_view t) {
    // substr throws once i is past the end. Every advance covers characters already seen, so at
    // the end it yields an empty view that just fails to match.
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  // An optional fraction after the seconds, as nanoseconds.
  bool fraction(int64_t& nanos) {
    nanos = 0;
    if (i >= s.size() || (s[i] != '.' && s[i] != ',')) return true;
    size_t j = i + 1;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0, and further digits are consumed without adding anything.
    int64_t scale = 100000000;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      nanos += (s[j] - '0') * scale;
      scale /= 10;
      ++j;
    }
    // A separator with no digit behind it is an error, not an empty fraction.
    if (j == i + 1) return false;
    i = j;
    return true;
  }
  bool done() const { return i == s.size(); }
};

// The zero defaults carry meaning: a form without a clock reads as midnight, one without a zone as
// UTC.
struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
};

std::optional<Time> toTime(const Parts& p) {
  using namespace std::chrono;
  const year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month)}, day{static_cast<unsigned>(p.day)}};
  // The scanner checks digits, not ranges, so month 13, 30 February and hour 25 are turned away
  // here. So is a leap second written as 60.
  if (!ymd.ok() || p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  // The offset is subtracted because the clock shows local time: 14:30 at +08:00 is 14:30 minus
  // 28800 s, or 06:30 UTC.
  auto t = sys_days(ymd) + hours(p.hour) + minutes(p.minute) + seconds(p.second) + nanoseconds(p.nanos) -
           seconds(p.offset_seconds);
  return time_point_cast<Time::duration>(t);
}

// Widths are fixed and both separators must be the same, so "2024-3-5" and "2024-03/05" fail.
bool date(Scan& sc, Parts& p, std::string_view sep) {
  return sc.digits(4, p.year) && sc.lit(sep) && sc.digits(2, p.month) && sc.lit(sep) && sc.digits(2, p.day);
}

bool clock(Scan& sc, Parts& p, bool with_seconds) {
  if (!sc.hour(p.hour) || !sc.lit(":") || !sc.digits(2, p.minute)) return false;
  if (!with_seconds) return true;
  return sc.lit(":") && sc.digits(2, p.second) && sc.fraction(p.nanos);
}

std::optional<Time> rfc3339(std::string_view s) {
  Scan sc{s};
  Parts p;
  if (!date(sc, p, "-") || !sc.lit("T") || !clock(sc, p, true)) return std::nullopt;
  if (sc.lit("Z")) return sc.done() ? toTime(p) : std::nullopt;
  // Without "Z", a signed offset must follow; a text that ends after the seconds is refused.
  if (sc.i >= s.size() || (s[sc.i] != '+' && s[sc.i] != '-')) return std::nullopt;
  const int sign = s[sc.i] == '-' ? -1 : 1;
  ++sc.i;
  int oh = 0, om = 0;
  if (!sc.digits(2, oh) || !sc.lit(":") || !sc.digits(2, om) || !sc.done() || oh > 23 || om > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800) = -19800 seconds.
  p.offset_seconds = sign * (oh * 3600 + om * 60);
  return toTime(p);
}

// A form without a zone: the date with `sep`, then optionally a blank and
// the clock.
std::optional<Time> plain(std::string_view s, std::string_view sep, int clock_parts) {
  Scan sc{s};
  Parts p;
  if (!date(sc, p, sep)) return std::nullopt;
  // clock_parts is 0 for a date alone, 2 for hours and minutes, 3 for seconds with an optional
  // fraction.
  if (clock_parts > 0 && (!sc.lit(" ") || !clock(sc, p, clock_parts == 3))) return std::nullopt;
  // Leftover text fails the form, so "2024-03-05 14:30:00" does not pass as its two-part version
  // with the seconds dropped.
  return sc.done() ? toTime(p) : std::nullopt;
}

std::optional<Time> compact(std::string_view s) {
  Scan sc{s};
  Parts p;
  if (!sc.digits(4, p.year) || !sc.digits(2, p.month) || !sc.digits(2, p.day) || !sc.done()) return std::nullopt;
  return toTime(p);
}

std::optional<Time> chinese(std::string_view s) {
  Scan sc{s};
  Parts p;
  if (!sc.digits(4, p.year) || !sc.lit("年") || !sc.digits(2, p.month) || !sc.lit("月") || !sc.digits(2, p.day) ||
      !sc.lit("日") || !sc.done())
    return std::nullopt;
  return toTime(p);
}

// ---- regex_replace

// The replacement with $1, ${1}, $name and ${name} expanded ("$$" is "$";
// an unknown group expands to nothing).
void expand(std::string& out, std::string_view repl, const RE2& re, const re2::StringPiece* groups, int ngroups) {
  auto isName = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  for (size_t i = 0; i < repl.size(); ++i) {
    // A "$" at the very end has nothing to name and is copied.
    if (repl[i] != '$' || i + 1 >= repl.size()) {
      out += repl[i];
      continue;
    }
    std::string_view name;
    size_t next = i + 1;
    if (repl[next] == '$') {
      out += '$';
      i = next;
      continue;
    }
    if (repl[next] == '{') {
      size_t close = repl.find('}', next + 1);
      // With no closing brace or an empty name, only the "$" is copied here; the loop then copies
      // the brace and what follows as ordinary text.
      if (close == std::string_view::npos || close == next + 1) {
        out += repl[i];
        continue;
      }
      name = repl.substr(next + 1, close - next - 1);
      bool ok = true;
      for (char ch : name) ok = ok && isName(ch);
      if (!ok) {
        out += repl[i];
        continue;
      }
      next = close + 1;
    } else {
      // An unbraced name runs as far as name characters go: "$2x" asks for a group called "2x",
      // while "${2}x" is group 2 followed by x.
      size_t end = next;
      while (end < repl.size() && isName(repl[end])) ++end;
      if (end == next) {
        out += repl[i];
        continue;
      }
      name = repl.substr(next, end - next);
      next = end;
    }
    int index = -1;
    // A number selects by position, 0 being the whole match. A number beyond the last group leaves
    // index at -1 and is not tried as a name.
    if (auto n = text::ParseUint(name); n && *n < static_cast<uint64_t>(ngroups)) {
      index = static_cast<int>(*n);
    } else if (!text::ParseUint(name)) {
      auto it = re.NamedCapturingGroups().find(std::string(name));
      if (it != re.NamedCapturingGroups().end()) index = it->second;
    }
    // A group that took no part in the match has null data, unlike one that matched empty text;
    // both add nothing.
    if (index >= 0 && index < ngroups && groups[index].data() != nullptr)
      out.append(groups[index].data(), groups[index].size());
    // The loop's own ++i then lands on `next`.
    i = next - 1;
  }
}

Result<std::string> regexReplace(const CleaningRule& rule, const std::string& value) {
  if (text::TrimSpace(rule.Pattern).empty()) return Fail(NewError("regex_replace 缺少 pattern"));
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(rule.Pattern, opts);
  if (!re.ok()) return Fail(NewError(fmt::format("正则 {} 编译失败: {}", text::Quote(rule.Pattern), re.error())));
  // RE2 does not count the whole match among the capturing groups; it comes back as groups[0],
  // hence the extra slot.
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  std::string out;
  const re2::StringPiece input(value);
  // pos is where the next search starts, copied is how much of value is already accounted for in
  // out, last_end is where the previous match ended. With "x*" replaced by "-" in "ab", the empty
  // matches at 0, 1 and 2 append "-", "a-" and "b-", giving "-a-b-".
  size_t pos = 0;
  size_t copied = 0;
  size_t last_end = std::string::npos;
  while (pos <= value.size()) {
    if (!re.Match(input, pos, value.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    // The groups point into value, so the pointer difference is a byte offset.
    const size_t start = static_cast<size_t>(groups[0].data() - value.data());
    const size_t end = start + groups[0].size();
    // An empty match right after the previous match is not taken.
    if (groups[0].empty() && start == last_end) {
      if (start >= value.size()) break;
      uint32_t cp = 0;
      size_t n = text::DecodeUtf8(value, start, cp);
      // Steps over a whole character so no search starts inside one; a byte that does not decode
      // counts as one. copied stays put, so the skipped text is still written later: "x*" to "-"
      // turns "xa" into "-a-".
      pos = start + (n == 0 ? 1 : n);
      continue;
    }
    out.append(value, copied, start - copied);
    expand(out, rule.Replacement, re, groups.data(), ngroups);
    copied = end;
    last_end = end;
    if (groups[0].empty()) {
      if (start >= value.size()) break;
      uint32_t cp = 0;
      size_t n = text::DecodeUtf8(value, start, cp);
      // An empty match does not move the search by itself; without this step the loop would find
      // it again at the same place.
      pos = start + (n == 0 ? 1 : n);
    } else {
      pos = end;
    }
  }
  // Adds the tail after the last match, which is the whole value when nothing matched.
  out.append(value, copied, std::string::npos);
  return out;
}

}  // namespace

std::string NormalizePhone(std::string_view s) {
  std::string digits;
  // Full-width digits are multi-byte and drop out here, so a fullwidth_to_halfwidth rule must come
  // before a phone rule to keep them.
  for (char ch : s)
    if (ch >= '0' && ch <= '9') digits += ch;
  if (digits.size() == 13 && digits.starts_with("86")) digits.erase(0, 2);
  return digits;
}

std::string FullToHalf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      // Each position that does not decode costs one byte and gives one replacement character, so
      // the loop moves on.
      appendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp == 0x3000) {
      out += ' ';
    } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
      // The two ranges run in parallel: U+FF21 minus 0xFEE0 is 0x41, "A".
      out += static_cast<char>(cp - 0xFEE0);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<Time> ParseAnyDate(std::string_view raw) {
  const std::string_view s = text::TrimUnicodeSpace(raw);
  if (auto t = rfc3339(s)) return t;
  if (auto t = plain(s, "-", 3)) return t;
  if (auto t = plain(s, "-", 2)) return t;
  if (auto t = plain(s, "-", 0)) return t;
  if (auto t = plain(s, "/", 3)) return t;
  if (auto t = plain(s, "/", 0)) return t;
  if (auto t = plain(s, ".", 0)) return t;
  // Must come before the integer reading, which would also accept eight digits. "20240305" is a
  // date, whereas "20241399" has no such month and falls through to Unix seconds.
  if (auto t = compact(s)) return t;
  if (auto t = chinese(s)) return t;
  if (auto n = text::ParseInt(s)) {
    using namespace std::chrono;
    // Beyond what the clock holds: not a date.
    if (*n > 9'000'000'000'000LL || *n < -9'000'000'000'000LL) return std::nullopt;
    return Time(duration_cast<Time::duration>(seconds(*n)));
  }
  return std::nullopt;
}

Status ApplyRule(const CleaningRule& rule, Record& row) {
  if (!row.is_object()) return {};
  auto it = row.find(rule.Field);
  if (it == row.end() || it->is_null()) return {};
  Json& v = *it;
  const std::string& type = rule.Type;
  // The order of checks decides what counts as a failure: an unknown type is reported for a field
  // holding a number, but not for one that is absent or null. A known type leaves a number alone.
  const bool known = type == "trim" || type == "phone" || type == "date_iso" || type == "enum_map" ||
                     type == "nullify_empty" || type == "regex_replace" || type == "fullwidth_to_halfwidth";
  if (!known) return Fail(NewError(fmt::format("不支持的清洗规则类型 {}", text::Quote(type))));
  if (!v.is_string()) return {};
  // A copy, because trimmed views of s are still read while v is overwritten.
  const std::string s = v.get<std::string>();
  if (type == "trim") {
    v = std::string(text::TrimUnicodeSpace(s));
  } else if (type == "phone") {
    v = NormalizePhone(s);
  } else if (type == "date_iso") {
    if (text::TrimUnicodeSpace(s).empty()) return {};
    // Text that is no date stays as it is and counts as success. A readable one is written with no
    // fraction digits, so 09:05:07.25 ends in 09:05:07Z.
    if (auto t = ParseAnyDate(s)) v = text::FormatRFC3339Fixed(*t, 0);
  } else if (type == "enum_map") {
    if (rule.Dict.is_object()) {
      // The lookup is exact, blanks and case included, and the mapped value may be any JSON, null
      // too.
      if (auto d = rule.Dict.find(s); d != rule.Dict.end()) v = *d;
    }
  } else if (type == "nullify_empty") {
    const std::string t(text::TrimUnicodeSpace(s));
    if (t.empty() || t == "N/A" || t == "-" || t == "null") {
      v = nullptr;
    } else {
      // Text that is not one of the empty markers is still stored trimmed.
      v = t;
    }
  } else if (type == "regex_replace") {
    // On an error this returns before v is assigned, so the field keeps its text.
    VT_TRY(auto out, regexReplace(rule, s));
    v = std::move(out);
  } else {
    v = FullToHalf(s);
  }
  return {};
}

CleaningOutcome ApplyCleaning(const CleaningConfig& cfg, const Record& record, CleaningStats& stats) {
  if (cfg.Rules.empty()) return {.record = record};
  Record row = record;
  for (size_t i = 0; i < cfg.Rules.size(); ++i) {
    const auto& rule = cfg.Rules[i];
    // A failing rule changes nothing, so "tolerant" goes on with the row.
    auto st = ApplyRule(rule, row);
    if (st) continue;
    auto err = Wrap(fmt::format("清洗规则[{}]({}) 失败: ", i, rule.Type), st.error());
    // Neither counter moves here; the caller tells this case from a skipped record by err being
    // set while skip is false.
    if (cfg.ErrorStrategy == "strict") return {.record = nullptr, .skip = false, .err = err};
    if (cfg.ErrorStrategy == "tolerant") {
      ++stats.Warnings;
      continue;
    }
    ++stats.Skipped;
    return {.record = nullptr, .skip = true, .err = err};
  }
  return {.record = std::move(row)};
}

}  // namespace vantri::brennic::fusion
