// Data sources and the metadata import. Creating, changing, deleting,
// testing and importing one lets the server connect to a host or open a
// file of the caller's choosing: those routes are for administrators (the
// route table puts them behind the administrator gate).
#include "products/caldrin/server/datasource_handlers.h"

#include <type_traits>

#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/domain/datasource.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/task/wait.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// The path id as a signed decimal integer; 400 "invalid data source id". A
// negative id goes on as its wrapped unsigned value, which names no source;
// answers name it as sent (ierr::NameSentID).
std::optional<uint64_t> pathID(http::Context& c) {
  auto v = text::ParseInt(c.Param("id"));
  if (!v) {
    errorResponse(c, ierr::NewInvalidRequestError("invalid data source id"));
    return std::nullopt;
  }
  return static_cast<uint64_t>(*v);
}

template <class T>
std::optional<T> bindBody(http::Context& c) {
  auto req = c.BindJson<T>();
  if (!req) {
    errorResponse(c, ierr::NewInvalidRequestError("invalid request body"));
    return std::nullopt;
  }
  return std::move(*req);
}

int64_t pageParam(const http::Context& c, const char* key, int64_t fallback) {
  auto v = text::ParseInt(text::TrimUnicodeSpace(c.Query(key)));
  return v && *v > 0 ? *v : fallback;
}

Json listOf(const std::vector<domain::DataSourceSchema>& rows) {
  if (rows.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(domain::ToJson(r));
  return out;
}

struct importPayload {
  uint64_t data_source_id = 0;
  bool ai_generate = false;
  bool prune_stale = true;
};

// The task's payload; an empty one leaves every field at its default.
Result<importPayload> decodeImportPayload(const std::string& text) {
  importPayload p;
  if (text.empty()) return p;
  VT_TRY(auto j, json::Parse(text));
  if (!j.is_object()) return Fail(NewError("payload is not a JSON object"));
  auto field = [&j](const char* key, auto& out, auto is_kind, const char* kind) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!is_kind(*it)) return Fail(NewError(std::string(key) + ": not " + kind));
    out = it->template get<std::remove_reference_t<decltype(out)>>();
    return {};
  };
  VT_CHECK(field("data_source_id", p.data_source_id, [](const Json& v) { return v.is_number_unsigned(); },
                 "a non-negative whole number"));
  const auto is_bool = [](const Json& v) { return v.is_boolean(); };
  VT_CHECK(field("ai_generate", p.ai_generate, is_bool, "a boolean"));
  VT_CHECK(field("prune_stale", p.prune_stale, is_bool, "a boolean"));
  return p;
}

}  // namespace

task::Runner ImportMetadataRunner(std::shared_ptr<datasource::MetadataGenerationService> metadata) {
  return [metadata](const ctx::Context& c, const task::Task& t,
                    const task::ReportFunc& report) -> Result<std::optional<Json>> {
    auto p = decodeImportPayload(t.Payload);
    if (!p)
      return Fail(ierr::New(ierr::ErrInvalidRequest,
                            std::string(kImportMetadataTask) + " payload 非法: " + ErrorText(p.error())));
    if (p->data_source_id == 0)
      return Fail(ierr::New(ierr::ErrInvalidRequest, std::string(kImportMetadataTask) + " payload 缺少 data_source_id"));
    if (!metadata) return Fail(NewError("metadata generation service not available"));
    report(0.1, "开始导入元数据");
    VT_TRY(auto summary, metadata->GenerateMetadataFromDataSource(c, p->data_source_id, false, p->ai_generate,
                                                                  p->prune_stale));
    report(1, "元数据导入完成");
    return std::optional<Json>(std::move(summary));
  };
}

namespace {

// The registered sources name hosts, ports, users and databases: for
// administrators and holders of the data-source read permission.
Status authorizeDataSourceRead(Server& s, const http::Context& c) {
  return s.authorizePermission(c, std::string(kDataSourceReadPermission),
                               "无数据源读取权限（" + std::string(kDataSourceReadPermission) + "）");
}

}  // namespace

void Server::handleListDataSources(http::Context& c) {
  if (auto st = authorizeDataSourceRead(*this, c); !st) return errorResponse(c, st.error());
  const int64_t page = pageParam(c, "page", 1);
  const int64_t size = std::min<int64_t>(pageParam(c, "page_size", 10), 100);
  const int64_t skip = page - 1 > INT64_MAX / size ? INT64_MAX : (page - 1) * size;
  auto rows = dataSourceSvc->GetAllDataSources(c, skip, size);
  if (!rows) return errorResponse(c, rows.error());
  Json data{{"data_sources", listOf(*rows)}, {"page", page}, {"page_size", size}};
  if (auto total = db.QueryRow(c, "SELECT COUNT(*) FROM data_sources"); total) {
    if (auto n = db::ToInt((*total)[0])) data["total"] = *n;
  } else {
    logger.Warn(c, "数据源总数查询失败（响应省略 total）", {{"error", ErrorText(total.error())}});
  }
  okResponse(c, std::move(data));
}

void Server::handleCreateDataSource(http::Context& c) {
  auto body = bindBody<domain::DataSourceCreate>(c);
  if (!body) return;
  if (auto refusal = domain::ValidateDataSourceBase(*body); !refusal.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(refusal));
  auto created = dataSourceSvc->CreateDataSource(c, *body, currentUserID(c));
  if (!created) return errorResponse(c, created.error());
  okResponse(c, domain::ToJson(*created), 201);
}

void Server::handleGetDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  if (auto st = authorizeDataSourceRead(*this, c); !st) return errorResponse(c, st.error());
  auto ds = dataSourceSvc->GetDataSourceByID(c, *id);
  if (!ds) return errorResponse(c, ierr::NameSentID(ds.error(), c.Param("id"), *id));
  okResponse(c, domain::ToJson(*ds));
}

void Server::handleUpdateDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  auto body = bindBody<domain::DataSourceUpdate>(c);
  if (!body) return;
  if (auto refusal = domain::ValidateDataSourceBase(*body); !refusal.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(refusal));
  // A stored password stays with its server: moving the host or port needs
  // the password again.
  if (auto stored = dataSourceSvc->GetDataSourceByID(c, *id);
      stored && !stored->ConnectionConfig.Password.empty() &&
      domain::SendsStoredPasswordElsewhere(stored->ConnectionConfig, body->ConnectionConfig))
    return errorResponse(c, ierr::NewInvalidRequestError("password is required when host or port changes"));
  auto updated = dataSourceSvc->UpdateDataSource(c, *id, *body, currentUserID(c));
  if (!updated) return errorResponse(c, ierr::NameSentID(updated.error(), c.Param("id"), *id));
  okResponse(c, domain::ToJson(*updated));
}

void Server::handleDeleteDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  // Object types read their rows from the source: deleting it under them
  // would leave them pointing at nothing.
  auto users = db.Query(c, "SELECT name FROM ontology_object_types WHERE data_source_id = ? ORDER BY name", {*id});
  if (!users) return errorResponse(c, users.error());
  if (!users->empty()) {
    std::vector<std::string> names;
    for (const auto& row : *users) names.emplace_back(row.Text(0));
    return errorResponse(c, ontology::Conflict("数据源 " + std::to_string(*id) + " 正被对象类型使用（" +
                                                text::Join(names, ", ") + "），请先删除这些对象类型或改用其他数据源"));
  }
  auto deleted = dataSourceSvc->DeleteDataSource(c, *id, currentUserID(c));
  if (!deleted) return errorResponse(c, ierr::NameSentID(deleted.error(), c.Param("id"), *id));
  okResponse(c, Json{{"deleted", *deleted}});
}

void Server::handleTestDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  std::optional<domain::DataSourceCreate> override_req;
  if (!c.Body().empty()) {
    override_req = bindBody<domain::DataSourceCreate>(c);
    if (!override_req) return;
    // The stored password goes only to the stored server.
    auto stored = dataSourceSvc->GetDataSourceByID(c, *id);
    if (stored && domain::SendsStoredPasswordElsewhere(stored->ConnectionConfig, override_req->ConnectionConfig)) {
      auto result = dataSourceSvc->TestDataSourceConnection(c, domain::WithoutStoredPassword(*stored, *override_req));
      if (!result) return errorResponse(c, result.error());
      return okResponse(c, *result);
    }
  }
  auto result = dataSourceSvc->TestDataSourceConnectionByID(c, *id, override_req);
  if (!result) return errorResponse(c, ierr::NameSentID(result.error(), c.Param("id"), *id));
  okResponse(c, *result);
}

// The administrator gate of the route's group has run before the id is
// read. The import runs as a task the request waits for; past the wait the
// answer is 202 with the task's id, and the task goes on.
void Server::handleImportMetadata(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  const bool ai_generate = c.HasQuery("ai_generate_descriptions") && c.Query("ai_generate_descriptions") == "true";
  const bool prune_stale = !(c.HasQuery("prune_stale") && c.Query("prune_stale") == "false");
  const Json payload{{"data_source_id", *id}, {"ai_generate", ai_generate}, {"prune_stale", prune_stale}};
  auto out = task::SubmitAndWait(taskMgr.get(), c, kImportMetadataTask, payload, currentUserID(c),
                                 ImportMetadataRunner(metadataSvc), importWait, logger);
  if (out.accepted)
    return okResponse(c, Json{{"task_id", out.task_id}, {"status", "running"}, {"type", kImportMetadataTask}}, 202);
  if (out.err) return errorResponse(c, ierr::NameSentID(out.err, c.Param("id"), *id));
  okResponse(c, task::MergeTaskID(out.result, out.task_id));
}

}  // namespace vantri::caldrin::server
