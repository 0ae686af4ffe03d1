// The marketplace: a piece of analytic content (an object type, a metric
// with its entity, dimensions and measures, a dashboard with its charts, an application with its pages and components,
// a notebook with its cells, an entity-resolution project) published as an
// item that holds a copy of it, published again as a new version, and
// installed as new records of the installer.
//
//   marketplace::Service svc({.DB = db, .Ontology = ontology, .Apps = apps, .ReadCheck = check});
//   VT_TRY(auto item, svc.Publish(ctx, "app", "12", {.Name = "sales"}));
//   VT_TRY(auto rec, svc.Install(ctx, item.ID, user_id));   // rec.Status "success" or "failed"
//
// The item's publisher (created_by) or an administrator changes, deletes
// and publishes an item again; a publication first asks the source's own
// read rule (ReadCheck). A failed install leaves nothing of itself behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::caldrin::ontology {
class OntologyService;
}
namespace vantri::caldrin::apps {
class AppService;
}
namespace vantri::caldrin::dashboard {
class DashboardService;
}
namespace vantri::caldrin::notebook {
class Service;
}
namespace vantri::caldrin::fusion {
class Service;
}
namespace vantri::caldrin::metric {
class MetricService;
}

namespace vantri::caldrin::marketplace {

// Table cm_items.
struct MarketplaceItem {
  std::string ID{};
  std::string RID{};
  std::string Name{};
  std::string Description{};
  std::string ItemType{};
  std::string Payload{};
  int64_t Version = 1;
  std::string Author{};
  std::string Tags{};
  std::string Status = "draft";
  int64_t Downloads = 0;
  // The publisher's user id at the first publication.
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table cm_installs.
struct MarketplaceInstall {
  std::string ID{};
  std::string ItemID{};
  int64_t Version = 0;
  std::string TargetRef{};
  std::string Status{};
  std::string Error{};
  Time CreatedAt{};
};

const db::Table<MarketplaceItem>& DescribeTable(const MarketplaceItem*);
const db::Table<MarketplaceInstall>& DescribeTable(const MarketplaceInstall*);
Json ToJson(const MarketplaceItem& i);
Json ToJson(const MarketplaceInstall& i);
// cm_items and cm_installs.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// A non-empty list as its JSON array text, an empty one as "".
std::string SetTags(const std::vector<std::string>& tags);
// The stored tags; none for a blank text or one that is not a list of texts.
std::vector<std::string> TagList(const std::string& stored);
// "a, b,,c" -> a, b, c.
std::vector<std::string> splitTags(const std::string& text);

struct RIDSource {
  std::string SourceType{};
  std::string SourceID{};
};
std::optional<RIDSource> parseRID(const std::string& rid);

// Absent members: a new item takes its defaults (the source's name, no
// description, tags or author); an item published again keeps what it holds.
struct PublishMeta {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::string> Author{};
  std::string Status{};
};

// Absent members leave the field as it is.
struct UpdateItemRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::string> Author{};
  std::optional<std::string> Status{};
};

struct ListQuery {
  std::string Tags{};
  std::string Q{};
  std::string ItemType{};
  std::string Status{};
};

// Whether the caller of `c` may read the source (kind, source id as given);
// a refusal is answered as the source's own route answers it.
using ReadCheck = std::function<Status(const ctx::Context& c, const std::string& kind, const std::string& source_id)>;
// Whether the caller of `c` is an administrator.
using AdminCheck = std::function<bool(const ctx::Context& c)>;
// Whether the caller of `c` may create metric records over the object type
// with that base table and data source, as the metric routes decide.
using MetricWriteCheck = std::function<Status(const ctx::Context& c, uint64_t object_type_id,
                                              const std::string& base_table, uint64_t data_source_id)>;

struct Deps {
  db::Database DB{};
  log::Logger Logger{};
  std::shared_ptr<ontology::OntologyService> Ontology{};
  std::shared_ptr<metric::MetricService> Metric{};
  std::shared_ptr<dashboard::DashboardService> Dashboard{};
  std::shared_ptr<apps::AppService> Apps{};
  std::shared_ptr<notebook::Service> Notebook{};
  std::shared_ptr<fusion::Service> Fusion{};
  ReadCheck CanRead{};
  AdminCheck IsAdmin{};
  MetricWriteCheck CanWriteMetric{};
};

class Service {
 public:
  // "marketplace: db 必填" (std::invalid_argument) without a database.
  explicit Service(Deps deps);

  // The caller of `c` publishes; publishing an existing item again needs
  // its publisher or an administrator.
  Result<MarketplaceItem> Publish(const ctx::Context& c, const std::string& source_type,
                                  const std::string& source_id, const PublishMeta& meta);
  Result<std::optional<MarketplaceItem>> Get(const ctx::Context& c, const std::string& id);
  Result<std::vector<MarketplaceItem>> List(const ctx::Context& c, const ListQuery& q);
  Result<MarketplaceItem> Update(const ctx::Context& c, const std::string& id, const UpdateItemRequest& req);
  Status Delete(const ctx::Context& c, const std::string& id);
  // The item's publisher or an administrator; 403 "需要 admin 权限" otherwise.
  Status RequireOwner(const ctx::Context& c, const MarketplaceItem& item) const;

  Result<MarketplaceInstall> Install(const ctx::Context& c, const std::string& item_id, const std::string& user_id);
  // Newest first.
  Result<std::vector<MarketplaceInstall>> ListInstalls(const ctx::Context& c, const std::string& item_id);

 private:
  struct exported {
    std::string payload, default_name;
  };
  Result<exported> exportPayload(const ctx::Context& c, const std::string& kind, const std::string& source_id);
  Result<std::optional<MarketplaceItem>> getByRID(const ctx::Context& c, const std::string& rid);
  Result<std::string> installPayload(const ctx::Context& c, const MarketplaceItem& item, const std::string& user);
  Result<std::string> installObject(const ctx::Context& c, const Json& content);
  Result<std::string> installMetric(const ctx::Context& c, const Json& content, const std::string& user);
  Result<std::string> installApp(const ctx::Context& c, const Json& content, const std::string& user);
  Result<std::string> installDashboard(const ctx::Context& c, const Json& content, const std::string& user);
  Result<std::string> installNotebook(const ctx::Context& c, const Json& content, const std::string& user);
  Result<std::string> installFusionProject(const ctx::Context& c, const Json& content);

  Deps d_;
};

// The eight "/marketplace/items" routes on `g` (2 MiB bodies).
void RegisterMarketplaceRoutes(http::RouterGroup& g, std::shared_ptr<Service> svc);

}  // namespace vantri::caldrin::marketplace
