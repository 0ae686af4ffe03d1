#include "products/ostrel/feishu/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/identity.h"
#include "products/ostrel/feishu/rich_card.h"
#include "testing/at_once.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::ostrel::feishu {
namespace {

using core::Card;
using core::Message;

// A platform with text replies only; what it was sent, in order.
class TextPlatform : public core::Platform {
 public:
  std::string Name() const override { return "fake"; }
  vantri::Status Reply(const ctx::Context&, const core::ReplyContext&, const std::string& content) override {
    texts.push_back(content);
    return {};
  }
  vantri::Status Send(const ctx::Context&, const core::ReplyContext& rc, const std::string& content) override {
    if (auto* r = std::any_cast<replyContext>(&rc)) sent_to.push_back(r->chatID);
    texts.push_back(content);
    return {};
  }
  vantri::Status Start(core::MessageHandler h) override {
    handler = std::move(h);
    return {};
  }
  vantri::Status Stop() override { return {}; }
  core::MessageHandler handler;
  std::vector<std::string> texts;
  std::vector<std::string> sent_to;
};

class CardPlatform : public TextPlatform, public core::CardSender, public core::CardNavigable {
 public:
  vantri::Status ReplyCard(const ctx::Context&, const core::ReplyContext&, const Card& card) override {
    cards.push_back(card);
    return {};
  }
  vantri::Status SendCard(const ctx::Context&, const core::ReplyContext&, const Card& card) override {
    cards.push_back(card);
    return {};
  }
  void SetCardNavigationHandler(core::CardNavigationHandler h) override { nav = std::move(h); }
  std::vector<Card> cards;
  core::CardNavigationHandler nav;
};

// Every capability of the copilot channel.
class PreviewPlatform : public CardPlatform,
                        public core::PreviewStarter,
                        public core::MessageUpdater,
                        public core::RichCardSupporter,
                        public core::RichCardTextStreamer,
                        public core::PreviewStatusUpdater {
 public:
  Result<core::PreviewHandle> SendPreviewStart(const ctx::Context&, const core::ReplyContext&,
                                               const std::string& content) override {
    log.push_back("start " + content);
    return core::PreviewHandle(std::string("h1"));
  }
  vantri::Status UpdateMessage(const ctx::Context&, const core::PreviewHandle&, const std::string& content) override {
    log.push_back("update " + content);
    return {};
  }
  std::string BuildRichCard(const core::CardStatus& status, const std::string& title, const std::vector<core::ToolStep>& steps,
                            const std::string& markdown, bool streaming, const std::string&) override {
    std::string s = status + "|" + title + "|" + (streaming ? "s" : "-") + "|" + markdown;
    for (const auto& st : steps) s += "|" + st.Name + ":" + st.Summary + ":" + st.Status + ":" + st.Result;
    return s;
  }
  vantri::Status StreamRichCardText(const ctx::Context&, const core::PreviewHandle&, const std::string& text) override {
    log.push_back("stream " + text);
    if (!stream_ok) return Fail(core::ErrNotSupported);
    return {};
  }
  void SetPreviewStatus(const core::PreviewHandle&, const core::CardStatus& status) override {
    log.push_back("status " + status);
  }
  bool stream_ok = true;
  std::vector<std::string> log;
};

class FakeCopilot : public CopilotService {
 public:
  std::map<std::string, std::vector<automation::AutomationSession>> byOwner;  // newest first
  std::vector<std::string> calls;
  std::vector<std::string> chat_users;  // the context's user of each chat
  std::vector<automation::Event> script;
  std::string result_content;
  Error chat_error;
  std::function<void()> during_chat;
  int next = 0;

  Result<automation::ChatResult> Chat(const ctx::Context& c, const std::string& owner, const std::string& id,
                                      const std::string& message, const automation::EmitFunc& emit) override {
    calls.push_back("chat " + owner + " " + id + " " + message);
    chat_users.push_back(c.StringValue(ctx::kUserID));
    if (during_chat) during_chat();
    for (const auto& e : script) (void)emit(e);
    if (chat_error) return Fail(chat_error);
    if (c.Err()) return Fail(c.Err());
    return automation::ChatResult{.SessionID = id, .MessageID = "m", .Content = result_content};
  }
  Result<SessionPage> ListSessions(const ctx::Context&, const std::string& owner, int page, int size) override {
    calls.push_back("list " + owner + " " + std::to_string(page) + " " + std::to_string(size));
    const auto& all = byOwner[owner];
    SessionPage p{.Total = static_cast<int64_t>(all.size()), .Sessions = {}};
    for (size_t i = static_cast<size_t>((page - 1) * size); i < all.size() && p.Sessions.size() < static_cast<size_t>(size); ++i)
      p.Sessions.push_back(all[i]);
    return p;
  }
  Result<automation::SessionDetail> GetSession(const ctx::Context&, const std::string& owner, const std::string& id) override {
    calls.push_back("get " + owner + " " + id);
    for (const auto& s : byOwner[owner])
      if (s.ID == id) return automation::SessionDetail{.Session = s, .Messages = {{.Role = "user", .Content = "q"}}};
    return Fail(NewError("not found"));
  }
  Result<automation::AutomationSession> NewSession(const ctx::Context&, const std::string& owner,
                                                   const std::string& title) override {
    calls.push_back("new " + owner + " " + title);
    automation::AutomationSession s{.ID = "new" + std::to_string(++next), .OwnerID = owner, .Title = title.empty() ? "auto" : title};
    byOwner[owner].insert(byOwner[owner].begin(), s);
    return s;
  }
  vantri::Status RenameSession(const ctx::Context&, const std::string& owner, const std::string& id,
                               const std::string& title) override {
    calls.push_back("rename " + owner + " " + id + " " + title);
    return {};
  }
  vantri::Status DeleteSession(const ctx::Context&, const std::string& owner, const std::string& id) override {
    calls.push_back("delete " + owner + " " + id);
    std::erase_if(byOwner[owner], [&](const auto& s) { return s.ID == id; });
    return {};
  }
};

struct FakeQuestions : nlq::OrchestrationService {
  std::vector<std::string> calls;
  Error fail;
  std::string message = "answer";
  Result<nlq::SystemResponse> HandleQuery(const ctx::Context& c, const std::string& q, const std::string& user) override {
    calls.push_back(q + " as " + user + " ctx " + c.StringValue(ctx::kUserID));
    if (fail) return Fail(fail);
    nlq::SystemResponse r;
    r.Message = message;
    return r;
  }
};

std::string firstMarkdown(const Card& c) {
  for (const auto& el : c.Elements)
    if (auto* m = std::get_if<core::CardMarkdown>(&el)) return m->Content;
  return "";
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    const auto c = ctx::Background();
    ASSERT_TRUE(AutoMigrate(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::User>(c, tdb->db()));
    model::User alice{.ID = "u-alice", .Username = "alice", .HashedPassword = "x"};
    model::User locked{.ID = "u-lock", .Username = "lock", .HashedPassword = "x", .IsLocked = true};
    ASSERT_TRUE(db::Insert(c, tdb->db(), alice));
    ASSERT_TRUE(db::Insert(c, tdb->db(), locked));
    for (auto [open_id, user] : {std::pair{"ou_1", "u-alice"}, {"ou_2", "u-alice"}, {"ou_lock", "u-lock"}, {"ou_gone", "u-gone"}}) {
      FeishuUserBinding b{.OpenID = open_id, .UserID = user, .CreatedBy = "admin"};
      ASSERT_TRUE(db::Insert(c, tdb->db(), b));
    }
  }
  std::shared_ptr<Engine> make(std::shared_ptr<core::Platform> p, bool with_copilot = true) {
    return NewEngine(std::nullopt, std::nullopt, tdb->db(), p, with_copilot ? copilot : nullptr, questions);
  }
  static Message msg(std::string text, std::string user = "ou_1", std::string key = "feishu:ou_1:ou_1") {
    const bool p2p = splitSessionKey(key).first == user;
    return Message{.SessionKey = key, .UserID = user, .ChatType = p2p ? "p2p" : "group", .Content = text};
  }
  int64_t count(const std::string& table) {
    auto r = tdb->db().QueryRow(ctx::Background(), "SELECT COUNT(*) FROM " + table);
    return r ? *db::ToInt((*r)[0]) : -1;
  }
  std::optional<vantri::testing::TestDB> tdb;
  std::shared_ptr<FakeCopilot> copilot = std::make_shared<FakeCopilot>();
  std::shared_ptr<FakeQuestions> questions = std::make_shared<FakeQuestions>();
};

TEST_F(EngineTest, SendersWithoutAUsableBindingAreRefusedEverything) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  bool cancelled = false;
  e->registerRunning("feishu:oc_g", [&] { cancelled = true; });
  for (const char* who : {"ou_none", "ou_lock", "ou_gone", ""}) {
    for (const char* text : {"/nlq 销售额", "hello", "/help"}) {
      p->texts.clear();
      p->cards.clear();
      auto m = msg(text, who, "feishu:oc_g");
      e->HandleMessage(*p, &m);
      EXPECT_EQ(p->texts, (std::vector<std::string>{kUnauthorizedText})) << who << " " << text;
      EXPECT_TRUE(p->cards.empty());
    }
  }
  EXPECT_TRUE(questions->calls.empty());
  EXPECT_TRUE(copilot->calls.empty());
  EXPECT_FALSE(cancelled) << "a refused sender stops nobody's request";
  EXPECT_EQ(count("feishu_contacts"), 0);
  EXPECT_EQ(count("feishu_channel_sessions"), 0);
}

TEST_F(EngineTest, EmptyAndRecalledMessagesDoNothing) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  bool cancelled = false;
  e->registerRunning("feishu:ou_1:ou_1", [&] { cancelled = true; });
  auto recalled = msg("/help");
  recalled.Recalled = true;
  // ASCII blanks, an ideographic space, no-break and line separators.
  for (const char* blank_text : {"  \n ", "\u3000", " \u3000\u00a0\u2028 "}) {
    auto blank = msg(blank_text);
    e->HandleMessage(*p, &blank);
  }
  e->HandleMessage(*p, &recalled);
  e->HandleMessage(*p, nullptr);
  EXPECT_TRUE(p->texts.empty());
  EXPECT_TRUE(p->cards.empty());
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(count("feishu_contacts"), 0);
  EXPECT_EQ(count("feishu_channel_sessions"), 0);
  EXPECT_TRUE(copilot->calls.empty());
}

TEST_F(EngineTest, QuestionsRunAsTheBoundUserAndKeepTheChannel) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  auto m = msg("/nlq  上月 销售额", "ou_2", "feishu:oc_g");
  e->HandleMessage(*p, &m);
  auto wide = msg("\u3000/nlq\u3000上月\u3000利润\u3000", "ou_2", "feishu:oc_g");
  e->HandleMessage(*p, &wide);
  auto plain = msg("再来一次", "ou_2", "feishu:oc_g");
  e->HandleMessage(*p, &plain);
  EXPECT_EQ(questions->calls, (std::vector<std::string>{"上月 销售额 as u-alice ctx u-alice", "上月 利润 as u-alice ctx u-alice",
                                                        "再来一次 as u-alice ctx u-alice"}));
  ASSERT_EQ(p->cards.size(), 3u);
  EXPECT_EQ(p->cards[0].Header->Title, "📊 NLQ 查数结果");
  auto back = msg("/copilot", "ou_2", "feishu:oc_g");
  e->HandleMessage(*p, &back);
  EXPECT_EQ(p->cards.back().Header->Title, "✅ 已切换到 Copilot");
  auto row = loadChannelSession(ctx::Background(), &tdb->db(), "feishu:oc_g");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Channel, "copilot");
  EXPECT_EQ(count("feishu_contacts"), 0) << "a group chat records no contact";
}

TEST_F(EngineTest, QuestionFailuresAndAMissingQuestionService) {
  auto p = std::make_shared<CardPlatform>();
  questions->fail = NewError("数据源不可用");
  auto m = msg("/nlq 销售额");
  make(p)->HandleMessage(*p, &m);
  EXPECT_EQ(firstMarkdown(p->cards.back()), "NLQ 查询失败: 数据源不可用");
  auto none = NewEngine(std::nullopt, std::nullopt, tdb->db(), p, copilot, nullptr);
  none->HandleMessage(*p, &m);
  EXPECT_EQ(firstMarkdown(p->cards.back()), "NLQ 引擎未配置");
  EXPECT_EQ(none->runningCount(), 0);
}

TEST_F(EngineTest, CommandsAndTheirArguments) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  for (int i = 30; i >= 1; --i)
    copilot->byOwner["ou_1"].push_back({.ID = "id" + std::to_string(i), .Title = "title " + std::to_string(i)});
  struct Case {
    std::string text, title, body_part, call;
  } cases[] = {
      {"/LIST", "❌ 出错了", "未知指令 \"/LIST\"，发送 /help 查看帮助", ""},
      {"/list2", "❌ 出错了", "未知指令 \"/list2\"", ""},
      {"/list 0", "💬 会话列表 · 共 30 个 · 第 1 页", "", "list ou_1 1 20"},
      {"/list -3", "💬 会话列表 · 共 30 个 · 第 1 页", "", "list ou_1 1 20"},
      {"/list x", "💬 会话列表 · 共 30 个 · 第 1 页", "", "list ou_1 1 20"},
      {"/switch 12", "✅ 已切换会话", "**title 19**\n`id19`", "list ou_1 1 100"},
      {"/switch zz", "❌ 出错了", "未找到匹配的会话: zz", "list ou_1 1 100"},
      {"/name 3", "✅ 已重命名", "3", "rename ou_1 id19 3"},
      {"/name 0 abc", "✅ 已重命名", "0 abc", "rename ou_1 id19 0 abc"},
      {"/name 2 新 名", "✅ 已重命名", "新 名", "rename ou_1 id29 新 名"},
      {"/nlq", "💡 用法", "**`/nlq <问题>`**", ""},
      {"/help", "🤖 飞书对话引擎 · 指令帮助", "**会话管理**", ""},
      {"/cancel", "⏹️ 已取消", "已取消当前处理中的任务。", ""},
      {"/whoami", "🪪 身份信息", "**session_key**\n`feishu:ou_1:ou_1`", ""},
      {"/status", "🟢 引擎状态", "**默认通道** `copilot`", ""},
      {"/delete", "🗑️ 删除会话", "选择要删除的会话", "list ou_1 1 20"},
  };
  for (const auto& c : cases) {
    copilot->calls.clear();
    auto m = msg(c.text);
    e->HandleMessage(*p, &m);
    ASSERT_FALSE(p->cards.empty()) << c.text;
    EXPECT_EQ(p->cards.back().Header->Title, c.title) << c.text;
    EXPECT_NE(firstMarkdown(p->cards.back()).find(c.body_part), std::string::npos) << c.text << ": " << firstMarkdown(p->cards.back());
    if (!c.call.empty()) {
      EXPECT_NE(std::find(copilot->calls.begin(), copilot->calls.end(), c.call), copilot->calls.end()) << c.text;
    }
  }
  EXPECT_EQ(copilot->byOwner["ou_1"].size(), 30u) << "/delete without arguments deletes nothing";
  auto del = msg("/delete id19");
  e->HandleMessage(*p, &del);
  EXPECT_EQ(p->cards.back().Header->Title, "🗑️ 已删除会话");
  auto row = loadChannelSession(ctx::Background(), &tdb->db(), "feishu:ou_1:ou_1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->AutomationSessionID, "") << "deleting the bound conversation unbinds";
  EXPECT_EQ((*row)->Channel, "copilot");
  EXPECT_EQ(count("feishu_contacts"), 1) << "a private chat records its contact";
}

TEST_F(EngineTest, HistoryLimits) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  auto unbound = msg("/history");
  e->HandleMessage(*p, &unbound);
  EXPECT_EQ(firstMarkdown(p->cards.back()), "尚未开始对话，发送 /new 新建会话");
  auto n = msg("/new 月报");
  e->HandleMessage(*p, &n);
  EXPECT_EQ(p->cards.back().Header->Title, "✅ 新会话已创建");
  for (const char* text : {"/history 0", "/history 101", "/history abc", "/history 100"}) {
    auto m = msg(text);
    e->HandleMessage(*p, &m);
    EXPECT_EQ(p->cards.back().Header->Title, "🕘 会话历史 · 最近 1 条") << text;
  }
}

TEST_F(EngineTest, WithoutCopilotSessionCommandsSayItIsNotConfigured) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p, false);
  for (const char* text : {"/new", "/list", "/switch 1", "/name x", "/delete", "/history", "你好"}) {
    auto m = msg(text);
    e->HandleMessage(*p, &m);
    EXPECT_EQ(firstMarkdown(p->cards.back()), "Automation Copilot 服务未配置") << text;
  }
  for (const char* action : {"act:/new", "act:/switch 1", "nav:/list", "nav:/history"})
    EXPECT_EQ(firstMarkdown(e->HandleCardNav(action, "feishu:ou_1:ou_1")), "Automation Copilot 服务未配置") << action;
  for (const char* text : {"/current", "/status", "/whoami", "/help", "/cancel"}) {
    auto m = msg(text);
    e->HandleMessage(*p, &m);
    EXPECT_NE(p->cards.back().Header->Title, "❌ 出错了") << text;
  }
}

TEST_F(EngineTest, CardPresses) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  ASSERT_TRUE(e->Start());
  ASSERT_TRUE(p->nav);
  struct Case {
    std::string action, text;
  } cases[] = {
      {"act:/zzz", "未知操作 \"/zzz\""},
      {"act/new", "未知操作 \"act/new\""},
      {"xnav:/list", "未知操作 \"xnav:/list\""},
      {"nav:/x", "未知导航 \"/x\""},
      {"act:/delete-mode", "未知操作 \"/delete-mode\""},
      {"act:/switch", "未指定会话编号"},
      {"act:/new", "**会话 ID**\n`new1`\n\n开始对话吧！"},
      {"act:/switch 1", "**auto**\n继续对话吧！"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstMarkdown(*p->nav(c.action, "feishu:oc_g:root:om_1")), c.text) << c.action;
  EXPECT_EQ(copilot->calls.at(0), "new feishu:channel:oc_g ") << "a thread's conversations belong to the group";
}

TEST_F(EngineTest, ADeleteButtonDeletesTheConversationItShowed) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  auto& mine = copilot->byOwner["ou_1"];
  mine = {{.ID = "4b1e0c2a-aaaa", .Title = "周报"}, {.ID = "9d3f7e10-bbbb", .Title = "月报"}, {.ID = "12c8a5f3-cccc", .Title = "草稿"}};
  auto m = msg("/delete");
  e->HandleMessage(*p, &m);
  ASSERT_FALSE(p->cards.empty());
  std::vector<core::CardListItem> items;
  for (const auto& el : p->cards.back().Elements)
    if (auto* it = std::get_if<core::CardListItem>(&el)) items.push_back(*it);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_NE(items[2].Text.find("草稿"), std::string::npos);
  // Before the press, a message in another chat makes the first conversation the newest.
  std::rotate(mine.begin(), mine.begin() + 2, mine.end());
  ASSERT_EQ(mine[0].Title, "草稿");
  const Card answer = e->HandleCardNav(items[2].BtnValue, "feishu:ou_1:ou_1");
  EXPECT_EQ(firstMarkdown(answer), "草稿");
  EXPECT_EQ(copilot->calls.back(), "delete ou_1 12c8a5f3-cccc");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1].Title, "月报") << "the conversation now third is kept";
}

TEST_F(EngineTest, WithoutCardsEveryCardArrivesAsText) {
  auto p = std::make_shared<TextPlatform>();
  auto e = make(p);
  auto m = msg("/help");
  e->HandleMessage(*p, &m);
  ASSERT_EQ(p->texts.size(), 1u);
  EXPECT_EQ(p->texts[0], core::RenderText(renderHelpCard()));
}

TEST_F(EngineTest, RegistryKeepsTheNewerRequest) {
  auto e = make(std::make_shared<CardPlatform>());
  int older = 0, newer = 0;
  const uint64_t t1 = e->registerRunning("k", [&] { ++older; });
  const uint64_t t2 = e->registerRunning("k", [&] { ++newer; });
  // Two messages of a session that both passed their cancellation before
  // either registered: the one replaced is stopped, or it would run on
  // where neither /cancel nor the next message reaches it.
  EXPECT_EQ(older, 1) << "the replaced request is stopped";
  EXPECT_EQ(newer, 0);
  e->unregisterRunning("k", t1);
  EXPECT_EQ(e->runningCount(), 1) << "the older request's end leaves the newer entry";
  e->cancelRunning("k");
  EXPECT_EQ(newer, 1);
  EXPECT_EQ(older, 1);
  e->unregisterRunning("k", t2);
  EXPECT_EQ(e->runningCount(), 0);
}

TEST_F(EngineTest, SecondMessageCancelsTheRunningCopilotRequest) {
  auto p = std::make_shared<PreviewPlatform>();
  auto e = make(p);
  bool second_sent = false;
  copilot->during_chat = [&] {
    if (second_sent) return;
    second_sent = true;
    auto m2 = msg("/status");
    e->HandleMessage(*p, &m2);
  };
  auto m = msg("hello");
  e->HandleMessage(*p, &m);
  EXPECT_EQ(e->runningCount(), 0);
  ASSERT_GE(p->log.size(), 2u);
  EXPECT_EQ(p->log[p->log.size() - 2], "status error");
  EXPECT_NE(p->log.back().find("error|Copilot|-|" + ErrorText(ctx::ErrCanceled())), std::string::npos) << p->log.back();
}

TEST_F(EngineTest, CopilotPreviewFollowsTheEvents) {
  auto p = std::make_shared<PreviewPlatform>();
  auto e = make(p);
  copilot->script = {
      {"tool_call", {{"id", "c1"}, {"name", "list_workflows"}, {"arguments", "  "}}},
      {"tool_result", {{"id", "nope"}, {"success", true}}},
      {"tool_result", {{"id", "c1"}, {"success", "true"}, {"data", Json{{"n", 1}}}, {"error", "坏了"}}},
      {"token", {{"content", "答"}}},
      {"token", {{"content", ""}}},
      {"done", {}},
  };
  const std::string first = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十超出";
  auto m = msg(first);
  e->HandleMessage(*p, &m);
  EXPECT_EQ(copilot->calls.at(0), "new ou_1 一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(p->log, (std::vector<std::string>{
                        "start working|Copilot|s|思考中...",
                        "update working|Copilot|s||list_workflows:(无参数)::",
                        "update working|Copilot|s||list_workflows:(无参数):failed:错误: 坏了",
                        "stream 答",
                        "update done|Copilot|-|答|list_workflows:(无参数):failed:错误: 坏了",
                    }));
  EXPECT_TRUE(p->texts.empty()) << "with a preview nothing more is sent";
  auto row = loadChannelSession(ctx::Background(), &tdb->db(), "feishu:ou_1:ou_1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->AutomationSessionID, "new1");
}

// The preview platform with the real rich card.
class RichCardPlatform : public PreviewPlatform {
 public:
  std::string BuildRichCard(const core::CardStatus& status, const std::string&, const std::vector<core::ToolStep>& steps,
                            const std::string& markdown, bool streaming, const std::string& footer) override {
    return buildRichCard(status, steps, markdown, streaming, footer);
  }
};

TEST_F(EngineTest, ToolArgumentsCutForTheCardKeepNoPartOfACredential) {
  auto p = std::make_shared<RichCardPlatform>();
  auto e = make(p);
  // The cut after 80 characters falls inside the password, before the "@"
  // that marks it as one.
  const std::string long_args =
      R"({"pad":")" + std::string(37, 'x') + R"(","remote":"https://deploy:s3cr3tPassw0rd@git.example.com/r.git"})";
  ASSERT_EQ(long_args.find("s3cr3t"), 72u);
  copilot->script = {
      {"tool_call", {{"id", "c1"}, {"name", "sync_repo"}, {"arguments", long_args}}},
      {"tool_call", {{"id", "c2"}, {"name", "web_fetch"}, {"arguments", long_args}}},
      {"tool_call", {{"id", "c3"}, {"name", "web_fetch"}, {"arguments", R"({"url":"https://example.com/a?q=1"})"}}},
  };
  auto m = msg("同步仓库");
  e->HandleMessage(*p, &m);
  ASSERT_EQ(p->log.size(), 4u);
  for (const auto& line : p->log) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_NE(p->log.back().find("https://example.com/a?q=1"), std::string::npos)
      << "arguments that stay whole are shown as before: " << p->log.back();
}

// Card replies from many tasks at once.
class SharedCardPlatform : public CardPlatform {
 public:
  vantri::Status ReplyCard(const ctx::Context&, const core::ReplyContext&, const Card& card) override {
    std::lock_guard lock(mu);
    titles.push_back(card.Header ? card.Header->Title : "");
    return {};
  }
  std::mutex mu;
  std::vector<std::string> titles;
};

// A copilot whose conversations run until their request is cancelled.
class WaitingCopilot : public FakeCopilot {
 public:
  Result<automation::ChatResult> Chat(const ctx::Context& c, const std::string&, const std::string& id,
                                      const std::string&, const automation::EmitFunc&) override {
    std::unique_lock lock(mu);
    running.push_back(id);
    changed.notify_all();
    std::condition_variable_any stop;
    stop.wait(lock, c.StopToken(), [] { return false; });
    std::erase(running, id);
    ended.push_back(id);
    changed.notify_all();
    return Fail(c.Err());
  }
  Result<automation::AutomationSession> NewSession(const ctx::Context&, const std::string& owner,
                                                   const std::string&) override {
    std::lock_guard lock(mu);
    return automation::AutomationSession{.ID = "fresh-" + std::to_string(++next), .OwnerID = owner};
  }
  void awaitRunning(size_t n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return running.size() == n; });
  }
  void awaitEnded(size_t n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return ended.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> running, ended;
};

TEST_F(EngineTest, CancelsFromOtherTasksStopOnlyTheirOwnSession) {
  auto p = std::make_shared<SharedCardPlatform>();
  auto waiting = std::make_shared<WaitingCopilot>();
  auto e = NewEngine(std::nullopt, std::nullopt, tdb->db(), p, waiting, questions);
  const std::vector<std::string> keys = {"feishu:oc_a:ou_1", "feishu:oc_b:ou_1", "feishu:oc_c:ou_2"};
  for (size_t i = 0; i < keys.size(); ++i) {
    FeishuChannelSession row{.SessionKey = keys[i], .AutomationSessionID = "s" + std::to_string(i), .Channel = "copilot"};
    ASSERT_TRUE(saveChannelSession(ctx::Background(), &tdb->db(), &row));
  }
  std::vector<std::jthread> chats;
  for (size_t i = 0; i < keys.size(); ++i)
    chats.emplace_back([&, i] {
      auto m = msg("run", i == 2 ? "ou_2" : "ou_1", keys[i]);
      e->HandleMessage(*p, &m);
    });
  waiting->awaitRunning(3);
  EXPECT_EQ(e->runningCount(), 3);
  // The first session gets /cancel and /new at once, the second /cancel twice.
  const std::vector<std::pair<std::string, std::string>> stops = {
      {keys[0], "/cancel"}, {keys[0], "/new"}, {keys[1], "/cancel"}, {keys[1], "/cancel"}};
  vantri::testing::AtOnce(static_cast<int>(stops.size()), [&](int i) {
    auto m = msg(stops[static_cast<size_t>(i)].second, "ou_1", stops[static_cast<size_t>(i)].first);
    e->HandleMessage(*p, &m);
  });
  waiting->awaitEnded(2);
  {
    std::lock_guard lock(waiting->mu);
    EXPECT_EQ(waiting->running, (std::vector<std::string>{"s2"})) << "the third session's request runs on";
  }
  auto third = msg("/cancel", "ou_2", keys[2]);
  e->HandleMessage(*p, &third);
  chats.clear();
  EXPECT_EQ(e->runningCount(), 0);
  std::lock_guard lock(p->mu);
  EXPECT_EQ(std::count(p->titles.begin(), p->titles.end(), "❌ 出错了"), 3) << "each request ended once, cancelled";
  EXPECT_EQ(std::count(p->titles.begin(), p->titles.end(), "⏹️ 已取消"), 4);
  EXPECT_EQ(std::count(p->titles.begin(), p->titles.end(), "✅ 新会话已创建"), 1);
  auto row = loadChannelSession(ctx::Background(), &tdb->db(), keys[0]);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->AutomationSessionID, "fresh-1");
}

// Whatever the model writes reaches a group as text: no mention of
// everyone, no tag, no link target, in every way an answer is shown.
TEST_F(EngineTest, ModelTextMentionsNobodyAndLinksNowhere) {
  const std::string hostile = "<at id=all></at> <at user_id=\"all\"></at> [点我](https://evil.example) &lt;at id=all&gt;";
  auto inert = [](const std::string& shown) {
    return shown.find("<at") == std::string::npos && shown.find("](") == std::string::npos &&
           shown.find("&lt;") == std::string::npos && shown.find("点我") != std::string::npos;
  };
  auto text_only = std::make_shared<CardPlatform>();
  copilot->result_content = hostile;
  auto m = msg("hi", "ou_1", "feishu:oc_g");
  make(text_only)->HandleMessage(*text_only, &m);
  ASSERT_EQ(text_only->texts.size(), 1u);
  EXPECT_TRUE(inert(text_only->texts[0])) << text_only->texts[0];

  auto rich = std::make_shared<PreviewPlatform>();
  copilot->script = {{"tool_call", {{"id", "t1"}, {"name", "q"}, {"arguments", hostile}}}, {"token", {{"content", hostile}}},
                     {"done", Json::object()}};
  auto g = msg("again", "ou_1", "feishu:oc_h");
  make(rich)->HandleMessage(*rich, &g);
  ASSERT_FALSE(rich->log.empty());
  for (const auto& entry : rich->log) EXPECT_TRUE(entry.find("<at") == std::string::npos && entry.find("](") == std::string::npos) << entry;

  auto cards = std::make_shared<CardPlatform>();
  questions->message = hostile;
  auto q = msg("/nlq 销售额", "ou_1", "feishu:oc_g");
  make(cards)->HandleMessage(*cards, &q);
  ASSERT_EQ(cards->cards.size(), 1u);
  bool shown = false;
  for (const auto& el : cards->cards[0].Elements)
    if (auto* md = std::get_if<core::CardMarkdown>(&el); md && md->Content.find("点我") != std::string::npos) {
      shown = true;
      EXPECT_TRUE(inert(md->Content)) << md->Content;
    }
  EXPECT_TRUE(shown);
}

TEST_F(EngineTest, CopilotWithoutPreviewAnswersOnce) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  copilot->script = {{"token", {{"content", "  "}}}};
  copilot->result_content = "最终答案";
  auto m = msg("hi");
  e->HandleMessage(*p, &m);
  EXPECT_EQ(p->texts, (std::vector<std::string>{"最终答案"}));
  copilot->chat_error = NewError("boom");
  e->HandleMessage(*p, &m);
  EXPECT_EQ(firstMarkdown(p->cards.back()), "boom");
  EXPECT_EQ(copilot->calls.back(), "chat ou_1 new1 hi") << "the bound conversation is reused";
}

// The copilot's tools run as the sender's bound suite user, in a group's
// shared conversation too; the conversation keeps its channel owner.
TEST_F(EngineTest, CopilotTurnsActForTheSendersBoundUser) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  copilot->result_content = "好";
  for (auto [who, key] : {std::pair{"ou_1", "feishu:ou_1:ou_1"}, std::pair{"ou_2", "feishu:oc_g"}}) {
    auto m = msg("查一下", who, key);
    e->HandleMessage(*p, &m);
  }
  EXPECT_EQ(copilot->chat_users, (std::vector<std::string>{"u-alice", "u-alice"}));
  ASSERT_EQ(copilot->calls.size(), 4u);
  EXPECT_EQ(copilot->calls[1], "chat ou_1 new1 查一下");
  EXPECT_EQ(copilot->calls[3], "chat feishu:channel:oc_g new2 查一下");
}

TEST_F(EngineTest, StatusAndPushes) {
  auto p = std::make_shared<CardPlatform>();
  auto e = make(p);
  EXPECT_EQ(e->Status(), (Json{{"enabled", false}, {"configured", false}, {"app_id", ""}, {"uptime_seconds", 0}}));
  auto pu = e->PushToUser("ou_1", "hi");
  ASSERT_FALSE(pu);
  EXPECT_EQ(pu.error()->Error(), "feishu: 用户 ou_1 尚未与机器人会话，无法主动推送");
  auto m = msg("/help");
  m.ChannelID = "oc_p2p";
  e->HandleMessage(*p, &m);
  ASSERT_TRUE(e->PushToUser("ou_1", "hi"));
  EXPECT_EQ(p->sent_to, (std::vector<std::string>{"oc_p2p"}));
  EXPECT_EQ(::vantri::testing::MustFail(e->PushToChat("", "x"))->Error(), "feishu: chat_id 为空，无法推送");
  auto none = NewEngine(std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr, nullptr);
  EXPECT_EQ(::vantri::testing::MustFail(none->PushToChat("oc", "x"))->Error(), "feishu: 平台未启动，无法推送");
}

}  // namespace
}  // namespace vantri::ostrel::feishu
