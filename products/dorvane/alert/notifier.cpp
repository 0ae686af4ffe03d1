/*
 * Delivers a fired alert event to the channels its rule names and decides which webhook addresses
 * may be contacted. Notify reads the rule and its channel list, then hands webhook channels to
 * sendWebhook one after another, which reads the address from the channel's configuration,
 * validates it, builds the body and posts it. Validation turns the host into socket addresses, by
 * literal or resolver, and judges them by class. An unreadable rule or list fails the whole call,
 * while a failed delivery is only logged, with its configuration trimmed and masked first.
 */
#include "products/dorvane/alert/notifier.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/audit/redact.h"
#include "platform/config/hotreload.h"
#include "platform/http/url.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::dorvane::alert {

namespace {

ierr::QErr refuse(const char* detail) { return ierr::NewInvalidRequestError(detail); }

// The host of an http(s) address whose authority holds no host name
// ("http://:8080/x"): true when the authority is empty once user
// information and port are taken off.
bool hostless(std::string_view url) {
  // Called once ParseURL has refused an address, to tell a missing host from a wrong scheme. For
  // the authority "u@:8080", dropping the user leaves ":8080", and cutting at the colon leaves
  // nothing: hostless.
  auto p = url.find("://");
  if (p == std::string_view::npos) return false;
  std::string_view auth = url.substr(p + 3);
  // The path goes before the search for '@'; otherwise an '@' inside a path would be taken for the
  // end of the user information.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  // Brackets need their own test: "[]:80" cut at its first colon would leave "[]" and pass for a
  // host.
  if (auth.starts_with("[")) return auth.starts_with("[]");
  return auth.substr(0, auth.find(':')).empty();
}

// The address without user information, query and fragment, where tokens
// of a webhook address live.
std::string addressForLog(std::string_view url) {
  // Cut first, so that a "://" or '@' inside a query or fragment cannot mislead the searches
  // below.
  url = url.substr(0, url.find_first_of("?#"));
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(p + 3);
  const auto end = rest.find('/');
  std::string_view auth = rest.substr(0, end);
  // The last '@' counts, so a password that contains one is dropped whole: "u:p@ss@h" leaves "h".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  return std::string(url.substr(0, p + 3)) + std::string(auth) +
         (end == std::string_view::npos ? "" : std::string(rest.substr(end)));
}

// A channel's stored configuration as it may be logged: its address cut to
// scheme, host and path, secret-named members masked.
std::string configForLog(const std::string& raw) {
  auto cfg = json::Parse(raw);
  if (cfg && cfg->is_object()) {
    // The address is shortened inside the document before masking, because RedactBody works on the
    // written text as a whole.
    if (auto it = cfg->find("url"); it != cfg->end() && it->is_string())
      *it = addressForLog(it->get<std::string>());
    return audit::RedactBody(json::Write(*cfg));
  }
  return audit::RedactBody(raw);
}

// The address classes a webhook may not reach.
enum class Class { Public, Forbidden, Loopback };

// Expects four bytes in network order. The mask 0xf0 on the second byte accepts 16 to 31 after
// 172: 31 gives 16 and matches, 32 gives 32 and does not.
Class classify4(const unsigned char* b) {
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return Class::Forbidden;
  if (b[0] == 169 && b[1] == 254) return Class::Forbidden;
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return Class::Forbidden;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return Class::Forbidden;
  if (b[0] == 127) return Class::Loopback;
  return Class::Public;
}

Class classify(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return classify4(reinterpret_cast<const unsigned char*>(&a->sin_addr));
  }
  if (ss.ss_family != AF_INET6) return Class::Public;
  const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address mapped into IPv6 is judged by its last four bytes, so a private one stays
  // forbidden in this spelling too.
  if (std::memcmp(b, kMapped, 12) == 0) return classify4(b + 12);
  // Masking the lowest bit takes in both fc and fd as first byte.
  if ((b[0] & 0xfe) == 0xfc) return Class::Forbidden;                      // fc00::/7
  // The two top bits of the second byte decide, so fe80 up to febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Class::Forbidden;      // fe80::/10
  // Only the scope half of the second byte is compared, so the flag bits do not matter: ff02 and
  // ff12 both match.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return Class::Forbidden;      // link-local multicast
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return Class::Forbidden;             // ::
  // The first 15 bytes are zero in both :: and ::1; the last byte tells them apart.
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return Class::Loopback;  // ::1
  return Class::Public;
}

std::optional<sockaddr_storage> literal(const std::string& host) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  // inet_pton takes only the full dotted form of four decimal parts. A shorthand such as "127.1"
  // is no literal here and goes to the resolver, whose answer is classified instead.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    return ss;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
    return ss;
  }
  return std::nullopt;
}

}  // namespace

bool alertWebhookStrict() {
  const char* v = std::getenv("ALERT_WEBHOOK_STRICT");
  // An unset variable means strict. The null test must stay in front, since v is null in that
  // case.
  return !(v && config::envFlagDisabled(v));
}

Result<std::vector<sockaddr_storage>> systemResolve(const std::string& host) {
  addrinfo hints{};
  // Asks for both IPv4 and IPv6, so the caller judges the addresses of either family.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return Fail(NewError(std::string("resolve ") + host + ": " + gai_strerror(rc)));
  std::vector<sockaddr_storage> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    sockaddr_storage ss{};
    // Copies no more than the buffer holds. The entries own their bytes, so the list can be freed
    // before returning.
    std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
    out.push_back(ss);
  }
  freeaddrinfo(found);
  return out;
}

Status ValidateWebhookURL(std::string_view raw_url, const Resolver& resolve) {
  const std::string_view url = text::TrimSpace(raw_url);
  auto parts = http::ParseURL(url);
  if (!parts) {
    // ParseURL gives no parts for either mistake, so the text is examined again just to choose the
    // message. The scheme is compared in lower case.
    const std::string lower = text::ToLower(url);
    if ((lower.starts_with("http://") || lower.starts_with("https://")) && hostless(url))
      return Fail(refuse("webhook url 缺少主机名"));
    return Fail(refuse("webhook url 仅支持 http/https 协议"));
  }
  if (parts->scheme != "http" && parts->scheme != "https") return Fail(refuse("webhook url 仅支持 http/https 协议"));
  if (parts->host.empty()) return Fail(refuse("webhook url 缺少主机名"));
  std::vector<sockaddr_storage> addrs;
  // A literal needs no lookup, so the resolver is not called for it.
  if (auto ip = literal(parts->host)) {
    addrs.push_back(*ip);
  } else {
    auto resolved = resolve(parts->host);
    // An empty answer is a failure as well: the loop below would otherwise have nothing to judge
    // and let the host through.
    if (!resolved || resolved->empty()) return Fail(refuse("webhook 主机解析失败"));
    addrs = std::move(*resolved);
  }
  // Read once per call, so the host's addresses are all judged under the same mode.
  const bool strict = alertWebhookStrict();
  // One refused address is enough: a host that resolves to a public and a private address is
  // turned down, whatever their order. A loopback address outside strict mode merely moves on to
  // the next one.
  for (const auto& a : addrs) {
    switch (classify(a)) {
      case Class::Forbidden:
        return Fail(refuse("webhook url 禁止指向私网/链路本地地址"));
      case Class::Loopback:
        if (strict) return Fail(refuse("webhook url 禁止指向环回地址（ALERT_WEBHOOK_STRICT 严格模式）"));
        break;
      case Class::Public:
        break;
    }
  }
  return {};
}

std::shared_ptr<http::Client> newWebhookClient() {
  return std::make_shared<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(10), .follow_redirects = false});
}

Result<http::Response> postWebhook(const ctx::Context& c, const http::Client& client, const std::string& url,
                                   const std::string& body) {
  // The address is taken as given. The caller has to run ValidateWebhookURL first, as sendWebhook
  // does.
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.guarded = true;
  // The answer is not read: a status is all a webhook gives back.
  req.max_body = 1;
  req.refuse_declared_over_max = true;
  return client.Do(c, req);
}

// A null client or clock is replaced by the default one, so later code uses both without a test.
// Passing them in lets a caller fix the time and the transport.
Notifier::Notifier(db::Database db, log::Logger logger, Clock now, std::shared_ptr<http::Client> client)
    : db_(db),
      ruleRepo_(NewAlertRuleRepository(db)),
      chRepo_(NewNotificationChannelRepository(db)),
      client_(client ? std::move(client) : newWebhookClient()),
      logger_(std::move(logger)),
      now_(now ? std::move(now) : Clock([] { return text::Now(); })) {}

std::shared_ptr<Notifier> NewNotifier(db::Database db, std::optional<log::Logger> logger) {
  return std::make_shared<Notifier>(std::move(db), logger.value_or(log::Default()));
}

Status Notifier::Notify(const ctx::Context& c, const AlertEvent& event) const {
  VT_TRY(auto rule, ruleRepo_->GetByID(c, event.RuleID));
  if (!rule) return Fail(ierr::NewNotFoundError(fmt::format("alert rule {} not found", event.RuleID)));
  std::vector<std::string> names;
  // A rule without a channel list, or with an empty one, notifies nobody and succeeds without a
  // channel query.
  if (!rule->NotificationChannels.Empty()) {
    auto list = json::Parse(rule->NotificationChannels.Raw());
    std::string why;
    if (!list) {
      why = ErrorText(list.error());
    } else if (!list->is_array()) {
      why = std::string("cannot read a JSON ") + list->type_name() + " as a list of names";
    } else {
      for (const auto& n : *list) {
        // One entry that is not a string rejects the whole list. Nothing has been sent by then, as
        // sending starts only after the list is read.
        if (!n.is_string()) {
          why = std::string("cannot read a JSON ") + n.type_name() + " as a channel name";
          break;
        }
        names.push_back(n.get<std::string>());
      }
    }
    if (!why.empty()) return Fail(ierr::NewInvalidRequestError("解析通知渠道列表失败: " + why));
  }
  if (names.empty()) return {};
  VT_TRY(auto channels, chRepo_->ListByNames(c, rule->ProjectID, names));
  for (const auto& ch : channels) {
    if (ch.Type == "webhook") {
      // The error is logged and dropped so that the remaining channels still get their turn.
      // Notify therefore succeeds even when every webhook failed, and the log is the only trace.
      if (auto sent = sendWebhook(c, ch, event); !sent)
        logger_.Error(c, "Webhook 通知发送失败",
                      {{"channel", ch.Name}, {"url", configForLog(ch.Config.Raw())}, {"error", ErrorText(sent.error())}});
    } else {
      logger_.Info(c, "通知渠道(占位)已记录",
                   {{"channel", ch.Name}, {"type", ch.Type}, {"event_id", event.ID}, {"rule_id", event.RuleID},
                    {"severity", event.Severity}});
    }
  }
  return {};
}

std::string Notifier::webhookBody(const NotificationChannel& ch, const AlertEvent& event) const {
  // Stays JSON null when the event has no source or its source cannot be parsed; the notification
  // goes out either way.
  Json source = nullptr;
  if (!event.Source.Empty())
    if (auto doc = json::ParseExact(event.Source.Raw(), true)) source = std::move(*doc);
  // An event without a firing time sends null for it. sent_at comes from the injected clock when
  // the body is built, so it differs from fired_at and between sends.
  const Json body{{"channel", ch.Name},
                  {"event_id", event.ID},
                  {"fired_at", event.FiredAt ? Json(text::FormatRFC3339(*event.FiredAt)) : Json(nullptr)},
                  {"rule_id", event.RuleID},
                  {"sent_at", text::FormatRFC3339(now_())},
                  {"severity", event.Severity},
                  {"source", std::move(source)},
                  {"status", event.Status}};
  return json::Write(body);
}

Status Notifier::sendWebhook(const ctx::Context& c, const NotificationChannel& ch, const AlertEvent& event) const {
  std::string url;
  // An empty configuration, a missing "url" and a null "url" all leave the string empty and end in
  // the same missing-url error below. Only a "url" of another type gets its own message.
  if (!ch.Config.Empty()) {
    auto cfg = json::Parse(ch.Config.Raw());
    if (!cfg || !cfg->is_object())
      return Fail(ierr::NewInvalidRequestError(
          "解析 Webhook 渠道配置失败: " +
          (cfg ? std::string("cannot read a JSON ") + cfg->type_name() + " as a channel configuration"
               : ErrorText(cfg.error()))));
    if (auto it = cfg->find("url"); it != cfg->end() && !it->is_null()) {
      if (!it->is_string())
        return Fail(ierr::NewInvalidRequestError(std::string("解析 Webhook 渠道配置失败: cannot read a JSON ") +
                                                 it->type_name() + " as url"));
      url = it->get<std::string>();
    }
  }
  if (text::TrimSpace(url).empty())
    return Fail(ierr::NewInvalidRequestError("webhook 渠道 " + text::Quote(ch.Name) + " 缺少 url 配置"));
  // Runs at each send, so the host is resolved anew and a changed strict mode takes effect without
  // a restart.
  VT_CHECK(ValidateWebhookURL(url));
  auto res = postWebhook(c, *client_, url, webhookBody(ch, event));
  if (!res) return Fail(ierr::New(ierr::ErrExternalAPI, "Webhook 请求失败: " + ErrorText(res.error())));
  // Redirects are not followed by the default client, so a 302 ends up here and counts as a failed
  // delivery.
  if (res->status >= 300)
    return Fail(ierr::New(ierr::ErrExternalAPI, fmt::format("Webhook 返回非 2xx 状态码: {}", res->status)));
  logger_.Info(c, "Webhook 通知已发送", {{"channel", ch.Name}, {"event_id", event.ID}, {"status_code", res->status}});
  return {};
}

}  // namespace vantri::dorvane::alert
