// Entity extraction: the model reads a knowledge document chunk by chunk
// and names its entities and the relations between them; a run commits a
// document's results at once, keeping the entities people confirmed or
// rejected. The same service lists and reviews them, draws a document's
// graph and finds the entities a question mentions for retrieval.
//
//   auto svc = entityextract::NewService(db, guarded_llm, logger,
//                                        {entityextract::WithTaskManager(tasks),
//                                         entityextract::WithChunkReader(reader)});
//   tasks->RegisterRunner(entityextract::kTaskType, svc->TaskRunner());
//   entityextract::RegisterRoutes(authed, admin, svc);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"
#include "platform/task/manager.h"
#include "products/ostrel/entityextract/records.h"
#include "products/ostrel/knowledge/tree.h"
#include "products/ostrel/nlq/rag.h"

namespace vantri::http {
class RouterGroup;
}

namespace vantri::ostrel::entityextract {

inline constexpr const char* kTaskType = "entity_extract";
// What the model is asked again when its first answer is no JSON.
inline constexpr const char* kRetrySentence =
    "上一次输出不是合法 JSON。请重新输出：只输出 JSON 本体（以 { 开头、以 } 结尾），不要包含任何解释文字或 markdown "
    "代码块围栏。";
// The error of runs a stopped process left unfinished.
inline constexpr const char* kInterrupted = "服务重启中断";

const std::vector<std::string>& DefaultEntityTypes();

// A document's chunk nodes in reading order.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  virtual Result<std::vector<knowledge::DocNode>> ListChunkNodes(const ctx::Context& c, uint64_t doc_id) = 0;
};

class Service;
using Option = std::function<void(Service&)>;
Option WithChunkReader(std::shared_ptr<ChunkReader> reader);
Option WithTaskManager(std::shared_ptr<task::Manager> tasks);

// The model's answer.
struct extractEntity {
  std::string Name, Type;
  std::vector<std::string> Aliases;
  std::vector<std::pair<std::string, std::string>> Attributes;
  std::string Mention;
  std::optional<double> Confidence;
};
struct extractRelation {
  std::string Subject, Predicate, Object;
  std::optional<double> Confidence;
};
struct extractJSON {
  std::vector<extractEntity> Entities;
  std::vector<extractRelation> Relations;
};

class Service : public nlq::EntityStore, public std::enable_shared_from_this<Service> {
 public:
  Service(db::Database db, std::shared_ptr<llm::LLMService> llm, log::Logger logger);

  Result<ExtractResult> ExtractDocument(const ctx::Context& c, const std::string& doc_id, const std::string& user_id);
  // The runner of "entity_extract" tasks (payload doc_id and run_id).
  task::Runner TaskRunner();
  // Start-up: runs left "queued" or "running" whose task will not run
  // (none queued or running names them) become failed, "服务重启中断".
  // Call after the task manager's Restore. The number closed.
  // With `before`, only runs created before it.
  Result<int64_t> CloseInterruptedRuns(const ctx::Context& c, task::Manager* tasks, std::optional<Time> before = std::nullopt);
  // Only the runs `gone` matches (Registry::GoneOwners on owner and
  // created_at).
  Result<int64_t> CloseInterruptedRuns(const ctx::Context& c, task::Manager* tasks, const instance::Filter& gone);
  // The registry id that the runs this process creates or runs record.
  void SetOwner(std::string id) { owner_ = std::move(id); }

  Result<std::vector<OieEntity>> ListEntities(const ctx::Context& c, const EntityFilter& f);
  Result<std::vector<RelationRow>> ListRelations(const ctx::Context& c, const RelationFilter& f);
  Result<std::vector<OieExtractRun>> ListRuns(const ctx::Context& c, const std::string& doc_id, int limit);
  Result<OieEntity> GetEntity(const ctx::Context& c, const std::string& id);
  Result<OieEntity> ConfirmEntity(const ctx::Context& c, const std::string& id);
  Result<OieEntity> RejectEntity(const ctx::Context& c, const std::string& id);
  Result<GraphData> Graph(const ctx::Context& c, const std::string& doc_id);
  Result<std::vector<nlq::EntityHit>> MatchEntityHits(const ctx::Context& c, const std::string& question,
                                                      int limit) override;

  const std::vector<std::string>& EntityTypes() const { return entityTypes_; }

 private:
  friend Option WithChunkReader(std::shared_ptr<ChunkReader>);
  friend Option WithTaskManager(std::shared_ptr<task::Manager>);
  friend std::shared_ptr<Service> NewService(db::Database, std::shared_ptr<llm::LLMService>,
                                             std::optional<log::Logger>, std::vector<Option>);

  struct batch;
  Status runExtract(const ctx::Context& c, OieExtractRun& run, const task::ReportFunc& progress);
  Result<std::pair<int, int>> extractChunk(const ctx::Context& c, const OieExtractRun& run,
                                           const knowledge::DocNode& node, int64_t index, batch& b);
  Status commitExtract(const ctx::Context& c, const std::string& doc_id, batch& b);
  Error failRun(const ctx::Context& c, OieExtractRun& run, const std::string& message);
  Result<OieEntity> updateEntityStatus(const ctx::Context& c, const std::string& id, const char* status);

  db::Database db_;
  std::string owner_;
  std::shared_ptr<llm::LLMService> llm_;
  std::shared_ptr<ChunkReader> chunks_;
  std::shared_ptr<task::Manager> tasks_;
  log::Logger logger_;
  std::vector<std::string> entityTypes_;
};

// Makes or completes the entity, relation and extraction-run tables.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// An absent logger is the process default. Migration failures are logged.
std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<llm::LLMService> llm,
                                    std::optional<log::Logger> logger = std::nullopt, std::vector<Option> options = {});

// The seven routes: extraction and review for administrators, the
// listings and the graph for signed-in users.
void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<Service> svc);

// ---- exposed for tests
std::string buildExtractPrompt(const std::vector<std::string>& types, std::string_view content);
Result<extractJSON> parseExtractJSON(std::string_view answer);
std::string normalizeEntityType(std::string_view type, const std::vector<std::string>& allowed);
std::vector<std::string> tokenizeQuestion(std::string_view question);
// The tokens of a question lower-cased, each once, in order, with their
// set and the length of the longest in code points.
struct tokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct QuestionTokens {
  std::vector<std::string> list;
  std::unordered_set<std::string, tokenHash, std::equal_to<>> set;
  size_t max_runes = 0;
};
QuestionTokens questionTokens(std::string_view question);
bool entityMatchesQuestion(const OieEntity& e, std::string_view question, const QuestionTokens& tokens);
// "txt_" and the first 12 hexadecimal digits of the MD5 of the text.
std::string textNodeKey(std::string_view object_text);
// The first n code points, then "…" when the text was longer.
std::string shortenRunes(std::string_view s, size_t n);

}  // namespace vantri::ostrel::entityextract
