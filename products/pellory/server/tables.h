// The payment server's own tables: settlement accounts, settlement results,
// journal lines and payments as persisted. Column names and JSON keys are
// the field names in lower snake case; amounts are minor units.
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::pellory::server {

struct PelloryAccount {
  std::string ID;
  std::string Owner;
  std::string Type;
  std::string Currency;
  std::int64_t Balance = 0;
  bool Frozen = false;
  std::string Status;
  Time CreatedAt{};
  static constexpr const char* TableName() { return "accounts"; }
};

struct PellorySettlement {
  std::string ID;
  std::string MsgID;
  std::string Status;
  std::string DebitAccountID;
  std::string CreditAccountID;
  std::string DebitCcy;
  std::string CreditCcy;
  std::int64_t Amount = 0;
  std::int64_t FeeAmount = 0;
  std::string FeeAccountID;
  std::string Reason;
  std::string ExternalRef;
  std::int64_t DebitBalanceAfter = 0;
  std::int64_t CreditBalanceAfter = 0;
  std::int64_t FeeBalanceAfter = 0;
  bool IdempotentReplay = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  static constexpr const char* TableName() { return "settlements"; }
};

struct PelloryJournalEntry {
  std::string ID;
  std::string TxID;
  std::string AccountID;
  std::string DrCr;
  std::int64_t Amount = 0;
  std::string Currency;
  std::int64_t BalanceAfter = 0;
  std::string Reference;
  Time CreatedAt{};
  static constexpr const char* TableName() { return "journal_entries"; }
};

struct PelloryPayment {
  std::string ID;
  std::string MsgID;
  std::string Status;
  std::string PacsJSON;  // never part of the JSON form
  std::string SignatureHex;
  std::string HashHex;
  std::string Reason;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string CreatedBy;  // the payment's creator; never part of the JSON form
  static constexpr const char* TableName() { return "payments"; }
};

const db::Table<PelloryAccount>& DescribeTable(const PelloryAccount*);
const db::Table<PellorySettlement>& DescribeTable(const PellorySettlement*);
const db::Table<PelloryJournalEntry>& DescribeTable(const PelloryJournalEntry*);
const db::Table<PelloryPayment>& DescribeTable(const PelloryPayment*);

// Each row under its columns' JSON keys, in table order.
Json ToJson(const PelloryAccount& r);
Json ToJson(const PellorySettlement& r);
Json ToJson(const PelloryJournalEntry& r);
Json ToJson(const PelloryPayment& r);

}  // namespace vantri::pellory::server
