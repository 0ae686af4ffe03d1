/*
 * Checks type detection and post decoding on small byte strings built in place. Archives come from
 * zipOf, which writes just the fields that the reader uses and leaves the others zero. The byte
 * literals carry the s suffix where they hold a NUL, which would otherwise end the string early.
 */
#include <gtest/gtest.h>

#include "products/ostrel/feishu/resources.h"

namespace vantri::ostrel::feishu {
namespace {

using namespace std::string_literals;

// A ZIP archive of empty stored entries with a central directory.
std::string zipOf(const std::vector<std::string>& names) {
  // Little-endian pieces: 0x1234 becomes the bytes 34 12, and u32 writes its low half first.
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; };
  auto u32 = [&](size_t v) { return u16(v & 0xffff) + u16(v >> 16); };
  std::string local, central;
  for (const std::string& n : names) {
    // Taken before the entry is appended, so it is where this entry's local header starts.
    size_t offset = local.size();
    local += "PK\x03\x04"s + std::string(22, '\0') + u16(n.size()) + u16(0) + n;
    // 4 signature bytes and 24 zeros put the name length at offset 28; the extra and comment
    // lengths follow at 30 and 32, and the name starts at 46.
    central += "PK\x01\x02"s + std::string(24, '\0') + u16(n.size()) + u16(0) + u16(0) + std::string(8, '\0') +
               u32(offset) + n;
  }
  // The entry count lands at offset 10 of the end record and the directory's offset at 16. That
  // offset equals local.size() because the directory follows the local entries directly.
  return local + central + "PK\x05\x06"s + std::string(4, '\0') + u16(names.size()) + u16(names.size()) +
         u32(central.size()) + u32(local.size()) + u16(0);
}

// The GIF sample is exactly 8 bytes, the least that is looked at. A RIFF file of another kind and
// a PDF both fall back to image/png.
TEST(SniffImageMime, SignatureRule) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x20\0\0\0WEBPVP8 "s + std::string(28, 'x'), "image/webp"},
      {"RIFF\x20\0\0\0WAVEfmt "s, "image/png"},
      {"\xFF\xD8\xFF"s, "image/png"},  // under 8 bytes
      {"%PDF-1.7\n%"s, "image/png"},
      {"hello", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffImageMime(c.data), c.want) << c.data;
}

TEST(SniffFileMime, DocumentsArchivesTextAndTheRest) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"%PDF-1.7\n1 0 obj"s, "application/pdf"},
      {zipOf({"[Content_Types].xml", "_rels/.rels", "word/document.xml"}),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zipOf({"[Content_Types].xml", "xl/workbook.xml"}), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {zipOf({"[Content_Types].xml", "ppt/presentation.xml"}),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {zipOf({"word/document.xml"}), "application/zip"},  // no content types part
      {zipOf({"a.txt"}), "application/zip"},
      {"PK\x03\x04 truncated"s, "application/zip"},
      {"名字,数量\napple,3\r\n", "text/plain; charset=utf-8"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"abc\xC3"s, "application/octet-stream"},  // cut inside a character
      {"a\0b"s, "application/octet-stream"},
      {"", "application/octet-stream"},
      {"\x7f" "ELF\x02\x01"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffFileMime(c.data), c.want) << c.data.substr(0, 16);
}

TEST(DecodePostContent, PlainBlockLanguageMapAndNeither) {
  auto plain = decodePostContent(R"({"title":"T","content":[[{"tag":"text","text":"a"},{"tag":"at","user_id":"ou_1"}],[]]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "T");
  ASSERT_EQ(plain->content.size(), 2u);
  EXPECT_EQ(plain->content[0][1].user_id, "ou_1");
  auto mapped = decodePostContent(R"({"zh_cn":{"title":"标题","content":[[{"tag":"text","text":"b"}]]}})");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->title, "标题");
  EXPECT_EQ(mapped->content[0][0].text, "b");
  // {"zh_cn":"x"} has no content as a block, and as a map its value is no object. The tag 5 fails
  // as a block, and then "content" fails as a language.
  for (std::string bad : {"", "[]", "{}", "\"text\"", R"({"content":[[{"tag":5}]]})", R"({"zh_cn":"x"})", "{"}) {
    EXPECT_FALSE(decodePostContent(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantri::ostrel::feishu
