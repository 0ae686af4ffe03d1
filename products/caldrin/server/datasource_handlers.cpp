// Data sources. Creating, changing, deleting and testing one lets the
// server connect to a host or open a file of the caller's choosing: those
// routes are for administrators (the route table puts them behind the
// administrator gate).
#include "platform/datasource/datasource_service.h"
#include "platform/domain/datasource.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// The path id as a signed decimal integer; 400 "invalid data source id".
std::optional<uint64_t> pathID(http::Context& c) {
  auto v = text::ParseInt(c.Param("id"));
  if (!v || *v < 0) {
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

}  // namespace

void Server::handleListDataSources(http::Context& c) {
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
  auto ds = dataSourceSvc->GetDataSourceByID(c, *id);
  if (!ds) return errorResponse(c, ds.error());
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
  if (!updated) return errorResponse(c, updated.error());
  okResponse(c, domain::ToJson(*updated));
}

void Server::handleDeleteDataSource(http::Context& c) {
  auto id = pathID(c);
  if (!id) return;
  auto deleted = dataSourceSvc->DeleteDataSource(c, *id, currentUserID(c));
  if (!deleted) return errorResponse(c, deleted.error());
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
  if (!result) return errorResponse(c, result.error());
  okResponse(c, *result);
}

}  // namespace vantri::caldrin::server
