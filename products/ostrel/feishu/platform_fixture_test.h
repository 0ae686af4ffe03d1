// A Feishu platform pointed at a fake open platform, for package tests:
// every sender allowed and bound, no pauses between retries (the pauses
// asked for are kept), the handler's messages collected.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "products/ostrel/feishu/platform.h"
#include "testing/fake_feishu.h"

namespace vantri::ostrel::feishu {

class PlatformFixture {
 public:
  explicit PlatformFixture(std::map<std::string, std::any> options = {}) {
    std::map<std::string, std::any> o{{"app_id", fs.Options().appID},
                                      {"app_secret", fs.Options().appSecret},
                                      {"domain", fs.URL()},
                                      {"allow_from", std::string("*")}};
    for (auto& [k, v] : options) o[k] = v;
    auto made = newPlatform("feishu", kFeishuDomain, o);
    EXPECT_TRUE(made) << (made ? "" : made.error()->Error());
    outer = *made;
    p = feishuPlatform(*outer);
    p->SetBindingLookup([this](const ctx::Context&, const std::string& id) {
      std::lock_guard lock(mu);
      return !unbound.contains(id);
    });
    p->hooks.sleep = [this](const ctx::Context&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      return true;
    };
    std::unique_lock lock(p->mu);
    p->handler = [this](core::Platform& target, const core::Message& m) {
      std::lock_guard l(mu);
      messages.push_back(m);
      targets.push_back(&target);
    };
  }

  // Waits for the platform's own tasks (dispatches, refreshes, reactions).
  void Drain() {
    std::unique_lock lock(p->taskMu);
    p->taskCv.wait(lock, [&] { return p->tasks == 0; });
  }
  std::vector<core::Message> Messages() {
    Drain();
    std::lock_guard lock(mu);
    return messages;
  }
  // The JSON bodies that reached a path.
  std::vector<Json> Bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : fs.Requests(path))
      if (!r.reset) out.push_back(r.json);
    return out;
  }

  // Declared before the platform, whose end waits for tasks that use them.
  testing::FakeFeishu fs;
  std::mutex mu;
  std::set<std::string> unbound;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<core::Message> messages;
  std::vector<core::Platform*> targets;
  std::shared_ptr<core::Platform> outer;
  Platform* p = nullptr;
};

inline core::ReplyContext RC(std::string message_id, std::string chat_id, std::string session_key = "") {
  return replyContext{.messageID = std::move(message_id), .chatID = std::move(chat_id),
                      .sessionKey = std::move(session_key)};
}

}  // namespace vantri::ostrel::feishu
