/*
 * Connects the interfaces that query answering, decision answers, notifications and the metadata
 * import call to the services that do the work. The adapter classes in the unnamed namespaces are
 * reached only through the new... functions, and they share ownership of the service they wrap.
 * Most of them forward a call and reshape its result, while the decision adapter also turns
 * unusable answers into errors. Result masking spans two calls: Prepare rewrites the statement
 * before it runs, and MaskRows treats the returned rows with the plan Prepare made. A connection
 * request goes from id text through dataSourceForConnection, which fills in the decrypted
 * password, to the connector factory.
 */
#include "products/ostrel/server/adapters.h"

#include <charconv>

#include "platform/config/config.h"
#include "platform/confine/redact.h"
#include "platform/crypto/digest.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/llm/gateway.h"
#include "platform/mailer/mailer.h"
#include "platform/repository/catalog_repository.h"
#include "platform/text/text.h"
#include "platform/vector/vector.h"
#include "products/ostrel/decision/service.h"
#include "products/ostrel/monitoring/health.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/oag/service.h"
#include "products/ostrel/ontology/service.h"
#include "products/ostrel/security/masking.h"
#include "products/ostrel/security/service.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

// The sensitive-column records travel inside the MaskPlan, not in this object. Both steps of one
// statement therefore work from the same records, even if the registered columns change while the
// query runs, and the object keeps no state between statements.
class sensitiveColumnMasker final : public nlq::ResultMasker {
 public:
  sensitiveColumnMasker(std::shared_ptr<ostrel::security::Service> svc, std::vector<std::uint8_t> hash_key)
      : svc_(std::move(svc)), hashKey_(std::move(hash_key)) {}
  Result<nlq::MaskPlan> Prepare(const ctx::Context& c, const std::string& sql, db::Dialect dialect,
                                const db::Session& source) override {
    // A failure to read the records or to plan ends Prepare with an error, so the caller gets no
    // plan and no SQL to run unmasked.
    VT_TRY(auto records, svc_->ListSensitiveColumns(c));
    VT_TRY(auto plan, ostrel::security::PlanStatementMaskingOn(c, source, sql, dialect, records));
    // The records are moved only here because the planning call above still reads them.
    return nlq::MaskPlan{.sql = std::move(plan.sql),
                         .touches = plan.touches,
                         .masked_items = plan.masked_items,
                         .records = std::move(records),
                         .item_methods = std::move(plan.item_methods)};
  }
  Result<nlq::MaskOutcome> MaskRows(const ctx::Context&, const nlq::MaskPlan& plan,
                                    const std::vector<std::string>& columns, const std::vector<std::string>& origins,
                                    std::vector<std::vector<Json>>& rows) override {
    // This pass runs even when the statement masked items itself, since its result is what covers
    // the remaining columns; item_methods tells it how the plan treated the select items. The
    // early return below must stay after it, or rows would leave without this pass.
    auto [masked, count] = ostrel::security::ApplyColumnMasking(columns, rows, plan.records, origins, hashKey_, plan.item_methods);
    // Items the statement masked itself hold their mask in every row.
    if (plan.masked_items > 0 && !rows.empty()) return nlq::MaskOutcome{true, static_cast<int64_t>(rows.size())};
    // Reached when the statement masked nothing itself or no rows came back, so the pass's own
    // flag and count are reported. With masked_items 1 and 3 rows the return above gives true and
    // 3 instead, whatever the count was.
    return nlq::MaskOutcome{masked, count};
  }

 private:
  std::shared_ptr<ostrel::security::Service> svc_;
  std::vector<std::uint8_t> hashKey_;
};

class ontologyContextSource final : public nlq::OntologyContextService {
 public:
  explicit ontologyContextSource(std::shared_ptr<ontology::Service> svc) : svc_(std::move(svc)) {}
  std::pair<std::string, bool> BuildOntologyContext(const ctx::Context& c, const std::string& question) override {
    auto out = svc_->BuildOntologyContext(c, question);
    // The flag tells the caller whether the ontology matched, so it need not infer that from the
    // text.
    return {std::move(out.text), out.hit};
  }

 private:
  std::shared_ptr<ontology::Service> svc_;
};

class oagContextSource final : public nlq::OAGContextService {
 public:
  explicit oagContextSource(std::shared_ptr<oag::Service> svc) : svc_(std::move(svc)) {}
  Result<nlq::OAGContext> BuildOAGContext(const ctx::Context& c, const std::string& question,
                                          const std::string& data_source) override {
    VT_TRY(auto got, svc_->BuildOAGContext(c, question, data_source));
    // A reference into got, which has to outlive its use below. Moving got.text out leaves
    // got.meta intact, so the counts and the JSON are still valid.
    const oag::OAGMeta& m = got.meta;
    return nlq::OAGContext{.Text = std::move(got.text),
                           .Hit = m.hit,
                           .Objects = m.object_count,
                           .Metrics = m.metric_count,
                           .Tokens = m.tokens_used,
                           .Total = m.total,
                           .Truncated = m.truncated,
                           .Meta = oag::ToJson(m)};
  }

 private:
  std::shared_ptr<oag::Service> svc_;
};

class chatGuardrail final : public ChatInputChecker {
 public:
  explicit chatGuardrail(std::shared_ptr<ostrel::security::Service> svc) : svc_(std::move(svc)) {}
  Status CheckChatInput(const ctx::Context& c, const std::string& query) override {
    // The service's status is passed on unchanged, so its error reaches the chat route as it was
    // raised.
    return svc_->CheckChatInput(c, query);
  }

 private:
  std::shared_ptr<ostrel::security::Service> svc_;
};

}  // namespace

// A null service gives a null masker, not one that fails on use, so the caller has to test the
// pointer. The masker holds only a subkey derived for the mask-hash purpose; changing the purpose
// or the master key changes the hashes it produces for the same value.
std::shared_ptr<nlq::ResultMasker> newSensitiveColumnMasker(std::shared_ptr<ostrel::security::Service> svc,
                                                            std::span<const std::uint8_t> master_key) {
  if (!svc) return nullptr;
  return std::make_shared<sensitiveColumnMasker>(
      std::move(svc), crypto::DeriveSubkey(master_key, ostrel::security::kMaskHashKeyPurpose));
}

std::shared_ptr<nlq::OntologyContextService> newOntologyContext(std::shared_ptr<ontology::Service> svc) {
  if (!svc) return nullptr;
  return std::make_shared<ontologyContextSource>(std::move(svc));
}

std::shared_ptr<nlq::OAGContextService> newOAGContext(std::shared_ptr<oag::Service> svc) {
  if (!svc) return nullptr;
  return std::make_shared<oagContextSource>(std::move(svc));
}

std::shared_ptr<ChatInputChecker> newChatGuard(std::shared_ptr<ostrel::security::Service> svc) {
  if (!svc) return nullptr;
  return std::make_shared<chatGuardrail>(std::move(svc));
}

// Delivery is attempted for every non-blank recipient, and one failure doesn't stop the others.
// With three recipients where the second fails, the first and third still get the message and the
// second's error is returned. An error therefore doesn't mean that nobody was reached, and sending
// again would repeat the message for some.
Status Server::notifyViaFeishu(const ctx::Context& c, const std::vector<std::string>& recipients,
                               const std::string& subject, const std::string& body) {
  if (!feishuEngine) return Fail(NewError("飞书机器人未启用"));
  if (recipients.empty()) return Fail(NewError("飞书通知 recipients 为空（需填用户 open_id）"));
  // An empty body sends the subject alone, without trailing blank lines.
  const std::string message = body.empty() ? subject : subject + "\n\n" + body;
  Error first;
  for (const auto& r : recipients) {
    const std::string open_id(text::TrimUnicodeSpace(r));
    if (open_id.empty()) continue;
    if (auto st = feishuEngine->PushToUser(c, open_id, message); !st) {
      logger.Warn(c, "飞书通知推送失败",
                  {{"open_id", open_id}, {"error", confine::RedactFor(c, ErrorText(st.error()))}});
      // Later errors appear only in the log; the first one is kept for the caller.
      if (!first) first = st.error();
      continue;
    }
    logger.Info(c, "飞书通知已推送", {{"open_id", open_id}});
  }
  if (first) return Fail(first);
  return {};
}

// The whole list goes to the mailer in one call, so a single status covers all recipients, unlike
// the push per user above.
Status Server::notifyViaEmail(const ctx::Context& c, const std::vector<std::string>& recipients,
                              const std::string& subject, const std::string& body,
                              const std::map<std::string, std::string>& metadata) {
  if (!mailer) return Fail(NewError("邮件服务未配置"));
  if (recipients.empty()) return Fail(NewError("邮件通知 recipients 为空（需填邮箱地址）"));
  const std::string html = mailer::WrapHTMLCard(subject, body, metadata);
  const std::string to = text::FormatList(recipients);
  // A workflow run's secrets are masked in the log; the mail goes as rendered.
  const std::string shown = confine::RedactFor(c, subject);
  if (auto st = mailer->SendEmail(c, recipients, subject, html); !st) {
    logger.Warn(c, "邮件通知发送失败",
                {{"recipients", to}, {"subject", shown}, {"error", confine::RedactFor(c, ErrorText(st.error()))}});
    return st;
  }
  logger.Info(c, "邮件通知已发送", {{"recipients", to}, {"subject", shown}});
  return {};
}

// Turns the comma-separated metadata value into a list and hands it to the callback. For example "
// a, ,b " becomes a and b. A missing or blank value still reaches the callback, as an empty list,
// and the callback decides what that means.
Status feishuNotifyChannel::Send(const ctx::Context& c, std::string_view title, std::string_view body,
                                 const notify::Metadata& meta) {
  if (!send) return Fail(NewError("飞书通知回调未注入"));
  std::vector<std::string> recipients;
  if (auto it = meta.find("recipients"); it != meta.end()) {
    const std::string_view all = text::TrimUnicodeSpace(it->second);
    if (!all.empty()) {
      for (const auto& part : text::Split(all, ",")) {
        // The trimmed piece is a view, so emplace_back builds an own string that outlives the
        // split parts.
        if (auto p = text::TrimUnicodeSpace(part); !p.empty()) recipients.emplace_back(p);
      }
    }
  }
  return send(c, recipients, std::string(title), std::string(body));
}

Result<std::string> gatewayTextGeneration::GenerateText(const ctx::Context& ctx, const std::string& prompt,
                                                        const std::string& task_type) {
  if (!gw_) return Fail(NewError("llm gateway not configured"));
  return gw_->GenerateText(ctx, prompt, task_type);
}

std::string resolveDefaultDataSourceName(const config::Config& cfg, const log::Logger& logger) {
  const std::string name(text::TrimUnicodeSpace(cfg.App.DefaultDataSourceName));
  // The comparison is exact and case-sensitive after trimming. A real data source with precisely
  // this name can't be chosen as the default, because it resolves to the demonstration source.
  if (name.empty() || name == "sales_data_warehouse") {
    logger.Info("未配置 app.default_data_source_name，默认数据源取内置演示源",
                {{"default_data_source", kDemoDataSourceName}});
    return kDemoDataSourceName;
  }
  logger.Info("默认数据源由 config.yaml 指定", {{"default_data_source", name}});
  return name;
}

void registerHealthChecks(monitoring::Checker& checker, const db::Database& db,
                          std::shared_ptr<vector::VectorStore> store, std::shared_ptr<llm::Gateway> gw) {
  checker.Register("database", monitoring::CheckDatabase(db));
  checker.Register("vector", monitoring::CheckVector(std::move(store)));
  checker.Register("llm_gateway", monitoring::CheckLLMGateway(
                                      [gw = std::move(gw)](const ctx::Context& c) -> std::map<std::string, Error> {
                                        // Without a gateway the probe returns an empty map and
                                        // makes no call.
                                        if (!gw) return {};
                                        return gw->CheckHealth(c);
                                      },
                                      {"deepseek-v4-flash", "qwen", "local_rule"}));
  checker.Register("disk_space", monitoring::CheckDiskSpace("./temp"));
}

// Reads the data source twice: through the service for its general settings, and through the
// repository for the stored password.
Result<domain::DataSource> dataSourceForConnection(const ctx::Context& c, datasource::DataSourceService& svc,
                                                   const db::Database& db, const crypto::Bytes& master_key,
                                                   const std::string& id) {
  // Surrounding blanks are accepted, so " 7 " gives 7, while "abc" and "0" get the same error,
  // which quotes the id as received.
  auto n = text::ParseUint(text::TrimUnicodeSpace(id));
  if (!n || *n == 0) return Fail(ierr::NewInvalidRequestError("数据源 ID 须为正整数: " + id));
  VT_TRY(auto schema, svc.GetDataSourceByID(c, *n));
  domain::DataSource ds{.Name = schema.Name, .Type = schema.Type, .ConnectionConfig = schema.ConnectionConfig};
  // The service answers the password masked; the connector needs the stored one.
  ds.ConnectionConfig.Password.clear();
  // The password is already cleared at this point. A missing row, a configuration that isn't a
  // JSON object or one without a text password therefore leaves it empty, and the masked text
  // never reaches a connector.
  repository::dataSourceRepositoryImpl repo(db);
  VT_TRY(auto row, repo.GetByID(c, *n));
  if (row && !row->ConnectionConfig.empty()) {
    auto j = json::Parse(row->ConnectionConfig);
    if (j && j->is_object()) {
      if (auto it = j->find("password"); it != j->end() && it->is_string()) {
        // A decryption failure ends the call with its error, so no connector is built with a wrong
        // password.
        VT_TRY(ds.ConnectionConfig.Password, datasource::decryptStoredPassword(it->get<std::string>(), master_key));
      }
    }
  }
  return ds;
}

// The returned function owns its service, database handle, key and factory, so it may outlive the
// caller's scope. svc must not be null, because each call dereferences it.
DataSourceConnectionFunc newDataSourceConnection(std::shared_ptr<datasource::DataSourceService> svc,
                                                 db::Database db, crypto::Bytes master_key,
                                                 datasource::ConnectorFactory factory) {
  // Replaced before the capture, so the returned function never calls an empty factory.
  if (!factory) factory = connector::CreateConnector;
  return [svc = std::move(svc), db = std::move(db), key = std::move(master_key), factory = std::move(factory)](
             const ctx::Context& c, const std::string& id) -> Result<connector::ConnectorPtr> {
    // The id is resolved on each call and the result isn't kept in the closure.
    VT_TRY(auto ds, dataSourceForConnection(c, *svc, db, key, id));
    return factory(ds);
  };
}

namespace {

// Trimmed, and cut to 200 characters with "…".
std::string truncateNLQMsg(const std::string& s) {
  return decision::truncateStr(text::TrimUnicodeSpace(s), 200);
}

class decisionNLQAdapter final : public decision::NLQRunner {
 public:
  decisionNLQAdapter(std::shared_ptr<nlq::nlqForcedDataSourceRunner> runner, log::Logger logger)
      : runner_(std::move(runner)), logger_(std::move(logger)) {}

  // Checks question, data source and user before anything runs, then checks the answer. The caller
  // gets a result only when a result set came back and no other data source was reported.
  Result<decision::NLQResult> RunNLQ(const ctx::Context& c, const std::string& question_in,
                                     const std::string& data_source_in) override {
    const std::string question(text::TrimUnicodeSpace(question_in));
    const std::string data_source(text::TrimUnicodeSpace(data_source_in));
    if (question.empty()) return Fail(NewError("决策结构化通道：问题为空，拒绝执行"));
    if (data_source.empty()) return Fail(NewError("决策结构化通道：未指定数据源"));
    // The asker's policies apply; a fixed name never stands for a user.
    const std::string user(text::TrimUnicodeSpace(nlq::RAGUserFromContext(c)));
    if (user.empty()) return Fail(NewError("决策结构化通道：缺少用户身份"));
    auto resp = runner_->HandleQueryOnDataSource(c, question, user, data_source);
    if (!resp) return Fail(Wrap("受控 NLQ 执行失败: ", resp.error()));
    // A refusal arrives as a successful response with a flag, so it has to be turned into an error
    // here.
    if (resp->Rejected) return Fail(NewError("受控 NLQ 诚实拒答: " + truncateNLQMsg(resp->Message)));
    // Case is ignored, so "Sales" matches "sales". A response that names no data source passes
    // this check.
    if (!resp->DataSourceName.empty() && !text::EqualFold(resp->DataSourceName, data_source))
      return Fail(NewError("受控 NLQ 数据源不一致: 请求 " + data_source + "，实际 " + resp->DataSourceName));
    // A missing result set is an error, but one with zero rows is a valid answer and still carries
    // its columns.
    if (!resp->QueryResult) return Fail(NewError("受控 NLQ 无结果集: " + truncateNLQMsg(resp->Message)));
    decision::NLQResult out;
    out.SQL = std::string(text::TrimUnicodeSpace(resp->SQLQuery));
    out.Columns = resp->QueryResult->Columns;
    if (resp->QueryResult->Rows) {
      const auto& rows = *resp->QueryResult->Rows;
      // Taking the minimum keeps the end iterator inside the rows: 57 rows give 20, and 8 rows
      // give 8.
      out.Rows.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(rows.size(), 20)));
    }
    // The row count logged is the one after the cut, so it never exceeds 20.
    logger_.Debug(c, "决策结构化通道完成",
                  {{"data_source", data_source},
                   {"rows", static_cast<int64_t>(out.Rows.size())},
                   {"columns", static_cast<int64_t>(out.Columns.size())}});
    return out;
  }

 private:
  std::shared_ptr<nlq::nlqForcedDataSourceRunner> runner_;
  log::Logger logger_;
};

class decisionRetriever final : public decision::Retriever {
 public:
  explicit decisionRetriever(std::shared_ptr<nlq::RAGService> rag) : rag_(std::move(rag)) {}
  Result<nlq::RAGMultiResult> RetrieveMulti(const ctx::Context& c, const std::string& query,
                                            const std::string& data_source, int top_k) override {
    return rag_->RetrieveMulti(c, query, data_source, top_k);
  }

 private:
  std::shared_ptr<nlq::RAGService> rag_;
};

}  // namespace

// runner must not be null: it isn't tested here, and RunNLQ dereferences it.
std::shared_ptr<decision::NLQRunner> newDecisionNLQAdapter(std::shared_ptr<nlq::nlqForcedDataSourceRunner> runner,
                                                           log::Logger logger) {
  return std::make_shared<decisionNLQAdapter>(std::move(runner), std::move(logger));
}

// rag must not be null either, since RetrieveMulti calls through it directly.
std::shared_ptr<decision::Retriever> newDecisionRetriever(std::shared_ptr<nlq::RAGService> rag) {
  return std::make_shared<decisionRetriever>(std::move(rag));
}

}  // namespace vantri::ostrel::server
