// Short notifications (title, body, metadata) through named channels.
//
//   auto hub = notify::NewHub(log::Default());
//   hub->Register(notify::NewEmailChannel(mailer, {}, std::nullopt));  // "email", also when mail is off
//   notify::RegisterRoutes(admin_group, hub);   // GET /notify/channels, POST /notify/send
//   VT_CHECK(hub->Send(c, "email", "Report ready", "<p>...</p>", {{"to", "ops@example.com"}}));
//
// The hub's lock is never held while a channel sends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/mailer/mailer.h"

namespace vantri::http {
class RouterGroup;
}  // namespace vantri::http

namespace vantri::notify {

using Metadata = std::map<std::string, std::string>;

// A way of delivering notifications. Send may be called from many threads
// at once.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::string Name() const = 0;
  virtual Status Send(const ctx::Context& c, std::string_view title, std::string_view body,
                      const Metadata& meta) = 0;
};

class Hub {
 public:
  explicit Hub(log::Logger logger) : logger_(std::move(logger)) {}

  // Files the channel under its name, replacing one of the same name; a
  // null channel or an empty name is skipped with a warning.
  void Register(std::shared_ptr<Channel> channel);
  // The registered names in ascending byte order.
  std::vector<std::string> Channels() const;
  // Sends through one channel. Fails with "通知渠道 "<name>" 未注册（可用: a, b）"
  // for an unknown name, "通知渠道 <name> 发送失败: ..." when the channel fails.
  Status Send(const ctx::Context& c, const std::string& channel, std::string_view title, std::string_view body,
              const Metadata& meta) const;
  // Sends through every channel; the failures ("channel <name>: ..."), in
  // the order they occurred.
  std::vector<Error> Broadcast(const ctx::Context& c, std::string_view title, std::string_view body,
                               const Metadata& meta) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  log::Logger logger_;
};

// An empty hub; no logger means the process's default logger.
std::shared_ptr<Hub> NewHub(std::optional<log::Logger> logger = std::nullopt);

// The "email" channel over a mail sender (null: e-mail not configured).
// Recipients come from meta["to"] (comma separated) or else the defaults;
// the title is the subject and the body goes out unchanged as HTML.
std::shared_ptr<Channel> NewEmailChannel(std::shared_ptr<const mailer::Sender> sender,
                                         std::vector<std::string> default_recipients,
                                         std::optional<log::Logger> logger = std::nullopt);

// GET "/notify/channels" and POST "/notify/send" (administrators only) on
// the group.
void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Hub> hub);

}  // namespace vantri::notify
