/*
 * One background thread loops over the gateway's inbox until its context is cancelled or Receive
 * gives no frame.
 */
#include "products/pellory/sspm/receiver.h"

#include <utility>

namespace vantri::pellory::sspm {

InboxReceiver::InboxReceiver(std::shared_ptr<Gateway> gw, FrameHandler on_frame)
    : gw_(std::move(gw)), on_frame_(std::move(on_frame)), ctx_(ctx::Background().WithCancel()) {
  if (gw_) thread_ = std::thread([this] { run(); });
}

InboxReceiver::~InboxReceiver() { Stop(); }

void InboxReceiver::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void InboxReceiver::run() {
  while (!ctx_.Done()) {
    auto frame = gw_->Receive(ctx_);
    if (!frame) return;
    if (!message::VerifyFrame(&*frame)) {
      corrupt_.fetch_add(1);
      continue;
    }
    received_.fetch_add(1);
    // Runs on the receiving thread, so the handler must not call Stop, which would make the thread
    // join itself.
    if (on_frame_) on_frame_(*frame);
  }
}

}  // namespace vantri::pellory::sspm
