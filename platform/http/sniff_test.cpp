/*
 * Checks the sniffer through its public function: a table pairs bodies with the expected type,
 * mixing signature hits with near misses that must fall back to text, and a second test pins the
 * edge of the sniffed window.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace vantri::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, SignaturesMarkersAndText) {
  struct Case {
    // A std::string, so that literals with the s suffix keep their embedded NULs; a plain literal
    // would be cut at the first one.
    std::string data;
    std::string want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"GIF8", "text/plain; charset=utf-8"},  // too short for the GIF signature
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"BM\x3a\0\0\0"s, "image/bmp"},
      {"\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"  <!doctype html><p>x", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // no tag end after the marker
      {"<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/plain; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"ab\x01" "cd"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The control byte sits at index 512, just past the window, so it is not seen.
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  // Dropping one 'a' moves the control byte to index 511, the last one examined.
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace vantri::http
