// The log of answered natural-language questions.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/llm.h"

namespace vantri::repository {

class NLQQueryLogRepository {
 public:
  virtual ~NLQQueryLogRepository() = default;
  // Appends the record as it stands (created_at set by the insert when zero).
  virtual Status Create(const ctx::Context& ctx, const model::NLQQueryLog& log) = 0;
};

class nlqQueryLogRepositoryImpl final : public NLQQueryLogRepository {
 public:
  explicit nlqQueryLogRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, const model::NLQQueryLog& log) override;

 private:
  db::Database db_;
};

std::shared_ptr<nlqQueryLogRepositoryImpl> NewNLQQueryLogRepository(db::Database db);

}  // namespace vantri::repository
