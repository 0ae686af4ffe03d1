/*
 * Settles a payment message between two accounts of the book: it checks the message and the
 * accounts, posts the principal and then the fee to the ledger, and keeps the outcome.
 * SettleInternal takes the lock, answers a known message id from its record, and otherwise hands
 * over to SettleLocked; the hook runs after the lock is released. Both a settlement and a
 * rejection end in RecordLocked, so either one is final for its message id. The lock guards the
 * sequence number and the records.
 */
#include "products/pellory/settlement/engine.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/domain/record_json.h"
#include "platform/text/text.h"
#include "products/pellory/message/validate.h"

namespace vantri::pellory::settlement {

const FeeRule DefaultInternalFeeRule{.RateBasisPoints = 2, .MinFee = 100, .MaxFee = 500000, .FeeCurrency = ""};

namespace {

using domain::detail::Key;

// The order here is the order of the JSON keys, which a test compares. A field added to Settlement
// is not written until it has an entry.
const auto kSettlementFields = std::tuple{
    Key("ID", &Settlement::ID),
    Key("MsgID", &Settlement::MsgID),
    Key("Status", &Settlement::Status),
    Key("DebitAccountID", &Settlement::DebitAccountID),
    Key("CreditAccountID", &Settlement::CreditAccountID),
    Key("DebitCcy", &Settlement::DebitCcy),
    Key("CreditCcy", &Settlement::CreditCcy),
    Key("Amount", &Settlement::Amount),
    Key("FeeAmount", &Settlement::FeeAmount),
    Key("FeeAccountID", &Settlement::FeeAccountID),
    Key("Reason", &Settlement::Reason),
    Key("ExternalRef", &Settlement::ExternalRef),
    Key("DebitBalanceAfter", &Settlement::DebitBalanceAfter),
    Key("CreditBalanceAfter", &Settlement::CreditBalanceAfter),
    Key("FeeBalanceAfter", &Settlement::FeeBalanceAfter),
    Key("IdempotentReplay", &Settlement::IdempotentReplay),
    Key("CreatedAt", &Settlement::CreatedAt),
    Key("UpdatedAt", &Settlement::UpdatedAt),
};

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// reason is the short text kept in the settlement record; err is the full error handed to the
// caller.
struct Rejection {
  std::string reason;
  Error err;
};

// The account when it can be read and is ACTIVE and not frozen; role is
// "付款方", "收款方" or "费用".
std::expected<Account, Rejection> UsableAccount(AccountStore& store, const ctx::Context& ctx, std::string_view role,
                                                std::string_view id) {
  auto a = store.GetAccount(ctx, id);
  if (!a) return std::unexpected(Rejection{std::string(role) + "账户异常", Wrap("结算失败: ", a.error())});
  if (a->Status != AccountActive || a->Frozen) {
    return std::unexpected(Rejection{std::string(role) + "账户不可用",
                                     NewError(fmt::format("结算失败: {}账户 {} 不可用（status={} frozen={}）", role, id,
                                                          a->Status, a->Frozen))});
  }
  return *std::move(a);
}

}  // namespace

Json ToJson(const Settlement& s) { return domain::detail::WriteFields(s, kSettlementFields); }

std::int64_t CalcFee(std::int64_t amount, const FeeRule& rule) {
  if (amount <= 0) return 0;
  // Multiplying before dividing keeps the fraction until the end: 600049 * 2 / 10000 gives 120.
  // The product can pass 64 bits, hence the wider type.
  __int128 fee = static_cast<__int128>(amount) * rule.RateBasisPoints / 10000;
  if (fee < rule.MinFee) fee = rule.MinFee;
  // Comes after the minimum so that the ceiling wins: with MinFee 300 and MaxFee 200, an amount of
  // 1 pays 200.
  if (rule.MaxFee > 0 && fee > rule.MaxFee) fee = rule.MaxFee;
  if (fee > kInt64Max) return kInt64Max;
  if (fee < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(fee);
}

EngineOption WithSettlementHook(SettlementHook hook) {
  // The hook is copied into the engine, so one option can serve several engines. There is a single
  // slot: a later hook option replaces an earlier one.
  return [hook = std::move(hook)](Engine& e) { e.onSettlement_ = hook; };
}

Engine::Engine(std::shared_ptr<AccountStore> store, std::shared_ptr<Ledger> ledger, std::string fee_account_id)
    : store_(std::move(store)),
      ledger_(std::move(ledger)),
      feeAccountID_(std::move(fee_account_id)),
      feeRule_(DefaultInternalFeeRule),
      cips_(message::NewMockCIPS()) {}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<AccountStore> store, std::shared_ptr<Ledger> ledger,
                                  std::string fee_account_id, std::vector<EngineOption> options) {
  auto e = std::make_unique<Engine>(std::move(store), std::move(ledger), std::move(fee_account_id));
  for (auto& opt : options)
    if (opt) opt(*e);
  if (e->suspenseAccountID_.empty()) e->suspenseAccountID_ = e->feeAccountID_;
  return e;
}

// The caller holds mu_. The map keeps the latest record for a message id, while the vector keeps
// all of them in the order they ended.
void Engine::RecordLocked(const Settlement& s) {
  byMsgID_.insert_or_assign(s.MsgID, s);
  settlements_.push_back(s);
}

void Engine::ContinueAfter(std::int64_t last) {
  std::lock_guard lock(mu_);
  // After ContinueAfter(41) on a new engine the next id is STL-000042; a lower value later changes
  // nothing.
  seq_ = std::max(seq_, last);
}

Result<Settlement> Engine::SettleInternal(const ctx::Context& ctx, const message::Pacs008* msg,
                                          std::string_view payer_id, std::string_view payee_id) {
  Result<Settlement> out;
  {
    // Lookup, posting and recording share one hold of the lock; otherwise two callers with the
    // same message id could both miss the record and post twice.
    std::lock_guard lock(mu_);
    if (msg == nullptr) return Fail(NewError("结算失败: 报文为空"));
    if (!msg->MsgID.empty()) {
      if (auto it = byMsgID_.find(msg->MsgID);
          it != byMsgID_.end() && (it->second.Status == StateSettled || it->second.Status == StateRejected)) {
        Settlement replay = it->second;
        // The flag is set on the copy; the kept record stays as it was first written. A replayed
        // rejection is returned as a value too, so callers must look at Status and not just at
        // success.
        replay.IdempotentReplay = true;
        return replay;
      }
    }
    out = SettleLocked(ctx, *msg, payer_id, payee_id);
  }
  // Outside the lock: the hook may wait (a synchronous database write).
  if (out && onSettlement_) onSettlement_(*out);
  return out;
}

Result<Settlement> Engine::SettleLocked(const ctx::Context& ctx, const message::Pacs008& msg,
                                        std::string_view payer_id, std::string_view payee_id) {
  // Taken before the checks, so a rejected message has an id of its own as well.
  ++seq_;
  Settlement s;
  s.ID = fmt::format("STL-{:06d}", seq_);
  s.MsgID = msg.MsgID;
  s.Status = std::string(StateReceived);
  s.DebitAccountID = std::string(payer_id);
  s.CreditAccountID = std::string(payee_id);
  s.DebitCcy = msg.Ccy;
  s.CreditCcy = msg.Ccy;
  s.Amount = msg.Amount;
  s.FeeAccountID = feeAccountID_;
  s.CreatedAt = s.UpdatedAt = text::Now();
  StateMachine sm{std::string(StateReceived)};

  auto reject = [&](Rejection r) -> Result<Settlement> {
    s.Reason = std::move(r.reason);
    // Set before the transition is tried, so the record is REJECTED even if the state machine
    // refuses the step; SettleInternal replays just the SETTLED and REJECTED states.
    s.Status = std::string(StateRejected);
    if (sm.Transition(StateRejected, s.Reason)) s.Status = sm.Current();
    s.UpdatedAt = text::Now();
    RecordLocked(s);
    return Fail(std::move(r.err));
  };
  auto wrapped = [](const Error& cause) { return Wrap("结算失败: ", cause); };

  if (auto problems = message::ValidatePacs008(&msg); !problems.empty()) {
    return reject({"报文校验失败", NewError("结算失败: 报文校验失败: " + text::FormatList(problems))});
  }
  auto payer = UsableAccount(*store_, ctx, "付款方", payer_id);
  if (!payer) return reject(std::move(payer.error()));
  if (payer->Currency != msg.Ccy) {
    return reject({"付款方币种不一致",
                   NewError(fmt::format("结算失败: 付款方币种 {} 与报文 {} 不一致", payer->Currency, msg.Ccy))});
  }
  auto payee = UsableAccount(*store_, ctx, "收款方", payee_id);
  if (!payee) return reject(std::move(payee.error()));
  if (payee->Currency != msg.Ccy) {
    return reject({"收款方币种不一致",
                   NewError(fmt::format("结算失败: 收款方币种 {} 与报文 {} 不一致", payee->Currency, msg.Ccy))});
  }

  const std::int64_t fee = CalcFee(msg.Amount, feeRule_);
  // The fee account is looked at only when there is a fee to post, so a rule that yields 0 settles
  // without a usable one.
  if (fee > 0) {
    if (!feeRule_.FeeCurrency.empty() && feeRule_.FeeCurrency != msg.Ccy) {
      return reject({"手续费币种不一致", NewError(fmt::format("结算失败: 手续费币种 {} 与交易币种 {} 不一致",
                                                              feeRule_.FeeCurrency, msg.Ccy))});
    }
    auto fee_account = UsableAccount(*store_, ctx, "费用", feeAccountID_);
    if (!fee_account) return reject(std::move(fee_account.error()));
    if (fee_account->Currency != msg.Ccy) {
      return reject({"费用账户币种不一致", NewError(fmt::format("结算失败: 费用账户币种 {} 与交易币种 {} 不一致",
                                                                fee_account->Currency, msg.Ccy))});
    }
  }

  // Both terms are 64-bit; their sum is taken in 128 bits.
  const __int128 needed = static_cast<__int128>(msg.Amount) + fee;
  // With 100000 and a fee of 100, a balance of 100100 passes and 100099 is refused. The engine's
  // lock keeps another settlement on this engine from spending the money before it is posted
  // below.
  if (payer->Balance < needed) {
    return reject({"付款方余额不足",
                   NewError(fmt::format("结算失败: 付款方余额不足（余额 {} < 需扣 {}）", payer->Balance, needed))});
  }

  if (auto st = sm.Transition(StateChecking, "合规/风控检查通过（PoC 占位）"); !st) return reject({"状态机异常", st.error()});
  if (auto st = sm.Transition(StateSettling, "开始复式记账"); !st) return reject({"状态机异常", st.error()});
  s.Status = sm.Current();

  const Time posted_at = text::Now();
  auto line = [&](std::string_view account, std::string_view side, std::int64_t amount, std::string reference) {
    JournalEntry e;
    e.TxID = s.ID;
    e.AccountID = std::string(account);
    e.DrCr = std::string(side);
    e.Amount = amount;
    e.Currency = msg.Ccy;
    e.Reference = std::move(reference);
    e.CreatedAt = posted_at;
    return e;
  };

  JournalEntry principal_dr = line(payer_id, DrCrDebit, msg.Amount, msg.MsgID);
  JournalEntry principal_cr = line(payee_id, DrCrCredit, msg.Amount, msg.MsgID);
  // Nothing is undone on this path: it relies on PostDouble leaving both balances as they were
  // when it fails.
  if (auto st = ledger_->PostDouble(ctx, &principal_dr, &principal_cr); !st) {
    return reject({"复式记账失败", wrapped(st.error())});
  }

  if (fee > 0) {
    JournalEntry fee_dr = line(payer_id, DrCrDebit, fee, msg.MsgID);
    JournalEntry fee_cr = line(feeAccountID_, DrCrCredit, fee, msg.MsgID);
    if (auto st = ledger_->PostDouble(ctx, &fee_dr, &fee_cr); !st) {
      const Error fee_err = st.error();
      // The reversal swaps the sides, so the payee is debited and the payer credited. The original
      // lines stay in the ledger, and the suffix on the reference tells the two pairs apart.
      JournalEntry back_dr = line(payee_id, DrCrDebit, msg.Amount, msg.MsgID + "/REVERSAL");
      JournalEntry back_cr = line(payer_id, DrCrCredit, msg.Amount, msg.MsgID + "/REVERSAL");
      // The principal has moved and was not put back, so the text names both accounts. The fee
      // error is the wrapped cause; the reversal's error is in the text alone.
      if (auto rev = ledger_->PostDouble(ctx, &back_dr, &back_cr); !rev) {
        return reject({"复式记账失败",
                       WrapText(fmt::format("结算失败: 手续费记账失败: {}；本金冲正亦失败（账户 {}/{} "
                                           "余额不一致），账目需人工核查: {}",
                                           ErrorText(fee_err), payer_id, payee_id, ErrorText(rev.error())),
                                fee_err)});
      }
      return reject({"复式记账失败", Wrap("结算失败: 手续费记账失败（本金已冲正，余额未变）: ", fee_err)});
    }
  }

  // Read after both postings, so the payer's figure includes the fee. A failed read yields 0 and
  // does not turn a posted settlement into a rejection.
  auto balance = [&](std::string_view id) { return ledger_->AccountBalance(ctx, id).value_or(0); };
  s.DebitBalanceAfter = balance(payer_id);
  s.CreditBalanceAfter = balance(payee_id);
  if (fee > 0) s.FeeBalanceAfter = balance(feeAccountID_);
  s.FeeAmount = fee;

  if (auto st = sm.Transition(StateSettled, "复式记账完成，借贷平衡"); !st) return reject({"状态机异常", st.error()});
  s.Status = std::string(StateSettled);
  s.UpdatedAt = text::Now();
  RecordLocked(s);
  return s;
}

}  // namespace vantri::pellory::settlement
