// The pellory program's composition root: the platform services, the payment
// domain (accounts, ledger, settlement engine, compliance, risk, the
// simulated link network, the certificate authority and the ground access
// client), the settlement persistence, and the route table. Built once by
// NewServer and shared by every request.
//
//   auto srv = server::NewServer(cfg, logger, db);
//   if (!srv) ...;                           // "Failed to build pellory server"
//   http::Server http((*srv)->Handler(), {.port = 18084});
//   ... wait for a signal or (*srv)->ShutdownRequested() ...
//   (*srv)->Stop();                          // drains the settlement queue
//
// Handlers are member functions, one family per .cpp file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/graceful/shutdown.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/util/keyed_locks.h"
#include "platform/util/queue.h"
#include "products/pellory/hcc/overview.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/settlement/engine.h"
#include "products/pellory/sspm/link.h"
#include "products/pellory/sspm/relay.h"

namespace vantri::config {
struct Config;
}
namespace vantri::http {
class Context;
class Router;
}  // namespace vantri::http
namespace vantri::auth {
class SecurityService;
class AuthService;
class SessionManager;
class UserStateCache;
}  // namespace vantri::auth
namespace vantri::rbac {
class RBACService;
}
namespace vantri::audit {
class AuditService;
}
namespace vantri::repository {
class UserRepository;
}
namespace vantri::llm {
class Gateway;
}
namespace vantri::pellory::settlement {
class MemoryAccountStore;
class Ledger;
}  // namespace vantri::pellory::settlement
namespace vantri::pellory::hcc {
class ComplianceEngine;
class RiskEngine;
}  // namespace vantri::pellory::hcc
namespace vantri::pellory::sspm {
class Gateway;
class InboxReceiver;
struct Topology;
}  // namespace vantri::pellory::sspm
namespace vantri::pellory::security {
class CA;
}
namespace vantri::pellory::gac {
class Client;
class Payment;
}  // namespace vantri::pellory::gac
namespace vantri::pellory::message {
struct Pacs008;
}

namespace vantri::pellory::server {

class Metrics;

// Link settings of every gateway built from the package settings.
extern const sspm::LinkConfig gatewayLinkConfig;
extern const sspm::ISLConfig gatewayISLConfig;

// A generated or signed message of the message store.
struct MessageRecord {
  std::string ID;
  std::string MsgType;
  std::string Format;
  std::string Content;
  std::string Hash;
  std::string Signature;  // signed texts only
  Time CreatedAt{};
};
Json ToJson(const MessageRecord& r);

// Records the message store keeps; storing one more drops the oldest.
inline constexpr std::size_t kMessageStoreLimit = 10000;

// Room in the settlement persistence queue.
inline constexpr std::size_t kSettleQueueCapacity = 1024;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- process life cycle
  http::Router& Handler();
  // Raised once by the administrators' shutdown route.
  graceful::Receiver ShutdownRequested() const;
  // Stops settlement intake and drains the persistence queue, then the
  // inbox receiver and the audit writers; each within `limit`.
  void Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // ---- fields, set once by NewServer (gw, overview and gwReceiver are
  // replaced under netMu by the network configuration route)
  std::shared_ptr<config::Config> config;
  log::Logger logger;
  std::optional<db::Database> db;
  std::unique_ptr<http::Router> router;
  std::shared_ptr<audit::AuditService> auditService;
  std::shared_ptr<auth::AuthService> authService;
  std::shared_ptr<auth::SecurityService> securityService;
  std::shared_ptr<auth::SessionManager> sessionManager;
  std::shared_ptr<rbac::RBACService> rbacService;
  std::shared_ptr<repository::UserRepository> userRepo;
  // The users that tokens name, as stored now (auth::ResolveCaller).
  std::shared_ptr<auth::UserStateCache> userStates;
  std::shared_ptr<llm::Gateway> llmGateway;
  std::shared_ptr<settlement::MemoryAccountStore> store;
  std::shared_ptr<settlement::Ledger> ledger;
  std::unique_ptr<settlement::Engine> engine;
  std::shared_ptr<hcc::ComplianceEngine> compliance;
  std::shared_ptr<hcc::RiskEngine> risk;
  std::shared_ptr<hcc::Overview> overview;
  std::shared_ptr<sspm::Gateway> gw;
  // Takes delivered frames out of gw's inbox (the master station's side).
  std::unique_ptr<sspm::InboxReceiver> gwReceiver;
  std::shared_ptr<sspm::Topology> topo;
  std::shared_ptr<security::CA> pki;
  std::shared_ptr<gac::Client> gacClient;
  std::string hccPrivHex;
  std::shared_ptr<Metrics> metrics;

  std::mutex txMu;
  std::int64_t txCount = 0;
  std::int64_t txSettled = 0;
  std::int64_t txPending = 0;  // never changed
  std::int64_t txAmountSum = 0;

  util::BoundedQueue<settlement::Settlement> settleQueue{kSettleQueueCapacity};

  std::mutex msgMu;
  std::map<std::string, MessageRecord> messages;
  // Ids in the order first stored; the oldest go past kMessageStoreLimit.
  std::deque<std::string> messageOrder;

  std::mutex demoMu;
  std::optional<Json> demoLast;

  std::mutex netMu;
  std::map<std::string, bool> offlineAreas;

  std::unique_ptr<graceful::Shutdown> shutdown;

  // ---- settlement persistence (server.cpp)
  // The engine's hook: counts the settlement and queues it; a full queue
  // writes it at once (the hook runs outside the engine's lock).
  void onSettlement(const settlement::Settlement& s);
  // The persistence task: writes queued settlements in order until the
  // queue is closed and empty.
  void consumeSettlements();
  // The settlement and its journal lines in one transaction, then the audit
  // event, whose result says whether the write succeeded.
  void persistSettlement(const settlement::Settlement& s);
  hcc::TxStats currentTxStats();
  hcc::Snapshot refreshOverviewStats();
  // Starts the persistence task (NewServer does).
  void startPersistence();

  // ---- route table, middleware, helpers (router.cpp)
  std::unique_ptr<http::Router> setupRouter();
  void authMiddleware(http::Context& c);
  void adminMiddleware(http::Context& c);
  bool isAdminCaller(const http::Context& c) const;
  void handleShutdown(http::Context& c);

  // ---- sign-in and refresh sessions (auth_handlers.cpp)
  void handleLogin(http::Context& c);
  void handleRegister(http::Context& c);
  void handleRefresh(http::Context& c);
  void handleLogout(http::Context& c);
  void handleMe(http::Context& c);

  // ---- ledger administration (ledger_handlers.cpp)
  void handleListAccounts(http::Context& c);
  void handleCreateAccount(http::Context& c);
  void handleListSettlements(http::Context& c);
  void handleListJournal(http::Context& c);
  void handleBalanceValidate(http::Context& c);
  void handleReconciliation(http::Context& c);
  void handleAuditLogs(http::Context& c);

  // ---- messages (message_handlers.cpp)
  void handleMessageTypes(http::Context& c);
  void handleMessageGenerate(http::Context& c);
  void handleMessageParse(http::Context& c);
  void handleMessageValidate(http::Context& c);
  void handleMessageSign(http::Context& c);
  void handleMessageVerify(http::Context& c);
  void handleMessageGet(http::Context& c);
  void storeMessage(MessageRecord r);

  // ---- network (network_handlers.cpp)
  void handleNetworkTopology(http::Context& c);
  void handleNetworkLinkOffline(http::Context& c);
  void handleNetworkConfig(http::Context& c);
  std::shared_ptr<sspm::Gateway> gateway();
  std::shared_ptr<hcc::Overview> currentOverview();
  int gwPending(const std::string& area);
  bool areaOffline(const std::string& area);
  void setAreaOffline(const std::string& area, bool offline);
  // Makes g (a new gateway) the current one with a receiver on its inbox,
  // moving the cached frames and the inbox of the one it replaces; under netMu.
  void installGatewayLocked(std::shared_ptr<sspm::Gateway> g);
  // After a send or resend on `used`: when it has been replaced meanwhile,
  // the frames it cached since go to the current gateway (resent at once
  // for an area that is online there), and those delivered into its inbox
  // to the current inbox.
  void followReplacedGateway(const std::shared_ptr<sspm::Gateway>& used);

  // ---- payments (payment_handlers.cpp)
  void handleCreatePayment(http::Context& c);
  void handleListPayments(http::Context& c);
  void handleGetPayment(http::Context& c);
  void handleAckPayment(http::Context& c);
  // The payment's row (none without a database).
  Result<std::optional<PelloryPayment>> storedPayment(const ctx::Context& c, const std::string& id);
  // The rows of the payments' ids, by id (read a few hundred ids at a time).
  Result<std::map<std::string, PelloryPayment>> storedPayments(
      const ctx::Context& c, const std::vector<std::shared_ptr<gac::Payment>>& payments);
  // Writes a new payment's row (DRAFT) before it is signed: inserted, or
  // written over the row of an earlier payment of the id when the caller is
  // an administrator or that payment's creator (else 409 DUPLICATE_ENTRY).
  // False when there is no database or the write failed (logged): the
  // payment then lives in memory only.
  Result<bool> claimPaymentRow(const ctx::Context& c, const gac::Payment& p, const std::string& user, bool admin);
  // Stores the payment's state reached from `from` while `stored`: its row
  // moves only from `from` and only while it is this payment. A row that
  // moved on meanwhile refuses the step: 422 with the invalid-transition
  // text from the row's state, or 409 when the row is another payment
  // now. A failed write is logged and ends the storing (`stored` false).
  Status storePaymentStep(const ctx::Context& c, gac::Payment& p, std::string_view from, bool& stored);
  // Takes the row's state into the record held for the same payment: any
  // state with `any` (the caller holds paymentLocks for its id), else
  // only a final one over SENT.
  void cachePaymentState(const PelloryPayment& row, bool any);
  // Held for an id by its creation and its receipts, so that one process
  // changes a payment in one request at a time.
  util::KeyedLocks<std::string> paymentLocks;
  // Whether the caller holds the administrator role as stored.
  Result<bool> callerIsAdmin(const http::Context& c);
  // The payment of the id when the caller may see it (its creator or an
  // administrator); null otherwise. A copy of its row when it has one (the
  // row then in `stored`), else the record held.
  Result<std::shared_ptr<gac::Payment>> visiblePayment(const http::Context& c, const std::string& id,
                                                       std::optional<PelloryPayment>* stored = nullptr);

  // ---- tamper test and demonstration (tamper.cpp, demo.cpp)
  void handleTamperTest(http::Context& c);
  void handleDemoRun(http::Context& c);
  void handleDemoStatus(http::Context& c);

  // The audit event, ignoring a failed write.
  void audit(const ctx::Context& c, const std::string& user, const std::string& event_type,
             const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
             const Json& details, const std::string& result);

 private:
  std::thread persister_;
  // The database writes of the persistence; cancelled when Stop's deadline
  // passes with settlements still queued.
  ctx::Context persistCtx_ = ctx::Background().WithCancel();
  std::mutex persistMu_;
  std::condition_variable persistCv_;
  bool persistDone_ = false;
};

// Builds every service in order and the route table; fails only when the
// certificate authority or the ground access client cannot be made, or the
// stored settlement and journal ids cannot be read.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger,
                                          std::optional<db::Database> db);

// ---- request helpers (router.cpp)
// A QuendelError itself: its status, code and detail; anything else 500
// "INTERNAL_SERVER_ERROR" with the error's text.
void errorResponse(http::Context& c, const Error& err);
// The body decoded into T (1 MiB); a coded 400 "invalid JSON body: ..." or
// the record's own error otherwise.
Result<Json> decodeJSON(const http::Context& c);
// {"code": 0, "data": data} with the status.
void success(http::Context& c, Json data, int status = 200);
std::string currentUserID(const http::Context& c);
std::vector<std::string> currentRoles(const http::Context& c);

// ---- shared with the payment route (message_handlers.cpp)
// Minor units from an amount text: empty is 0, a text without "." or ","
// is minor units, else whole units and at most two fraction digits.
Result<std::int64_t> parseAmountCents(std::string_view s);
// The pacs.008 of a generate request (its defaults filled in).
Result<message::Pacs008> buildPacs008(const Json& req);

}  // namespace vantri::pellory::server
