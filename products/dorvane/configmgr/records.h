// The configuration tables: templates of a project's YAML configuration,
// the last rendering per template and environment, encrypted secrets and a
// project's wrapped master key.
//
//   VT_CHECK(configmgr::AutoMigrate(ctx, db));
//   Json answer = hub::RecordJson(tpl);   // "schema" left out when empty
//
// Secret.EncryptedData and EncryptionConfig.KeyMaterial are never written
// to JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::configmgr {

using JSON = hub::JSON;

inline constexpr const char* kDefaultTemplateType = "raw_yaml";
inline constexpr const char* kEncryptionMethod = "aes-256-gcm";
inline constexpr const char* kProviderAES = "aes256_gcm";

// Table config_templates; (project_id, name) is unique.
struct ConfigTemplate {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  std::string Type = kDefaultTemplateType;
  uint64_t GitRepoID = 0;
  // A base document, or a folder of them; empty: the repository root.
  std::string GitPath{};
  // {"required": [...], "properties": {key: schema}} at every depth.
  JSON Schema{};
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table environment_configs; (config_template_id, environment_id) is unique.
struct EnvironmentConfig {
  uint64_t ID = 0;
  uint64_t ConfigTemplateID = 0;
  uint64_t EnvironmentID = 0;
  // An overlay document or folder in the template's repository; blank: none.
  std::string OverlayPath{};
  // The last rendering, compact JSON.
  JSON RenderedConfig{};
  std::optional<Time> RenderedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table secrets; (project_id, name) is unique.
struct Secret {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  // "AES256:<iv hex>:<ciphertext base64>".
  std::string EncryptedData{};
  std::string EncryptionMethod = kEncryptionMethod;
  // The key generation that sealed it ("proj-7", "proj-7-rot-123456").
  std::string KeyID{};
  std::string Description{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table encryption_configs; one row per project.
struct EncryptionConfig {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Provider = kProviderAES;
  // The project's 32-byte key, wrapped by crypto::EncryptSecret under the
  // program's master key.
  std::string KeyMaterial{};
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<ConfigTemplate>& DescribeTable(const ConfigTemplate*);
const db::Table<EnvironmentConfig>& DescribeTable(const EnvironmentConfig*);
const db::Table<Secret>& DescribeTable(const Secret*);
const db::Table<EncryptionConfig>& DescribeTable(const EncryptionConfig*);

// {"id","name","encryption_method","key_id","description","created_by",
// "created_at","updated_at"}: no project, cipher text or value.
Json toMeta(const Secret& s);
// {"project_id","provider","description","created_at","updated_at"}.
Json EncryptionSettingsJson(const EncryptionConfig& e);

// Creates or completes the four tables; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::configmgr
