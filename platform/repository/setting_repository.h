// Key-value settings of system_settings. Every failure is the database's
// error unchanged; a missing row is no setting and no error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/catalog.h"

namespace vantri::repository {

class SettingRepository {
 public:
  virtual ~SettingRepository() = default;
  // Fails when the key exists.
  virtual Status Create(const ctx::Context& ctx, model::Setting& setting) = 0;
  virtual Status Delete(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Status DeleteByKey(const ctx::Context& ctx, const std::string& key) = 0;
  virtual Result<std::optional<model::Setting>> GetByID(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::optional<model::Setting>> GetByKey(const ctx::Context& ctx, const std::string& key) = 0;
  // limit <= 0: every row; offset <= 0: from the first.
  virtual Result<std::vector<model::Setting>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  // Inserts the setting or, in the same statement, updates the row of the
  // same key: value, type and description as given (absent: NULL),
  // updated_at the current time; the row keeps its id and created_at.
  virtual Status Save(const ctx::Context& ctx, model::Setting& setting) = 0;
  // As Save, but a row of the same key keeps its stored value: only type,
  // description and updated_at change (the value given is stored only when
  // the key is new).
  virtual Status SaveKeepingValue(const ctx::Context& ctx, model::Setting& setting) = 0;
  // Writes every column under the id (inserts a setting without one).
  virtual Status Update(const ctx::Context& ctx, model::Setting& setting) = 0;
};

class settingRepositoryImpl final : public SettingRepository {
 public:
  explicit settingRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::Setting& setting) override;
  Status Delete(const ctx::Context& ctx, uint64_t id) override;
  Status DeleteByKey(const ctx::Context& ctx, const std::string& key) override;
  Result<std::optional<model::Setting>> GetByID(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<model::Setting>> GetByKey(const ctx::Context& ctx, const std::string& key) override;
  Result<std::vector<model::Setting>> List(const ctx::Context& ctx, int limit, int offset) override;
  Status Save(const ctx::Context& ctx, model::Setting& setting) override;
  Status SaveKeepingValue(const ctx::Context& ctx, model::Setting& setting) override;
  Status Update(const ctx::Context& ctx, model::Setting& setting) override;

 private:
  db::Database db_;
};

std::shared_ptr<settingRepositoryImpl> NewSettingRepository(db::Database db);

}  // namespace vantri::repository
