/*
 * Runs a keyword search over metrics, object types and properties and returns one ranked list.
 * Search trims the query, runs one search method per normalized scope, then sorts, counts and cuts
 * the joined items. Object and property searches both draw on candidates, which applies the
 * status, data source and authorizer checks before any text is matched. Matching goes from
 * matchCandidate through matchField to splitTerms, and objects may gain a bonus from the optional
 * vector search. The service holds no state that a search changes.
 */
#include "products/caldrin/semantic/search.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::semantic {
namespace {

using ontology::Validation;

// These are code points, compared after decoding, so a separator of several bytes is recognized as
// a whole.
constexpr uint32_t kSeparators[] = {0x2C, 0xFF0C, 0x3001, 0x7C, 0xFF1B};

// Rounding happens before the sort in Search, so scores that differ only beyond the second decimal
// count as ties there.
double twoDecimals(double v) { return std::round(v * 100) / 100; }

// Unicode white space separates the words.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    // A decode that reports no length still moves on by one byte; otherwise the loop would never
    // end.
    if (n == 0) n = 1;
    if (text::IsUnicodeSpace(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// True only when the caller asked for the marker and no authorizer is set, that is, when nobody
// has decided yet whether the object may be seen.
bool visibleMarker(const SemanticSearchRequest& req, bool authorizer) { return req.ObjectLevelVisible && !authorizer; }

}  // namespace

// The keys must equal the field names that the search methods pass to matchCandidate. A name
// without a weight is still reported as matched but adds a score of 0.
const std::map<std::string, double, std::less<>> objectFieldWeights = {
    {"object_name", 1.0}, {"object_display_name", 0.9}, {"object_category", 0.7}, {"object_description", 0.3}};
const std::map<std::string, double, std::less<>> propertyFieldWeights = {
    {"property_name", 1.0}, {"property_display_name", 0.9}, {"property_synonyms", 0.7}, {"property_description", 0.3}};
// Metrics have no description weight: searchMetrics shows the description but does not match
// against it.
const std::map<std::string, double, std::less<>> metricFieldWeights = {
    {"metric_name", 1.0}, {"metric_display_name", 0.9}, {"metric_synonyms", 0.7}};

// A key that is absent or null keeps the field's default, while a value of the wrong type fails
// the whole request. Scope names and the range of the limit are not checked here; normalizeScopes
// and Search deal with them.
Result<SemanticSearchRequest> SemanticSearchRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Validation("search request must be a JSON object"));
  SemanticSearchRequest r;
  if (auto it = j.find("query"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Validation("query must be a text"));
    r.Query = it->get<std::string>();
  }
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Validation("scopes must be a list of texts"));
    for (const auto& s : *it) {
      if (!s.is_string()) return Fail(Validation("scopes must be a list of texts"));
      r.Scopes.push_back(s.get<std::string>());
    }
  }
  if (auto it = j.find("limit"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Validation("limit must be an integer"));
    // Large unsigned values are cut to 1000000 before the conversion. Otherwise
    // 18446744073709551615 would turn into -1, which Search takes as "use the default".
    r.Limit = it->is_number_unsigned() && it->get<uint64_t>() > 1000000 ? 1000000 : it->get<int64_t>();
  }
  if (auto it = j.find("filters"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Validation("filters must be a JSON object"));
    r.Filters = *it;
  }
  if (auto it = j.find("object_level_visible"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Validation("object_level_visible must be a boolean"));
    r.ObjectLevelVisible = it->get<bool>();
  }
  return r;
}

// Fields that still hold their default are left out, and reading the result back restores the same
// defaults.
Json ToJson(const SemanticSearchRequest& r) {
  Json j = {{"query", r.Query}};
  if (!r.Scopes.empty()) j["scopes"] = r.Scopes;
  if (r.Limit != 0) j["limit"] = r.Limit;
  if (r.Filters.is_object() && !r.Filters.empty()) j["filters"] = r.Filters;
  if (r.ObjectLevelVisible) j["object_level_visible"] = true;
  return j;
}

Json ToJson(const SearchItem& i) {
  Json j = {{"type", i.Type}, {"id", i.ID}, {"name", i.Name}, {"display_name", i.DisplayName}};
  if (!i.Description.empty()) j["description"] = i.Description;
  j["matched_fields"] = i.MatchedFields;
  j["score"] = i.Score;
  if (i.Payload.is_object() && !i.Payload.empty()) j["payload"] = i.Payload;
  return j;
}

Json ToJson(const SemanticSearchResponse& r) {
  // Stays a JSON null unless there is an item to add.
  Json items;
  if (!r.Data.Items.empty()) {
    items = Json::array();
    for (const auto& i : r.Data.Items) items.push_back(ToJson(i));
  }
  return Json{{"code", r.Code},
              {"data", Json{{"items", std::move(items)}, {"total", r.Data.Total}}},
              {"meta", Json{{"trace_id", r.Meta.TraceID}}}};
}

// Trims and lowercases the names, drops unknown ones and keeps the order of first appearance.
// Duplicates must go because Search runs once per entry, and a repeated scope would list and count
// its items twice.
std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    std::string v = text::ToLower(text::TrimSpace(s));
    if ((v == "metric" || v == "object" || v == "property") && std::find(out.begin(), out.end(), v) == out.end())
      out.push_back(std::move(v));
  }
  // A list with nothing but unknown names behaves like no list at all and searches everything.
  if (out.empty()) out = {"metric", "object", "property"};
  return out;
}

// Returns the whole text first, untrimmed, and then its non-empty trimmed pieces. Text without a
// separator therefore appears twice: "city" gives "city" and "city". That does no harm in
// matchField, which only asks whether some term matches.
std::vector<std::string> splitTerms(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  out.emplace_back(s);
  size_t start = 0;
  // Reads start by reference, so start may move past the separator only after the piece before it
  // has been taken.
  auto piece = [&](size_t end) {
    std::string_view p = text::TrimUnicodeSpace(s.substr(start, end - start));
    if (!p.empty()) out.emplace_back(p);
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) n = 1;
    if (std::find(std::begin(kSeparators), std::end(kSeparators), cp) != std::end(kSeparators)) {
      piece(i);
      start = i + n;
    }
    i += n;
  }
  piece(s.size());
  return out;
}

// Matches in two directions, ignoring case: a term may contain one of the query's words, or the
// whole query may contain a term. The second way finds the synonym "顾客" for the query "找顾客", which
// has no space to split at. An empty query or an empty field never matches.
bool matchField(std::string_view query, std::string_view field_text) {
  const std::string q = text::ToLower(text::TrimUnicodeSpace(query));
  if (q.empty()) return false;
  const auto terms = splitTerms(field_text);
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const auto& t : terms) lowered.push_back(text::ToLower(t));
  for (const auto& w : words(q)) {
    for (const auto& t : lowered) {
      if (t.find(w) != std::string::npos || q.find(t) != std::string::npos) return true;
    }
  }
  return false;
}

std::pair<std::vector<std::string>, double> matchCandidate(
    std::string_view query, const std::vector<std::pair<std::string, std::string>>& fields,
    const std::map<std::string, double, std::less<>>& weights) {
  std::vector<std::string> matched;
  double score = 0;
  for (const auto& [name, value] : fields) {
    if (!matchField(query, value)) continue;
    matched.push_back(name);
    auto w = weights.find(name);
    // The best field counts, not the sum, so matching several weak fields does not outrank one
    // match on the name.
    score = std::max(score, w == weights.end() ? 0.0 : w->second);
  }
  std::sort(matched.begin(), matched.end());
  return {std::move(matched), score};
}

// Lets everything pass when no data source is asked for. Otherwise the value may be an ID, as a
// number or as text, or a name looked up through the resolver.
bool SemanticSearchService::passDataSourceFilter(const ctx::Context& ctx, uint64_t id, const Json& filters) const {
  if (!filters.is_object()) return true;
  auto it = filters.find("data_source");
  if (it == filters.end() || it->is_null()) return true;
  const Json& v = *it;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // a large one would not fit int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>() == id;
  // The sign is checked before the cast, since -1 would otherwise become the largest uint64_t.
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) == id;
  // A number with a fraction or an exponent, as the route decodes it, never passes.
  if (v.is_number_float()) return false;
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // Text that reads as a number is taken as an ID and never tried as a name.
  if (auto n = text::ParseUint(text::TrimSpace(s))) return *n == id;
  if (!resolveDSName_) return false;
  auto name = resolveDSName_(ctx, id);
  // A resolver error counts as no match and does not fail the search.
  return name && text::EqualFold(*name, s);
}

Result<std::vector<ontology::ObjectTypeSummary>> SemanticSearchService::candidates(
    const ctx::Context& ctx, const SemanticSearchRequest& req) const {
  std::vector<ontology::ObjectTypeSummary> out;
  if (!objectProvider_) return out;
  VT_TRY(auto all, objectProvider_->ListObjectTypes(ctx, ""));
  for (auto& s : all) {
    const auto& ot = s.object_type;
    if (ot.ID == 0 && ot.Name.empty()) continue;
    if (ot.Status == "deprecated") continue;
    // Comes before the authorizer, so a type from another data source neither costs an authorizer
    // call nor can fail the search through one.
    if (!passDataSourceFilter(ctx, ot.DataSourceID, req.Filters)) continue;
    if (authorize_) {
      // An authorizer error ends the whole search, while a plain "no" only drops this type.
      VT_TRY(bool visible, authorize_(ctx, ot.ID));
      if (!visible) continue;
    }
    // Moving the summary leaves ot referring to a moved-from object, so this has to stay the last
    // step.
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<SearchItem>> SemanticSearchService::searchObjects(const ctx::Context& ctx, const std::string& query,
                                                                     const SemanticSearchRequest& req) const {
  std::vector<SearchItem> out;
  if (!objectProvider_) return out;
  std::map<std::string, double, std::less<>> vector_scores;
  if (vectorSearch_) {
    // The vector search is optional help: if it fails, the search goes on with keywords alone. It
    // receives the requested limit without the cap of 50 that Search applies.
    if (auto hits = vectorSearch_(ctx, query, req.Limit <= 0 ? 20 : req.Limit)) {
      for (const auto& h : *hits) {
        if (h.Score <= 0) continue;
        // A new entry starts at 0, and with several hits for one object the highest score stays.
        double& best = vector_scores[h.ObjectName];
        best = std::max(best, h.Score);
      }
    }
  }
  VT_TRY(auto list, candidates(ctx, req));
  for (const auto& s : list) {
    const auto& ot = s.object_type;
    auto [matched, score] = matchCandidate(query,
                                           {{"object_name", ot.Name},
                                            {"object_display_name", ot.DisplayName},
                                            {"object_category", ot.Category},
                                            {"object_description", ot.Description}},
                                           objectFieldWeights);
    // Scores are looked up only for listed candidates, so a hit for a deprecated, filtered or
    // hidden object cannot bring it back.
    if (auto v = vector_scores.find(ot.Name); v != vector_scores.end()) {
      matched.push_back("vector");
      std::sort(matched.begin(), matched.end());
      // The bonus is a fifth of the vector score: a category match of 0.7 with a hit of 0.8 gives
      // 0.86, and a hit of 0.5 alone gives 0.1.
      score += 0.2 * v->second;
    }
    if (matched.empty()) continue;
    Json actions = Json::array();
    if (s.action_count > 0) {
      // Details are read only for matches that have actions. A failed read leaves the list of
      // names empty but keeps the item.
      if (auto d = objectProvider_->GetObjectType(ctx, ot.ID)) {
        for (const auto& a : d->actions)
          if (!a.Name.empty()) actions.push_back(a.Name);
      }
    }
    // The physical table name is filled in only when an authorizer is set; otherwise the key stays
    // with an empty text.
    Json payload = {{"category", ot.Category},
                    {"data_source_id", ot.DataSourceID},
                    {"base_table", authorize_ ? ot.BaseTable : std::string()},
                    {"object_type_id", ot.ID},
                    {"property_count", s.property_count},
                    {"link_count", s.link_count},
                    {"action_count", s.action_count},
                    {"actions", std::move(actions)}};
    if (visibleMarker(req, bool(authorize_))) payload["object_visible"] = "needs_authorization";
    // The bonus can lift a score above 1, for example 1.0 + 0.16, so it is capped before rounding.
    out.push_back(SearchItem{"object", "o_" + ot.Name, ot.Name, ot.DisplayName, ot.Description, std::move(matched),
                             twoDecimals(std::min(score, 1.0)), std::move(payload)});
  }
  return out;
}

Result<std::vector<SearchItem>> SemanticSearchService::searchProperties(const ctx::Context& ctx,
                                                                        const std::string& query,
                                                                        const SemanticSearchRequest& req) const {
  std::vector<SearchItem> out;
  if (!objectProvider_) return out;
  VT_TRY(auto list, candidates(ctx, req));
  for (const auto& s : list) {
    // One provider call per candidate. Unlike the action names in searchObjects, the properties
    // cannot be left out, so an error here fails the search.
    VT_TRY(auto detail, objectProvider_->GetObjectType(ctx, s.object_type.ID));
    // A detail without an object type has nothing to show and is skipped.
    if (!detail.object_type) continue;
    const auto& ot = *detail.object_type;
    for (const auto& p : detail.properties) {
      auto [matched, score] = matchCandidate(query,
                                             {{"property_name", p.Name},
                                              {"property_display_name", p.DisplayName},
                                              {"property_synonyms", p.Synonyms},
                                              {"property_description", p.Description}},
                                             propertyFieldWeights);
      if (matched.empty()) continue;
      Json payload = {{"object", ot.Name},
                      {"object_id", ot.ID},
                      {"data_type", p.DataType},
                      {"mapped_column", authorize_ ? p.MappedColumn : std::string()},
                      {"is_primary_key", p.IsPrimaryKey},
                      {"is_pii", p.IsPII}};
      if (visibleMarker(req, bool(authorize_))) payload["object_visible"] = "needs_authorization";
      // The item's description carries the property's formula; the property's own description only
      // takes part in matching.
      out.push_back(SearchItem{"property", "p_" + ot.Name + "_" + p.Name, p.Name, p.DisplayName, p.Formula,
                               std::move(matched), twoDecimals(score), std::move(payload)});
    }
  }
  return out;
}

Result<std::vector<SearchItem>> SemanticSearchService::searchMetrics(const ctx::Context& ctx, const std::string& query,
                                                                     const SemanticSearchRequest& req) const {
  std::vector<SearchItem> out;
  if (!metricProvider_) return out;
  VT_TRY(auto metrics, metricProvider_->GetSearchMetrics(ctx));
  // Status is not tested here, because the provider's contract already excludes deprecated
  // metrics.
  for (const auto& m : metrics) {
    if (!passDataSourceFilter(ctx, m.DataSourceID, req.Filters)) continue;
    auto [matched, score] = matchCandidate(
        query, {{"metric_name", m.Name}, {"metric_display_name", m.DisplayName}, {"metric_synonyms", m.Synonyms}},
        metricFieldWeights);
    if (matched.empty()) continue;
    // Only the first measure is shown, or an empty text when the metric has none.
    Json payload = {{"measure", m.Measures.empty() ? std::string() : m.Measures.front()},
                    {"entity", m.Entity},
                    {"base_table", authorize_ ? m.BaseTable : std::string()},
                    {"formula", m.Formula},
                    {"dimensions", m.Dimensions},
                    {"owner", m.Owner},
                    {"status", m.Status}};
    out.push_back(SearchItem{"metric", "m_" + m.Name, m.Name, m.DisplayName, m.Description, std::move(matched),
                             twoDecimals(score), std::move(payload)});
  }
  return out;
}

Result<SemanticSearchResponse> SemanticSearchService::Search(const ctx::Context& ctx,
                                                             const SemanticSearchRequest& req) const {
  const std::string query(text::TrimSpace(req.Query));
  if (query.empty()) return Fail(Validation("query 不能为空"));
  std::vector<SearchItem> items;
  for (const auto& scope : normalizeScopes(req.Scopes)) {
    Result<std::vector<SearchItem>> got = scope == "metric"   ? searchMetrics(ctx, query, req)
                                          : scope == "object" ? searchObjects(ctx, query, req)
                                                              : searchProperties(ctx, query, req);
    // The first failing scope ends the search, and items already found by earlier scopes are
    // discarded.
    if (!got) return Fail(got.error());
    for (auto& i : *got) items.push_back(std::move(i));
  }
  // Highest score first, then type and name in ascending order. Items equal in all three keep the
  // order in which they were found.
  std::stable_sort(items.begin(), items.end(), [](const SearchItem& a, const SearchItem& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.Name < b.Name;
  });
  // Zero or a negative limit means 20, and anything above 50 is cut to 50.
  const int64_t limit = req.Limit <= 0 ? 20 : std::min<int64_t>(req.Limit, 50);
  SemanticSearchResponse r;
  // Counted before the cut, so the caller can tell that more items matched than were returned.
  r.Data.Total = static_cast<int64_t>(items.size());
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));
  r.Data.Items = std::move(items);
  r.Meta.TraceID = "t_" + util::NewUUID();
  return r;
}

}  // namespace vantri::caldrin::semantic
