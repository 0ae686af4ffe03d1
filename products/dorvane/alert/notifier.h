// Alert notifications: a fired event goes to the rule's channels of its
// project. "webhook" channels get one JSON POST; other types are only
// logged. Every webhook address passes ValidateWebhookURL first and is then
// dialled through the platform's outbound guard (the vetted address only,
// no redirect followed; http.outbound_allow lists the exceptions).
//
//   auto notifier = alert::NewNotifier(db);
//   VT_CHECK(notifier->Notify(ctx, event));        // a failing channel is logged, never returned
//   VT_CHECK(alert::ValidateWebhookURL(url));      // 400 with the reason
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "products/dorvane/alert/incidents.h"
#include "products/dorvane/alert/records.h"
#include "products/dorvane/alert/repository.h"

namespace vantri::dorvane::alert {

// Strict mode: loopback webhook addresses are refused unless
// ALERT_WEBHOOK_STRICT is set on purpose to "0", "false", "no" or "off"
// (any case, blanks around ignored); read at every check.
bool alertWebhookStrict();

// The addresses a host name resolves to, in the resolver's order.
using Resolver = std::function<Result<std::vector<sockaddr_storage>>(const std::string& host)>;
Result<std::vector<sockaddr_storage>> systemResolve(const std::string& host);

// Only http and https with a host; none of the host's addresses private,
// link-local, link-local multicast or unspecified, nor loopback in strict
// mode. Every refusal is INVALID_REQUEST 400.
Status ValidateWebhookURL(std::string_view raw_url, const Resolver& resolve = systemResolve);

// One POST of a JSON body to a vetted webhook address, through the
// outbound guard, without following a redirect; the answer's body is not
// kept.
Result<http::Response> postWebhook(const ctx::Context& c, const http::Client& client, const std::string& url,
                                   const std::string& body);

// The client of webhook posts: 10 s for a whole request, no redirects.
std::shared_ptr<http::Client> newWebhookClient();

class Notifier {
 public:
  Notifier(db::Database db, log::Logger logger, Clock now = nullptr, std::shared_ptr<http::Client> client = nullptr);

  // Sends the event to the enabled channels of its rule's project named by
  // the rule, id ascending. NOT_FOUND "alert rule %d not found"; 400
  // "解析通知渠道列表失败: ..." for an unreadable list.
  Status Notify(const ctx::Context& c, const AlertEvent& event) const;
  // The webhook body of the event as the channel receives it.
  std::string webhookBody(const NotificationChannel& ch, const AlertEvent& event) const;
  Status sendWebhook(const ctx::Context& c, const NotificationChannel& ch, const AlertEvent& event) const;

 private:
  db::Database db_;
  std::shared_ptr<AlertRuleRepository> ruleRepo_;
  std::shared_ptr<NotificationChannelRepository> chRepo_;
  std::shared_ptr<http::Client> client_;
  log::Logger logger_;
  Clock now_;
};

std::shared_ptr<Notifier> NewNotifier(db::Database db, std::optional<log::Logger> logger = std::nullopt);

}  // namespace vantri::dorvane::alert
