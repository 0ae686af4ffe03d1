/*
 * Compares the start of a body with one signature after another and returns the type of the first
 * that fits, so the order of the tests is part of the result. Small matchers do the comparing: tag
 * markers after blanks, exact prefixes, masked patterns and a walk over the brands of an MP4 box.
 * Input that fits none of them is scanned for control bytes, which decide between binary and plain
 * text. No state is kept between calls.
 */
#include "platform/http/sniff.h"

#include <array>
#include <cstddef>

namespace vantri::http {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  // For input that is all blanks, i equals the size and the result is an empty view.
  return d.substr(i);
}

// An HTML marker: case-insensitive for letters, followed by a blank or ">".
bool HTMLSig(std::string_view d, std::string_view sig) {
  d = SkipWS(d);
  // The extra byte is the tag end read below, so a bare "<html" at the end of the data does not
  // match.
  if (d.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). Only the data is folded, so the letters
    // in sig must be upper case; other characters, such as the 1 in "<H1", compare exactly.
    if (sig[i] >= 'A' && sig[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(sig[i])) return false;
  }
  return IsTagEnd(static_cast<unsigned char>(d[sig.size()]));
}

// pattern and mask as byte texts; mask 0xFF compares exactly, 0x00 skips.
bool Masked(std::string_view d, std::string_view pat, std::string_view mask, bool skip_ws = false) {
  if (skip_ws) d = SkipWS(d);
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    // Only the data is masked, so pat must hold zero wherever mask does, and mask must be at least
    // as long as pat.
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// Data shorter than pat gives a shorter substr, which compares unequal, so no length check is
// needed.
bool Exact(std::string_view d, std::string_view pat) { return d.substr(0, pat.size()) == pat; }

// An ISO base media file of brand "mp4".
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  // The box size is big-endian: 00 00 00 18 gives 24.
  size_t box = (static_cast<size_t>(u(0)) << 24) | (static_cast<size_t>(u(1)) << 16) |
               (static_cast<size_t>(u(2)) << 8) | u(3);
  // The whole box must lie within the sniffed bytes, so a box size above 512 fails here.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, the major one at 8 and the compatible ones from 16. A box size of
  // 0 never enters the loop.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, LF, FF, CR and ESC (0x1B) count as text, as does every byte from 0x20 up.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  static constexpr std::array<std::string_view, 17> kHTML = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--"};
  for (std::string_view sig : kHTML) {
    if (HTMLSig(d, sig)) return "text/html; charset=utf-8";
  }
  if (Exact(SkipWS(d), "<?xml")) return "text/xml; charset=utf-8";
  if (Exact(d, "%PDF-")) return "application/pdf";
  if (Exact(d, "%!PS-Adobe-")) return "application/postscript";
  if (Exact(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (Exact(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (Exact(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NULs. Without it the pattern would end at its first NUL, here
  // leaving an empty one that matches every input.
  if (Exact(d, "\x00\x00\x01\x00"sv) || Exact(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Exact(d, "BM")) return "image/bmp";
  if (Exact(d, "GIF87a") || Exact(d, "GIF89a")) return "image/gif";
  if (Masked(d, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (Exact(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (Exact(d, "\xFF\xD8\xFF")) return "image/jpeg";
  // The literal is split because "\x00A" would be read as a single hex escape; "asm" below needs
  // the same.
  if (Masked(d, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) return "audio/aiff";
  if (Exact(d, "ID3")) return "audio/mpeg";
  if (Exact(d, "OggS\x00"sv)) return "application/ogg";
  if (Exact(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Masked(d, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) return "video/avi";
  if (Masked(d, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) return "audio/wave";
  if (IsMP4(d)) return "video/mp4";
  if (Exact(d, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (Exact(d, "wOFF")) return "font/woff";
  if (Exact(d, "wOF2")) return "font/woff2";
  if (Exact(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (Exact(d, "PK\x03\x04")) return "application/zip";
  if (Exact(d, "Rar!\x1A\x07\x00"sv) || Exact(d, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (Exact(d, "\x00" "asm"sv)) return "application/wasm";
  // UTF-16 text with a byte-order mark has already returned, so its NUL bytes do not make it
  // binary. Empty data skips the loop and is plain text.
  for (char ch : d) {
    if (IsBinaryByte(static_cast<unsigned char>(ch))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vantri::http
