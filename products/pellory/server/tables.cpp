/*
 * Binds the four row structs to their tables, column by column, and turns rows into JSON from the
 * same description. The overload of DescribeTable is chosen by the type of its unnamed pointer
 * argument alone; the pointer is never read, so a null one of the right type does. ToJson takes
 * its keys from the json options given here, so a change to one of them changes the output as
 * well. A struct field without a Column call has no mapping in this code.
 */
#include "products/pellory/server/tables.h"

#include "platform/model/json.h"

namespace vantri::pellory::server {

const db::Table<PelloryAccount>& DescribeTable(const PelloryAccount*) {
  using R = PelloryAccount;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; threads arriving together wait for that one construction. Here created_at carries
  // set_at_insert; the other three tables leave that option at its default.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.size = 64, .primary_key = true, .json = "id"})
      .Column("owner", &R::Owner, {.size = 255, .json = "owner"})
      .Column("type", &R::Type, {.size = 32, .json = "type"})
      .Column("currency", &R::Currency, {.size = 8, .json = "currency"})
      .Column("balance", &R::Balance, {.json = "balance"})
      .Column("frozen", &R::Frozen, {.json = "frozen"})
      .Column("status", &R::Status, {.size = 32, .json = "status"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// The id is the primary key, so one settlement has one row however often it is saved. msg_id is
// indexed with no uniqueness asked for.
const db::Table<PellorySettlement>& DescribeTable(const PellorySettlement*) {
  using R = PellorySettlement;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.size = 64, .primary_key = true, .json = "id"})
      .Column("msg_id", &R::MsgID, {.size = 128, .indexed = true, .json = "msg_id"})
      .Column("status", &R::Status, {.size = 32, .json = "status"})
      .Column("debit_account_id", &R::DebitAccountID, {.size = 64, .json = "debit_account_id"})
      .Column("credit_account_id", &R::CreditAccountID, {.size = 64, .json = "credit_account_id"})
      .Column("debit_ccy", &R::DebitCcy, {.size = 8, .json = "debit_ccy"})
      .Column("credit_ccy", &R::CreditCcy, {.size = 8, .json = "credit_ccy"})
      .Column("amount", &R::Amount, {.json = "amount"})
      .Column("fee_amount", &R::FeeAmount, {.json = "fee_amount"})
      .Column("fee_account_id", &R::FeeAccountID, {.size = 64, .json = "fee_account_id"})
      .Column("reason", &R::Reason, {.size = 255, .json = "reason"})
      .Column("external_ref", &R::ExternalRef, {.size = 128, .json = "external_ref"})
      .Column("debit_balance_after", &R::DebitBalanceAfter, {.json = "debit_balance_after"})
      .Column("credit_balance_after", &R::CreditBalanceAfter, {.json = "credit_balance_after"})
      .Column("fee_balance_after", &R::FeeBalanceAfter, {.json = "fee_balance_after"})
      .Column("idempotent_replay", &R::IdempotentReplay, {.json = "idempotent_replay"})
      .Column("created_at", &R::CreatedAt, {.json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.json = "updated_at"});
  return t;
}

// Several lines share one tx_id, which holds the settlement's ID: a principal and a fee of two
// lines each make four rows with the same value, hence its index. tx_id and account_id have the
// size of the id columns they refer to, 64, and have to be widened together with them.
const db::Table<PelloryJournalEntry>& DescribeTable(const PelloryJournalEntry*) {
  using R = PelloryJournalEntry;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.size = 64, .primary_key = true, .json = "id"})
      .Column("tx_id", &R::TxID, {.size = 64, .indexed = true, .json = "tx_id"})
      .Column("account_id", &R::AccountID, {.size = 64, .indexed = true, .json = "account_id"})
      .Column("dr_cr", &R::DrCr, {.size = 16, .json = "dr_cr"})
      .Column("amount", &R::Amount, {.json = "amount"})
      .Column("currency", &R::Currency, {.size = 8, .json = "currency"})
      .Column("balance_after", &R::BalanceAfter, {.json = "balance_after"})
      .Column("reference", &R::Reference, {.size = 128, .json = "reference"})
      .Column("created_at", &R::CreatedAt, {.json = "created_at"});
  return t;
}

// The id has size 128 here, twice that of the other tables and equal to msg_id. pacs_json and
// signature_hex declare no size. The key "-" is what keeps pacs_json and created_by out of the
// JSON while they remain ordinary columns.
const db::Table<PelloryPayment>& DescribeTable(const PelloryPayment*) {
  using R = PelloryPayment;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.size = 128, .primary_key = true, .json = "id"})
      .Column("msg_id", &R::MsgID, {.size = 128, .indexed = true, .json = "msg_id"})
      .Column("status", &R::Status, {.size = 32, .json = "status"})
      .Column("pacs_json", &R::PacsJSON, {.json = "-"})
      .Column("signature_hex", &R::SignatureHex, {.json = "signature_hex"})
      .Column("hash_hex", &R::HashHex, {.size = 128, .json = "hash_hex"})
      .Column("reason", &R::Reason, {.size = 255, .json = "reason"})
      .Column("created_at", &R::CreatedAt, {.json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.json = "updated_at"})
      .Column("created_by", &R::CreatedBy, {.size = 255, .json = "-"});
  return t;
}

// One overload per row type, all through the column description, so a new column needs no change
// here.
Json ToJson(const PelloryAccount& r) { return model::ColumnsToJson(r); }
Json ToJson(const PellorySettlement& r) { return model::ColumnsToJson(r); }
Json ToJson(const PelloryJournalEntry& r) { return model::ColumnsToJson(r); }
Json ToJson(const PelloryPayment& r) { return model::ColumnsToJson(r); }

}  // namespace vantri::pellory::server
