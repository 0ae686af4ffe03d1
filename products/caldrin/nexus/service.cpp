/*
 * Searches several catalogues at once and merges their ranked answers into one list. Search cleans
 * the query, limit and scopes, runs searchScope for each scope on its own thread, joins them all,
 * then fuses the lists and records the search. A failed scope is logged and skipped as long as
 * another one answered. The searchers are shared between these threads, so an implementation must
 * withstand concurrent calls.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/util/uuid.h"
#include "products/caldrin/nexus/nexus.h"

namespace vantri::caldrin::nexus {

Json ToJson(const Hit& h) {
  return Json{{"uri", h.URI}, {"title", h.Title}, {"snippet", h.Snippet}, {"type", h.Type}, {"score", h.Score}};
}

// The pointer only selects the overload and is not read. The description is built once, on the
// first call.
const db::Table<SearchStat>& DescribeTable(const SearchStat*) {
  using T = SearchStat;
  static const auto t = db::Table<T>("cx_search_stats")
                            .Column("id", &T::ID, {.size = 64, .primary_key = true, .json = "id"})
                            .Column("q", &T::Query, {.size = 256, .indexed = true, .json = "q"})
                            .Column("hit_count", &T::HitCount, {.not_null = true, .default_value = "0", .json = "hit_count"})
                            .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

Status AutoMigrate(const ctx::Context& c, const db::Session& s) { return db::Migrate<SearchStat>(c, s); }

const std::vector<std::string>& validScopes() {
  static const std::vector<std::string> v = {"objects", "metrics", "datasets", "dashboards", "notebooks", "docs"};
  return v;
}

const std::vector<std::string>& defaultScopes() {
  static const std::vector<std::string> v = {"objects", "metrics", "datasets", "dashboards", "notebooks"};
  return v;
}

// Unknown scopes are dropped silently, and the result is never empty: {"DOCS", " Objects ",
// "objects", "nope"} gives docs and objects, while {"nope"} gives the defaults.
std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    std::string scope = text::ToLower(text::TrimUnicodeSpace(s));
    if (std::find(validScopes().begin(), validScopes().end(), scope) == validScopes().end()) continue;
    if (std::find(out.begin(), out.end(), scope) != out.end()) continue;
    out.push_back(std::move(scope));
  }
  return out.empty() ? defaultScopes() : out;
}

std::vector<Hit> fuseRRF(const std::vector<std::vector<Hit>>& lists, int64_t limit) {
  struct fused {
    Hit hit;
    double raw = 0;
  };
  std::vector<fused> order;
  // Maps a URI to its index in order. An index stays valid while the vector grows, but not after
  // the sort, so the map is used only before it.
  std::map<std::string, size_t, std::less<>> at;
  for (const auto& list : lists)
    for (size_t p = 0; p < list.size(); ++p) {
      const Hit& h = list[p];
      // A hit without a URI cannot be merged and is left out, but its position still counts: the
      // hit after it is not moved up.
      if (h.URI.empty()) continue;
      // Positions start at 0, so the first hit adds 1/61. A URI that is first in two lists gets
      // 2/61, shown as 0.033.
      const double add = 1.0 / static_cast<double>(p + 61);
      auto [it, fresh] = at.try_emplace(h.URI, order.size());
      // The first hit seen for a URI supplies the title, snippet and type; later ones only add to
      // the score.
      if (fresh) order.push_back({h, 0});
      order[it->second].raw += add;
    }
  std::stable_sort(order.begin(), order.end(), [](const fused& a, const fused& b) {
    // Compares the unrounded sums: 1/61 and 1/62 both show as 0.016 but still rank in that order.
    if (a.raw != b.raw) return a.raw > b.raw;
    if (a.hit.Type != b.hit.Type) return a.hit.Type < b.hit.Type;
    return a.hit.Title < b.hit.Title;
  });
  std::vector<Hit> out;
  for (auto& f : order) {
    // A negative limit means no cut; 0 gives an empty list.
    if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
    f.hit.Score = std::round(f.raw * 1000) / 1000;
    out.push_back(std::move(f.hit));
  }
  return out;
}

Service::Service(std::optional<db::Database> db, Deps deps, log::Logger logger)
    : db_(std::move(db)), deps_(std::move(deps)), logger_(std::move(logger)) {}

void Service::SetLogger(std::optional<log::Logger> logger) {
  if (logger) logger_ = std::move(*logger);
}

Result<std::vector<Hit>> Service::searchScope(const ctx::Context& c, const std::string& scope, const std::string& query,
                                              int64_t limit) const {
  // A searcher that was not supplied counts as an empty answer, not as a failure.
  auto absent = [&](const char* message) {
    logger_.Debug(c, message, {{"scope", scope}});
    return std::vector<Hit>{};
  };
  if (scope == "objects") {
    if (!deps_.Objects) return absent("Nexus objects searcher 未注入，返回空");
    return deps_.Objects->Search(c, query, limit);
  }
  if (scope == "metrics") {
    if (!deps_.Metrics) return absent("Nexus metrics searcher 未注入，返回空");
    return deps_.Metrics->Search(c, query, limit);
  }
  // One searcher serves these three scopes and is told which one is meant.
  if (scope == "datasets" || scope == "dashboards" || scope == "notebooks") {
    if (!deps_.Datasets) return absent("Nexus datasets searcher 未注入，返回空");
    return deps_.Datasets->Search(c, query, scope, limit);
  }
  if (scope == "docs") {
    if (!deps_.Docs) return absent("Nexus docs searcher 未注入，返回空");
    return deps_.Docs->Search(c, query, limit);
  }
  return std::vector<Hit>{};
}

Result<std::vector<Hit>> Service::Search(const ctx::Context& c, std::string_view raw_query,
                                         const std::vector<std::string>& scopes, int64_t limit) const {
  const std::string query(text::TrimUnicodeSpace(raw_query));
  if (query.empty()) return Fail(ierr::New(ierr::ErrValidation, "查询词 q 不能为空"));
  // 0 and negative limits become 20, and 100 becomes 50. The result bounds each scope's search as
  // well as the fused list.
  if (limit <= 0) limit = 20;
  limit = std::min<int64_t>(limit, 50);
  const std::vector<std::string> wanted = normalizeScopes(scopes);

  // One task per scope, each writing its own slot.
  std::vector<std::optional<Result<std::vector<Hit>>>> outcomes(wanted.size());
  {
    // The threads join when this block ends, so all slots are filled before they are read and the
    // captured locals outlive their users.
    std::vector<std::jthread> tasks;
    tasks.reserve(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i)
      tasks.emplace_back([&, i] {
        // An exception would end the program here, off the request's thread.
        try {
          outcomes[i] = searchScope(c, wanted[i], query, limit);
        } catch (const std::exception& e) {
          outcomes[i] = Fail(NewError(e.what()));
        } catch (...) {
          outcomes[i] = Fail(NewError("unknown exception"));
        }
      });
  }

  std::vector<std::vector<Hit>> lists;
  std::vector<Error> failures;
  for (size_t i = 0; i < wanted.size(); ++i) {
    auto& out = *outcomes[i];
    if (!out) {
      // Wrapping keeps only the text of the error, with the scope in front, as in "scope metrics:
      // down".
      failures.push_back(NewError("scope " + wanted[i] + ": " + ErrorText(out.error())));
      continue;
    }
    lists.push_back(std::move(*out));
  }
  // An empty but successful answer still adds a list, so this needs every scope to have failed.
  // Failures follow scope order, whichever thread finished first.
  if (lists.empty() && !failures.empty()) return Fail(failures.front());
  for (const auto& f : failures) logger_.Warn(c, "Nexus scope 检索失败（已跳过）", {{"error", ErrorText(f)}});
  std::vector<Hit> hits = fuseRRF(lists, limit);
  recordStat(c, query, static_cast<int64_t>(hits.size()));
  return hits;
}

void Service::recordStat(const ctx::Context& c, std::string_view query, int64_t hits) const {
  if (!db_) return;
  // The column holds 256 characters; a longer query is cut at a code point.
  SearchStat row{.ID = util::NewUUID(), .Query = std::string(text::FirstCodePoints(query, kMaxStatQuery)),
                 .HitCount = hits, .CreatedAt = {}};
  // The hits are already found at this point, so a failed insert is only logged.
  if (auto st = db::Insert(c, *db_, row); !st)
    logger_.Warn(c, "Nexus 搜索热度记录失败（不阻断）", {{"error", ErrorText(st.error())}});
}

}  // namespace vantri::caldrin::nexus
