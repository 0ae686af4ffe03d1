/*
 * Maps the four configuration records to their tables and builds two of the JSON answers. Each
 * DescribeTable overload ties struct members to column names, SQL constraints and JSON names, so a
 * new field needs a line here as well as in the struct. Secrets and encryption settings also have
 * hand-written JSON forms that leave out more than the column flags do. AutoMigrate brings the
 * tables into being one after another and must have run before the repositories are used.
 */
#include "products/dorvane/configmgr/records.h"

#include "platform/db/migrate.h"

namespace vantri::dorvane::configmgr {

namespace {
// Shared by the two columns that hold whole JSON documents, the template schema and the cached
// rendering.
constexpr const char* kJsonb = "jsonb";
}

// The pointer is unnamed and never read; its type alone picks the overload.
const db::Table<ConfigTemplate>& DescribeTable(const ConfigTemplate*) {
  using R = ConfigTemplate;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The default carries its own single quotes because it is SQL text, and it must agree
  // with kDefaultTemplateType, which the struct uses. The unique index spans project and name, so
  // two projects may each have a template "app".
  static const auto t = db::Table<R>("config_templates")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
      .Column("type", &R::Type, {.size = 32, .not_null = true, .default_value = "'raw_yaml'", .json = "type"})
      .Column("git_repo_id", &R::GitRepoID, {.not_null = true, .indexed = true, .json = "git_repo_id"})
      .Column("git_path", &R::GitPath, {.size = 512, .json = "git_path"})
      .Column("schema", &R::Schema, {.type = kJsonb, .json = "schema", .omit_empty = true})
      .Column("description", &R::Description, {.size = 512, .json = "description"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_cfg_tpl_project_name", {"project_id", "name"}, true);
  return t;
}

const db::Table<EnvironmentConfig>& DescribeTable(const EnvironmentConfig*) {
  using R = EnvironmentConfig;
  // The unique pair gives one row per template and environment: template 3 rendered for
  // environments 1 and 2 has two rows, and rendering again overwrites one of them. rendered_at may
  // be empty, since a row can carry an overlay path before its first rendering.
  static const auto t =
      db::Table<R>("environment_configs")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("config_template_id", &R::ConfigTemplateID,
                  {.not_null = true, .indexed = true, .json = "config_template_id"})
          .Column("environment_id", &R::EnvironmentID, {.not_null = true, .json = "environment_id"})
          .Column("overlay_path", &R::OverlayPath, {.size = 512, .json = "overlay_path"})
          .Column("rendered_config", &R::RenderedConfig, {.type = kJsonb, .json = "rendered_config", .omit_empty = true})
          .Column("rendered_at", &R::RenderedAt, {.json = "rendered_at", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
          .Index("idx_env_cfg_tpl_env", {"config_template_id", "environment_id"}, true);
  return t;
}

const db::Table<Secret>& DescribeTable(const Secret*) {
  using R = Secret;
  // The "-" JSON name keeps the cipher text out of generic record output. The default method
  // repeats kEncryptionMethod as quoted SQL text, so the two change together.
  static const auto t = db::Table<R>("secrets")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
      .Column("encrypted_data", &R::EncryptedData, {.type = "text", .not_null = true, .json = "-"})
      .Column("encryption_method", &R::EncryptionMethod,
              {.size = 32, .not_null = true, .default_value = "'aes-256-gcm'", .json = "encryption_method"})
      .Column("key_id", &R::KeyID, {.size = 64, .json = "key_id"})
      .Column("description", &R::Description, {.size = 512, .json = "description"})
      .Column("created_by", &R::CreatedBy, {.size = 64, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_secret_project_name", {"project_id", "name"}, true);
  return t;
}

const db::Table<EncryptionConfig>& DescribeTable(const EncryptionConfig*) {
  using R = EncryptionConfig;
  // Uniqueness sits on the project_id column itself, which is what limits a project to one row.
  // The provider default 'aes256_gcm' is spelled differently from the secrets' method
  // 'aes-256-gcm'; they are separate values and not interchangeable. The wrapped key is kept out
  // of JSON like the cipher text.
  static const auto t =
      db::Table<R>("encryption_configs")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .unique = true, .json = "project_id"})
          .Column("provider", &R::Provider,
                  {.size = 32, .not_null = true, .default_value = "'aes256_gcm'", .json = "provider"})
          .Column("key_material", &R::KeyMaterial, {.type = "text", .not_null = true, .json = "-"})
          .Column("description", &R::Description, {.size = 512, .json = "description"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Lists its fields by hand, so a column added to the table does not show up in answers until it is
// added here. Unlike the table's JSON names it drops project_id, and callers rely on that absence.
Json toMeta(const Secret& s) {
  return Json{{"id", s.ID},
              {"name", s.Name},
              {"encryption_method", s.EncryptionMethod},
              {"key_id", s.KeyID},
              {"description", s.Description},
              {"created_by", s.CreatedBy},
              {"created_at", text::FormatRFC3339(s.CreatedAt)},
              {"updated_at", text::FormatRFC3339(s.UpdatedAt)}};
}

// Leaves out the row id and the key material. The project id stays, since the settings are
// addressed by project.
Json EncryptionSettingsJson(const EncryptionConfig& e) {
  return Json{{"project_id", e.ProjectID},
              {"provider", e.Provider},
              {"description", e.Description},
              {"created_at", text::FormatRFC3339(e.CreatedAt)},
              {"updated_at", text::FormatRFC3339(e.UpdatedAt)}};
}

// Stops at the first failure: if secrets fails, the two tables before it stay migrated and
// encryption_configs is not attempted. Calling it again goes through all four from the start.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<ConfigTemplate>(c, db));
  VT_CHECK(db::Migrate<EnvironmentConfig>(c, db));
  VT_CHECK(db::Migrate<Secret>(c, db));
  return db::Migrate<EncryptionConfig>(c, db);
}

}  // namespace vantri::dorvane::configmgr
