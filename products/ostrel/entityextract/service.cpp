/*
 * Carries an extraction from the request to the stored rows. ExtractDocument inserts a run row,
 * then either submits a task, whose runner finds the row again by id, or does the work within the
 * call; both ways lead to runExtract. It walks the chunks in order, and for each one extractChunk
 * prompts the model, parses the answer and adds to a batch in memory. The document's stored
 * results stay untouched until commitExtract swaps the unreviewed ones for the batch in one
 * transaction. A failing run is closed through failRun, and CloseInterruptedRuns closes the rows
 * that a stopped process left open.
 */
#include "products/ostrel/entityextract/service.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/resource/resource.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::entityextract {

using namespace std::chrono_literals;

namespace {

constexpr const char* kCancelled = "任务已取消";


// The part of a chunk, in code points, that goes into the prompt. Of a chunk of 7000 the model
// sees the first 6000, and nothing is extracted from the other 1000.
constexpr size_t kMaxChunkRunes = 6000;
// Column sizes of a name and a predicate: longer ones from the model are
// cut, so that every database stores them.
constexpr size_t kNameRunes = 255, kPredicateRunes = 128;

// A text of the model as stored: without NUL characters, which PostgreSQL
// text refuses (the JSON columns escape them instead).
std::string storedText(std::string_view s) {
  std::string out(s);
  std::erase(out, '\0');
  return out;
}

// NULs go first, so that blanks behind a leading or trailing NUL are trimmed too. The limit counts
// code points, not bytes, so a cut does not split a character.
std::string columnText(std::string_view s, size_t runes) {
  return std::string(text::FirstCodePoints(text::TrimSpace(storedText(s)), runes));
}

Error invalid(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }
Error internal(std::string detail, Error cause = nullptr) {
  if (!cause) return ierr::NewInternalServerError(std::move(detail));
  return ierr::NewInternalServerError(std::move(detail), {cause});
}

// Zero is refused like text that is no number, so a parsed id is at least 1.
Result<uint64_t> parseDocID(const std::string& id) {
  auto n = text::ParseUint(id);
  if (!n || *n == 0) return Fail(invalid("文档 ID 需为正整数: " + id));
  return *n;
}

// The one form in which entity names are compared. The index of the batch and the map of reviewed
// names in commitExtract must both use it, or one name would get two entities.
std::string lowerKey(std::string_view s) { return text::UnicodeLower(s); }

// Out-of-range values are replaced, not clamped: 0 and 1 stay, while 1.2, -0.1 and an absent value
// become 0.6. NaN fails both comparisons and becomes 0.6 as well.
double confidenceOf(const std::optional<double>& v) { return v && *v >= 0 && *v <= 1 ? *v : 0.6; }

}  // namespace

// The names are lower-case because normalizeEntityType compares them with the lower-cased type of
// the model. "other" is the one it falls back to.
const std::vector<std::string>& DefaultEntityTypes() {
  static const std::vector<std::string> types{"person", "org", "product", "metric", "term", "other"};
  return types;
}

// The reader is copied into the service, not moved out of the closure, so one option can be
// applied to several services.
Option WithChunkReader(std::shared_ptr<ChunkReader> reader) {
  return [reader = std::move(reader)](Service& s) { s.chunks_ = reader; };
}
Option WithTaskManager(std::shared_ptr<task::Manager> tasks) {
  return [tasks = std::move(tasks)](Service& s) { s.tasks_ = tasks; };
}

// Neither makes the tables nor applies options; NewService does both. TaskRunner relies on
// weak_from_this, so a service that is to run tasks must be owned by a shared_ptr.
Service::Service(db::Database db, std::shared_ptr<llm::LLMService> llm, log::Logger logger)
    : db_(std::move(db)), llm_(std::move(llm)), logger_(std::move(logger)), entityTypes_(DefaultEntityTypes()) {}

// Stops at the first table that fails, leaving the later ones as they were.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<OieEntity>(c, s));
  VT_CHECK(db::Migrate<OieRelation>(c, s));
  return db::Migrate<OieExtractRun>(c, s);
}

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<llm::LLMService> llm,
                                    std::optional<log::Logger> logger, std::vector<Option> options) {
  auto svc = std::make_shared<Service>(db, std::move(llm), logger ? *logger : log::Default());
  for (const auto& opt : options)
    if (opt) opt(*svc);
  const auto c = ctx::Background();
  // A failed migration does not stop start-up: the service is returned all the same, and its later
  // queries report their own errors.
  if (Status st = AutoMigrate(c, db); !st) svc->logger_.Warn("实体抽取表迁移失败", {{"error", ErrorText(st.error())}});
  return svc;
}

std::string buildExtractPrompt(const std::vector<std::string>& types, std::string_view content) {
  static const std::string kTemplate = text::Join(
      {
          "你是知识图谱构建专家。请从以下文档片段中抽取实体与语义关系。",
          "",
          "输出要求（严格遵守）：",
          "1. 只输出一个 JSON 对象，禁止任何解释、前后缀或 markdown 代码块围栏。",
          "2. JSON 结构固定为：",
          R"({"entities":[{"name":"实体名","type":"<类型>","aliases":["别名"],"attributes":{"属性名":"属性值"},"mention":"实体出现的原文片段"}],"relations":[{"subject":"主语实体名","predicate":"关系谓词","object":"宾语实体名或原文短语"}]})",
          "3. type 只能取以下值之一：{types}。",
          "4. relations.subject 必须是 entities 中已抽取的实体名；object 优先使用实体名，无法对应任何实体时使用原文短语。",
          R"(5. 只抽取片段中有明确依据的信息，不确定的不输出；没有可抽取内容时输出 {"entities":[],"relations":[]}。)",
          "6. aliases 抽取同义称呼（缩写/英文名/曾用名）；attributes 抽取确定性属性（职位/时间/数量等），无则留空对象。",
          "",
          "文档片段：",
          "<content>",
          "{content}",
          "</content>",
      },
      "\n");
  // The template is shared by all calls, so the placeholders are filled in a copy.
  std::string out = kTemplate;
  // 7 and 9 are the lengths of the two placeholders. The default types fill the first as
  // "person/org/product/metric/term/other".
  if (auto at = out.find("{types}"); at != std::string::npos) out.replace(at, 7, text::Join(types, "/"));
  // Replaced after the types, so a chunk holding "{types}" stays as it is.
  if (auto at = out.find("{content}"); at != std::string::npos) out.replace(at, 9, content);
  return out;
}

namespace {

// Reads one member of the answer; keys compare without letter case.
bool keyIs(const std::string& key, std::string_view name) { return text::UnicodeEqualFold(key, name); }

// `where` is the path of the value in the answer, so a message reads like "entities[2].name:
// 值类型不符（应为文本）".
Status wrongKind(std::string_view where, std::string_view want) {
  return Fail(NewError(fmt::format("{}: 值类型不符（应为{}）", where, want)));
}

// Null leaves `out` as it was, so a null member counts as an absent one. Numbers and booleans are
// refused, not converted to text.
Status readText(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongKind(where, "文本");
  out = v.get<std::string>();
  return {};
}

// Checks the kind only; confidenceOf settles the range when the record is built.
Status readConfidence(const Json& v, std::string_view where, std::optional<double>& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return wrongKind(where, "数字");
  out = v.get<double>();
  return {};
}

// Unknown members are ignored, but one known member of the wrong kind fails the entity and with it
// the whole answer. A null entity passes as an empty one, which extractChunk drops because it has
// no name.
Status readEntity(const Json& v, const std::string& where, extractEntity& e) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrongKind(where, "对象");
  for (const auto& [k, m] : v.items()) {
    if (keyIs(k, "name")) {
      VT_CHECK(readText(m, where + ".name", e.Name));
    } else if (keyIs(k, "type")) {
      VT_CHECK(readText(m, where + ".type", e.Type));
    } else if (keyIs(k, "mention")) {
      VT_CHECK(readText(m, where + ".mention", e.Mention));
    } else if (keyIs(k, "confidence")) {
      VT_CHECK(readConfidence(m, where + ".confidence", e.Confidence));
    } else if (keyIs(k, "aliases")) {
      if (m.is_null()) continue;
      if (!m.is_array()) return wrongKind(where + ".aliases", "文本数组");
      // "aliases" and "Aliases" are the same member here; the list of the later one replaces that
      // of the earlier instead of adding to it.
      e.Aliases.clear();
      for (const auto& a : m) {
        std::string s;
        VT_CHECK(readText(a, where + ".aliases", s));
        e.Aliases.push_back(std::move(s));
      }
    } else if (keyIs(k, "attributes")) {
      if (m.is_null()) continue;
      if (!m.is_object()) return wrongKind(where + ".attributes", "对象");
      for (const auto& [ak, av] : m.items()) {
        std::string s;
        VT_CHECK(readText(av, where + ".attributes." + ak, s));
        // Pairs are kept in the order read, repeats included; extractChunk settles repeated names
        // when it builds the JSON object.
        e.Attributes.emplace_back(ak, std::move(s));
      }
    }
  }
  return {};
}

// Follows the rules of readEntity: a null relation comes out empty, and extractChunk drops it for
// want of a subject.
Status readRelation(const Json& v, const std::string& where, extractRelation& r) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrongKind(where, "对象");
  for (const auto& [k, m] : v.items()) {
    if (keyIs(k, "subject")) {
      VT_CHECK(readText(m, where + ".subject", r.Subject));
    } else if (keyIs(k, "predicate")) {
      VT_CHECK(readText(m, where + ".predicate", r.Predicate));
    } else if (keyIs(k, "object")) {
      VT_CHECK(readText(m, where + ".object", r.Object));
    } else if (keyIs(k, "confidence")) {
      VT_CHECK(readConfidence(m, where + ".confidence", r.Confidence));
    }
  }
  return {};
}

std::string_view trimPrefix(std::string_view s, std::string_view p) { return s.starts_with(p) ? s.substr(p.size()) : s; }

}  // namespace

// Accepts an object wrapped in a code fence or in prose: "结果：{"entities":[]} 完毕" is cut down to
// {"entities":[]}. A brace in the prose itself spoils the cut, and the parse then fails, which
// makes extractChunk ask once more.
Result<extractJSON> parseExtractJSON(std::string_view answer) {
  std::string_view s = text::TrimSpace(answer);
  // The longer fence is tried first; the bare one would match it too and leave "json" standing.
  s = trimPrefix(s, "```json");
  s = trimPrefix(s, "```");
  if (s.ends_with("```")) s.remove_suffix(3);
  s = text::TrimSpace(s);
  // The front is cut before the end, so the last '}' is looked for only behind the first '{'.
  if (auto first = s.find('{'); first != std::string_view::npos && first > 0) s = s.substr(first);
  if (auto last = s.rfind('}'); last != std::string_view::npos && last + 1 < s.size()) s = s.substr(0, last + 1);
  s = text::TrimSpace(s);
  if (s.empty() || s.front() != '{') return Fail(NewError("输出不含 JSON 对象"));
  VT_TRY(auto doc, json::Parse(s));
  if (!doc.is_object()) return Fail(NewError("输出不含 JSON 对象"));
  extractJSON out;
  for (const auto& [k, v] : doc.items()) {
    const bool entities = keyIs(k, "entities"), relations = keyIs(k, "relations");
    // Absent and null lists stay empty, so "{}" is a valid answer with nothing found and causes no
    // second question.
    if ((!entities && !relations) || v.is_null()) continue;
    if (!v.is_array()) return Fail(NewError(fmt::format("{}: 值类型不符（应为数组）", k)));
    size_t i = 0;
    if (entities) {
      out.Entities.clear();
      for (const auto& item : v) {
        extractEntity e;
        // One malformed item fails the whole answer; no part of it is used.
        VT_CHECK(readEntity(item, fmt::format("entities[{}]", i++), e));
        out.Entities.push_back(std::move(e));
      }
    } else {
      out.Relations.clear();
      for (const auto& item : v) {
        extractRelation r;
        VT_CHECK(readRelation(item, fmt::format("relations[{}]", i++), r));
        out.Relations.push_back(std::move(r));
      }
    }
  }
  return out;
}

// Only the type from the model is trimmed and lower-cased, so the allowed names must be lower-case
// to match. " Person " gives "person" and "city" gives "other"; where "other" is not allowed, the
// last allowed type is taken, so "city" against {"drug", "gene"} gives "gene".
std::string normalizeEntityType(std::string_view type, const std::vector<std::string>& allowed) {
  const std::string t = lowerKey(text::TrimSpace(type));
  for (const auto& a : allowed)
    if (a == t) return a;
  if (allowed.empty()) return "other";
  for (const auto& a : allowed)
    if (a == "other") return a;
  return allowed.back();
}

// The records of one run so far and the name index over them and the
// document's kept entities.
struct Service::batch {
  // Holds only the entities new in this run. The index below also leads to reviewed entities that
  // are already stored, so an id found there need not be in this list.
  std::vector<OieEntity> entities;
  std::vector<OieRelation> relations;
  std::map<std::string, std::string> ids;  // lower-cased name -> entity id
};

// Everything that can be refused is checked before the insert, so a refused request leaves no run
// row. With a task manager the answer returns at once with a queued run; without one the call
// lasts until the run has ended.
Result<ExtractResult> Service::ExtractDocument(const ctx::Context& c, const std::string& doc_id,
                                               const std::string& user_id) {
  const std::string id(text::TrimSpace(doc_id));
  if (id.empty()) return Fail(invalid("文档 ID 不能为空"));
  VT_TRY(auto n, parseDocID(id));
  (void)n;
  if (!llm_)
    return Fail(ierr::New(ierr::ErrServiceUnavailable,
                          "实体抽取需要 LLM 网关：llm.LLMService 未注入。抽取本质依赖 LLM，本服务无规则降级路径"));
  if (!chunks_)
    return Fail(ierr::New(ierr::ErrServiceUnavailable, "chunk 读取器未注入（需注入 knowledge.TreeService，B2-5 分层树）"));
  OieExtractRun run;
  run.ID = util::NewUUID();
  run.DocID = id;
  run.Status = tasks_ ? "queued" : "running";
  run.Owner = owner_;
  // The row must exist before the task is submitted, because the runner looks it up by id and may
  // start at once.
  if (auto st = db::Insert(c, db_, run); !st) return Fail(internal("创建抽取运行记录失败", st.error()));
  ExtractResult out;
  if (tasks_) {
    auto t = tasks_->Submit(c, kTaskType, Json{{"doc_id", id}, {"run_id", run.ID}}, user_id, TaskRunner());
    // No task will pick this run up, so it is closed here instead of staying queued. The caller
    // gets the error of the submission, not the one failRun makes.
    if (!t) {
      (void)failRun(c, run, "任务提交失败: " + ErrorText(t.error()));
      return Fail(t.error());
    }
    out.Run = std::move(run);
    out.Task = std::move(*t);
    return out;
  }
  // The caller's own run goes on to its end when the caller leaves.
  auto st = runExtract(c.WithoutCancel(), run, [](double, std::string_view) {});
  out.Run = std::move(run);
  if (!st) return Fail(st.error());
  return out;
}

// The runner holds the service weakly: the task manager keeps the runner and the service keeps the
// task manager, so a strong pointer would close a cycle and neither would be freed. The lock keeps
// the service alive while a task runs.
task::Runner Service::TaskRunner() {
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak](const ctx::Context& c, const task::Task& t,
                const task::ReportFunc& progress) -> Result<std::optional<Json>> {
    auto self = weak.lock();
    if (!self) return Fail(ierr::New(ierr::ErrServiceUnavailable, "实体抽取服务已停止"));
    std::string run_id;
    if (!t.Payload.empty()) {
      auto payload = json::Parse(t.Payload);
      std::string doc;
      Status st = payload ? Status{} : Status(Fail(payload.error()));
      if (st && !payload->is_object()) st = Fail(NewError("payload 不是对象"));
      // Checked for its kind only; the document to read is taken from the run row.
      if (st && payload->contains("doc_id")) st = readText((*payload)["doc_id"], "doc_id", doc);
      if (st && payload->contains("run_id")) st = readText((*payload)["run_id"], "run_id", run_id);
      if (!st) return Fail(invalid("解析任务 payload 失败: " + ErrorText(st.error())));
    }
    // Read also when the task was cancelled before it started, so that its
    // run is closed as cancelled instead of left queued.
    auto run = db::First<OieExtractRun>(c.WithoutCancel(), self->db_, "id = ?", {run_id});
    if (!run || !*run) return Fail(ierr::New(ierr::ErrNotFound, "抽取运行记录不存在: " + run_id));
    VT_CHECK(self->runExtract(c, **run, progress));
    // runExtract updates the record it was given, so the result of the task shows the final status
    // and counts.
    return std::optional<Json>(ToJson(**run));
  };
}

// Closes a run as failed in its row and in the caller's record, and returns the error for the
// caller to pass on. If the update fails this is only logged, and the row keeps its open status
// until CloseInterruptedRuns finds it.
Error Service::failRun(const ctx::Context& c, OieExtractRun& run, const std::string& message) {
  // The context of the run is often already cancelled when this is called, and the update would
  // then not be made. The limit keeps a stuck database from holding the caller.
  const auto dc = c.WithoutCancel().WithTimeout(10s);
  const Time now = text::Now();
  auto res = db_.Exec(dc, "UPDATE oie_extract_runs SET status = ?, error = ?, finished_at = ? WHERE id = ?",
                      {"failed", message, now, run.ID});
  if (!res) logger_.Warn(c, "抽取运行失败状态落库失败", {{"run_id", run.ID}, {"error", ErrorText(res.error())}});
  run.Status = "failed";
  run.Error = message;
  run.FinishedAt = now;
  return internal(message);
}

// Works through one run to its end: takes ownership, loads chunks and reviewed entities, asks the
// model per chunk, commits, then records the outcome. Each error return goes through failRun, so a
// new one must do the same or the row stays "running".
Status Service::runExtract(const ctx::Context& c, OieExtractRun& run, const task::ReportFunc& progress) {
  if (c.Done()) return Fail(failRun(c, run, kCancelled));
  // The process that runs it owns it now (a queued run may be taken over).
  if (auto res = db_.Exec(c, "UPDATE oie_extract_runs SET status = ?, owner = ? WHERE id = ?",
                          {"running", owner_, run.ID});
      !res)
    return Fail(failRun(c, run, "更新运行状态失败: " + ErrorText(res.error())));
  run.Status = "running";
  // A task's run comes from the database, not from ExtractDocument's check, so its document id is
  // parsed here again.
  auto doc = parseDocID(run.DocID);
  if (!doc) return Fail(failRun(c, run, ErrorText(doc.error())));
  auto nodes = chunks_ ? chunks_->ListChunkNodes(c, *doc)
                       : Result<std::vector<knowledge::DocNode>>(Fail(NewError("chunk 读取器未注入")));
  if (!nodes) return Fail(failRun(c, run, "读取文档 chunk 节点失败: " + ErrorText(nodes.error())));
  // A document without chunks is a failure, not an empty success, so its stored results are not
  // cleared.
  if (nodes->empty()) return Fail(failRun(c, run, "文档无分层树 chunk 节点（旧扁平文档请先经知识库重新创建）"));
  auto kept = db::Find<OieEntity>(c, db_, "doc_id = ? AND status <> ?", {run.DocID, kStatusAuto});
  if (!kept) return Fail(failRun(c, run, "加载人工确认实体失败: " + ErrorText(kept.error())));
  batch b;
  // Reviewed names are in the index from the start, rejected ones included. The model naming one
  // again adds no entity, and relations attach to the stored one.
  for (const auto& e : *kept) b.ids[lowerKey(e.Name)] = e.ID;

  const int64_t n = static_cast<int64_t>(nodes->size());
  int64_t entities = 0, relations = 0, failed = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (c.Done()) return Fail(failRun(c, run, kCancelled));
    // Reports the share done before this chunk: with 4 chunks 0, 0.25, 0.5 and 0.75, and 1 after
    // the loop.
    progress(static_cast<double>(i) / static_cast<double>(n), fmt::format("抽取 chunk {}/{}", i + 1, n));
    auto counts = extractChunk(c, run, (*nodes)[static_cast<size_t>(i)], i, b);
    // A failed chunk costs only its own findings. extractChunk fails only before it touches the
    // batch, so nothing half-read is left in it.
    if (!counts) {
      logger_.Warn(c, "chunk 抽取失败（跳过继续）",
                   {{"doc_id", run.DocID}, {"chunk", i}, {"error", ErrorText(counts.error())}});
      ++failed;
      continue;
    }
    entities += counts->first;
    relations += counts->second;
  }
  // A chunk whose model call the cancel cut failed for that reason.
  if (c.Done()) return Fail(failRun(c, run, kCancelled));
  progress(1, "抽取完成");
  // With nothing found, one failed chunk is enough to fail the run: of 3 chunks, 1 failed and 2
  // empty ends here and the earlier results stay. If all 3 are read and empty, the commit goes on
  // and clears the unreviewed results.
  if (failed > 0 && entities == 0 && relations == 0)
    return Fail(failRun(c, run, fmt::format("全部 {} 个 chunk 抽取失败（LLM 输出异常）", failed)));
  // Every chunk is read: what was found and the outcome are stored whole.
  const ctx::Context record = c.WithoutCancel();
  // The results are committed before the row says "success", so a successful run has its results
  // stored.
  if (auto st = commitExtract(record, run.DocID, b); !st) return Fail(failRun(c, run, ErrorText(st.error())));
  const Time now = text::Now();
  // The counts are what the chunks added, including entities the commit then dropped for reviewed
  // ones of the same name.
  auto res = db_.Exec(record,
                      "UPDATE oie_extract_runs SET status = ?, entities = ?, relations = ?, finished_at = ? WHERE id = ?",
                      {"success", entities, relations, now, run.ID});
  if (!res) return Fail(failRun(c, run, "写入运行结果失败: " + ErrorText(res.error())));
  run.Status = "success";
  run.Entities = entities;
  run.Relations = relations;
  run.FinishedAt = now;
  logger_.Info(c, "实体抽取完成",
               {{"doc_id", run.DocID}, {"entities", entities}, {"relations", relations}, {"failed_chunks", failed}});
  return {};
}

// Returns the numbers of entities and relations added to the batch. A failed model call is not
// repeated; an answer that cannot be parsed is asked for once more.
Result<std::pair<int, int>> Service::extractChunk(const ctx::Context& c, const OieExtractRun& run,
                                                  const knowledge::DocNode& node, int64_t index, batch& b) {
  const std::string_view content = text::FirstCodePoints(node.Content, kMaxChunkRunes);
  const std::string prompt = buildExtractPrompt(entityTypes_, content);
  auto answer = llm_->GenerateText(c, prompt, kTaskType);
  if (!answer) return Fail(NewError("LLM 调用失败: " + ErrorText(answer.error())));
  auto parsed = parseExtractJSON(*answer);
  if (!parsed) {
    // The full prompt is sent again with the retry sentence behind it; the first answer is not
    // quoted.
    auto again = llm_->GenerateText(c, prompt + "\n\n" + kRetrySentence, kTaskType);
    if (!again) return Fail(NewError("LLM 重试调用失败: " + ErrorText(again.error())));
    parsed = parseExtractJSON(*again);
    if (!parsed) return Fail(NewError("LLM 输出非合法 JSON（已重试 1 次）: " + ErrorText(parsed.error())));
  }
  std::string uri = node.URI;
  // Done before the loops below, so that a failure here leaves the batch unchanged.
  if (uri.empty()) {
    VT_TRY(uri, resource::Generate("doc", "ostrel", run.DocID, {{"chunk", std::to_string(index)}}));
  }
  int added_entities = 0, added_relations = 0;
  for (const auto& e : parsed->Entities) {
    const std::string name = columnText(e.Name, kNameRunes);
    if (name.empty()) continue;
    const std::string key = lowerKey(name);
    // The first mention of a name wins across all chunks: if chunk 0 gives "GMV" and chunk 3
    // "gmv", the second is skipped together with its type, aliases and attributes.
    if (b.ids.contains(key)) continue;
    OieEntity rec;
    rec.ID = util::NewUUID();
    rec.DocID = run.DocID;
    rec.ChunkIndex = index;
    rec.Name = name;
    rec.Type = normalizeEntityType(e.Type, entityTypes_);
    Json aliases = Json::array();
    for (const auto& a : e.Aliases)
      if (auto t = text::TrimSpace(a); !t.empty()) aliases.push_back(std::string(t));
    rec.Aliases = json::WriteSorted(aliases);
    Json attributes = Json::object();
    // Of attributes with the same name the last one stays.
    for (const auto& [k, v] : e.Attributes) attributes[k] = v;
    rec.Attributes = json::WriteSorted(attributes);
    rec.Mention = storedText(e.Mention);
    rec.URI = uri;
    rec.Confidence = confidenceOf(e.Confidence);
    rec.Status = kStatusAuto;
    // The id goes into the index before the record is moved from.
    b.ids[key] = rec.ID;
    b.entities.push_back(std::move(rec));
    ++added_entities;
  }
  // Comes after the entities, so relations can name those of the same answer, of earlier chunks
  // and of reviewed rows. An entity that first appears in a later chunk is not yet known here.
  for (const auto& r : parsed->Relations) {
    const std::string subject = columnText(r.Subject, kNameRunes), predicate = columnText(r.Predicate, kPredicateRunes),
                      object(text::TrimSpace(storedText(r.Object)));
    if (subject.empty() || predicate.empty() || object.empty()) continue;
    auto sub = b.ids.find(lowerKey(subject));
    // A relation needs a known subject; an unknown object is kept as text instead.
    if (sub == b.ids.end()) continue;
    OieRelation rec;
    rec.ID = util::NewUUID();
    rec.DocID = run.DocID;
    rec.SubjectID = sub->second;
    rec.Predicate = predicate;
    rec.Confidence = confidenceOf(r.Confidence);
    // The object is cut like a name before the lookup, or a long name would miss its own entity.
    // Either ObjectID or ObjectText is set, and the text is stored uncut.
    if (auto obj = b.ids.find(lowerKey(text::FirstCodePoints(object, kNameRunes))); obj != b.ids.end()) {
      rec.ObjectID = obj->second;
    } else {
      rec.ObjectText = object;
    }
    b.relations.push_back(std::move(rec));
    ++added_relations;
  }
  return std::pair<int, int>{added_entities, added_relations};
}

// Replaces the unreviewed results of the document with the batch. It changes the batch on the way:
// entities reviewed in the meantime are taken out and relations redirected.
Status Service::commitExtract(const ctx::Context& c, const std::string& doc_id, batch& b) {
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // The document's run rows, held to the commit (every run inserts its
    // row before it reads the model): commits of one document, on any
    // instance, follow each other and replace each other whole.
    if (tx.GetDialect() != db::Dialect::SQLite) {
      // The fixed order makes two commits take the row locks in the same sequence, so they wait
      // for each other instead of deadlocking. SQLite has no FOR UPDATE and lets one writer in at
      // a time.
      if (auto held = tx.Query(c, "SELECT id FROM oie_extract_runs WHERE doc_id = ? ORDER BY id FOR UPDATE", {doc_id});
          !held)
        return Fail(NewError("锁定文档抽取运行失败: " + ErrorText(held.error())));
    }
    // All relations of the document go, since they have no review status; of the entities only the
    // unreviewed do.
    if (auto res = tx.Exec(c, "DELETE FROM oie_relations WHERE doc_id = ?", {doc_id}); !res)
      return Fail(NewError("清理旧关系失败: " + ErrorText(res.error())));
    if (auto res = tx.Exec(c, "DELETE FROM oie_entities WHERE doc_id = ? AND status = ?", {doc_id, kStatusAuto}); !res)
      return Fail(NewError("清理旧实体失败: " + ErrorText(res.error())));
    // Entities reviewed while the run waited on the model (all that the
    // deletion left) stay the only ones of their names; the run's
    // relations point at them.
    auto kept = db::Find<OieEntity>(c, tx, "doc_id = ? AND status <> ?", {doc_id, kStatusAuto});
    if (!kept) return Fail(NewError("加载人工确认实体失败: " + ErrorText(kept.error())));
    std::map<std::string, std::string> reviewed, moved;  // lower-cased name -> id; run's id -> reviewed id
    for (const auto& e : *kept) reviewed[lowerKey(e.Name)] = e.ID;
    // Suppose the run made E1 for "gmv" while someone confirmed the stored R7 "GMV": E1 is taken
    // out, moved[E1] = R7, and the loop below points relations from E1 to R7.
    std::erase_if(b.entities, [&](const OieEntity& e) {
      auto it = reviewed.find(lowerKey(e.Name));
      if (it == reviewed.end() || it->second == e.ID) return false;
      moved[e.ID] = it->second;
      return true;
    });
    for (auto& r : b.relations) {
      if (auto it = moved.find(r.SubjectID); it != moved.end()) r.SubjectID = it->second;
      // An object kept as text has an empty ObjectID, which is no key of `moved`, so it stays
      // empty.
      if (auto it = moved.find(r.ObjectID); it != moved.end()) r.ObjectID = it->second;
    }
    if (!b.entities.empty())
      if (auto st = db::InsertMany(c, tx, b.entities); !st)
        return Fail(NewError("写入实体失败: " + ErrorText(st.error())));
    if (!b.relations.empty())
      if (auto st = db::InsertMany(c, tx, b.relations); !st)
        return Fail(NewError("写入关系失败: " + ErrorText(st.error())));
    return {};
  });
}

Result<int64_t> Service::CloseInterruptedRuns(const ctx::Context& c, task::Manager* tasks,
                                              std::optional<Time> before) {
  return CloseInterruptedRuns(c, tasks, instance::BegunBefore(before, "created_at"));
}

// A run is closed when it is open, matches `gone` and no queued or running task names it. Without
// a task manager no run counts as live, so `gone` alone decides among the open ones.
Result<int64_t> Service::CloseInterruptedRuns(const ctx::Context& c, task::Manager* tasks,
                                              const instance::Filter& gone) {
  std::set<std::string> live;
  if (tasks) {
    // Queued tasks are listed first, so one that starts between the two calls still turns up among
    // the running. The other way round it could be missed and its run closed.
    for (const char* status : {"queued", "running"}) {
      VT_TRY(auto rows, tasks->List(c, status, 1000, 0));
      for (const auto& t : rows) {
        if (t.Type != kTaskType) continue;
        auto payload = json::Parse(t.Payload);
        if (payload && payload->is_object() && payload->contains("run_id") && (*payload)["run_id"].is_string())
          live.insert((*payload)["run_id"].get<std::string>());
      }
    }
  }
  // The two statuses come first because their placeholders do in the condition below.
  db::Args args{"queued", "running"};
  const std::string older = instance::And(gone, args);
  VT_TRY(auto stale, db::Find<OieExtractRun>(
                         c, db_, std::string("status IN (?, ?)") + older, args));
  int64_t closed = 0;
  for (const auto& r : stale) {
    if (live.contains(r.ID)) continue;
    // Still the owner read above: a process that took the run over since
    // keeps it.
    VT_TRY(auto res, db_.Exec(c,
                              "UPDATE oie_extract_runs SET status = ?, error = ?, finished_at = ? "
                              "WHERE id = ? AND status IN (?, ?) AND owner = ?",
                              {std::string("failed"), std::string(kInterrupted), text::Now(), r.ID, std::string("queued"),
                               std::string("running"), r.Owner}));
    // A run that finished or changed owner since it was read matches no row and is not counted.
    // Each run is closed by its own update, so an error later in the loop leaves the earlier ones
    // closed.
    closed += res.rows_affected;
  }
  return closed;
}

}  // namespace vantri::ostrel::entityextract
