// The two tables, their JSON, tags and item identifiers.
#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/marketplace/marketplace.h"

namespace vantri::caldrin::marketplace {

namespace {
// Used for the created_at column of both tables. The value is set at insert, whereas updated_at
// below uses set_at_write, so a later write to an item moves only updated_at.
const db::ColumnOptions kCreatedAt{.set_at_insert = true, .json = "created_at"};
}

// The pointer argument is unnamed and never read; its type alone selects this overload over the
// one for installs. The json names given here are also the member names that ToJson emits through
// ColumnsToJson, so renaming one changes the routes' answers.
const db::Table<MarketplaceItem>& DescribeTable(const MarketplaceItem*) {
  using T = MarketplaceItem;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto t =
      db::Table<T>("cm_items")
          .Column("id", &T::ID, {.size = 64, .primary_key = true, .json = "id"})
          .Column("rid", &T::RID, {.size = 160, .not_null = true, .unique = true, .json = "rid"})
          .Column("name", &T::Name, {.size = 128, .not_null = true, .indexed = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("item_type", &T::ItemType, {.size = 32, .not_null = true, .indexed = true, .json = "item_type"})
          .Column("payload", &T::Payload, {.type = "text", .not_null = true, .json = "payload"})
          .Column("version", &T::Version, {.not_null = true, .default_value = "1", .json = "version"})
          .Column("author", &T::Author, {.size = 64, .indexed = true, .json = "author"})
          .Column("tags", &T::Tags, {.type = "text", .json = "tags"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
          .Column("downloads", &T::Downloads, {.not_null = true, .default_value = "0", .json = "downloads"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .indexed = true, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<MarketplaceInstall>& DescribeTable(const MarketplaceInstall*) {
  using T = MarketplaceInstall;
  static const auto t =
      db::Table<T>("cm_installs")
          .Column("id", &T::ID, {.size = 64, .primary_key = true, .json = "id"})
          .Column("item_id", &T::ItemID, {.size = 64, .not_null = true, .indexed = true, .json = "item_id"})
          .Column("version", &T::Version, {.not_null = true, .json = "version"})
          .Column("target_ref", &T::TargetRef, {.size = 160, .indexed = true, .json = "target_ref"})
          .Column("status", &T::Status, {.size = 16, .not_null = true, .json = "status"})
          .Column("error", &T::Error, {.type = "text", .json = "error", .omit_empty = true})
          .Column("created_at", &T::CreatedAt, kCreatedAt);
  return t;
}

Json ToJson(const MarketplaceItem& i) { return model::ColumnsToJson(i); }
Json ToJson(const MarketplaceInstall& i) { return model::ColumnsToJson(i); }

Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<MarketplaceItem>(c, s));
  return db::Migrate<MarketplaceInstall>(c, s);
}

// An empty list is stored as "" and not "[]"; TagList reads either back as no tags. The list {"a",
// "b"} is stored as ["a","b"].
std::string SetTags(const std::vector<std::string>& tags) { return tags.empty() ? "" : json::Write(Json(tags)); }

// Reads back what SetTags wrote, and treats unreadable text as no tags, not as an error.
std::vector<std::string> TagList(const std::string& stored) {
  if (text::TrimSpace(stored).empty()) return {};
  auto j = json::Parse(stored);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *j) {
    // One element that is not a string discards the whole list, including the tags already
    // gathered: ["a",1] gives none, not a.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Order and duplicates are kept, and a text of only commas and blanks gives an empty list.
std::vector<std::string> splitTags(const std::string& t) {
  std::vector<std::string> out;
  for (const auto& piece : text::Split(t, ","))
    if (auto p = text::TrimSpace(piece); !p.empty()) out.emplace_back(p);
  return out;
}

// Only the first two colons separate, so "marketplace:app:12" gives app and 12, while
// "marketplace:app:a:b" gives the source id a:b. Neither part is checked for being empty.
std::optional<RIDSource> parseRID(const std::string& rid) {
  size_t a = rid.find(':');
  if (a == std::string::npos) return std::nullopt;
  size_t b = rid.find(':', a + 1);
  if (b == std::string::npos || rid.substr(0, a) != "marketplace") return std::nullopt;
  return RIDSource{rid.substr(a + 1, b - a - 1), rid.substr(b + 1)};
}

}  // namespace vantri::caldrin::marketplace
