/*
 * Joins the views service to the server. BuildViews gives the service an entity reader that
 * forwards to the fusion service and a rule on who may change a view; RegisterViewRoutes gives the
 * routes their guard and read filter, and the entity half of that filter is visibleEntities. The
 * lambdas made here hold the Server by reference, so it must outlive the service and the routes.
 * s.viewSvc has to be set before the routes are registered.
 */
#include "products/brennic/server/views_wiring.h"

#include "platform/http/context.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/fusion/routes.h"
#include "products/brennic/fusion/service.h"
#include "products/brennic/server/server.h"
#include "products/brennic/views/routes.h"

namespace vantri::brennic::server {

namespace {

class FusionEntityReader final : public views::EntityReader {
 public:
  explicit FusionEntityReader(std::shared_ptr<fusion::FusionService> svc) : svc_(std::move(svc)) {}
  Result<std::vector<fusion::FusedEntity>> ListFusedEntities(const ctx::Context& c,
                                                             const fusion::FusedEntityFilter& f) override {
    return svc_->ListFusedEntities(c, f);
  }

 private:
  std::shared_ptr<fusion::FusionService> svc_;
};

}  // namespace

std::shared_ptr<views::ViewService> BuildViews(Server& s) {
  std::shared_ptr<views::EntityReader> entities;
  // Without a fusion service `entities` stays null and is handed on like that; the view service is
  // built all the same.
  if (s.fusionSvc) entities = std::make_shared<FusionEntityReader>(s.fusionSvc);
  return views::NewViewService(s.db, s.graphStore, entities, s.eventBus, {[&s](views::Options& o) {
                                 o.logger = s.logger;
                                 // Views and links: changed by their creator or an administrator.
                                 o.may_change = [&s](const ctx::Context& c, const std::string& owner) {
                                   const std::string user = c.StringValue(ctx::kUserID);
                                   // The check for an empty user keeps a caller without an id from
                                   // matching a record whose owner is empty too.
                                   return s.isAdmin(c) || (!user.empty() && user == owner);
                                 };
                               }});
}

std::vector<fusion::FusedEntity> visibleEntities(Server& s, http::Context& c, std::vector<fusion::FusedEntity> all) {
  // This gate comes before the classification check, so a refused caller gets an empty list and no
  // entity is looked at.
  if (!s.mayReadIngestion(c)) return {};
  return fusion::VisibleEntities(
      c, [&s](http::Context& rc, const std::string& resource, const std::string& cls) {
        return s.classificationAllowed(rc, resource, cls);
      },
      std::move(all));
}

void RegisterViewRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.viewSvc) return;
  views::RegisterRoutes(
      tok, s.viewSvc,
      {.guard = [&s](std::string resource, std::string action) { return s.abacPEP(std::move(resource), std::move(action)); },
       .read_filter = [&s](http::Context& c) { return readFilter<views::ReadFilter>(s, c); }});
}

}  // namespace vantri::brennic::server
