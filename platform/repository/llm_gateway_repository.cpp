/*
 * Reads and writes LLM routes and providers with the data layer's typed calls on the held handle.
 * Single-row reads share one helper that turns an absent row into ErrNotFound(). The upsert path
 * completes a route before writing it, and seeding loops over that path with no transaction around
 * the loop.
 */
#include "platform/repository/llm_gateway_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/key.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

namespace {

// A failed query returns at VT_TRY with its own error, so ErrNotFound() is left for a query that
// ran and found nothing.
template <class T>
Result<T> FirstOrNotFound(const ctx::Context& ctx, const db::Session& s, std::string_view where,
                          const db::Args& args) {
  VT_TRY(auto rec, db::First<T>(ctx, s, where, args));
  if (!rec) return Fail(ErrNotFound());
  return std::move(*rec);
}

}  // namespace

std::shared_ptr<LlmGatewayRepository> NewLlmGatewayRepository(db::Database db) {
  return std::make_shared<LlmGatewayRepository>(std::move(db));
}

Result<std::vector<model::LlmRoute>> LlmGatewayRepository::ListRoutes(const ctx::Context& ctx) {
  return db::Find<model::LlmRoute>(ctx, db_, "", {}, {.order_by = "task_type ASC, id ASC"});
}

Result<model::LlmRoute> LlmGatewayRepository::GetRouteByID(const ctx::Context& ctx, uint64_t id) {
  return FirstOrNotFound<model::LlmRoute>(ctx, db_, "id = ?", {id});
}

Status LlmGatewayRepository::UpsertRoute(const ctx::Context& ctx, model::LlmRoute& route) {
  // The alias is half of the conflict key, so it is filled before the write: task "sql" with no
  // alias is stored as ("sql", "sql") and meets that same row next time.
  if (route.ModelAlias.empty()) route.ModelAlias = route.TaskType;
  // The update path never touches enabled: a route an administrator turned
  // off stays off when the defaults are seeded again.
  route.UpdatedAt = Time{};
  return db::Upsert(ctx, db_, route, {"task_type", "model_alias"},
                    {"provider_order", "fallback_order", "cost_limit_cents", "description", "updated_at"});
}

Status LlmGatewayRepository::SeedDefaultRoutes(const ctx::Context& ctx, std::vector<model::LlmRoute>& routes) {
  // Routes written before a failure stay stored. The loop takes references, so the caller's routes
  // receive their aliases and ids.
  for (auto& route : routes) VT_CHECK(UpsertRoute(ctx, route));
  return {};
}

Status LlmGatewayRepository::UpdateRoute(const ctx::Context& ctx, model::LlmRoute& route) {
  return db::Update(ctx, db_, route);
}

Status LlmGatewayRepository::DeleteRouteByID(const ctx::Context& ctx, uint64_t id) {
  return detail::DeleteWhere<model::LlmRoute>(ctx, db_, "id = ?", {id});
}

Result<model::LlmProvider> LlmGatewayRepository::GetProviderByID(const ctx::Context& ctx, uint64_t id) {
  return FirstOrNotFound<model::LlmProvider>(ctx, db_, "id = ?", {id});
}

Result<model::LlmProvider> LlmGatewayRepository::GetProviderByName(const ctx::Context& ctx, const std::string& name) {
  return FirstOrNotFound<model::LlmProvider>(ctx, db_, "name = ?", {name});
}

Status LlmGatewayRepository::UpdateProvider(const ctx::Context& ctx, model::LlmProvider& provider) {
  return db::Update(ctx, db_, provider);
}

Status LlmGatewayRepository::CreateProvider(const ctx::Context& ctx, model::LlmProvider& provider) {
  // The default is set on the caller's object, which therefore shows the stored Kind afterwards.
  if (provider.Kind.empty()) provider.Kind = "openai_compatible";
  return db::Insert(ctx, db_, provider);
}

}  // namespace vantri::repository
