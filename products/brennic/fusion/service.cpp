#include "products/brennic/fusion/service.h"

#include "platform/crypto/secret.h"
#include "products/brennic/fusion/entities.h"
#include "products/brennic/fusion/internal.h"

namespace vantri::brennic::fusion {

FusionService::FusionService(db::Database db, std::shared_ptr<EventPublisher> events, FusionOptions options)
    : impl_(std::make_shared<Impl>()), db_(db) {
  auto& im = *impl_;
  im.db = std::move(db);
  im.events = std::move(events);
  if (options.master_key.size() == crypto::kMasterKeySize) im.master_key = std::move(options.master_key);
  im.policy = std::move(options.target_policy);
  datasource::ConnectorFactory inner = std::move(options.connector_factory);
  if (!inner) inner = [](const domain::DataSource& ds) { return connector::CreateConnector(ds); };
  im.factory = im.policy ? datasource::GuardedFactory(im.policy, std::move(inner)) : std::move(inner);
  im.logger = std::move(options.logger);
  im.after_chunk = std::move(options.after_chunk);
  if (options.task_manager) {
    im.tasks = std::move(options.task_manager);
    im.tasks_given = true;
  }
}

FusionService::~FusionService() { Stop(ctx::Background().WithTimeout(std::chrono::seconds(5))); }

Result<FusedEntity> FusionService::GetFusedEntity(const ctx::Context& c, uint64_t id) {
  return fusion::GetFusedEntity(c, db_, id);
}

Result<std::vector<FusedEntity>> FusionService::ListFusedEntities(const ctx::Context& c, const FusedEntityFilter& f) {
  return fusion::ListFusedEntities(c, db_, f);
}

void FusionService::SetGraphMapping(std::shared_ptr<GraphMappingHook> mapping) {
  std::lock_guard lock(impl_->mapping_mu);
  impl_->mapping = std::move(mapping);
}

void FusionService::Stop(const ctx::Context& c) {
  auto& im = *impl_;
  im.base.Cancel();
  if (im.tasks && !im.tasks_given) im.tasks->Stop(c);
  std::unique_lock lock(im.runs_mu);
  const auto deadline = c.Deadline().value_or(ctx::Context::Clock::now() + std::chrono::seconds(5));
  im.runs_cv.wait_until(lock, deadline, [&] { return im.runs == 0; });
}

std::shared_ptr<FusionService> NewFusionService(db::Database db, std::shared_ptr<EventPublisher> events,
                                                FusionOptions options) {
  return std::make_shared<FusionService>(std::move(db), std::move(events), std::move(options));
}

}  // namespace vantri::brennic::fusion
