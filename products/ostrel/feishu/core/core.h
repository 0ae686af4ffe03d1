// The platform-neutral chat model that the bot engine and each chat
// platform share: the platform interface and its optional capabilities,
// inbound messages, cards with a builder and a text form, tool steps,
// progress-card records, message de-duplication and the access list.
//
//   auto card = NewCard().Title("帮助", "blue").Markdown("...").Buttons({PrimaryBtn("新建", "act:/new")}).Build();
//   if (auto* cs = dynamic_cast<CardSender*>(&platform)) cs->ReplyCard(c, msg.ReplyCtx, card);
//   else platform.Reply(c, msg.ReplyCtx, RenderText(card));
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::feishu::core {

// Returned by a capability operation the platform cannot do in its present
// configuration; callers fall back silently.
extern const Error ErrNotSupported;

struct ImageAttachment {
  std::string MimeType{};
  std::string Data{};
  std::string FileName{};
};

struct FileAttachment {
  std::string MimeType{};
  std::string Data{};
  std::string FileName{};
};

struct AudioAttachment {
  std::string MimeType{};
  std::string Data{};
  std::string Format{};
  int64_t Duration = 0;  // whole seconds
};

struct LocationAttachment {
  double Latitude = 0;
  double Longitude = 0;
  double HorizontalAccuracy = 0;
  int64_t LivePeriod = 0;
  int64_t Heading = 0;
  int64_t ProximityAlertRadius = 0;
};

// The reply context and preview handles are opaque values the platform
// makes and accepts back unchanged.
using ReplyContext = std::any;
using PreviewHandle = std::any;

struct Message {
  std::string SessionKey{};
  std::string Platform{};
  std::string MessageID{};
  bool Recalled = false;
  std::string ChannelID{};
  std::string UserID{};
  std::string UserName{};
  std::string ChatName{};
  std::string ChatType{};
  std::string Content{};
  std::vector<ImageAttachment> Images{};
  std::vector<FileAttachment> Files{};
  std::optional<AudioAttachment> Audio{};
  std::optional<LocationAttachment> Location{};
  std::string ExtraContent{};
  std::string ChannelKey{};
  ReplyContext ReplyCtx{};
  bool FromVoice = false;
  std::string ModeOverride{};
  int64_t UserMessageTimeMs = 0;
};

// ---- cards ----

struct CardHeader {
  std::string Title{};
  std::string Color{};
};

struct CardMarkdown {
  std::string Content{};
};
struct CardDivider {};
struct CardNote {
  std::string Text{};
  std::string Tag{};
};

struct CardButton {
  std::string Text{};
  std::string Type{};
  std::string Value{};
  std::map<std::string, std::string> Extra{};
};

// "row" or "equal_columns"; any other value renders as "row".
using CardActionLayout = std::string;
inline constexpr std::string_view kLayoutRow = "row";
inline constexpr std::string_view kLayoutEqualColumns = "equal_columns";

struct CardActions {
  std::vector<CardButton> Buttons{};
  CardActionLayout Layout{};
};

struct CardListItem {
  std::string Text{};
  std::string BtnText{};
  std::string BtnType{};
  std::string BtnValue{};
  std::map<std::string, std::string> Extra{};
};

struct CardSelectOption {
  std::string Text{};
  std::string Value{};
};

struct CardSelect {
  std::string Placeholder{};
  std::vector<CardSelectOption> Options{};
  std::string InitValue{};
};

using CardElement = std::variant<CardMarkdown, CardDivider, CardNote, CardActions, CardListItem, CardSelect>;

struct Card {
  std::optional<CardHeader> Header{};
  std::vector<CardElement> Elements{};
};

// A button reduced to its label and callback data.
struct ButtonOption {
  std::string Text{};
  std::string Data{};
};

class CardBuilder {
 public:
  CardBuilder& Title(std::string title, std::string color);
  CardBuilder& Markdown(std::string content);  // empty content appends nothing
  template <class... A>
  CardBuilder& Markdownf(std::string_view format, A&&... args);
  CardBuilder& Divider();
  CardBuilder& Buttons(std::vector<CardButton> buttons);  // layout "row"; none appends nothing
  CardBuilder& ListItem(std::string text, std::string btn_text, std::string btn_value);
  CardBuilder& ListItemBtn(std::string text, std::string btn_text, std::string btn_type, std::string btn_value);
  CardBuilder& Note(std::string text);  // empty text appends nothing
  Card Build();

 private:
  std::optional<CardHeader> header_;
  std::vector<CardElement> elements_;
};

CardBuilder NewCard();
CardButton PrimaryBtn(std::string text, std::string value);
CardButton DefaultBtn(std::string text, std::string value);

std::string RenderText(const Card& card);
bool HasButtons(const Card& card);
std::vector<std::vector<ButtonOption>> CollectButtons(const Card& card);

// ---- tool steps and statuses ----

using ToolStepKind = std::string;  // "tool" or "thinking"
inline constexpr std::string_view kToolStepTool = "tool";
inline constexpr std::string_view kToolStepThinking = "thinking";

struct ToolStep {
  ToolStepKind Kind{};
  std::string Name{};
  std::string Summary{};
  std::string Result{};
  std::string Status{};  // "completed", "failed", empty while running
  std::optional<int64_t> ExitCode{};
  std::optional<bool> Success{};
  bool Done = false;
};

using CardStatus = std::string;  // "working", "thinking", "done", "error"
inline constexpr std::string_view kCardWorking = "working";
inline constexpr std::string_view kCardThinking = "thinking";
inline constexpr std::string_view kCardDone = "done";
inline constexpr std::string_view kCardError = "error";

// ---- progress-card payload ----

using ProgressCardEntryKind = std::string;  // thinking, tool_use, tool_result, error, info
using ProgressCardState = std::string;      // running, completed, failed

struct ProgressCardEntry {
  ProgressCardEntryKind Kind{};
  std::string Text{};
  std::string Tool{};
  std::string Status{};
  std::optional<int64_t> ExitCode{};
  std::optional<bool> Success{};
};
Json ToJson(const ProgressCardEntry& e);
Status FromJson(const Json& j, ProgressCardEntry& out);

struct ProgressCardPayload {
  int64_t Version = 0;
  std::string Agent{};
  std::string Lang{};
  ProgressCardState State{};
  std::vector<std::string> Entries{};
  std::vector<ProgressCardEntry> Items{};
  bool Truncated = false;
};
Json ToJson(const ProgressCardPayload& p);
Status FromJson(const Json& j, ProgressCardPayload& out);

// ---- platform ----

class Platform;
using MessageHandler = std::function<void(Platform&, const Message&)>;
// Nullopt: nothing to show.
using CardNavigationHandler = std::function<std::optional<Card>(const std::string& action, const std::string& session_key)>;

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::string Name() const = 0;
  virtual Status Reply(const ctx::Context& c, const ReplyContext& reply_ctx, const std::string& content) = 0;
  virtual Status Send(const ctx::Context& c, const ReplyContext& reply_ctx, const std::string& content) = 0;
  virtual Status Start(MessageHandler handler) = 0;
  virtual Status Stop() = 0;
};

// Optional capabilities, found with dynamic_cast on a Platform.
class CardSender {
 public:
  virtual ~CardSender() = default;
  virtual Status ReplyCard(const ctx::Context& c, const ReplyContext& reply_ctx, const Card& card) = 0;
  virtual Status SendCard(const ctx::Context& c, const ReplyContext& reply_ctx, const Card& card) = 0;
};

class CardRefresher {
 public:
  virtual ~CardRefresher() = default;
  virtual Status RefreshCard(const ctx::Context& c, const std::string& session_key, const Card& card) = 0;
};

class CardNavigable {
 public:
  virtual ~CardNavigable() = default;
  virtual void SetCardNavigationHandler(CardNavigationHandler handler) = 0;
};

class MessageUpdater {
 public:
  virtual ~MessageUpdater() = default;
  virtual Status UpdateMessage(const ctx::Context& c, const PreviewHandle& handle, const std::string& content) = 0;
};

class PreviewStarter {
 public:
  virtual ~PreviewStarter() = default;
  virtual Result<PreviewHandle> SendPreviewStart(const ctx::Context& c, const ReplyContext& reply_ctx,
                                                 const std::string& content) = 0;
};

class PreviewStatusUpdater {
 public:
  virtual ~PreviewStatusUpdater() = default;
  virtual void SetPreviewStatus(const PreviewHandle& handle, const CardStatus& status) = 0;
};

class RichCardSupporter {
 public:
  virtual ~RichCardSupporter() = default;
  virtual std::string BuildRichCard(const CardStatus& status, const std::string& title,
                                    const std::vector<ToolStep>& steps, const std::string& markdown, bool streaming,
                                    const std::string& status_footer) = 0;
};

class RichCardTextStreamer {
 public:
  virtual ~RichCardTextStreamer() = default;
  virtual Status StreamRichCardText(const ctx::Context& c, const PreviewHandle& handle, const std::string& text) = 0;
};

// ---- de-duplication, age and access ----

class MessageDedup {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  MessageDedup() = default;
  explicit MessageDedup(Clock clock) : clock_(std::move(clock)) {}
  // True when the id was seen within the last 60 s; an empty id never is.
  bool IsDuplicate(const std::string& message_id);

 private:
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// The wall-clock time taken when the package initialised.
std::chrono::system_clock::time_point ProcessStartTime();
// True when `message_time` lies more than 2 s before the process started.
bool IsOldMessage(std::chrono::system_clock::time_point message_time);

// "*" admits every id; a blank list admits nobody; otherwise the
// comma-separated ids, compared ignoring case.
bool AllowList(std::string_view list, std::string_view id);
// Warns at start-up when the list is blank (nobody is admitted then).
void CheckAllowFrom(std::string_view platform_name, std::string_view allow_from);
inline constexpr std::string_view kAllowFromEmptyWarning =
    "allow_from is empty — no user is permitted. Set allow_from in config (\"*\" admits every bound user).";

}  // namespace vantri::ostrel::feishu::core

#include <fmt/format.h>

template <class... A>
vantri::ostrel::feishu::core::CardBuilder& vantri::ostrel::feishu::core::CardBuilder::Markdownf(std::string_view format,
                                                                                             A&&... args) {
  return Markdown(fmt::vformat(format, fmt::make_format_args(args...)));
}
