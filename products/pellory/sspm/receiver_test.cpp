/*
 * Runs a receiver against a gateway whose links do not sleep, checking that it drains, counts and
 * stops as promised. The last test leaves the receiver out and takes frames directly, to follow
 * cached ones from one gateway to another.
 */
#include "products/pellory/sspm/receiver.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testing/poll.h"

namespace vantri::pellory::sspm {
namespace {

using std::chrono::milliseconds;

std::shared_ptr<Gateway> FastGateway() {
  return NewGateway(NewDemoTopology(), {}, {},
                    {.Wait = [](const ctx::Context& c, milliseconds) { return !c.Done(); }});
}

// Far more sends than the inbox holds all complete while a receiver drains
// it, each handed on once and in order.
TEST(InboxReceiver, KeepsTheInboxFlowingPastItsCapacity) {
  auto gw = FastGateway();
  std::mutex mu;
  std::vector<std::uint16_t> seen;
  InboxReceiver rx(gw, [&](const message::LinkFrame& f) {
    std::lock_guard lock(mu);
    seen.push_back(f.FrameSeq);
  });
  // Three times the capacity, so the sends cannot all succeed unless the receiver keeps making
  // room.
  const int n = static_cast<int>(gatewayInboxBuffer) * 3;
  for (int i = 1; i <= n; ++i) {
    auto f = message::BuildFrame("p" + std::to_string(i), "GAC-CN-BJ", "", static_cast<std::uint16_t>(i)).value();
    // The deadline turns a stalled inbox into a failed send instead of a hanging test.
    ASSERT_TRUE(gw->SendFrame(ctx::Background().WithTimeout(std::chrono::seconds(5)), &f, "PRIMARY")) << i;
  }
  ASSERT_TRUE(vantri::testing::Eventually([&] { return rx.Received() == static_cast<std::uint64_t>(n); }));
  // The count rises before the handler runs, so reaching n does not prove that the last frame is
  // in the list. Stop joins the thread, and after that the list is complete.
  rx.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], i + 1);
  EXPECT_EQ(rx.Corrupt(), 0u);
}

TEST(InboxReceiver, StopEndsAnIdleReceiver) {
  auto gw = FastGateway();
  InboxReceiver rx(gw);
  rx.Stop();
  rx.Stop();
  auto f = message::BuildFrame("late", "GAC-CN-BJ", "", 1).value();
  // The send succeeds because the inbox has room; with the thread gone, nothing takes the frame
  // out or counts it.
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  EXPECT_EQ(rx.Received(), 0u);
}

// Cached frames handed to a new gateway keep their areas and order and are
// delivered there when the area comes back.
TEST(Gateway, PendingFramesMoveToAReplacement) {
  auto old_gw = FastGateway();
  old_gw->SetLinkOffline("PRIMARY", true);
  old_gw->SetLinkOffline("REG-EU", true);
  for (auto [area, payload] : {std::pair{"PRIMARY", "a"}, {"REG-EU", "e"}, {"PRIMARY", "b"}}) {
    auto f = message::BuildFrame(payload, "GAC-CN-BJ", "", 1 + (payload[0] - 'a')).value();
    ASSERT_FALSE(old_gw->SendFrame(ctx::Background(), &f, area));
  }
  auto next = FastGateway();
  next->SetLinkOffline("PRIMARY", true);
  next->AdoptPending(old_gw->TakePending());
  EXPECT_EQ(old_gw->PendingCount("PRIMARY"), 0);
  EXPECT_EQ(next->PendingCount("PRIMARY"), 2);
  // Adopting a frame does not send it: REG-EU was never set offline on this gateway, yet its frame
  // stays pending.
  EXPECT_EQ(next->PendingCount("REG-EU"), 1);

  next->SetLinkOffline("PRIMARY", false);
  EXPECT_EQ(next->PendingCount("PRIMARY"), 0);
  auto done = ctx::Background().WithCancel();
  // With an ended context, Receive hands out what is already queued and then returns nothing, so
  // the loop below finishes instead of waiting.
  done.Cancel();
  std::vector<std::string> got;
  while (auto f = next->Receive(done)) got.push_back(f->Payload);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vantri::pellory::sspm
