// Frames of the hub connection: one JSON object per websocket text
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"

namespace vantri::ostrel::tandrel {

struct Frame {
  std::string Type{};
  std::string ClientKey{};
  std::string Label{};
  int64_t Protocol = 0;
  int64_t HeartbeatSec = 0;
  std::string HubID{};
  int64_t Code = 0;
  std::string RequestID{};
  std::string Reason{};
  std::string MessageBody{};  // raw JSON; empty: absent
};

// Members are written only when not empty (or not 0).
std::string EncodeFrame(const Frame& f);
Result<Frame> DecodeFrame(std::string_view text);
// The message of a register_error: empty when absent, the text of a JSON
// string, else the raw JSON.
std::string frameErrText(const Frame& f);

// The hub address must be wss, or ws to a loopback host.
Status CheckHubURL(std::string_view url);
// The address without user-info, query and fragment, for logs.
std::string RedactURL(std::string_view url);

}  // namespace vantri::ostrel::tandrel
