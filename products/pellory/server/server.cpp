// NewServer, the settlement persistence, the transaction tally and Stop.
#include "products/pellory/server/server.h"

#include <chrono>

#include "platform/audit/service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/auth/session.h"
#include "platform/config/config.h"
#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/http/router.h"
#include "platform/llm/config.h"
#include "platform/llm/gateway.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "products/pellory/gac/client.h"
#include "products/pellory/hcc/compliance.h"
#include "products/pellory/hcc/risk.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/server/metrics.h"
#include "products/pellory/server/seed.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/ledger.h"
#include "products/pellory/sspm/gateway.h"
#include "products/pellory/sspm/receiver.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::server {

using namespace std::chrono_literals;

namespace {

// The largest number of the ids "<prefix><digits>" stored in the table; 0
// when there are none. Longer numbers sort after shorter ones.
Result<std::int64_t> lastStoredNumber(const db::Database& d, std::string_view table, std::string_view prefix) {
  // Ordering by length first makes text order agree with numeric order: STL-10 comes before STL-9
  // here, while id DESC alone would put STL-9 first. The table name is joined into the SQL text,
  // so callers must pass a fixed name; the prefix is bound as a parameter.
  const std::string sql =
      "SELECT id FROM " + std::string(table) + " WHERE id LIKE ? ORDER BY LENGTH(id) DESC, id DESC LIMIT 1";
  VT_TRY(auto rows, d.Query(ctx::Background(), sql, {std::string(prefix) + "%"}));
  if (rows.empty()) return std::int64_t{0};
  VT_TRY(auto id, db::ToText(rows[0][0]));
  // The prefix is cut off by its length, so STL-42 leaves "42" and gives 42. Text that does not
  // parse, or a number below 1, gives 0, the same as an empty table.
  auto n = text::ParseInt(std::string_view(id).substr(prefix.size()));
  return n && *n > 0 ? *n : 0;
}

}  // namespace

// The extern declarations in server.h give these constants external linkage; without them a const
// at namespace scope would be private to this source file.
const sspm::LinkConfig gatewayLinkConfig{.MinLatencyMs = 5, .MaxLatencyMs = 10, .LossRate = 0, .Offline = false};
const sspm::ISLConfig gatewayISLConfig{.MaxHops = 0, .HopLossRate = 0, .MinLatencyMs = 5, .MaxLatencyMs = 10};

Server::Server() = default;

// Destroying a joinable std::thread ends the process, so the task is joined here when Stop was not
// called, including when NewServer returns an error after starting it. Closing the queue first
// lets the task's loop end; otherwise the join would wait forever. Unlike Stop, this sets no
// deadline on the remaining writes.
Server::~Server() {
  settleQueue.Close();
  if (persister_.joinable()) persister_.join();
}

http::Router& Server::Handler() { return *router; }

// Valid only after NewServer has finished, since shutdown is created near its end.
graceful::Receiver Server::ShutdownRequested() const { return shutdown->Requested(); }

void Server::audit(const ctx::Context& c, const std::string& user, const std::string& event_type,
                   const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                   const Json& details, const std::string& result) {
  // The service exists only when NewServer was given a database, so without one every event is
  // dropped here.
  if (!auditService) return;
  (void)auditService->LogEventRef(c, user, event_type, ref_type, ref_id, step_type, details, result);
}

// Call once: assigning to persister_ while it still holds a running thread would end the process.
void Server::startPersistence() {
  persister_ = std::thread([this] {
    consumeSettlements();
    // The flag changes under the mutex that Stop waits with, so Stop cannot check it, miss the
    // notification and then sleep until its deadline.
    std::lock_guard lock(persistMu_);
    persistDone_ = true;
    persistCv_.notify_all();
  });
}

void Server::onSettlement(const settlement::Settlement& s) {
  {
    // Counts every settlement the engine reports, whatever its status, and before it is stored, so
    // the totals do not depend on the database. Two settled and one in another state give txCount
    // 3 and txSettled 2. The lock ends before the queue is touched, so a slow write never blocks
    // readers of the totals.
    std::lock_guard lock(txMu);
    ++txCount;
    txAmountSum += s.Amount;
    if (s.Status == settlement::StateSettled) ++txSettled;
  }
  // A settlement written directly can reach the database before older ones still in the queue.
  if (settleQueue.TryPush(s)) return;
  // Full (or closed at shutdown): written now, on the settling thread,
  // which the engine no longer holds its lock for.
  logger.Warn("结算落库队列已满，同步落库", {{"settlement_id", s.ID}, {"msg_id", s.MsgID}, {"status", s.Status}});
  persistSettlement(s);
}

void Server::consumeSettlements() {
  while (auto s = settleQueue.Pop()) persistSettlement(*s);
}

// Runs on the persistence task and, when the queue refuses a settlement, on the settling thread
// too, so two calls can overlap. It must therefore keep its working data local, as row and lines
// are.
void Server::persistSettlement(const settlement::Settlement& s) {
  bool written = true;
  if (db) {
    PellorySettlement row{.ID = s.ID,
                          .MsgID = s.MsgID,
                          .Status = s.Status,
                          .DebitAccountID = s.DebitAccountID,
                          .CreditAccountID = s.CreditAccountID,
                          .DebitCcy = s.DebitCcy,
                          .CreditCcy = s.CreditCcy,
                          .Amount = s.Amount,
                          .FeeAmount = s.FeeAmount,
                          .FeeAccountID = s.FeeAccountID,
                          .Reason = std::string(text::TruncateUtf8(s.Reason, 255)),
                          .ExternalRef = s.ExternalRef,
                          .DebitBalanceAfter = s.DebitBalanceAfter,
                          .CreditBalanceAfter = s.CreditBalanceAfter,
                          .FeeBalanceAfter = s.FeeBalanceAfter,
                          .IdempotentReplay = s.IdempotentReplay,
                          .CreatedAt = s.CreatedAt,
                          .UpdatedAt = s.UpdatedAt};
    std::vector<PelloryJournalEntry> lines;
    // The journal lines are collected before the transaction opens, so it covers only the inserts.
    if (ledger) {
      for (const auto& e : ledger->EntriesForTx(ctx::Background(), s.ID)) {
        lines.push_back({.ID = e.ID,
                         .TxID = e.TxID,
                         .AccountID = e.AccountID,
                         .DrCr = e.DrCr,
                         .Amount = e.Amount,
                         .Currency = e.Currency,
                         .BalanceAfter = e.BalanceAfter,
                         .Reference = std::string(text::TruncateUtf8(e.Reference, 128)),
                         .CreatedAt = e.CreatedAt});
      }
    }
    // A settlement is written once, under a number after every stored one:
    // a row already there is never written over.
    auto st = db->Transaction(persistCtx_, [&](db::Tx& tx) -> Status {
      VT_CHECK(db::Insert(persistCtx_, tx, row));
      for (auto& line : lines) VT_CHECK(db::Insert(persistCtx_, tx, line));
      return {};
    });
    if (!st) {
      written = false;
      logger.Warn("结算落库失败", {{"settlement_id", s.ID}, {"error", ErrorText(st.error())}});
    }
  }
  // Uses a fresh context rather than persistCtx_, so a write that failed because of Stop's
  // cancellation can still be audited as a failure.
  audit(ctx::Background(), "system", "pellory.settlement.settled", "pellory_settlement", s.MsgID, "SETTLE_INTERNAL",
        Json{{"settlement_id", s.ID},
             {"amount_cents", s.Amount},
             {"ccy", s.DebitCcy},
             {"status", s.Status},
             {"debit_acct", s.DebitAccountID},
             {"credit_acct", s.CreditAccountID}},
        written ? "success" : "failure");
}

hcc::TxStats Server::currentTxStats() {
  // One lock covers all four values, so the snapshot never pairs a new count with an old amount.
  std::lock_guard lock(txMu);
  return {.TxCount = txCount, .TxAmount = txAmountSum, .SettledCount = txSettled, .PendingCount = txPending};
}

hcc::Snapshot Server::refreshOverviewStats() {
  auto ov = currentOverview();
  // The local shared pointer keeps this overview alive even if the network configuration route
  // installs another one meanwhile.
  if (!ov) return {};
  // The probes wait out the link latencies outside netMu.
  ov->SetTxStats(currentTxStats());
  return ov->Snapshot();
}

void Server::Stop(std::chrono::milliseconds limit) {
  // One deadline is shared by the steps below, so time spent draining settlements is taken from
  // what the audit writers get.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Intake stops: a settlement made from now on is written synchronously.
  settleQueue.Close();
  // False once the task has been joined, so a second call to Stop skips the wait.
  if (persister_.joinable()) {
    std::unique_lock lock(persistMu_);
    // The predicate is tested before sleeping, so a task that finished earlier causes no wait. A
    // false result means the deadline passed with the task still running.
    if (!persistCv_.wait_until(lock, deadline, [&] { return persistDone_; })) {
      // Past the deadline the writes still queued fail at once: each is
      // logged and audited as a failure, none is dropped unseen.
      logger.Warn("结算落库队列未在停止时限内写完，剩余结算记为落库失败");
      persistCtx_.Cancel();
    }
    // The task needs this mutex to set persistDone_ before it exits; joining while holding it
    // would deadlock.
    lock.unlock();
    persister_.join();
  }
  {
    // The configuration route replaces the receiver under the same mutex, so the one stopped here
    // is the current one.
    std::lock_guard lock(netMu);
    if (gwReceiver) gwReceiver->Stop();
  }
  if (auto writers = std::dynamic_pointer_cast<audit::auditService>(auditService)) {
    // With a limit of 5 s, 3 s already used leaves 2 s, while 4.8 s used still leaves the 1 s
    // minimum. Stop can therefore run past its limit.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s));
    if (auto st = writers->Stop(ctx::Background().WithTimeout(left)); !st)
      logger.Warn("audit writers stopped before the queue was empty", {{"error", ErrorText(st.error())}});
  }
}

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger,
                                          std::optional<db::Database> database) {
  // Checked first because cfg is dereferenced below even without a database.
  if (!cfg) return Fail(NewError("config is nil"));
  auto s = std::make_unique<Server>();
  s->config = cfg;
  s->logger = logger;
  s->db = database;
  s->metrics = NewMetrics();

  // Without a database the user, session, role and audit services all stay null, so code using
  // them must allow for that. The audit service is made first because the role and sign-in
  // services take it.
  if (database) {
    s->auditService =
        audit::NewAuditServiceForProduct(*database, logger, 4, "pellory", "");
    auto users = repository::NewUserRepository(*database);
    auto roles = repository::NewRoleRepository(*database);
    auto user_roles = repository::NewUserRoleRepository(*database);
    auto role_permissions = repository::NewRolePermissionRepository(*database);
    auto rls_policies = repository::NewRowLevelSecurityPolicyRepository(*database);
    auto role_rls_policies = repository::NewRoleRLSPolicyRepository(*database);
    auto settings = repository::NewSettingRepository(*database);
    s->userRepo = users;
    s->userStates = auth::NewUserStateCache(users, *database);
    s->securityService = auth::NewSecurityService(
        auth::FromPlatform(users), auth::FromPlatform(roles), auth::FromPlatform(user_roles),
        auth::FromPlatform(role_permissions), auth::FromPlatform(rls_policies), auth::FromPlatform(role_rls_policies),
        auth::FromPlatform(settings), cfg, logger);
    // A failure here ends construction, unlike a failed demonstration seed further down.
    if (auto bound = auth::BindInstance(ctx::Background(), *database, *s->securityService, *s->userStates); !bound)
      return Fail(Wrap("database instance: ", bound.error()));
    s->rbacService = rbac::NewRBACService(users, roles, role_permissions, user_roles, logger, rls_policies,
                                          role_rls_policies, s->auditService);
    s->authService =
        auth::NewAuthService(logger, s->securityService, users, auth::RoleLookupOf(s->rbacService), s->auditService);
    s->sessionManager = auth::NewSessionManager(*database);
  }

  llm::GatewayOptions llm_options;
  llm_options.Logger = logger;
  llm_options.DefaultMaxTokens = cfg->LLM.MaxTokens;
  llm_options.MasterKey = crypto::DeriveMasterKey(cfg->Security.SecretKey);
  s->llmGateway = llm::NewGatewayFromConfig(*cfg, std::move(llm_options));

  s->store = settlement::NewMemoryAccountStore();
  s->ledger = settlement::NewLedger(s->store);
  // The hook may keep this raw pointer because the Server lives on the heap and cannot be copied:
  // moving the unique_ptr to the caller does not change its address, and the Server owns the
  // engine that holds the hook.
  Server* self = s.get();
  s->engine = settlement::NewEngine(s->store, s->ledger, "QX-FEE-INC",
                                    {settlement::WithSettlementHook([self](const settlement::Settlement& st) {
                                      self->onSettlement(st);
                                    })});
  // Both numbers must be set before the engine settles anything. With STL-41 as the highest stored
  // id, 41 is passed on; an empty table passes 0.
  if (database) {
    // A restart on the same database numbers after the stored rows, which
    // the persistence would otherwise overwrite.
    auto last_settlement = lastStoredNumber(*database, PellorySettlement::TableName(), "STL-");
    if (!last_settlement) return Fail(Wrap("初始化结算编号失败: ", last_settlement.error()));
    auto last_line = lastStoredNumber(*database, PelloryJournalEntry::TableName(), "JE-");
    if (!last_line) return Fail(Wrap("初始化结算编号失败: ", last_line.error()));
    s->engine->ContinueAfter(*last_settlement);
    s->ledger->ContinueAfter(*last_line);
  }
  // From here on an error return also has to end the thread, which the destructor of s does.
  s->startPersistence();

  s->compliance = hcc::NewComplianceEngine();
  if (s->llmGateway) {
    // The weak pointer keeps the adapter from extending the gateway's life: once the gateway is
    // gone the call returns an error instead of using a dead object. Each generation is limited to
    // 15 seconds.
    std::weak_ptr<llm::Gateway> llm_gw = s->llmGateway;
    s->compliance->SetLLMAdapter([llm_gw](const std::string& prompt) -> Result<std::string> {
      auto g = llm_gw.lock();
      if (!g) return Fail(NewError("LLM 网关不可用"));
      return g->GenerateText(ctx::Background().WithTimeout(15s), prompt, "pellory_compliance");
    });
  }
  s->risk = hcc::NewRiskEngine();
  s->risk->SetCompliance(s->compliance);

  s->topo = sspm::NewDemoTopology();
  {
    // No request runs yet, but installGatewayLocked requires its caller to hold netMu.
    std::lock_guard lock(s->netMu);
    s->installGatewayLocked(sspm::NewGateway(s->topo, gatewayLinkConfig, gatewayISLConfig));
  }

  auto pki = security::DefaultPKI();
  if (!pki) return Fail(Wrap("初始化 PKI 失败: ", pki.error()));
  s->pki = *pki;
  auto client = gac::NewClient("GAC-CN-BJ", "CN", s->pki);
  if (!client) return Fail(Wrap("初始化 GAC 客户端失败: ", client.error()));
  s->gacClient = *client;
  // Both key halves come from the same certificate, so hccPrivHex matches the recipient key given
  // to the client. Without the certificate hccPrivHex stays empty and the server still starts.
  if (auto hcc_cert = s->pki->IssuedCert("HCC-01")) {
    s->gacClient->SetEncrRecipient(text::TrimUnicodeSpace(hcc_cert->Cert->PubKeyHex));
    s->hccPrivHex = hcc_cert->PrivHex;
  } else {
    logger.Warn("HCC-01 证书缺失，支付链路未启用端到端加密（仅签名）");
  }

  // Runs after the store and the authority exist, since it fills the one and reads the other. An
  // error is only logged, so the server may start with part of the demonstration accounts.
  auto seeded = DemoSeed(ctx::Background(), database, logger, *s->store, s->pki.get());
  if (!seeded) {
    logger.Warn("Pellory demo seed 失败（服务继续启动）", {{"error", ErrorText(seeded.error())}});
  } else {
    logger.Info("Pellory demo data ready", {{"accounts", seeded->Accounts},
                                            {"certs", seeded->Certs},
                                            {"sats", seeded->TopologySats},
                                            {"stations", seeded->TopologyStations},
                                            {"sanction_entries", seeded->SanctionEntries},
                                            {"credit_limits", seeded->CreditLimits}});
  }

  s->shutdown = std::make_unique<graceful::Shutdown>();
  // Built last, once the services its handlers use are in place.
  s->router = s->setupRouter();
  return s;
}

}  // namespace vantri::pellory::server
