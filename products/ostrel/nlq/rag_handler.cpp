// The "/rag" routes.
#include <algorithm>
#include <chrono>

#include "platform/datasource/datasource_service.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/nlq/respond.h"

namespace vantri::ostrel::nlq {

namespace {

// "data_source_id" of a body: absent or 0 is none; not a whole number fails.
Result<uint64_t> dataSourceID(const Json& body) {
  auto it = body.find("data_source_id");
  if (it == body.end() || it->is_null()) return uint64_t{0};
  // A whole number of 0 or more passes whether the JSON value is held as signed or unsigned; -1,
  // 1.0 and "3" are refused. The sign is checked before the conversion below, since a negative
  // number read as uint64_t would turn into a huge id.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return Fail(ierr::NewInvalidRequestError("请求体不合法: data_source_id 需为非负整数"));
  return it->get<uint64_t>();
}

// Id 0 gives an empty name without touching the service, so a request that names no source works
// with a null ds too. For other ids a missing service and a failed lookup give the caller the same
// not-found error.
Result<std::string> resolveDataSourceName(const ctx::Context& c, datasource::DataSourceService* ds, uint64_t id) {
  if (id == 0) return std::string();
  if (!ds) return Fail(ierr::New(ierr::ErrDataSourceNotFound, "数据源不存在"));
  auto rec = ds->GetDataSourceByID(c, id);
  if (!rec) return Fail(ierr::New(ierr::ErrDataSourceNotFound, "数据源不存在"));
  return rec->Name;
}

// An empty list gives [] and not null, because out starts as an array.
Json channelsJson(const std::vector<model::RAGChannelConfig>& list) {
  Json out = Json::array();
  for (const auto& ch : list) out.push_back(model::ColumnsToJson(ch));
  return out;
}

}  // namespace

// The handlers capture the shared pointers by value, so the services live as long as the routes
// do. The groups decide who gets in: retrieval and the channel listing hang on authed, channel
// updates and index rebuilds on admin.
void RegisterRAGRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<RAGService> svc,
                       std::shared_ptr<datasource::DataSourceService> dsSvc, log::Logger, http::Handler read_gate) {
  auto& g = authed.Group("/rag");
  // With a gate, /retrieve gets a group of its own that runs it first. Without one, r is the same
  // group as g. The channel listing is registered on g and does not pass the gate.
  auto& r = read_gate ? authed.Group("/rag", {std::move(read_gate)}) : g;
  auto& a = admin.Group("/rag");
  r.POST("/retrieve", [svc, dsSvc](http::Context& c) {
    auto body = c.BodyJson();
    if (!body) return envelope::InvalidRequest(c, badBody(body.error()));
    auto q = body->is_object() ? body->find("question") : body->end();
    // The type is tested before get<std::string>(), which throws on a value that is not a string.
    // A question of spaces passes here; the service trims it and refuses it.
    if (!body->is_object() || q == body->end() || !q->is_string() || q->get<std::string>().empty())
      return envelope::InvalidRequest(c, "请求体不合法: question 为必填项");
    auto top = body->find("top_k");
    if (top != body->end() && !top->is_null() && !top->is_number_integer())
      return envelope::InvalidRequest(c, "请求体不合法: top_k 需为整数");
    auto id = dataSourceID(*body);
    if (!id) return envelope::Fail(c, id.error());
    auto name = resolveDataSourceName(c, dsSvc.get(), *id);
    if (!name) return envelope::Fail(c, name.error());
    // Started after validation and the source lookup, so latency_ms covers the retrieval and
    // turning its results into JSON. A steady clock is not moved by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    // The user id travels on the context; the per-user recall, such as the few-shot examples,
    // reads it from there.
    const ctx::Context rc = WithRAGUser(c, c.GetString(std::string(ctx::kUserID)));
    // An absent or null top_k becomes 0. The clamp works on 64 bits before the cast to int:
    // 5000000000 becomes 1000, where a bare cast would keep only the low 32 bits, and -7 becomes
    // -1.
    const int top_k = top != body->end() && top->is_number_integer()
                          ? static_cast<int>(std::clamp<int64_t>(top->get<int64_t>(), -1, 1000))
                          : 0;
    auto res = svc->RetrieveMulti(rc, q->get<std::string>(), *name, top_k);
    if (!res) return envelope::Fail(c, res.error());
    Json docs = Json::array();
    for (const auto& d : res->Documents) docs.push_back(ToJson(d));
    envelope::Ok(c, Json{{"documents", docs},
               {"contexts", ToJson(res->Contexts)},
               {"channels_used", res->ChannelsUsed},
               {"latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()}});
  });
  g.GET("/channels", [svc](http::Context& c) { envelope::Ok(c, Json{{"channels", channelsJson(svc->ListChannels(c))}}); });
  a.PUT("/channels", [svc](http::Context& c) {
    auto body = c.BodyJson();
    if (!body) return envelope::InvalidRequest(c, badBody(body.error()));
    auto list = body->is_object() ? body->find("channels") : body->end();
    if (!body->is_object() || list == body->end() || !list->is_array())
      return envelope::InvalidRequest(c, "请求体不合法: channels 为必填数组");
    if (list->empty()) return envelope::InvalidRequest(c, "channels 不能为空");
    // Elements are gathered first and handed over together, so a wrong type in the third one
    // refuses the request before UpdateChannels has written the first two.
    std::vector<model::RAGChannelConfig> entries;
    for (const Json& e : *list) {
      if (!e.is_object()) return envelope::InvalidRequest(c, "请求体不合法: channels 元素需为对象");
      model::RAGChannelConfig ch;
      auto name = e.find("channel"), en = e.find("enabled"), w = e.find("weight");
      // A null field counts as absent and leaves the struct's default in place. An entry is a full
      // setting rather than a patch: one without a weight is stored with the default weight, not
      // with the weight the channel had.
      if ((name != e.end() && !name->is_string() && !name->is_null()) ||
          (en != e.end() && !en->is_boolean() && !en->is_null()) ||
          (w != e.end() && !w->is_number() && !w->is_null()))
        return envelope::InvalidRequest(c, "请求体不合法: channel/enabled/weight 类型不正确");
      if (name != e.end() && name->is_string()) ch.Channel = name->get<std::string>();
      if (en != e.end() && en->is_boolean()) ch.Enabled = en->get<bool>();
      if (w != e.end() && w->is_number()) ch.Weight = w->get<double>();
      entries.push_back(std::move(ch));
    }
    if (auto st = svc->UpdateChannels(c, entries); !st) return envelope::Fail(c, st.error());
    // The list is read back from the service, so the answer shows what is in force after the
    // update and not an echo of the request.
    envelope::Ok(c, Json{{"updated", true}, {"channels", channelsJson(svc->ListChannels(c))}});
  });
  a.POST("/index/rebuild", [svc, dsSvc](http::Context& c) {
    uint64_t id = 0;
    // An empty or blank body is allowed and leaves id at 0, which resolves to the empty name: the
    // rebuild then covers all sources.
    if (!text::TrimSpace(c.Body()).empty()) {
      auto body = c.BodyJson();
      if (!body) return envelope::InvalidRequest(c, badBody(body.error()));
      if (!body->is_object()) return envelope::InvalidRequest(c, "请求体不合法: 需为 JSON 对象");
      auto got = dataSourceID(*body);
      if (!got) return envelope::Fail(c, got.error());
      id = *got;
    }
    auto name = resolveDataSourceName(c, dsSvc.get(), id);
    if (!name) return envelope::Fail(c, name.error());
    auto res = svc->RebuildMetadataIndex(c, *name);
    if (!res) return envelope::Fail(c, res.error());
    envelope::Ok(c, *res);
  });
}

}  // namespace vantri::ostrel::nlq
