// Sample records for tests and benchmarks.
#pragma once

#include "products/pellory/message/message.h"

namespace vantri::pellory::message::testing {

// Only what the XML layout always writes.
inline Pacs008 MinimalPacs008() {
  Pacs008 p;
  p.MsgID = "M1";
  p.CreDtTm = "2026-01-02T03:04:05+08:00";
  p.NbOfTxs = 1;
  p.EndToEndId = "E2E";
  p.UETR = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  p.Ccy = "EUR";
  p.Amount = 5000000000;
  return p;
}

// The smallest record that passes ValidatePacs008.
inline Pacs008 ValidPacs008() {
  Pacs008 p = MinimalPacs008();
  p.DbtrName = "D";
  p.DbtrAcct = "DA";
  p.CdtrName = "C";
  p.CdtrAcct = "CA";
  return p;
}

// Every field set, texts that need escaping included.
inline Pacs008 CompletePacs008() {
  Pacs008 p = MinimalPacs008();
  p.SttlmMtd = "CLRG";
  p.InstrId = "INSTR-1";
  p.TxId = "TX-1";
  p.Amount = 123456;
  p.IntrBkSttlmDt = "2026-01-02";
  p.ChrgBr = "SHAR";
  p.DbtrName = "航天 <Debtor> & \"Co\" 'Ltd'";
  p.DbtrAcct = "CN001";
  p.DbtrAgtBIC = "BKCHCNBJXXX";
  p.CdtrName = "Creditor\tGmbH\r\nline";
  p.CdtrAcct = "DE002";
  p.CdtrAgtBIC = "DEUTDEFFXXX";
  p.RmtInf = "  invoice 42  ";
  p.Aero = AeroXtnsn{"CE-7", "LAUNCH", "LM-3B", "GTO", "C-2026-01", "M2", "Xichang", "2026-03-01"};
  return p;
}

// An MT103 with every field set.
inline MT103 CompleteMT103() {
  MT103 m;
  m.Block1BIC = "BKCHCNBJXXX";
  m.Block2BIC = "DEUTDEFFXXX";
  m.TransactionRef = "REF-2026-0001";
  m.BankOpCode = "CRED";
  m.ValueDate = "260102";
  m.Currency = "EUR";
  m.Amount = 123456;
  m.OrderingAccount = "CN001";
  m.OrderingCustomer = "Orbital Ltd\n1 Launch Rd";
  m.BeneficiaryBank = "DEUTDEFFXXX";
  m.BeneficiaryAccount = "DE002";
  m.Beneficiary = "Ground GmbH";
  m.RemittanceInfo = "INV 1\nINV 2";
  m.Charges = "SHA";
  return m;
}

}  // namespace vantri::pellory::message::testing
