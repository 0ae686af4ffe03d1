// Typed repositories of the configuration tables over the generic record
// repository (products/dorvane/store/record_repo.h).
//
//   auto repos = configmgr::NewConfigRepos(db);
//   VT_TRY(auto row, repos.EnvConfigs->GetByTemplateAndEnv(ctx, tpl_id, env_id));   // none before a render
//   VT_TRY(auto key, repos.Encryption->GetByProject(ctx, project_id));
//
// Reads that find no row answer none and no error (the lowest id first);
// lists are id ascending; database errors come back unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/dorvane/configmgr/records.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::configmgr {

class ConfigTemplateRepository : public store::RecordOperations<ConfigTemplate> {
 public:
  virtual Result<std::optional<ConfigTemplate>> GetByName(const ctx::Context& c, uint64_t project_id,
                                                          const std::string& name) const = 0;
  virtual Result<std::vector<ConfigTemplate>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
};

class EnvironmentConfigRepository : public store::RecordOperations<EnvironmentConfig> {
 public:
  virtual Result<std::optional<EnvironmentConfig>> GetByTemplateAndEnv(const ctx::Context& c, uint64_t template_id,
                                                                       uint64_t environment_id) const = 0;
  virtual Result<std::vector<EnvironmentConfig>> ListByTemplate(const ctx::Context& c, uint64_t template_id) const = 0;
};

class SecretRepository : public store::RecordOperations<Secret> {
 public:
  virtual Result<std::optional<Secret>> GetByName(const ctx::Context& c, uint64_t project_id,
                                                  const std::string& name) const = 0;
  virtual Result<std::vector<Secret>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // The same reads and writes on s (a transaction that holds the project's
  // encryption config).
  virtual Result<std::optional<Secret>> GetByName(const ctx::Context& c, const db::Session& s, uint64_t project_id,
                                                  const std::string& name) const = 0;
  virtual Result<std::vector<Secret>> ListByProject(const ctx::Context& c, const db::Session& s,
                                                    uint64_t project_id) const = 0;
  virtual Status Insert(const ctx::Context& c, const db::Session& s, Secret& rec) const = 0;
  virtual Status Remove(const ctx::Context& c, const db::Session& s, uint64_t id) const = 0;
  // Sets the description (and the update time) of the row of that id.
  virtual Status UpdateDescription(const ctx::Context& c, uint64_t id, const std::string& description) const = 0;
  // Sets the cipher text and key id (and the update time) of the row of that
  // id, on s (a rotation's transaction); NOT_FOUND without the row.
  virtual Status SaveCipher(const ctx::Context& c, const db::Session& s, uint64_t id, const std::string& data,
                            const std::string& key_id) const = 0;
};

class EncryptionConfigRepository : public store::RecordOperations<EncryptionConfig> {
 public:
  virtual Result<std::optional<EncryptionConfig>> GetByProject(const ctx::Context& c, uint64_t project_id) const = 0;
};

struct ConfigRepos {
  std::shared_ptr<ConfigTemplateRepository> Templates;
  std::shared_ptr<EnvironmentConfigRepository> EnvConfigs;
  std::shared_ptr<SecretRepository> Secrets;
  std::shared_ptr<EncryptionConfigRepository> Encryption;
};

ConfigRepos NewConfigRepos(db::Database db);

}  // namespace vantri::dorvane::configmgr
