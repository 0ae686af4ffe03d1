/*
 * Looks for one keyword in seven categories at once and ranks each category on its own. Search
 * puts a lock around the caller's read filter, runs one thread per category and joins them all
 * before it reads their results; a category that fails is left out while the others still answer.
 * Rows and graph nodes pass the read filter before they are matched, whereas tasks and projects
 * are narrowed by project membership inside CollabSearchSource. A match scores 2 or 1, and a score
 * of 0 drops the row.
 */
#include "products/brennic/search/search.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/text/template.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "products/brennic/abac/mask.h"

namespace vantri::brennic::search {

namespace {

// Rows each table category reads.
constexpr int64_t kScanRows = 2000;
// Both the default and the ceiling for the items of one category.
constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kMaxTotal = 40;

const ierr::QErr ErrBlankKeyword = ierr::detail::Predefined("VALIDATION_ERROR", 400, "搜索关键词不能为空");

// The keyword, compared without regard to case.
class Keyword {
 public:
  explicit Keyword(std::string k) : raw_(std::move(k)), lower_(text::UnicodeLower(raw_)) {}
  bool Equal(std::string_view field) const { return text::UnicodeEqualFold(field, raw_); }
  // An empty keyword would be found in every field, which is why Search refuses a blank one up
  // front.
  bool In(std::string_view field) const { return text::UnicodeLower(field).find(lower_) != std::string::npos; }
  // 2 when the title equals the keyword, 1 when one of the fields (the
  // title among them) contains it, else 0.
  int Score(std::string_view title, std::initializer_list<std::string_view> fields) const {
    // For the keyword "zhang", the title "Zhang" gives 2 and "Zhang San" gives 1. The second comes
    // from the field loop, so callers must list the title among the fields as well.
    if (Equal(title)) return 2;
    for (auto f : fields)
      if (In(f)) return 1;
    return 0;
  }
  const std::string& raw() const { return raw_; }

 private:
  // raw_ must stay declared before lower_: members are initialised in this order, and lower_ is
  // computed from raw_ after the argument was moved into it.
  std::string raw_, lower_;
};

// The score serves the ranking only and is dropped when ranked() takes the item out.
struct Hit {
  int score = 0;
  ItemResult item;
};

std::vector<ItemResult> ranked(std::vector<Hit> hits, int64_t limit) {
  // Stable, so equal scores keep the order of the scan: scores 1, 2, 1, 2 with a limit of 3 give
  // the second, fourth and first hit.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  std::vector<ItemResult> out;
  for (auto& h : hits) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(h.item));
  }
  return out;
}

std::string field(const db::Row& row, size_t i) { return std::string(row.Text(i)); }
// Keeps NULL apart from empty text, so that a summary can leave out the place when none is stored.
std::optional<std::string> nullable(const db::Row& row, size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  return field(row, i);
}
// An ID that can't be read as an integer fails the scan, and with it the whole category.
Result<uint64_t> idOf(const db::Row& row) {
  VT_TRY(auto id, db::ToInt(row[0]));
  return static_cast<uint64_t>(id);
}

// The columns of at most `limit` rows in the database's order.
std::string scan(std::string_view columns, std::string_view table, std::string_view where = "",
                 int64_t limit = kScanRows) {
  // The parts are joined as they stand, so callers pass fixed text here and bind values through
  // placeholders.
  std::string sql = "SELECT " + std::string(columns) + " FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return sql + " LIMIT " + std::to_string(limit);
}

// The rows of `table` in id order, read a page at a time: `take` is handed
// each page and the number of rows still wanted, and answers how many of
// them it kept (those the caller may read). Reading stops once kScanRows
// rows were kept, so rows the caller may not read take no place.
template <class Take>
Status scanKept(const ctx::Context& c, const db::Database& db, std::string_view columns, std::string_view table,
                Take take) {
  // Counts down over the pages: if the first page keeps 500 rows, later ones may keep 1500 more.
  int64_t wanted = kScanRows;
  for (int64_t offset = 0;; offset += kScanRows) {
    // Paging by offset needs a fixed order; without ORDER BY a row could turn up on two pages or
    // on none.
    VT_TRY(auto rows, db.Query(c, "SELECT " + std::string(columns) + " FROM " + std::string(table) +
                                      " ORDER BY id LIMIT " + std::to_string(kScanRows) + " OFFSET " +
                                      std::to_string(offset)));
    // Taken before the rows are moved into `take`, and counts what was read, not what was kept: a
    // page whose rows are all hidden must not end the scan.
    const auto read = static_cast<int64_t>(rows.size());
    VT_TRY(int64_t kept, take(std::move(rows), wanted));
    wanted -= kept;
    // A page that isn't full is the last one. A table of exactly 2000 rows with some hidden costs
    // one more query, which comes back empty.
    if (wanted <= 0 || read < kScanRows) return {};
  }
}

// scanKept over single rows: `keep(row)` tells the rows the caller may
// read, `each(row)` is handed each of them.
template <class Keep, class Each>
Status scanKeptRows(const ctx::Context& c, const db::Database& db, std::string_view columns, std::string_view table,
                    Keep keep, Each each) {
  return scanKept(c, db, columns, table, [&](db::Rows rows, int64_t wanted) -> Result<int64_t> {
    int64_t kept = 0;
    for (const auto& row : rows) {
      // Checked before `keep`, so the read filter isn't asked about rows beyond the number wanted.
      if (kept == wanted) break;
      if (!keep(row)) continue;
      // Counted whether or not the row matches the keyword: the budget limits the rows examined,
      // not the hits.
      ++kept;
      VT_CHECK(each(row));
    }
    return kept;
  });
}

// These keys supply titles, so the summary of a fused entity leaves them out.
bool isNameKey(std::string_view k) { return k == "name" || k == "label"; }

// A missing key, a value that isn't a string and props that aren't an object all give "", so
// callers need to test for empty only.
std::string textProp(const Json& props, const char* key) {
  if (!props.is_object()) return "";
  auto it = props.find(key);
  return it != props.end() && it->is_string() ? it->get<std::string>() : "";
}

// A skipped name key takes no place. From the keys city, name and role with `most` at 2, skipping
// names gives city and role; otherwise it gives city and name.
std::string pairs(const Json& props, size_t most, bool skip_names) {
  std::vector<std::string> out;
  if (props.is_object())
    for (auto it = props.begin(); it != props.end() && out.size() < most; ++it) {
      if (skip_names && isNameKey(it.key())) continue;
      out.push_back(it.key() + "=" + tmpl::DefaultText(*it));
    }
  return text::Join(out, ", ");
}

std::string fusedSummary(const Json& props, const fusion::FusedEntity& e) {
  std::string s = pairs(props, 3, true);
  // With nothing but names among the properties, the external ID stands in.
  return s.empty() ? e.ExternalID : s;
}

// The store and the collaboration source may be null; their categories then come back empty, not
// failed.
class searchService final : public SearchService {
 public:
  searchService(db::Database db, std::shared_ptr<graph::GraphStore> store, std::shared_ptr<CollabSearchSource> collab)
      : db_(std::move(db)), store_(std::move(store)), collab_(std::move(collab)) {}

  Result<SearchResults> Search(const ctx::Context& request, const std::string& keyword, int64_t limit,
                               const std::string& user_id, const ReadFilter& filter) override {
    // The scans' own copy: a read filter may store values in the request's
    // context while they run.
    const ctx::Context c = request;
    // Trimmed before the check, so white space alone counts as blank. The answer's Query is this
    // trimmed text, not the caller's input.
    const std::string trimmed(text::TrimUnicodeSpace(keyword));
    if (trimmed.empty()) return Fail(ErrBlankKeyword);
    if (limit <= 0 || limit > kDefaultLimit) limit = kDefaultLimit;
    const Keyword kw(trimmed);
    // The read filter keeps request state: one call at a time.
    std::mutex filter_mu;
    // A wrapper is set only where the caller's filter has that function, because the scans take an
    // empty one to mean no restriction. Wrapping an empty function would turn that into a call
    // that throws. All four share one mutex, so two different filter functions can't overlap
    // either.
    ReadFilter serial;
    if (filter.nodes)
      serial.nodes = [&](std::vector<graph::GraphNode> n) {
        std::lock_guard lock(filter_mu);
        return filter.nodes(std::move(n));
      };
    if (filter.entities)
      serial.entities = [&](std::vector<fusion::FusedEntity> e) {
        std::lock_guard lock(filter_mu);
        return filter.entities(std::move(e));
      };
    if (filter.entity)
      serial.entity = [&](const std::string& id) {
        std::lock_guard lock(filter_mu);
        return filter.entity(id);
      };
    if (filter.report)
      serial.report = [&](const std::string& author) {
        std::lock_guard lock(filter_mu);
        return filter.report(author);
      };

    using Scan = std::function<Result<std::vector<Hit>>()>;
    // This order is the order of categories in the answer, whichever thread ends first. The
    // lambdas capture locals by reference, which holds because the threads are joined before
    // Search returns. A new category also needs the sizes of `items` and `failed` raised.
    const std::array<std::pair<const char*, Scan>, 7> categories = {{
        {"entities", [&] { return entities(c, kw, serial); }},
        {"graph_nodes", [&] { return graphNodes(c, kw, serial); }},
        {"timeline_events", [&] { return timelineEvents(c, kw, serial); }},
        {"geo_features", [&] { return geoFeatures(c, kw, serial); }},
        {"reports", [&] { return reports(c, kw, serial); }},
        {"tasks", [&] { return tasks(c, kw, user_id); }},
        {"projects", [&] { return projects(c, kw, user_id); }},
    }};
    std::array<std::vector<ItemResult>, 7> items;
    // Each worker writes its own slot only, so no lock is needed. The elements must be separate
    // objects: a std::vector<bool> packs its flags together, and writes to neighbours would race.
    std::array<bool, 7> failed{};
    {
      // The end of this block destroys the jthreads, which joins them. Reading `items` or `failed`
      // any earlier would race with the workers.
      std::vector<std::jthread> workers;
      for (size_t i = 0; i < categories.size(); ++i)
        workers.emplace_back([&, i] {
          // An exception that left the thread's function would end the process, so it becomes a
          // failed category here.
          try {
            auto hits = categories[i].second();
            if (!hits) {
              failed[i] = true;
              return;
            }
            items[i] = ranked(std::move(*hits), limit);
          } catch (const std::exception&) {
            failed[i] = true;
          }
        });
    }
    SearchResults out{.Query = trimmed};
    for (size_t i = 0; i < categories.size(); ++i) {
      // A failed category and one without hits look the same in the answer: neither is listed.
      if (failed[i] || items[i].empty()) continue;
      out.Total += static_cast<int64_t>(items[i].size());
      out.Categories.push_back({categories[i].first, std::move(items[i])});
    }
    // Caps the reported number, not the items: seven full categories of 10 hold 70 items and
    // report 40.
    out.Total = std::min(out.Total, kMaxTotal);
    return out;
  }

 private:
  Result<std::vector<Hit>> entities(const ctx::Context& c, const Keyword& kw, const ReadFilter& filter) {
    std::vector<Hit> hits;
    // Works on whole pages because filter.entities takes and returns a list; scanKeptRows asks
    // about one row at a time.
    auto take = [&](db::Rows rows, int64_t wanted) -> Result<int64_t> {
      std::vector<fusion::FusedEntity> page;
      page.reserve(rows.size());
      for (const auto& row : rows) {
        VT_TRY(auto id, idOf(row));
        page.push_back({.ID = id,
                        .ExternalID = field(row, 1),
                        .EntityType = field(row, 2),
                        .Properties = fusion::JSON(field(row, 4)),
                        .Raw = fusion::JSON(field(row, 5)),  // for the read filter
                        .ResolvedEntityID = field(row, 3)});
      }
      if (filter.entities) page = filter.entities(std::move(page));
      // The page may keep more than the budget has left. Cutting it before matching holds the
      // total at kScanRows, and the size returned below is then never above `wanted`.
      if (static_cast<int64_t>(page.size()) > wanted) page.resize(static_cast<size_t>(wanted));
      for (const auto& e : page) {
        auto m = matchFusedEntity(e, kw.raw());
        if (m.Score == 0) continue;
        // The item carries the resolved entity's ID, not the ID of the fused row.
        hits.push_back({m.Score, {e.ResolvedEntityID, std::move(m.Title), e.EntityType, std::move(m.Summary)}});
      }
      return static_cast<int64_t>(page.size());
    };
    // The field(row, n) calls above rely on this column order: resolved_entity_id is 3, properties
    // 4 and raw 5.
    VT_CHECK(scanKept(c, db_, "id, external_id, entity_type, resolved_entity_id, properties, raw", "fused_entities", take));
    return hits;
  }

  Result<std::vector<Hit>> graphNodes(const ctx::Context& c, const Keyword& kw, const ReadFilter& filter) {
    if (!store_) return std::vector<Hit>{};
    VT_TRY(auto nodes, store_->ListNodes(c));
    // Filtered before matching, so a node the filter removes can't be found through its label or
    // properties.
    if (filter.nodes) nodes = filter.nodes(std::move(nodes));
    std::vector<Hit> hits;
    for (const auto& n : nodes) {
      int score = kw.Score(n.Label, {n.Label, n.Type});
      // Properties are searched only when label and type had no match. They can give no more than
      // 1, so the first string that contains the keyword settles it.
      if (score == 0 && n.Properties.is_object())
        for (const auto& v : n.Properties)
          if (v.is_string() && kw.In(v.get_ref<const std::string&>())) {
            score = 1;
            break;
          }
      if (score == 0) continue;
      hits.push_back({score, {n.ID, n.Label, n.Type, graphSummary(n)}});
    }
    return hits;
  }

  Result<std::vector<Hit>> timelineEvents(const ctx::Context& c, const Keyword& kw, const ReadFilter& filter) {
    std::vector<Hit> hits;
    // The read filter judges an event by its entity_id, column 6. Without such a filter all events
    // pass.
    VT_CHECK(scanKeptRows(
        c, db_, "id, title, description, event_type, location, properties, entity_id", "timeline_events",
        [&](const auto& row) { return !filter.entity || filter.entity(field(row, 6)); },
        [&](const auto& row) -> Status {
          const std::string title = field(row, 1), description = field(row, 2), type = field(row, 3);
          const auto location = nullable(row, 4);
          // A NULL location is scored as empty text, which can't contain the keyword. Properties
          // are compared in the form MaskDocumentText returns, not as stored.
          const int score =
              kw.Score(title, {title, location.value_or(""), description, type, abac::MaskDocumentText(row.Text(5))});
          if (score == 0) return {};
          std::string summary = description.empty() ? type : description;
          if (location) summary += " @" + *location;
          VT_TRY(auto id, idOf(row));
          hits.push_back({score, {std::to_string(id), title, type, std::move(summary)}});
          return {};
        }));
    return hits;
  }

  Result<std::vector<Hit>> geoFeatures(const ctx::Context& c, const Keyword& kw, const ReadFilter& filter) {
    std::vector<Hit> hits;
    VT_CHECK(scanKeptRows(
        c, db_, "id, name, description, geometry_type, region, properties, entity_id", "geo_features",
        [&](const auto& row) { return !filter.entity || filter.entity(field(row, 6)); },
        [&](const auto& row) -> Status {
          const std::string name = field(row, 1), description = field(row, 2);
          const auto region = nullable(row, 4);
          // Unlike an event's type, the geometry type is shown in the item but not searched.
          const int score = kw.Score(name, {name, region.value_or(""), description, abac::MaskDocumentText(row.Text(5))});
          if (score == 0) return {};
          std::string summary = description;
          if (region) summary += " @" + *region;
          VT_TRY(auto id, idOf(row));
          hits.push_back({score, {std::to_string(id), name, field(row, 3), std::move(summary)}});
          return {};
        }));
    return hits;
  }

  Result<std::vector<Hit>> reports(const ctx::Context& c, const Keyword& kw, const ReadFilter& filter) {
    std::vector<Hit> hits;
    // Reports are judged by their author, column 5, rather than by an entity.
    VT_CHECK(scanKeptRows(
        c, db_, "id, title, summary, description, report_type, author", "intelligence_reports",
        [&](const auto& row) { return !filter.report || filter.report(field(row, 5)); },
        [&](const auto& row) -> Status {
          const std::string title = field(row, 1), summary = field(row, 2), description = field(row, 3),
                            type = field(row, 4);
          const int score = kw.Score(title, {title, summary, description, type});
          if (score == 0) return {};
          VT_TRY(auto id, idOf(row));
          // The first text that isn't empty is shown: summary, then description, then type.
          hits.push_back({score, {std::to_string(id), title, type,
                                  !summary.empty() ? summary : !description.empty() ? description : type}});
          return {};
        }));
    return hits;
  }

  Result<std::vector<Hit>> tasks(const ctx::Context& c, const Keyword& kw, const std::string& user_id) {
    if (!collab_) return std::vector<Hit>{};
    // The source narrows the rows by user_id itself, so there is no read filter to apply here.
    VT_TRY(auto rows, collab_->ScanTasks(c, user_id, kScanRows));
    std::vector<Hit> hits;
    for (auto& t : rows) {
      const int score = kw.Score(t.Title, {t.Title, t.Description, t.Status, t.Priority});
      if (score == 0) continue;
      // Without a description, a task in status "open" with priority "high" reads "open/high".
      std::string summary = t.Description.empty() ? t.Status + "/" + t.Priority : t.Description;
      hits.push_back({score, {std::to_string(t.ID), t.Title, t.Status, std::move(summary)}});
    }
    return hits;
  }

  Result<std::vector<Hit>> projects(const ctx::Context& c, const Keyword& kw, const std::string& user_id) {
    if (!collab_) return std::vector<Hit>{};
    // As with tasks, membership is settled by the source, and the limit applies to the rows left
    // after it.
    VT_TRY(auto rows, collab_->ScanProjects(c, user_id, kScanRows));
    std::vector<Hit> hits;
    for (auto& p : rows) {
      const int score = kw.Score(p.Name, {p.Name, p.Description, p.Status});
      if (score == 0) continue;
      std::string summary = p.Description.empty() ? "状态 " + p.Status : p.Description;
      hits.push_back({score, {std::to_string(p.ID), p.Name, p.Status, std::move(summary)}});
    }
    return hits;
  }

  db::Database db_;
  std::shared_ptr<graph::GraphStore> store_;
  std::shared_ptr<CollabSearchSource> collab_;
};

class sqlCollabSource final : public CollabSearchSource {
 public:
  explicit sqlCollabSource(db::Database db) : db_(std::move(db)) {}

  Result<std::vector<TaskRow>> ScanTasks(const ctx::Context& c, const std::string& user_id, int64_t limit) override {
    const bool all = text::TrimUnicodeSpace(user_id).empty();
    // The condition and its argument come and go together: a blank user ID drops both, since a
    // bound value without a placeholder would not fit the statement.
    VT_TRY(auto rows, db_.Query(c, scan("id, title, description, status, priority", "brennic_tasks",
                                          all ? "" : "project_id IN " + kMemberProjects, limit),
                                all ? db::Args{} : db::Args{user_id}));
    std::vector<TaskRow> out;
    for (const auto& row : rows) {
      VT_TRY(auto id, idOf(row));
      out.push_back({id, field(row, 1), field(row, 2), field(row, 3), field(row, 4)});
    }
    return out;
  }

  Result<std::vector<ProjectRow>> ScanProjects(const ctx::Context& c, const std::string& user_id,
                                               int64_t limit) override {
    const bool all = text::TrimUnicodeSpace(user_id).empty();
    // The same subquery as for tasks, compared with the project's own id instead of a project_id
    // column.
    VT_TRY(auto rows, db_.Query(c, scan("id, name, description, status", "brennic_projects",
                                          all ? "" : "id IN " + kMemberProjects, limit),
                                all ? db::Args{} : db::Args{user_id}));
    std::vector<ProjectRow> out;
    for (const auto& row : rows) {
      VT_TRY(auto id, idOf(row));
      out.push_back({id, field(row, 1), field(row, 2), field(row, 3)});
    }
    return out;
  }

 private:
  // Holds one placeholder, so a scan that uses it binds exactly one argument. It is a std::string
  // so that + can join it to the literal before it.
  inline static const std::string kMemberProjects =
      "(SELECT project_id FROM brennic_project_members WHERE user_id = ?)";

  db::Database db_;
};

}  // namespace

// Tries the primary name first, then the other string properties, then the entity type and
// external ID, and stops at the first match. With name "Li Wei" and city "Wuhan", "li wei" scores
// 2, "wei" scores 1, and "wuhan" scores 1 with the summary "city=Wuhan".
Match matchFusedEntity(const fusion::FusedEntity& e, const std::string& keyword) {
  const Keyword kw(keyword);
  auto parsed = e.Properties.Parse();
  // Properties that don't parse or aren't an object become null, which leaves only the entity type
  // and external ID to match.
  const Json props = parsed && parsed->is_object() ? std::move(*parsed) : Json();
  std::string primary = textProp(props, "name");
  if (primary.empty()) primary = textProp(props, "label");
  if (!primary.empty()) {
    if (kw.Equal(primary)) return {2, primary, fusedSummary(props, e)};
    if (kw.In(primary)) return {1, primary, fusedSummary(props, e)};
  }
  // Used when the hit lies outside the primary name. It falls back from name to label, external ID
  // and at last the resolved ID.
  auto title = [&] {
    for (const char* k : {"name", "label"})
      if (auto t = textProp(props, k); !t.empty()) return t;
    return !e.ExternalID.empty() ? e.ExternalID : e.ResolvedEntityID;
  };
  if (props.is_object())
    for (auto it = props.begin(); it != props.end(); ++it) {
      // The primary name was tested above. Numbers and nested values are passed over, so a year
      // stored as a number is not found.
      if (isNameKey(it.key()) || !it->is_string()) continue;
      if (kw.In(it->get_ref<const std::string&>())) return {1, title(), it.key() + "=" + it->get<std::string>()};
    }
  if (kw.In(e.EntityType) || kw.In(e.ExternalID)) return {1, title(), "实体类型/外部ID命中"};
  // An empty match, which entities() drops by its score of 0.
  return {};
}

// Names are not skipped here, so a node's name may take one of the two places.
std::string graphSummary(const graph::GraphNode& n) { return pairs(n.Properties, 2, false); }

Json ToJson(const ItemResult& i) {
  return Json{{"id", i.ID}, {"title", i.Title}, {"type", i.Type}, {"summary", i.Summary}};
}

Json ToJson(const CategoryResult& c) {
  Json items = Json::array();
  for (const auto& i : c.Items) items.push_back(ToJson(i));
  return Json{{"category", c.Category}, {"items", std::move(items)}};
}

Json ToJson(const SearchResults& r) {
  // Starts as an array, so a search without hits gives [] and not null.
  Json categories = Json::array();
  for (const auto& c : r.Categories) categories.push_back(ToJson(c));
  return Json{{"query", r.Query}, {"total", r.Total}, {"categories", std::move(categories)}};
}

// Either pointer may be null; the categories that need it then stay empty.
std::shared_ptr<SearchService> NewSearchService(db::Database db, std::shared_ptr<graph::GraphStore> store,
                                                std::shared_ptr<CollabSearchSource> collab) {
  return std::make_shared<searchService>(std::move(db), std::move(store), std::move(collab));
}

std::shared_ptr<CollabSearchSource> NewSQLCollabSource(db::Database db) {
  return std::make_shared<sqlCollabSource>(std::move(db));
}

}  // namespace vantri::brennic::search
