// ostrel's own ontology: object types over base tables, their properties
// and the link types between them, maintained by administrators, read by
// every signed-in user, and rendered into the context of question-to-SQL
// when a question names them.
//
//   auto svc = ontology::NewService(db, logger);
//   auto [text, hit] = svc->BuildOntologyContext(c, question);
//   ontology::Handler{svc}.RegisterRoutes(authed, admin);
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_ontology.h"

namespace vantri::ostrel::ontology {

struct GraphObject {
  uint64_t id = 0;
  std::string name{}, display_name{}, base_table{}, description{};
  std::vector<model::OntologyProperty> properties{};
};

struct GraphLink {
  uint64_t id = 0;
  std::string name{};
  uint64_t source_object_type_id = 0, target_object_type_id = 0;
  std::string cardinality{}, join_condition{};
};

struct Graph {
  std::vector<GraphObject> objects{};
  std::vector<GraphLink> links{};
};
Json ToJson(const Graph& g);

// The context text and whether any object type matched.
struct OntologyContext {
  std::string text{};
  bool hit = false;
};

class Service {
 public:
  Service(db::Database db, log::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}

  OntologyContext BuildOntologyContext(const ctx::Context& c, const std::string& question) const;

  Status CreateObjectType(const ctx::Context& c, model::OntologyObjectType& rec) const;
  // An update writes only `columns` (those the request changes) from rec,
  // then reads the row back into rec; NOT_FOUND when the row is gone.
  Status UpdateObjectType(const ctx::Context& c, model::OntologyObjectType& rec,
                          const std::vector<std::string>& columns) const;
  Status DeleteObjectType(const ctx::Context& c, uint64_t id) const;
  Result<model::OntologyObjectType> GetObjectType(const ctx::Context& c, uint64_t id) const;
  Result<std::vector<model::OntologyObjectType>> ListObjectTypes(const ctx::Context& c) const;

  Status CreateProperty(const ctx::Context& c, model::OntologyProperty& rec) const;
  Status UpdateProperty(const ctx::Context& c, model::OntologyProperty& rec,
                        const std::vector<std::string>& columns) const;
  Status DeleteProperty(const ctx::Context& c, uint64_t id) const;
  Result<model::OntologyProperty> GetProperty(const ctx::Context& c, uint64_t id) const;
  // object_type_id 0: all.
  Result<std::vector<model::OntologyProperty>> ListProperties(const ctx::Context& c, uint64_t object_type_id) const;

  Status CreateLinkType(const ctx::Context& c, model::OntologyLinkType& rec) const;
  Status UpdateLinkType(const ctx::Context& c, model::OntologyLinkType& rec,
                        const std::vector<std::string>& columns) const;
  Status DeleteLinkType(const ctx::Context& c, uint64_t id) const;
  Result<model::OntologyLinkType> GetLinkType(const ctx::Context& c, uint64_t id) const;
  Result<std::vector<model::OntologyLinkType>> ListLinkTypes(const ctx::Context& c) const;

  Result<ontology::Graph> Graph(const ctx::Context& c) const;

 private:
  db::Database db_;
  log::Logger logger_;
};

std::shared_ptr<Service> NewService(db::Database db, log::Logger logger);

// Whether the trimmed, lower-cased question contains one of the keywords
// (each trimmed and lower-cased; empty ones skipped).
bool keywordMatch(const std::string& question, const std::vector<std::string>& keywords);

// The list held by a synonyms text; none for an empty or unreadable text.
std::vector<std::string> parseSynonyms(const std::string& text);

Json toObjectTypeResponse(const model::OntologyObjectType& r);
Json toPropertyResponse(const model::OntologyProperty& r);
Json toLinkTypeResponse(const model::OntologyLinkType& r);

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  // Under "/ontology" of both groups (rooted at /api/v1).
  void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin);

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace vantri::ostrel::ontology
