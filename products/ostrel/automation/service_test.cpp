// The copilot's turns, sessions and tools over a scripted model, a real
// database of each dialect and the fake data platform.
#include "products/ostrel/automation/service.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/identity.h"
#include "platform/security/jwt.h"
#include "products/ostrel/oag/client.h"
#include "testing/at_once.h"
#include "testing/fake_caldrin.h"
#include "testing/testdb.h"

namespace vantri::ostrel::automation {
namespace {

using namespace std::chrono_literals;
// NewOwnerTokenIssuer signs with this key in build() and bearerClaims verifies with it. A header
// whose claims can be read therefore carries a token the service issued in this test, not the
// service token and not a plain caller string.
constexpr const char* kKey = "automation-test-signing-key";

using Reply = std::function<Result<llm::ChatResponse>(const std::vector<llm::ChatMessage>&)>;

// One choice without tool calls, which is what ends a turn: its text becomes the token events and
// the stored final message.
llm::ChatResponse answer(std::string text) {
  llm::ChatResponse r;
  r.choices.push_back({.message = {.content = std::move(text)}});
  return r;
}

// Builds a single answer that asks for the given tools in order, as call_1, call_2 and so on. The
// count starts again with every answer, so two passes of one session both carry call_1, and a
// result can't be matched to its call by id alone across the whole history.
llm::ChatResponse calls(std::vector<std::pair<std::string, std::string>> name_args) {
  llm::ChatResponse r;
  llm::ChatChoice choice;
  int n = 0;
  for (auto& [name, args] : name_args)
    choice.message.tool_calls.push_back(
        {.id = "call_" + std::to_string(++n), .type = "function", .function = {.name = name, .arguments = args}});
  r.choices.push_back(std::move(choice));
  return r;
}

// A model that answers from a script, then "完成"; it keeps what it saw.
class scriptedChat final : public ToolChatClient {
 public:
  // Replies are taken first in, first out, one for each model call. A test that runs several turns
  // must push them in the order in which the passes will reach the model, not turn by turn.
  void Push(Reply r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  // Wraps a fixed answer as a reply. The lambda holds its own copy and ignores the messages it is
  // given.
  void Push(llm::ChatResponse r) {
    Push([r](const auto&) -> Result<llm::ChatResponse> { return r; });
  }
  // Every call answers this.
  void Always(Reply r) {
    // Takes precedence over the script and isn't used up, so entries pushed earlier or later stay
    // in the queue untouched.
    std::lock_guard lock(mu_);
    always_ = std::move(r);
  }
  Result<llm::ChatResponse> ChatWithTools(const ctx::Context& c, const std::vector<llm::ChatMessage>& messages,
                                          const std::vector<llm::ToolDef>& tools) override {
    // The reply is picked under the lock but called after it is released. Turns running at once
    // thus don't wait for each other's replies, and a reply may call back into this object without
    // a deadlock.
    Reply next;
    {
      std::lock_guard lock(mu_);
      // Recorded before the cancellation check below, so Seen() counts each call that reached the
      // model, also one that then fails because its context was done.
      seen_.push_back(messages);
      tools_ = tools.size();
      if (always_) {
        // Copied, since later calls need it again; a script entry is moved out and removed
        // instead.
        next = always_;
      } else if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    // A cancelled call has already taken its script entry at this point; the entry isn't put back
    // for the next call.
    if (c.Done()) return Fail(c.Err());
    // An empty function means the script ran out. The default answer has no tool calls, so an
    // unscripted turn ends after one pass.
    if (!next) return answer("完成");
    return next(messages);
  }
  // Returns a copy made under the lock. It doesn't grow with later turns, so a test that chats
  // again has to ask again.
  std::vector<std::vector<llm::ChatMessage>> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t ToolsOffered() const {
    std::lock_guard lock(mu_);
    return tools_;
  }

 private:
  // Mutable because the const readers lock it too; it guards the four fields below.
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  Reply always_;
  std::vector<std::vector<llm::ChatMessage>> seen_;
  size_t tools_ = 0;
};

// Keeps the events of a turn in the order they were emitted. There is no lock, so one instance
// serves one turn at a time.
struct recorded {
  std::vector<Event> events;
  // The callback holds a pointer to this object, which must stay in place until the turn has
  // returned.
  EmitFunc fn() {
    return [this](const Event& e) -> Status {
      events.push_back(e);
      return {};
    };
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
  std::string tokens() const {
    std::string out;
    for (const auto& e : events)
      if (e.Type == "token") out += e.Data.at("content").get<std::string>();
    return out;
  }
};

// An error of another kind gives an empty code, so a comparison with an expected code fails with a
// readable message instead of dereferencing nothing.
std::string codeOf(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Code : "";
}
// Falls back to the plain error text, so a failed comparison still shows what went wrong.
std::string detailOf(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Detail : ErrorText(err);
}
int statusOf(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Status : 0;
}

// The claims of a bearer header, verified with the test key.
Json bearerClaims(const std::string& header) {
  // Gives a null Json both for a header without the prefix and for a token that doesn't verify;
  // is_object() tells these from real claims. The prefix has 7 characters including its space,
  // hence the substr(7) below.
  if (!header.starts_with("Bearer ")) return nullptr;
  // The key lookup ignores the key name it is asked for and hands out the test key, so only the
  // signature and the library's own checks decide.
  auto v = security::VerifyToken(header.substr(7), {.key_for = [](const std::string&) -> Result<std::string> {
                                                      return std::string(kKey);
                                                    }});
  return v ? v->claims : Json();
}

// Runs each test once per database dialect. The base supplies ctx and db; this class adds the
// tables, three users, the fake data platform, an audit recorder and a scripted model, which
// build() joins into a service.
class AutomationTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or a fatal failure inside the base's SetUp only returns from that function, not from
    // this one. Without this check the code below would go on with a database that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::User>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::Role>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::UserRole>(ctx, db));
    ASSERT_TRUE(db::Migrate<AutomationSession>(ctx, db));
    ASSERT_TRUE(db::Migrate<AutomationMessage>(ctx, db));
    model::Role analyst{.RoleName = "analyst"};
    ASSERT_TRUE(db::Insert(ctx, db, analyst));
    // The ID becomes the "id" claim of an issued token and the Username its "sub" claim, so tests
    // can tell from a request which user a tool acted for.
    for (auto [id, name] : {std::pair{"u-1", "alice"}, std::pair{"u-2", "bob"}, std::pair{"u-3", "carol"}}) {
      model::User u{.ID = id, .Username = name, .HashedPassword = "x"};
      ASSERT_TRUE(db::Insert(ctx, db, u));
    }
    // carol holds no role.
    for (const char* id : {"u-1", "u-2"})
      ASSERT_TRUE(db.Exec(ctx, "INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", {id, analyst.ID}));
    ASSERT_TRUE(caldrin.Start());
  }

  // The client is given a service token on purpose: if a tool used it, the bearer checks would
  // fail to read the owner's claims. A null llm or with_client = false builds a service that lacks
  // that part. Options set no token lifetime, so the issuer's default of 300 seconds applies.
  std::shared_ptr<Service> build(std::shared_ptr<ToolChatClient> llm, bool with_client = true) {
    std::shared_ptr<oag::Client> client;
    if (with_client) client = oag::NewClient(caldrin.BaseURL(), 5s, {oag::WithServiceToken("service-token")});
    return NewService(db, std::move(llm), nullptr, client, auditLog, log::Logger(), "", {}, {}, nullptr,
                      {.owner_tokens = NewOwnerTokenIssuer(db, kKey, "inst-1")});
  }

  // Reads the rows directly in order of position, past the service. It therefore sees a whole
  // session, without the owner check and the 300-message limit of GetSession.
  Result<std::vector<AutomationMessage>> stored(const std::string& session) {
    return db::Find<AutomationMessage>(ctx, db, "session_id = ?", {session}, {.order_by = "seq"});
  }

  vantri::testing::FakeCaldrin caldrin;
  // Shared with the service, so a test can read the recorded events while the service still exists
  // or after it is gone.
  std::shared_ptr<audit::RecordingAuditService> auditLog = std::make_shared<audit::RecordingAuditService>();
  // The field has the name of the namespace that holds the user and role records. model::User in
  // SetUp still finds the namespace, because a name before :: is looked up only among namespaces
  // and types.
  std::shared_ptr<scriptedChat> model = std::make_shared<scriptedChat>();
};

// Follows one whole turn with two passes: the tool call is run and its result stored, then the
// second pass gives the answer. The same turn is checked from five sides: events, stored rows, the
// prompt of the second pass, the token the data platform received, and the audit record.
TEST_P(AutomationTest, ToolCallThenAnswerEmitsInOrderStoresAndActsAsOwner) {
  caldrin.SetSearchItems(Json::array({{{"type", "object"}, {"id", "7"}, {"name", "订单"}}}));
  // The password in the arguments is a marker. It must show up in the event sent to the caller but
  // not in the audit record checked at the end.
  model->Push(calls({{"query_objects", R"({"query":"订单","limit":5,"filters":{"password":"hunter2"}})"}}));
  model->Push(answer("共找到 1 个订单对象，名称为订单。"));
  auto svc = build(model);
  recorded rec;
  const std::string message = "  请帮我查一下订单对象，以及它们最近有哪些变化，再告诉我怎么处理这些变化  ";
  auto res = svc->Chat(ctx, "u-1", "", message, rec.fn());
  ASSERT_TRUE(res) << ErrorText(res.error());

  // The answer has 18 code points, so it comes as three tokens of 8, 8 and 2.
  EXPECT_EQ(rec.types(), (std::vector<std::string>{"tool_call", "tool_result", "token", "token", "token", "done"}));
  const Event& call = rec.events[0];
  EXPECT_EQ(call.Data.at("id"), "call_1");
  EXPECT_EQ(call.Data.at("name"), "query_objects");
  // The event carries the arguments as the model's own string, neither parsed nor masked.
  EXPECT_EQ(call.Data.at("arguments"), R"({"query":"订单","limit":5,"filters":{"password":"hunter2"}})");
  const Event& result = rec.events[1];
  EXPECT_EQ(result.Data.at("success"), true);
  EXPECT_EQ(result.Data.at("error"), "");
  EXPECT_EQ(result.Data.at("data")["items"][0]["name"], "订单");
  EXPECT_EQ(rec.tokens(), "共找到 1 个订单对象，名称为订单。");
  EXPECT_EQ(rec.events.back().Data.at("session_id"), res->SessionID);
  EXPECT_EQ(rec.events.back().Data.at("message_id"), res->MessageID);
  EXPECT_EQ(res->Content, "共找到 1 个订单对象，名称为订单。");

  // The session is the owner's, titled with the message's first 30 characters.
  auto session = svc->GetSession(ctx, "u-1", res->SessionID);
  ASSERT_TRUE(session) << ErrorText(session.error());
  // The two leading spaces are trimmed before counting, and the cut is by characters, not bytes or
  // words: the 30th character is the first half of 处理.
  EXPECT_EQ(session->Session.Title, "请帮我查一下订单对象，以及它们最近有哪些变化，再告诉我怎么处");
  auto msgs = stored(res->SessionID);
  ASSERT_TRUE(msgs);
  // The user's message, the assistant's tool call, the tool's result and the final answer; an
  // answer that only asks for tools takes a row of its own.
  ASSERT_EQ(msgs->size(), 4u);
  EXPECT_EQ((*msgs)[0].Role, "user");
  EXPECT_EQ((*msgs)[0].Content, std::string(text::TrimUnicodeSpace(message)));
  EXPECT_EQ((*msgs)[1].Role, "assistant");
  auto tool_calls = json::Parse((*msgs)[1].ToolCallsJSON);
  ASSERT_TRUE(tool_calls && tool_calls->is_array());
  EXPECT_EQ((*tool_calls)[0]["function"]["name"], "query_objects");
  EXPECT_EQ((*msgs)[2].Role, "tool");
  EXPECT_EQ((*msgs)[2].ToolCallID, "call_1");
  EXPECT_EQ((*msgs)[3].Role, "assistant");
  EXPECT_EQ((*msgs)[3].ID, res->MessageID);
  // Positions start at 1 and have no gaps.
  for (size_t i = 0; i < msgs->size(); ++i) EXPECT_EQ((*msgs)[i].Seq, static_cast<int64_t>(i + 1));

  // The second pass saw the call and its result, after the system prompt.
  auto seen = model->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1][0].role, "system");
  EXPECT_EQ(seen[1][0].content, DefaultSystemPrompt());
  // System prompt, user message, assistant call and tool result. The system prompt is added for
  // the model and is not among the four stored rows.
  ASSERT_EQ(seen[1].size(), 4u);
  EXPECT_EQ(seen[1][2].tool_calls.size(), 1u);
  EXPECT_EQ(seen[1][3].role, "tool");
  EXPECT_EQ(seen[1][3].tool_call_id, "call_1");
  EXPECT_EQ(model->ToolsOffered(), 3u);

  // The data platform saw a short-lived token of the owner, not the service's.
  auto reqs = caldrin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Null unless the token was signed with the test key, so the next assertion already rules out
  // the service token.
  Json claims = bearerClaims(reqs[0].Header("Authorization"));
  ASSERT_TRUE(claims.is_object()) << reqs[0].Header("Authorization");
  EXPECT_EQ(claims["sub"], "alice");
  EXPECT_EQ(claims["id"], "u-1");
  EXPECT_EQ(claims["inst"], "inst-1");
  // At most the issuer's default lifetime, as build() passes none.
  EXPECT_LE(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 300);

  // One audit event for the call, its arguments masked.
  auto events = auditLog->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, kToolAuditEvent);
  EXPECT_EQ(events[0].user_id, "u-1");
  EXPECT_EQ(events[0].result, "SUCCESS");
  EXPECT_EQ(events[0].details["tool"], "query_objects");
  // Masking works on the value under the sensitive key: the password is gone while the query text
  // stays, so the record still tells what was asked.
  const std::string masked = events[0].details["arguments"].get<std::string>();
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_NE(masked.find("订单"), std::string::npos) << masked;
}

// Each case fails before the caller gets an event. The error must carry a code and an HTTP status;
// its text is compared only where the case gives one.
TEST_P(AutomationTest, FailuresCarryTheirCodes) {
  // Owned by u-2, while the cases below chat as u-1. This session and one that doesn't exist must
  // give the same code and text, so the reply doesn't reveal that a foreign session exists.
  auto other = build(model)->NewSession(ctx, "u-2", "bob's");
  ASSERT_TRUE(other);
  // llm serves only as a flag for whether the service gets a model at all; the loop builds a new
  // scripted model for each case, so no script leaks into the next one.
  struct Case {
    std::string name;
    std::shared_ptr<ToolChatClient> llm;
    std::string session, message;
    std::function<void(scriptedChat&)> script;
    std::string code;
    int status;
    std::string text;
  };
  auto model_of = [](std::function<void(scriptedChat&)> f) { return f; };
  // The blank message mixes spaces, a newline and U+3000, the ideographic space, so trimming must
  // know Unicode spaces and not just ASCII ones.
  std::vector<Case> cases{
      {"blank message", model, "", " \u3000\n ", nullptr, "INVALID_REQUEST", 400, "消息不能为空"},
      {"no model", nullptr, "", "hi", nullptr, "LLM_UNAVAILABLE", 503, ""},
      {"another's session", model, other->ID, "hi", nullptr, "NOT_FOUND", 404, "会话不存在或不属于当前用户"},
      {"unknown session", model, "nope", "hi", nullptr, "NOT_FOUND", 404, "会话不存在或不属于当前用户"},
      {"model error", model, "", "hi",
       model_of([](scriptedChat& m) {
         m.Push([](const auto&) -> Result<llm::ChatResponse> { return Fail(NewError("provider down")); });
       }),
       "LLM_CALL_FAILED", 502, "LLM 调用失败: provider down"},
      {"no answer", model, "", "hi", model_of([](scriptedChat& m) { m.Push(llm::ChatResponse{}); }),
       "LLM_EMPTY_RESPONSE", 502, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = std::make_shared<scriptedChat>();
    if (tc.script) tc.script(*m);
    auto svc = build(tc.llm ? std::shared_ptr<ToolChatClient>(m) : nullptr);
    bool emitted = false;
    auto res = svc->Chat(ctx, "u-1", tc.session, tc.message, [&](const Event&) -> Status {
      emitted = true;
      return {};
    });
    ASSERT_FALSE(res);
    EXPECT_EQ(codeOf(res.error()), tc.code);
    EXPECT_EQ(statusOf(res.error()), tc.status);
    if (!tc.text.empty()) {
      EXPECT_EQ(detailOf(res.error()), tc.text);
    }
    // Holds also for the two cases in which the model was asked: a failed or empty answer is
    // returned as an error, not emitted.
    EXPECT_FALSE(emitted);
  }
}

// The model asks for a tool on every pass, so the turn can only end at the limit of kMaxPasses.
// The call of the 50th pass is still run and reported, which is why there are 50 results and 50
// requests and not 49.
TEST_P(AutomationTest, FiftyPassesOfToolCallsFailTooManyRounds) {
  model->Always([](const auto&) -> Result<llm::ChatResponse> {
    return calls({{"list_change_events", R"({"limit":1})"}});
  });
  auto svc = build(model);
  recorded rec;
  auto res = svc->Chat(ctx, "u-1", "", "循环", rec.fn());
  ASSERT_FALSE(res);
  EXPECT_EQ(codeOf(res.error()), "TOO_MANY_ROUNDS");
  EXPECT_EQ(statusOf(res.error()), 500);
  EXPECT_EQ(model->Seen().size(), 50u);
  size_t results = 0;
  for (const auto& e : rec.events) results += e.Type == "tool_result";
  EXPECT_EQ(results, 50u);
  EXPECT_EQ(caldrin.Requests().size(), 50u);
}

TEST_P(AutomationTest, TokensAreAtMostEightCodePointsAndCallbackRulesHold) {
  // 24 code points of one, three and four bytes. The pieces are 零 to 七, then 八九abcdef, then ghij
  // with the four emoji: 24, 12 and 20 bytes, so a split by bytes would give other pieces and
  // could cut a character in two.
  const std::string text = "零一二三四五六七八九abcdefghij😀😁😂🤣";
  auto svc = build(model);

  // Every piece at most 8 code points; together the whole answer.
  model->Push(answer(text));
  recorded rec;
  auto res = svc->Chat(ctx, "u-1", "", "hi", rec.fn());
  ASSERT_TRUE(res);
  EXPECT_EQ(rec.tokens(), text);
  for (const auto& e : rec.events)
    if (e.Type == "token") {
      EXPECT_LE(text::CodePointCount(e.Data.at("content").get<std::string>()), 8u);
    }
  // 24 code points: three tokens.
  EXPECT_EQ(rec.types(), (std::vector<std::string>{"token", "token", "token", "done"}));

  // A token error stops the stream and is returned; other errors are ignored.
  model->Push(calls({{"list_change_events", "{}"}}));
  model->Push(answer(text));
  // The callback fails on every event. The errors for tool_call and tool_result change nothing,
  // while the one for the first token ends the turn, so neither the other two tokens nor "done"
  // follow.
  std::vector<std::string> types;
  auto stop = svc->Chat(ctx, "u-1", res->SessionID, "again", [&](const Event& e) -> Status {
    types.push_back(e.Type);
    if (e.Type == "token") return Fail(NewError("client gone"));
    return Fail(NewError("ignored"));
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(ErrorText(stop.error()), "client gone");
  EXPECT_EQ(types, (std::vector<std::string>{"tool_call", "tool_result", "token"}));

  // No callback at all.
  model->Push(answer("好"));
  // A null callback is an empty std::function, and calling one throws; the turn has to test it
  // before each event and still return the full content.
  auto quiet = svc->Chat(ctx, "u-1", res->SessionID, "third", nullptr);
  ASSERT_TRUE(quiet) << ErrorText(quiet.error());
  EXPECT_EQ(quiet->Content, "好");
}

TEST_P(AutomationTest, CancelledTurnStopsBeforeTheNextToken) {
  // 20 code points make tokens of 8, 8 and 4. The callback cancels during the first, so a count of
  // 1 shows that the context is checked between tokens and not only before the model call.
  model->Push(answer("一二三四五六七八九十一二三四五六七八九十"));
  auto svc = build(model);
  auto c = ctx.WithCancel();
  int tokens = 0;
  auto res = svc->Chat(c, "u-1", "", "hi", [&](const Event& e) -> Status {
    if (e.Type == "token" && ++tokens == 1) c.Cancel();
    return {};
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(tokens, 1);

  // A context cancelled before the model call ends the turn with an error.
  auto gone = ctx.WithCancel();
  gone.Cancel();
  EXPECT_FALSE(svc->Chat(gone, "u-1", "", "hi", nullptr));
}

// Checks the window over stored rows in two turns: the first starts on an ordinary message, the
// second on a tool result whose call lies outside.
TEST_P(AutomationTest, ModelReadsTheLastThreeHundredMessagesWithoutOrphanToolResults) {
  auto svc = build(model);
  auto s = svc->NewSession(ctx, "u-1", "long");
  ASSERT_TRUE(s);
  // 301 stored messages; the window's first would be a tool result whose
  // call lies before it.
  std::vector<AutomationMessage> rows;
  for (int i = 1; i <= 301; ++i) {
    // The rows are written with their own positions, past the service; the next turn must continue
    // at 302. Each text names its position, so the prompt shows where the window starts.
    AutomationMessage m{.ID = "m" + std::to_string(i), .SessionID = s->ID, .Seq = i};
    m.Role = i == 2 ? "tool" : (i % 2 ? "user" : "assistant");
    m.Content = "msg " + std::to_string(i);
    rows.push_back(m);
  }
  ASSERT_TRUE(db::InsertMany(ctx, db, rows));
  auto res = svc->Chat(ctx, "u-1", s->ID, "newest", nullptr);
  ASSERT_TRUE(res) << ErrorText(res.error());
  auto seen = model->Seen();
  // One pass: the script is empty, so the model gives its default answer, which is stored at
  // position 303.
  ASSERT_EQ(seen.size(), 1u);
  // 300 newest are messages 3..301 and the new one; none is dropped here.
  ASSERT_EQ(seen[0].size(), 301u);
  EXPECT_EQ(seen[0][1].content, "msg 3");
  EXPECT_EQ(seen[0].back().content, "newest");

  // The next window starts at message 5; as a tool result it is left out.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE automation_messages SET role = 'tool' WHERE id = 'm5'"));
  model->Push(answer("ok"));
  ASSERT_TRUE(svc->Chat(ctx, "u-1", s->ID, "again", nullptr));
  seen = model->Seen();
  EXPECT_EQ(seen[1][1].content, "msg 6");
  // "again" is stored at 304, so the window is 5 to 304, which is 300 rows. Without message 5
  // there are 299, and the system prompt makes 300. The window isn't refilled with an older
  // message for the one left out.
  EXPECT_EQ(seen[1].size(), 300u);

  auto detail = svc->GetSession(ctx, "u-1", s->ID);
  ASSERT_TRUE(detail);
  // The answer "ok" took position 305, so the last 300 are 6 to 305. The reader gets the same
  // number of messages as the model's window.
  ASSERT_EQ(detail->Messages.size(), 300u);
  EXPECT_EQ(detail->Messages.front().Seq, 6);
  EXPECT_EQ(detail->Messages.back().Role, "assistant");
}

TEST_P(AutomationTest, CallsLeftUnansweredByACutTurnAreNotSentAgain) {
  // A turn cut between its tool calls (cancelled, or the process killed)
  // left a call without its result, and a result whose call is gone.
  auto svc = build(model);
  auto s = svc->NewSession(ctx, "u-1", "cut");
  ASSERT_TRUE(s);
  // The same two calls serve rows b and e. Row e thus repeats call_1, which was answered at
  // position 3, before e was written; that earlier result must not count as an answer to the later
  // call.
  const std::string two_calls = json::Write(Json::array(
      {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "list_change_events"}, {"arguments", "{}"}}}},
       {{"id", "call_2"}, {"type", "function"}, {"function", {{"name", "list_change_events"}, {"arguments", "{}"}}}}}));
  std::vector<AutomationMessage> rows{
      {.ID = "a", .SessionID = s->ID, .Seq = 1, .Role = "user", .Content = "查"},
      {.ID = "b", .SessionID = s->ID, .Seq = 2, .Role = "assistant", .ToolCallsJSON = two_calls},
      {.ID = "c", .SessionID = s->ID, .Seq = 3, .Role = "tool", .Content = "{}", .ToolCallID = "call_1"},
      {.ID = "d", .SessionID = s->ID, .Seq = 4, .Role = "tool", .Content = "{}", .ToolCallID = "call_9"},
      {.ID = "e", .SessionID = s->ID, .Seq = 5, .Role = "assistant", .ToolCallsJSON = two_calls},
  };
  ASSERT_TRUE(db::InsertMany(ctx, db, rows));
  ASSERT_TRUE(svc->Chat(ctx, "u-1", s->ID, "继续", nullptr));
  auto seen = model->Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Each message becomes its role, then ":" and the id of each call it makes, or "=" and the id of
  // the call it answers.
  std::vector<std::string> shape;
  for (const auto& m : seen[0]) {
    std::string item = m.role;
    for (const auto& call : m.tool_calls) item += ":" + call.id;
    if (!m.tool_call_id.empty()) item += "=" + m.tool_call_id;
    shape.push_back(item);
  }
  // Row b keeps call_1 and loses the unanswered call_2; row d goes because nothing asked for
  // call_9; row e loses both calls and stays as a plain assistant message. Model services of this
  // kind refuse a prompt in which a call lacks its result or a result lacks its call.
  EXPECT_EQ(shape, (std::vector<std::string>{"system", "user", "assistant:call_1", "tool=call_1", "assistant", "user"}));
}

// Puts a number to be masked in each source of prompt text: the system prompt, the user's message
// and a tool result.
TEST_P(AutomationTest, PromptTextsPassTheSanitiserAndItsFailureSendsNothing) {
  caldrin.SetChangeEvents(Json::array({{{"id", 1}, {"object_id", "13812345678"}}}));
  // Captured by reference, so the same service can be switched to a failing sanitizer after the
  // first turn.
  bool broken = false;
  auto svc = NewService(db, model, nullptr, oag::NewClient(caldrin.BaseURL(), 5s), nullptr, log::Logger(), "你好 13800000000",
                        {}, {}, nullptr,
                        {.owner_tokens = NewOwnerTokenIssuer(db, kKey, ""),
                         .sanitizer = [&](const ctx::Context&, const std::string& t) -> Result<std::string> {
                           if (broken) return Fail(NewError("patterns unreadable"));
                           std::string out = t;
                           // Each round replaces 11 characters from the first "138". It ends
                           // because the replacement doesn't contain "138" itself. 13912345678
                           // doesn't either, so it passes unchanged.
                           for (size_t at; (at = out.find("138")) != std::string::npos;) out.replace(at, 11, "[PHONE]");
                           return out;
                         }});
  model->Push(calls({{"list_change_events", "{}"}}));
  auto res = svc->Chat(ctx, "u-1", "", "我的电话 13912345678 13812345678", nullptr);
  ASSERT_TRUE(res) << ErrorText(res.error());
  auto seen = model->Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The second pass is the one to look at, as it also holds the tool result.
  for (const auto& m : seen[1]) EXPECT_EQ(m.content.find("138"), std::string::npos) << m.role << ": " << m.content;
  EXPECT_EQ(seen[1][0].content, "你好 [PHONE]");
  EXPECT_EQ(seen[1][1].content, "我的电话 13912345678 [PHONE]");
  // Stored as said: masking is for what leaves.
  auto msgs = stored(res->SessionID);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->at(0).Content, "我的电话 13912345678 13812345678");

  broken = true;
  auto refused = svc->Chat(ctx, "u-1", res->SessionID, "再来", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(ErrorText(refused.error()).find("PII 脱敏失败，未发送"), std::string::npos);
  // Still the two passes of the first turn: when a text can't be masked, the model isn't asked at
  // all.
  EXPECT_EQ(model->Seen().size(), 2u);
}

TEST_P(AutomationTest, LongNamesFromTheModelAreStoredWhole) {
  // Both are 305 characters long. The model chooses these strings, so the columns can't rely on a
  // limit: a cut id would no longer match its call, and a refused row would end the turn. The name
  // is no known tool, but its failed result is stored like any other.
  const std::string id = "call_" + std::string(300, 'x'), name = "tool_" + std::string(300, 'y');
  llm::ChatResponse r;
  llm::ChatChoice choice;
  choice.message.tool_calls.push_back({.id = id, .type = "function", .function = {.name = name, .arguments = "{}"}});
  r.choices.push_back(choice);
  model->Push(r);
  auto svc = build(model);
  auto res = svc->Chat(ctx, "u-1", "", "go", nullptr);
  ASSERT_TRUE(res) << ErrorText(res.error());
  auto msgs = stored(res->SessionID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 4u);
  EXPECT_EQ(msgs->at(2).ToolCallID, id);
  EXPECT_EQ(msgs->at(2).ToolName, name);
  // The answer to it went back to the model paired with its call.
  auto seen = model->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].back().tool_call_id, id);
}

// The deletion is made inside the tool_call event, so it falls between the first pass and the
// tool's result at a fixed point, without threads or waiting.
TEST_P(AutomationTest, ASessionDeletedDuringItsTurnEndsTheTurnAndKeepsNoMessages) {
  auto svc = build(model);
  auto s = svc->NewSession(ctx, "u-1", "doomed");
  ASSERT_TRUE(s);
  model->Push(calls({{"list_change_events", "{}"}}));
  auto res = svc->Chat(ctx.WithValue(std::string(oag::TokenCtxKey), "t"), "u-1", s->ID, "go",
                       [&](const Event& e) -> Status {
                         if (e.Type == "tool_call") {
                           EXPECT_TRUE(svc->DeleteSession(ctx, "u-1", s->ID));
                         }
                         return {};
                       });
  ASSERT_FALSE(res);
  EXPECT_EQ(codeOf(res.error()), "NOT_FOUND");
  // The result of the running call must not be written after the session is gone, or it would
  // remain as a row without a session.
  auto left = db::Count<AutomationMessage>(ctx, db, "session_id = ?", {s->ID});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  // The turn ends at the missing session and doesn't go back to the model for a second pass.
  EXPECT_EQ(model->Seen().size(), 1u);
}

TEST_P(AutomationTest, ExecuteActionSendsTheModelsNumbersDigitForDigit) {
  // 12345678901234567890 is above the int64 maximum of 9223372036854775807 and would be rounded as
  // a double, and 12.50 would be written back as 12.5. The params must therefore keep the model's
  // digits on their way through parsing and writing.
  model->Push(calls({{"execute_action",
                      R"({"action_name":"approve order","object_type_id":7,"params":{"id":12345678901234567890,"amount":12.50},"idempotency_key":"k-1"})"}}));
  auto svc = build(model);
  recorded rec;
  auto res = svc->Chat(ctx, "u-1", "", "批准订单", rec.fn());
  ASSERT_TRUE(res) << ErrorText(res.error());
  ASSERT_EQ(rec.events.at(1).Type, "tool_result");
  EXPECT_EQ(rec.events[1].Data.at("success"), true) << json::Write(rec.events[1].Data.at("error"));
  EXPECT_EQ(rec.events[1].Data.at("data")["action_name"], "approve order");
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/actions/approve order/execute");
  // Compared as raw text, since parsing the body first would hide a changed digit or a lost zero.
  EXPECT_NE(seen[0].body.find(R"("params":{"id":12345678901234567890,"amount":12.50})"), std::string::npos)
      << seen[0].body;
  EXPECT_NE(seen[0].body.find(R"("object_type_id":7)"), std::string::npos) << seen[0].body;
}

// A failing tool doesn't fail the turn: Chat succeeds in every case, and the failure goes out as a
// tool_result with success false and an error text that the model can read.
TEST_P(AutomationTest, ToolsFailAsValuesAndUseTheCallersToken) {
  auto svc = build(model);
  struct Case {
    std::string name, owner, tool, args;
    std::string caller_token;
    // The tokens the fake is told to accept for this case. With just "caller-jwt" accepted, a
    // request under the service token or an issued owner token would be refused.
    std::set<std::string> accepted;
    bool success;
    std::string error_part;
  };
  std::vector<Case> cases{
      {"caller token wins", "u-1", "list_change_events", "{}", "caller-jwt", {"caller-jwt"}, true, ""},
      {"product refuses", "u-1", "list_change_events", "{}", "someone-else", {"caller-jwt"}, false, "HTTP 401"},
      {"bad arguments", "u-1", "query_objects", "[1,2", "caller-jwt", {}, false, "工具参数须为 JSON 对象"},
      {"unknown tool", "u-1", "drop_tables", "{}", "caller-jwt", {}, false, "未知工具: drop_tables"},
      {"query needs text", "u-1", "query_objects", R"({"query":" "})", "caller-jwt", {}, false, "query 不能为空"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    caldrin.ClearRequests();
    caldrin.AcceptTokens(tc.accepted);
    model->Push(calls({{tc.tool, tc.args}}));
    model->Push(answer("ok"));
    ctx::Context c = ctx;
    if (!tc.caller_token.empty()) c = c.WithValue(std::string(oag::TokenCtxKey), tc.caller_token);
    recorded rec;
    auto res = svc->Chat(c, tc.owner, "", "go", rec.fn());
    ASSERT_TRUE(res) << ErrorText(res.error());
    ASSERT_EQ(rec.events.at(1).Type, "tool_result");
    EXPECT_EQ(rec.events[1].Data.at("success"), tc.success);
    const std::string error = rec.events[1].Data.at("error").get<std::string>();
    EXPECT_NE(error.find(tc.error_part), std::string::npos) << error;
    // After the 401 in the second case no request goes out under another token: the caller's own
    // rights decide, with nothing to fall back on.
    for (const auto& r : caldrin.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer " + tc.caller_token);
  }
  auto events = auditLog->Events();
  // Each case makes one tool call, and refused, malformed and unknown calls are audited as well.
  ASSERT_EQ(events.size(), cases.size());
  EXPECT_EQ(events[1].result, "FAILURE");
  // "[1,2" is 4 bytes and not valid JSON. Masking needs the keys, so for text that can't be parsed
  // only the length is recorded.
  EXPECT_EQ(events[2].details["arguments"], "[请求体无法解析，仅记录长度: 4 字节]");
}

// A turn acts for the context's user (a chat bot names the sender's bound
// suite user there, while the session keeps its channel owner); a user who
// holds no role, or none stored, is refused before the model is asked.
TEST_P(AutomationTest, TheTurnActsForTheContextsUserWhoMustHoldARole) {
  // Keeps two identities apart: the owner passed to Chat holds the session, while the context's
  // user needs the role, signs the tool calls and is named in the audit. The owner here isn't a
  // stored user at all, and the turn still runs.
  auto svc = build(model);
  caldrin.AcceptTokens({});
  model->Push(calls({{"list_change_events", "{}"}}));
  model->Push(answer("ok"));
  recorded rec;
  auto res = svc->Chat(ctx.WithValue(std::string(ctx::kUserID), std::string("u-2")), "ou_feishu_sender", "", "go",
                       rec.fn());
  ASSERT_TRUE(res) << ErrorText(res.error());
  auto reqs = caldrin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  Json claims = bearerClaims(reqs[0].Header("Authorization"));
  EXPECT_EQ(claims["sub"], "bob");
  EXPECT_EQ(claims["id"], "u-2");
  EXPECT_TRUE(svc->GetSession(ctx, "ou_feishu_sender", res->SessionID));
  EXPECT_EQ(auditLog->Events().back().user_id, "u-2");

  // Taken before the refusals, so the later comparison shows that none of them reached the model.
  const size_t asked = model->Seen().size();
  // A stored owner without a role, a context user without a role, and an owner who isn't stored.
  // An empty second value leaves the context without a user, so the owner is the one checked.
  for (auto [owner, user] : {std::pair{"u-3", ""}, std::pair{"ou_x", "u-3"}, std::pair{"u-9", ""}}) {
    SCOPED_TRACE(std::string(owner) + "/" + user);
    ctx::Context c = ctx;
    if (*user) c = c.WithValue(std::string(ctx::kUserID), std::string(user));
    auto refused = svc->Chat(c, owner, "", "go", nullptr);
    ASSERT_FALSE(refused);
    auto q = ierr::AsQuendel(refused.error());
    ASSERT_TRUE(q) << ErrorText(refused.error());
    EXPECT_EQ(q->Code, "AUTHZ_ERROR");
    EXPECT_EQ(q->Status, 403);
  }
  EXPECT_EQ(model->Seen().size(), asked) << "the model was not asked for a user without a role";
  // The role is checked before a session is created, so a refused user leaves no empty session
  // behind.
  EXPECT_EQ(*db::Count<AutomationSession>(ctx, db, "owner_id IN ?", {db::List{"u-3", "ou_x", "u-9"}}), 0);
}

TEST_P(AutomationTest, ToolsWithoutTheOntologyClientSayItIsNotEnabled) {
  // Built without the data platform client. The turn itself still works: the tool reports that the
  // feature is off, and the model goes on to answer.
  auto svc = build(model, false);
  model->Push(calls({{"list_change_events", "{}"}}));
  recorded rec;
  ASSERT_TRUE(svc->Chat(ctx.WithValue(std::string(oag::TokenCtxKey), "t"), "u-1", "", "go", rec.fn()));
  EXPECT_EQ(rec.events.at(1).Data.at("success"), false);
  EXPECT_EQ(rec.events[1].Data.at("error"), "OAG 未启用（Caldrin 未配置），无法查询对象变化事件");
  // The key is left out for a failed call, not sent as null.
  EXPECT_EQ(rec.events[1].Data.count("data"), 0u);
}

TEST_P(AutomationTest, SessionsBelongToTheirOwner) {
  auto svc = build(model);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // A title given at creation is trimmed; a rename further down keeps its spaces and newline.
    auto s = svc->NewSession(ctx, "u-1", "  s" + std::to_string(i) + "  ");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Title, "s" + std::to_string(i));
    EXPECT_EQ(s->Status, "active");
    EXPECT_EQ(s->ID.size(), 36u);
    ids.push_back(s->ID);
    std::this_thread::sleep_for(2ms);  // distinct update times
  }
  ASSERT_TRUE(svc->NewSession(ctx, "u-2", "bob"));
  // An empty title is the local time "YYYY-MM-DD hh:mm".
  auto untitled = svc->NewSession(ctx, "u-2", " ");
  ASSERT_TRUE(untitled);
  // Only the length and the separators are checked, as the clock decides the digits.
  ASSERT_EQ(untitled->Title.size(), 16u);
  EXPECT_EQ(untitled->Title[4], '-');
  EXPECT_EQ(untitled->Title[10], ' ');
  EXPECT_EQ(untitled->Title[13], ':');

  // One request for a page and what it must give. Newest come first, so page 2 of size 2 skips s4
  // and s3. Page 0 is read as page 1, and sizes 0 and 101 are replaced by one that holds all five.
  // A page past the end is empty but keeps the total. The total stays 5 although u-2 has two
  // sessions as well.
  struct Page {
    int page, size;
    int64_t total;
    std::vector<std::string> titles;
  };
  for (const auto& p : std::vector<Page>{{1, 2, 5, {"s4", "s3"}},
                                         {2, 2, 5, {"s2", "s1"}},
                                         {0, 2, 5, {"s4", "s3"}},
                                         {1, 0, 5, {"s4", "s3", "s2", "s1", "s0"}},
                                         {1, 101, 5, {"s4", "s3", "s2", "s1", "s0"}},
                                         {9, 2, 5, {}}}) {
    auto page = svc->ListSessions(ctx, "u-1", p.page, p.size);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, p.total);
    std::vector<std::string> titles;
    for (const auto& s : page->Sessions) titles.push_back(s.Title);
    EXPECT_EQ(titles, p.titles) << p.page << "/" << p.size;
  }

  // Renamed exactly as passed; the rename makes it the newest.
  ASSERT_TRUE(svc->RenameSession(ctx, "u-1", ids[0], "  new\nname "));
  // s0 was the oldest; it comes first now because a rename counts as a change of the session.
  auto first = svc->ListSessions(ctx, "u-1", 1, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Sessions.at(0).Title, "  new\nname ");

  // Another's session is missing for every operation.
  auto read = svc->GetSession(ctx, "u-2", ids[1]);
  // An operation that wrongly succeeds adds a null error, which the loop then reports, so all
  // three are checked in one place.
  std::vector<Error> refusals{read ? nullptr : read.error()};
  for (auto st : {svc->RenameSession(ctx, "u-2", ids[1], "x"), svc->DeleteSession(ctx, "u-2", ids[1])})
    refusals.push_back(st ? nullptr : st.error());
  for (const auto& err : refusals) {
    ASSERT_TRUE(err);
    EXPECT_EQ(codeOf(err), "NOT_FOUND");
    EXPECT_EQ(detailOf(err), "会话不存在或不属于当前用户");
  }

  // Deleting takes the messages along.
  model->Push(answer("ok"));
  // Also shows that the refused rename and delete did nothing: the session is still there for its
  // owner.
  ASSERT_TRUE(svc->Chat(ctx, "u-1", ids[1], "hello", nullptr));
  ASSERT_TRUE(svc->DeleteSession(ctx, "u-1", ids[1]));
  auto left = db::Count<AutomationMessage>(ctx, db, "session_id = ?", {ids[1]});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  EXPECT_FALSE(svc->GetSession(ctx, "u-1", ids[1]));
}

TEST_P(AutomationTest, ConcurrentTurnsOfOneSessionKeepDistinctPositions) {
  // Eight turns write to one session at once, each storing a message and the default answer. Turns
  // that pick the same next position must not both keep it, and the loser has to try another
  // instead of failing.
  auto svc = build(model);
  auto s = svc->NewSession(ctx, "u-1", "race");
  ASSERT_TRUE(s);
  std::atomic<int> failed{0};
  vantri::testing::AtOnce(8, [&](int) {
    auto res = svc->Chat(ctx, "u-1", s->ID, "hi", nullptr);
    if (!res) {
      ++failed;
      ADD_FAILURE() << ErrorText(res.error());
    }
  });
  EXPECT_EQ(failed.load(), 0);
  auto msgs = stored(s->ID);
  ASSERT_TRUE(msgs);
  // Eight turns of two rows. The positions must be 1 to 16, each used once and none skipped.
  ASSERT_EQ(msgs->size(), 16u);
  for (size_t i = 0; i < msgs->size(); ++i) EXPECT_EQ((*msgs)[i].Seq, static_cast<int64_t>(i + 1));
}

TEST_P(AutomationTest, OwnerTokensOnlyForStoredUnlockedUsers) {
  // Used directly, without a service, and with its own lifetime so that the span between "iat" and
  // "exp" can be checked exactly.
  auto issue = NewOwnerTokenIssuer(db, kKey, "", 60s);
  auto ok = issue(ctx, "u-2");
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  Json claims = bearerClaims("Bearer " + *ok);
  EXPECT_EQ(claims["sub"], "bob");
  EXPECT_FALSE(claims.contains("inst"));
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 60);

  ASSERT_TRUE(db.Exec(ctx, "UPDATE users SET is_locked = ? WHERE id = 'u-2'", {true}));
  // A token was issued for this user a moment ago, so the refusal shows that the user is read
  // again for each token.
  EXPECT_FALSE(issue(ctx, "u-2"));
  EXPECT_FALSE(issue(ctx, "u-404"));
  EXPECT_FALSE(issue(ctx, ""));
}

// The roles of a prompt, with the calls an assistant makes and the call a
// tool message answers.
std::vector<std::string> shapeOf(const std::vector<llm::ChatMessage>& prompt) {
  // For example "assistant:call_1:call_2" for a message with two calls, and "tool=call_1" for a
  // result.
  std::vector<std::string> shape;
  for (const auto& m : prompt) {
    std::string item = m.role;
    for (const auto& call : m.tool_calls) item += ":" + call.id;
    if (!m.tool_call_id.empty()) item += "=" + m.tool_call_id;
    shape.push_back(item);
  }
  return shape;
}

// The second turn runs inside the first one's tool_call event, so it has stored its message and
// answer before the first turn's result exists. This also means Chat can be entered again from its
// own callback, so it can't hold a lock while it emits.
TEST_P(AutomationTest, ATurnSeesItsToolResultsThoughAnotherTurnWroteBetween) {
  auto svc = build(model);
  auto s = svc->NewSession(ctx, "u-1", "two at once");
  ASSERT_TRUE(s);
  model->Push(calls({{"list_change_events", "{}"}}));  // the first turn's call
  model->Push(answer("second done"));                  // the second turn, run while the call runs
  model->Push(answer("first done"));
  bool once = false;
  auto first = svc->Chat(ctx, "u-1", s->ID, "first", [&](const Event& e) -> Status {
    if (e.Type == "tool_call" && !once) {
      once = true;
      auto second = svc->Chat(ctx, "u-1", s->ID, "second", nullptr);
      EXPECT_TRUE(second) << ErrorText(second.error());
    }
    return {};
  });
  ASSERT_TRUE(first) << ErrorText(first.error());
  auto seen = model->Seen();
  ASSERT_EQ(seen.size(), 3u);
  // The first turn's second pass reads its call answered, not dropped.
  EXPECT_EQ(shapeOf(seen[2]), (std::vector<std::string>{"system", "user", "assistant:call_1", "tool=call_1", "user",
                                                         "assistant"}));
}

// PostgreSQL refuses a NUL character in text, while other databases may take it, so it is removed
// before storing and the outcome is the same everywhere.
TEST_P(AutomationTest, NulCharactersFromTheModelOrTheCallerAreStoredOnEveryDatabase) {
  llm::ChatResponse r;
  llm::ChatChoice choice;
  // The length is given because a constructor that takes only the pointer would stop at the NUL.
  // It counts the NUL itself: "th", NUL and "ink" make 6.
  choice.message.reasoning_content = std::string("th\0ink", 6);
  choice.message.tool_calls.push_back({.id = std::string("call\0_1", 7), .type = "function",
                                       .function = {.name = std::string("list_change\0_events", 19), .arguments = "{}"}});
  r.choices.push_back(choice);
  model->Push(r);
  model->Push(answer(std::string("an\0swer", 7)));
  auto svc = build(model);
  recorded rec;
  auto res = svc->Chat(ctx.WithValue(std::string(oag::TokenCtxKey), "t"), "u-1", "", std::string("g\0o", 3), rec.fn());
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(res->Content, "answer");
  EXPECT_EQ(rec.tokens(), "answer");
  auto msgs = stored(res->SessionID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 4u);
  EXPECT_EQ(msgs->at(0).Content, "go");
  EXPECT_EQ(msgs->at(1).ReasoningContent, "think");
  EXPECT_EQ(msgs->at(2).ToolCallID, "call_1");
  // The tool was asked for with a NUL in its name; the row holds the name without it.
  EXPECT_EQ(msgs->at(2).ToolName, "list_change_events");
  // Its result went back paired with the call.
  auto seen = model->Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The id is cleaned alike on the call and on the result; were only one side changed, they would
  // no longer match and both would drop out of the prompt.
  EXPECT_EQ(shapeOf(seen[1]), (std::vector<std::string>{"system", "user", "assistant:call_1", "tool=call_1"}));
}

// A model that serves turns told apart by their context: each asks for
// one tool call of its own, then answers once it reads the result.
class perTurnChat final : public ToolChatClient {
 public:
  Result<llm::ChatResponse> ChatWithTools(const ctx::Context& c, const std::vector<llm::ChatMessage>& messages,
                                          const std::vector<llm::ToolDef>&) override {
    // The id comes from the context, so many turns can share this model without a script; the
    // counter is its only state, and it is atomic.
    const std::string id = "call_" + c.StringValue("turn");
    ++passes;
    // Starts at 1 because it looks at the message before. The turn's own result counts only
    // directly behind an assistant message; if it is lost or misplaced, the model asks for the
    // tool again and the number of passes rises.
    for (size_t i = 1; i < messages.size(); ++i)
      if (messages[i].role == "tool" && messages[i].tool_call_id == id && messages[i - 1].role == "assistant")
        return answer("done " + id);
    llm::ChatResponse r;
    llm::ChatChoice choice;
    choice.message.tool_calls.push_back(
        {.id = id, .type = "function", .function = {.name = "list_change_events", .arguments = "{}"}});
    r.choices.push_back(std::move(choice));
    return r;
  }
  std::atomic<int> passes{0};
};

TEST_P(AutomationTest, SixteenTurnsOfOneSessionAtOnceEachReadTheirOwnResult) {
  auto turns = std::make_shared<perTurnChat>();
  auto svc = build(turns);
  auto s = svc->NewSession(ctx, "u-1", "crowd");
  ASSERT_TRUE(s);
  std::atomic<int> failed{0};
  vantri::testing::AtOnce(16, [&](int i) {
    // The context carries the turn's number for the model and a token for the tool, so no owner
    // token has to be issued here.
    auto c = ctx.WithValue("turn", std::string(std::to_string(i))).WithValue(std::string(oag::TokenCtxKey), "t");
    auto res = svc->Chat(c, "u-1", s->ID, "turn " + std::to_string(i), nullptr);
    if (!res) {
      ++failed;
      ADD_FAILURE() << ErrorText(res.error());
    } else {
      EXPECT_EQ(res->Content, "done call_" + std::to_string(i));
    }
  });
  EXPECT_EQ(failed.load(), 0);
  // Two passes for each of the 16 turns; a higher number would mean that some turn didn't find its
  // result on the second pass.
  EXPECT_EQ(turns->passes.load(), 32);
  auto msgs = stored(s->ID);
  ASSERT_TRUE(msgs);
  // 16 turns of four rows: message, call, result and answer.
  ASSERT_EQ(msgs->size(), 64u);
  for (size_t i = 0; i < msgs->size(); ++i) EXPECT_EQ((*msgs)[i].Seq, static_cast<int64_t>(i + 1));
}

TEST_P(AutomationTest, ASessionNeedsAnOwner) {
  auto svc = build(model);
  // An owner made of white space is refused like an empty one, as a missing login and not as a bad
  // request.
  for (std::string owner : {"", " \t"}) {
    SCOPED_TRACE("owner '" + owner + "'");
    auto s = svc->NewSession(ctx, owner, "nobody's");
    ASSERT_FALSE(s);
    EXPECT_EQ(codeOf(s.error()), "AUTH_ERROR");
    EXPECT_EQ(statusOf(s.error()), 401);
  }
  auto left = db::Count<AutomationSession>(ctx, db, "1 = 1", {});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

// No caller token is in the context, so each tool call has a token issued anew. The lock set after
// the first result is noticed at the second call.
TEST_P(AutomationTest, AnOwnerLockedDuringATurnStopsItsNextToolCall) {
  model->Push(calls({{"list_change_events", "{}"}}));
  model->Push(calls({{"list_change_events", "{}"}}));
  model->Push(answer("ok"));
  auto svc = build(model);
  recorded rec;
  int results = 0;
  auto res = svc->Chat(ctx, "u-1", "", "go", [&](const Event& e) -> Status {
    rec.events.push_back(e);
    if (e.Type == "tool_result" && ++results == 1) {
      EXPECT_TRUE(db.Exec(ctx, "UPDATE users SET is_locked = ? WHERE id = 'u-1'", {true}));
    }
    return {};
  });
  // The lock fails the tool, not the turn: the model gets the error as a result and still gives
  // its answer.
  ASSERT_TRUE(res) << ErrorText(res.error());
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result", "token",
                                                    "done"}));
  EXPECT_EQ(rec.events[1].Data.at("success"), true);
  EXPECT_EQ(rec.events[3].Data.at("success"), false);
  EXPECT_NE(rec.events[3].Data.at("error").get<std::string>().find("会话所属用户已被锁定"), std::string::npos)
      << json::Write(rec.events[3].Data.at("error"));
  // The second call stopped at the token, before a request was sent.
  EXPECT_EQ(caldrin.Requests().size(), 1u);
}

TEST_P(AutomationTest, ASessionDeletedAmongSixteenTurnsEndsEachWithNotFoundAndKeepsNothing) {
  auto turns = std::make_shared<perTurnChat>();
  auto svc = build(turns);
  // The deletion comes a little later each round, to meet the turns at
  // different steps.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = svc->NewSession(ctx, "u-1", "crowd");
    ASSERT_TRUE(s);
    // Index 16 is the one that deletes; the others chat. Its delay is 0, 3, 6, 9 and 12 ms over
    // the five rounds.
    vantri::testing::AtOnce(17, [&](int i) {
      if (i == 16) {
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        auto st = svc->DeleteSession(ctx, "u-1", s->ID);
        EXPECT_TRUE(st) << ErrorText(st.error());
        return;
      }
      auto c = ctx.WithValue("turn", std::string(std::to_string(i))).WithValue(std::string(oag::TokenCtxKey), "t");
      auto res = svc->Chat(c, "u-1", s->ID, "turn " + std::to_string(i), nullptr);
      // A turn may also finish before the deletion, so success is accepted. A failure must be
      // NOT_FOUND, so that no database conflict between deleting and storing shows through as
      // another error.
      if (!res) {
        EXPECT_EQ(codeOf(res.error()), "NOT_FOUND") << ErrorText(res.error());
      }
    });
    auto msgs = stored(s->ID);
    ASSERT_TRUE(msgs);
    // Whichever side came first, no message may outlive the session: one stored too late would
    // belong to nothing.
    EXPECT_EQ(msgs->size(), 0u);
  }
}

TEST_P(AutomationTest, AToolCallSentBeforeTheTurnIsCancelledIsStoredAndAudited) {
  // A data platform that takes the action, then answers late; the caller
  // leaves meanwhile. The fake serves one path, so the client's path rides
  // in its query.
  vantri::testing::FakeLLM slow;
  ASSERT_TRUE(slow.Start());
  // The delay leaves time to cancel while the request is under way, and it is well below the
  // client's timeout of 5 seconds, so a timeout doesn't end the call first.
  slow.Push("/chat/completions", {.body = R"({"code":0,"data":{}})", .delay = 1s});
  model->Push(calls({{"execute_action", R"({"action_name":"approve","params":{"id":1}})"}}));
  auto svc = NewService(db, model, nullptr, oag::NewClient(slow.BaseURL() + "/chat/completions?", 5s), auditLog, log::Logger(), "", {}, {},
                        nullptr, {});
  auto c = ctx.WithValue(std::string(oag::TokenCtxKey), std::string("t")).WithCancel();
  // Cancels only once the request has arrived, as an earlier cancel could stop the action from
  // being sent. The loop is bounded, so a request that never comes fails the test instead of
  // hanging it.
  std::thread leaver([&] {
    for (int i = 0; i < 10000 && slow.Requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    c.Cancel();
  });
  auto res = svc->Chat(c, "u-1", "", "approve it", nullptr);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  leaver.join();
  ASSERT_FALSE(res);
  ASSERT_EQ(slow.Requests().size(), 1u);
  // Read with the uncancelled ctx. The failed turn returned no session id, so the session is
  // looked up through its owner.
  auto sessions = svc->ListSessions(ctx, "u-1", 1, 10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->Sessions.size(), 1u);
  auto msgs = stored(sessions->Sessions[0].ID);
  ASSERT_TRUE(msgs);
  // Message, call and result, without a final answer. The action may have taken effect on the
  // platform, so its result and audit record must be written even though the turn's context is
  // cancelled.
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ(msgs->at(2).Role, "tool");
  EXPECT_EQ(msgs->at(2).ToolCallID, "call_1");
  auto events = auditLog->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].details["tool"], "execute_action");
}

// Creates the actual runs of the TEST_P cases above, one set for each dialect; without an
// instantiation none of their bodies would run.
VT_INSTANTIATE_DIALECTS(AutomationTest);

}  // namespace
}  // namespace vantri::ostrel::automation
