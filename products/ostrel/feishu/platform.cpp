/*
 * Builds chat platforms from an option map and runs the event connection behind them. Platforms
 * with the same app id and domain join one shared group; the first to join opens the WebSocket,
 * and its dispatcher hands incoming events to the platforms in the group. Start stores the
 * handler, asks for the bot's id, joins the group and, for that first platform only, starts the
 * connection thread. Stop leaves the group and cancels the connection, while the destructor also
 * waits for the thread and for outstanding tasks. Where both locks are needed, sharedWSMu is taken
 * before the group's mu.
 */
#include "products/ostrel/feishu/platform.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/connection.h"

namespace vantri::ostrel::feishu {

namespace {

// Guards the map of groups. Joining and leaving hold it throughout, so a group can't be erased
// between being looked up and being joined.
std::mutex sharedWSMu;
std::map<std::string, std::shared_ptr<sharedWSGroup>>& sharedWSGroups() {
  static std::map<std::string, std::shared_ptr<sharedWSGroup>> groups;
  return groups;
}

// Platforms share a connection only when both parts match: app "a" on domain "d" gives "a|d", and
// the same app on another domain gets its own group.
std::string groupKey(const Platform* p) { return p->appID + "|" + p->domain; }

template <class T>
const T* option(const std::map<std::string, std::any>& opts, const std::string& key) {
  // The stored type must match T exactly: a const char* isn't found as std::string, nor an int as
  // bool. A mismatch gives null, just like a missing key. The pointer refers into opts and lasts
  // only as long as that entry.
  auto it = opts.find(key);
  return it == opts.end() ? nullptr : std::any_cast<T>(&it->second);
}

// An absolute address with scheme and host, or a path beginning with "/".
Status parseRequestTarget(const std::string& s) {
  if (s.starts_with("/")) return {};
  auto colon = s.find("://");
  if (colon == std::string::npos || colon == 0) return Fail(NewError("invalid URI for request"));
  for (size_t i = 0; i < colon; ++i) {
    // The unsigned type matters: passing a negative char to isalnum or isalpha is undefined
    // behaviour.
    unsigned char ch = s[i];
    if (!(std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.') || (i == 0 && !std::isalpha(ch))) {
      return Fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ') return Fail(NewError("invalid character in URL"));
  }
  return {};
}

}  // namespace

// ---- the shared connection group ----

bool sharedWSGroup::claimP2PMessage(const std::string& message_id) {
  if (message_id.empty()) return true;
  const auto now = clock ? clock() : std::chrono::steady_clock::now();
  std::lock_guard lock(p2pClaimMu);
  if (p2pClaimedMsg.contains(message_id)) return false;
  p2pClaimedMsg[message_id] = now;
  // Old entries are swept only once the map passes 1024, so small maps cost nothing extra. The
  // 1025th id drops those older than 300 seconds; if all are recent, the map keeps growing until
  // some age out.
  if (p2pClaimedMsg.size() > 1024) {
    std::erase_if(p2pClaimedMsg, [&](const auto& kv) { return now - kv.second > std::chrono::seconds(300); });
  }
  return true;
}

// Returns a copy, so callers can run event handlers on the list without holding the lock and a
// platform can join or leave meanwhile.
std::vector<Platform*> sharedWSGroup::allPlatforms() {
  std::shared_lock lock(mu);
  return platforms;
}

std::pair<std::shared_ptr<sharedWSGroup>, bool> registerSharedWS(Platform* p) {
  std::lock_guard lock(sharedWSMu);
  auto& g = sharedWSGroups()[groupKey(p)];
  if (!g) g = std::make_shared<sharedWSGroup>();
  std::unique_lock glock(g->mu);
  g->platforms.push_back(p);
  const size_t n = g->platforms.size();
  if (n > 1) log::Info("feishu: sharing WebSocket connection", {{"app_id", p->appID}, {"platforms", n}});
  // The platform that finds itself alone after joining becomes the primary and must open the
  // connection; with n = 2 or more it only joins the group.
  return {g, n == 1};
}

// Returns how many platforms remain, or 0 if the group is already gone. Calling it again for the
// same platform removes nothing, which lets the destructor run after Stop.
size_t unregisterSharedWS(Platform* p) {
  std::lock_guard lock(sharedWSMu);
  auto it = sharedWSGroups().find(groupKey(p));
  if (it == sharedWSGroups().end()) return 0;
  // This copy keeps the group alive when the map entry is erased below. Otherwise its mutex could
  // be destroyed while glock still holds it.
  auto g = it->second;
  std::unique_lock glock(g->mu);
  if (auto pos = std::find(g->platforms.begin(), g->platforms.end(), p); pos != g->platforms.end()) {
    g->platforms.erase(pos);
  }
  const size_t left = g->platforms.size();
  if (left == 0) sharedWSGroups().erase(it);
  return left;
}

// ---- construction ----

Platform::Platform(Settings s)
    : SessionKeys({.platformName = s.platformName,
                   .shareSessionInChannel = s.shareSessionInChannel,
                   .threadIsolation = s.threadIsolation}),
      platformName(s.platformName),
      domain(s.domain),
      appID(s.appID),
      appSecret(s.appSecret),
      progressStyle(s.progressStyle),
      useInteractiveCard(s.useInteractiveCard),
      reactionEmoji(s.reactionEmoji),
      doneEmoji(s.doneEmoji),
      allowFrom(s.allowFrom),
      allowChat(s.allowChat),
      groupOnly(s.groupOnly),
      groupReplyAll(s.groupReplyAll),
      respondToAtEveryoneAndHere(s.respondToAtEveryoneAndHere),
      shareSessionInChannel(s.shareSessionInChannel),
      threadIsolation(s.threadIsolation),
      noReplyToTrigger(s.noReplyToTrigger),
      resolveMentions(s.resolveMentions),
      dedup(std::make_unique<core::MessageDedup>()),
      peerBots(s.peerBots) {
  OpenClient::Options o{.appID = appID, .appSecret = appSecret};
  // The domain is passed on only when it differs from kFeishuDomain; otherwise the client keeps
  // its own default.
  if (domain != kFeishuDomain) o.domain = domain;
  client = std::make_shared<OpenClient>(o);
  replayClient = newFeishuReplayClient(appID, appSecret, domain);
}

Platform::~Platform() {
  // A platform destroyed without Stop leaves its group too.
  if (sharedGroup) unregisterSharedWS(this);
  // Cancelling comes before joining, so that the connection is told to end before the wait for it.
  // A platform that never opened one has no cancel function and no joinable thread, hence both
  // checks.
  if (auto c = getCancel()) c();
  if (wsThread.joinable()) wsThread.join();
  // Members are destroyed only after this body returns, so waiting for tasks to reach 0 keeps
  // counted work from outliving them.
  std::unique_lock lock(taskMu);
  taskCv.wait(lock, [&] { return tasks == 0; });
}

std::chrono::system_clock::time_point Platform::now() const {
  return hooks.now ? hooks.now() : std::chrono::system_clock::now();
}

Result<std::shared_ptr<core::Platform>> newPlatform(const std::string& name, const std::string& default_domain,
                                                    const std::map<std::string, std::any>& options) {
  Platform::Settings s;
  s.platformName = name;
  s.domain = default_domain;
  // Both helpers keep "missing" apart from a set value, because some options below treat an empty
  // string or an explicit false differently from no entry at all.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (const auto* v = option<std::string>(options, key)) return *v;
    return std::nullopt;
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    if (const auto* v = option<bool>(options, key)) return *v;
    return std::nullopt;
  };
  s.appID = text("app_id").value_or("");
  s.appSecret = text("app_secret").value_or("");
  if (s.appID.empty() || s.appSecret.empty()) {
    return Fail(NewError(fmt::format("{}: app_id and app_secret are required", name)));
  }
  if (auto d = text("domain")) {
    std::string trimmed(text::TrimSpace(*d));
    // A domain of only white space counts as not given, so default_domain stays in place.
    if (!trimmed.empty()) {
      if (auto st = parseRequestTarget(trimmed); !st) {
        return Fail(WrapText(fmt::format("{}: invalid domain {}: {}", name, text::Quote(trimmed), st.error()->Error()),
                             st.error()));
      }
      s.domain = trimmed;
    }
  }
  // "none" switches the reaction off, while an empty string leaves the default. For done_emoji
  // below, an empty string switches it off as well, and only a missing key keeps the default.
  if (auto r = text("reaction_emoji")) {
    if (*r == "none") s.reactionEmoji.clear();
    else if (!r->empty()) s.reactionEmoji = *r;
  }
  if (auto dn = text("done_emoji")) s.doneEmoji = *dn == "none" ? "" : *dn;
  s.allowFrom = text("allow_from").value_or("");
  core::CheckAllowFrom(name, s.allowFrom);
  s.allowChat = text("allow_chat").value_or("");
  s.groupOnly = flag("group_only").value_or(false);
  s.groupReplyAll = flag("group_reply_all").value_or(false);
  // Only an explicit false counts, since a missing option compares unequal to it. It overrides
  // group_reply_all = false, whereas require_mention = true changes nothing.
  if (flag("require_mention") == std::optional<bool>(false)) s.groupReplyAll = true;
  s.respondToAtEveryoneAndHere = flag("respond_to_at_everyone_and_here").value_or(false);
  s.shareSessionInChannel = flag("share_session_in_channel").value_or(false);
  s.threadIsolation = flag("thread_isolation").value_or(false);
  s.resolveMentions = flag("resolve_mentions").value_or(false);
  s.noReplyToTrigger = flag("reply_to_trigger") == std::optional<bool>(false);
  if (const auto* peers = option<std::map<std::string, std::any>>(options, "peer_bots")) {
    // Entries that aren't strings or are empty are skipped without an error.
    for (const auto& [k, v] : *peers) {
      if (const auto* n = std::any_cast<std::string>(&v); n && !n->empty()) s.peerBots[k] = *n;
    }
  }
  if (auto ps = text("progress_style")) {
    // Case and outer spaces are ignored, so " Card " becomes "card", and a blank value means
    // "legacy". The error message quotes the value as it was given.
    std::string v = text::ToLower(text::TrimSpace(*ps));
    if (v.empty()) v = "legacy";
    if (v != "legacy" && v != "compact" && v != "card") {
      return Fail(NewError(
          fmt::format("{}: invalid progress_style {} (want legacy, compact, or card)", name, text::Quote(*ps))));
    }
    s.progressStyle = v;
  }
  s.useInteractiveCard = flag("enable_feishu_card").value_or(true);

  auto p = std::make_unique<Platform>(std::move(s));
  if (p->useInteractiveCard) {
    // The raw pointer is taken before p is moved into the wrapper. The wrapper owns the platform,
    // and self points back without owning, so the two don't keep each other alive.
    auto* raw = p.get();
    auto wrapper = std::make_shared<interactivePlatform>(std::move(p));
    raw->self = wrapper.get();
    return std::shared_ptr<core::Platform>(wrapper);
  }
  return std::shared_ptr<core::Platform>(std::move(p));
}

Result<std::shared_ptr<core::Platform>> NewFromConfig(const config::FeishuConfig& cfg) {
  // Options not listed here, such as reaction_emoji, peer_bots and resolve_mentions, keep their
  // defaults. An empty domain ends up as kFeishuDomain and an empty progress style as "legacy".
  std::map<std::string, std::any> o{
      {"app_id", cfg.AppID},
      {"app_secret", cfg.AppSecret},
      {"domain", cfg.Domain},
      {"enable_feishu_card", cfg.EnableFeishuCard},
      {"allow_from", cfg.AllowFrom},
      {"allow_chat", cfg.AllowChat},
      {"group_only", cfg.GroupOnly},
      {"share_session_in_channel", cfg.ShareSessionInChannel},
      {"thread_isolation", cfg.ThreadIsolation},
      {"progress_style", cfg.ProgressStyle},
  };
  return newPlatform("feishu", kFeishuDomain, o);
}

interactivePlatform::interactivePlatform(std::unique_ptr<feishu::Platform> p) : p_(std::move(p)) {}

// Gives the platform itself whether or not it is wrapped for interactive cards, and null for any
// other kind of platform.
feishu::Platform* feishuPlatform(core::Platform& p) {
  if (auto* w = dynamic_cast<interactivePlatform*>(&p)) return &w->inner();
  return dynamic_cast<feishu::Platform*>(&p);
}

// ---- settings before start ----

void Platform::SetCardNavigationHandler(core::CardNavigationHandler h) { cardNavHandler = std::move(h); }
void Platform::SetContactLookup(ContactLookup lookup) { contactLookup = std::move(lookup); }
void Platform::SetBindingLookup(BindingLookup lookup) { bindingLookup = std::move(lookup); }

// Returns a copy made under the lock, so the caller can run it after the lock is released.
// getCancel works the same way, and its copy is empty until a connection has been started.
core::MessageHandler Platform::getHandler() const {
  std::shared_lock lock(mu);
  return handler;
}
std::function<void()> Platform::getCancel() const {
  std::shared_lock lock(mu);
  return cancel;
}
std::string Platform::getBotOpenID() const {
  std::shared_lock lock(mu);
  return botOpenID;
}

// ---- start and stop ----

Result<std::string> Platform::fetchBotOpenID() {
  auto res = client->Do(ctx::Background().WithTimeout(std::chrono::seconds(15)),
                        APIRequest{.method = "GET", .path = "/open-apis/bot/v3/info"});
  if (!res) {
    if (res.error()->Error().starts_with("parse response: ")) return Fail(res.error());
    return Fail(Wrap("api call: ", res.error()));
  }
  if (res->code != 0) return Fail(NewError(fmt::format("api code={}", res->code)));
  // The bot object is looked for at the top level of the answer first, then in data. If neither
  // holds a string open_id, the result is an empty string and not an error.
  const Json& bot = res->body.contains("bot") ? res->body["bot"] : res->data;
  if (bot.is_object() && bot.contains("open_id") && bot["open_id"].is_string()) {
    return bot["open_id"].get<std::string>();
  }
  return std::string();
}

Status Platform::Start(core::MessageHandler h) {
  {
    // The handler must be in place before the platform joins the group: from then on the primary's
    // thread may deliver events to it.
    std::unique_lock lock(mu);
    handler = std::move(h);
  }
  // Failing to get the id doesn't stop the start; botOpenID is just left unset.
  if (auto id = fetchBotOpenID(); !id) {
    log::Warn(platformName + ": failed to get bot open_id, group chat filtering disabled", {{"error", id.error()->Error()}});
  } else {
    {
      std::unique_lock lock(mu);
      botOpenID = *id;
    }
    log::Info(platformName + ": bot identified", {{"open_id", *id}});
  }
  auto [group, primary] = registerSharedWS(this);
  sharedGroup = group;
  isWSPrimary = primary;
  // A secondary is finished here. It opens no connection and receives its events through the
  // primary's dispatcher.
  if (!primary) return {};

  auto d = std::make_shared<eventDispatcher>();
  auto g = group;
  // The handlers hold the group by shared pointer, so it outlives its removal from the map. A
  // private message is claimed once for the whole group, before the loop, so a repeated delivery
  // reaches none of the platforms. One platform's error is logged and the next still gets the
  // event.
  d->on("im.message.receive_v1", [g](const ctx::Context& c, const Json& ev) -> Result<Json> {
    const Json* msg = ev.is_object() && ev.contains("message") ? &ev["message"] : nullptr;
    auto text = [&](const char* key) {
      const Json v = msg && msg->is_object() ? msg->value(key, Json()) : Json();
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    if (text("chat_type") == "p2p" && !g->claimP2PMessage(text("message_id"))) return Json();
    for (auto* p : g->allPlatforms()) {
      if (auto st = p->onMessage(c, ev); !st) log::Error("shared ws: onMessage error", {{"err", st.error()->Error()}});
    }
    return Json();
  });
  d->on("im.message.recalled_v1", [g](const ctx::Context& c, const Json& ev) -> Result<Json> {
    for (auto* p : g->allPlatforms()) {
      if (auto st = p->onMessageRecalled(c, ev); !st) {
        log::Error("shared ws: onMessageRecalled error", {{"err", st.error()->Error()}});
      }
    }
    return Json();
  });
  d->on("im.message.message_read_v1", [](const ctx::Context&, const Json&) -> Result<Json> { return Json(); });
  // Capturing this works because the handler runs for this platform's own connection, whose thread
  // the destructor joins.
  d->on("im.chat.access_event.bot_p2p_chat_entered_v1", [this](const ctx::Context&, const Json&) -> Result<Json> {
    log::Debug(platformName + ": user opened bot chat", {{"app_id", appID}});
    return Json();
  });
  d->on("p2p_chat_create", [this](const ctx::Context&, const Json&) -> Result<Json> {
    log::Debug(platformName + ": p2p chat created", {{"app_id", appID}});
    return Json();
  });
  d->on("im.message.reaction.created_v1", [](const ctx::Context&, const Json&) -> Result<Json> { return Json(); });
  d->on("im.message.reaction.deleted_v1", [](const ctx::Context&, const Json&) -> Result<Json> { return Json(); });
  // A card action takes a single answer, so the first one that isn't empty or null is returned and
  // later platforms aren't asked. If the first of three gives null and the second a card, the
  // third never sees the action. An error also ends the loop, unlike in the message handlers.
  d->on("card.action.trigger", [g](const ctx::Context& c, const Json& ev) -> Result<Json> {
    for (auto* p : g->allPlatforms()) {
      auto r = p->onCardAction(c, ev);
      if (!r) return Fail(r.error());
      if (*r && !(*r)->is_null()) return **r;
    }
    return Json();
  });
  d->on("application.bot.menu_v6", [g](const ctx::Context& c, const Json& ev) -> Result<Json> {
    for (auto* p : g->allPlatforms()) {
      if (auto st = p->onBotMenu(c, ev); !st) log::Error("shared ws: onBotMenu error", {{"err", st.error()->Error()}});
    }
    return Json();
  });
  // Must be set before startWebSocketMode, which passes it to the client.
  eventHandler = d;
  if (useInteractiveCard) {
    log::Info(platformName + ": interactive card mode enabled, ensure card.action.trigger event is subscribed in Feishu console");
  }
  return startWebSocketMode();
}

Status Platform::startWebSocketMode() {
  wsClient::Options o{.appID = appID, .appSecret = appSecret, .domain = domain};
  if (hooks.reconnectSleep) o.sleep = hooks.reconnectSleep;
  if (hooks.handshakeLimit.count() > 0) o.handshakeLimit = hooks.handshakeLimit;
  auto logger = std::make_shared<sanitizingLogger>(newStdoutConnLogger());
  ws = std::make_shared<wsClient>(o, eventHandler, logger);
  auto run = ctx::Background().WithCancel();
  {
    // Stored before the thread starts, so a running connection can always be cancelled. The lock
    // pairs with getCancel, which may be called from another thread.
    std::unique_lock lock(mu);
    cancel = [run] { run.Cancel(); };
  }
  auto client_ = ws;
  // The thread holds its own reference to the client. Start returns success without waiting for
  // the connection, so a later failure shows up only in the log.
  wsThread = std::thread([this, client_, run] {
    if (auto st = client_->Run(run); !st) log::Error(platformName + ": websocket error", {{"error", st.error()->Error()}});
  });
  return {};
}

// Doesn't wait for the connection thread; the destructor joins it. The primary role isn't handed
// on: if one of three platforms is the primary and stops, the warning reports 2 remaining and the
// connection is cancelled all the same. A secondary just leaves the group.
Status Platform::Stop() {
  if (isWSPrimary) {
    const size_t left = unregisterSharedWS(this);
    if (left > 0) log::Warn(platformName + ": primary shutting down, secondary platforms will lose event source",
                            {{"remaining", left}});
    if (auto c = getCancel()) c();
  } else {
    unregisterSharedWS(this);
  }
  return {};
}

}  // namespace vantri::ostrel::feishu
