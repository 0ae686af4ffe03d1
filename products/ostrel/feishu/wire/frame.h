// The binary frame of the open platform's long connection, in protobuf wire
// format (encoded and decoded by hand):
//   1 SeqID uint64, 2 LogID uint64, 3 service int32, 4 method int32,
//   5 repeated Header {1 key, 2 value}, 6 payload_encoding, 7 payload_type,
//   8 payload bytes, 9 LogIDNew.
// Fields 1-4 are always written; the others when not empty.
//
//   Frame f{.method = kFrameControl, .headers = {{"type", "ping"}}};
//   ws.WriteBinary(encodeFrame(f));
//   VT_TRY(auto in, decodeFrame(msg.data));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::ostrel::feishu {

struct frameHeader {
  std::string key{};
  std::string value{};
  bool operator==(const frameHeader&) const = default;
};

inline constexpr int32_t kFrameControl = 0;
inline constexpr int32_t kFrameData = 1;

struct Frame {
  uint64_t SeqID = 0;
  uint64_t LogID = 0;
  int32_t service = 0;
  int32_t method = 0;  // kFrameControl or kFrameData
  std::vector<frameHeader> headers{};
  std::string payloadEncoding{};
  std::string payloadType{};
  std::string payload{};
  std::string LogIDNew{};
  bool operator==(const Frame&) const = default;

  // The first header of that key, or empty.
  std::string header(std::string_view key) const;
  // Replaces the first header of that key, or appends one.
  void setHeader(std::string key, std::string value);
};

std::string encodeFrame(const Frame& f);
// Fails on a truncated or malformed message; unknown fields are skipped.
Result<Frame> decodeFrame(std::string_view bytes);

}  // namespace vantri::ostrel::feishu
