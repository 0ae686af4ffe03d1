// The ground access client: one station's identity (an SM2 key pair with a
// certificate of the authority), the payments it originates, and their
// signing and sending over the link gateway.
//
//   VT_TRY(auto client, NewClient("GAC-CN-BJ", "CN", ca));
//   client->SetEncrRecipient(hcc_pub_hex);          // seal every payload to HCC
//   VT_TRY(auto pay, client->CreatePayment(pacs));   // DRAFT
//   VT_CHECK(client->SignPayment(pay.get()));        // SIGNED
//   Status st = client->SendToHCC(c, gw.get(), pay.get(), "PRIMARY");  // SENT
//   // Is(st.error(), sspm::ErrLinkDown): SENT as well, the frame waits in the gateway
//   VT_CHECK(client->MarkAcked(pay.get(), "ACCP"));  // ACKED
//
// Locks: the client's lock guards the payments map and the frame sequence,
// each payment's own lock its fields; rendering, signing and sending run with
// no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/sm2.h"
#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/pellory/gac/payment.h"
#include "products/pellory/message/message.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/sspm/gateway.h"

namespace vantri::pellory::gac {

// "gac: 支付已存在: <MsgID>": the MsgID names another user's payment.
extern const Error ErrPaymentTaken;
// "gac: 未完成支付已达上限 <n>": every payment held is unfinished.
extern const Error ErrPendingFull;

// Validity of the client's certificate.
inline constexpr int clientCertDays = 730;
// Payments kept in memory unless SetCapacity says otherwise: past it the
// oldest finished one (ACKED or REJECTED) goes; an unfinished one never
// does, a new payment is refused instead.
inline constexpr std::size_t maxPending = 10000;

class Client {
 public:
  Client(std::string id, std::string region, security::IssuedCertificate issued, std::shared_ptr<security::CA> ca);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string ID;  // as passed; the source of every frame
  const std::string Region;
  const std::string PrivKey;
  const std::string PubKey;
  const std::shared_ptr<security::CA> PKI;
  const std::shared_ptr<const security::Cert> Cert;

  // Validates the message and records a DRAFT of created_by under its MsgID;
  // keeps at most Capacity() payments, the oldest finished one leaving for a
  // new one (ErrPendingFull when none is finished). A later one with the
  // same MsgID replaces it when created by the same user or `replace_any`;
  // otherwise ErrPaymentTaken and nothing changes.
  Result<std::shared_ptr<Payment>> CreatePayment(std::shared_ptr<const message::Pacs008> pacs,
                                                 std::string created_by = {}, bool replace_any = true);
  // The live record, or null.
  std::shared_ptr<Payment> GetPending(std::string_view id) const;
  // Forgets the record held under its id when it is `p` itself.
  void Drop(const Payment* p);
  // How many payments memory holds at most (maxPending unless set; 0 reads
  // as 1). A smaller bound than those held evicts nothing at once.
  void SetCapacity(std::size_t n);
  std::size_t Capacity() const;
  // Snapshots of every payment, in no particular order.
  std::vector<std::shared_ptr<Payment>> ListPending() const;

  // The recipient every payload is sealed to, trimmed; blank switches sealing
  // off. Set before the client is shared between threads.
  void SetEncrRecipient(std::string_view pub_key_hex);
  const std::string& EncrPubKeyHex() const { return encr_pub_key_hex_; }

  // DRAFT -> SIGNED: signs the rendered pacs.008 XML.
  vantri::Status SignPayment(Payment* p);
  // SIGNED -> SENT: frames the payload and sends it through the gateway.
  // A failure wrapping sspm::ErrLinkDown still moves the payment to SENT:
  // the gateway keeps the frame until the area comes back.
  vantri::Status SendToHCC(const ctx::Context& c, sspm::Gateway* gateway, Payment* p, std::string_view dest_area);
  // "ACCP" -> ACKED; "RJCT" or any case of "REJECTED" -> REJECTED.
  vantri::Status MarkAcked(Payment* p, std::string_view ack_status);

 private:
  Result<std::string> packPayload(const Payment& p) const;

  std::string encr_pub_key_hex_;
  // PrivKey and the recipient's key as read once; empty when they do not
  // read (the hex forms then give their errors at use).
  std::optional<crypto::SM2PrivateKey> signer_;
  std::optional<crypto::SM2PublicKey> recipient_;
  mutable std::mutex mu_;
  // The payments, oldest first, and each one's place by id.
  std::list<std::shared_ptr<Payment>> order_;
  std::map<std::string, std::list<std::shared_ptr<Payment>>::iterator, std::less<>> pending_;
  std::uint16_t seq_ = 0;  // the last frame sequence used
  std::size_t capacity_ = maxPending;
};

// A client with a fresh key pair and a certificate for the trimmed id,
// issued by ca for 730 days.
Result<std::shared_ptr<Client>> NewClient(std::string id, std::string region, std::shared_ptr<security::CA> ca);

}  // namespace vantri::pellory::gac
