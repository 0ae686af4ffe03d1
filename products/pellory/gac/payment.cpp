/*
 * Keeps a payment's status machine and gives out consistent views of it. NewPayment makes the
 * DRAFT record; Transition checks a move against ValidPayTransition, then writes status, reason
 * and time together. Transition, Snapshot and ToJson take the payment's non-recursive mutex, so a
 * caller still holding Lock() must release it before calling them.
 */
#include "products/pellory/gac/payment.h"

namespace vantri::pellory::gac {

const Error ErrInvalidTransition = NewError("gac: 非法支付状态转换");

namespace {
// Whole microseconds, what every database keeps: a time read back from a
// payment's row equals the one it was written from.
Time now() { return std::chrono::floor<std::chrono::microseconds>(text::Now()); }
}  // namespace

// ACKED and REJECTED are final: like an unknown status, they fall through to false. Staying put is
// refused too, as in DRAFT to DRAFT.
bool ValidPayTransition(std::string_view from, std::string_view to) {
  if (from == PayDraft) return to == PaySigned || to == PayRejected;
  if (from == PaySigned) return to == PaySent || to == PayRejected;
  if (from == PaySent) return to == PayAcked || to == PayRejected;
  return false;
}

std::shared_ptr<Payment> NewPayment(std::string msg_id, std::shared_ptr<const message::Pacs008> pacs,
                                    std::string created_by) {
  auto p = std::make_shared<Payment>();
  p->ID = std::move(msg_id);
  p->Status = std::string(PayDraft);
  p->Pacs = std::move(pacs);
  p->CreatedBy = std::move(created_by);
  p->CreatedAt = p->UpdatedAt = now();
  return p;
}

vantri::Status Payment::Transition(std::string_view to, std::string_view reason) {
  std::lock_guard lock(mu_);
  // Checked under the lock: if two threads move a SENT payment to ACKED and REJECTED, the second
  // sees the first's result and is refused.
  if (!ValidPayTransition(Status, to)) {
    return Fail(WrapText(ErrInvalidTransition->Error() + ": " + Status + " → " + std::string(to),
                         ErrInvalidTransition));
  }
  Status = std::string(to);
  Reason = std::string(reason);
  UpdatedAt = now();
  return {};
}

std::shared_ptr<Payment> Payment::Snapshot() const {
  auto s = std::make_shared<Payment>();
  // Locks the source; no other thread can see the copy yet.
  std::lock_guard lock(mu_);
  s->ID = ID;
  s->Status = Status;
  s->Pacs = Pacs;
  s->SignatureHex = SignatureHex;
  s->HashHex = HashHex;
  s->Reason = Reason;
  s->CreatedBy = CreatedBy;
  s->CreatedAt = CreatedAt;
  s->UpdatedAt = UpdatedAt;
  return s;
}

Json ToJson(const Payment& p) {
  auto lock = p.Lock();
  Json j = Json::object();
  j["ID"] = p.ID;
  j["Status"] = p.Status;
  j["Pacs"] = p.Pacs ? message::ToJson(*p.Pacs) : Json(nullptr);
  j["SignatureHex"] = p.SignatureHex;
  j["HashHex"] = p.HashHex;
  j["Reason"] = p.Reason;
  j["CreatedAt"] = text::FormatRFC3339(p.CreatedAt);
  j["UpdatedAt"] = text::FormatRFC3339(p.UpdatedAt);
  return j;
}

}  // namespace vantri::pellory::gac
