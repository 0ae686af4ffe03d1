/*
 * Serves scripted chat and embedding answers over a local HTTP server, with delays, cut streams
 * and hangs on demand. A request goes from its route to Impl::Serve, which has Impl::Next record
 * it and pick a reply, the oldest queued one for the path or else the path's default, and then
 * plays that reply out. Test threads and handlers share the queues, defaults and recorded requests
 * under one mutex. The port is known once Start has run, so BaseURL is to be read after it.
 */
#include "testing/fake_llm.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace vantri::testing {

Json CapturedRequest::JSON() const {
  auto j = json::Parse(body);
  return j ? *j : Json();
}

struct FakeLLM::Impl {
  http::Router router;
  std::unique_ptr<http::Server> server;
  mutable std::mutex mu;
  std::map<std::string, std::deque<FakeReply>> queued;
  std::map<std::string, std::function<FakeReply(const CapturedRequest&)>> defaults;
  std::vector<CapturedRequest> requests;
  std::atomic<int> clients_gone{0};
  size_t workers = 8;
  int in_flight = 0;      // under mu
  int max_in_flight = 0;  // under mu

  // Counts one request for as long as Serve runs, delays and hangs included. Being a scope guard,
  // it also counts down on the early returns and on the scripted throw.
  struct inFlight {
    Impl* impl;
    explicit inFlight(Impl* i) : impl(i) {
      std::lock_guard lock(impl->mu);
      impl->max_in_flight = std::max(impl->max_in_flight, ++impl->in_flight);
    }
    ~inFlight() {
      std::lock_guard lock(impl->mu);
      --impl->in_flight;
    }
  };

  // The request is recorded before a reply is chosen, so a test sees it even while its answer is
  // delayed. A queued reply is used once. With the queue empty, the default is copied and called
  // after the lock is released, because it may be slow or call a FakeLLM method that takes the
  // same mutex.
  FakeReply Next(const CapturedRequest& req) {
    std::function<FakeReply(const CapturedRequest&)> fn;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      auto& q = queued[req.path];
      if (!q.empty()) {
        FakeReply r = std::move(q.front());
        q.pop_front();
        return r;
      }
      fn = defaults[req.path];
    }
    return fn ? fn(req) : FakeReply{.status = 404, .body = "no reply scripted"};
  }

  // Waits d or until the client is gone; false when it went away.
  static bool Wait(http::Context& c, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    // Sleeping in 2 ms steps lets a disconnect end the wait early instead of after the whole of d.
    while (std::chrono::steady_clock::now() < until) {
      if (c.ClientGone()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !c.ClientGone();
  }

  void Serve(http::Context& c, const std::string& path) {
    inFlight counted(this);
    CapturedRequest req{c.Method(), path, c.RequestHeaders(), c.Body()};
    FakeReply reply = Next(req);
    if (reply.delay.count() > 0 && !Wait(c, reply.delay)) {
      ++clients_gone;
      return;
    }
    // A reply without stream parts goes out whole, and only here do content_type and body count.
    if (reply.lines.empty() && reply.partial.empty() && !reply.hang) {
      c.Data(reply.status, reply.content_type, reply.body);
      return;
    }
    c.SetStatus(reply.status);
    c.SetHeader("Content-Type", "text/event-stream");
    c.SetHeader("Cache-Control", "no-cache");
    for (size_t i = 0; i < reply.lines.size(); ++i) {
      // The count is in lines, blank ones included: StreamReply({"ok"}) has six, so abort_after =
      // 2 lets the first piece and its blank line out and throws at i = 2. With 0 it throws before
      // the first line; a negative value never does.
      if (reply.abort_after >= 0 && static_cast<int>(i) >= reply.abort_after) {
        throw std::runtime_error("scripted abort");  // the server closes the connection
      }
      // The pause falls between lines: three lines at 10 ms take about 20 ms.
      if (i > 0 && reply.line_delay.count() > 0 && !Wait(c, reply.line_delay)) {
        ++clients_gone;
        return;
      }
      // Lines are stored without their newline, so an empty entry becomes the blank line that ends
      // an event.
      if (!c.Write(reply.lines[i] + "\n")) {
        ++clients_gone;
        return;
      }
    }
    if (!reply.partial.empty() && !c.Write(reply.partial)) {
      ++clients_gone;
      return;
    }
    if (reply.hang) {
      // With nothing else to send, a comment line, which event stream parsers skip, gives the
      // client some body before the silence.
      if (reply.lines.empty() && reply.partial.empty() && !c.Write(": waiting\n")) {
        ++clients_gone;
        return;
      }
      // Bounded so that a forgotten client cannot hold a test for long.
      if (!Wait(c, std::chrono::seconds(20))) ++clients_gone;
    }
  }
};

FakeLLM::FakeLLM() : impl_(std::make_unique<Impl>()) {
  impl_->defaults["/chat/completions"] = [](const CapturedRequest& req) {
    Json j = req.JSON();
    if (j.is_object() && j.value("stream", false)) return StreamReply({"ok"});
    return ChatReply("ok");
  };
  impl_->defaults["/embeddings"] = [](const CapturedRequest& req) {
    Json j = req.JSON();
    std::vector<std::vector<float>> vs;
    if (j.is_object() && j.contains("input") && j["input"].is_array()) {
      // The first component is the input's position, so the vectors can be told apart: two inputs
      // give {0,1,0,0} and {1,1,0,0}.
      for (size_t i = 0; i < j["input"].size(); ++i) vs.push_back({static_cast<float>(i), 1, 0, 0});
    }
    return EmbeddingReply(vs);
  };
  for (const std::string path : {"/chat/completions", "/embeddings"}) {
    // path is captured by copy because the loop variable is gone when requests come. The raw Impl
    // pointer holds because the destructor stops the server before impl_ is destroyed.
    impl_->router.POST(path, [impl = impl_.get(), path](http::Context& c) { impl->Serve(c, path); });
  }
}

// Setting workers after the delegated constructor is early enough, as Start is what reads it; 0 or
// less becomes 1.
FakeLLM::FakeLLM(int workers) : FakeLLM() { impl_->workers = static_cast<size_t>(std::max(workers, 1)); }

FakeLLM::~FakeLLM() { Stop(); }

int FakeLLM::MaxInFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_in_flight;
}

void FakeLLM::ResetMaxInFlight() {
  std::lock_guard lock(impl_->mu);
  // Requests still being served stay counted: with two in flight the new maximum starts at 2, not
  // 0.
  impl_->max_in_flight = impl_->in_flight;
}

// Port 0 lets the system choose a free port, so a Start after Stop may listen elsewhere and
// BaseURL has to be read again.
Status FakeLLM::Start() {
  impl_->server = std::make_unique<http::Server>(
      impl_->router, http::ServerOptions{.host = "127.0.0.1",
                                         .port = 0,
                                         .io_threads = 1,
                                         .workers = impl_->workers,
                                         .shutdown_timeout = std::chrono::milliseconds(500)});
  return impl_->server->Start();
}

void FakeLLM::Stop() {
  if (impl_->server) {
    (void)impl_->server->Stop();
    // Dropping the server makes Port return 0 and a second Stop, such as the destructor's, do
    // nothing.
    impl_->server.reset();
  }
}

int FakeLLM::Port() const { return impl_->server ? impl_->server->Port() : 0; }
std::string FakeLLM::BaseURL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void FakeLLM::Push(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(reply));
}

void FakeLLM::SetDefault(const std::string& path, std::function<FakeReply(const CapturedRequest&)> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[path] = std::move(reply);
}

std::vector<CapturedRequest> FakeLLM::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<CapturedRequest> FakeLLM::Requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CapturedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeLLM::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

int FakeLLM::ClientsGone() const { return impl_->clients_gone.load(); }

FakeReply FakeLLM::ChatReply(const std::string& content, int prompt_tokens, int completion_tokens) {
  Json j{{"id", "chatcmpl-fake"},
         {"object", "chat.completion"},
         {"choices", Json::array({Json{{"index", 0},
                                       {"message", Json{{"role", "assistant"}, {"content", content}}},
                                       {"finish_reason", "stop"}}})},
         {"usage", Json{{"prompt_tokens", prompt_tokens},
                        {"completion_tokens", completion_tokens},
                        {"total_tokens", prompt_tokens + completion_tokens}}}};
  return FakeReply{.body = json::Write(j)};
}

FakeReply FakeLLM::ToolCallReply(const std::vector<FakeToolCall>& calls) {
  Json list = Json::array();
  for (const auto& c : calls)
    list.push_back(Json{{"id", c.id}, {"type", "function"}, {"function", Json{{"name", c.name}, {"arguments", c.arguments}}}});
  Json j{{"id", "chatcmpl-fake"},
         {"object", "chat.completion"},
         {"choices", Json::array({Json{{"index", 0},
                                       {"message", Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", list}}},
                                       {"finish_reason", "tool_calls"}}})},
         {"usage", Json{{"prompt_tokens", 3}, {"completion_tokens", 5}, {"total_tokens", 8}}}};
  return FakeReply{.body = json::Write(j)};
}

std::string FakeLLM::DeltaLine(const std::string& content, const std::string& finish_reason) {
  // An empty finish_reason is written as JSON null, the form of a chunk that does not end the
  // answer.
  Json choice{{"index", 0},
              {"delta", Json{{"content", content}}},
              {"finish_reason", finish_reason.empty() ? Json(nullptr) : Json(finish_reason)}};
  return "data: " + json::Write(Json{{"id", "chatcmpl-fake"}, {"choices", Json::array({choice})}});
}

FakeReply FakeLLM::StreamReply(const std::vector<std::string>& pieces) {
  FakeReply r;
  for (const auto& p : pieces) {
    r.lines.push_back(DeltaLine(p));
    r.lines.emplace_back();
  }
  // The finish reason travels in a chunk of its own with empty content, ahead of the [DONE]
  // marker. An empty line follows each data line, so n pieces make 2n + 4 lines.
  r.lines.push_back(DeltaLine("", "stop"));
  r.lines.emplace_back();
  r.lines.push_back("data: [DONE]");
  r.lines.emplace_back();
  return r;
}

FakeReply FakeLLM::EmbeddingReply(const std::vector<std::vector<float>>& vectors) {
  Json data = Json::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    data.push_back(Json{{"object", "embedding"}, {"embedding", vectors[i]}, {"index", i}});
  }
  return FakeReply{.body = json::Write(Json{{"object", "list"}, {"data", data}, {"model", "fake-embedding"}})};
}

}  // namespace vantri::testing
