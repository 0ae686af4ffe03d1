/*
 * Implements the gateway's text operations. The two plain calls go through chatWithFallback and
 * repackage its result. Streaming picks one provider from the route, then runs the call on a
 * detached thread that feeds a bounded queue, so the caller gets the queue before the answer is
 * complete. That thread also reports the outcome to the circuit breaker, records the call and
 * closes the queue, in that order.
 */
#include <thread>

#include "platform/llm/gateway.h"
#include "platform/util/uuid.h"

namespace vantri::llm {

// Fails whatever the input, without contacting a provider.
Result<std::vector<std::vector<float>>> Gateway::GenerateEmbedding(const ctx::Context&, const std::any&) {
  return Fail(NewError(std::string(kEmbeddingNotSupported)));
}

Result<std::string> Gateway::GenerateText(const ctx::Context& c, const std::string& prompt, const std::string& task) {
  VT_TRY(auto res, chatWithFallback(c, {ChatMessage{.role = "user", .content = prompt}}, std::nullopt, task, "", ""));
  return res.Content;
}

Result<ChatResponse> Gateway::GenerateTextWithMessages(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                                       const std::string& task) {
  VT_TRY(auto res, chatWithFallback(c, messages, std::nullopt, task, "", ""));
  ChatResponse out;
  // The id is the gateway's own trace id, so a caller can match the response with its call record.
  out.id = res.TraceID;
  out.choices.push_back(ChatChoice{.index = 0, .message = {.content = res.Content}, .finish_reason = "stop"});
  out.usage = res.Usage;
  return out;
}

Result<std::shared_ptr<StreamQueue>> Gateway::StreamText(const ctx::Context& c,
                                                         const std::vector<ChatMessage>& messages,
                                                         const std::string& task) {
  // Checked before a provider is chosen, so a refused call uses up no rate limit.
  if (Error err = checkCostBudget(c, task, "", "", 0)) return Fail(err);
  ctx::Context call_ctx = c;
  // Any other mode leaves the caller's context as it came.
  if (auto mode = thinkingOverrideFor(task); mode == "enabled" || mode == "disabled") {
    call_ctx = WithThinkingOverride(c, mode);
  }
  auto queue = std::make_shared<StreamQueue>(kStreamQueueSize);
  std::shared_ptr<llm::Provider> chosen;
  std::shared_ptr<CircuitBreaker> b;
  // Takes the first provider in route order that passes every check. Unlike the plain calls, a
  // stream that fails later doesn't move on to the next provider, since chunks may already have
  // reached the reader.
  for (const auto& name : Route(task)) {
    auto p = Provider(name);
    if (!p || !p->Available()) continue;
    // Without a limiter there is no rate limit.
    if (limiter_ && !limiter_->Allow(name, "default")) {
      logger_.Warn("llm gateway: provider rate limited, skip", {{"provider", name}, {"task", task}});
      continue;
    }
    auto pb = breaker(name);
    // The breaker is asked last, so the provider it admits is the one used and the thread can
    // report the outcome to that same breaker.
    if (!pb->Allow()) continue;
    chosen = std::move(p);
    b = std::move(pb);
    break;
  }
  if (!chosen) {
    queue->Close();
    return Fail(NewError("no streaming-capable provider available for task " + text::Quote(task)));
  }
  std::string trace_id = util::NewUUID();
  // The task holds what it needs by value, so it may outlive the request.
  std::thread([queue, chosen, b, recorder = recorder_, logger = logger_, call_ctx, messages, task, trace_id] {
    // The steady clock measures latency, so a change of system time can't distort it; CreatedAt
    // needs the wall clock.
    auto start = std::chrono::steady_clock::now();
    CallRecord rec;
    rec.ID = trace_id;
    rec.TaskName = task;
    rec.Provider = chosen->Name();
    rec.Model = chosen->ModelName();
    rec.BaseURL = chosen->BaseURL();
    rec.CreatedAt = text::Now();
    // Goes along with every Push, so that waiting for room in the queue is tied to the caller's
    // cancellation.
    auto stop = call_ctx.StopToken();
    auto result = chosen->Stream(call_ctx, messages, [&](const StreamChunk& chunk) { queue->Push(chunk, stop); });
    rec.LatencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (result.error) {
      b->RecordFailure();
      rec.Error = result.error->Error();
      // Uses a background context, so a cancelled request doesn't cancel the storing of its
      // record.
      recorder->Record(ctx::Background(), rec);
      logger.Warn("llm gateway: stream call failed", {{"provider", rec.Provider}, {"task", task}, {"error", rec.Error}});
      // The failure reaches the reader as a last chunk with its error set, after any text already
      // delivered.
      queue->Push(StreamChunk{.id = trace_id, .error = result.error}, stop);
    } else {
      b->RecordSuccess();
      rec.Success = true;
      recorder->Record(ctx::Background(), rec);
      logger.Info("llm gateway: stream ok", {{"provider", rec.Provider}, {"task", task}, {"latency_ms", rec.LatencyMs}});
    }
    // Closing comes after recording, so a reader that has drained the queue finds the call record
    // in place. Without the close, a reader would wait for more chunks.
    queue->Close();
  }).detach();
  return queue;
}

}  // namespace vantri::llm
