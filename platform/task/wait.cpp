/*
 * Runs a background task for a request and waits a bounded time for its outcome. SubmitAndWait
 * hands the manager a wrapped runner, whose closure shares a mutex-guarded outcome map with the
 * waiting request; the wrapper stores and signals, and Wait sleeps until its own task id appears
 * there. If there is no manager or the submission fails, the plain runner is called inside the
 * request instead. Each path ends in a TaskOutcome.
 */
#include "platform/task/wait.h"

#include <exception>

namespace vantri::task {

namespace {

// The runner's call with a thrown exception turned into an error, so that
// the waiting request sees the failure instead of waiting it out.
Result<std::optional<Json>> runGuarded(const Runner& runner, const ctx::Context& c, const Task& t,
                                       const ReportFunc& report) {
  try {
    return runner(c, t, report);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("任务执行 panic: ") + e.what()));
  } catch (...) {
    return Fail(NewError("任务执行 panic: unknown exception"));
  }
}

TaskOutcome fromResult(Result<std::optional<Json>> out, std::string task_id, bool accepted) {
  TaskOutcome o;
  if (out)
    o.result = std::move(*out);
  else
    o.err = out.error();
  o.task_id = std::move(task_id);
  o.accepted = accepted;
  return o;
}

}  // namespace

Runner HandOver::Wrap(Runner runner) {
  // The closure holds a shared_ptr to this object, so the map and mutex outlive a request that
  // stops waiting before the task ends. shared_from_this needs the object to be owned by a
  // shared_ptr already.
  return [self = shared_from_this(), runner = std::move(runner)](
             const ctx::Context& run_ctx, const Task& t, const ReportFunc& report) -> Result<std::optional<Json>> {
    auto out = runGuarded(runner, run_ctx, t, report);
    bool signal = false;
    {
      std::lock_guard lock(self->mu_);
      // Until Wait has set own_id_, outcomes of all ids are kept, because the run may end before
      // the id is known here.
      const bool mine = self->own_id_.empty() || self->own_id_ == t.ID;
      if (mine && !self->done_.contains(t.ID)) {
        Outcome o;
        if (out)
          o.result = *out;
        else
          o.err = out.error();
        self->done_.emplace(t.ID, std::move(o));
        signal = true;
      }
    }
    if (signal) self->done_cv_.notify_all();
    return out;
  };
}

std::optional<HandOver::Outcome> HandOver::Wait(const std::string& own_id, std::chrono::milliseconds wait,
                                                std::stop_token stop) {
  std::unique_lock lock(mu_);
  own_id_ = own_id;
  // Drops outcomes that other task ids left before the name was known. The own one may already be
  // here, in which case the wait below returns at once.
  std::erase_if(done_, [&](const auto& kv) { return kv.first != own_id; });
  if (!done_cv_.wait_for(lock, stop, wait, [&] { return done_.contains(own_id); })) return std::nullopt;
  return done_.at(own_id);
}

TaskOutcome RunAtOnce(const ctx::Context& c, const std::string& task_type, const std::optional<Json>& payload,
                      const Runner& runner) {
  Task t;
  t.Type = task_type;
  if (payload) t.Payload = json::Write(*payload);
  const ReportFunc ignore = [](double, std::string_view) {};
  return fromResult(runGuarded(runner, c, t, ignore), "", false);
}

TaskOutcome SubmitAndWait(Manager* tasks, const ctx::Context& c, const std::string& task_type,
                          const std::optional<Json>& payload, const std::string& created_by, Runner runner,
                          std::chrono::milliseconds wait, const log::Logger& logger) {
  if (!tasks) return RunAtOnce(c, task_type, payload, runner);

  auto hand = std::make_shared<HandOver>();
  // Wrap gets a copy, since the plain runner is still needed if Submit fails.
  auto submitted = tasks->Submit(c, task_type, payload, created_by, hand->Wrap(runner));
  if (!submitted) {
    logger.Warn("异步任务提交失败，降级同步执行", {{"type", task_type}, {"error", ErrorText(submitted.error())}});
    return RunAtOnce(c, task_type, payload, runner);
  }
  const std::string id = submitted->ID;
  // Ends early only when the request itself ends; the task goes on.
  auto outcome = hand->Wait(id, wait, c.StopToken());
  if (!outcome) return fromResult(std::optional<Json>(), id, true);
  TaskOutcome out;
  out.result = std::move(outcome->result);
  out.err = std::move(outcome->err);
  out.task_id = id;
  return out;
}

Json MergeTaskID(const std::optional<Json>& result, const std::string& task_id) {
  Json out = Json::object();
  if (result) {
    std::string encoded;
    bool encoded_ok = true;
    try {
      encoded = json::Write(*result);
    } catch (const std::exception&) {
      encoded_ok = false;
    }
    if (!encoded_ok) {
      // A result that cannot be encoded is kept whole under "result" instead of being merged.
      out["result"] = *result;
    } else if (auto decoded = json::Parse(encoded); decoded && decoded->is_object()) {
      out = std::move(*decoded);
    }
  }
  out["task_id"] = task_id;
  return out;
}

}  // namespace vantri::task
