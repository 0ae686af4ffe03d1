// Datasets and lineage: the dataset service's connector provider and
// data-source read check, and the lineage service behind every recorder.
#include "products/caldrin/server/dataset_wiring.h"

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// A positive decimal id, else nothing.
std::optional<uint64_t> positiveID(std::string_view text) {
  // Surrounding space is dropped first, so " 7 " gives 7, while "abc", "0" and "-3" give nothing.
  auto n = text::ParseInt(text::TrimSpace(text));
  // The sign is tested before the cast: a negative number cast to uint64_t would wrap to a huge id
  // that looks valid.
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

// Forwards the write path's recorder interface to the lineage service unchanged. The shared
// pointer keeps the service alive for as long as a recorder exists.
class actionLineage final : public writepath::LineageRecorder {
 public:
  explicit actionLineage(std::shared_ptr<lineage::LineageService> s) : s_(std::move(s)) {}
  Status RecordActionWrite(const ctx::Context& ctx, const std::string& object_type_name,
                           const std::string& action_name) override {
    return s_->RecordActionWrite(ctx, object_type_name, action_name);
  }

 private:
  std::shared_ptr<lineage::LineageService> s_;
};

// The same adapter for the dataset package's own recorder interface; both can share one lineage
// service.
class datasetLineage final : public dataset::LineageRecorder {
 public:
  explicit datasetLineage(std::shared_ptr<lineage::LineageService> s) : s_(std::move(s)) {}
  Status RecordFieldMapping(const ctx::Context& ctx, const std::string& upstream_type, const std::string& upstream_id,
                            const std::string& downstream_type, const std::string& downstream_id,
                            const std::optional<std::map<std::string, std::string>>& field_map) override {
    return s_->RecordFieldMapping(ctx, upstream_type, upstream_id, downstream_type, downstream_id, field_map);
  }

 private:
  std::shared_ptr<lineage::LineageService> s_;
};

class dsReadAuthorizer final : public dataset::DataSourceAuthorizer {
 public:
  Status AuthorizeDataSourceRead(const ctx::Context& ctx, const std::string& ds_id) override {
    // The id is checked before the caller, so a malformed id is refused even for the system
    // context and for administrators.
    auto id = positiveID(ds_id);
    if (!id) return Fail(ierr::New(ierr::ErrAuthorization, "数据源 " + text::Quote(ds_id) + " 不合法，拒绝访问"));
    // System work has no caller, so it must pass here; the administrator test below would refuse
    // it.
    if (IsSystemContext(ctx)) return {};
    // Administrators by role; an API-key caller carries its owner's roles.
    const auth::Caller* caller = currentCaller(ctx);
    if (caller && caller->Admin) return {};
    // A context with a user id but no admitted caller also ends here: it is neither the system nor
    // an administrator. The message shows the parsed number, whereas the refusal above quotes the
    // text as sent.
    return Fail(ierr::New(ierr::ErrAuthorization, "数据源 " + std::to_string(*id) +
                                                      " 访问被拒绝：数据源表无归属字段（无 created_by），仅 admin 可访问"));
  }
};

}  // namespace

bool IsSystemContext(const ctx::Context& ctx) {
  // Both must be absent. A user id without a caller still means that somebody asked, and treating
  // it as system work would skip the administrator check.
  return currentCaller(ctx) == nullptr && ctx.Value(ctx::kUserID) == nullptr;
}

std::shared_ptr<writepath::LineageRecorder> ActionLineage(std::shared_ptr<lineage::LineageService> s) {
  return std::make_shared<actionLineage>(std::move(s));
}
std::shared_ptr<dataset::LineageRecorder> DatasetLineage(std::shared_ptr<lineage::LineageService> s) {
  return std::make_shared<datasetLineage>(std::move(s));
}
std::shared_ptr<dataset::DataSourceAuthorizer> NewDataSourceReadAuthorizer() {
  return std::make_shared<dsReadAuthorizer>();
}

dataset::ConnectorProvider DatasetConnectorProvider(ConnectorLookup lookup) {
  // The caller's context is ignored and the lookup runs on the background context, so neither the
  // caller's identity nor a cancelled request reaches it. Permission has to be checked separately,
  // through the authorizer.
  return [lookup = std::move(lookup)](const ctx::Context&, const std::string& ds_id)
             -> Result<connector::ConnectorPtr> {
    auto id = positiveID(ds_id);
    if (!id)
      return Fail(ierr::NewNotFoundError("数据源 " + text::Quote(ds_id) + " 不存在（ds_id 须为 data_sources 数字 ID）"));
    return lookup(ctx::Background(), *id);
  };
}

void RegisterDatasetRoutes(http::RouterGroup& authed, std::shared_ptr<dataset::DatasetService> svc) {
  // The dataset routes get the administrator test and the answer format as callbacks. A missing
  // caller counts as no administrator.
  dataset::RegisterRoutes(
      authed, std::move(svc),
      {.is_admin = [](const ctx::Context& c) { const auth::Caller* k = currentCaller(c); return k && k->Admin; },
       .envelope = {.ok = [](http::Context& c, Json d) { okResponse(c, std::move(d)); },
                    .fail = [](http::Context& c, const Error& e) { errorResponse(c, e); }}});
}

}  // namespace vantri::caldrin::server
