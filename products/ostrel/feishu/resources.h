// Names and message resources of the Feishu platform, the parts that need no
// connection: the image signature rule, the type of a received file, and
// the decoding of rich-text ("post") contents.
//
//   sniffImageMime(bytes) == "image/jpeg";
//   sniffFileMime(pdf_bytes) == "application/pdf";
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::ostrel::feishu {

// PNG, JPEG, GIF or WebP by signature; anything else (and data shorter
// than 8 bytes) counts as "image/png".
std::string sniffImageMime(std::string_view data);

// A received file's type from its bytes: the four image signatures, PDF,
// ZIP (Word, Excel and PowerPoint documents by their parts), plain UTF-8
// text, else "application/octet-stream".
std::string sniffFileMime(std::string_view data);

struct postElement {
  std::string tag{};
  std::string text{};
  std::string language{};
  std::string image_key{};
  std::string href{};
  std::string user_id{};
  std::string user_name{};
};

struct postLang {
  std::string title{};
  std::vector<std::vector<postElement>> content{};
};

// A post content as one language block, or as an object of language
// blocks (one of them); none when it is neither.
std::optional<postLang> decodePostContent(std::string_view content);

}  // namespace vantri::ostrel::feishu
