// Payments of the server's ground access client: create (record, sign, send
// to the master station over the link), list, read, register the receipt.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/rbac/rbac.h"
#include "products/pellory/gac/client.h"
#include "products/pellory/message/validate.h"
#include "products/pellory/server/request.h"
#include "products/pellory/server/server.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/sspm/errors.h"
#include "products/pellory/sspm/gateway.h"

namespace vantri::pellory::server {

namespace {

using std::chrono_literals::operator""s;

// The size of the payments table's id and msg_id columns, in characters.
constexpr std::size_t kPaymentIDLimit = 128;

// A change of a stored payment moves its row only from the state the change
// leaves, and only while the row is that payment (its creation time): of
// two instances changing one payment at once, one changes it and the other
// finds the row moved on.
constexpr const char* kChangePaymentRow =
    "UPDATE payments SET status = ?, reason = ?, signature_hex = ?, hash_hex = ?, updated_at = ? "
    "WHERE id = ? AND status = ? AND created_at = ?";
// A new payment under an id in use: the row of the earlier one is written
// over by an administrator, or by its creator (never one without a creator).
constexpr const char* kReplacePaymentRow =
    "UPDATE payments SET msg_id = ?, status = ?, pacs_json = ?, signature_hex = ?, hash_hex = ?, reason = ?, "
    "created_at = ?, updated_at = ?, created_by = ? WHERE id = ?";
constexpr const char* kReplaceOwnPaymentRow =
    "UPDATE payments SET msg_id = ?, status = ?, pacs_json = ?, signature_hex = ?, hash_hex = ?, reason = ?, "
    "created_at = ?, updated_at = ?, created_by = ? WHERE id = ? AND created_by = ? AND created_by <> ''";

// Ids read per statement when a list follows the rows.
constexpr std::size_t kRowsPerRead = 500;

bool finalStatus(std::string_view s) { return s == gac::PayAcked || s == gac::PayRejected; }

PelloryPayment rowOf(const gac::Payment& p) {
  // Ids are never cut: creation refuses one longer than the column.
  return PelloryPayment{.ID = p.ID,
                        .MsgID = p.Pacs ? p.Pacs->MsgID : std::string(),
                        .Status = p.Status,
                        .PacsJSON = p.Pacs ? json::Write(message::ToJson(*p.Pacs)) : std::string(),
                        .SignatureHex = p.SignatureHex,
                        .HashHex = p.HashHex,
                        .Reason = std::string(text::TruncateUtf8(p.Reason, 255)),
                        .CreatedAt = p.CreatedAt,
                        .UpdatedAt = p.UpdatedAt,
                        .CreatedBy = p.CreatedBy};
}

std::size_t codePoints(std::string_view s) {
  auto lead = [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; };
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), lead));
}

Json paymentView(const gac::Payment& p, const std::string& link_result) {
  Json out{{"id", p.ID},
           {"status", p.Status},
           {"msg_id", p.Pacs ? p.Pacs->MsgID : std::string()},
           {"pacs", p.Pacs ? message::ToJson(*p.Pacs) : Json(nullptr)},
           {"signature_hex", p.SignatureHex},
           {"hash_hex", p.HashHex},
           {"reason", p.Reason}};
  if (!link_result.empty()) out["link_result"] = link_result;
  out["created_at"] = text::FormatRFC3339(p.CreatedAt);
  out["updated_at"] = text::FormatRFC3339(p.UpdatedAt);
  return out;
}

// The payment as its row holds it (a record the client no longer keeps).
Result<std::shared_ptr<gac::Payment>> paymentOfRow(const PelloryPayment& row) {
  auto doc = json::Parse(row.PacsJSON);
  if (!doc) return Fail(doc.error());
  auto pacs = std::make_shared<message::Pacs008>();
  VT_CHECK(message::FromJson(*doc, *pacs));
  auto p = std::make_shared<gac::Payment>();
  p->ID = row.ID;
  p->Status = row.Status;
  p->Pacs = std::move(pacs);
  p->SignatureHex = row.SignatureHex;
  p->HashHex = row.HashHex;
  p->Reason = row.Reason;
  p->CreatedBy = row.CreatedBy;
  p->CreatedAt = row.CreatedAt;
  p->UpdatedAt = row.UpdatedAt;
  return p;
}

}  // namespace

// The one administrator check of the routes (adminMiddleware's).
Result<bool> Server::callerIsAdmin(const http::Context& c) { return isAdminCaller(c); }

Result<std::optional<PelloryPayment>> Server::storedPayment(const ctx::Context& c, const std::string& id) {
  if (!db) return std::optional<PelloryPayment>();
  auto found = db::First<PelloryPayment>(c, *db, "id = ?", {id});
  if (!found) return Fail(internalError("查询支付失败", found.error()));
  return std::move(*found);
}

void Server::cachePaymentState(const PelloryPayment& row, bool any) {
  if (!gacClient) return;
  auto held = gacClient->GetPending(row.ID);
  if (!held) return;
  auto lock = held->Lock();
  if (held->CreatedAt != row.CreatedAt || held->Status == row.Status) return;
  // Without the payment's lock of this process only a final state is
  // taken, and only over SENT: a creation under way here never sees its
  // payment move back.
  if (!any && !(held->Status == gac::PaySent && finalStatus(row.Status))) return;
  held->Status = row.Status;
  held->Reason = row.Reason;
  held->SignatureHex = row.SignatureHex;
  held->HashHex = row.HashHex;
  held->UpdatedAt = row.UpdatedAt;
}

Result<std::shared_ptr<gac::Payment>> Server::visiblePayment(const http::Context& c, const std::string& id,
                                                             std::optional<PelloryPayment>* stored) {
  // The payment as its row holds it; the record held only while it has no
  // row (its row could not be written, or there is no database).
  VT_TRY(auto row, storedPayment(c, id));
  std::shared_ptr<gac::Payment> p;
  std::string owner;
  if (row) {
    auto rebuilt = paymentOfRow(*row);
    if (!rebuilt) return Fail(internalError("读取支付记录失败: " + id, rebuilt.error()));
    p = std::move(*rebuilt);
    owner = row->CreatedBy;
    cachePaymentState(*row, false);
  } else {
    p = gacClient->GetPending(id);
    if (!p) return p;
    auto lock = p->Lock();
    owner = p->CreatedBy;
  }
  if (owner != currentUserID(c)) {
    VT_TRY(bool admin, callerIsAdmin(c));
    if (!admin) return std::shared_ptr<gac::Payment>{};
  }
  if (stored) *stored = std::move(row);
  return p;
}

Result<bool> Server::claimPaymentRow(const ctx::Context& c, const gac::Payment& live, const std::string& user,
                                     bool admin) {
  if (!db) return false;
  auto p = live.Snapshot();
  PelloryPayment row = rowOf(*p);
  // Each step is one statement: two writers of one id never both insert,
  // and the owner test is made by the write itself.
  const ctx::Context w = c.WithoutCancel();
  Result<db::ExecResult> updated = Fail(NewError("not run"));
  if (auto st = db::InsertOrIgnore(w, *db, row); st) {
    db::Args args{row.MsgID, row.Status,    row.PacsJSON,  row.SignatureHex, row.HashHex,
                  row.Reason, row.CreatedAt, row.UpdatedAt, row.CreatedBy,    row.ID};
    if (!admin) args.emplace_back(user);
    updated = db->Exec(w, admin ? kReplacePaymentRow : kReplaceOwnPaymentRow, args);
  } else {
    updated = Fail(st.error());
  }
  if (!updated) {
    logger.Warn(c, "支付落库失败", {{"payment_id", row.ID}, {"error", ErrorText(updated.error())}});
    return false;
  }
  if (updated->rows_affected == 0)
    return Fail(ierr::New(ierr::ErrDuplicateEntry, "支付已存在: " + row.ID));
  return true;
}

Status Server::storePaymentStep(const ctx::Context& c, gac::Payment& live, std::string_view from, bool& stored) {
  if (!db || !stored) return {};
  auto p = live.Snapshot();
  PelloryPayment row = rowOf(*p);
  const ctx::Context w = c.WithoutCancel();
  auto changed = db->Exec(w, kChangePaymentRow,
                          {row.Status, row.Reason, row.SignatureHex, row.HashHex, row.UpdatedAt, row.ID,
                           std::string(from), row.CreatedAt});
  if (!changed) {
    // Kept in memory as before; its row stays at the last state written.
    logger.Warn(c, "支付落库失败", {{"payment_id", row.ID}, {"error", ErrorText(changed.error())}});
    stored = false;
    return {};
  }
  if (changed->rows_affected > 0) return {};
  // Moved on elsewhere: the row decides.
  auto now = storedPayment(w, row.ID);
  if (!now) return Fail(now.error());
  if (!*now || (*now)->CreatedAt != row.CreatedAt) {
    if (gacClient) gacClient->Drop(&live);
    return Fail(ierr::New(ierr::ErrDuplicateEntry, "支付已存在: " + row.ID));
  }
  cachePaymentState(**now, true);
  return Fail(ierr::New(ierr::ErrValidation,
                        gac::ErrInvalidTransition->Error() + ": " + (*now)->Status + " → " + row.Status));
}

void Server::handleCreatePayment(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto built = buildPacs008(*body);
  if (!built) return errorResponse(c, built.error());
  if (codePoints(built->MsgID) > kPaymentIDLimit)
    return errorResponse(c, ierr::NewInvalidRequestError("msg_id 过长（最多 128 个字符）"));
  auto pacs = std::make_shared<const message::Pacs008>(std::move(*built));
  if (auto problems = message::ValidatePacs008(pacs.get()); !problems.empty())
    return errorResponse(c, ierr::New(ierr::ErrValidation, "报文校验不通过: " + joinTexts(problems, "; ")));
  // A MsgID in use names one payment: only its creator or an administrator
  // replaces it.
  auto admin = callerIsAdmin(c);
  if (!admin) return errorResponse(c, admin.error());
  const auto held = paymentLocks.Lock(pacs->MsgID);
  // Refused before anything is held: a row of another user's payment (or
  // of one without a creator) not held here. The write of the row tests
  // the same again.
  if (db && !*admin && !gacClient->GetPending(pacs->MsgID)) {
    auto row = storedPayment(c, pacs->MsgID);
    if (!row) return errorResponse(c, row.error());
    if (*row && ((*row)->CreatedBy.empty() || (*row)->CreatedBy != currentUserID(c)))
      return errorResponse(c, ierr::New(ierr::ErrDuplicateEntry, "支付已存在: " + pacs->MsgID));
  }
  auto payment = gacClient->CreatePayment(pacs, currentUserID(c), *admin);
  if (!payment && Is(payment.error(), gac::ErrPendingFull) && db) {
    // Payments finished on other instances are finished here too once their
    // rows are read: they make room as well.
    auto rows = storedPayments(c, gacClient->ListPending());
    if (!rows) return errorResponse(c, rows.error());
    for (const auto& [id, row] : *rows) cachePaymentState(row, false);
    payment = gacClient->CreatePayment(pacs, currentUserID(c), *admin);
  }
  if (!payment && Is(payment.error(), gac::ErrPaymentTaken))
    return errorResponse(c, ierr::New(ierr::ErrDuplicateEntry, "支付已存在: " + pacs->MsgID));
  // Every payment held is unfinished: none is dropped for a new one.
  if (!payment && Is(payment.error(), gac::ErrPendingFull))
    return errorResponse(c, ierr::New(ierr::ErrServiceUnavailable, "未完成支付已达上限，请待回执后重试"));
  if (!payment) return errorResponse(c, ierr::New(ierr::ErrValidation, ErrorText(payment.error())));
  // The row is taken before the message leaves, so that a row of another
  // user's payment (whichever instance wrote it) is never written over.
  auto claimed = claimPaymentRow(c, **payment, currentUserID(c), *admin);
  if (!claimed) {
    gacClient->Drop(payment->get());
    return errorResponse(c, claimed.error());
  }
  bool stored = *claimed;
  if (auto st = gacClient->SignPayment(payment->get()); !st)
    return errorResponse(c, ierr::New(ierr::ErrSecurityService, ErrorText(st.error())));
  if (auto st = storePaymentStep(c, **payment, gac::PayDraft, stored); !st) return errorResponse(c, st.error());

  std::string link_result;
  {
    const ctx::Context send_ctx = c.Ctx().WithTimeout(15s);
    auto g = gateway();
    Status sent = gacClient->SendToHCC(send_ctx, g.get(), payment->get(), "PRIMARY");
    followReplacedGateway(g);
    if (sent)
      link_result = "已送达 HCC 地面站（PRIMARY）";
    else if (Is(sent.error(), sspm::ErrLinkDown))
      link_result = "链路离线：帧已缓存，链路恢复后自动补发";
    else
      link_result = "链路发送失败: " + ErrorText(sent.error());
  }
  if ((*payment)->Snapshot()->Status == gac::PaySent)
    if (auto st = storePaymentStep(c, **payment, gac::PaySigned, stored); !st) return errorResponse(c, st.error());
  auto snap = (*payment)->Snapshot();
  // Recorded also when the caller left during the send.
  audit(c.Ctx().WithoutCancel(), currentUserID(c), "pellory.payment.create", "pellory_payment", snap->ID,
        "PAYMENT_CREATE",
        Json{{"status", snap->Status},
             {"amount_cents", pacs->Amount},
             {"ccy", pacs->Ccy},
             {"debit_acct", pacs->DbtrAcct},
             {"credit_acct", pacs->CdtrAcct},
             {"link_result", link_result}},
        "success");
  success(c, paymentView(*snap, link_result), 201);
}

Result<std::map<std::string, PelloryPayment>> Server::storedPayments(
    const ctx::Context& c, const std::vector<std::shared_ptr<gac::Payment>>& payments) {
  std::map<std::string, PelloryPayment> rows;
  if (!db) return rows;
  for (std::size_t at = 0; at < payments.size(); at += kRowsPerRead) {
    db::List ids;
    for (std::size_t i = at; i < std::min(payments.size(), at + kRowsPerRead); ++i) {
      auto lock = payments[i]->Lock();
      ids.emplace_back(payments[i]->ID);
    }
    auto found = db::Find<PelloryPayment>(c, *db, "id IN ?", {std::move(ids)});
    if (!found) return Fail(internalError("查询支付失败", found.error()));
    for (auto& r : *found) rows.emplace(r.ID, std::move(r));
  }
  return rows;
}

// The caller's own payments; an administrator's list holds everyone's.
// With a database the list follows the rows, as reads do: every stored
// payment, whichever instance made it, as its row holds it, and the ones
// held here without a row (their row could not be written). The newest
// gac::maxPending, the most that memory ever listed.
void Server::handleListPayments(http::Context& c) {
  auto admin = callerIsAdmin(c);
  if (!admin) return errorResponse(c, admin.error());
  const std::string me = currentUserID(c);
  std::vector<std::shared_ptr<const gac::Payment>> list;
  std::set<std::string> stored;
  if (db) {
    std::string where;
    db::Args args;
    if (!*admin) {
      where = "created_by = ?";
      args.emplace_back(me);
    }
    auto rows = db::Find<PelloryPayment>(c, *db, where, args,
                                         {.order_by = "created_at DESC, id", .limit = int64_t{gac::maxPending}});
    if (!rows) return errorResponse(c, internalError("查询支付失败", rows.error()));
    for (const auto& row : *rows) {
      auto rebuilt = paymentOfRow(row);
      if (!rebuilt) return errorResponse(c, internalError("读取支付记录失败: " + row.ID, rebuilt.error()));
      cachePaymentState(row, false);
      stored.insert(row.ID);
      list.push_back(std::move(*rebuilt));
    }
  }
  std::vector<std::shared_ptr<gac::Payment>> held;
  for (auto& p : gacClient->ListPending()) {
    auto snap = p->Snapshot();
    if (!stored.contains(snap->ID) && (*admin || snap->CreatedBy == me)) held.push_back(std::move(snap));
  }
  // A row of one of them (written since, or past the newest listed) answers
  // for it.
  auto rows = storedPayments(c, held);
  if (!rows) return errorResponse(c, rows.error());
  for (auto& p : held) {
    if (auto it = rows->find(p->ID); it != rows->end()) {
      if (!*admin && it->second.CreatedBy != me) continue;
      auto rebuilt = paymentOfRow(it->second);
      if (!rebuilt) return errorResponse(c, internalError("读取支付记录失败: " + p->ID, rebuilt.error()));
      p = std::move(*rebuilt);
    }
    list.push_back(std::move(p));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->CreatedAt > b->CreatedAt; });
  if (list.size() > gac::maxPending) list.resize(gac::maxPending);
  Json out = Json::array();
  for (const auto& p : list) out.push_back(paymentView(*p, ""));
  success(c, std::move(out));
}

void Server::handleGetPayment(http::Context& c) {
  const std::string id = c.Param("id");
  auto p = visiblePayment(c, id);
  if (!p) return errorResponse(c, p.error());
  if (!*p) return errorResponse(c, ierr::New(ierr::ErrNotFound, "支付不存在: " + id));
  success(c, paymentView(*(*p)->Snapshot(), ""));
}

void Server::handleAckPayment(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string raw = r.Text("status");
  if (r.Err()) return errorResponse(c, r.Err());
  const std::string id = c.Param("id");
  const auto held = paymentLocks.Lock(id);
  std::optional<PelloryPayment> row;
  auto found = visiblePayment(c, id, &row);
  if (!found) return errorResponse(c, found.error());
  if (!*found) return errorResponse(c, ierr::New(ierr::ErrNotFound, "支付不存在: " + id));
  std::shared_ptr<gac::Payment> p = std::move(*found);
  const std::string status = text::ToUpper(text::TrimUnicodeSpace(raw));
  if (status != "ACCP" && status != "RJCT")
    return errorResponse(c, ierr::NewInvalidRequestError("status 须为 ACCP 或 RJCT"));
  // A stored payment: the receipt moves its row from the state it holds,
  // or finds it moved on and decides again on what it holds then.
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    if (auto st = gacClient->MarkAcked(p.get(), status); !st)
      return errorResponse(c, ierr::New(ierr::ErrValidation, ErrorText(st.error())));
    if (!row) break;  // held only: memory is all there is
    auto snap = p->Snapshot();
    PelloryPayment next = rowOf(*snap);
    auto changed = db->Exec(c.Ctx().WithoutCancel(), kChangePaymentRow,
                            {next.Status, next.Reason, next.SignatureHex, next.HashHex, next.UpdatedAt, next.ID,
                             row->Status, row->CreatedAt});
    if (!changed) return errorResponse(c, internalError("登记回执失败", changed.error()));
    if (changed->rows_affected > 0) {
      cachePaymentState(next, true);
      break;
    }
    if (attempt == kTries)
      return errorResponse(c, ierr::New(ierr::ErrDuplicateEntry, "支付已被替换，请重试: " + id));
    row.reset();
    found = visiblePayment(c, id, &row);
    if (!found) return errorResponse(c, found.error());
    if (!*found || !row) return errorResponse(c, ierr::New(ierr::ErrNotFound, "支付不存在: " + id));
    p = std::move(*found);
  }
  auto snap = p->Snapshot();
  audit(c.Ctx().WithoutCancel(), currentUserID(c), "pellory.payment.ack", "pellory_payment", id, "PAYMENT_ACK",
        Json{{"ack_status", status}, {"payment_status", snap->Status}}, "success");
  success(c, paymentView(*snap, "HCC 回执已登记"));
}

}  // namespace vantri::pellory::server
