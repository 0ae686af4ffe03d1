// The evidence-answer routes; they answer {"code":0,"data"} or
// {"code","error"}, and every route serves the asking user's answers only.
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/decision/service.h"

namespace vantri::ostrel::decision {

namespace {

// 1 << 20 is 1048576 bytes, or 1 MiB.
constexpr size_t kMaxBody = size_t{1} << 20;

// An ID of nothing but white space becomes "anonymous"; any other is returned untrimmed. The three
// routes must all use this function, since answers are stored and looked up under its result.
std::string actingUser(const http::Context& c) {
  std::string id = c.GetString(ctx::kUserID);
  return text::TrimUnicodeSpace(id).empty() ? "anonymous" : id;
}

struct answerRequest {
  std::string Question, DataSourceName;
};

// The body as the answer request: an object whose "question" and
// "data_source" (any letter case) are texts when present.
Result<answerRequest> readRequest(const http::Context& c) {
  auto body = c.BodyJson();
  if (!body) {
    auto q = ierr::AsQuendel(body.error());
    // A body over the size limit keeps its own error, so the route can answer with that status.
    // Other read errors are flattened to plain text, which the route then wraps as an invalid
    // request.
    if (q && q->Status == 413) return Fail(body.error());
    return Fail(NewError(q ? q->Detail : ErrorText(body.error())));
  }
  answerRequest req;
  // A JSON null counts as an empty request. Both fields stay empty, and it is left to the service
  // to judge an empty question.
  if (body->is_null()) return req;
  if (!body->is_object()) return Fail(NewError("body is not a JSON object"));
  for (auto [key, out] : {std::pair{"question", &req.Question}, std::pair{"data_source", &req.DataSourceName}}) {
    const Json* v = memberFold(*body, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Fail(NewError(std::string(key) + " is not a text"));
    *out = v->get<std::string>();
  }
  return req;
}

}  // namespace

void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<DecisionService> svc, http::Handler model_gate) {
  auto& g = group.Group("/decision");
  g.SetBodyLimit(kMaxBody);
  // Only the route that calls the model goes behind the gate, so stored answers stay readable when
  // the gate refuses. Without a gate, m is the same group as g.
  auto& m = model_gate ? group.Group("/decision", {std::move(model_gate)}) : g;
  m.SetBodyLimit(kMaxBody);
  // The whole pipeline, with its model calls, runs inside the request.
  m.POST("/answer", [svc](http::Context& c) {
     auto req = readRequest(c);
     if (!req) {
       // Tells the two kinds of error from readRequest apart: the oversized body passes unchanged,
       // while plain errors get the invalid-request wrapping below.
       if (ierr::AsQuendel(req.error())) return envelope::CodeError(c, req.error());
       return envelope::CodeError(c, ierr::NewInvalidRequestError("请求体非法: " + ErrorText(req.error())));
     }
     auto out = svc->Answer(c, req->Question, actingUser(c), req->DataSourceName);
     out ? envelope::DataOk(c, ToJson(*out)) : envelope::CodeError(c, out.error());
   }).Blocking();
  g.GET("/answers", [svc](http::Context& c) {
    auto n = text::ParseInt(c.Query("limit"));
    // A missing, unreadable or out-of-range limit becomes 0, which leaves the number to
    // ListAnswers. "100" is kept, while "101" and "-5" both become 0.
    const int limit = n && *n >= 1 && *n <= 100 ? static_cast<int>(*n) : 0;
    auto rows = svc->ListAnswers(c, limit, actingUser(c));
    if (!rows) return envelope::CodeError(c, rows.error());
    Json list = Json::array();
    for (const auto& r : *rows) list.push_back(ToJson(r));
    // The total is the number of rows in this reply, not of all the answers the user has stored.
    envelope::DataOk(c, Json{{"answers", std::move(list)}, {"total", rows->size()}});
  });
  g.GET("/answers/:id", [svc](http::Context& c) {
    auto out = svc->GetAnswer(c, c.Param("id"), actingUser(c));
    out ? envelope::DataOk(c, ToJson(*out)) : envelope::CodeError(c, out.error());
  });
}

}  // namespace vantri::ostrel::decision
