// A payment as the ground access client drives it:
// DRAFT -> SIGNED -> SENT -> ACKED or REJECTED (REJECTED also from DRAFT and
// SIGNED). The status changes only through Transition.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::gac {

inline constexpr std::string_view PayDraft = "DRAFT";
inline constexpr std::string_view PaySigned = "SIGNED";
inline constexpr std::string_view PaySent = "SENT";
inline constexpr std::string_view PayAcked = "ACKED";
inline constexpr std::string_view PayRejected = "REJECTED";

// "gac: 非法支付状态转换"
extern const Error ErrInvalidTransition;

// Whether a payment may move from one status to the other.
bool ValidPayTransition(std::string_view from, std::string_view to);

class Payment {
 public:
  Payment() = default;
  Payment(const Payment&) = delete;
  Payment& operator=(const Payment&) = delete;

  // Fields of a live record are read and written under Lock().
  std::string ID;  // the message's MsgID
  std::string Status;
  std::shared_ptr<const message::Pacs008> Pacs;  // must not change after signing
  std::string SignatureHex;  // SM2 over the rendered XML; empty until signed
  std::string HashHex;       // SM3 of the rendered XML; empty until signed
  std::string Reason;        // given with the last transition
  std::string CreatedBy;     // the user who created it; empty for the server's own
  Time CreatedAt{};  // whole microseconds, as UpdatedAt
  Time UpdatedAt{};

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mu_); }

  // Moves to `to` with `reason` when ValidPayTransition allows it; otherwise
  // "gac: 非法支付状态转换: <from> → <to>" (ErrInvalidTransition) and no change.
  vantri::Status Transition(std::string_view to, std::string_view reason);
  // A copy of the fields taken under the lock, sharing Pacs.
  std::shared_ptr<Payment> Snapshot() const;

 private:
  mutable std::mutex mu_;
};

// A DRAFT record created now.
std::shared_ptr<Payment> NewPayment(std::string msg_id, std::shared_ptr<const message::Pacs008> pacs,
                                    std::string created_by = {});

// Each field under its own name ("ID", "Status", "Pacs", ...), taken under
// the payment's lock; times as RFC 3339, no message as null.
Json ToJson(const Payment& p);

}  // namespace vantri::pellory::gac
