// The read and review side: listings, confirm/reject, the graph of a
// document and the entities a question mentions.
#include <algorithm>
#include <map>
#include <set>

#include "platform/crypto/digest.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "products/ostrel/entityextract/service.h"

namespace vantri::ostrel::entityextract {

namespace {

Error internal(std::string detail, Error cause) { return ierr::NewInternalServerError(std::move(detail), {cause}); }

// Zero and negative limits mean "use the default"; larger ones are capped. With 200 and 1000, 0
// gives 200, 7 gives 7 and 5000 gives 1000.
int clampLimit(int limit, int fallback, int max) { return limit <= 0 ? fallback : std::min(limit, max); }

// Text that is not a JSON array reads as no aliases instead of an error. One element that is not a
// string empties the whole list, so ["a",1] gives nothing, not "a".
std::vector<std::string> decodeAliases(const std::string& text) {
  std::vector<std::string> out;
  if (text == "[]" || text.empty()) return out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& a : *v) {
    if (!a.is_string()) return {};
    out.push_back(a.get<std::string>());
  }
  return out;
}

// "?, ?, ..." for n values.
std::string placeholders(size_t n) {
  // Zero values give an empty string, and "IN ()" is not valid SQL on every database, so callers
  // check for an empty set first.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

}  // namespace

// The byte lengths show whether anything was cut, since the head is a prefix of s. The ellipsis is
// added after the n characters, so a cut result has n + 1.
std::string shortenRunes(std::string_view s, size_t n) {
  const auto head = text::FirstCodePoints(s, n);
  return head.size() == s.size() ? std::string(s) : std::string(head) + "…";
}

// Depends on the text alone, so the same phrase gets the same id in every relation and every call.
std::string textNodeKey(std::string_view object_text) { return "txt_" + crypto::Md5Hex(object_text).substr(0, 12); }

Result<std::vector<OieEntity>> Service::ListEntities(const ctx::Context& c, const EntityFilter& f) {
  // The constant condition lets each filter append " AND ..." without knowing whether it comes
  // first. Arguments are added in the order of their question marks, and an empty filter field
  // means no restriction.
  std::string where = "1 = 1";
  db::Args args;
  if (!f.DocID.empty()) {
    where += " AND doc_id = ?";
    args.emplace_back(f.DocID);
  }
  if (!f.Status.empty()) {
    where += " AND status = ?";
    args.emplace_back(f.Status);
  }
  auto rows = db::Find<OieEntity>(c, db_, where, args,
                                  {.order_by = "confidence DESC, created_at ASC", .limit = clampLimit(f.Limit, 200, 1000)});
  if (!rows) return Fail(internal("查询实体失败", rows.error()));
  return std::move(*rows);
}

Result<std::vector<RelationRow>> Service::ListRelations(const ctx::Context& c, const RelationFilter& f) {
  std::string where = "1 = 1";
  db::Args args;
  if (!f.DocID.empty()) {
    where += " AND doc_id = ?";
    args.emplace_back(f.DocID);
  }
  auto rows = db::Find<OieRelation>(c, db_, where, args,
                                    {.order_by = "created_at ASC", .limit = clampLimit(f.Limit, 200, 1000)});
  if (!rows) return Fail(internal("查询关系失败", rows.error()));
  // The names come from a second query for the whole page instead of one per row. Objects that are
  // plain phrases have no id and are skipped; a page of 1000 relations gives at most 2000 ids.
  std::set<std::string> ids;
  for (const auto& r : *rows) {
    if (!r.SubjectID.empty()) ids.insert(r.SubjectID);
    if (!r.ObjectID.empty()) ids.insert(r.ObjectID);
  }
  std::map<std::string, std::string> names;
  if (!ids.empty()) {
    db::Args id_args(ids.begin(), ids.end());
    // Names are an extra here: if this query fails, the relations are still returned, with empty
    // names.
    if (auto ents = db::Find<OieEntity>(c, db_, "id IN (" + placeholders(ids.size()) + ")", id_args))
      for (const auto& e : *ents) names[e.ID] = e.Name;
  }
  std::vector<RelationRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto name = [&](const std::string& id) {
      auto it = names.find(id);
      return it == names.end() ? std::string() : it->second;
    };
    out.push_back({.ID = r.ID,
                   .DocID = r.DocID,
                   .SubjectID = r.SubjectID,
                   .SubjectName = name(r.SubjectID),
                   .Predicate = r.Predicate,
                   .ObjectID = r.ObjectID,
                   .ObjectName = name(r.ObjectID),
                   .ObjectText = r.ObjectText,
                   .Confidence = r.Confidence});
  }
  return out;
}

Result<std::vector<OieExtractRun>> Service::ListRuns(const ctx::Context& c, const std::string& doc_id, int limit) {
  std::string where = "1 = 1";
  db::Args args;
  if (!doc_id.empty()) {
    where += " AND doc_id = ?";
    args.emplace_back(doc_id);
  }
  auto rows = db::Find<OieExtractRun>(c, db_, where, args,
                                      {.order_by = "created_at DESC", .limit = clampLimit(limit, 20, 100)});
  if (!rows) return Fail(internal("查询抽取运行记录失败", rows.error()));
  return std::move(*rows);
}

Result<OieEntity> Service::GetEntity(const ctx::Context& c, const std::string& id) {
  auto rows = db::Find<OieEntity>(c, db_, "id = ?", {id}, {.limit = 1});
  if (!rows) return Fail(internal("查询实体失败", rows.error()));
  // No row is a not-found error that names the id, kept apart from a failed query, which is
  // reported as internal.
  if (rows->empty()) return Fail(ierr::New(ierr::ErrNotFound, "实体不存在: " + id));
  return std::move(rows->front());
}

// The condition is the id alone, so a later review replaces an earlier one in either direction.
// The row is read back afterwards, so the caller gets it as stored.
Result<OieEntity> Service::updateEntityStatus(const ctx::Context& c, const std::string& id, const char* status) {
  auto res = db_.Exec(c, "UPDATE oie_entities SET status = ? WHERE id = ?", {status, id});
  if (!res) return Fail(internal("更新实体状态失败", res.error()));
  if (res->rows_affected == 0) return Fail(ierr::New(ierr::ErrNotFound, "实体不存在: " + id));
  return GetEntity(c, id);
}

Result<OieEntity> Service::ConfirmEntity(const ctx::Context& c, const std::string& id) {
  return updateEntityStatus(c, id, kStatusConfirmed);
}
Result<OieEntity> Service::RejectEntity(const ctx::Context& c, const std::string& id) {
  return updateEntityStatus(c, id, kStatusRejected);
}

Result<GraphData> Service::Graph(const ctx::Context& c, const std::string& doc_id) {
  const std::string id(text::TrimSpace(doc_id));
  if (id.empty()) return Fail(ierr::New(ierr::ErrInvalidRequest, "文档 ID 不能为空"));
  auto ents = db::Find<OieEntity>(c, db_, "doc_id = ?", {id});
  if (!ents) return Fail(internal("查询实体失败", ents.error()));
  auto rels = db::Find<OieRelation>(c, db_, "doc_id = ?", {id});
  if (!rels) return Fail(internal("查询关系失败", rels.error()));
  GraphData g;
  // Entity nodes go in before the text nodes and include rejected ones with their status.
  for (const auto& e : *ents) g.Nodes.push_back({.ID = e.ID, .Label = e.Name, .Type = e.Type, .Status = e.Status});
  std::set<std::string> text_nodes;
  for (const auto& r : *rels) {
    // An empty object id means that the object is a phrase, which becomes a node of its own. The
    // set lets only the first relation with a phrase add that node; later ones just point their
    // edge at it.
    std::string target = r.ObjectID;
    if (target.empty()) {
      target = textNodeKey(r.ObjectText);
      if (text_nodes.insert(target).second)
        g.Nodes.push_back({.ID = target, .Label = shortenRunes(r.ObjectText, 24), .Type = "text", .Status = {}});
    }
    g.Edges.push_back({.Source = r.SubjectID, .Target = target, .Label = r.Predicate, .Confidence = r.Confidence});
  }
  return g;
}

std::vector<std::string> tokenizeQuestion(std::string_view question) {
  // One pass: separators count as white space.
  auto separator = [](uint32_t cp) {
    // The full-width colon U+FF1A separates but the ASCII colon does not, so "销量:多少" stays whole.
    switch (cp) {
      case U',': case U'.': case U';': case U'?': case U'\uFF0C': case U'\u3002':
      case U'\uFF1F': case U'\u3001': case U'\uFF1A': case U'"': case U'\'':
        return true;
      default:
        return text::IsUnicodeSpace(cp);
    }
  };
  std::vector<std::string> out;
  size_t i = 0, start = 0, runes = 0;
  // Drops pieces of fewer than two code points. That covers single letters and particles as well
  // as the empty pieces between neighbouring separators.
  auto flush = [&](size_t end) {
    if (runes >= 2) out.emplace_back(question.substr(start, end - start));
    runes = 0;
  };
  while (i < question.size()) {
    uint32_t cp = 0;
    const size_t len = text::DecodeUtf8(question, i, cp);
    if (separator(cp)) {
      flush(i);
      start = i + len;
    } else {
      ++runes;
    }
    i += len;
  }
  // The last piece has no separator after it and would be lost without this call.
  flush(i);
  return out;
}

QuestionTokens questionTokens(std::string_view question) {
  QuestionTokens out;
  for (const auto& t : tokenizeQuestion(question)) {
    auto l = text::UnicodeLower(t);
    if (out.set.contains(l)) continue;
    // Measured on the lower-cased token, the form that is compared, because lower-casing can
    // change the length. containsToken uses it as the longest piece worth looking up.
    out.max_runes = std::max(out.max_runes, text::CodePointCount(l));
    // The set takes a copy, so this has to come before the move into the list.
    out.set.insert(l);
    out.list.push_back(std::move(l));
  }
  return out;
}

namespace {

// Whether one of the tokens occurs in text (lower-cased). Few tokens are
// searched one by one; many are looked up for each piece of the text, so
// that a long question costs no more per entity than its own text.
bool containsToken(std::string_view text, const QuestionTokens& tokens) {
  if (text.empty() || tokens.list.empty()) return false;
  if (tokens.list.size() <= 32) {
    for (const auto& t : tokens.list)
      if (text.find(t) != std::string_view::npos) return true;
    return false;
  }
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    uint32_t cp = 0;
    i += text::DecodeUtf8(text, i, cp);
  }
  // The end of the text closes the list, so that the piece of characters i to j - 1 runs from
  // starts[i] to starts[j] in bytes without cutting a character.
  starts.push_back(text.size());
  const size_t n = starts.size() - 1;
  // Pieces start at two characters, since tokenizeQuestion yields nothing shorter, and end at the
  // longest token. For "acme corp" and a longest token of 3 that is 8 + 7 = 15 lookups, however
  // many tokens there are.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 2; j <= n && j - i <= tokens.max_runes; ++j)
      if (tokens.set.contains(text.substr(starts[i], starts[j] - starts[i]))) return true;
  return false;
}

}  // namespace

// The first two checks look for the exact name or alias inside the question and respect case. The
// last two go the other way and look for a question word inside the lower-cased name or aliases,
// so "About ACME" finds "Acme Corp".
bool entityMatchesQuestion(const OieEntity& e, std::string_view question, const QuestionTokens& tokens) {
  if (!e.Name.empty() && question.find(e.Name) != std::string_view::npos) return true;
  const auto aliases = decodeAliases(e.Aliases);
  for (const auto& a : aliases)
    if (!a.empty() && question.find(a) != std::string_view::npos) return true;
  if (containsToken(text::UnicodeLower(e.Name), tokens)) return true;
  // Joined with a space, which no token contains, so a match cannot run from one alias into the
  // next.
  return containsToken(text::UnicodeLower(text::Join(aliases, " ")), tokens);
}

Result<std::vector<nlq::EntityHit>> Service::MatchEntityHits(const ctx::Context& c, const std::string& question,
                                                             int limit) {
  const std::string q(text::TrimSpace(question));
  std::vector<nlq::EntityHit> hits;
  if (q.empty()) return hits;
  if (limit <= 0) limit = 10;
  const auto tokens = questionTokens(q);
  // Matching happens in memory on at most 1000 entities, the most confident ones that are not
  // rejected. Those beyond that are not considered, even if the question names them.
  VT_TRY(auto ents, db::Find<OieEntity>(c, db_, "status <> ?", {kStatusRejected},
                                        {.order_by = "confidence DESC", .limit = 1000}));
  std::vector<const OieEntity*> kept;
  // The rows come by falling confidence, so stopping at the limit keeps the best matches. kept
  // points into ents, which must therefore stay unchanged until the hits are built.
  for (const auto& e : ents) {
    if (static_cast<int>(kept.size()) >= limit) break;
    if (entityMatchesQuestion(e, q, tokens)) kept.push_back(&e);
  }
  if (kept.empty()) return hits;
  std::set<std::string> docs;
  for (const auto* e : kept) docs.insert(e->DocID);
  std::map<std::string, std::vector<std::string>> chunks;
  // The document ids come first and the node type last, in the order of the question marks in the
  // query.
  db::Args args(docs.begin(), docs.end());
  args.emplace_back(std::string("chunk"));
  // Sorting by ord makes the position in each list the chunk index. If the query fails, the lists
  // stay empty and the hits use their mentions.
  if (auto nodes = db::Find<knowledge::DocNode>(c, db_, "doc_id IN (" + placeholders(docs.size()) + ") AND node_type = ?",
                                                args, {.order_by = "ord ASC"}))
    for (auto& n : *nodes) chunks[n.DocID].push_back(std::move(n.Content));
  for (const auto* e : kept) {
    nlq::EntityHit h;
    h.EntityName = e->Name;
    h.EntityType = e->Type;
    h.Aliases = decodeAliases(e->Aliases);
    h.Attributes = e->Attributes;
    h.DocID = e->DocID;
    h.ChunkIndex = e->ChunkIndex;
    h.URI = e->URI;
    if (auto it = chunks.find(e->DocID);
        it != chunks.end() && e->ChunkIndex >= 0 && static_cast<size_t>(e->ChunkIndex) < it->second.size())
      h.ChunkText = shortenRunes(it->second[static_cast<size_t>(e->ChunkIndex)], 300);
    // Covers an index outside the document's chunks, a document without chunk nodes and a chunk
    // without text.
    if (h.ChunkText.empty()) h.ChunkText = shortenRunes(e->Mention, 300);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace vantri::ostrel::entityextract
