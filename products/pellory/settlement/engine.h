// Internal settlement of one pacs.008 between two accounts of the book.
//
//   auto engine = NewEngine(store, journal, "QX-FEE-INC", {WithSettlementHook(queue_it)});
//   auto s = engine->SettleInternal(ctx, &pacs, "QX-CN-0001-BJ", "QX-FR-0003-PAR");
//
// Every check comes before the first posting; the principal and the fee are
// two double-entry postings, and a failed fee posting reverses the principal.
// Results are kept by message id: a message sent again gets a copy of its
// final record with IdempotentReplay set. Settlements on one engine run one
// at a time; the lock order is engine, journal, store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/pellory/message/cips.h"
#include "products/pellory/message/message.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/ledger.h"
#include "products/pellory/settlement/state.h"

namespace vantri::pellory::settlement {

struct FeeRule {
  std::int64_t RateBasisPoints = 0;  // hundredths of a percent of the amount
  std::int64_t MinFee = 0;
  std::int64_t MaxFee = 0;  // 0 or less: no ceiling
  std::string FeeCurrency;  // when set, the only currency a fee may be charged in
};

// 2 basis points, at least 100, at most 500000, in the transfer's currency.
extern const FeeRule DefaultInternalFeeRule;

// amount * rate / 10000 truncated toward zero, raised to MinFee, then capped
// at MaxFee when it is positive (the ceiling wins); 0 for amounts of 0 or less.
// Computed in 128 bits; a fee beyond the 64-bit range (rates above 100%
// without a ceiling) is the largest 64-bit value.
std::int64_t CalcFee(std::int64_t amount, const FeeRule& rule);

struct Settlement {
  std::string ID;  // "STL-%06d"
  std::string MsgID;
  std::string Status;  // a State* value
  std::string DebitAccountID;
  std::string CreditAccountID;
  std::string DebitCcy;
  std::string CreditCcy;
  std::int64_t Amount = 0;
  std::int64_t FeeAmount = 0;  // on success only
  std::string FeeAccountID;
  std::string Reason;  // short reason of a rejection
  std::string ExternalRef;
  std::int64_t DebitBalanceAfter = 0;   // on success only
  std::int64_t CreditBalanceAfter = 0;  // on success only
  std::int64_t FeeBalanceAfter = 0;     // on success with a fee only
  bool IdempotentReplay = false;
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const Settlement&) const = default;
};

// Keys are the field names ("ID", "MsgID", ..., "UpdatedAt").
Json ToJson(const Settlement& s);

class Engine;
using SettlementHook = std::function<void(const Settlement&)>;
using EngineOption = std::function<void(Engine&)>;

// Calls the hook with a copy of every settled record, on the settling
// thread once the engine's lock is released, so that the hook may wait.
EngineOption WithSettlementHook(SettlementHook hook);

class Engine {
 public:
  Engine(std::shared_ptr<AccountStore> store, std::shared_ptr<Ledger> ledger, std::string fee_account_id);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Settles msg from payer_id to payee_id (the message's own account ids are
  // not used). A rejection is recorded and returned as the error; a replay
  // of a recorded message id is returned without error.
  Result<Settlement> SettleInternal(const ctx::Context& ctx, const message::Pacs008* msg, std::string_view payer_id,
                                    std::string_view payee_id);
  // Later ids number after `last` (settlements already stored elsewhere);
  // the sequence never goes back.
  void ContinueAfter(std::int64_t last);

 private:
  friend EngineOption WithSettlementHook(SettlementHook hook);
  friend std::unique_ptr<Engine> NewEngine(std::shared_ptr<AccountStore>, std::shared_ptr<Ledger>, std::string,
                                           std::vector<EngineOption>);

  Result<Settlement> SettleLocked(const ctx::Context& ctx, const message::Pacs008& msg, std::string_view payer_id,
                                  std::string_view payee_id);
  void RecordLocked(const Settlement& s);

  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<Ledger> ledger_;
  std::string feeAccountID_;
  std::string suspenseAccountID_;  // not posted to here
  FeeRule feeRule_;
  std::unique_ptr<message::CIPSCorrespondent> cips_;  // not called here
  SettlementHook onSettlement_;

  std::mutex mu_;
  std::map<std::string, Settlement, std::less<>> byMsgID_;
  std::vector<Settlement> settlements_;
  std::int64_t seq_ = 0;
};

// An engine with DefaultInternalFeeRule and a MockCIPS correspondent; the
// options apply in order, then an empty suspense account becomes the fee
// account. Nothing is checked.
std::unique_ptr<Engine> NewEngine(std::shared_ptr<AccountStore> store, std::shared_ptr<Ledger> ledger,
                                  std::string fee_account_id, std::vector<EngineOption> options = {});

}  // namespace vantri::pellory::settlement
