/*
 * Implements the configuration tables' repository interfaces as short parameterized queries over
 * the generic record repository. The classes are local to this file, so callers get them as shared
 * pointers to the interfaces, through NewConfigRepos. Methods without a session argument run on
 * the repository's own database; those that take one run on it, so they join the caller's
 * transaction when the session is one.
 */
#include "products/dorvane/configmgr/repository.h"

#include <fmt/format.h>

#include "platform/db/crud.h"

namespace vantri::dorvane::configmgr {

namespace {

// recordRepo supplies the generic record operations of the interface, so only the queries specific
// to the table are written here; the inherited constructors let make_shared pass the database
// straight through.
class templateRepository final : public store::recordRepo<ConfigTemplate, ConfigTemplateRepository> {
 public:
  using recordRepo::recordRepo;
  Result<std::optional<ConfigTemplate>> GetByName(const ctx::Context& c, uint64_t project_id,
                                                  const std::string& name) const override {
    return db::First<ConfigTemplate>(c, database(), "project_id = ? AND name = ?", {project_id, name});
  }
  Result<std::vector<ConfigTemplate>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<ConfigTemplate>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }
};

class envConfigRepository final : public store::recordRepo<EnvironmentConfig, EnvironmentConfigRepository> {
 public:
  using recordRepo::recordRepo;
  Result<std::optional<EnvironmentConfig>> GetByTemplateAndEnv(const ctx::Context& c, uint64_t template_id,
                                                               uint64_t environment_id) const override {
    return db::First<EnvironmentConfig>(c, database(), "config_template_id = ? AND environment_id = ?",
                                        {template_id, environment_id});
  }
  Result<std::vector<EnvironmentConfig>> ListByTemplate(const ctx::Context& c, uint64_t template_id) const override {
    return db::Find<EnvironmentConfig>(c, database(), "config_template_id = ?", {template_id}, {.order_by = "id"});
  }
};

class secretRepository final : public store::recordRepo<Secret, SecretRepository> {
 public:
  using recordRepo::recordRepo;
  Result<std::optional<Secret>> GetByName(const ctx::Context& c, uint64_t project_id,
                                          const std::string& name) const override {
    // The session argument selects the overload below, so both forms share one query.
    return GetByName(c, database(), project_id, name);
  }
  Result<std::vector<Secret>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return ListByProject(c, database(), project_id);
  }
  Result<std::optional<Secret>> GetByName(const ctx::Context& c, const db::Session& s, uint64_t project_id,
                                          const std::string& name) const override {
    return db::First<Secret>(c, s, "project_id = ? AND name = ?", {project_id, name});
  }
  Result<std::vector<Secret>> ListByProject(const ctx::Context& c, const db::Session& s,
                                            uint64_t project_id) const override {
    return db::Find<Secret>(c, s, "project_id = ?", {project_id}, {.order_by = "id"});
  }
  Status Insert(const ctx::Context& c, const db::Session& s, Secret& rec) const override {
    return db::Insert(c, s, rec);
  }
  // The count of deleted rows is dropped, so an id without a row is a success, unlike in the
  // updates below; a database error still returns through VT_TRY.
  Status Remove(const ctx::Context& c, const db::Session& s, uint64_t id) const override {
    VT_TRY(auto n, db::Delete<Secret>(c, s, "id = ?", {id}));
    (void)n;
    return {};
  }
  // The statement is raw SQL, so it sets updated_at itself. The values bind in placeholder order:
  // description, time, then id. The last argument is the error text for an id without a row.
  Status UpdateDescription(const ctx::Context& c, uint64_t id, const std::string& description) const override {
    return store::UpdateOne(c, database(), "UPDATE secrets SET description = ?, updated_at = ? WHERE id = ?",
                            {description, db::detail::NowForWrite(), id}, fmt::format("secret {} not found", id));
  }
  // Cipher text and key id change in one statement, so this update cannot leave new data paired
  // with the old key id. It runs on s, so a rotation over many secrets can commit or roll back as
  // a whole.
  Status SaveCipher(const ctx::Context& c, const db::Session& s, uint64_t id, const std::string& data,
                    const std::string& key_id) const override {
    return store::UpdateOne(c, s, "UPDATE secrets SET encrypted_data = ?, key_id = ?, updated_at = ? WHERE id = ?",
                            {data, key_id, db::detail::NowForWrite(), id}, fmt::format("secret {} not found", id));
  }
};

class encryptionRepository final : public store::recordRepo<EncryptionConfig, EncryptionConfigRepository> {
 public:
  using recordRepo::recordRepo;
  Result<std::optional<EncryptionConfig>> GetByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::First<EncryptionConfig>(c, database(), "project_id = ?", {project_id});
  }
};

}  // namespace

ConfigRepos NewConfigRepos(db::Database db) {
  // Braced initializers run in written order, so the move comes after the three other uses of db;
  // moving earlier would hand a moved-from database to a later repository.
  return ConfigRepos{
      .Templates = std::make_shared<templateRepository>(db),
      .EnvConfigs = std::make_shared<envConfigRepository>(db),
      .Secrets = std::make_shared<secretRepository>(db),
      .Encryption = std::make_shared<encryptionRepository>(std::move(db)),
  };
}

}  // namespace vantri::dorvane::configmgr
