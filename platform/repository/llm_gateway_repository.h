// LLM routes and providers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/llm.h"

namespace vantri::repository {

// Reads of a missing route or provider fail with ErrNotFound(); other
// failures are the database's errors unchanged.
class LlmGatewayRepository {
 public:
  explicit LlmGatewayRepository(db::Database db) : db_(std::move(db)) {}

  // Every route by task_type, then id.
  Result<std::vector<model::LlmRoute>> ListRoutes(const ctx::Context& ctx);
  Result<model::LlmRoute> GetRouteByID(const ctx::Context& ctx, uint64_t id);
  // Inserts the route, or updates the row of the same (task_type,
  // model_alias) in the same statement: provider_order, fallback_order,
  // cost_limit_cents, description and updated_at take the new values; the
  // row keeps its id, created_at and enabled. An empty ModelAlias becomes
  // the TaskType first. The row's id is written back.
  Status UpsertRoute(const ctx::Context& ctx, model::LlmRoute& route);
  // UpsertRoute for each route in order; stops at the first failure.
  Status SeedDefaultRoutes(const ctx::Context& ctx, std::vector<model::LlmRoute>& routes);
  // Writes every column under the id (inserts a route without one).
  Status UpdateRoute(const ctx::Context& ctx, model::LlmRoute& route);
  Status DeleteRouteByID(const ctx::Context& ctx, uint64_t id);

  Result<model::LlmProvider> GetProviderByID(const ctx::Context& ctx, uint64_t id);
  // The provider whose name equals `name` exactly.
  Result<model::LlmProvider> GetProviderByName(const ctx::Context& ctx, const std::string& name);
  Status UpdateProvider(const ctx::Context& ctx, model::LlmProvider& provider);
  // An empty Kind becomes "openai_compatible"; fails when the name exists.
  Status CreateProvider(const ctx::Context& ctx, model::LlmProvider& provider);

 private:
  db::Database db_;
};

std::shared_ptr<LlmGatewayRepository> NewLlmGatewayRepository(db::Database db);

}  // namespace vantri::repository
