/*
 * Serves the knowledge routes by turning a request into a call on the shared service and its
 * result into an envelope. Path ids are checked first, then the body is decoded, then its fields
 * are read through Body, and the service runs last. The helpers docID, decode and refuse write the
 * 400 reply themselves, so a handler that sees one of them fail returns without writing again.
 * Body goes on after a bad field and hands back none, which handlers may fill with a default;
 * refuse must therefore run before the request is used.
 */
#include "products/ostrel/knowledge/handler.h"

#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"

namespace vantri::ostrel::knowledge {
namespace {

ierr::QErr invalid(std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "INVALID_REQUEST", 400);
}

// The `id` path value; none after answering 400.
std::optional<uint64_t> docID(http::Context& c) {
  // "abc" does not parse and "0" parses to zero; both end in the same 400, so callers never see an
  // id of 0.
  auto id = text::ParseUint(c.Param("id"));
  if (!id || *id == 0) {
    envelope::Fail(c, invalid("文档 ID 必须为正整数"));
    return std::nullopt;
  }
  return id;
}

// Reads of a decoded body; the first problem is kept as the error.
class Body {
 public:
  explicit Body(const Json& j) : j_(j) {
    if (!j_.is_object()) error_ = "body must be a JSON object";
  }

  // None means absent, null or of the wrong type; only the error tells these apart. An optional
  // field sent as "" comes back as a present empty string, while a required one sent as "" also
  // records an error.
  std::optional<std::string> Text(const char* key, bool required) {
    auto* v = find(key);
    if (!v) {
      if (required) need(key);
      return std::nullopt;
    }
    if (!v->is_string()) return wrong(key, "a string"), std::nullopt;
    auto s = v->get<std::string>();
    if (required && s.empty()) need(key);
    return s;
  }
  std::optional<uint64_t> Uint(const char* key) {
    auto* v = find(key);
    if (!v) return std::nullopt;
    // A JSON integer may be held as signed or unsigned. The signed form passes only when it is not
    // negative, so -3 is refused before the cast could wrap it to a huge id. 3.0 is held as a
    // float and is refused too.
    if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0)) {
      return wrong(key, "an unsigned integer"), std::nullopt;
    }
    return v->get<uint64_t>();
  }
  std::optional<int64_t> Int(const char* key) {
    auto* v = find(key);
    if (!v) return std::nullopt;
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
    // conversion below.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return wrong(key, "an integer"), std::nullopt;
    }
    return v->get<int64_t>();
  }
  // One element of another type drops the whole list. An empty array gives an empty list rather
  // than none, so an update can tell "no tags" from "tags not mentioned".
  std::optional<std::vector<std::string>> Strings(const char* key) {
    auto* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) return wrong(key, "a list of strings"), std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return wrong(key, "a list of strings"), std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  const std::string& Error() const { return error_; }

 private:
  // An absent key and null are the same.
  const Json* find(const char* key) const {
    // For a body that is no object every field reads as absent, and the error set in the
    // constructor stays the one reported.
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  void need(const char* key) {
    if (error_.empty()) error_ = std::string("field '") + key + "' is required";
  }
  void wrong(const char* key, const char* what) {
    if (error_.empty()) error_ = std::string("field '") + key + "' must be " + what;
  }

  // Held by reference: the decoded Json must outlive the Body, which is why handlers keep it in a
  // local of their own.
  const Json& j_;
  std::string error_;
};

// The decoded body; none after answering 400.
std::optional<Json> decode(http::Context& c) {
  auto j = c.BodyJson();
  if (!j) {
    envelope::InvalidRequest(c, "请求体不合法: " + j.error()->Error());
    return std::nullopt;
  }
  return std::move(*j);
}

// True means the reply is already written and the caller must return. With {"title":1} sent to
// document creation, the reply names title and not the missing format, because later problems do
// not replace the first.
bool refuse(http::Context& c, const Body& b) {
  if (b.Error().empty()) return false;
  envelope::InvalidRequest(c, "请求体不合法: " + b.Error());
  return true;
}

template <class T>
Json list(const std::vector<T>& items) {
  // Starting from an array makes an empty result serialise as [] and not as null.
  Json out = Json::array();
  for (const auto& i : items) out.push_back(ToJson(i));
  return out;
}

Json versions(const std::vector<model::KnowledgeVersion>& rows) {
  Json out = Json::array();
  for (const auto& v : rows) out.push_back(model::ColumnsToJson(v));
  return out;
}

}  // namespace

void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin) const {
  auto& g = authed.Group("/knowledge");
  auto& a = admin.Group("/knowledge");
  // The limit is set on both groups because document content arrives on both: creation through
  // `authed`, updates through `admin`.
  g.SetBodyLimit(kMaxKnowledgeBody);
  a.SetBodyLimit(kMaxKnowledgeBody);
  // The returned lambda keeps the raw `this`, so the Handler must outlive the routers it registers
  // on.
  auto bind = [this](void (Handler::*fn)(http::Context&) const) {
    return [this, fn](http::Context& c) { (this->*fn)(c); };
  };
  g.GET("/directories", bind(&Handler::ListDirectories));
  a.POST("/directories", bind(&Handler::CreateDirectory));
  g.GET("/documents", bind(&Handler::ListDocuments));
  // Parses of uploads run to their end inside the request.
  g.POST("/documents", bind(&Handler::CreateDocument)).Blocking();
  g.GET("/documents/:id", bind(&Handler::GetDocument));
  a.PUT("/documents/:id", bind(&Handler::UpdateDocument)).Blocking();
  a.DELETE("/documents/:id", bind(&Handler::DeleteDocument));
  g.GET("/documents/:id/versions", bind(&Handler::ListVersions));
  a.POST("/documents/:id/versions/:v/restore", bind(&Handler::RestoreVersion));
  g.GET("/documents/:id/outline", bind(&Handler::GetOutline));
  g.POST("/search", bind(&Handler::Search));
  g.GET("/tags", bind(&Handler::ListTags));
}

void Handler::ListDirectories(http::Context& c) const {
  auto dirs = svc_->ListDirectories(c);
  if (!dirs) return envelope::Fail(c, dirs.error());
  envelope::Ok(c, Json{{"directories", list(*dirs)}});
}

void Handler::CreateDirectory(http::Context& c) const {
  auto j = decode(c);
  if (!j) return;
  Body b(*j);
  CreateDirectoryRequest req;
  // The fallback "" only keeps the reads going; a missing name is caught by refuse below before
  // the service sees it.
  req.Name = b.Text("name", true).value_or("");
  req.ParentID = b.Uint("parent_id");
  req.Description = b.Text("description", false).value_or("");
  if (refuse(c, b)) return;
  auto dir = svc_->CreateDirectory(c, req);
  if (!dir) return envelope::Fail(c, dir.error());
  envelope::Created(c, model::ColumnsToJson(*dir));
}

void Handler::ListDocuments(http::Context& c) const {
  // A missing or malformed number is passed on as 0 instead of being refused, which leaves the
  // choice of a default page to the service.
  const int64_t page = text::ParseInt(c.Query("page")).value_or(0);
  const int64_t size = text::ParseInt(c.Query("page_size")).value_or(0);
  std::optional<uint64_t> dir = text::ParseUint(c.Query("directory_id"));
  // directory_id=0 means no filter, the same as leaving it out or sending text that does not
  // parse.
  if (dir && *dir == 0) dir.reset();
  auto res = svc_->ListDocuments(c, page, size, c.Query("keyword"), dir);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, ToJson(*res));
}

void Handler::CreateDocument(http::Context& c) const {
  auto j = decode(c);
  if (!j) return;
  Body b(*j);
  CreateDocumentRequest req;
  req.Title = b.Text("title", true).value_or("");
  req.DirectoryID = b.Uint("directory_id");
  req.Format = b.Text("format", true).value_or("");
  req.Content = b.Text("content", true).value_or("");
  req.Tags = b.Strings("tags").value_or(std::vector<std::string>{});
  if (refuse(c, b)) return;
  // The author is taken from the request context and not from the body, so a client cannot name
  // another user as the creator.
  req.CreatedBy = c.Ctx().StringValue(ctx::kUserID);
  // Calling an empty std::function throws, so the check comes first; without a predicate the write
  // counts as one by an ordinary user.
  req.ByAdministrator = is_admin_ && is_admin_(c);
  auto res = svc_->CreateDocument(c, req);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Created(c, ToJson(*res));
}

void Handler::GetDocument(http::Context& c) const {
  auto id = docID(c);
  if (!id) return;
  // Malformed paging values take the defaults, as the document list's do.
  const NodePaging nodes{.Page = text::ParseInt(c.Query("node_page")).value_or(0),
                         .PageSize = text::ParseInt(c.Query("node_page_size")).value_or(0)};
  auto res = svc_->GetDocument(c, *id, nodes);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, ToJson(*res));
}

void Handler::UpdateDocument(http::Context& c) const {
  // The id is checked before the body is read: a PUT to /documents/-1 with broken JSON answers
  // about the id.
  auto id = docID(c);
  if (!id) return;
  auto j = decode(c);
  if (!j) return;
  Body b(*j);
  UpdateDocumentRequest req;
  // Title, directory and tags stay optional so that the service can tell an absent field from one
  // that was sent. Content is required on every update, and an absent format becomes "".
  req.Title = b.Text("title", false);
  req.DirectoryID = b.Uint("directory_id");
  req.Format = b.Text("format", false).value_or("");
  req.Content = b.Text("content", true).value_or("");
  req.Tags = b.Strings("tags");
  req.ChangeNote = b.Text("change_note", false).value_or("");
  if (refuse(c, b)) return;
  auto res = svc_->UpdateDocument(c, *id, req);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, model::ColumnsToJson(*res));
}

void Handler::DeleteDocument(http::Context& c) const {
  auto id = docID(c);
  if (!id) return;
  if (auto st = svc_->DeleteDocument(c, *id); !st) return envelope::Fail(c, st.error());
  envelope::Ok(c, Json{{"deleted", true}, {"id", *id}});
}

void Handler::ListVersions(http::Context& c) const {
  auto id = docID(c);
  if (!id) return;
  auto res = svc_->ListVersions(c, *id);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, Json{{"versions", versions(*res)}});
}

void Handler::RestoreVersion(http::Context& c) const {
  auto id = docID(c);
  if (!id) return;
  auto v = text::ParseInt(c.Param("v"));
  // Parsed as signed, so "-1" reaches this test as a number and gets the same reply as "0" or "x".
  if (!v || *v <= 0) return envelope::Fail(c, invalid("版本号必须为正整数"));
  auto res = svc_->RestoreVersion(c, *id, *v);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, model::ColumnsToJson(*res));
}

void Handler::GetOutline(http::Context& c) const {
  auto id = docID(c);
  if (!id) return;
  // Outline reads belong to a separate interface that a KnowledgeService need not implement. The
  // cast finds out at run time, and a service without it answers 501 before any call is made on
  // it.
  auto* tree = dynamic_cast<TreeService*>(svc_.get());
  if (!tree) {
    return envelope::Fail(c, std::make_shared<const ierr::QuendelError>("当前知识库服务未启用分层摘要树能力",
                                                                        "NOT_IMPLEMENTED", 501));
  }
  auto res = tree->GetOutline(c, *id);
  if (!res) return envelope::Fail(c, res.error());
  Json out{{"outline", list(res->Roots)}, {"node_total", res->NodeTotal}};
  // Both keys appear only when the outline was cut, so a client must take their absence to mean
  // that it is complete.
  if (res->Truncated) {
    out["truncated"] = true;
    out["truncated_to"] = kMaxOutlineNodes;
  }
  envelope::Ok(c, out);
}

void Handler::Search(http::Context& c) const {
  auto j = decode(c);
  if (!j) return;
  Body b(*j);
  auto query = b.Text("query", true).value_or("");
  // An absent top_k reaches the service as 0, just as an explicit 0 does.
  auto top_k = b.Int("top_k").value_or(0);
  if (refuse(c, b)) return;
  auto res = svc_->Search(c, query, top_k);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, Json{{"results", list(*res)}});
}

void Handler::ListTags(http::Context& c) const {
  auto res = svc_->ListTags(c);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, Json{{"tags", *res}});
}

}  // namespace vantri::ostrel::knowledge
