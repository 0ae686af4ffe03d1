/*
 * Tells file types from their leading bytes and decodes rich-text posts, all without network or
 * shared state. A file is tested from the most specific mark to the least: image signatures, PDF,
 * ZIP, plain text, then the octet-stream fallback. ZIP archives are looked into by entry name to
 * recognize office documents. Post decoding is strict: one field of a wrong type refuses the whole
 * content.
 */
#include <cstdint>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/quote.h"
#include "products/ostrel/feishu/resources.h"

namespace vantri::ostrel::feishu {

namespace {

// Data shorter than the signature compares unequal, as substr then returns fewer bytes.
bool hasSignature(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// The real image type by signature, or empty.
std::string imageSignature(std::string_view d) {
  if (hasSignature(d, "\x89PNG")) return "image/png";
  if (hasSignature(d, "\xFF\xD8")) return "image/jpeg";
  if (hasSignature(d, "GIF8")) return "image/gif";
  // Bytes 4 to 7 hold a size and are not compared; "RIFF" alone also starts WAV files.
  if (hasSignature(d, "RIFF") && d.size() >= 12 && d.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// Reads n bytes, lowest first: 34 12 gives 0x1234. The caller must make sure that at + n lies
// within d.
uint32_t le(std::string_view d, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<size_t>(i)]);
  return v;
}

// The entry names of a ZIP archive from its central directory, at most
// `limit` of them; empty when there is none to read.
std::vector<std::string_view> zipEntryNames(std::string_view d, size_t limit) {
  std::vector<std::string_view> names;
  constexpr size_t kEnd = 22;
  if (d.size() < kEnd) return names;
  // The end record sits in the last 64 KiB + 22 bytes (its comment may run up to 64 KiB).
  size_t lowest = d.size() > kEnd + 0xFFFF ? d.size() - kEnd - 0xFFFF : 0;
  size_t end = std::string_view::npos;
  // Searches backwards, so the last end record wins. The first i tried is size - 22, the last
  // place where a whole record fits, which keeps the reads at end + 10 and end + 16 inside the
  // data.
  for (size_t i = d.size() - kEnd + 1; i-- > lowest;) {
    if (d.compare(i, 4, "PK\x05\x06") == 0) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return names;
  size_t count = le(d, end + 10, 2);
  size_t at = le(d, end + 16, 4);
  for (size_t n = 0; n < count && n < limit; ++n) {
    // The offset comes from the file, so the bound is tested first; compare throws when the
    // position is past the end. A damaged entry ends the list and keeps the names before it.
    if (at + 46 > d.size() || d.compare(at, 4, "PK\x01\x02") != 0) break;
    size_t name_len = le(d, at + 28, 2), extra = le(d, at + 30, 2), comment = le(d, at + 32, 2);
    if (at + 46 + name_len > d.size()) break;
    names.push_back(d.substr(at + 46, name_len));
    at += 46 + name_len + extra + comment;
  }
  return names;
}

std::string zipMime(std::string_view d) {
  bool content_types = false;
  std::string_view kind;
  for (std::string_view name : zipEntryNames(d, 4096)) {
    if (name == "[Content_Types].xml") content_types = true;
    // The first matching folder decides, but the kind counts only with "[Content_Types].xml",
    // which may come before or after it. A plain archive with a "word/" folder stays
    // application/zip.
    if (kind.empty()) {
      if (name.starts_with("word/")) kind = "word";
      if (name.starts_with("xl/")) kind = "xl";
      if (name.starts_with("ppt/")) kind = "ppt";
    }
  }
  if (content_types && kind == "word") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (content_types && kind == "xl") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (content_types && kind == "ppt") return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  return "application/zip";
}

// Well-formed UTF-8 without control bytes other than tab, line feed, form
// feed, carriage return and escape.
bool isPlainText(std::string_view d) {
  if (d.empty()) return false;
  for (size_t i = 0; i < d.size();) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r' && b != 0x1B) || b == 0x7F) return false;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(d, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// One language block; none when its fields have the wrong types. `has_content`
// tells whether "content" was present and not null.
std::optional<postLang> decodeBlock(const Json& j, bool& has_content) {
  has_content = false;
  if (!j.is_object()) return std::nullopt;
  postLang lang;
  if (!jsonTextField(j, "title", lang.title)) return std::nullopt;
  auto c = j.find("content");
  // A block without content is still valid, but has_content stays false, so that decodePostContent
  // can tell a language map from a block.
  if (c == j.end() || c->is_null()) return lang;
  if (!c->is_array()) return std::nullopt;
  has_content = true;
  for (const Json& line : *c) {
    std::vector<postElement> elements;
    if (!line.is_null() && !line.is_array()) return std::nullopt;
    if (line.is_array()) {
      for (const Json& e : line) {
        if (e.is_null()) {
          // A null element becomes an empty one and keeps the positions of those after it; a null
          // line likewise becomes an empty line.
          elements.emplace_back();
          continue;
        }
        postElement pe;
        if (!e.is_object() || !jsonTextField(e, "tag", pe.tag) || !jsonTextField(e, "text", pe.text) ||
            !jsonTextField(e, "language", pe.language) || !jsonTextField(e, "image_key", pe.image_key) || !jsonTextField(e, "href", pe.href) ||
            !jsonTextField(e, "user_id", pe.user_id) || !jsonTextField(e, "user_name", pe.user_name)) {
          return std::nullopt;
        }
        elements.push_back(std::move(pe));
      }
    }
    lang.content.push_back(std::move(elements));
  }
  return lang;
}

}  // namespace

std::string sniffImageMime(std::string_view data) {
  if (data.size() < 8) return "image/png";
  std::string sig = imageSignature(data);
  return sig.empty() ? "image/png" : sig;
}

std::string sniffFileMime(std::string_view data) {
  // Shorter data skips the image test, so the three bytes FF D8 FF are no JPEG here.
  if (data.size() >= 8) {
    if (std::string sig = imageSignature(data); !sig.empty()) return sig;
  }
  if (hasSignature(data, "%PDF-")) return "application/pdf";
  if (hasSignature(data, "PK\x03\x04") || hasSignature(data, "PK\x05\x06")) return zipMime(data);
  if (isPlainText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<postLang> decodePostContent(std::string_view content) {
  auto j = json::Parse(content);
  if (!j) return std::nullopt;
  bool has_content = false;
  // {"zh_cn":{...}} also decodes as a block, only without content, and goes on to be read as a
  // map.
  if (auto block = decodeBlock(*j, has_content); block && has_content) return block;
  if (!j->is_object() || j->empty()) return std::nullopt;
  std::optional<postLang> first;
  for (const auto& [code, value] : j->items()) {
    bool ignored = false;
    auto block = value.is_null() ? std::optional<postLang>(postLang{}) : decodeBlock(value, ignored);
    // The loop goes on after the first block is found, so one malformed language refuses the
    // content even when an earlier one was good.
    if (!block) return std::nullopt;
    if (!first) first = std::move(block);
  }
  return first;
}

}  // namespace vantri::ostrel::feishu
