// Data-source routes and the metadata import, which runs as a background
// task the request waits for.
#include "products/ostrel/server/datasource_handlers.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/datasource/datasource_service.h"
#include "platform/datasource/import_task.h"
#include "platform/datasource/metadata_service.h"
#include "platform/domain/datasource.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/text/text.h"
#include "products/ostrel/security/masking.h"
#include "products/ostrel/server/respond.h"

namespace vantri::ostrel::server {

namespace {

// The one name serves both as the type the import is submitted under and as the "type" field of
// the 202 answer.
constexpr const char* kImportMetadataType = datasource::kImportMetadataTask;

// A decimal integer with an optional sign (leading zeros allowed), as the
// unsigned id the services take; none when the text is no such integer.
std::optional<uint64_t> parseDataSourceID(std::string_view s) {
  // Text such as "007" gives 7, so the parsed id need not spell the same as the text that was
  // sent. "-1" gives 18446744073709551615 after the cast below.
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


// Starting from Json::array() makes an empty result serialise as [] and not as null.
Json toJson(const std::vector<domain::DataSourceSchema>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(domain::ToJson(r));
  return list;
}

}  // namespace

TaskOutcome submitAndWaitTaskFor(Server& s, http::Context& c, const std::string& task_type,
                                 const std::optional<Json>& payload, task::Runner runner,
                                 std::chrono::milliseconds wait) {
  // The task is submitted under the id of the user making the request. The runner is moved in, so
  // it must not be used here afterwards.
  return task::SubmitAndWait(s.taskMgr.get(), c, task_type, payload, currentUserID(c), std::move(runner), wait,
                             s.logger);
}

TaskOutcome Server::submitAndWaitTask(http::Context& c, const std::string& task_type,
                                      const std::optional<Json>& payload, task::Runner runner) {
  return submitAndWaitTaskFor(*this, c, task_type, payload, std::move(runner), kTaskWait);
}

Result<std::optional<Json>> Server::runImportMetadataTask(const ctx::Context& c, const task::Task& t,
                                                          const task::ReportFunc& progress) {
  // This is checked when the task runs, not when it is submitted, so an absent service surfaces as
  // the task's own error.
  if (!metadataSvc) return Fail(NewError("metadata generation service not available"));
  return datasource::ImportMetadataTaskRunner(metadataSvc)(c, t, progress);
}

void Server::handleListDataSources(http::Context& c) {
  // Both bounds are fixed here; no query parameter of the request changes them.
  auto rows = dataSourceSvc->GetAllDataSources(c, 0, 100);
  if (!rows) return errorResponse(c, rows.error());
  c.JSON(200, Json{{"data_sources", toJson(*rows)}});
}

void Server::handleCreateDataSource(http::Context& c) {
  auto body = bindBody<domain::DataSourceCreate>(c);
  // Nothing is written on this path, so the handler relies on bindBody having answered the request
  // already.
  if (!body) return;
  // An empty string means the base is acceptable; any other text is the reason sent back to the
  // client.
  if (auto refusal = validateDataSourceBase(*body); !refusal.empty()) return invalidRequest(c, refusal);
  auto created = dataSourceSvc->CreateDataSource(c, *body, currentUserID(c));
  if (!created) return errorResponse(c, created.error());
  c.JSON(201, domain::ToJson(*created));
}

void Server::handleGetDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  auto ds = dataSourceSvc->GetDataSourceByID(c, *id);
  // Both forms of the id are passed because they can differ: for "-1" the service saw the wrapped
  // number, while the client knows only the text it sent.
  if (!ds) return errorResponse(c, ierr::NameSentID(ds.error(), c.Param("id"), *id));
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
  // This is also reached when the read above failed, so that error is reported here, through the
  // same id handling as the other routes.
  auto updated = dataSourceSvc->UpdateDataSource(c, *id, *body, currentUserID(c));
  if (!updated) return errorResponse(c, ierr::NameSentID(updated.error(), c.Param("id"), *id));
  c.JSON(200, domain::ToJson(*updated));
}

void Server::handleDeleteDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  auto deleted = dataSourceSvc->DeleteDataSource(c, *id, currentUserID(c));
  if (!deleted) return errorResponse(c, ierr::NameSentID(deleted.error(), c.Param("id"), *id));
  c.JSON(200, Json{{"deleted", *deleted}});
}

void Server::handleTestDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  // Stays none for a request without a body, and the test by id then runs with no override.
  std::optional<domain::DataSourceCreate> override_req;
  if (hasBody(c)) {
    override_req = bindBody<domain::DataSourceCreate>(c);
    // A body that does not bind ends the request; it does not fall back to testing the stored
    // settings.
    if (!override_req) return;
    // The stored password goes only to the stored server. A failed read
    // falls through to the test below, which answers it.
    auto stored = dataSourceSvc->GetDataSourceByID(c, *id);
    if (stored && domain::SendsStoredPasswordElsewhere(stored->ConnectionConfig, override_req->ConnectionConfig)) {
      // This test takes a complete configuration in place of the id, so its error is passed on
      // without NameSentID.
      auto result = dataSourceSvc->TestDataSourceConnection(c, domain::WithoutStoredPassword(*stored, *override_req));
      if (!result) return errorResponse(c, result.error());
      return c.JSON(200, *result);
    }
  }
  auto result = dataSourceSvc->TestDataSourceConnectionByID(c, *id, override_req);
  if (!result) return errorResponse(c, ierr::NameSentID(result.error(), c.Param("id"), *id));
  c.JSON(200, *result);
}

void importMetadataWithWait(Server& s, http::Context& c, std::chrono::milliseconds wait) {
  auto id = pathID(c);
  if (!id) return;
  // Only the exact text "true" turns this on; "1" or "TRUE" leaves it off.
  const bool ai_generate = c.HasQuery("ai_generate_descriptions") && c.Query("ai_generate_descriptions") == "true";
  // The model's descriptions go into the catalogue every user's prompts
  // read.
  if (ai_generate) {
    // The role is checked before anything is submitted, so a refused request starts no task. A
    // request with no caller is refused like one from a non-administrator.
    const auth::Caller* caller = currentCaller(c);
    if (!caller || !caller->Admin) return c.JSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}});
  }
  // Pruning is on by default and only the exact text "false" turns it off: an absent parameter,
  // "0" or "no" all leave it on.
  const bool prune_stale = !(c.HasQuery("prune_stale") && c.Query("prune_stale") == "false");
  const Json payload{{"data_source_id", *id}, {"ai_generate", ai_generate}, {"prune_stale", prune_stale}};
  // The task can outlast the request, so the runner captures the server and not the request
  // context; the server must outlive the task. The options travel in the payload, and rc is the
  // context handed to the runner.
  task::Runner runner = [&s](const ctx::Context& rc, const task::Task& t, const task::ReportFunc& progress) {
    return s.runImportMetadataTask(rc, t, progress);
  };
  TaskOutcome out = submitAndWaitTaskFor(s, c, kImportMetadataType, payload, std::move(runner), wait);
  // Test accepted first: the task is then still running and has no final result to send.
  if (out.accepted) {
    c.JSON(202, Json{{"task_id", out.task_id}, {"status", "running"}, {"type", kImportMetadataType}});
    return;
  }
  if (out.err) return errorResponse(c, out.err);
  c.JSON(200, task::MergeTaskID(out.result, out.task_id));
}

void Server::handleImportMetadata(http::Context& c) { importMetadataWithWait(*this, c, kTaskWait); }

datasource::SampleGuard newSampleGuard(std::shared_ptr<ostrel::security::Service> sec,
                                       std::shared_ptr<auth::SecurityService> pii, std::vector<std::uint8_t> hash_key) {
  // The closure owns its key and shares ownership of both services, so it stays usable after the
  // caller's own pointers are gone.
  return [sec = std::move(sec), pii = std::move(pii), key = std::move(hash_key)](const ctx::Context& c, const std::string&,
                                                      const domain::QueryResult& sample)
             -> Result<std::vector<std::vector<Json>>> {
    if (!sec || !pii) return Fail(NewError("sample data guard not configured"));
    // The sample is const, so masking and sanitising work on a copy. A sample without rows becomes
    // an empty list.
    std::vector<std::vector<Json>> rows = sample.Rows.value_or(std::vector<std::vector<Json>>{});
    VT_TRY(auto sensitive, sec->ListSensitiveColumns(c));
    // Masking comes before sanitising, so it works on the original values; sanitising first could
    // change the text that the hash method is applied to.
    ostrel::security::ApplyColumnMasking(sample.Columns, rows, sensitive, sample.OriginColumns, key);
    for (auto& row : rows) {
      for (auto& cell : row) {
        // Numbers, booleans and nulls skip the sanitiser and keep the value that masking left
        // them.
        if (!cell.is_string()) continue;
        // An error on one cell returns from the whole guard, so rows already cleaned are dropped
        // and no partial sample is handed on.
        VT_TRY(auto clean, pii->SanitizePII(c, cell.get<std::string>()));
        cell = std::move(clean.Text);
      }
    }
    return rows;
  };
}

}  // namespace vantri::ostrel::server
