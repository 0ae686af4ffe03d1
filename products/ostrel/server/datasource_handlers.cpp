// Data-source routes and the metadata import, which runs as a background
// task the request waits for.
#include "products/ostrel/server/datasource_handlers.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>

#include "platform/datasource/datasource_service.h"
#include "platform/datasource/import_task.h"
#include "platform/datasource/metadata_service.h"
#include "platform/domain/datasource.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/server/respond.h"

namespace vantri::ostrel::server {

namespace {

constexpr const char* kImportMetadataType = datasource::kImportMetadataTask;

// A decimal integer with an optional sign (leading zeros allowed), as the
// unsigned id the services take; none when the text is no such integer.
std::optional<uint64_t> parseDataSourceID(std::string_view s) {
  auto v = text::ParseInt(s);
  if (!v) return std::nullopt;
  // A negative id wraps as an unsigned number and is then not found.
  return static_cast<uint64_t>(*v);
}

// The path id, or a 400 answer and none.
std::optional<uint64_t> pathID(http::Context& c) {
  auto id = parseDataSourceID(c.Param("id"));
  if (!id) invalidRequest(c, "invalid data source id");
  return id;
}

// True when the request carries a body: bytes, or a length not declared.
bool hasBody(const http::Context& c) { return !c.Body().empty() || !c.Header("Transfer-Encoding").empty(); }


Json toJson(const std::vector<domain::DataSourceSchema>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(domain::ToJson(r));
  return list;
}

// The runner's call with a thrown exception turned into an error, so that
// the waiting request sees the failure instead of waiting it out.
Result<std::optional<Json>> runGuarded(const task::Runner& runner, const ctx::Context& c, const task::Task& t,
                                       const task::ReportFunc& report) {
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

// The runner in the request: a task record that is not stored, progress
// reports ignored.
TaskOutcome runAtOnce(const ctx::Context& c, const std::string& task_type, const std::optional<Json>& payload,
                      const task::Runner& runner) {
  task::Task t;
  t.Type = task_type;
  if (payload) t.Payload = json::Write(*payload);
  const task::ReportFunc ignore = [](double, std::string_view) {};
  return fromResult(runGuarded(runner, c, t, ignore), "", false);
}

}  // namespace

task::Runner taskHandOver::Wrap(task::Runner runner) {
  return [self = shared_from_this(), runner = std::move(runner)](
             const ctx::Context& run_ctx, const task::Task& t,
             const task::ReportFunc& report) -> Result<std::optional<Json>> {
    auto out = runGuarded(runner, run_ctx, t, report);
    bool signal = false;
    {
      std::lock_guard lock(self->mu_);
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

std::optional<taskHandOver::Outcome> taskHandOver::Wait(const std::string& own_id, std::chrono::milliseconds wait,
                                                        std::stop_token stop) {
  std::unique_lock lock(mu_);
  own_id_ = own_id;
  std::erase_if(done_, [&](const auto& kv) { return kv.first != own_id; });
  if (!done_cv_.wait_for(lock, stop, wait, [&] { return done_.contains(own_id); })) return std::nullopt;
  return done_.at(own_id);
}

Json mergeTaskID(const std::optional<Json>& result, const std::string& task_id) {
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
      out["result"] = *result;
    } else if (auto decoded = json::Parse(encoded); decoded && decoded->is_object()) {
      out = std::move(*decoded);
    }
  }
  out["task_id"] = task_id;
  return out;
}

TaskOutcome submitAndWaitTaskFor(Server& s, http::Context& c, const std::string& task_type,
                                 const std::optional<Json>& payload, task::Runner runner,
                                 std::chrono::milliseconds wait) {
  if (!s.taskMgr) return runAtOnce(c, task_type, payload, runner);

  auto hand = std::make_shared<taskHandOver>();
  auto submitted = s.taskMgr->Submit(c, task_type, payload, currentUserID(c), hand->Wrap(runner));
  if (!submitted) {
    s.logger.Warn("异步任务提交失败，降级同步执行", {{"type", task_type}, {"error", ErrorText(submitted.error())}});
    return runAtOnce(c, task_type, payload, runner);
  }
  const std::string id = submitted->ID;
  // Ends early only when the request itself ends; the task goes on.
  auto outcome = hand->Wait(id, wait, c.Ctx().StopToken());
  if (!outcome) return fromResult(std::optional<Json>(), id, true);
  TaskOutcome out;
  out.result = std::move(outcome->result);
  out.err = std::move(outcome->err);
  out.task_id = id;
  return out;
}

TaskOutcome Server::submitAndWaitTask(http::Context& c, const std::string& task_type,
                                      const std::optional<Json>& payload, task::Runner runner) {
  return submitAndWaitTaskFor(*this, c, task_type, payload, std::move(runner), kTaskWait);
}

Result<std::optional<Json>> Server::runImportMetadataTask(const ctx::Context& c, const task::Task& t,
                                                          const task::ReportFunc& progress) {
  if (!metadataSvc) return Fail(NewError("metadata generation service not available"));
  return datasource::ImportMetadataTaskRunner(metadataSvc)(c, t, progress);
}

void Server::handleListDataSources(http::Context& c) {
  auto rows = dataSourceSvc->GetAllDataSources(c, 0, 100);
  if (!rows) return errorResponse(c, rows.error());
  c.JSON(200, Json{{"data_sources", toJson(*rows)}});
}

void Server::handleCreateDataSource(http::Context& c) {
  auto body = bindBody<domain::DataSourceCreate>(c);
  if (!body) return;
  if (auto refusal = validateDataSourceBase(*body); !refusal.empty()) return invalidRequest(c, refusal);
  auto created = dataSourceSvc->CreateDataSource(c, *body, currentUserID(c));
  if (!created) return errorResponse(c, created.error());
  c.JSON(201, domain::ToJson(*created));
}

void Server::handleGetDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  auto ds = dataSourceSvc->GetDataSourceByID(c, *id);
  if (!ds) return errorResponse(c, ds.error());
  c.JSON(200, domain::ToJson(*ds));
}

void Server::handleUpdateDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  auto body = bindBody<domain::DataSourceUpdate>(c);
  if (!body) return;
  if (auto refusal = validateDataSourceBase(*body); !refusal.empty()) return invalidRequest(c, refusal);
  // A stored password stays with its server: moving the host or port needs
  // the password again. A failed read is answered by the update below.
  if (auto stored = dataSourceSvc->GetDataSourceByID(c, *id);
      stored && !stored->ConnectionConfig.Password.empty() &&
      domain::SendsStoredPasswordElsewhere(stored->ConnectionConfig, body->ConnectionConfig))
    return invalidRequest(c, "password is required when host or port changes");
  auto updated = dataSourceSvc->UpdateDataSource(c, *id, *body, currentUserID(c));
  if (!updated) return errorResponse(c, updated.error());
  c.JSON(200, domain::ToJson(*updated));
}

void Server::handleDeleteDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  auto deleted = dataSourceSvc->DeleteDataSource(c, *id, currentUserID(c));
  if (!deleted) return errorResponse(c, deleted.error());
  c.JSON(200, Json{{"deleted", *deleted}});
}

void Server::handleTestDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  std::optional<domain::DataSourceCreate> override_req;
  if (hasBody(c)) {
    override_req = bindBody<domain::DataSourceCreate>(c);
    if (!override_req) return;
    // The stored password goes only to the stored server. A failed read
    // falls through to the test below, which answers it.
    auto stored = dataSourceSvc->GetDataSourceByID(c, *id);
    if (stored && domain::SendsStoredPasswordElsewhere(stored->ConnectionConfig, override_req->ConnectionConfig)) {
      auto result = dataSourceSvc->TestDataSourceConnection(c, domain::WithoutStoredPassword(*stored, *override_req));
      if (!result) return errorResponse(c, result.error());
      return c.JSON(200, *result);
    }
  }
  auto result = dataSourceSvc->TestDataSourceConnectionByID(c, *id, override_req);
  if (!result) return errorResponse(c, result.error());
  c.JSON(200, *result);
}

void importMetadataWithWait(Server& s, http::Context& c, std::chrono::milliseconds wait) {
  auto id = pathID(c);
  if (!id) return;
  const bool ai_generate = c.HasQuery("ai_generate_descriptions") && c.Query("ai_generate_descriptions") == "true";
  const bool prune_stale = !(c.HasQuery("prune_stale") && c.Query("prune_stale") == "false");
  const Json payload{{"data_source_id", *id}, {"ai_generate", ai_generate}, {"prune_stale", prune_stale}};
  task::Runner runner = [&s](const ctx::Context& rc, const task::Task& t, const task::ReportFunc& progress) {
    return s.runImportMetadataTask(rc, t, progress);
  };
  TaskOutcome out = submitAndWaitTaskFor(s, c, kImportMetadataType, payload, std::move(runner), wait);
  if (out.accepted) {
    c.JSON(202, Json{{"task_id", out.task_id}, {"status", "running"}, {"type", kImportMetadataType}});
    return;
  }
  if (out.err) return errorResponse(c, out.err);
  c.JSON(200, mergeTaskID(out.result, out.task_id));
}

void Server::handleImportMetadata(http::Context& c) { importMetadataWithWait(*this, c, kTaskWait); }

}  // namespace vantri::ostrel::server
