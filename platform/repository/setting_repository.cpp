/*
 * Stores settings as rows through the shared database helpers, one statement shape per method.
 * Failures pass through unwrapped, unlike the repositories that prefix their errors. Create and
 * Update work on a row as such, while Save and SaveKeepingValue let setting_key decide between
 * insert and update, and differ only in the columns they overwrite.
 */
#include "platform/repository/setting_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

std::shared_ptr<settingRepositoryImpl> NewSettingRepository(db::Database db) {
  return std::make_shared<settingRepositoryImpl>(std::move(db));
}

Status settingRepositoryImpl::Create(const ctx::Context& ctx, model::Setting& setting) {
  return db::Insert(ctx, db_, setting);
}

Status settingRepositoryImpl::Update(const ctx::Context& ctx, model::Setting& setting) {
  return db::Save(ctx, db_, setting);
}

Status settingRepositoryImpl::Delete(const ctx::Context& ctx, uint64_t id) {
  return detail::DeleteWhere<model::Setting>(ctx, db_, "id = ?", {id});
}

Status settingRepositoryImpl::DeleteByKey(const ctx::Context& ctx, const std::string& key) {
  // A key without a row still succeeds, so deleting twice is harmless.
  return detail::DeleteWhere<model::Setting>(ctx, db_, "setting_key = ?", {key});
}

Result<std::optional<model::Setting>> settingRepositoryImpl::GetByID(const ctx::Context& ctx, uint64_t id) {
  return db::First<model::Setting>(ctx, db_, "id = ?", {id});
}

Result<std::optional<model::Setting>> settingRepositoryImpl::GetByKey(const ctx::Context& ctx,
                                                                      const std::string& key) {
  return db::First<model::Setting>(ctx, db_, "setting_key = ?", {key});
}

Result<std::vector<model::Setting>> settingRepositoryImpl::List(const ctx::Context& ctx, int limit, int offset) {
  return detail::ListRows<model::Setting>(ctx, db_, limit, offset);
}

Status settingRepositoryImpl::Save(const ctx::Context& ctx, model::Setting& setting) {
  // Drops a time the caller may have read from the stored row, so that the old value is not
  // written back as updated_at.
  setting.UpdatedAt = Time{};
  return db::Upsert(ctx, db_, setting, {"setting_key"},
                    {"setting_value", "setting_type", "description", "updated_at"});
}

Status settingRepositoryImpl::SaveKeepingValue(const ctx::Context& ctx, model::Setting& setting) {
  setting.UpdatedAt = Time{};
  // setting_value is missing from the update list on purpose: with "5" stored and "1" given, the
  // row keeps "5".
  return db::Upsert(ctx, db_, setting, {"setting_key"}, {"setting_type", "description", "updated_at"});
}

}  // namespace vantri::repository
