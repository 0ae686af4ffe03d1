/*
 * Moves frames from a sender over the relay into a bounded inbox. SendFrame either caches a frame
 * for an offline area or hands it to forward, which routes it, relays it with retries, filters
 * duplicates and only then queues it for Receive. SetLinkOffline sends cached frames through the
 * same forward. One mutex guards the offline marks, the cache and the duplicate filter; it is
 * released before each relay attempt and each push, since these can wait.
 */
#include "products/pellory/sspm/gateway.h"

#include <utility>

#include "platform/crypto/sm3.h"
#include "platform/text/text.h"

namespace vantri::pellory::sspm {

namespace {

// A Waiter answers false when the wait was cut short; forward turns that into ErrTimeout.
Waiter OrSleep(Waiter w) {
  if (w) return w;
  return [](const ctx::Context& c, std::chrono::milliseconds d) { return c.Sleep(d); };
}

// The frame's key within its source.
std::string DedupKey(const message::LinkFrame& f) { return std::to_string(f.FrameSeq) + "|" + crypto::SM3Hex(f.Payload); }

}  // namespace

// Router and ISL share the topology and get opts.Wait as the caller set it, even empty; OrSleep
// fills in only the gateway's own waiter.
Gateway::Gateway(std::shared_ptr<sspm::Topology> topo, LinkConfig link_cfg, ISLConfig isl_cfg, GatewayOptions opts)
    : Topology(topo),
      Router(NewRouterWithConfig(topo, link_cfg, opts.Wait)),
      ISL(NewISL(topo, isl_cfg, opts.Wait)),
      wait_(OrSleep(opts.Wait)),
      resend_timeout_(opts.ResendTimeout) {}

std::shared_ptr<Gateway> NewGateway(std::shared_ptr<Topology> topo, LinkConfig link_cfg, ISLConfig isl_cfg,
                                    GatewayOptions opts) {
  return std::make_shared<Gateway>(std::move(topo), link_cfg, isl_cfg, std::move(opts));
}

Status Gateway::SendFrame(const ctx::Context& c, message::LinkFrame* frame, std::string_view dest_area) {
  if (!frame) return Fail(NewError("sspm: 帧为 nil"));
  if (!dest_area.empty()) frame->DestID = std::string(dest_area);
  message::LinkFrame f = *frame;
  // The rebuilt frame replaces only the copy f; the caller's frame keeps its own length and CRC.
  if (!message::VerifyFrame(frame)) {
    VT_TRY(f, message::BuildFrame(frame->Payload, frame->SourceID, frame->DestID, frame->FrameSeq));
  }
  {
    std::lock_guard lock(mu_);
    auto it = offline_.find(f.DestID);
    if (it != offline_.end() && it->second) {
      // The name is copied out first because f is moved into the cache before the error text is
      // built.
      std::string area = f.DestID;
      pending_[area].push_back(std::move(f));
      return Fail(WrapText(ErrLinkDown->Error() + ": 区域 " + text::Quote(area) + " 链路离线，帧已缓存待恢复后补发",
                           ErrLinkDown));
    }
  }
  return forward(c, f);
}

Status Gateway::forward(const ctx::Context& c, const message::LinkFrame& frame) {
  VT_TRY(auto route, Router->Route(c, &frame));
  // The frame travels over the relay's links; this link of the router decides whether an error is
  // worth a retry and counts the retries.
  auto first_hop = Router->LinkFor(route.front());
  for (int attempt = 0;; ++attempt) {
    auto sent = ISL->Send(c, &frame, route);
    if (sent) break;
    // attempt runs through 0, 1 and 2, so a third loss in a row returns its error after two waits
    // of 10 ms.
    if (!first_hop->ShouldRetransmit(sent.error()) || attempt == gatewayMaxRetries) return Fail(sent.error());
    first_hop->NoteRetransmit();
    if (!wait_(c, gatewayRetryInterval)) return Fail(ErrTimeout);
  }
  std::string key = DedupKey(frame);
  {
    // The key counts from now on, so that a copy sent meanwhile is a
    // duplicate; it joins the window once the frame is delivered.
    std::lock_guard lock(mu_);
    if (!delivered_[frame.SourceID].keys.insert(key).second) return {};  // a duplicate: already delivered
  }
  const bool pushed = inbox_.Push(frame, c.StopToken());
  std::lock_guard lock(mu_);
  auto& recent = delivered_[frame.SourceID];
  if (!pushed) {
    // Not delivered, so not a duplicate of anything: a resend may deliver it.
    recent.keys.erase(key);
    return Fail(ErrTimeout);
  }
  // Only delivered keys enter order, so trimming cannot drop the key of a frame still being
  // pushed. The 65537th delivery from a source removes the key of its first.
  recent.order.push_back(std::move(key));
  if (recent.order.size() > gatewayDedupWindow) {
    recent.keys.erase(recent.order.front());
    recent.order.pop_front();
  }
  return {};
}

Result<message::LinkFrame> Gateway::Receive(const ctx::Context& c) {
  auto f = inbox_.Pop(c.StopToken());
  if (!f) return Fail(ErrTimeout);
  return std::move(*f);
}

void Gateway::SetLinkOffline(std::string_view dest_area, bool offline) {
  // Cached frames are moved out under the lock and sent after its release, because forward locks
  // mu_ itself and would deadlock otherwise.
  std::vector<message::LinkFrame> resend;
  {
    std::lock_guard lock(mu_);
    offline_[std::string(dest_area)] = offline;
    if (offline) return;
    auto it = pending_.find(dest_area);
    if (it == pending_.end()) return;
    resend = std::move(it->second);
    pending_.erase(it);
  }
  for (auto& f : resend) {
    // The deadline is per frame, not per call: three cached frames at 15 seconds each can hold the
    // caller for about 45 seconds.
    auto c = ctx::Background().WithTimeout(resend_timeout_);
    if (forward(c, f)) continue;
    std::lock_guard lock(mu_);
    pending_[f.DestID].push_back(std::move(f));
  }
}

std::size_t Gateway::RememberedKeys() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [source, recent] : delivered_) n += recent.keys.size();
  return n;
}

std::map<std::string, std::vector<message::LinkFrame>, std::less<>> Gateway::TakePending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

void Gateway::AdoptPending(std::map<std::string, std::vector<message::LinkFrame>, std::less<>> frames) {
  std::lock_guard lock(mu_);
  for (auto& [area, list] : frames) {
    auto& cached = pending_[area];
    for (auto& f : list) cached.push_back(std::move(f));
  }
}

std::vector<message::LinkFrame> Gateway::TakeInbox() {
  std::vector<message::LinkFrame> out;
  inbox_.TryPopInto(out, inbox_.Capacity());
  return out;
}

bool Gateway::AdoptInbox(const ctx::Context& c, std::vector<message::LinkFrame> frames) {
  // Frames pushed before c ended stay in the inbox. The duplicate filter is not consulted here.
  for (auto& f : frames)
    if (!inbox_.Push(std::move(f), c.StopToken())) return false;
  return true;
}

int Gateway::PendingCount(std::string_view dest_area) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(dest_area);
  return it == pending_.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace vantri::pellory::sspm
