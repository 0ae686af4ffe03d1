/*
 * Replaces personal data in a text with numbered placeholders and puts the values back later. On
 * the way in, the first successful read of the setting is parsed and compiled into the service's
 * patterns, under a mutex; the masking then runs on those patterns without the lock. Masking
 * returns the mapping along with the text, and the service keeps no copy of it, so the caller must
 * hand it back to restore an answer. When there are no usable patterns, texts pass through
 * unchanged.
 */
#include "platform/auth/pii.h"

#include <algorithm>
#include <vector>

#include <re2/re2.h>

#include "platform/json/json.h"

namespace vantri::auth {
namespace {

// The start of the next UTF-8 character: continuation bytes have the form 10xxxxxx and are
// skipped. For "é" (C3 A9), step 0 leads to 2.
size_t utf8Step(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
  return j;
}

// The members of a JSON object of strings; null reads as no members.
Result<std::map<std::string, std::string>> readPatternObject(std::string_view value) {
  VT_TRY(Json j, json::Parse(value));
  std::map<std::string, std::string> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(NewError("PII_PATTERNS must be a JSON object"));
  for (const auto& [label, pattern] : j.items()) {
    // One bad member rejects the whole object: {"N": 7} gives an error and no patterns, even if
    // its other members are strings.
    if (!pattern.is_string()) return Fail(NewError("pattern " + label + " is not a JSON string"));
    out[label] = pattern.get<std::string>();
  }
  return out;
}

}  // namespace

// Collects the matches of each label separately, sorts them by position and then builds the result
// in one pass from left to right.
SanitizedText maskPII(const piiPatternMap& patterns, std::string_view text) {
  std::vector<replacement> found;
  const re2::StringPiece input(text.data(), text.size());
  for (const auto& [label, re] : patterns) {
    re2::StringPiece m;
    size_t pos = 0;
    // The search gets the whole text and a start position instead of a cut-off rest, so ^ and \b
    // still see what stands before pos.
    while (pos <= text.size() && re->Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      const size_t start = static_cast<size_t>(m.data() - text.data());
      const size_t end = start + m.size();
      if (end > start) {
        found.push_back({start, end, std::string(m.data(), m.size()), label});
        pos = end;
      } else {
        // An empty match must still move pos, or the loop would never end; it moves by a whole
        // character. With x* on "ab", pos goes 0, 1, 2 and then 3, past the end.
        pos = start < text.size() ? utf8Step(text, start) : text.size() + 1;
      }
    }
  }
  // Matches with equal start and end keep the order of the map, so the label that sorts first
  // wins.
  std::stable_sort(found.begin(), found.end(), [](const replacement& a, const replacement& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });

  SanitizedText out;
  std::map<std::string, int> counters;
  size_t copied = 0;
  for (const auto& r : found) {
    if (r.start < copied) continue;  // overlaps the last accepted match
    out.Text.append(text.substr(copied, r.start - copied));
    // Only accepted matches reach the counter, so the numbers have no gaps. A value that occurs
    // twice gets two placeholders.
    std::string placeholder = "[" + r.piiType + "_" + std::to_string(counters[r.piiType]++) + "]";
    out.Text += placeholder;
    out.Mapping[std::move(placeholder)] = r.text;
    copied = r.end;
  }
  out.Text.append(text.substr(copied));
  return out;
}

std::string restorePlaceholders(std::string_view text, const PIIMapping& mapping) {
  if (mapping.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The longest fitting key wins. Label "A" can give "[A_0]" and label "A_0]" gives "[A_0]_0]";
    // taking the shorter one would leave "_0]" behind.
    const PIIMapping::value_type* best = nullptr;
    if (text[i] == '[') {
      for (const auto& entry : mapping) {
        if (text.substr(i).starts_with(entry.first) && (!best || entry.first.size() > best->first.size()))
          best = &entry;
      }
    }
    if (best) {
      out += best->second;
      i += best->first.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

void compilePiiPatterns(securityService& s, const std::map<std::string, std::string>& patterns) {
  piiPatternMap compiled;
  re2::RE2::Options options;
  // RE2 would otherwise write its own log lines; the error goes to the service's logger below
  // instead.
  options.set_log_errors(false);
  for (const auto& [label, pattern] : patterns) {
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    if (!re->ok()) {
      s.logger.Error("Failed to compile configured PII pattern",
                     {{"name", label}, {"pattern", pattern}, {"error", re->error()}});
      continue;
    }
    compiled.emplace(label, std::move(re));
  }
  // The new set replaces the old one as a whole, after all patterns have been tried.
  s.piiPatterns = std::move(compiled);
}

void loadPiiPatterns(securityService& s, const ctx::Context& ctx) {
  if (s.piiPatternsOnce.loaded) return;
  s.logger.Info("Loading PII patterns...");
  std::optional<model::Setting> setting;
  if (s.settingRepo) {
    auto read = s.settingRepo->GetByKey(ctx, std::string(kPIIPatternsKey));
    if (!read) {
      s.logger.Error("Error loading PII patterns from database, PII 脱敏关闭", {{"error", ErrorText(read.error())}});
      s.piiPatterns.clear();
      return;  // tried again by the next call
    }
    setting = std::move(*read);
  }
  // Set before the value is examined: a missing, empty or malformed setting counts as read, and
  // correcting it later has no effect on this service object.
  s.piiPatternsOnce.loaded = true;
  s.piiPatterns.clear();
  if (!setting || !setting->SettingValue || setting->SettingValue->empty()) {
    s.logger.Info("PII_PATTERNS 未配置，PII 脱敏关闭");
    return;
  }
  auto patterns = readPatternObject(*setting->SettingValue);
  if (!patterns) {
    s.logger.Error("PII_PATTERNS 不是合法 JSON 字典，PII 脱敏关闭", {{"error", ErrorText(patterns.error())}});
    return;
  }
  compilePiiPatterns(s, *patterns);
  // Counts the patterns that compiled, which can be fewer than the setting holds.
  s.logger.Info("PII patterns loaded from database.", {{"count", s.piiPatterns.size()}});
}

Result<SanitizedText> sanitizePII(securityService& s, const ctx::Context& ctx, const std::string& text) {
  {
    // The mutex covers the load and the look at loaded; the first callers wait for one load
    // instead of each doing their own.
    std::lock_guard lock(s.piiPatternsOnce.mu);
    loadPiiPatterns(s, ctx);
    if (!s.piiPatternsOnce.loaded) return SanitizedText{text, {}};
  }
  // Once loaded the patterns are never written again.
  return maskPII(s.piiPatterns, text);
}

Result<std::string> restorePII(securityService&, const ctx::Context&, const std::string& text,
                               const PIIMapping& mapping) {
  return restorePlaceholders(text, mapping);
}

}  // namespace vantri::auth
