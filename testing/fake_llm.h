// A fake OpenAI-compatible model service on 127.0.0.1 for tests.
//
//   testing::FakeLLM fake;
//   ASSERT_TRUE(fake.Start());
//   fake.Push("/chat/completions", testing::FakeLLM::ChatReply("hello"));
//   fake.Push("/chat/completions", {.status = 429, .body = "slow down"});
//   fake.Push("/chat/completions", testing::FakeLLM::StreamReply({"he", "llo"}));
//   client.BaseURL = fake.BaseURL();        // "http://127.0.0.1:<port>"
//   auto seen = fake.Requests();            // method, path, headers, body
//
// Routes: POST /chat/completions (plain and, for "stream": true, SSE) and
// POST /embeddings. Each request takes the next scripted reply of its path;
// without one, chat answers "ok" (a stream of one chunk and [DONE]) and
// embeddings answer one 4-component vector per input text.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/header.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::testing {

struct FakeReply {
  int status = 200;
  // The whole body of a plain answer.
  std::string body{};
  std::string content_type = "application/json";
  // For a stream: the raw lines, each sent with "\n" as one chunk
  // (answered as text/event-stream when not empty).
  std::vector<std::string> lines{};
  // Before the status line.
  std::chrono::milliseconds delay{0};
  // Before each stream line after the first.
  std::chrono::milliseconds line_delay{0};
  // After this many lines the answer ends at once (no further lines, the
  // connection closed); -1: all lines.
  int abort_after = -1;
  // A stream that waits after its lines until the client goes away.
  bool hang = false;
  // For a stream: bytes sent as they are after the lines (no line feed
  // added).
  std::string partial{};
};

struct CapturedRequest {
  std::string method{};
  std::string path{};
  http::Headers headers{};
  std::string body{};

  std::string Header(std::string_view name) const { return std::string(http::HeaderValue(headers, name)); }
  Json JSON() const;  // null when the body is not JSON
};

class FakeLLM {
 public:
  FakeLLM();
  // Serving at most `workers` requests at once (the default: 8).
  explicit FakeLLM(int workers);
  ~FakeLLM();
  FakeLLM(const FakeLLM&) = delete;
  FakeLLM& operator=(const FakeLLM&) = delete;

  Status Start();
  void Stop();
  int Port() const;
  std::string BaseURL() const;

  // Queues a reply for the next request of path ("/chat/completions", "/embeddings").
  void Push(const std::string& path, FakeReply reply);
  // Answers every request of path without a queued reply (replaces the default).
  void SetDefault(const std::string& path, std::function<FakeReply(const CapturedRequest&)> reply);

  std::vector<CapturedRequest> Requests() const;
  std::vector<CapturedRequest> Requests(const std::string& path) const;
  void ClearRequests();
  // Stream answers whose client went away before their end.
  int ClientsGone() const;
  // The most requests served at the same moment since the start (or the
  // last reset), counted from their arrival to their answer's end.
  int MaxInFlight() const;
  void ResetMaxInFlight();

  // A chat answer of one choice with this content and usage figures.
  static FakeReply ChatReply(const std::string& content, int prompt_tokens = 3, int completion_tokens = 5);
  // A chat answer whose one choice asks for these tool calls.
  struct FakeToolCall {
    std::string id, name, arguments;
  };
  static FakeReply ToolCallReply(const std::vector<FakeToolCall>& calls);
  // An SSE answer: one chunk per piece of content, then "data: [DONE]".
  static FakeReply StreamReply(const std::vector<std::string>& pieces);
  // The "data: " line of one streamed content delta.
  static std::string DeltaLine(const std::string& content, const std::string& finish_reason = "");
  // An embeddings answer with these vectors in order (index = position).
  static FakeReply EmbeddingReply(const std::vector<std::vector<float>>& vectors);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::testing
