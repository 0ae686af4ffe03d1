// The evaluation run: a background task of type "evaluation_run" that the
// request waits for a bounded time.
#include "platform/http/context.h"
#include "platform/task/wait.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

void Server::handleRunEvaluation(http::Context& c) {
  task::Runner runner = [this](const ctx::Context& rc, const task::Task& t, const task::ReportFunc& progress) {
    return runEvaluationTask(rc, t, progress);
  };
  TaskOutcome out = submitAndWaitTask(c, evaluation::kTaskType, std::nullopt, std::move(runner));
  if (out.accepted) return evaluation::WriteRunAccepted(c, out.task_id);
  if (out.err) return evaluation::WriteRunFail(c, out.err);
  evaluation::WriteRunOK(c, task::MergeTaskID(out.result, out.task_id));
}

Result<std::optional<Json>> Server::runEvaluationTask(const ctx::Context& c, const task::Task& t,
                                                      const task::ReportFunc& progress) {
  if (!evaluationService) return Fail(NewError("evaluation service not available"));
  progress(0.1, "评测运行开始");
  // A stored task names its creator; a run inside the request has its caller.
  const std::string user = t.CreatedBy.empty() ? c.StringValue(ctx::kUserID) : t.CreatedBy;
  VT_TRY(auto result, evaluationService->RunEval(c.WithValue(std::string(ctx::kUserID), user)));
  progress(1.0, "评测运行完成");
  return std::optional<Json>(evaluation::ToJson(result));
}

}  // namespace vantri::ostrel::server
