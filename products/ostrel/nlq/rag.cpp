/*
 * Finds the material a question needs for writing SQL, from five channels: metadata, knowledge,
 * history, fewshot and entity. RetrieveMulti reads the channel settings, runs the enabled channels
 * in parallel, drops refused texts, then uses the same recall twice: fuse makes one ranked
 * document list, and buildContexts makes one text per kind of context. RetrieveContext is a
 * simpler path that matches keywords against the catalogue. RebuildMetadataIndex fills the vector
 * collection that the metadata channel searches. Most failures inside a channel are logged and
 * cost only that channel's documents.
 */
#include "products/ostrel/nlq/rag.h"

#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <set>

#include "platform/datasource/catalog_service.h"
#include "platform/datasource/datasource_service.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/llm/embedding.h"
#include "platform/model/catalog.h"
#include "platform/model/llm.h"
#include "platform/model/ai_conversation.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "platform/vector/vector.h"
#include "products/ostrel/nlq/question_catalog.h"
#include "products/ostrel/nlq/task_threads.h"
#include "products/ostrel/nlq/textutil.h"

namespace vantri::ostrel::nlq {

namespace {

using namespace std::chrono_literals;

// One deadline for recall, fusing and building the contexts together, not one for each channel.
constexpr auto kRAGRetrieveTimeout = 15s;
constexpr int kDefaultRAGTopK = 20;
// Spent separately in two places: once on the fused document list and once on the table schemas of
// buildContexts.
constexpr int kDefaultRAGMaxTokens = 3000;
constexpr int kMetadataRecallTopK = 50;
constexpr int kKnowledgeRecallTopK = 15;
constexpr int kHistoryRecallRounds = 5;
constexpr int kFewShotRecallTopK = 3;
constexpr int kEntityRecallTopK = 10;
constexpr std::string_view kRAGUserKey = "nlq.rag_user";

// Both an empty name and the text "None" mean that no source was chosen. Callers then leave out
// the source filter and pass the catalogue an empty list of names.
bool allSources(const std::string& ds) { return ds.empty() || ds == "None"; }
std::vector<std::string> activeList(const std::string& ds) {
  return allSources(ds) ? std::vector<std::string>{} : std::vector<std::string>{ds};
}
// A missing key, a JSON null and a value that is not a string all read as an empty string, so
// callers need only test for empty.
std::string textOf(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::string payloadText(const vector::PayloadRef& p, const char* key) { return p ? textOf(*p, key) : std::string(); }

// The channel name fills both the channel and the source of the document. Table and type stay
// empty for channels that do not recall tables, and bestScores skips such documents.
RAGDocument doc(const char* channel, std::string content, double score, std::string table = "",
                std::string type = "") {
  return RAGDocument{channel, std::move(content), score, channel, std::move(table), std::move(type)};
}

// For ("orders", "amount", "金额", "销售额") this gives "列: orders.amount（金额） 同义词: 销售额"; an empty
// comment or synonym list leaves out its part. Vector hits and keyword hits both go through here,
// so a column reads alike whichever way it was found.
std::string columnContent(const std::string& table, const std::string& column, const std::string& comment,
                          const std::string& synonyms) {
  std::string s = "列: " + table + "." + column;
  if (!comment.empty()) s += "（" + comment + "）";
  if (!synonyms.empty()) s += " 同义词: " + synonyms;
  return s;
}

class ragService final : public RAGService {
 public:
  ragService(log::Logger logger, db::Database db, std::shared_ptr<vector::VectorStore> store,
             std::shared_ptr<llm::EmbeddingService> embedding, std::shared_ptr<KnowledgeSearcher> knowledge,
             std::shared_ptr<datasource::DataCatalogService> catalog,
             std::shared_ptr<datasource::DataSourceService> dataSources)
      : logger_(logger),
        db_(std::move(db)),
        store_(std::move(store)),
        embedding_(std::move(embedding)),
        knowledge_(std::move(knowledge)),
        catalog_(std::move(catalog)),
        dataSources_(std::move(dataSources)) {}

  // This and retrievedCheck are set after construction through the Attach functions and are read
  // without a lock, so they must be in place before requests run. A null store makes the entity
  // channel return nothing; an empty check refuses nothing.
  std::shared_ptr<EntityStore> entities;
  RetrievedTextCheck retrievedCheck;

  // The result follows the order of defaultRAGChannels and holds exactly its channels: a stored
  // row replaces the default of the same name, and rows with other names are left out. Without a
  // database, or when the read fails, the plain defaults apply, so retrieval goes on.
  std::vector<model::RAGChannelConfig> ListChannels(const ctx::Context& c) override {
    auto defaults = defaultRAGChannels();
    if (!db_) return defaults;
    auto rows = db::Find<model::RAGChannelConfig>(c, db_, "");
    if (!rows) {
      logger_.Warn(c, "读取 RAG 通道配置失败，使用默认值", {{"error", ErrorText(rows.error())}});
      return defaults;
    }
    std::map<std::string, model::RAGChannelConfig> by_name;
    for (auto& r : *rows) by_name.emplace(r.Channel, r);
    std::vector<model::RAGChannelConfig> out;
    for (auto& d : defaults) {
      if (auto it = by_name.find(d.Channel); it != by_name.end()) {
        out.push_back(it->second);
        continue;
      }
      // A channel with no stored row is inserted with its default values, so it exists for later
      // edits. If the insert fails, the default is still used for this request.
      model::RAGChannelConfig row = d;
      if (auto st = db::Insert(c, db_, row); !st) {
        logger_.Warn(c, "RAG 通道默认配置落库失败", {{"channel", d.Channel}, {"error", ErrorText(st.error())}});
        out.push_back(d);
      } else {
        out.push_back(row);
      }
    }
    return out;
  }

  Status UpdateChannels(const ctx::Context& c, const std::vector<model::RAGChannelConfig>& channels) override {
    if (!db_)
      return Fail(std::make_shared<const ierr::QuendelError>("RAG 通道配置持久化不可用（未注入数据库）",
                                                            "INTERNAL_SERVER_ERROR", 500));
    // The accepted names come from defaultRAGChannels, so a new channel has to be added there
    // before its settings can be stored.
    std::set<std::string> valid;
    for (const auto& d : defaultRAGChannels()) valid.insert(d.Channel);
    for (const auto& e : channels) {
      if (!valid.contains(e.Channel))
        return Fail(ierr::NewInvalidRequestError("未知检索通道 " + text::Quote(e.Channel)));
      if (e.Weight < 0 || e.Weight > 1)
        return Fail(ierr::NewInvalidRequestError("通道 " + text::Quote(e.Channel) + " 权重需在 [0,1] 区间"));
      auto row = db::First<model::RAGChannelConfig>(c, db_, "channel = ?", {e.Channel});
      if (!row) return Fail(internal("查询通道配置失败", row.error()));
      if (!*row) {
        model::RAGChannelConfig fresh{.Channel = e.Channel, .Enabled = e.Enabled, .Weight = e.Weight};
        if (auto st = db::Insert(c, db_, fresh); !st) return Fail(internal("写入通道配置失败", st.error()));
        continue;
      }
      auto st = db_.Exec(c, "UPDATE rag_channel_configs SET enabled = ?, weight = ?, updated_at = ? WHERE id = ?",
                         {e.Enabled, e.Weight, text::Now(), (**row).ID});
      if (!st) return Fail(internal("更新通道配置失败", st.error()));
    }
    return {};
  }

  // Matches the question's tokens against table and column texts and returns the matching tables
  // as text. When nothing matches, the full schema is returned instead. The caller's catalogue
  // takes precedence over the service's own, and in either case For swaps in the question's
  // catalogue if it reads through the same one.
  Result<std::string> RetrieveContext(const ctx::Context& c, const std::string& question, const std::string& ds,
                                      datasource::DataCatalogService* catalog) override {
    if (!catalog) catalog = catalog_.get();
    if (!catalog) return Fail(ierr::New(ierr::ErrRAG, "RAG catalog 未注入"));
    catalog = QuestionCatalog::For(c, catalog);
    const std::string q = text::ToLower(question);
    VT_TRY(auto tables, QuestionCatalog::Schemas(c, catalog, activeList(ds)));
    const auto tokens = tokenize(q);
    std::string out;
    for (const Json& t : *tables) {
      const std::string name = textOf(t, "table_name"), desc = textOf(t, "description"),
                        logic = textOf(t, "selection_logic");
      // Two lists are built in one pass, because whether the table itself matches is only checked
      // after its columns: col_lines has the matching columns with descriptions, all_cols has
      // every column with its data type.
      std::string col_lines;
      std::string all_cols;
      if (auto cols = t.find("columns"); cols != t.end() && cols->is_array()) {
        for (const Json& col : *cols) {
          const std::string cn = textOf(col, "column_name"), cd = textOf(col, "description");
          all_cols += "  - " + cn + " (" + textOf(col, "data_type") + ")\n";
          if (matchTokens(tokens, text::ToLower(cn + " " + cd + " " + textOf(col, "synonyms"))))
            col_lines += "  - " + cn + (cd.empty() ? "" : " (" + cd + ")") + "\n";
        }
      }
      const bool table_hit = matchTokens(tokens, text::ToLower(name + " " + desc + " " + logic));
      // If only "amount" of "orders" matches, the table is listed with that one column. If the
      // table's name, description or selection logic matches, all its columns are listed.
      if (!table_hit && col_lines.empty()) continue;
      std::string table = "Table: " + name + "\n";
      if (!desc.empty()) table += "  Description: " + desc + "\n";
      if (!logic.empty()) table += "  Selection Logic: " + logic + "\n";
      table += table_hit ? all_cols : col_lines;
      if (refused(c, table)) continue;
      out += table + "\n";
    }
    if (!out.empty()) {
      logger_.Info(c, "RAG context retrieved", {{"matched", true}});
      return out;
    }
    logger_.Info(c, "No schema matched by keyword, fallback to full schema", {{"query", q}});
    VT_TRY(auto full, catalog->GetAllSchemasAndMetricsAsStr(c, activeList(ds)));
    // A refused full schema gives an empty string as a success, so callers must expect an empty
    // context without an error.
    if (refused(c, full)) return std::string();
    return full;
  }

  Result<RAGMultiResult> RetrieveMulti(const ctx::Context& c, const std::string& question_in, const std::string& ds,
                                       int topK) override {
    const auto start = std::chrono::steady_clock::now();
    const std::string question(text::TrimSpace(question_in));
    if (question.empty()) return Fail(ierr::NewInvalidRequestError("检索问题不能为空"));
    // The settings are read once and used for both the enabled list and the weights, so a change
    // made meanwhile cannot split one retrieval between two configurations.
    const auto settings = ListChannels(c);
    std::vector<std::string> enabled;
    for (const auto& s : settings)
      if (s.Enabled) enabled.push_back(s.Channel);
    // Only the retrieval steps get the deadline. The call log below is written with c, so a
    // retrieval that used up its time can still be recorded.
    const ctx::Context deadline = c.WithTimeout(kRAGRetrieveTimeout);
    auto recall = recallAll(deadline, question, ds, enabled);
    Verdicts seen;
    // Refused texts go before fusing because min-max scaling depends on the whole group: a refused
    // document with the top score would otherwise push down the scores of the others in its
    // channel. The verdicts in `seen` are passed on to buildContexts, which checks further texts.
    dropRefused(c, recall, seen);
    if (topK <= 0) topK = kDefaultRAGTopK;
    RAGMultiResult out;
    out.Documents = fuse(deadline, recall, settings, ds, topK);
    out.Contexts = buildContexts(deadline, recall, ds, seen);
    out.ChannelsUsed = enabled;
    const auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    writeCallLog(c, question, ds, enabled, static_cast<int64_t>(out.Documents.size()), ms());
    logger_.Info(c, "RAG multi-recall completed", {{"channels", text::Join(enabled, ",")},
                                                  {"documents", static_cast<int64_t>(out.Documents.size())},
                                                  {"latency_ms", static_cast<int64_t>(ms())}});
    return out;
  }

  // Loads the tables and columns from the database, turns each into a text with a payload, embeds
  // all the texts in one call and stores the vectors. The result counts items, indexed and failed.
  // Failing to read one table's columns or to store one vector is logged and skipped, while a
  // failed embedding call ends the rebuild with an error.
  Result<Json> RebuildMetadataIndex(const ctx::Context& c, const std::string& ds) override {
    if (!db_ || !store_ || !embedding_)
      return Fail(std::make_shared<const ierr::QuendelError>(
          "元数据索引依赖未注入（数据库/向量库/embedding 不可用）", "INTERNAL_SERVER_ERROR", 500));
    std::string where;
    db::Args args;
    if (!allSources(ds)) {
      auto src = db::First<model::DataSource>(c, db_, "name = ?", {ds});
      if (!src) return Fail(ierr::New(ierr::ErrMetadataIndex, "查询表结构失败", src.error()));
      if (!*src) return Fail(ierr::New(ierr::ErrDataSourceNotFound, "数据源不存在: " + ds));
      where = "data_source_id = ?";
      args = db::Args{(**src).ID};
    }
    auto tables = db::Find<model::TableSchema>(c, db_, where, args, {.order_by = "id ASC"});
    if (!tables) return Fail(ierr::New(ierr::ErrMetadataIndex, "查询表结构失败", tables.error()));
    // The source name goes into each payload because recallMetadata filters on data_source by
    // name, whereas the table rows only hold the source's id.
    std::map<uint64_t, std::string> names;
    if (auto all = db::Find<model::DataSource>(c, db_, ""); all) {
      for (const auto& s : *all) names[s.ID] = s.Name;
    } else {
      logger_.Warn(c, "重建元数据索引读取数据源列表失败，payload.data_source 将为空",
                   {{"error", ErrorText(all.error())}});
    }
    struct indexItem {
      std::string id, text;
      Json payload;
    };
    std::vector<indexItem> items;
    for (const auto& t : *tables) {
      const std::string comment = t.Description.value_or("");
      const std::string source = names.contains(t.DataSourceID) ? names[t.DataSourceID] : "";
      // The prefix keeps ids apart in the shared collection: table 7 is "table.7" and column 7 is
      // "column.7".
      items.push_back({"table." + std::to_string(t.ID), "表: " + t.TableName + "（" + comment + "）",
                       Json{{"type", "table"},
                            {"table_name", t.TableName},
                            {"table_id", t.ID},
                            {"comment", comment},
                            {"data_source", source}}});
      auto cols = db::Find<model::ColumnSchema>(c, db_, "table_schema_id = ?", {t.ID}, {.order_by = "id ASC"});
      if (!cols) {
        logger_.Warn(c, "查询列结构失败", {{"table", t.TableName}, {"error", ErrorText(cols.error())}});
        continue;
      }
      for (const auto& col : *cols) {
        const std::string cc = col.Description.value_or(""), syn = col.Synonyms.value_or("");
        std::string text = "列: " + t.TableName + "." + col.ColumnName + "（" + cc + "）";
        if (!syn.empty()) text += " 同义词: " + syn;
        items.push_back({"column." + std::to_string(col.ID), text,
                         Json{{"type", "column"},
                              {"table_name", t.TableName},
                              {"table_id", t.ID},
                              {"column_id", col.ID},
                              {"column_name", col.ColumnName},
                              {"comment", cc},
                              {"synonyms", syn},
                              {"data_source", source}}});
      }
    }
    if (auto st = store_->ClearCollection(c, kMetadataCollection); !st)
      logger_.Warn(c, "清空旧元数据向量索引失败（后端可能不支持，继续增量重建）", {{"error", ErrorText(st.error())}});
    std::vector<std::string> texts;
    for (const auto& it : items) texts.push_back(it.text);
    std::vector<llm::Vector> vectors;
    if (!texts.empty()) {
      auto embedded = embedding_->Embed(c, texts);
      if (!embedded) return Fail(ierr::New(ierr::ErrMetadataIndex, "元数据向量化失败", embedded.error()));
      vectors = std::move(*embedded);
    }
    const bool degraded = !embedding_->Available();
    std::vector<vector::Item> batch;
    // The loop stops at the shorter list. If the service returns fewer vectors than texts, the
    // remaining items are not stored and appear in the failed count.
    for (size_t i = 0; i < items.size() && i < vectors.size(); ++i)
      batch.push_back({items[i].id, vectors[i], std::make_shared<const Json>(items[i].payload)});
    int64_t indexed = 0;
    if (!batch.empty()) {
      if (auto st = store_->UpsertBatch(c, kMetadataCollection, batch); st) {
        indexed = static_cast<int64_t>(batch.size());
      } else {
        logger_.Warn(c, "元数据向量批量入库失败，降级逐条写入",
                     {{"items", static_cast<int64_t>(batch.size())}, {"error", ErrorText(st.error())}});
        // Written one by one so that a single bad item does not cost the rest. With 10 items, a
        // failed batch and 2 failed single writes, indexed is 8 and failed is 2.
        for (const auto& b : batch) {
          if (auto one = store_->Add(c, kMetadataCollection, b.ID, b.Vector, b.Payload); one) {
            ++indexed;
          } else {
            logger_.Warn(c, "元数据向量入库失败", {{"id", b.ID}, {"error", ErrorText(one.error())}});
          }
        }
      }
    }
    model::RAGIndexState state{.DataSource = ds.empty() ? "ALL" : ds, .Type = "metadata", .ItemCount = indexed};
    if (auto st = db::Insert(c, db_, state); !st)
      logger_.Warn(c, "记录元数据索引状态失败", {{"error", ErrorText(st.error())}});
    const auto n = static_cast<int64_t>(items.size());
    logger_.Info(c, "RAG 元数据索引重建完成",
                 {{"data_source", ds}, {"items", n}, {"indexed", indexed}, {"degraded", degraded}});
    return Json{{"data_source", ds}, {"items", n},           {"indexed", indexed}, {"failed", n - indexed},
                {"degraded", degraded}, {"collection", kMetadataCollection}};
  }

 private:
  static Error internal(const std::string& detail, const Error& cause) {
    return std::make_shared<const ierr::QuendelError>(detail, "INTERNAL_SERVER_ERROR", 500, cause);
  }

  using Recall = std::map<std::string, std::vector<RAGDocument>>;

  // The catalogue, read once per question when the question brings one.
  datasource::DataCatalogService* catalogOf(const ctx::Context& c) const {
    return QuestionCatalog::For(c, catalog_.get());
  }

  // Without a check nothing is refused. With one, a false answer from it means the text is
  // refused.
  bool refused(const ctx::Context& c, const std::string& text) const {
    return retrievedCheck && !retrievedCheck(c, text);
  }

  // The verdicts of one retrieval: a text recalled by several channels
  // (or several times) is checked once.
  using Verdicts = std::map<std::string, bool, std::less<>>;
  // The map needs no lock: it is used only in dropRefused and buildContexts, which run on the
  // calling thread after the parallel recall has ended.
  bool refused(const ctx::Context& c, const std::string& text, Verdicts& seen) const {
    if (!retrievedCheck) return false;
    if (auto it = seen.find(text); it != seen.end()) return it->second;
    const bool out = refused(c, text);
    seen.emplace(text, out);
    return out;
  }

  void dropRefused(const ctx::Context& c, Recall& recall, Verdicts& seen) const {
    if (!retrievedCheck) return;
    for (auto& [channel, docs] : recall) {
      std::erase_if(docs, [&](const RAGDocument& d) { return refused(c, d.Content, seen); });
    }
  }

  // Builds one task per known channel, runs them on threads_ and waits for all of them. A channel
  // that fails is missing from the result, while one that finds nothing has an empty list; fuse
  // and buildContexts accept both.
  Recall recallAll(const ctx::Context& c, const std::string& question, const std::string& ds,
                   const std::vector<std::string>& channels) {
    const std::string user = RAGUserFromContext(c);
    Recall out;
    std::mutex mu;
    std::vector<std::pair<std::string, std::function<Result<std::vector<RAGDocument>>()>>> tasks;
    for (const auto& ch : channels) {
      std::function<Result<std::vector<RAGDocument>>()> run;
      if (ch == "metadata") {
        run = [&, ds] { return recallMetadata(c, question, ds); };
      } else if (ch == "knowledge") {
        run = [&] { return recallKnowledge(c, question); };
      } else if (ch == "history") {
        run = [&, user] { return recallHistory(c, user); };
      } else if (ch == "fewshot") {
        run = [&, user] { return recallFewShot(c, user); };
      } else if (ch == "entity") {
        run = [&] { return recallEntity(c, question); };
      } else {
        logger_.Warn(c, "忽略未知检索通道", {{"channel", ch}});
        continue;
      }
      tasks.emplace_back(ch, std::move(run));
    }
    // The channels run side by side.
    std::latch done(static_cast<std::ptrdiff_t>(tasks.size()));
    for (auto& [ch, run] : tasks) {
      // The task keeps pointers to the name and function inside `tasks`. They stay valid because
      // the vector no longer grows once the first task has started, and because this method waits
      // for the latch before it returns.
      threads_.Run([&, ch = &ch, run = &run] {
        // The destructor counts down on each way out, including the early return after a failed
        // recall; a missed count would leave done.wait() blocked for good. As `mark` is declared
        // first, it is destroyed last, so the result is stored and the mutex released before the
        // count drops.
        struct Done {
          std::latch& l;
          ~Done() { l.count_down(); }
        } mark{done};
        auto docs = (*run)();
        if (!docs) {
          logger_.Warn(c, "RAG 通道召回失败", {{"channel", *ch}, {"error", ErrorText(docs.error())}});
          return;
        }
        std::lock_guard lock(mu);
        out[*ch] = std::move(*docs);
      });
    }
    // The wait must cover every task, since they hold references to the locals here and to the
    // caller's arguments. It has no time limit of its own; the deadline reaches the channels
    // through c.
    done.wait();
    return out;
  }

  Result<std::vector<RAGDocument>> recallKnowledge(const ctx::Context& c, const std::string& question) {
    std::vector<RAGDocument> out;
    // A service without a knowledge base counts as an empty recall, not as a failed channel, so no
    // warning is logged.
    if (!knowledge_) return out;
    // The knowledge base serves the retrieval user (its own documents and
    // the administrators').
    const ctx::Context reader = c.WithValue(std::string(ctx::kUserID), RAGUserFromContext(c));
    auto hits = knowledge_->Search(reader, question, kKnowledgeRecallTopK);
    if (!hits) {
      logger_.Warn(c, "知识库检索失败", {{"error", ErrorText(hits.error())}});
      return Fail(hits.error());
    }
    for (const auto& h : *hits)
      out.push_back(doc("knowledge", h.Title.empty() ? h.Content : "【" + h.Title + "】\n" + h.Content, h.Score));
    return out;
  }

  // Turns the user's latest conversation rows into question and answer rounds. An empty or
  // "anonymous" user gets no history, because that name does not identify one person's
  // conversations.
  Result<std::vector<RAGDocument>> recallHistory(const ctx::Context& c, const std::string& user) {
    std::vector<RAGDocument> out;
    if (!db_ || user.empty() || user == "anonymous") return out;
    auto rows = db_.Query(c,
                          "SELECT author, content, sql_query FROM conversation_history WHERE conversation_id IN "
                          "(SELECT id FROM conversations WHERE user_id = ?) ORDER BY id DESC LIMIT 10",
                          {user});
    if (!rows) {
      logger_.Warn(c, "对话历史检索失败", {{"error", ErrorText(rows.error())}});
      return Fail(rows.error());
    }
    struct H {
      std::string author, content, sql;
    };
    std::vector<H> hs;
    for (const db::Row& r : *rows)
      hs.push_back({db::ToText(r[0]).value_or(""), db::ToText(r[1]).value_or(""), db::ToText(r[2]).value_or("")});
    // The query takes the newest ten rows, newest first. They are turned back into time order
    // because the loop looks for the answer to a question in the row after it.
    std::reverse(hs.begin(), hs.end());
    for (size_t i = 0; i < hs.size() && out.size() < kHistoryRecallRounds; ++i) {
      // Each round starts at a USER row. For the rows SYSTEM, USER, SYSTEM, USER, the leading
      // answer is skipped, the next two form one round, and the last question stands alone without
      // an answer.
      if (hs[i].author != "USER") continue;
      std::string t = "用户: " + hs[i].content;
      if (i + 1 < hs.size() && hs[i + 1].author == "SYSTEM") {
        t += "\nAI: " + hs[i + 1].content;
        if (!hs[i + 1].sql.empty()) t += "\nSQL: " + hs[i + 1].sql;
      }
      out.push_back(doc("history", t, 0.9 - 0.1 * static_cast<double>(out.size())));
    }
    return out;
  }

  // The user's best-rated successful questions, then the latest unrated
  // ones: two reads down idx_nlq_query_logs_user_status_rating that stop at
  // the third row and take two columns (a log row holds the whole context).
  Result<std::vector<RAGDocument>> recallFewShot(const ctx::Context& c, const std::string& user) {
    std::vector<RAGDocument> out;
    if (!db_ || user.empty() || user == "anonymous") return out;
    static constexpr const char* kPart[] = {"user_rating IS NOT NULL ORDER BY user_rating DESC, created_at DESC",
                                            "user_rating IS NULL ORDER BY created_at DESC"};
    for (const char* part : kPart) {
      // The second query only fills what the first left open: with one rated question found, it
      // runs with LIMIT 2, and with three it does not run at all.
      const auto left = kFewShotRecallTopK - static_cast<int>(out.size());
      if (left <= 0) break;
      auto rows = db_.Query(c,
                            std::string("SELECT question, sql_query FROM nlq_query_logs WHERE user_id = ? AND "
                                        "execution_status = ? AND sql_query <> ? AND ") +
                                part + " LIMIT " + std::to_string(left),
                            {user, "success", ""});
      if (!rows) {
        logger_.Warn(c, "few-shot 样本检索失败", {{"error", ErrorText(rows.error())}});
        return Fail(rows.error());
      }
      for (const db::Row& r : *rows)
        out.push_back(doc("fewshot", "Q: " + db::ToText(r[0]).value_or("") + "\nSQL: " + db::ToText(r[1]).value_or(""),
                          0.9 - 0.1 * static_cast<double>(out.size())));
    }
    return out;
  }

  Result<std::vector<RAGDocument>> recallEntity(const ctx::Context& c, const std::string& question) {
    std::vector<RAGDocument> out;
    if (!entities) return out;
    auto hits = entities->MatchEntityHits(c, question, kEntityRecallTopK);
    if (!hits) {
      logger_.Warn(c, "实体通道召回失败", {{"error", ErrorText(hits.error())}});
      return Fail(hits.error());
    }
    for (const auto& h : *hits) {
      std::string t = "实体: " + h.EntityName + "（类型: " + h.EntityType + "）";
      if (!h.Aliases.empty()) t += " 别名: " + text::Join(h.Aliases, "/");
      if (!h.Attributes.empty() && h.Attributes != "{}") t += "\n属性: " + h.Attributes;
      if (!h.ChunkText.empty()) t += "\n上下文: " + h.ChunkText;
      if (!h.URI.empty()) t += "\n来源: " + h.URI;
      // The score follows the order of the hits, as the first gets 0.9 and each later one 0.1
      // less. The floor of 0.3 is reached at the seventh hit and holds for the rest, so with ten
      // hits no score drops to zero or below.
      out.push_back(doc("entity", t, std::max(0.3, 0.9 - 0.1 * static_cast<double>(out.size()))));
    }
    return out;
  }

  // Tries the vector index first and falls back to keyword matching when the store or the service
  // is absent, when embedding or search fails, or when there are no hits. Both ways end in
  // appendExplicitMentionDocs, so tables named in the question are added either way.
  Result<std::vector<RAGDocument>> recallMetadata(const ctx::Context& c, const std::string& question,
                                                  const std::string& ds) {
    if (store_ && embedding_) {
      auto vecs = embedding_->Embed(c, {question});
      if (!vecs) {
        logger_.Warn(c, "元数据 embedding 失败，降级关键词匹配", {{"error", ErrorText(vecs.error())}});
      } else if (!vecs->empty()) {
        vector::Filter filter;
        // Matches the data_source that RebuildMetadataIndex wrote into the payload. Without a
        // chosen source the filter stays empty and the whole collection is searched.
        if (!allSources(ds)) filter["data_source"] = ds;
        auto hits = store_->QueryWithFilter(c, kMetadataCollection, (*vecs)[0], kMetadataRecallTopK, filter);
        if (!hits) {
          logger_.Warn(c, "元数据向量检索失败，降级关键词匹配", {{"error", ErrorText(hits.error())}});
        } else if (!hits->empty()) {
          std::vector<RAGDocument> out;
          for (const auto& h : *hits) {
            const std::string type = payloadText(h.Payload, "type"), table = payloadText(h.Payload, "table_name"),
                              comment = payloadText(h.Payload, "comment");
            // The text is put together again from the payload, as a hit is used here only for its
            // payload and score. Any type other than "table" is written as a column.
            std::string content =
                type == "table" ? (comment.empty() ? "表: " + table : "表: " + table + "（" + comment + "）")
                                : columnContent(table, payloadText(h.Payload, "column_name"), comment,
                                                payloadText(h.Payload, "synonyms"));
            out.push_back(doc("metadata", content, h.Score, table, type));
          }
          return appendExplicitMentionDocs(c, std::move(out), question, ds);
        }
      }
    }
    return recallMetadataKeyword(c, question, ds);
  }

  // Recall without vectors: documents get fixed scores, 0.5 for a matching column and 0.6 for its
  // table. The catalogue is read through catalogOf, so a question that brings its own catalogue
  // does not read the same tables again for this step.
  Result<std::vector<RAGDocument>> recallMetadataKeyword(const ctx::Context& c, const std::string& question,
                                                         const std::string& ds) {
    std::vector<RAGDocument> out;
    if (!catalog_) return out;
    auto tables = QuestionCatalog::Schemas(c, catalogOf(c), activeList(ds));
    if (!tables) {
      logger_.Warn(c, "关键词元数据召回失败", {{"error", ErrorText(tables.error())}});
      return Fail(tables.error());
    }
    const auto tokens = tokenize(text::ToLower(question));
    for (const Json& t : **tables) {
      const std::string name = textOf(t, "table_name");
      bool matched = matchTokens(tokens, text::ToLower(name + " " + textOf(t, "description")));
      if (auto cols = t.find("columns"); cols != t.end() && cols->is_array()) {
        for (const Json& col : *cols) {
          const std::string cn = textOf(col, "column_name"), cd = textOf(col, "description"),
                            syn = textOf(col, "synonyms");
          if (!matchTokens(tokens, text::ToLower(cn + " " + cd + " " + syn))) continue;
          out.push_back(doc("metadata", columnContent(name, cn, cd, syn), 0.5, name, "column"));
          matched = true;
        }
      }
      // A match on a column alone also adds the table, so the table's best score becomes 0.6
      // instead of the column's 0.5.
      if (matched) out.push_back(doc("metadata", "表: " + name, 0.6, name, "table"));
    }
    return appendExplicitMentionDocs(c, std::move(out), question, ds);
  }

  // Adds the tables named in the question that the recall missed. Tables already present keep
  // their documents and scores unchanged.
  std::vector<RAGDocument> appendExplicitMentionDocs(const ctx::Context& c, std::vector<RAGDocument> docs,
                                                     const std::string& question, const std::string& ds) {
    std::set<std::string> have;
    for (const auto& d : docs)
      if (!d.TableName.empty()) have.insert(d.TableName);
    for (auto& m : explicitMentionDocs(c, question, ds)) {
      // insert reports whether the table is new, so one check both skips known tables and records
      // the added ones.
      if (have.insert(m.TableName).second) docs.push_back(std::move(m));
    }
    return docs;
  }

  // Looks for table and column names written out in the question and gives at most one document
  // per table: 0.95 for the table name, otherwise 0.9 for the first column name found. If the
  // catalogue cannot be read, the list is empty and the caller keeps the documents it already has.
  std::vector<RAGDocument> explicitMentionDocs(const ctx::Context& c, const std::string& question,
                                               const std::string& ds) {
    std::vector<RAGDocument> out;
    if (!catalog_) return out;
    const std::string q = normalizeQuestionText(question);
    if (text::TrimSpace(q).empty()) return out;
    auto tables = QuestionCatalog::Schemas(c, catalogOf(c), activeList(ds));
    if (!tables) {
      logger_.Warn(c, "显式列名兜底读取元数据目录失败", {{"error", ErrorText(tables.error())}});
      return out;
    }
    for (const Json& t : **tables) {
      const std::string name = textOf(t, "table_name");
      if (name.empty()) continue;
      if (q.find(text::ToLower(name)) != std::string::npos) {
        out.push_back(doc("metadata", "表: " + name, 0.95, name, "table"));
        continue;
      }
      if (auto cols = t.find("columns"); cols != t.end() && cols->is_array()) {
        for (const Json& col : *cols) {
          const std::string cn = textOf(col, "column_name");
          // Names under four bytes are skipped because this is a plain substring search: "id"
          // would be found inside "width" and bring in an unrelated table.
          if (cn.size() < 4 || q.find(text::ToLower(cn)) == std::string::npos) continue;
          out.push_back(doc("metadata", columnContent(name, cn, textOf(col, "description"), ""), 0.9, name, "column"));
          // One column is enough, since the caller adds only one document per table.
          break;
        }
      }
    }
    return out;
  }

  // Reads one table with its columns from the database and renders it with SchemaText. A table
  // that is not catalogued is an error, which callers handle differently: mergeMetadataDocs falls
  // back to the bare name and buildContexts leaves the table out.
  Result<std::string> tableSchemaText(const ctx::Context& c, const std::string& table, const std::string& ds) {
    if (!db_) return Fail(NewError("db not injected"));
    std::string where = "table_name = ?";
    db::Args args{table};
    if (!allSources(ds)) {
      VT_TRY(auto src, db::First<model::DataSource>(c, db_, "name = ?", {ds}));
      if (src) {
        where += " AND data_source_id = ?";
        args = db::Args{table, src->ID};
      }
    }
    VT_TRY(auto t, db::First<model::TableSchema>(c, db_, where, args));
    if (!t) return Fail(NewError("table " + text::Quote(table) + " not catalogued"));
    VT_TRY(auto cols, db::Find<model::ColumnSchema>(c, db_, "table_schema_id = ?", {t->ID}, {.order_by = "id ASC"}));
    Json columns = Json::array();
    for (const auto& col : cols)
      columns.push_back(Json{{"column_name", col.ColumnName},
                             {"data_type", col.DataType},
                             {"description", col.Description.value_or("")},
                             {"synonyms", col.Synonyms.value_or("")}});
    return datasource::SchemaText({Json{{"table_name", t->TableName},
                                        {"description", t->Description.value_or("")},
                                        {"selection_logic", t->SelectionLogic},
                                        {"columns", columns}}});
  }

  // The best score of each table of the documents (never below 0).
  static std::map<std::string, double> bestScores(const std::vector<RAGDocument>& docs) {
    std::map<std::string, double> best;
    for (const auto& d : docs) {
      if (d.TableName.empty()) continue;
      auto [it, fresh] = best.emplace(d.TableName, 0.0);
      if (d.Score > it->second) it->second = d.Score;
    }
    return best;
  }

  // Replaces table and column hits with one document per table that holds its full schema and best
  // score. Hits on "orders" of 0.6, 0.5 and 0.5 become one document with 0.6, so a table with many
  // matching columns takes one place in the list, not three. Documents are returned as they are
  // when none names a table.
  std::vector<RAGDocument> mergeMetadataDocs(const ctx::Context& c, const std::vector<RAGDocument>& docs,
                                             const std::string& ds) {
    if (docs.empty()) return docs;
    auto best = bestScores(docs);
    if (best.empty()) return docs;
    std::vector<RAGDocument> out;
    for (const auto& [table, score] : best) {
      auto text = db_ ? tableSchemaText(c, table, ds) : Result<std::string>(Fail(NewError("db not injected")));
      out.push_back(doc("metadata", text && !text->empty() ? *text : "Table: " + table, score, table, "table"));
    }
    return out;
  }

  // Makes one ranked list from all channels: scale the scores within each channel, multiply by the
  // channel's weight, sort, remove duplicates, then cut by tokens and by topK. Metadata is merged
  // into tables first, so that scaling compares tables with tables.
  std::vector<RAGDocument> fuse(const ctx::Context& c, const Recall& recall,
                                const std::vector<model::RAGChannelConfig>& settings, const std::string& ds, int topK) {
    std::map<std::string, double> weights;
    for (const auto& s : settings)
      if (s.Enabled) weights[s.Channel] = s.Weight;
    std::vector<RAGDocument> all;
    for (const auto& [ch, docs] : recall) {
      std::vector<RAGDocument> group = ch == "metadata" ? mergeMetadataDocs(c, docs, ds) : docs;
      std::vector<double> scores;
      for (const auto& d : group) scores.push_back(d.Score);
      // Raw scores of different channels are not comparable, so each channel is scaled to 0..1 on
      // its own. Metadata scores 0.9, 0.6 and 0.5 become 1, 0.25 and 0, and with weight 0.35 end
      // as 0.35, 0.0875 and 0. The lowest document gets 0 but stays in the list.
      normalizeMinMax(scores);
      const double w = weights.contains(ch) ? weights[ch] : 0;
      for (size_t i = 0; i < group.size(); ++i) {
        group[i].Score = scores[i] * w;
        all.push_back(std::move(group[i]));
      }
    }
    // Equal scores keep the order in which they were collected. That is the alphabetical order of
    // the channel names, because Recall is a std::map, so the result does not depend on which
    // channel finished first.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Score > b.Score; });
    std::vector<RAGDocument> out;
    std::set<std::string> seen;
    int total = 0;
    for (auto& d : all) {
      // The list is already sorted, so the copy kept is the one with the highest score, and
      // dropped copies use no tokens.
      if (!seen.insert(d.Content).second) continue;
      const int t = estimateTokens(d.Content);
      // The first document is kept even if it alone exceeds the budget, so the result is not empty
      // when something was recalled. After that the list ends at the first document that does not
      // fit: at 2800 tokens, one of 300 would make 3100 and ends it, even if a shorter one
      // follows.
      if (!out.empty() && total + t > kDefaultRAGMaxTokens) break;
      total += t;
      out.push_back(std::move(d));
    }
    if (static_cast<int>(out.size()) > topK) out.resize(static_cast<size_t>(topK));
    return out;
  }

  // Works on the recalled documents, not on the fused list, so topK and the channel weights have
  // no effect on these texts. The token budget applies to the table schemas only.
  RAGContexts buildContexts(const ctx::Context& c, const Recall& recall, const std::string& ds, Verdicts& seen) {
    RAGContexts out;
    std::vector<std::pair<std::string, double>> tables;
    if (auto it = recall.find("metadata"); it != recall.end()) {
      for (const auto& d : it->second)
        if (d.DocType == "column") out.ColumnSynonyms += d.Content + "\n";
      for (const auto& [t, s] : bestScores(it->second)) tables.emplace_back(t, s);
    }
    // The best-scored tables get the budget first. Equal scores stay in name order, as bestScores
    // returns a sorted map.
    std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    int budget = kDefaultRAGMaxTokens;
    std::vector<std::string> overflow;
    for (const auto& [table, score] : tables) {
      if (!db_) break;
      auto text = tableSchemaText(c, table, ds);
      // A table that cannot be read, has no text or is refused is passed over without using budget
      // and without being named in the overflow line.
      if (!text || text->empty() || refused(c, *text, seen)) continue;
      const int t = estimateTokens(*text);
      // Unlike in fuse, later tables are still tried after one that does not fit. With tables of
      // 1800, 1500 and 900 tokens, the first leaves 1200, the second goes to overflow, and the
      // third still fits. The first table is taken whatever its size.
      if (out.TableSchemas.empty() || budget - t >= 0) {
        out.TableSchemas += *text + "\n";
        budget -= t;
      } else {
        overflow.push_back(table);
      }
    }
    if (!overflow.empty()) {
      // Overflow was collected by score; sorting by name gives the same line whenever the same
      // tables are left over.
      std::sort(overflow.begin(), overflow.end());
      out.TableSchemas += "# 以下命中表超出上下文预算，仅列表明示: " + text::Join(overflow, ", ") + "\n";
    }
    auto texts = [&](const char* ch, std::string& acc) {
      if (auto it = recall.find(ch); it != recall.end())
        for (const auto& d : it->second) acc += d.Content + "\n";
    };
    texts("knowledge", out.KnowledgeContext);
    texts("history", out.HistoryContext);
    texts("fewshot", out.FewShotExamples);
    texts("entity", out.EntityContext);
    // Without any table text, because nothing was recalled, there is no database or no table could
    // be used, the whole schema takes its place. The token budget is not applied to it. A refused
    // or unreadable schema leaves the field empty.
    if (out.TableSchemas.empty() && catalog_) {
      if (auto full = catalogOf(c)->GetAllSchemasAndMetricsAsStr(c, activeList(ds));
          full && !full->empty() && !refused(c, *full, seen))
        out.TableSchemas = *full;
    }
    return out;
  }

  // The log is a side record: a failed insert is only warned about, and the retrieval result is
  // returned all the same.
  void writeCallLog(const ctx::Context& c, const std::string& question, const std::string& ds,
                    const std::vector<std::string>& channels, int64_t found, int64_t ms) {
    if (!db_) return;
    model::RAGCallLog log{.ID = util::NewUUID(),
                          .Question = question,
                          .DataSource = ds,
                          .ChannelsUsed = json::Write(Json(channels)),
                          .DocumentsFound = found,
                          .LatencyMS = ms};
    if (auto st = db::Insert(c, db_, log); !st)
      logger_.Warn(c, "写入 RAG 调用日志失败", {{"error", ErrorText(st.error())}});
  }

  log::Logger logger_;
  db::Database db_;
  std::shared_ptr<vector::VectorStore> store_;
  std::shared_ptr<llm::EmbeddingService> embedding_;
  std::shared_ptr<KnowledgeSearcher> knowledge_;
  std::shared_ptr<datasource::DataCatalogService> catalog_;
  std::shared_ptr<datasource::DataSourceService> dataSources_;
  // Last, so it is joined before the members its tasks use go.
  TaskThreads threads_;
};

}  // namespace

// The weights add up to 1. The names must match the branches in recallAll, since a name unknown
// there is skipped with a warning, and ListChannels and UpdateChannels take their set of channels
// from here.
std::vector<model::RAGChannelConfig> defaultRAGChannels() {
  const std::pair<const char*, double> rows[] = {
      {"metadata", 0.35}, {"knowledge", 0.25}, {"history", 0.15}, {"fewshot", 0.15}, {"entity", 0.10}};
  std::vector<model::RAGChannelConfig> out;
  for (const auto& [name, w] : rows) out.push_back({.Channel = name, .Enabled = true, .Weight = w});
  return out;
}

// Scales the values in place so that the lowest becomes 0 and the highest 1: {2, 4, 3} becomes {0,
// 1, 0.5}. An empty list stays empty.
void normalizeMinMax(std::vector<double>& v) {
  if (v.empty()) return;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  // Copied because the iterators point into v: the loop below overwrites those elements, which
  // would change the bounds halfway.
  const double min = *lo, max = *hi;
  // With nearly equal values the division would be by about zero. Positive values become 1
  // instead, so a channel's only hit of 0.9 counts fully, while zero and negative values stay as
  // they are.
  if (max - min < 1e-9) {
    for (double& x : v)
      if (x > 0) x = 1;
    return;
  }
  for (double& x : v) x = (x - min) / (max - min);
}

ctx::Context WithRAGUser(const ctx::Context& c, const std::string& user_id) {
  // An empty or "anonymous" user leaves the context unchanged, so RAGUserFromContext still finds a
  // user set earlier, or falls back to the context's own user id.
  if (user_id.empty() || user_id == "anonymous") return c;
  return c.WithValue(std::string(kRAGUserKey), user_id);
}

// The user set for retrieval comes before the user id of the request. The history and few-shot
// queries and the knowledge search all take their user from here.
std::string RAGUserFromContext(const ctx::Context& c) {
  if (const auto* v = c.ValueAs<std::string>(kRAGUserKey)) return *v;
  return c.StringValue(ctx::kUserID);
}

Json ToJson(const RAGDocument& d) {
  Json j{{"channel", d.Channel}, {"content", d.Content}, {"score", d.Score}, {"source", d.Source}};
  // The table name and type are written only when set, so readers of the JSON must expect these
  // two keys to be absent.
  if (!d.TableName.empty()) j["table_name"] = d.TableName;
  if (!d.DocType.empty()) j["doc_type"] = d.DocType;
  return j;
}

Json ToJson(const RAGContexts& c) {
  return Json{{"table_schemas", c.TableSchemas},         {"column_synonyms", c.ColumnSynonyms},
              {"knowledge_context", c.KnowledgeContext}, {"history_context", c.HistoryContext},
              {"few_shot_examples", c.FewShotExamples},  {"entity_context", c.EntityContext}};
}

// The database, store, embedding service, knowledge searcher and catalogue may each be empty: the
// steps that need a missing one return nothing, use a fallback or report an error.
std::shared_ptr<RAGService> NewMultiRAGService(log::Logger logger, db::Database db,
                                               std::shared_ptr<vector::VectorStore> store,
                                               std::shared_ptr<llm::EmbeddingService> embedding,
                                               std::shared_ptr<KnowledgeSearcher> knowledge,
                                               std::shared_ptr<datasource::DataCatalogService> catalog,
                                               std::shared_ptr<datasource::DataSourceService> dataSources) {
  return std::make_shared<ragService>(logger, std::move(db), std::move(store), std::move(embedding),
                                      std::move(knowledge), std::move(catalog), std::move(dataSources));
}

// With no dependencies, RetrieveContext works only if the caller passes a catalogue, and the
// channel settings are the defaults.
std::shared_ptr<RAGService> NewRAGService(log::Logger logger) {
  return std::make_shared<ragService>(logger, db::Database(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Returns false and changes nothing when the store is null or the service is not the
// implementation from this file, so callers can tell whether the entity channel was given its
// store.
bool AttachEntityStore(const std::shared_ptr<RAGService>& svc, std::shared_ptr<EntityStore> store) {
  auto impl = std::dynamic_pointer_cast<ragService>(svc);
  if (!impl || !store) return false;
  impl->entities = std::move(store);
  return true;
}

// An empty check is rejected, so this call cannot be used to remove a check set earlier.
bool AttachRetrievedTextCheck(const std::shared_ptr<RAGService>& svc, RetrievedTextCheck check) {
  auto impl = std::dynamic_pointer_cast<ragService>(svc);
  if (!impl || !check) return false;
  impl->retrievedCheck = std::move(check);
  return true;
}

}  // namespace vantri::ostrel::nlq
