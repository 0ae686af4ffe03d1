// Records of the evidence answers: the stored answer and citation rows, the
// step records, the evidence candidates of one run and what the channels
// hand back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/json/json.h"

namespace vantri::ostrel::decision {

// One entity found by the entity lookup.
struct EntityHit {
  std::string ID{}, Name{}, Type{};
  std::vector<std::string> Aliases{};
  std::string Mention{}, Attributes{}, DocID{};
  int64_t ChunkIndex = 0;
  std::string URI{};
  double Score = 0;
  std::string Text{};
};
Json ToJson(const EntityHit& h);

// What a query run gives back.
struct NLQResult {
  std::string SQL{};
  std::vector<std::string> Columns{};
  std::vector<std::vector<Json>> Rows{};
};
Json ToJson(const NLQResult& r);

// One candidate piece of evidence of one Answer call.
struct Evidence {
  std::string Source{};   // "rag", "entity" or "nlq"
  std::string Channel{};  // the retrieval channel, "entity" or "nlq"
  std::string URI{}, Title{}, Content{};
  double Score = 0;
  std::string Ref{};  // data source name ("rag", "nlq") or entity id
};

struct StepRecord {
  std::string Step{};
  std::string Status = "ok";  // "ok", "degraded" or "skipped"
  Json Detail = Json::object();
  int64_t LatencyMS = 0;
};
Json ToJson(const StepRecord& s);
// A step record of stored JSON; unknown keys are ignored.
Result<StepRecord> StepFromJson(const Json& j);

struct AnswerRow {
  std::string ID{};
  std::string Question{};
  std::string Status = "running";
  std::string Answer{};
  std::string Steps{};
  std::string Citations{};
  std::string CreatedBy{};
  Time CreatedAt{};
  std::optional<Time> FinishedAt{};
  std::string Error{};
  // The registry id of the process that works it out ("" before owners
  // were recorded).
  std::string Owner{};
};
const db::Table<AnswerRow>& DescribeTable(const AnswerRow*);
Json ToJson(const AnswerRow& r);

struct CitationRow {
  std::string ID{};
  std::string AnswerID{};
  int64_t Seq = 0;
  std::string URI{}, Title{}, Snippet{};
  double Score = 0;
  std::string Source{};
};
const db::Table<CitationRow>& DescribeTable(const CitationRow*);
Json ToJson(const CitationRow& r);
Result<CitationRow> CitationFromJson(const Json& j);

struct AnswerDetail {
  AnswerRow Answer{};
  std::vector<StepRecord> Steps{};
  std::vector<CitationRow> Citations{};
};
Json ToJson(const AnswerDetail& d);

}  // namespace vantri::ostrel::decision
