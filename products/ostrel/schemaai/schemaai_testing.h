// Test and benchmark support of schema inference: a model that answers
// from a script at once, and the catalogue of a live database written as
// the metadata import writes it.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/llm/textgen.h"
#include "platform/model/catalog.h"

namespace vantri::ostrel::schemaai::testing {

// Answers GenerateText from a script (an error for an empty entry), then
// with `fallback` once the script has run out.
class ScriptedLLM : public llm::LLMService {
 public:
  explicit ScriptedLLM(std::deque<std::string> replies = {}, std::string fallback = "{}")
      : replies_(std::move(replies)), fallback_(std::move(fallback)) {}
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    return Fail(NewError("not scripted"));
  }
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string& task) override {
    std::lock_guard lock(mu_);
    prompts.push_back(prompt);
    tasks.push_back(task);
    if (replies_.empty()) return fallback_;
    std::string r = std::move(replies_.front());
    replies_.pop_front();
    if (r.empty()) return Fail(NewError("model down"));
    return r;
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                     const std::string&) override {
    return Fail(NewError("not scripted"));
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                       const std::string&) override {
    return Fail(NewError("not scripted"));
  }
  std::vector<std::string> prompts, tasks;

 private:
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::string fallback_;
};

// Writes the tables and columns the connector reads from its database as
// the catalogue of data source `data_source_id` in `platform`.
inline Status CatalogueTables(const ctx::Context& c, const db::Database& platform, uint64_t data_source_id,
                              connector::Connector& conn) {
  VT_TRY(auto tables, conn.GetTableSchemas(c));
  for (auto& t : tables) {
    model::TableSchema row;
    row.DataSourceID = data_source_id;
    row.TableName = t.TableName;
    VT_CHECK(db::Insert(c, platform, row));
    for (const auto& col : t.Columns) {
      model::ColumnSchema cs;
      cs.TableSchemaID = row.ID;
      cs.ColumnName = col.ColumnName;
      cs.DataType = col.DataType;
      cs.IsPrimaryKey = col.IsPrimaryKey;
      cs.IsNullable = col.IsNullable;
      VT_CHECK(db::Insert(c, platform, cs));
    }
  }
  return {};
}

}  // namespace vantri::ostrel::schemaai::testing
