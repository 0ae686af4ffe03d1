// The Feishu platform of the bot: built from the `feishu` section, it holds
// one long connection per app and domain to the open platform, filters
// inbound messages and hands them to the engine, and answers through the
// open platform's message, card and resource interfaces.
//
//   VT_TRY(auto p, NewFromConfig(cfg.Feishu));   // the card wrapper in card mode
//   feishuPlatform(*p)->SetBindingLookup(...);  // senders without a binding are refused
//   VT_CHECK(p->Start(handler));
//   ...
//   (void)p->Stop();
//
// The operations are spread over files by concern: platform.cpp (build,
// start, stop, shared connection), intake.cpp (filtering and recalls),
// retry.cpp (retries), inbound.cpp (parsing), outbound.cpp (messages),
// cards.cpp and callbacks.cpp (cards, card clicks, menus), preview.cpp
// (previews and progress cards).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/ostrel/feishu/bounded_tasks.h"
#include "products/ostrel/feishu/core/core.h"
#include "products/ostrel/feishu/openapi.h"
#include "products/ostrel/feishu/quote.h"
#include "products/ostrel/feishu/resources.h"
#include "products/ostrel/feishu/retry.h"
#include "products/ostrel/feishu/session_keys.h"

namespace vantri::ostrel::feishu {

class Platform;
class wsClient;
class eventDispatcher;
class richCardImageResolver;

// One cached member list of a chat: display name → open id (empty for a
// name that two members share).
struct chatMemberEntry {
  std::map<std::string, std::string> members;
  std::chrono::system_clock::time_point fetchedAt;
};
inline constexpr auto kChatMemberCacheTTL = std::chrono::hours(1);
// A downloaded resource larger than this fails like a broken download.
inline constexpr size_t kMaxResourceBytes = size_t{100} << 20;

// The members of one app and domain that share a long connection.
struct sharedWSGroup {
  std::shared_mutex mu;
  std::vector<Platform*> platforms;  // in joining order; the primary first
  std::mutex p2pClaimMu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> p2pClaimedMsg;
  std::function<std::chrono::steady_clock::time_point()> clock{};  // tests; steady_clock by default

  // True for the first claim of a message id (and always for an empty id).
  bool claimP2PMessage(const std::string& message_id);
  std::vector<Platform*> allPlatforms();
};

// Joins the group of app id + "|" + domain; the second value is true when
// the platform is the group's only member (its primary).
std::pair<std::shared_ptr<sharedWSGroup>, bool> registerSharedWS(Platform* p);
// Leaves the group; the number of members left.
size_t unregisterSharedWS(Platform* p);

// The fields of a routed message that parsing needs (onMessage, step 14).
struct routedMessage {
  std::string msgType{};
  std::string content{};
  std::string messageID{};
  Json mentions = Json::array();  // the event's mention list
  std::string sessionKey{};
  std::string userID{};
  std::string chatID{};
  std::string chatType{};
  replyContext replyCtx{};
  std::string parentID{};
  int64_t createTimeMs = 0;
};

// Open id → whether the sender has a usable binding to a suite user.
using BindingLookup = std::function<bool(const ctx::Context& c, const std::string& open_id)>;
// Open id → (private chat id, found).
using ContactLookup = std::function<std::pair<std::string, bool>(const std::string& open_id)>;

// Hooks that tests replace; production leaves them as they are.
// Inbound messages handled at once, and how many more wait their turn;
// beyond that the sender is told the bot is busy.
inline constexpr size_t kMaxMessageTasks = 8;
inline constexpr size_t kMaxWaitingMessages = 64;
inline constexpr const char* kBusyText = "消息较多，机器人正忙，请稍后再发送。";

struct PlatformHooks {
  std::function<std::chrono::system_clock::time_point()> now{};  // wall clock
  RetrySleeper sleep{};  // pauses of withTransientRetry
  // Pause before the long connection is dialled again.
  std::function<bool(const ctx::Context& c, std::chrono::nanoseconds d)> reconnectSleep{};
  // How long a card click waits for the navigation handler before it
  // answers with the loading toast (2.5 s when unset).
  std::optional<std::chrono::nanoseconds> cardNavTimeout{};
  // The long connection's handshake limit, when not zero.
  std::chrono::milliseconds handshakeLimit{};
};

class Platform : public core::Platform,
                 public core::CardNavigable,
                 public core::MessageUpdater,
                 public core::PreviewStarter,
                 public core::PreviewStatusUpdater,
                 public core::RichCardSupporter,
                 public core::RichCardTextStreamer,
                 public SessionKeys {
 public:
  struct Settings;
  explicit Platform(Settings s);
  ~Platform() override;

  // ---- built and started (platform.cpp) ----
  std::string Name() const override { return platformName; }
  std::string ProgressStyle() const { return progressStyle; }
  bool SupportsProgressCardPayload() const { return true; }
  bool KeepPreviewOnFinish() const { return useInteractiveCard; }
  void SetCardNavigationHandler(core::CardNavigationHandler handler) override;
  void SetContactLookup(ContactLookup lookup);
  // Before Start. Unset: every sender counts as unbound.
  void SetBindingLookup(BindingLookup lookup);
  Status Start(core::MessageHandler handler) override;
  Status Stop() override;

  core::MessageHandler getHandler() const;
  std::function<void()> getCancel() const;
  std::string getBotOpenID() const;
  Result<std::string> fetchBotOpenID();
  Status startWebSocketMode();
  // The outermost value handed to the handler: the card wrapper or this.
  core::Platform& selfPlatform() { return self ? *self : *this; }

  // ---- intake (intake.cpp) ----
  Status onMessage(const ctx::Context& c, const Json& event);
  Status onMessageRecalled(const ctx::Context& c, const Json& event);
  void replyUnauthorizedAccess(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                               const std::string& session_key);
  // The sender of a message that found every worker busy and the line full.
  void replyBusy(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                 const std::string& session_key);
  void replyNotice(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                   const std::string& session_key, const std::string& text, const std::string& what);
  void dispatchCoreMessage(const std::string& chat_type, const std::string& chat_id, core::Message* msg);
  void markMessageRecalled(const std::string& message_id);
  bool isMessageRecalled(const std::string& message_id);
  Result<bool> IsMessageRecalled(const ctx::Context& c, const core::ReplyContext& reply_ctx);
  static bool isMessageWithdrawnCode(int64_t code, const std::string& text);
  static bool isMessageWithdrawnError(const Error& err);
  // The sender gate of messages, card clicks and menu clicks: in
  // `allow_from` and bound to a suite user.
  bool isSenderAllowed(const ctx::Context& c, const std::string& user_id) const;
  // `allow_chat`: "*" or blank admit every chat, else the listed ids.
  bool isChatAllowed(const std::string& chat_id) const;

  // ---- retries (retry.cpp) ----
  Status withTransientRetry(const ctx::Context& c, const std::string& operation, const RetryAction& action);
  Status withFreshTenantAccessTokenRetry(const ctx::Context& c, const std::string& operation,
                                         const ClientAction& action);
  Result<std::string> fetchFreshTenantAccessToken(const ctx::Context& c);
  std::shared_ptr<OpenClient> replayAPIClient();
  // One call under both wrappers; `res` holds the answer of the last run.
  // An answer with a code other than 0 fails with
  // "<name>: <operation> failed code=%d msg=%s".
  Status callAPI(const ctx::Context& c, const std::string& operation, const APIRequest& req,
                 std::optional<APIResponse>* res = nullptr);

  // ---- inbound parsing (inbound.cpp) ----
  void dispatchMessage(const ctx::Context& c, routedMessage m);
  std::pair<std::string, std::vector<core::ImageAttachment>> fetchQuotedMessage(const ctx::Context& c,
                                                                                 const std::string& parent_id);
  std::tuple<std::string, std::vector<core::ImageAttachment>, std::vector<core::FileAttachment>> parseMergeForward(
      const std::string& root_message_id);
  std::string resolveUserName(const std::string& open_id);
  std::map<std::string, std::string> resolveUserNames(const std::vector<std::string>& open_ids);
  std::string resolveChatName(const std::string& chat_id);
  Result<std::map<std::string, std::string>> fetchChatMembers(const ctx::Context& c, const std::string& chat_id);
  std::optional<std::map<std::string, std::string>> getChatMembers(const ctx::Context& c, const std::string& chat_id);
  // bytes, MIME type
  Result<std::pair<std::string, std::string>> downloadImage(const std::string& message_id, const std::string& image_key);
  Result<std::string> downloadResource(const std::string& message_id, const std::string& file_key,
                                       const std::string& resource_type);
  std::pair<std::vector<std::string>, std::vector<core::ImageAttachment>> parsePostContent(const std::string& message_id,
                                                                                            const std::string& content);
  std::pair<std::vector<std::string>, std::vector<core::ImageAttachment>> extractPostParts(const std::string& message_id,
                                                                                           const postLang& block);
  std::optional<chainMessage> fetchSingleMessage(const ctx::Context& c, const std::string& message_id);
  std::vector<chainMessage> fetchReplyChain(const ctx::Context& c, const std::string& message_id, int max_depth);
  std::string resolveBotSenderName(const std::string& sender_id) const;
  // Writes the sub-messages of parent_id; `expanded` holds the bundles
  // written so far, each of which is written once.
  void formatMergeForwardTree(const std::string& parent_id, const std::map<std::string, std::vector<Json>>& children,
                              const std::map<std::string, std::string>& names, std::string& out,
                              std::vector<core::ImageAttachment>& images, std::vector<core::FileAttachment>& files,
                              int depth, std::set<std::string>& expanded, std::set<std::string>& fetched);
  std::string ResolveRichCardMarkdown(const ctx::Context& c, const std::string& markdown, bool final_text);

  // ---- outbound messages (outbound.cpp) ----
  Status Reply(const ctx::Context& c, const core::ReplyContext& reply_ctx, const std::string& content) override;
  Status Send(const ctx::Context& c, const core::ReplyContext& reply_ctx, const std::string& content) override;
  Status SendWithStatusFooter(const ctx::Context& c, const core::ReplyContext& reply_ctx, const std::string& content,
                              const std::string& footer);
  Status SendImage(const ctx::Context& c, const core::ReplyContext& reply_ctx, const core::ImageAttachment& img);
  Status SendFile(const ctx::Context& c, const core::ReplyContext& reply_ctx, const core::FileAttachment& file);
  Result<std::string> uploadImageKey(const ctx::Context& c, const std::string& bytes);
  Status sendMediaMessage(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                          const std::string& session_key, const std::string& msg_type, const std::string& content);
  Status sendNewMessageToChat(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                              const std::string& session_key, const std::string& msg_type, const std::string& content);
  Status replyMessage(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                      const std::string& session_key, const std::string& msg_type, const std::string& content);
  Status createMessage(const ctx::Context& c, const std::string& chat_id, const std::string& msg_type,
                       const std::string& content, const std::string& operation);
  std::string resolveMentionsInContent(const ctx::Context& c, const std::string& chat_id, const std::string& content);
  // content and msg_type, and reply_in_thread when the reply stays in its thread.
  Json buildReplyMessageReqBody(const std::string& message_id, const std::string& chat_id,
                                const std::string& session_key, const std::string& msg_type,
                                const std::string& content) const;
  // A reply to the trigger, or a new message in the chat (no trigger, or replies off).
  Status deliver(const ctx::Context& c, const replyContext& rc, const std::string& msg_type,
                 const std::string& content);
  // callAPI with the caller's error texts: "<prefix>: <cause>" for a failed
  // call, "<prefix> code=%d msg=%s" for a code other than 0.
  Status callAPIAs(const ctx::Context& c, const std::string& operation, const std::string& text_prefix,
                   const APIRequest& req, std::optional<APIResponse>* res = nullptr);

  // ---- cards, card clicks, menus, reactions (cards.cpp, callbacks.cpp) ----
  Status ReplyCard(const ctx::Context& c, const core::ReplyContext& reply_ctx, const core::Card& card);
  Status SendCard(const ctx::Context& c, const core::ReplyContext& reply_ctx, const core::Card& card);
  Status RefreshCard(const ctx::Context& c, const std::string& session_key, const core::Card& card);
  // The answer to a "card.action.trigger" callback, or none.
  Result<std::optional<Json>> onCardAction(const ctx::Context& c, const Json& event);
  Status onBotMenu(const ctx::Context& c, const Json& event);
  std::string addReactionWithEmoji(const std::string& message_id, const std::string& emoji_type);
  void removeReaction(const std::string& message_id, const std::string& reaction_id);
  std::function<void()> StartTyping(const ctx::Context& c, const core::ReplyContext& reply_ctx);
  void AddDoneReaction(const core::ReplyContext& reply_ctx);
  // Runs fn on a task of its own, which the destructor waits for.
  void startTask(std::function<void()> fn);
  // The chat message a card click or menu click dispatches to the handler.
  void dispatchCallbackMessage(core::Message msg);

  // ---- previews and progress cards (preview.cpp) ----
  Result<core::PreviewHandle> SendPreviewStart(const ctx::Context& c, const core::ReplyContext& reply_ctx,
                                               const std::string& content) override;
  Status UpdateMessage(const ctx::Context& c, const core::PreviewHandle& handle,
                             const std::string& content) override;
  Status UpdateMessageWithStatusFooter(const ctx::Context& c, const core::PreviewHandle& handle,
                                       const std::string& content, const std::string& footer);
  Status StreamRichCardText(const ctx::Context& c, const core::PreviewHandle& handle,
                                  const std::string& text) override;
  void SetPreviewStatus(const core::PreviewHandle& handle, const core::CardStatus& status) override;
  Status DeletePreviewMessage(const ctx::Context& c, const core::PreviewHandle& handle);
  std::string BuildRichCard(const core::CardStatus& status, const std::string& title,
                            const std::vector<core::ToolStep>& steps, const std::string& markdown, bool streaming,
                            const std::string& status_footer) override;
  Result<std::string> createCardEntity(const ctx::Context& c, const std::string& card_json);
  Status updateCardEntity(const ctx::Context& c, const core::PreviewHandle& handle, const std::string& card_json);
  Status patchCardMessage(const ctx::Context& c, const std::string& message_id, const std::string& card_json);

  // ---- fields ----
  mutable std::shared_mutex mu;  // handler, cancel, botOpenID
  std::string platformName;
  std::string domain;
  std::string appID, appSecret;
  std::string progressStyle;
  bool useInteractiveCard = true;
  core::Platform* self = nullptr;  // the card wrapper in card mode (owns this), else null
  std::string reactionEmoji;
  std::string doneEmoji;
  std::string allowFrom;
  std::string allowChat;
  bool groupOnly = false, groupReplyAll = false, respondToAtEveryoneAndHere = false;
  bool shareSessionInChannel = false, threadIsolation = false;
  bool noReplyToTrigger = false;
  bool resolveMentions = false;
  std::shared_ptr<OpenClient> client;
  std::shared_ptr<OpenClient> replayClient;
  std::mutex replayClientMu;
  std::shared_ptr<wsClient> ws;  // the long connection; the primary's only
  core::MessageHandler handler;
  core::CardNavigationHandler cardNavHandler;
  std::function<void()> cancel;
  std::unique_ptr<core::MessageDedup> dedup;
  std::string botOpenID;
  std::map<std::string, std::string> peerBots;
  std::mutex cacheMu;  // the three name caches
  std::unordered_map<std::string, std::string> userNameCache, chatNameCache;
  std::unordered_map<std::string, chatMemberEntry> chatMemberCache;
  std::mutex recalledMu;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> recalledMsgIDs;
  std::shared_ptr<eventDispatcher> eventHandler;
  std::shared_ptr<sharedWSGroup> sharedGroup;
  bool isWSPrimary = false;
  std::mutex cardActionMsgMu;
  std::unordered_map<std::string, std::string> cardActionMsgIDs;
  ContactLookup contactLookup;
  BindingLookup bindingLookup;
  PlatformHooks hooks;
  std::thread wsThread;  // runs the long connection of the primary
  // Message tasks still running; the destructor waits for them.
  std::mutex taskMu;
  std::condition_variable taskCv;
  int tasks = 0;
  // The workers and the waiting line of routed messages.
  BoundedTasks messageTasks{kMaxMessageTasks, kMaxWaitingMessages};
  // Rich-card images (images.h), made on first use; last, so that it goes
  // first and its uploads end while the rest still stands.
  std::once_flag richCardImagesOnce;
  std::shared_ptr<richCardImageResolver> richCardImages;

  std::chrono::system_clock::time_point now() const;
};

// What newPlatform reads from its options, checked.
struct Platform::Settings {
  std::string platformName = "feishu";
  std::string domain = kFeishuDomain;
  std::string appID, appSecret;
  std::string progressStyle = "legacy";
  bool useInteractiveCard = true;
  std::string reactionEmoji = "OnIt";
  std::string doneEmoji;
  std::string allowFrom, allowChat;
  bool groupOnly = false, groupReplyAll = false, respondToAtEveryoneAndHere = false;
  bool shareSessionInChannel = false, threadIsolation = false;
  bool noReplyToTrigger = false, resolveMentions = false;
  std::map<std::string, std::string> peerBots;
};

// The card-mode wrapper: every operation of the Platform, plus cards.
class interactivePlatform : public core::Platform,
                            public core::CardSender,
                            public core::CardRefresher,
                            public core::CardNavigable,
                            public core::MessageUpdater,
                            public core::PreviewStarter,
                            public core::PreviewStatusUpdater,
                            public core::RichCardSupporter,
                            public core::RichCardTextStreamer {
 public:
  explicit interactivePlatform(std::unique_ptr<feishu::Platform> p);
  feishu::Platform& inner() { return *p_; }

  std::string Name() const override { return p_->Name(); }
  Status Reply(const ctx::Context& c, const core::ReplyContext& r, const std::string& s) override {
    return p_->Reply(c, r, s);
  }
  Status Send(const ctx::Context& c, const core::ReplyContext& r, const std::string& s) override {
    return p_->Send(c, r, s);
  }
  Status Start(core::MessageHandler h) override { return p_->Start(std::move(h)); }
  Status Stop() override { return p_->Stop(); }
  Status ReplyCard(const ctx::Context& c, const core::ReplyContext& r, const core::Card& card) override {
    return p_->ReplyCard(c, r, card);
  }
  Status SendCard(const ctx::Context& c, const core::ReplyContext& r, const core::Card& card) override {
    return p_->SendCard(c, r, card);
  }
  Status RefreshCard(const ctx::Context& c, const std::string& key, const core::Card& card) override {
    return p_->RefreshCard(c, key, card);
  }
  void SetCardNavigationHandler(core::CardNavigationHandler h) override { p_->SetCardNavigationHandler(std::move(h)); }
  Status UpdateMessage(const ctx::Context& c, const core::PreviewHandle& h, const std::string& s) override {
    return p_->UpdateMessage(c, h, s);
  }
  Result<core::PreviewHandle> SendPreviewStart(const ctx::Context& c, const core::ReplyContext& r,
                                               const std::string& s) override {
    return p_->SendPreviewStart(c, r, s);
  }
  void SetPreviewStatus(const core::PreviewHandle& h, const core::CardStatus& st) override {
    p_->SetPreviewStatus(h, st);
  }
  std::string BuildRichCard(const core::CardStatus& st, const std::string& title,
                            const std::vector<core::ToolStep>& steps, const std::string& md, bool streaming,
                            const std::string& footer) override {
    return p_->BuildRichCard(st, title, steps, md, streaming, footer);
  }
  Status StreamRichCardText(const ctx::Context& c, const core::PreviewHandle& h, const std::string& t) override {
    return p_->StreamRichCardText(c, h, t);
  }
  std::string ResolveRichCardMarkdown(const ctx::Context& c, const std::string& markdown, bool final_text) {
    return p_->ResolveRichCardMarkdown(c, markdown, final_text);
  }

 private:
  std::unique_ptr<feishu::Platform> p_;
};

// The Feishu platform inside a value NewFromConfig made (the wrapper or the
// plain record); null for any other platform.
feishu::Platform* feishuPlatform(core::Platform& p);

// Builds the platform from the section (name "feishu").
Result<std::shared_ptr<core::Platform>> NewFromConfig(const config::FeishuConfig& cfg);
// Options by key; a value of another type than the key's counts as absent.
Result<std::shared_ptr<core::Platform>> newPlatform(const std::string& name, const std::string& default_domain,
                                                    const std::map<std::string, std::any>& options);

// Free helpers of the other files.
std::string stripMentions(const std::string& text, const Json& mentions, const std::string& bot_open_id);
std::string sniffImageMime(std::string_view bytes);
Json renderCardMap(const core::Card* card, const std::string& session_key);
std::string renderCard(const core::Card* card, const std::string& session_key);
// The message type of a text answer: "text", "post" (more than five tables)
// or "interactive".
std::string predictMsgType(std::string_view content);
std::pair<std::string, std::string> buildReplyContent(std::string_view content);  // type, content JSON
std::string buildPostMdJSON(std::string_view markdown);
std::string detectFeishuFileType(std::string_view mime_type, std::string_view file_name);
Result<std::string> buildFeishuFileMessageContent(std::string_view msg_type, std::string_view file_key);
// "@name" of a member (name → open id; an empty id marks a shared name) as a
// mention tag, longer names first.
std::string resolveMentionsWithMembers(std::string content, const std::map<std::string, std::string>& members,
                                       bool card_form, const std::string& platform_name);

}  // namespace vantri::ostrel::feishu
