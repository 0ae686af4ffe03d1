/*
 * Carries a payment from a validated pacs.008 message to a signed, framed and sent one, then
 * records the answer. CreatePayment files a record, SignPayment stores a signature and hash on it,
 * SendToHCC has packPayload render it, numbers a frame and passes that to the gateway, and
 * MarkAcked closes it. The record's status enforces this order, with Payment::Transition having
 * the last word. order_ and pending_ describe the same set of payments, so they change together
 * under mu_.
 */
#include "products/pellory/gac/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/pellory/message/validate.h"
#include "products/pellory/message/xml.h"
#include "products/pellory/security/envelope.h"
#include "products/pellory/security/signature.h"
#include "products/pellory/sspm/errors.h"

namespace vantri::pellory::gac {

Result<std::shared_ptr<Client>> NewClient(std::string id, std::string region, std::shared_ptr<security::CA> ca) {
  // Trimming serves this test only; the id is passed on as given.
  if (text::TrimUnicodeSpace(id).empty()) return Fail(NewError("gac: 创建客户端失败: ID 不能为空"));
  if (!ca) return Fail(NewError("gac: 创建客户端失败: 根 CA 为空"));
  auto issued = security::IssueCert(ca.get(), id, clientCertDays);
  if (!issued) return Fail(Wrap("gac: 创建客户端失败: 签发证书失败: ", issued.error()));
  return std::make_shared<Client>(std::move(id), std::move(region), std::move(*issued), std::move(ca));
}

// Members initialise in the order the class declares them, so PubKey reads issued.Cert before Cert
// moves it away. A null certificate leaves PubKey empty.
Client::Client(std::string id, std::string region, security::IssuedCertificate issued,
               std::shared_ptr<security::CA> ca)
    : ID(std::move(id)),
      Region(std::move(region)),
      PrivKey(std::move(issued.PrivHex)),
      PubKey(issued.Cert ? issued.Cert->PubKeyHex : std::string()),
      PKI(std::move(ca)),
      Cert(std::move(issued.Cert)) {
  if (auto key = crypto::SM2PrivateKeyFromHex(PrivKey)) signer_ = std::move(*key);
}

const Error ErrPaymentTaken = NewError("gac: 支付已存在");
const Error ErrPendingFull = NewError("gac: 未完成支付已达上限");

Result<std::shared_ptr<Payment>> Client::CreatePayment(std::shared_ptr<const message::Pacs008> pacs,
                                                       std::string created_by, bool replace_any) {
  // A null message comes back as a problem too, so pacs is dereferenced below only when it is set.
  auto problems = message::ValidatePacs008(pacs.get());
  if (!problems.empty()) {
    return Fail(NewError("gac: 创建支付失败: 报文校验不通过: " + text::FormatList(problems)));
  }
  auto p = NewPayment(pacs->MsgID, pacs, std::move(created_by));
  // Held to the end, so the owner check, the eviction and the insertion act as one step.
  std::lock_guard lock(mu_);
  if (auto held = pending_.find(p->ID); held != pending_.end() && !replace_any) {
    std::string owner;
    {
      // Lock order is mu_ first, then a payment's own lock; Drop is written to respect it.
      auto plock = (*held->second)->Lock();
      owner = (*held->second)->CreatedBy;
    }
    if (owner != p->CreatedBy) return Fail(WrapText(ErrPaymentTaken->Error() + ": " + p->ID, ErrPaymentTaken));
  }
  // A replacement does not raise the count, so it skips this check even when the client is full.
  if (!pending_.contains(p->ID) && pending_.size() >= capacity_) {
    // The oldest finished payment makes room (its row holds its final
    // state); an unfinished one is never dropped.
    auto victim = std::find_if(order_.begin(), order_.end(), [](const auto& o) {
      auto plock = o->Lock();
      return o->Status == PayAcked || o->Status == PayRejected;
    });
    if (victim == order_.end())
      return Fail(WrapText(ErrPendingFull->Error() + " " + std::to_string(capacity_), ErrPendingFull));
    // The id is copied in its own block so the payment's lock is released before order_.erase,
    // which may give up the last reference to that payment.
    std::string id;
    {
      auto plock = (*victim)->Lock();
      id = (*victim)->ID;
    }
    pending_.erase(id);
    order_.erase(victim);
  }
  // Finds the entry or makes an empty one, whose iterator is filled in below. A replacement goes
  // to the back: with M1, M2 held, creating M1 again gives M2, M1.
  auto [it, fresh] = pending_.try_emplace(p->ID);
  if (!fresh) order_.erase(it->second);
  it->second = order_.insert(order_.end(), p);
  return p;
}

std::shared_ptr<Payment> Client::GetPending(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : *it->second;
}

// The payment's lock is released before mu_ is taken; holding both in this order could deadlock
// against CreatePayment.
void Client::Drop(const Payment* p) {
  if (!p) return;
  std::string id;
  {
    auto plock = p->Lock();
    id = p->ID;
  }
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second->get() != p) return;
  // The list node goes first, while the map entry still holds its iterator. This may free the
  // payment, so p must not be read afterwards.
  order_.erase(it->second);
  pending_.erase(it);
}

void Client::SetCapacity(std::size_t n) {
  std::lock_guard lock(mu_);
  capacity_ = std::max<std::size_t>(n, 1);
}

std::size_t Client::Capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

std::vector<std::shared_ptr<Payment>> Client::ListPending() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Payment>> out;
  out.reserve(order_.size());
  for (const auto& p : order_) out.push_back(p->Snapshot());
  return out;
}

void Client::SetEncrRecipient(std::string_view pub_key_hex) {
  encr_pub_key_hex_ = std::string(text::TrimUnicodeSpace(pub_key_hex));
  // Cleared first, because packPayload prefers recipient_: if the new key did not parse, payloads
  // would still be sealed to the previous one.
  recipient_.reset();
  if (auto key = crypto::SM2PublicKeyFromHex(encr_pub_key_hex_)) recipient_ = std::move(*key);
}

vantri::Status Client::SignPayment(Payment* p) {
  std::shared_ptr<const message::Pacs008> pacs;
  if (p) {
    auto lock = p->Lock();
    // Copying the shared pointer keeps the message alive while it is rendered and signed without
    // the lock.
    pacs = p->Pacs;
    if (pacs && p->Status != PayDraft) {
      return Fail(NewError("gac: 签名失败: 仅 DRAFT 可签名，当前 " + p->Status));
    }
  }
  if (!pacs) return Fail(NewError("gac: 签名失败: 支付记录为空"));
  auto xml = message::GeneratePacs008(pacs.get());
  if (!xml) return Fail(Wrap("gac: 签名失败: 报文生成错误: ", xml.error()));
  auto sig = signer_ ? security::SignPayload(*signer_, *xml) : security::SignPayload(PrivKey, *xml);
  if (!sig) return Fail(Wrap("gac: 签名失败: ", sig.error()));
  {
    // Both values are stored before the transition, so a payment that has become SIGNED already
    // carries them.
    auto lock = p->Lock();
    p->SignatureHex = std::move(sig->SignatureHex);
    p->HashHex = std::move(sig->HashHex);
  }
  return p->Transition(PaySigned, "");
}

Result<std::string> Client::packPayload(const Payment& p) const {
  std::shared_ptr<const message::Pacs008> pacs;
  Json wire = Json::object();
  {
    auto lock = p.Lock();
    pacs = p.Pacs;
    wire["msg_id"] = p.ID;
    wire["hash_hex"] = p.HashHex;
    wire["signature"] = p.SignatureHex;
  }
  auto xml = message::GeneratePacs008(pacs.get());
  if (!xml) return Fail(Wrap("报文生成错误: ", xml.error()));
  if (!encr_pub_key_hex_.empty()) {
    // A recipient that is set but does not parse takes the hex form, and its error is returned; it
    // does not fall through to the plain payload.
    auto env = signer_ && recipient_ ? security::Seal(*recipient_, *signer_, *xml)
                                     : security::Seal(encr_pub_key_hex_, PrivKey, *xml);
    if (!env) return Fail(Wrap("端到端加密信封失败: ", env.error()));
    return json::Write(security::ToJson(*env));
  }
  wire["pacs008_xml"] = crypto::EncodeBase64(*xml);
  return json::Write(wire);
}

vantri::Status Client::SendToHCC(const ctx::Context& c, sspm::Gateway* gateway, Payment* p,
                                 std::string_view dest_area) {
  if (!gateway) return Fail(NewError("gac: 发送失败: 网关为空"));
  bool has_pacs = false;
  if (p) {
    auto lock = p->Lock();
    has_pacs = p->Pacs != nullptr;
    if (has_pacs && p->Status != PaySigned) {
      return Fail(NewError("gac: 发送失败: 仅 SIGNED 可发送，当前 " + p->Status));
    }
  }
  if (!has_pacs) return Fail(NewError("gac: 发送失败: 支付记录为空"));
  auto payload = packPayload(*p);
  if (!payload) return Fail(Wrap("gac: 发送失败: ", payload.error()));
  std::uint16_t seq = 0;
  {
    // A number is taken only once packing has succeeded, but a later failure still uses it up. The
    // first frame is 1, and after 65535 the counter wraps to 0.
    std::lock_guard lock(mu_);
    seq = ++seq_;
  }
  auto frame = message::BuildFrame(std::move(*payload), ID, std::string(dest_area), seq);
  if (!frame) return Fail(Wrap("gac: 发送失败: ", frame.error()));
  auto sent = gateway->SendFrame(c, &*frame, dest_area);
  if (sent) return p->Transition(PaySent, "");
  // The transition's result is discarded so the caller still gets the link error. After other
  // failures the payment stays SIGNED and can be sent again under a new number.
  if (Is(sent.error(), sspm::ErrLinkDown)) {
    (void)p->Transition(PaySent, "链路离线，帧已缓存待补发");
  }
  return Fail(Wrap("gac: 发送失败: ", sent.error()));
}

// The payment's current status is not checked here: "ACCP" on a SIGNED payment fails in Transition
// and leaves the record as it was.
vantri::Status Client::MarkAcked(Payment* p, std::string_view ack_status) {
  if (!p) return Fail(NewError("gac: 回执失败: 支付记录为空"));
  if (ack_status == "ACCP") return p->Transition(PayAcked, "HCC 回执接受（ACCP）");
  if (ack_status == "RJCT" || text::EqualFold(ack_status, PayRejected)) {
    return p->Transition(PayRejected, "HCC 回执拒绝（RJCT）");
  }
  return Fail(NewError("gac: 回执失败: 未知回执状态 " + text::Quote(ack_status) + "（须 ACCP 或 RJCT）"));
}

}  // namespace vantri::pellory::gac
