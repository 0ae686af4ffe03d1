/*
 * Ties the extraction records to their database tables and to the JSON the routes answer with.
 * Each table description is built once and holds column names, constraints and JSON names
 * together, and entities and runs are turned into JSON from it. Relation rows, graphs and
 * extraction results are not plain table rows, so their JSON is written out by hand and must be
 * kept in step with their structs.
 */
#include "products/ostrel/entityextract/records.h"

#include "platform/model/json.h"

namespace vantri::ostrel::entityextract {

// The pointer is never read; its type only selects the overload. The static is built on the first
// call, safely even from several threads, and the returned reference stays valid until the program
// ends.
const db::Table<OieEntity>& DescribeTable(const OieEntity*) {
  using R = OieEntity;
  // Default values are SQL text: a string brings its own quotes, as in 'auto', while a number such
  // as 0.6 stands bare.
  static const auto t =
      db::Table<R>("oie_entities")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("doc_id", &R::DocID, {.size = 32, .not_null = true, .indexed = true, .json = "doc_id"})
          .Column("chunk_index", &R::ChunkIndex, {.not_null = true, .default_value = "0", .json = "chunk_index"})
          .Column("name", &R::Name, {.size = 255, .not_null = true, .indexed = true, .json = "name"})
          .Column("type", &R::Type, {.size = 32, .not_null = true, .json = "type"})
          .Column("aliases", &R::Aliases, {.json = "aliases"})
          .Column("attributes", &R::Attributes, {.json = "attributes"})
          .Column("mention", &R::Mention, {.json = "mention"})
          .Column("uri", &R::URI, {.size = 255, .json = "uri"})
          .Column("confidence", &R::Confidence, {.not_null = true, .default_value = "0.6", .json = "confidence"})
          .Column("status", &R::Status, {.size = 16, .not_null = true, .default_value = "'auto'", .json = "status"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          // Question matching reads the most confident entities first.
          .Index("idx_oie_entities_confidence", {"confidence"});
  return t;
}

const db::Table<OieRelation>& DescribeTable(const OieRelation*) {
  using R = OieRelation;
  // subject_id and predicate are required, but object_id and object_text are not, so the table
  // itself accepts a relation with either of them unset.
  static const auto t =
      db::Table<R>("oie_relations")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("doc_id", &R::DocID, {.size = 32, .not_null = true, .indexed = true, .json = "doc_id"})
          .Column("subject_id", &R::SubjectID, {.size = 64, .not_null = true, .json = "subject_id"})
          .Column("predicate", &R::Predicate, {.size = 128, .not_null = true, .json = "predicate"})
          .Column("object_id", &R::ObjectID, {.size = 64, .json = "object_id"})
          .Column("object_text", &R::ObjectText, {.json = "object_text"})
          .Column("confidence", &R::Confidence, {.not_null = true, .default_value = "0.6", .json = "confidence"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<OieExtractRun>& DescribeTable(const OieExtractRun*) {
  using R = OieExtractRun;
  // A new row starts as 'queued' with counts of 0. finished_at is neither required nor set at
  // insert, so a run can be stored before it has ended. owner is the one column given no JSON
  // name.
  static const auto t =
      db::Table<R>("oie_extract_runs")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("doc_id", &R::DocID, {.size = 32, .not_null = true, .indexed = true, .json = "doc_id"})
          .Column("status", &R::Status, {.size = 16, .not_null = true, .default_value = "'queued'", .json = "status"})
          .Column("entities", &R::Entities, {.not_null = true, .default_value = "0", .json = "entities"})
          .Column("relations", &R::Relations, {.not_null = true, .default_value = "0", .json = "relations"})
          .Column("error", &R::Error, {.json = "error"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("finished_at", &R::FinishedAt, {.json = "finished_at"})
          .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

// The keys come from the JSON names in the table description, so renaming one there changes the
// answers of the routes.
Json ToJson(const OieEntity& e) { return model::ColumnsToJson(e); }
Json ToJson(const OieExtractRun& r) { return model::ColumnsToJson(r); }

Json ToJson(const ExtractResult& r) {
  Json out{{"run", ToJson(r.Run)}};
  // The task is optional: without one the key is left out instead of being null, and callers must
  // check for it.
  if (r.Task) out["task"] = task::ToJson(*r.Task);
  return out;
}

// Written by hand because subject_name and object_name are not columns of oie_relations. A column
// added to that table does not appear here by itself.
Json ToJson(const RelationRow& r) {
  return Json{{"id", r.ID},
              {"doc_id", r.DocID},
              {"subject_id", r.SubjectID},
              {"subject_name", r.SubjectName},
              {"predicate", r.Predicate},
              {"object_id", r.ObjectID},
              {"object_name", r.ObjectName},
              {"object_text", r.ObjectText},
              {"confidence", r.Confidence}};
}

Json ToJson(const GraphData& g) {
  // Starting as arrays makes a graph without edges answer [] and not null.
  Json nodes = Json::array(), edges = Json::array();
  for (const auto& n : g.Nodes) {
    Json j{{"id", n.ID}, {"label", n.Label}, {"type", n.Type}};
    // Status appears only on nodes that have one, so readers must treat the key as optional.
    if (!n.Status.empty()) j["status"] = n.Status;
    nodes.push_back(std::move(j));
  }
  for (const auto& e : g.Edges)
    edges.push_back(Json{{"source", e.Source}, {"target", e.Target}, {"label", e.Label}, {"confidence", e.Confidence}});
  // Both arrays are complete and not used again, so they are moved, which spares copying a large
  // graph.
  return Json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

}  // namespace vantri::ostrel::entityextract
