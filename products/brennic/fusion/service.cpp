#include "products/brennic/fusion/service.h"

#include "platform/task/manager.h"
#include "products/brennic/fusion/entities.h"

namespace vantri::brennic::fusion {

namespace {
Error notYet() { return ierr::NewInternalServerError("not implemented"); }
}  // namespace

struct FusionService::Impl {
  std::shared_ptr<EventPublisher> events;
  FusionOptions options;
  std::shared_ptr<GraphMappingHook> mapping;
};

FusionService::FusionService(db::Database db, std::shared_ptr<EventPublisher> events, FusionOptions options)
    : impl_(std::make_unique<Impl>()), db_(std::move(db)) {
  impl_->events = std::move(events);
  impl_->options = std::move(options);
}
FusionService::~FusionService() = default;

Result<uint64_t> FusionService::CreateSource(const ctx::Context&, const CreateSourceRequest&) { return Fail(notYet()); }
Status FusionService::UpdateSource(const ctx::Context&, uint64_t, const UpdateSourceRequest&) { return Fail(notYet()); }
Status FusionService::DeleteSource(const ctx::Context&, uint64_t) { return Fail(notYet()); }
Status FusionService::EnableDisable(const ctx::Context&, uint64_t, bool) { return Fail(notYet()); }
Result<IngestionSource> FusionService::GetSource(const ctx::Context&, uint64_t) { return Fail(notYet()); }
Result<std::vector<IngestionSource>> FusionService::ListSources(const ctx::Context&) { return Fail(notYet()); }
Result<FusionService::SourceForExec> FusionService::GetSourceForExec(const ctx::Context&, uint64_t) {
  return Fail(notYet());
}
Result<connector::ConnectorPtr> FusionService::BuildConnector(const IngestionSource&, const ConnectionConfig&) {
  return Fail(notYet());
}
Result<IngestionBatch> FusionService::Ingest(const ctx::Context&, uint64_t, const std::string&) { return Fail(notYet()); }
Result<IngestionBatch> FusionService::IngestAsync(const ctx::Context&, uint64_t, const std::string&) {
  return Fail(notYet());
}
Status FusionService::PauseBatch(const ctx::Context&, uint64_t) { return Fail(notYet()); }
Status FusionService::ResumeBatch(const ctx::Context&, uint64_t) { return Fail(notYet()); }
Result<IngestionBatch> FusionService::GetBatch(const ctx::Context&, uint64_t) { return Fail(notYet()); }
Result<std::vector<IngestionBatch>> FusionService::ListBatches(const ctx::Context&, uint64_t) { return Fail(notYet()); }
Result<std::shared_ptr<ProgressQueue>> FusionService::SubscribeProgress(const ctx::Context&, uint64_t) {
  return Fail(notYet());
}
void FusionService::PublishBatchTerminal(const ctx::Context&, uint64_t) {}
Status FusionService::MarkBatchGraphMappingFailed(const ctx::Context&, uint64_t, const Error&) { return Fail(notYet()); }
Status FusionService::FailInterruptedBatches(const ctx::Context&) { return {}; }
Result<FusedEntity> FusionService::GetFusedEntity(const ctx::Context& c, uint64_t id) {
  return fusion::GetFusedEntity(c, db_, id);
}
Result<std::vector<FusedEntity>> FusionService::ListFusedEntities(const ctx::Context& c, const FusedEntityFilter& f) {
  return fusion::ListFusedEntities(c, db_, f);
}
void FusionService::SetGraphMapping(std::shared_ptr<GraphMappingHook> mapping) { impl_->mapping = std::move(mapping); }
void FusionService::Stop(const ctx::Context&) {}

std::shared_ptr<FusionService> NewFusionService(db::Database db, std::shared_ptr<EventPublisher> events,
                                                FusionOptions options) {
  return std::make_shared<FusionService>(std::move(db), std::move(events), std::move(options));
}

std::vector<uint8_t> MasterKeyFromSigningKey(std::string_view, std::string_view) { return {}; }

Status CheckImportDir(std::string_view) { return Fail(notYet()); }
Status EnsureFile(std::string_view) { return Fail(notYet()); }
Status CheckDBHost(std::string_view, int64_t) { return Fail(notYet()); }
Status ValidateReadOnlyQuery(std::string_view) { return Fail(notYet()); }
std::string AnyToStr(const Json&) { return {}; }

}  // namespace vantri::brennic::fusion
