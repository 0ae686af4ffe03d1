/*
 * Maps the repository, file and revision records to their ccr_ tables, with one column list per
 * type. The lists carry the column constraints, which AutoMigrate applies to the database, and the
 * JSON field names used on output. Service relies on two of the constraints, the unique repository
 * name and the unique path within a repository, to settle creates that run at the same time.
 */
#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "products/caldrin/coderepo/coderepo.h"

namespace vantri::caldrin::coderepo {
namespace {

db::ColumnOptions key() { return {.size = 36, .primary_key = true, .json = "id"}; }
db::ColumnOptions sized(std::string json, int size) { return {.size = size, .not_null = true, .json = std::move(json)}; }
// Nullable, unlike the sized columns, so a reader of the raw column has to accept NULL; loadMacro
// turns it into an empty text.
db::ColumnOptions longText(std::string json) { return {.type = "text", .json = std::move(json)}; }

}  // namespace

const db::Table<Repo>& DescribeTable(const Repo*) {
  using T = Repo;
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. The name is unique over all owners, not per owner.
  static const auto t = db::Table<T>("ccr_repos")
                            .Column("id", &T::ID, key())
                            .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
                            .Column("description", &T::Description, longText("description"))
                            .Column("repo_type", &T::RepoType, sized("repo_type", 16))
                            .Column("owner", &T::Owner, sized("owner", 64))
                            .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<File>& DescribeTable(const File*) {
  using T = File;
  // The unique index covers the pair: two repositories may each hold the path a.sql, but one
  // repository cannot hold it twice.
  static const auto t = db::Table<T>("ccr_files")
                            .Column("id", &T::ID, key())
                            .Column("repo_id", &T::RepoID, {.size = 36, .not_null = true, .json = "repo_id"})
                            .Column("path", &T::Path, sized("path", 256))
                            .Column("content", &T::Content, longText("content"))
                            .Column("language", &T::Language, sized("language", 16))
                            .Column("version", &T::Version, {.not_null = true, .default_value = "1", .json = "version"})
                            .Column("updated_by", &T::UpdatedBy, sized("updated_by", 64))
                            .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
                            .Index("uk_repo_path", {"repo_id", "path"}, true);
  return t;
}

const db::Table<Revision>& DescribeTable(const Revision*) {
  using T = Revision;
  // A revision's updated_at is the time its version was written: UpdateFile sets it from the file
  // row before the insert.
  static const auto t = db::Table<T>("ccr_revisions")
                            .Column("id", &T::ID, key())
                            .Column("file_id", &T::FileID, {.size = 36, .not_null = true, .indexed = true, .json = "file_id"})
                            .Column("version", &T::Version, {.not_null = true, .json = "version"})
                            .Column("content", &T::Content, longText("content"))
                            .Column("updated_by", &T::UpdatedBy, sized("updated_by", 64))
                            .Column("updated_at", &T::UpdatedAt, {.set_at_insert = true, .json = "updated_at"});
  return t;
}

Json ToJson(const Repo& r) { return model::ColumnsToJson(r); }
Json ToJson(const File& f) { return model::ColumnsToJson(f); }
Json ToJson(const Revision& r) { return model::ColumnsToJson(r); }

// Stops at the first table that fails; the tables after it are then not migrated.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<Repo>(c, db));
  VT_CHECK(db::Migrate<File>(c, db));
  VT_CHECK(db::Migrate<Revision>(c, db));
  return {};
}

}  // namespace vantri::caldrin::coderepo
