#include "platform/llm/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/http/client.h"
#include "platform/text/text.h"
#include "testing/fake_llm.h"

namespace vantri::llm {
namespace {

using testing::FakeLLM;
using testing::FakeReply;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    http_ = std::make_shared<const http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(10)});
    client_ = NewOpenAICompatibleClient(fake_.BaseURL(), "sk-test", "model-a", http_, "");
  }
  Json LastBody() {
    auto reqs = fake_.Requests();
    return reqs.empty() ? Json() : reqs.back().JSON();
  }

  FakeLLM fake_;
  std::shared_ptr<const http::Client> http_;
  std::shared_ptr<OpenAICompatibleClient> client_;
  std::vector<ChatMessage> msgs_{{.role = "user", .content = "hi"}};
};

TEST_F(ClientTest, ChatSendsRequestAndDecodesAnswer) {
  fake_.Push("/chat/completions", FakeLLM::ChatReply("hello", 7, 2));
  auto res = client_->Chat(ctx::Background(), msgs_);
  ASSERT_TRUE(res) << res.error()->Error();
  ASSERT_EQ(res->choices.size(), 1u);
  EXPECT_EQ(res->choices[0].message.content, "hello");
  EXPECT_EQ(res->choices[0].finish_reason, "stop");
  EXPECT_EQ(res->usage.prompt_tokens, 7);
  EXPECT_EQ(res->usage.total_tokens, 9);

  auto req = fake_.Requests().back();
  EXPECT_EQ(req.path, "/chat/completions");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // Exact body: key order, no sampling values, thinking disabled.
  EXPECT_EQ(req.body,
            R"({"model":"model-a","messages":[{"role":"user","content":"hi"}],"stream":false,)"
            R"("thinking":{"type":"disabled"}})");
}

TEST_F(ClientTest, ParamsAreCopiedOnlyWhenGiven) {
  client_->Temperature = 0.7;
  client_->MaxTokens = 100;
  ASSERT_TRUE(client_->Chat(ctx::Background(), msgs_));
  Json body = LastBody();
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_tokens"));

  ChatParams p{.Temperature = 0.0, .TopP = 0.5, .MaxTokens = 0};
  ASSERT_TRUE(client_->ChatWithModel(ctx::Background(), "model-b", msgs_, p));
  body = LastBody();
  EXPECT_EQ(body["model"], "model-b");
  EXPECT_EQ(body["temperature"], 0.0);  // set zero is sent
  EXPECT_EQ(body["top_p"], 0.5);
  EXPECT_EQ(body["max_tokens"], 0);
  EXPECT_FALSE(body.contains("presence_penalty"));
  EXPECT_FALSE(body.contains("frequency_penalty"));
}

TEST(ThinkingRule, Table) {
  struct Case {
    std::string override_mode, effort;
    std::optional<std::string> thinking;
    std::string reasoning;
    bool sampling_kept;
  };
  const Case cases[] = {
      {"enabled", "", "enabled", "high", false},
      {"enabled", "low", "enabled", "low", false},
      {"disabled", "medium", "disabled", "", true},
      {"Enabled", "medium", std::nullopt, "", true},
      {"auto", "", std::nullopt, "", true},
      {"", "medium", "enabled", "medium", false},
      {"", "", "disabled", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.override_mode + "/" + tc.effort);
    ChatRequest req{.temperature = 0.3, .top_p = 0.9, .presence_penalty = 0.1, .frequency_penalty = 0.2,
                    .max_tokens = 50};
    ApplyThinking(req, tc.override_mode, tc.effort);
    EXPECT_EQ(req.thinking.has_value(), tc.thinking.has_value());
    if (tc.thinking && req.thinking) {
      EXPECT_EQ(req.thinking->type, *tc.thinking);
    }
    EXPECT_EQ(req.reasoning_effort, tc.reasoning);
    EXPECT_EQ(req.temperature.has_value(), tc.sampling_kept);
    EXPECT_EQ(req.top_p.has_value(), tc.sampling_kept);
    EXPECT_EQ(req.presence_penalty.has_value(), tc.sampling_kept);
    EXPECT_EQ(req.frequency_penalty.has_value(), tc.sampling_kept);
    EXPECT_EQ(req.max_tokens, 50);
  }
}

TEST_F(ClientTest, OverrideTravelsInContext) {
  client_->ReasoningEffort = "medium";
  ChatParams p{.Temperature = 0.3, .MaxTokens = 9};
  ASSERT_TRUE(client_->Chat(ctx::Background(), msgs_, p));
  Json body = LastBody();
  EXPECT_EQ(body["thinking"]["type"], "enabled");
  EXPECT_EQ(body["reasoning_effort"], "medium");
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["max_tokens"], 9);

  auto c = WithThinkingOverride(ctx::Background(), "disabled");
  EXPECT_EQ(ThinkingOverrideFrom(c), "disabled");
  ASSERT_TRUE(client_->Chat(c, msgs_, p));
  body = LastBody();
  EXPECT_EQ(body["thinking"]["type"], "disabled");
  EXPECT_FALSE(body.contains("reasoning_effort"));
  EXPECT_EQ(body["temperature"], 0.3);

  // A value of another type is no override.
  EXPECT_EQ(ThinkingOverrideFrom(ctx::Background().WithValue("llm.thinking_override", 5)), "");
}

TEST_F(ClientTest, ChatWithToolsSendsToolsAndReadsToolCalls) {
  Json answer{{"id", "x"},
              {"choices", Json::array({Json{{"index", 0},
                                            {"message", Json{{"role", "assistant"},
                                                             {"content", nullptr},
                                                             {"tool_calls", Json::array({Json{
                                                                                {"id", "call_1"},
                                                                                {"type", "function"},
                                                                                {"function", Json{{"name", "lookup"}, {"arguments", "{\"q\":1}"}}}}})}}},
                                            {"finish_reason", "tool_calls"}}})}};
  fake_.Push("/chat/completions", FakeReply{.body = answer.dump()});
  ToolDef tool{.type = "function",
               .function = {.name = "lookup", .description = "find", .parameters = Json{{"type", "object"}}}};
  std::vector<ChatMessage> msgs{{.role = "user", .content = "q"},
                                {.role = "tool", .content = "r", .tool_call_id = "call_0"}};
  auto res = client_->ChatWithTools(ctx::Background(), msgs, {tool});
  ASSERT_TRUE(res) << res.error()->Error();
  ASSERT_EQ(res->choices[0].message.tool_calls.size(), 1u);
  EXPECT_EQ(res->choices[0].message.tool_calls[0].id, "call_1");
  EXPECT_EQ(res->choices[0].message.tool_calls[0].function.arguments, "{\"q\":1}");
  Json body = LastBody();
  EXPECT_EQ(body["tools"][0].dump(),
            R"({"type":"function","function":{"name":"lookup","description":"find","parameters":{"type":"object"}}})");
  EXPECT_EQ(body["messages"][1].dump(), R"({"role":"tool","content":"r","tool_call_id":"call_0"})");
}

TEST_F(ClientTest, ChatSimple) {
  client_->ReasoningEffort = "high";
  client_->Temperature = 0.5;
  client_->MaxTokens = 64;
  fake_.Push("/chat/completions", FakeLLM::ChatReply("answer"));
  auto out = client_->ChatSimple(WithThinkingOverride(ctx::Background(), "enabled"), "", "question");
  ASSERT_TRUE(out) << out.error()->Error();
  EXPECT_EQ(*out, "answer");
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"model":"model-a","messages":[{"role":"user","content":"question"}],"stream":false,)"
            R"("temperature":0.5,"max_tokens":64,"thinking":{"type":"disabled"}})");

  fake_.Push("/chat/completions", FakeReply{.body = R"({"id":"e","choices":[]})"});
  out = client_->ChatSimple(ctx::Background(), "sys", "q");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error()->Error(), "no choices in response");
  EXPECT_EQ(LastBody()["messages"][0]["role"], "system");
}

TEST_F(ClientTest, Failures) {
  fake_.Push("/chat/completions", FakeReply{.body = R"({"id":"e","choices":[]})"});
  auto res = client_->Chat(ctx::Background(), msgs_);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->choices.empty());

  fake_.Push("/chat/completions", FakeReply{.status = 429, .body = "{\"error\":\"rate limited\"}"});
  res = client_->Chat(ctx::Background(), msgs_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error()->Error(), "API error 429: {\"error\":\"rate limited\"}");

  fake_.Push("/chat/completions", FakeReply{.status = 201, .body = "{}"});
  res = client_->Chat(ctx::Background(), msgs_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error()->Error(), "API error 201: {}");

  fake_.Push("/chat/completions", FakeReply{.body = "not json"});
  res = client_->Chat(ctx::Background(), msgs_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error()->Error().starts_with("decode response: ")) << res.error()->Error();

  fake_.Push("/chat/completions", FakeReply{.delay = std::chrono::seconds(5)});
  res = client_->Chat(ctx::Background().WithTimeout(std::chrono::milliseconds(100)), msgs_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error()->Error().starts_with("send request: ")) << res.error()->Error();

  auto bad = NewOpenAICompatibleClient("127.0.0.1:1", "", "m", http_, "");
  res = bad->Chat(ctx::Background(), msgs_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error()->Error().starts_with("create request: ")) << res.error()->Error();
}

TEST_F(ClientTest, StreamCollectsContentAndCallsBack) {
  FakeReply r;
  r.lines = {"event: message", ": comment", "", R"(data: {"id":"s","choices":[{"index":0,"delta":{"role":"assistant"}}]})",
             FakeLLM::DeltaLine("Hel"), R"(data: {"id":"s","choices":[{"index":0,"delta":{"reasoning_content":"think"}}]})",
             "data: not json", R"(data: {"id":"s","choices":[],"usage":{"total_tokens":3}})",
             FakeLLM::DeltaLine("lo") + "\r", FakeLLM::DeltaLine("", "stop"), "data: [DONE]",
             FakeLLM::DeltaLine("after done")};
  fake_.Push("/chat/completions", r);
  std::vector<StreamChunk> seen;
  auto out = client_->StreamChat(ctx::Background(), msgs_, [&](const StreamChunk& ch) { seen.push_back(ch); });
  ASSERT_FALSE(out.error) << out.error->Error();
  EXPECT_EQ(out.content, "Hello");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].choices[0].delta.role, "assistant");
  EXPECT_EQ(seen[2].choices[0].delta.reasoning_content, "think");
  EXPECT_EQ(seen[4].choices[0].finish_reason, "stop");
  Json body = LastBody();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["thinking"]["type"], "disabled");
}

TEST_F(ClientTest, StreamEdgeCases) {
  // "data:" without a space is not a data line.
  fake_.Push("/chat/completions", FakeReply{.lines = {"data:" + FakeLLM::DeltaLine("x").substr(6), "data:[DONE]"}});
  int calls = 0;
  auto out = client_->StreamChat(ctx::Background(), msgs_, [&](const StreamChunk&) { ++calls; });
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.content, "");
  EXPECT_EQ(calls, 0);

  fake_.Push("/chat/completions", FakeReply{.status = 500, .body = "boom"});
  out = client_->StreamChat(ctx::Background(), msgs_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Error(), "API error 500: boom");

  // A stream that ends early without [DONE] keeps what arrived.
  FakeReply cut = FakeLLM::StreamReply({"a", "b", "c"});
  cut.abort_after = 3;
  fake_.Push("/chat/completions", cut);
  out = client_->StreamChat(ctx::Background(), msgs_);
  EXPECT_EQ(out.content, "ab");

  // A line over 1 MiB is a read error.
  fake_.Push("/chat/completions", FakeReply{.lines = {FakeLLM::DeltaLine("a"), "data: " + std::string(1100000, 'x')}});
  out = client_->StreamChat(ctx::Background(), msgs_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Error().starts_with("read sse stream: ")) << out.error->Error();
  EXPECT_EQ(out.content, "a");
}

TEST_F(ClientTest, StreamLineOfExactlyOneMebibyteIsRead) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t frame = FakeLLM::DeltaLine("").size();
  struct Case {
    size_t length;    // of the line without its end
    std::string end;  // after the line, before the line feed
    bool read;
  } cases[] = {{kMiB, "", true}, {kMiB, "\r", true}, {kMiB + 1, "", false}, {kMiB + 1, "\r", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.end.empty() ? " LF" : " CRLF"));
    const std::string content(c.length - frame, 'x');
    ASSERT_EQ(FakeLLM::DeltaLine(content).size(), c.length);
    fake_.Push("/chat/completions", FakeReply{.lines = {FakeLLM::DeltaLine(content) + c.end, "data: [DONE]"}});
    auto out = client_->StreamChat(ctx::Background(), msgs_);
    if (c.read) {
      EXPECT_FALSE(out.error) << out.error->Error();
      EXPECT_EQ(out.content, content);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(Is(out.error, http::ErrLineTooLong())) << out.error->Error();
      EXPECT_EQ(out.content, "");
    }
  }
}

TEST_F(ClientTest, StreamWithAnother2xxStatusPassesNoChunk) {
  for (int status : {201, 202, 206}) {
    SCOPED_TRACE(status);
    fake_.Push("/chat/completions", FakeReply{.status = status, .lines = {FakeLLM::DeltaLine("x"), "data: [DONE]"}});
    int calls = 0;
    auto out = client_->StreamChat(ctx::Background(), msgs_, [&](const StreamChunk&) { ++calls; });
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Error(), "API error " + std::to_string(status) + ": " + FakeLLM::DeltaLine("x") + "\ndata: [DONE]\n");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(out.content, "");
  }
}

TEST_F(ClientTest, StreamLineWithoutLineFeedEndsAtTheLimit) {
  // The line never ends and the server keeps the answer open: reading
  // stops once the line passes 1 MiB instead of buffering on.
  fake_.Push("/chat/completions", FakeReply{.lines = {FakeLLM::DeltaLine("a")},
                                            .hang = true,
                                            .partial = "data: " + std::string(size_t{2} << 20, 'x')});
  int calls = 0;
  auto out = client_->StreamChat(ctx::Background(), msgs_, [&](const StreamChunk&) { ++calls; });
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Error().starts_with("read sse stream: ")) << out.error->Error();
  EXPECT_TRUE(Is(out.error, http::ErrLineTooLong())) << out.error->Error();
  EXPECT_EQ(out.content, "a");
  EXPECT_EQ(calls, 1);
}

// Answers one connection with fixed bytes after reading the request, then
// closes it: an answer cut short, which a server of ours never sends.
class RawAnswer {
 public:
  explicit RawAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string req;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      while (head_end == std::string::npos || req.size() < head_end + 4 + want) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
          std::string lower = text::ToLower(req.substr(0, head_end));
          size_t cl = lower.find("content-length:");
          if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 15));
        }
      }
      (void)!::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  ~RawAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ClientTest, StreamBrokenRightAfterTheStatusIsAReadError) {
  // 200 and the start of a line, then the connection closes early.
  RawAnswer raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000\r\n\r\ndata: {\"id\"");
  auto cut = NewOpenAICompatibleClient(raw.BaseURL(), "", "m", http_, "");
  auto out = cut->StreamChat(ctx::Background(), msgs_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Error().starts_with("read sse stream: ")) << out.error->Error();
  EXPECT_EQ(out.content, "");

  // Nothing listens: the failure comes before any status.
  auto none = NewOpenAICompatibleClient("http://127.0.0.1:1", "", "m", http_, "");
  out = none->StreamChat(ctx::Background(), msgs_);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Error().starts_with("send request: ")) << out.error->Error();
}

TEST_F(ClientTest, CancellingTheStreamAbortsTheUpstreamCall) {
  FakeReply r{.lines = {FakeLLM::DeltaLine("first")}, .hang = true};
  fake_.Push("/chat/completions", r);
  auto c = ctx::Background().WithCancel();
  auto out = client_->StreamChat(c, msgs_, [&](const StreamChunk&) { c.Cancel(); });
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(Is(out.error, ctx::ErrCanceled())) << out.error->Error();
  EXPECT_EQ(out.content, "first");
  // The fake sees its client go away.
  for (int i = 0; i < 500 && fake_.ClientsGone() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fake_.ClientsGone(), 1);
}

TEST(ChatJson, ResponseAndChunkOutput) {
  ChatResponse r{.id = "x", .choices = {ChatChoice{.index = 0, .message = {.content = "c"}}}, .usage = {1, 2, 0}};
  EXPECT_EQ(ToJson(r).dump(),
            R"({"id":"x","choices":[{"index":0,"message":{"content":"c"},"finish_reason":null}],)"
            R"("usage":{"prompt_tokens":1,"completion_tokens":2}})");
  StreamChunk ch{.id = "s", .choices = {StreamChoice{.delta = {.content = "d"}, .finish_reason = "stop"}}};
  ch.error = NewError("never written");
  EXPECT_EQ(ToJson(ch).dump(), R"({"id":"s","choices":[{"index":0,"delta":{"content":"d"},"finish_reason":"stop"}]})");
}

}  // namespace
}  // namespace vantri::llm
