#include "products/ostrel/security/guardrail.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/text/text.h"

namespace vantri::ostrel::security {

namespace {

// Characters with no visible form that could split a keyword and that
// NFKC keeps: every format character (the word joiner family, the
// annotation marks, the tag characters) and the variation selectors.
bool invisible(utf8proc_int32_t cp) {
  if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CF) return true;
  if (cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x180E) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp == 0xFEFF) return true;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return true;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
  return false;
}

bool blank(utf8proc_int32_t cp) {
  if (text::IsUnicodeSpace(static_cast<uint32_t>(cp))) return true;
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string NormalizeForGuardrail(std::string_view s) {
  // Bytes that are not UTF-8 become blanks first, so the library always
  // has well-formed input.
  std::string clean;
  clean.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      clean += ' ';
      ++i;
      continue;
    }
    clean.append(s.substr(i, n));
    i += n;
  }
  utf8proc_uint8_t* mapped = nullptr;
  // Marks go too: folding the dotted capital I leaves an i with a
  // combining dot.
  const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                   UTF8PROC_CASEFOLD | UTF8PROC_IGNORE | UTF8PROC_STRIPMARK);
  const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                static_cast<utf8proc_ssize_t>(clean.size()), &mapped, opts);
  std::string folded;
  if (len < 0 || !mapped) {
    folded = text::ToLower(clean);
  } else {
    folded.assign(reinterpret_cast<const char*>(mapped), static_cast<size_t>(len));
  }
  std::free(mapped);

  std::string out;
  out.reserve(folded.size());
  bool pending_blank = false;
  for (size_t i = 0; i < folded.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(folded, i, cp);
    if (n == 0) {
      pending_blank = true;
      ++i;
      continue;
    }
    const auto c = static_cast<utf8proc_int32_t>(cp);
    if (invisible(c)) {
      i += n;
      continue;
    }
    if (blank(c)) {
      pending_blank = true;
    } else {
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out.append(folded, i, n);
    }
    i += n;
  }
  return out;
}

namespace {

// Normalised forms by their exact input: the same schema text is checked
// with every question. Bounded; emptied when full.
class NormalizedTexts {
 public:
  std::shared_ptr<const std::string> Get(std::string_view text) {
    {
      std::lock_guard lock(mu_);
      if (auto it = texts_.find(text); it != texts_.end()) return it->second;
    }
    auto out = std::make_shared<const std::string>(NormalizeForGuardrail(text));
    if (text.size() > kMaxBytes / 4) return out;
    std::lock_guard lock(mu_);
    if (texts_.size() >= kMaxEntries || bytes_ + text.size() > kMaxBytes) {
      texts_.clear();
      bytes_ = 0;
    }
    if (texts_.emplace(std::string(text), out).second) bytes_ += text.size() + out->size();
    return out;
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = 8u << 20;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>, Hash, std::equal_to<>> texts_;
  size_t bytes_ = 0;
};

NormalizedTexts& normalizedTexts() {
  static NormalizedTexts* t = new NormalizedTexts;
  return *t;
}

}  // namespace

std::string FindInjectionKeyword(std::string_view text, const std::vector<std::string>& keywords) {
  auto& cache = normalizedTexts();
  const auto t = cache.Get(text);
  for (const auto& k : keywords) {
    const auto nk = cache.Get(k);
    if (nk->empty()) continue;
    if (t->find(*nk) != std::string::npos) return k;
  }
  return "";
}

}  // namespace vantri::ostrel::security
