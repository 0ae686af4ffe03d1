// Payments of the server's ground access client: create (record, sign, send
// to the master station over the link), list, read, register the receipt.
#include <algorithm>
#include <optional>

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

// Every column under the id, unless the row holds a final state of the same
// payment (created at the same time): statuses only move forward.
constexpr const char* kUpdatePaymentRow =
    "UPDATE payments SET msg_id = ?, status = ?, pacs_json = ?, signature_hex = ?, hash_hex = ?, reason = ?, "
    "created_at = ?, updated_at = ?, created_by = ? WHERE id = ? AND NOT (status IN ('ACKED', 'REJECTED') AND "
    "created_at = ?)";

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

Result<std::shared_ptr<gac::Payment>> Server::visiblePayment(const http::Context& c, const std::string& id) {
  // The one held, else the one its row keeps.
  std::shared_ptr<gac::Payment> p = gacClient->GetPending(id);
  std::string owner;
  std::optional<PelloryPayment> row;
  if (p) {
    auto lock = p->Lock();
    owner = p->CreatedBy;
  } else if (db) {
    auto found = db::First<PelloryPayment>(c, *db, "id = ?", {id});
    if (!found) return Fail(internalError("查询支付失败", found.error()));
    if (!*found) return p;
    row = std::move(**found);
    owner = row->CreatedBy;
  } else {
    return p;
  }
  if (owner != currentUserID(c)) {
    VT_TRY(bool admin, callerIsAdmin(c));
    if (!admin) return std::shared_ptr<gac::Payment>{};
  }
  if (p) return p;
  auto rebuilt = paymentOfRow(*row);
  if (!rebuilt) return Fail(internalError("读取支付记录失败: " + id, rebuilt.error()));
  return rebuilt;
}

void Server::persistPayment(const ctx::Context& c, const gac::Payment& live) {
  if (!db) return;
  auto p = live.Snapshot();
  if (!p || !p->Pacs) return;
  // Ids are never cut: creation refuses one longer than the column.
  PelloryPayment row{.ID = p->ID,
                     .MsgID = p->Pacs->MsgID,
                     .Status = p->Status,
                     .PacsJSON = json::Write(message::ToJson(*p->Pacs)),
                     .SignatureHex = p->SignatureHex,
                     .HashHex = p->HashHex,
                     .Reason = std::string(text::TruncateUtf8(p->Reason, 255)),
                     .CreatedAt = p->CreatedAt,
                     .UpdatedAt = p->UpdatedAt,
                     .CreatedBy = p->CreatedBy};
  // A copy taken before a receipt can be written after it: the update is
  // conditional. Each step is one statement, so two writers of one id never
  // both insert, and neither update is lost.
  // The change is made: its row is written also when the caller has left.
  const ctx::Context w = c.WithoutCancel();
  auto st = db::InsertOrIgnore(w, *db, row);
  if (st) {
    auto updated = db->Exec(w, kUpdatePaymentRow,
                            {row.MsgID, row.Status, row.PacsJSON, row.SignatureHex, row.HashHex, row.Reason,
                             row.CreatedAt, row.UpdatedAt, row.CreatedBy, row.ID, row.CreatedAt});
    if (!updated) st = Fail(updated.error());
  }
  if (!st) logger.Warn(c, "支付落库失败", {{"payment_id", p->ID}, {"error", ErrorText(st.error())}});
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
  // A row of a payment no longer held (or left by an earlier process) is
  // written over by its creator or an administrator; one without a
  // creator by an administrator only.
  if (db && !*admin && !gacClient->GetPending(pacs->MsgID)) {
    auto row = db::First<PelloryPayment>(c, *db, "id = ?", {pacs->MsgID});
    if (!row) return errorResponse(c, internalError("查询支付失败", row.error()));
    if (*row && ((*row)->CreatedBy.empty() || (*row)->CreatedBy != currentUserID(c)))
      return errorResponse(c, ierr::New(ierr::ErrDuplicateEntry, "支付已存在: " + pacs->MsgID));
  }
  auto payment = gacClient->CreatePayment(pacs, currentUserID(c), *admin);
  if (!payment && Is(payment.error(), gac::ErrPaymentTaken))
    return errorResponse(c, ierr::New(ierr::ErrDuplicateEntry, "支付已存在: " + pacs->MsgID));
  // Every payment held is unfinished: none is dropped for a new one.
  if (!payment && Is(payment.error(), gac::ErrPendingFull))
    return errorResponse(c, ierr::New(ierr::ErrServiceUnavailable, "未完成支付已达上限，请待回执后重试"));
  if (!payment) return errorResponse(c, ierr::New(ierr::ErrValidation, ErrorText(payment.error())));
  if (auto st = gacClient->SignPayment(payment->get()); !st)
    return errorResponse(c, ierr::New(ierr::ErrSecurityService, ErrorText(st.error())));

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
  persistPayment(c, **payment);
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

// The caller's own payments; an administrator's list holds everyone's.
void Server::handleListPayments(http::Context& c) {
  auto admin = callerIsAdmin(c);
  if (!admin) return errorResponse(c, admin.error());
  std::vector<std::shared_ptr<gac::Payment>> list = gacClient->ListPending();
  if (!*admin) {
    const std::string me = currentUserID(c);
    std::erase_if(list, [&](const auto& p) { return p->CreatedBy != me; });
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->CreatedAt > b->CreatedAt; });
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
  auto found = visiblePayment(c, id);
  if (!found) return errorResponse(c, found.error());
  if (!*found) return errorResponse(c, ierr::New(ierr::ErrNotFound, "支付不存在: " + id));
  const std::shared_ptr<gac::Payment> p = std::move(*found);
  const std::string status = text::ToUpper(text::TrimUnicodeSpace(raw));
  if (status != "ACCP" && status != "RJCT")
    return errorResponse(c, ierr::NewInvalidRequestError("status 须为 ACCP 或 RJCT"));
  if (auto st = gacClient->MarkAcked(p.get(), status); !st)
    return errorResponse(c, ierr::New(ierr::ErrValidation, ErrorText(st.error())));
  persistPayment(c, *p);
  auto snap = p->Snapshot();
  audit(c.Ctx().WithoutCancel(), currentUserID(c), "pellory.payment.ack", "pellory_payment", id, "PAYMENT_ACK",
        Json{{"ack_status", status}, {"payment_status", snap->Status}}, "success");
  success(c, paymentView(*snap, "HCC 回执已登记"));
}

}  // namespace vantri::pellory::server
