// Records of entity extraction: the entities and relations found in a
// knowledge document and the runs that found them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/task/task.h"

namespace vantri::ostrel::entityextract {

inline constexpr const char* kStatusAuto = "auto";
inline constexpr const char* kStatusConfirmed = "confirmed";
inline constexpr const char* kStatusRejected = "rejected";

struct OieEntity {
  std::string ID{};
  std::string DocID{};
  int64_t ChunkIndex = 0;
  std::string Name{};
  std::string Type{};
  std::string Aliases = "[]";     // JSON array of texts
  std::string Attributes = "{}";  // JSON object of texts
  std::string Mention{};
  std::string URI{};
  double Confidence = 0.6;
  std::string Status = kStatusAuto;
  Time CreatedAt{};
};
const db::Table<OieEntity>& DescribeTable(const OieEntity*);
Json ToJson(const OieEntity& e);

struct OieRelation {
  std::string ID{};
  std::string DocID{};
  std::string SubjectID{};
  std::string Predicate{};
  std::string ObjectID{};
  std::string ObjectText{};
  double Confidence = 0.6;
  Time CreatedAt{};
};
const db::Table<OieRelation>& DescribeTable(const OieRelation*);

struct OieExtractRun {
  std::string ID{};
  std::string DocID{};
  std::string Status = "queued";
  int64_t Entities = 0;
  int64_t Relations = 0;
  std::string Error{};
  Time CreatedAt{};
  std::optional<Time> FinishedAt{};
  // The registry id of the process that created or runs it ("" before
  // owners were recorded).
  std::string Owner{};
};
const db::Table<OieExtractRun>& DescribeTable(const OieExtractRun*);
Json ToJson(const OieExtractRun& r);

// The answer of one extraction request; no task when the run was inline.
struct ExtractResult {
  OieExtractRun Run{};
  std::optional<task::Task> Task{};
};
Json ToJson(const ExtractResult& r);

// A relation as listed: the names of its entities beside their ids.
struct RelationRow {
  std::string ID, DocID, SubjectID, SubjectName, Predicate, ObjectID, ObjectName, ObjectText;
  double Confidence = 0;
};
Json ToJson(const RelationRow& r);

struct GraphNode {
  std::string ID, Label, Type, Status;
};
struct GraphEdge {
  std::string Source, Target, Label;
  double Confidence = 0;
};
struct GraphData {
  std::vector<GraphNode> Nodes;
  std::vector<GraphEdge> Edges;
};
Json ToJson(const GraphData& g);

struct EntityFilter {
  std::string DocID, Status;
  int Limit = 0;
};
struct RelationFilter {
  std::string DocID;
  int Limit = 0;
};

}  // namespace vantri::ostrel::entityextract
