/*
 * Converts the answer pipeline's records between their C++ structs, JSON and two database tables.
 * Entity hits, query results and steps are written member by member, whereas answer and citation
 * rows take their JSON from the column descriptions, so one description serves both storage and
 * output. Steps and citations can also be read back, through a shared helper that accepts missing
 * members but rejects wrong types. The detail form puts one answer together with its steps and
 * citations.
 */
#include "products/ostrel/decision/records.h"

#include <map>

#include "platform/model/json.h"

namespace vantri::ostrel::decision {

namespace {

// The object's members in ascending byte order of their keys.
Json sortedObject(const Json& obj) {
  // A value that is not an object comes back unchanged. Only the top level is sorted; nested
  // objects keep the order they have.
  if (!obj.is_object()) return obj;
  std::map<std::string, const Json*> members;
  // Stores pointers to avoid copying each value twice. They stay valid because obj is not changed
  // before the copy below.
  for (const auto& [k, v] : obj.items()) members[k] = &v;
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = *v;
  return out;
}

// A stored member that must be of one JSON type when present and not null.
template <class T>
Status member(const Json& j, const char* key, T& out) {
  // A missing or null member leaves out untouched, so the caller's initial value acts as the
  // default.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return Fail(NewError(std::string(key) + ": not a string"));
    } else if constexpr (std::is_integral_v<T>) {
      // Strict about the JSON type: 12 is accepted, 12.0 and "12" are not. The floating-point case
      // below takes whole numbers as well.
      if (!it->is_number_integer()) return Fail(NewError(std::string(key) + ": not an integer"));
    } else {
      if (!it->is_number()) return Fail(NewError(std::string(key) + ": not a number"));
    }
    out = it->get<T>();
  } catch (const std::exception& e) {
    // Turns an exception from the JSON library into an error that names the member, so that none
    // leaves this function.
    return Fail(NewError(std::string(key) + ": " + e.what()));
  }
  return {};
}

}  // namespace

// Empty members are left out, while id, name, score and text are always written. A chunk index of
// 0 is left out too, so a reader must take a missing chunk_index as 0, the first value it can have
// by default.
Json ToJson(const EntityHit& h) {
  Json j{{"id", h.ID}, {"name", h.Name}};
  if (!h.Type.empty()) j["type"] = h.Type;
  if (!h.Aliases.empty()) j["aliases"] = h.Aliases;
  if (!h.Mention.empty()) j["mention"] = h.Mention;
  if (!h.Attributes.empty()) j["attributes"] = h.Attributes;
  if (!h.DocID.empty()) j["doc_id"] = h.DocID;
  if (h.ChunkIndex != 0) j["chunk_index"] = h.ChunkIndex;
  if (!h.URI.empty()) j["uri"] = h.URI;
  j["score"] = h.Score;
  j["text"] = h.Text;
  return j;
}

// A result without SQL, columns and rows becomes {} rather than null.
Json ToJson(const NLQResult& r) {
  Json j = Json::object();
  if (!r.SQL.empty()) j["sql"] = r.SQL;
  if (!r.Columns.empty()) j["columns"] = r.Columns;
  if (!r.Rows.empty()) j["rows"] = r.Rows;
  return j;
}

Json ToJson(const StepRecord& s) {
  Json j{{"step", s.Step}, {"status", s.Status}};
  // Sorted so that equal details give the same text whatever order their members were added in. An
  // empty detail is left out.
  if (s.Detail.is_object() && !s.Detail.empty()) j["detail"] = sortedObject(s.Detail);
  j["latency_ms"] = s.LatencyMS;
  return j;
}

// The first member of the wrong type ends the read with an error, and no partly filled record is
// returned.
Result<StepRecord> StepFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("step record is not an object"));
  StepRecord s;
  // Drops the struct's initial status, so that a stored step without one reads back as empty
  // instead of taking on a status it never had.
  s.Status.clear();
  VT_CHECK(member(j, "step", s.Step));
  VT_CHECK(member(j, "status", s.Status));
  VT_CHECK(member(j, "latency_ms", s.LatencyMS));
  if (auto it = j.find("detail"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(NewError("detail: not an object"));
    s.Detail = *it;
  }
  return s;
}

// The pointer is never read; its type alone selects the overload for this row. The description is
// built on the first call and shared afterwards.
const db::Table<AnswerRow>& DescribeTable(const AnswerRow*) {
  using R = AnswerRow;
  // The default values are SQL text, which is why 'running' carries its own quotes. "owner" is the
  // one column here without a json name, so keep that difference in mind when adding a column that
  // should not appear in replies.
  static const auto t =
      db::Table<R>("od_answers")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("question", &R::Question, {.not_null = true, .json = "question"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'running'", .indexed = true, .json = "status"})
          .Column("answer", &R::Answer, {.json = "answer"})
          .Column("steps", &R::Steps, {.json = "steps"})
          .Column("citations", &R::Citations, {.json = "citations"})
          .Column("created_by", &R::CreatedBy, {.size = 64, .indexed = true, .json = "created_by"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("finished_at", &R::FinishedAt, {.json = "finished_at"})
          .Column("error", &R::Error, {.json = "error"})
          .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

const db::Table<CitationRow>& DescribeTable(const CitationRow*) {
  using R = CitationRow;
  // "answer_id" is indexed for finding the citations of one answer, and "seq" holds a citation's
  // place. No foreign key is declared here, so this description does not tie a citation to an
  // existing answer.
  static const auto t =
      db::Table<R>("od_citations")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("answer_id", &R::AnswerID, {.size = 64, .not_null = true, .indexed = true, .json = "answer_id"})
          .Column("seq", &R::Seq, {.not_null = true, .json = "seq"})
          .Column("uri", &R::URI, {.json = "uri"})
          .Column("title", &R::Title, {.json = "title"})
          .Column("snippet", &R::Snippet, {.json = "snippet"})
          .Column("score", &R::Score, {.json = "score"})
          .Column("source", &R::Source, {.size = 16, .not_null = true, .json = "source"});
  return t;
}

// The output follows the column descriptions above, so changing a json name there changes the
// replies of the routes as well.
Json ToJson(const AnswerRow& r) { return model::ColumnsToJson(r); }
Json ToJson(const CitationRow& r) { return model::ColumnsToJson(r); }

// The names must match the json names in the citation table above, or a citation written by ToJson
// would lose that member when read back. Missing members keep the initial values of CitationRow.
Result<CitationRow> CitationFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("citation is not an object"));
  CitationRow c;
  VT_CHECK(member(j, "id", c.ID));
  VT_CHECK(member(j, "answer_id", c.AnswerID));
  VT_CHECK(member(j, "seq", c.Seq));
  VT_CHECK(member(j, "uri", c.URI));
  VT_CHECK(member(j, "title", c.Title));
  VT_CHECK(member(j, "snippet", c.Snippet));
  VT_CHECK(member(j, "score", c.Score));
  VT_CHECK(member(j, "source", c.Source));
  return c;
}

Json ToJson(const AnswerDetail& d) {
  // Both start as arrays, so an answer without steps or citations gives [] and not null.
  Json steps = Json::array(), citations = Json::array();
  for (const auto& s : d.Steps) steps.push_back(ToJson(s));
  for (const auto& c : d.Citations) citations.push_back(ToJson(c));
  return Json{{"answer", ToJson(d.Answer)}, {"steps", std::move(steps)}, {"citations", std::move(citations)}};
}

}  // namespace vantri::ostrel::decision
