/*
 * Labels a question with an intent by searching it for fixed keywords and picks the data source it
 * should go to. The recognition service first takes a source named in the question, then the
 * winner of the voter's count, then the first one available. The voter implemented here compares
 * the question with the table and column names held in the platform database. It answers a failed
 * read with an empty map, so routing moves on to the first available source instead of failing.
 */
#include "products/ostrel/nlq/intent.h"

#include "platform/text/text.h"
#include "products/ostrel/nlq/textutil.h"

namespace vantri::ostrel::nlq {

namespace {

struct KeywordList {
  std::vector<std::string> words;
  const char* intent;
  double confidence;
};

// List order is priority, since the first match ends the search: "什么是趋势" contains both 什么是 and 趋势
// and becomes knowledge_qa with 0.9, not analysis. Latin keywords must be lower case because they
// are looked up in the lowered question.
const std::vector<KeywordList>& keywordLists() {
  static const std::vector<KeywordList> lists = {
      {{"什么是", "定义", "解释", "含义", "是什么意思", "如何计算", "what is", "define", "meaning", "解释一下"},
       "knowledge_qa",
       0.9},
      {{"分析", "趋势", "根因", "为什么", "原因", "对比", "环比", "同比", "analysis", "trend", "root cause", "why",
        "anomaly", "异常", "洞察", "预测"},
       "analysis",
       0.85},
      {{"查", "查询", "统计", "多少", "显示", "列出", "计算", "订单", "销售", "客户", "收入", "query", "show", "list",
        "how many", "total", "count", "sales", "orders", "customers", "revenue"},
       "data_query",
       0.8},
  };
  return lists;
}

class intentRecognitionService final : public IntentRecognitionService {
 public:
  intentRecognitionService(log::Logger logger, std::shared_ptr<DataSourceVoter> voter)
      : logger_(logger), voter_(std::move(voter)) {}

  Result<IntentResult> RecognizeIntent(const ctx::Context& c, const std::string& question, const std::vector<Json>&,
                                       const std::vector<std::string>& available) override {
    logger_.Info(c, "Recognizing intent", {{"user_query", question}});
    const std::string low = text::ToLower(question);
    // Stands when no keyword matches. The source is chosen here, before the scan, so it doesn't
    // depend on the intent.
    IntentResult r{"data_query", 0.5, chooseDataSource(c, question, available)};
    for (const auto& list : keywordLists()) {
      for (const auto& w : list.words) {
        if (low.find(w) != std::string::npos) {
          r.Intent = list.intent;
          r.Confidence = list.confidence;
          return r;
        }
      }
    }
    return r;
  }

 private:
  std::string chooseDataSource(const ctx::Context& c, const std::string& question,
                               const std::vector<std::string>& available) {
    if (available.empty()) return "None";
    // A single source is taken even if the question names another, and the voter isn't called.
    if (available.size() == 1) return available[0];
    const std::string low = text::ToLower(question);
    // The order of `available` decides between several named sources, not their place in the
    // question: "beta 与 alpha 对比" with {alpha, beta} gives alpha.
    for (const auto& name : available) {
      const std::string n = text::ToLower(text::TrimSpace(name));
      if (!n.empty() && low.find(n) != std::string::npos) {
        logger_.Info(c, "数据源路由：问题显式指明数据源", {{"data_source", name}});
        return name;
      }
    }
    if (voter_) {
      auto votes = voter_->VoteDataSource(c, question);
      int best = 0;
      std::string winner;
      for (const auto& name : available) {
        auto it = votes.find(name);
        // Strictly greater, starting from 0: a tie keeps the earlier name, and a source with zero
        // votes can't win. Votes for names outside `available` are never looked at.
        if (it != votes.end() && it->second > best) {
          best = it->second;
          winner = name;
        }
      }
      if (!winner.empty()) {
        logger_.Info(c, "数据源路由：元数据投票胜出", {{"data_source", winner}, {"votes", best}});
        return winner;
      }
    }
    return available[0];
  }

  log::Logger logger_;
  std::shared_ptr<DataSourceVoter> voter_;
};

class dbDataSourceVoter final : public DataSourceVoter {
 public:
  dbDataSourceVoter(db::Database db, log::Logger logger) : db_(std::move(db)), logger_(logger) {}

  std::map<std::string, int> VoteDataSource(const ctx::Context& c, const std::string& question) override {
    std::map<std::string, int> votes;
    if (!db_) return votes;
    const std::string q = normalizeQuestionText(question);
    if (text::TrimSpace(q).empty()) return votes;
    // The inner joins give one row per column, so a table without columns casts no vote.
    auto rows = db_.Query(c,
                          "SELECT data_sources.name AS data_source_name, table_schemas.table_name AS table_name, "
                          "column_schemas.column_name AS column_name FROM table_schemas "
                          "JOIN data_sources ON data_sources.id = table_schemas.data_source_id "
                          "JOIN column_schemas ON column_schemas.table_schema_id = table_schemas.id");
    if (!rows) {
      logger_.Warn(c, "数据源投票读取元数据失败", {{"error", ErrorText(rows.error())}});
      return votes;
    }
    for (const db::Row& row : *rows) {
      auto ds = db::ToText(row[0]), table = db::ToText(row[1]), column = db::ToText(row[2]);
      if (!ds || ds->empty()) continue;
      const std::string t = table ? text::ToLower(*table) : "", col = column ? text::ToLower(*column) : "";
      // A row counts once even if both names match. A named table thus scores once per column:
      // "orders" with two columns gives 2. Column names under 4 bytes, such as "qty", are ignored.
      if ((!t.empty() && q.find(t) != std::string::npos) || (col.size() >= 4 && q.find(col) != std::string::npos))
        ++votes[*ds];
    }
    return votes;
  }

 private:
  db::Database db_;
  log::Logger logger_;
};

}  // namespace

Json ToJson(const IntentResult& r) {
  return Json{{"intent", r.Intent}, {"confidence", r.Confidence}, {"source_name", r.DataSourceName}};
}

std::shared_ptr<IntentRecognitionService> NewIntentRecognitionService(log::Logger logger,
                                                                      std::shared_ptr<DataSourceVoter> voter) {
  return std::make_shared<intentRecognitionService>(logger, std::move(voter));
}

std::shared_ptr<DataSourceVoter> NewDBDataSourceVoter(db::Database db, log::Logger logger) {
  return std::make_shared<dbDataSourceVoter>(std::move(db), logger);
}

}  // namespace vantri::ostrel::nlq
