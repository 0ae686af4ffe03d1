// The eight "/marketplace/items" routes.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/marketplace/marketplace.h"

namespace vantri::caldrin::marketplace {

namespace {

namespace env = envelope;

// Gives each complaint about the shape of a body the same error kind and prefix.
Error badBody(const std::string& why) { return ierr::NewInvalidRequestError("invalid JSON body: " + why); }

template <class T>
Json list(const std::vector<T>& recs) {
  // Starts as an array, so that an empty result is written as [] and not as null.
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// A list of texts; absent or null gives none.
Result<std::optional<std::vector<std::string>>> tagsOf(const Json& b) {
  auto it = b.find("tags");
  // An empty array does not end here: it goes on to become a present, empty list, which lets an
  // update tell "clear the tags" from "leave them".
  if (it == b.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return Fail(badBody("json: cannot unmarshal tags: want a list of strings"));
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail(badBody("json: cannot unmarshal tags: want a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Has three outcomes: an error for a value of another type, no value for an absent or null member,
// and otherwise the text. An empty string counts as present, so {"name":""} carries a name and
// {"name":null} does not.
Result<std::optional<std::string>> textOf(const Json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Fail(badBody(std::string("json: cannot unmarshal ") + key + ": want a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// Serves the PUT body, the body of a repeated publication and the "meta" member of a first one.
// The object check comes first because the helpers look members up by key; other members are
// ignored, and the first one of a wrong type ends the reading.
Result<UpdateItemRequest> updateOf(const Json& b) {
  if (!b.is_object()) return Fail(badBody("want an object"));
  UpdateItemRequest r;
  VT_TRY(r.Name, textOf(b, "name"));
  VT_TRY(r.Description, textOf(b, "description"));
  VT_TRY(r.Tags, tagsOf(b));
  VT_TRY(r.Author, textOf(b, "author"));
  VT_TRY(r.Status, textOf(b, "status"));
  return r;
}

std::string caller(const http::Context& c) { return env::ActingUser(c, ""); }

// Get reports a missing item as a success holding no value, so its callers here must turn that
// case into this error themselves.
void notFound(http::Context& c) { env::Fail(c, ierr::New(ierr::ErrNotFound, "商品不存在")); }

}  // namespace

// Each handler captures its own copy of the shared pointer, which keeps the service alive after
// this function has returned.
void RegisterMarketplaceRoutes(http::RouterGroup& parent, std::shared_ptr<Service> svc) {
  auto& g = parent.Group("/marketplace/items");
  g.SetBodyLimit(env::kBodyLimit);
  g.GET("", [svc](http::Context& c) {
    auto items = svc->List(c, {.Tags = c.Query("tags"), .Q = c.Query("q"), .ItemType = c.Query("item_type"),
                               .Status = c.Query("status")});
    if (!items) return env::Fail(c, items.error());
    // The total is the number of items in this answer.
    env::Ok(c, Json{{"items", list(*items)}, {"total", items->size()}});
  });
  g.POST("", [svc](http::Context& c) {
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    if (!body->is_object()) return env::Fail(c, badBody("want an object"));
    auto type = textOf(*body, "source_type");
    auto id = textOf(*body, "source_id");
    // When both members are malformed, the error for source_type is the one reported. An absent
    // one is no error here and reaches Publish as an empty string.
    for (const auto* r : {&type, &id})
      if (!*r) return env::Fail(c, r->error());
    // Every descriptive field is the body's (or its default), also over an
    // item published before.
    PublishMeta meta{.Name = "", .Description = "", .Tags = std::vector<std::string>{}, .Author = ""};
    if (auto m = body->find("meta"); m != body->end() && !m->is_null()) {
      auto r = updateOf(*m);
      if (!r) return env::Fail(c, r.error());
      // Fills the gaps with empty values instead of leaving them absent: a meta of {"name":"x"}
      // also sets an empty description and an empty tag list.
      meta = {.Name = r->Name.value_or(""), .Description = r->Description.value_or(""),
              .Tags = r->Tags.value_or(std::vector<std::string>{}), .Author = r->Author.value_or(""),
              .Status = r->Status.value_or("")};
    }
    // Must follow the block above, so that it covers a missing meta as well as a missing or empty
    // author. Both ways of building meta set Author, so the dereference always finds a value.
    if (meta.Author->empty()) meta.Author = caller(c);
    auto item = svc->Publish(c, type->value_or(""), id->value_or(""), meta);
    if (!item) return env::Fail(c, item.error());
    env::Ok(c, ToJson(*item));
  });
  g.GET("/:id", [svc](http::Context& c) {
    auto item = svc->Get(c, c.Param("id"));
    // The two checks differ: the first is a failed lookup, the second a lookup that worked and
    // found nothing.
    if (!item) return env::Fail(c, item.error());
    if (!*item) return notFound(c);
    env::Ok(c, ToJson(**item));
  });
  g.PUT("/:id", [svc](http::Context& c) {
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = updateOf(*body);
    if (!req) return env::Fail(c, req.error());
    auto item = svc->Update(c, c.Param("id"), *req);
    if (!item) return env::Fail(c, item.error());
    env::Ok(c, ToJson(*item));
  });
  g.DELETE("/:id", [svc](http::Context& c) {
    if (auto st = svc->Delete(c, c.Param("id")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  // Publishes the item again from the source named in its own rid: "marketplace:metric:7" leads to
  // Publish with metric and 7. The caller cannot choose another source here.
  g.POST("/:id/publish", [svc](http::Context& c) {
    auto found = svc->Get(c, c.Param("id"));
    if (!found) return env::Fail(c, found.error());
    if (!*found) return notFound(c);
    // Refers into found, which therefore has to outlive each use of item.
    const MarketplaceItem& item = **found;
    auto src = parseRID(item.RID);
    if (!src) return env::Fail(c, ierr::NewInvalidRequestError("商品 rid 无法解析发布来源"));
    // The fields the body leaves out keep what the item holds when it is
    // written, not what was read here.
    PublishMeta meta{.Status = "published"};
    // The body is optional; without one, every descriptive field stays absent and only the status
    // is given.
    if (!c.Body().empty()) {
      auto body = env::DecodeBody(c);
      if (!body) return env::Fail(c, body.error());
      auto r = updateOf(*body);
      if (!r) return env::Fail(c, r.error());
      // The optionals are copied as they are, so absent stays absent, unlike in the POST above.
      // The body's status is not copied: even with {"status":"draft"} Publish receives
      // "published".
      meta.Name = r->Name;
      meta.Description = r->Description;
      meta.Tags = r->Tags;
      meta.Author = r->Author;
    }
    auto out = svc->Publish(c, src->SourceType, src->SourceID, meta);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  g.POST("/:id/install", [svc](http::Context& c) {
    auto rec = svc->Install(c, c.Param("id"), caller(c));
    // Only an error from Install itself ends here. An install recorded with the status "failed" is
    // still answered through Ok, so a client has to read the record's status.
    if (!rec) return env::Fail(c, rec.error());
    env::Ok(c, ToJson(*rec));
  });
  g.GET("/:id/installs", [svc](http::Context& c) {
    auto recs = svc->ListInstalls(c, c.Param("id"));
    if (!recs) return env::Fail(c, recs.error());
    env::Ok(c, Json{{"installs", list(*recs)}, {"total", recs->size()}});
  });
}

}  // namespace vantri::caldrin::marketplace
