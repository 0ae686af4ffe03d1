/*
 * Appends query-log records through the data layer's insert.
 */
#include "platform/repository/nlq_query_log_repository.h"

#include "platform/db/crud.h"

namespace vantri::repository {

std::shared_ptr<nlqQueryLogRepositoryImpl> NewNLQQueryLogRepository(db::Database db) {
  return std::make_shared<nlqQueryLogRepositoryImpl>(std::move(db));
}

Status nlqQueryLogRepositoryImpl::Create(const ctx::Context& ctx, const model::NLQQueryLog& log) {
  // The insert can fill in fields such as created_at, so it gets a copy of the const record.
  model::NLQQueryLog row = log;
  return db::Insert(ctx, db_, row);
}

}  // namespace vantri::repository
