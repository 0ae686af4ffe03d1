// The master station's side of a gateway: a thread that takes delivered
// frames out of the inbox as they arrive, checks and counts them, and hands
// each good one to an optional handler. Without it the inbox fills after 64
// frames and every later send waits until its deadline.
//
//   auto rx = std::make_unique<InboxReceiver>(gw);
//   ... rx->Received() ...
//   rx.reset();                      // stops and joins
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/ctx/context.h"
#include "products/pellory/message/message.h"
#include "products/pellory/sspm/gateway.h"

namespace vantri::pellory::sspm {

using FrameHandler = std::function<void(const message::LinkFrame&)>;

class InboxReceiver {
 public:
  explicit InboxReceiver(std::shared_ptr<Gateway> gw, FrameHandler on_frame = {});
  ~InboxReceiver();
  InboxReceiver(const InboxReceiver&) = delete;
  InboxReceiver& operator=(const InboxReceiver&) = delete;

  // Ends the thread once the frame in hand is handled; later calls do nothing.
  void Stop();
  // Frames taken whose check passed (handed on) and failed (dropped).
  std::uint64_t Received() const { return received_.load(); }
  std::uint64_t Corrupt() const { return corrupt_.load(); }

 private:
  void run();

  std::shared_ptr<Gateway> gw_;
  FrameHandler on_frame_;
  ctx::Context ctx_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> corrupt_{0};
  std::thread thread_;
};

}  // namespace vantri::pellory::sspm
