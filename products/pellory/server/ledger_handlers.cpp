// Ledger administration: accounts, persisted settlements, the journal, the
// balance check, reconciliation and the audit trail.
#include <algorithm>

#include "platform/audit/audit_service.h"
#include "platform/db/crud.h"
#include "platform/domain/audit.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/pellory/hcc/recon.h"
#include "products/pellory/message/message.h"
#include "products/pellory/server/request.h"
#include "products/pellory/server/server.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/ledger.h"

namespace vantri::pellory::server {

namespace {

Json accountView(const settlement::Account& a) {
  return Json{{"id", a.ID},
              {"owner", a.Owner},
              {"type", a.Type},
              {"currency", a.Currency},
              {"balance", message::AmountStr(a.Balance)},
              {"frozen", a.Frozen},
              {"status", a.Status},
              {"created_at", text::FormatRFC3339(a.CreatedAt)}};
}

// absent or empty: fallback; else an integer in [lo, hi], otherwise fallback.
int queryInt(const http::Context& c, std::string_view key, int fallback, int lo, int hi) {
  // Backs the limit and offset parameters, where a bad value falls back in silence rather than
  // ending in an error reply.
  const std::string v = c.Query(key);
  if (v.empty()) return fallback;
  auto n = text::ParseInt(v);
  // Values outside the range are not clamped: for a limit with fallback 100 and range 1 to 1000,
  // "5000" gives 100, not 1000, and "abc" gives 100 as well.
  if (!n || *n < lo || *n > hi) return fallback;
  // The range check has already passed, so the narrowing to int cannot change the value.
  return static_cast<int>(*n);
}

}  // namespace

void Server::handleListAccounts(http::Context& c) {
  auto accounts = store->ListAccounts(c);
  if (!accounts) return errorResponse(c, internalError("查询账户失败", accounts.error()));
  // Sorting by ID makes the reply independent of the order in which the store returns its
  // accounts.
  std::sort(accounts->begin(), accounts->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  Json out = Json::array();
  for (const auto& a : *accounts) out.push_back(accountView(a));
  success(c, std::move(out));
}

// Opens the account in the store first, then copies it to the database if there is one, and audits
// it last. A refusal at any check returns before the store is touched.
void Server::handleCreateAccount(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string id(text::TrimUnicodeSpace(r.Text("id")));
  const std::string owner(text::TrimUnicodeSpace(r.Text("owner")));
  std::string type = text::ToUpper(text::TrimUnicodeSpace(r.Text("type")));
  const std::string currency = text::ToUpper(text::TrimUnicodeSpace(r.Text("currency")));
  const std::string balance_text = r.Text("balance");
  // One check covers all the reads above; none of the values goes further than trimming and
  // upper-casing before it.
  if (r.Err()) return errorResponse(c, r.Err());
  // Both forms of an amount are taken: "150" is a count of cents and "1.50" a decimal, and each
  // opens with 150 cents. A blank balance opens with 0.
  auto balance = parseAmountCents(balance_text);
  if (!balance) return errorResponse(c, ierr::NewInvalidRequestError("balance 非法: " + ErrorText(balance.error())));
  // Only the type has a default here; owner and currency go to the store as sent, apart from
  // trimming and the currency's upper case.
  if (type.empty()) type = std::string(settlement::AccountInternal);
  settlement::Account a{.ID = id,
                        .Owner = owner,
                        .Type = type,
                        .Currency = currency,
                        .Balance = *balance,
                        .Frozen = false,
                        .Status = std::string(settlement::AccountActive),
                        .CreatedAt = text::Now()};
  // The store has to accept the account before the row and the audit event are written, so a
  // refused account leaves neither behind.
  if (auto st = store->OpenAccount(c, &a); !st)
    return errorResponse(c, codedError("DUPLICATE_ENTRY", 409, ErrorText(st.error())));
  // The database is optional. Its row copies the account the store accepted, with ID and owner cut
  // to 64 and 255; a failed insert is logged as a warning and the reply is still 201, as the store
  // already holds the account.
  if (db) {
    PelloryAccount row{.ID = std::string(text::TruncateUtf8(a.ID, 64)),
                       .Owner = std::string(text::TruncateUtf8(a.Owner, 255)),
                       .Type = a.Type,
                       .Currency = a.Currency,
                       .Balance = a.Balance,
                       .Frozen = a.Frozen,
                       .Status = a.Status,
                       .CreatedAt = a.CreatedAt};
    if (auto st = db::Insert(c, *db, row); !st)
      logger.Warn(c, "开户落库失败", {{"account_id", a.ID}, {"error", ErrorText(st.error())}});
  }
  // The event carries the balance as a number of cents, while the reply shows it as the text made
  // by accountView.
  audit(c, currentUserID(c), "pellory.account.open", "pellory_account", a.ID, "ACCOUNT_OPEN",
        Json{{"owner", a.Owner}, {"currency", a.Currency}, {"balance_cents", a.Balance}}, "success");
  success(c, accountView(a), 201);
}

void Server::handleListSettlements(http::Context& c) {
  const int limit = queryInt(c, "limit", 100, 1, 1000);
  // Without a database the reply is an empty list with success, not an error.
  if (!db) return success(c, Json::array());
  // The newest rows come first, so the limit cuts off the oldest ones.
  auto rows = db::Find<PellorySettlement>(c, *db, "", {}, {.order_by = "created_at DESC", .limit = limit});
  if (!rows) return errorResponse(c, internalError("查询结算记录失败", rows.error()));
  Json out = Json::array();
  for (const auto& row : *rows) out.push_back(ToJson(row));
  success(c, std::move(out));
}

void Server::handleListJournal(http::Context& c) {
  // Starting from an array makes an empty journal answer [] instead of null.
  Json out = Json::array();
  for (const auto& e : ledger->AllEntries(c)) out.push_back(settlement::ToJson(e));
  success(c, std::move(out));
}

void Server::handleBalanceValidate(http::Context& c) {
  auto check = ledger->ValidateBalance(c);
  success(c, Json{{"balanced", check.Balanced}, {"nonzero", listOrNull(check.NonZeroAccounts)}});
}

void Server::handleReconciliation(http::Context& c) {
  // Reconcile compares the ledger with the account store through plain pointers; the server keeps
  // owning both.
  auto report = hcc::Reconcile(c, ledger.get(), store.get());
  if (!report) return errorResponse(c, internalError("对账失败", report.error()));
  // A report without accounts answers null here, not []; the array is made only once there is a
  // row to put in it.
  Json accounts = nullptr;
  if (!report->Accounts.empty()) {
    accounts = Json::array();
    for (const auto& a : report->Accounts) accounts.push_back(hcc::ToJson(a));
  }
  success(c, Json{{"balanced", report->Balanced},
                  {"total_debit", message::AmountStr(report->TotalDebit)},
                  {"total_credit", message::AmountStr(report->TotalCredit)},
                  {"matched_count", report->MatchedCount},
                  {"mismatch_count", report->MismatchCount},
                  {"diff_list", listOrNull(report->DiffList)},
                  {"accounts", std::move(accounts)},
                  {"text", hcc::String(&*report)}});
}

void Server::handleAuditLogs(http::Context& c) {
  const int limit = queryInt(c, "limit", 100, 1, 1000);
  const int offset = queryInt(c, "offset", 0, 0, std::numeric_limits<int>::max());
  std::vector<std::string> types;
  // Without an event_type the filter list stays empty; with one it holds that single type, taken
  // untrimmed.
  if (std::string t = c.Query("event_type"); !t.empty()) types.push_back(std::move(t));
  if (!auditService) return success(c, Json::array());
  auto logs = auditService->GetAuditLogs(c, {}, types, std::nullopt, std::nullopt, limit, offset);
  if (!logs) return errorResponse(c, internalError("查询审计事件失败", logs.error()));
  Json out = Json::array();
  for (const auto& e : *logs) out.push_back(domain::ToJson(e));
  success(c, std::move(out));
}

}  // namespace vantri::pellory::server
