/*
 * Turns HTTP requests on the prompt routes into PromptService calls and the results into envelope
 * answers. Requests with a JSON body pass through body(), then Fields, then Refused(), and the
 * service is called after that; version paths pass through versionParam(). When one of these
 * helpers yields nothing, or Refused() is true, the answer is already written, so the handler must
 * return at once. Rules about names, template syntax and versions are left to the service, whose
 * errors go to envelope::Fail unchanged.
 */
#include "products/ostrel/prompt/handler.h"

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"

namespace vantri::ostrel::prompt {
namespace {

// The JSON object of the body; none after answering (413 for a body past
// the limit, else 400 "请求体不合法: ...").
std::optional<Json> body(http::Context& c) {
  auto j = c.BodyJson();
  if (!j) {
    // The size refusal is passed on as it came and so keeps its 413; other read or parse failures
    // become a 400 with the prefix below.
    if (auto q = ierr::AsQuendel(j.error()); q && q->Status == 413) {
      envelope::Fail(c, j.error());
    } else {
      envelope::InvalidRequest(c, "请求体不合法: " + ErrorText(j.error()));
    }
    return std::nullopt;
  }
  // Valid JSON such as [] gets this far, but Fields looks values up by key and needs an object.
  if (!j->is_object()) {
    envelope::InvalidRequest(c, "请求体不合法: body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*j);
}

// Text fields of a body; the first problem is kept.
class Fields {
 public:
  // Keeps a reference, so the parsed body must outlive the Fields; the handlers hold it in a local
  // declared before.
  explicit Fields(const Json& j) : j_(j) {}

  // A required field must be a non-empty text; an absent or null optional
  // one is empty.
  std::string Text(const char* key, bool required) {
    auto it = j_.find(key);
    // An explicit null counts as absent, so {"description":null} is accepted while {"name":null}
    // on create is reported as required.
    if (it == j_.end() || it->is_null()) {
      if (required) problem(std::string("field '") + key + "' is required");
      return "";
    }
    if (!it->is_string()) {
      problem(std::string("field '") + key + "' must be a string");
      return "";
    }
    std::string s = it->get<std::string>();
    // Catches just the empty string. A text of blanks passes here and is refused by the service
    // with its own message.
    if (required && s.empty()) problem(std::string("field '") + key + "' is required");
    return s;
  }
  // An object of texts; absent or null is empty.
  Variables Map(const char* key) {
    Variables out;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return out;
    if (!it->is_object()) {
      problem(std::string("field '") + key + "' must be an object of strings");
      return out;
    }
    // Reading stops at the first entry that is not a text and the map returned is partial, so
    // callers must ask Refused() before using it. With {"variables":{"Question":1}} the problem
    // names 'variables.Question'.
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        problem(std::string("field '") + key + "." + k + "' must be a string");
        return out;
      }
      out[k] = v.get<std::string>();
    }
    return out;
  }
  // Answers 400 when a problem was found.
  bool Refused(http::Context& c) const {
    // An empty error_ means no problem so far, so this has to come after the last field is read
    // and before the service is called.
    if (error_.empty()) return false;
    envelope::InvalidRequest(c, "请求体不合法: " + error_);
    return true;
  }

 private:
  void problem(std::string s) {
    // Later problems are dropped, so the order of reads decides the message: {} sent to create
    // reports 'name', not 'content'.
    if (error_.empty()) error_ = std::move(s);
  }
  const Json& j_;
  std::string error_;
};

// The ":v" path value; none after answering 400.
std::optional<int64_t> versionParam(http::Context& c) {
  // Versions start at 1. "abc" fails to parse, "0" and "-1" parse but fail the range check, and
  // all three get the same answer.
  auto v = text::ParseInt(c.Param("v"));
  if (!v || *v <= 0) {
    envelope::InvalidRequest(c, "版本号必须为正整数");
    return std::nullopt;
  }
  return v;
}

Json list(const std::vector<Prompt>& rows) {
  // Starts as an array so that no rows are answered as [] and not as null.
  Json out = Json::array();
  for (const auto& p : rows) out.push_back(model::ColumnsToJson(p));
  return out;
}

}  // namespace

void Handler::RegisterRoutes(http::RouterGroup& admin, std::shared_ptr<Handler> h) {
  auto& g = admin.Group("/prompts");
  // Wraps a member function as a route callback. Each callback holds its own copy of the
  // shared_ptr, which keeps the handler alive as long as the routes are.
  auto bind = [h](void (Handler::*fn)(http::Context&) const) {
    return [h, fn](http::Context& c) { ((*h).*fn)(c); };
  };
  g.GET("/templates", bind(&Handler::List));
  g.POST("/templates", bind(&Handler::Create));
  g.GET("/templates/:name", bind(&Handler::Get));
  g.PUT("/templates/:name", bind(&Handler::Update));
  g.DELETE("/templates/:name", bind(&Handler::Delete));
  g.GET("/templates/:name/versions", bind(&Handler::ListVersions));
  g.DELETE("/templates/:name/versions/:v", bind(&Handler::DeleteVersion));
  g.POST("/templates/:name/versions/:v/rollback", bind(&Handler::Rollback));
  g.POST("/compile", bind(&Handler::Compile));
}

void Handler::List(http::Context& c) const {
  auto rows = svc_->List(c);
  if (!rows) return envelope::Fail(c, rows.error());
  envelope::Ok(c, Json{{"templates", list(*rows)}});
}

void Handler::Create(http::Context& c) const {
  auto j = body(c);
  if (!j) return;
  Fields f(*j);
  CreateRequest req;
  // Fields are read without stopping at a problem; Refused() below then decides once for all of
  // them.
  req.Name = f.Text("name", true);
  req.Content = f.Text("content", true);
  req.ModelFamily = f.Text("model_family", false);
  req.Description = f.Text("description", false);
  if (f.Refused(c)) return;
  auto p = svc_->Create(c, req);
  if (!p) return envelope::Fail(c, p.error());
  // Answers with the row the service returned, not the request, so the client sees the trimmed
  // name and the default model family.
  envelope::Created(c, model::ColumnsToJson(*p));
}

void Handler::Get(http::Context& c) const {
  auto p = svc_->GetActive(c, c.Param("name"));
  if (!p) return envelope::Fail(c, p.error());
  envelope::Ok(c, model::ColumnsToJson(*p));
}

void Handler::Update(http::Context& c) const {
  auto j = body(c);
  if (!j) return;
  Fields f(*j);
  // The template is named by the path; a "name" in the body is ignored. An omitted model_family
  // arrives empty and makes the service keep that of the newest version, while an omitted
  // description is stored as empty.
  UpdateRequest req;
  req.Content = f.Text("content", true);
  req.ModelFamily = f.Text("model_family", false);
  req.Description = f.Text("description", false);
  if (f.Refused(c)) return;
  auto p = svc_->Update(c, c.Param("name"), req);
  if (!p) return envelope::Fail(c, p.error());
  envelope::Ok(c, model::ColumnsToJson(*p));
}

void Handler::Delete(http::Context& c) const {
  const std::string name = c.Param("name");
  if (auto st = svc_->Delete(c, name); !st) return envelope::Fail(c, st.error());
  envelope::Ok(c, Json{{"deleted", true}, {"name", name}});
}

void Handler::ListVersions(http::Context& c) const {
  auto rows = svc_->ListVersions(c, c.Param("name"));
  if (!rows) return envelope::Fail(c, rows.error());
  envelope::Ok(c, Json{{"versions", list(*rows)}});
}

void Handler::DeleteVersion(http::Context& c) const {
  // Checked before the service is asked, so a bad version gives 400 even when the template does
  // not exist.
  auto v = versionParam(c);
  if (!v) return;
  const std::string name = c.Param("name");
  if (auto st = svc_->DeleteVersion(c, name, *v); !st) return envelope::Fail(c, st.error());
  envelope::Ok(c, Json{{"deleted", true}, {"name", name}, {"version", *v}});
}

void Handler::Rollback(http::Context& c) const {
  auto v = versionParam(c);
  if (!v) return;
  auto p = svc_->Rollback(c, c.Param("name"), *v);
  if (!p) return envelope::Fail(c, p.error());
  envelope::Ok(c, model::ColumnsToJson(*p));
}

void Handler::Compile(http::Context& c) const {
  auto j = body(c);
  if (!j) return;
  Fields f(*j);
  const std::string name = f.Text("template_name", true);
  // Absent variables give an empty map, which is a valid preview: the standard placeholders then
  // render as empty text.
  const Variables vars = f.Map("variables");
  if (f.Refused(c)) return;
  auto out = svc_->Compile(c, name, vars);
  if (!out) return envelope::Fail(c, out.error());
  envelope::Ok(c, ToJson(*out));
}

}  // namespace vantri::ostrel::prompt
