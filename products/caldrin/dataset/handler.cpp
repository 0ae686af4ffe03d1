/*
 * Turns HTTP requests under "/datasets" into DatasetService calls and writes the outcome through
 * the envelope functions of RouteOptions. RegisterRoutes fills in missing envelope functions,
 * builds one constant handler that the route closures share, and sets the body limits. Routes with
 * an id first go through visible, which loads the dataset and checks the caller. A failure leaves
 * the method at once through fail, so a request gets one answer.
 */
#include "products/caldrin/dataset/handler.h"

#include <charconv>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::caldrin::dataset {

namespace {

// The acting user: "user_id" of the request, "anonymous" when absent or empty.
std::string actingUser(const http::Context& c) {
  // The pointer form of any_cast gives null instead of throwing when the stored value is not a
  // std::string, so such a value also ends in "anonymous".
  if (const std::any* v = c.Get(ctx::kUserID))
    if (const auto* s = std::any_cast<std::string>(v); s && !s->empty()) return *s;
  return "anonymous";
}

// Missing or unparsable text gives 0, not an error; List takes 0 as its default limit of 100.
int64_t intQuery(const http::Context& c, const char* key) {
  return text::ParseInt(c.Query(key)).value_or(0);
}

// An empty body gets its own text first. Errors with status 400 or 413 then pass unchanged, so an
// oversized body stays a 413; other errors become an invalid-request error that carries their
// detail.
Result<Json> bodyJSON(const http::Context& c) {
  auto j = c.BodyJson();
  if (j) return j;
  if (c.Body().empty()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: EOF"));
  auto q = ierr::AsQuendel(j.error());
  if (q && (q->Status == 400 || q->Status == 413)) return j;
  return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + (q ? q->Detail : ErrorText(j.error()))));
}

// Starts from an array, so no records give [] and not null.
Json listJson(const auto& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

class handler {
 public:
  handler(std::shared_ptr<DatasetService> svc, RouteOptions o) : svc_(std::move(svc)), o_(std::move(o)) {}

  void ok(http::Context& c, Json data) const { o_.envelope.ok(c, std::move(data)); }
  void fail(http::Context& c, const Error& e) const { o_.envelope.fail(c, e); }

  // The dataset when the caller may see it: its owner or an administrator.
  Result<Dataset> visible(http::Context& c, const std::string& id) const {
    VT_TRY(auto d, svc_->Get(c, id));
    // A dataset of someone else gives the same error as a missing one, so the answer does not
    // reveal that the id exists. Without an is_admin function nobody counts as an administrator.
    if (d.Owner != actingUser(c) && !(o_.is_admin && o_.is_admin(c)))
      return Fail(ierr::NewNotFoundError("数据集不存在: " + id));
    return d;
  }

  void list(http::Context& c) const {
    // The owner filter applies to administrators too. "total" below counts the datasets in this
    // answer, after limit and offset.
    auto out = svc_->List(c, c.Query("status"), intQuery(c, "limit"), intQuery(c, "offset"), actingUser(c));
    if (!out) return fail(c, out.error());
    ok(c, Json{{"datasets", listJson(*out)}, {"total", out->size()}});
  }

  void create(http::Context& c) const {
    auto body = bodyJSON(c);
    if (!body) return fail(c, body.error());
    auto req = ParseCreateRequest(*body);
    if (!req) return fail(c, req.error());
    req->Owner = actingUser(c);  // the acting user owns it; a body's owner is ignored
    auto d = svc_->Create(c, *req);
    if (!d) return fail(c, d.error());
    ok(c, ToJson(*d));
  }

  void upload(http::Context& c) const {
    auto form = c.ParseMultipartForm();
    if (!form) return fail(c, ierr::NewInvalidRequestError("缺少上传文件字段 file（multipart/form-data）"));
    const http::FormFile* f = form->File("file");
    if (!f) return fail(c, ierr::NewInvalidRequestError("缺少上传文件字段 file（multipart/form-data）"));
    // The route's body limit leaves 1 MiB for the multipart frame, so a file of 32.5 MiB can get
    // through it and is refused here.
    if (f->data.size() > kMaxUploadBytes)
      return fail(c, ierr::NewInvalidRequestError("上传文件超过大小上限（32MB）"));
    auto d = svc_->Upload(c, form->Value("name"), f->data, f->filename, actingUser(c));
    if (!d) return fail(c, d.error());
    ok(c, ToJson(*d));
  }

  void get(http::Context& c) const {
    auto d = visible(c, c.Param("id"));
    if (!d) return fail(c, d.error());
    auto schema = ParseSchema(*d);
    // Stays null when there is no readable schema, so a client sees null and not an empty list.
    Json sj = nullptr;
    if (!schema.empty()) sj = listJson(schema);
    ok(c, Json{{"dataset", ToJson(*d)},
               {"schema", sj},
               {"table", RowTableName(d->URI)},
               {"source_ref", ParseSourceRef(d->SourceRef).ToJsonObject()}});
  }

  void update(http::Context& c) const {
    // Checked before the body is read: a caller without access gets 404 even when the body is
    // malformed.
    auto d = visible(c, c.Param("id"));
    if (!d) return fail(c, d.error());
    auto body = bodyJSON(c);
    if (!body) return fail(c, body.error());
    auto req = ParseUpdateRequest(*body);
    if (!req) return fail(c, req.error());
    auto out = svc_->Update(c, d->ID, *req);
    if (!out) return fail(c, out.error());
    ok(c, ToJson(*out));
  }

  void remove(http::Context& c) const {
    auto d = visible(c, c.Param("id"));
    if (!d) return fail(c, d.error());
    if (auto st = svc_->Delete(c, d->ID); !st) return fail(c, st.error());
    ok(c, Json{{"deleted", true}});
  }

  void publish(http::Context& c) const {
    auto d = visible(c, c.Param("id"));
    if (!d) return fail(c, d.error());
    // The changelog is optional. An empty or malformed body, or a changelog that is not a string,
    // publishes with an empty changelog instead of failing.
    std::string changelog;
    if (auto j = json::Parse(c.Body()); j && j->is_object()) {
      auto it = j->find("changelog");
      if (it != j->end() && it->is_string()) changelog = it->get<std::string>();
    }
    auto v = svc_->PublishVersion(c, d->ID, changelog, actingUser(c));
    if (!v) return fail(c, v.error());
    ok(c, Json{{"version", *v}});
  }

  void versions(http::Context& c) const {
    auto d = visible(c, c.Param("id"));
    if (!d) return fail(c, d.error());
    auto out = svc_->ListVersions(c, d->ID);
    if (!out) return fail(c, out.error());
    ok(c, Json{{"versions", listJson(*out)}});
  }

  void preview(http::Context& c) const {
    auto d = visible(c, c.Param("id"));
    if (!d) return fail(c, d.error());
    auto p = svc_->Preview(c, d->ID, intQuery(c, "limit"));
    if (!p) return fail(c, p.error());
    auto n = svc_->CountRows(c, d->ID);
    if (!n) return fail(c, n.error());
    // null means that nothing was read, [] that the read found no rows.
    Json rows = nullptr;
    if (p->Rows) {
      rows = Json::array();
      for (const auto& r : *p->Rows) rows.push_back(Json(r));
    }
    ok(c, Json{{"columns", p->Columns}, {"rows", rows}, {"total_row_count", *n}});
  }

  void profile(http::Context& c) const {
    auto d = visible(c, c.Param("id"));
    if (!d) return fail(c, d.error());
    auto p = svc_->Profile(c, d->ID);
    if (!p) return fail(c, p.error());
    ok(c, ToJson(*p));
  }

 private:
  std::shared_ptr<DatasetService> svc_;
  // RegisterRoutes sets both envelope functions before the handler is built, so ok and fail call
  // them unchecked; is_admin may be empty.
  RouteOptions o_;
};

}  // namespace

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<DatasetService> svc, RouteOptions options) {
  // The defaults must be in place before options is moved into the handler below.
  if (!options.envelope.ok) options.envelope.ok = [](http::Context& c, Json d) { c.Ok(std::move(d)); };
  if (!options.envelope.fail) options.envelope.fail = [](http::Context& c, const Error& e) { c.Fail(e); };
  auto h = std::make_shared<const handler>(std::move(svc), std::move(options));
  auto& ds = g.Group("/datasets");
  ds.SetBodyLimit(kJSONBodyLimit);
  // A subgroup with the same path, so that only the upload route gets the 33 MiB limit and the
  // JSON routes keep 2 MiB.
  auto& up = ds.Group("");
  up.SetBodyLimit(kUploadBodyLimit);
  // Each closure holds its own shared_ptr copy, which keeps the handler and its service alive as
  // long as the routes.
  auto bind = [h](void (handler::*m)(http::Context&) const) { return [h, m](http::Context& c) { ((*h).*m)(c); }; };
  ds.GET("", bind(&handler::list));
  ds.POST("", bind(&handler::create)).Blocking();
  up.POST("/upload", bind(&handler::upload)).Blocking();
  ds.GET("/:id", bind(&handler::get));
  ds.PUT("/:id", bind(&handler::update));
  ds.DELETE("/:id", bind(&handler::remove));
  ds.POST("/:id/versions/publish", bind(&handler::publish));
  ds.GET("/:id/versions", bind(&handler::versions));
  ds.GET("/:id/preview", bind(&handler::preview));
  ds.GET("/:id/profile", bind(&handler::profile)).Blocking();
}

}  // namespace vantri::caldrin::dataset
