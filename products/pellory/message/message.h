// Payment message records and their small vocabulary.
//
//   Pacs008 / AeroXtnsn   FI-to-FI customer credit transfer, one transaction,
//                         optional aerospace extension
//   Pacs002               payment status report about one pacs.008
//   MT103                 MT103 customer credit transfer, flattened
//   LinkFrame             link-layer frame of the simulated satellite network
//
// Money is a signed 64-bit count of hundredths of the currency unit for every
// currency (JPY 5000 is 50.00). Records are plain values without locks; a
// thread that shares one must not change it.
//
// JSON: ToJson/FromJson write each field under its own name ("MsgID",
// "CreDtTm", ...), integers as numbers, an absent Aero as null.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace re2 {
class RE2;
}

namespace vantri::pellory::message {

// The aerospace payment extension.
struct AeroXtnsn {
  std::string MssnId;     // mission identifier
  std::string SvcType;    // one of AeroSvcTypes()
  std::string LchVhcl;    // launch vehicle
  std::string TrgtOrbt;   // target orbit
  std::string CntrctRef;  // contract reference
  std::string PymtMlstn;  // payment milestone
  std::string LchSite;    // launch site
  std::string ScdlLchDt;  // scheduled launch date, carried unchanged

  bool operator==(const AeroXtnsn&) const = default;
};

// One FI-to-FI customer credit transfer carrying exactly one transaction.
struct Pacs008 {
  std::string MsgID;
  std::string CreDtTm;  // carried unchanged
  std::int64_t NbOfTxs = 0;
  std::string SttlmMtd;  // e.g. "CLRG"; may be empty
  std::string InstrId;   // may be empty
  std::string EndToEndId;
  std::string TxId;  // may be empty
  std::string UETR;  // version-4 UUID text
  std::string Ccy;   // ISO 4217, upper case
  std::int64_t Amount = 0;    // hundredths
  std::string IntrBkSttlmDt;  // carried unchanged; may be empty
  std::string ChrgBr;         // e.g. "SHAR"; may be empty
  std::string DbtrName;
  std::string DbtrAcct;
  std::string DbtrAgtBIC;  // may be empty
  std::string CdtrName;
  std::string CdtrAcct;
  std::string CdtrAgtBIC;  // may be empty
  std::string RmtInf;      // may be empty
  std::optional<AeroXtnsn> Aero;

  bool operator==(const Pacs008&) const = default;
};

// A payment status report about one earlier pacs.008.
struct Pacs002 {
  std::string OrgnlMsgId;      // MsgID of the reported pacs.008
  std::string TxSts;           // "ACCP", "RJCT", ...
  std::string StatusReasonCd;  // may be empty
  std::string Desc;            // may be empty

  bool operator==(const Pacs002&) const = default;
};

// One MT103 customer credit transfer, flattened.
struct MT103 {
  std::string Block1BIC;
  std::string Block2BIC;
  std::string TransactionRef;  // field 20 and block 3 reference
  std::string BankOpCode;      // 23B; may be empty
  std::string ValueDate;       // YYMMDD (32A)
  std::string Currency;        // 32A
  std::int64_t Amount = 0;     // hundredths (32A)
  std::string OrderingAccount;     // 50K, without the leading "/"
  std::string OrderingCustomer;    // 50K lines joined by "\n"
  std::string BeneficiaryBank;     // 57A; may be empty
  std::string BeneficiaryAccount;  // 59, without the leading "/"
  std::string Beneficiary;         // 59 lines joined by "\n"
  std::string RemittanceInfo;      // 70 lines joined by "\n"; may be empty
  std::string Charges;             // 71A; may be empty

  bool operator==(const MT103&) const = default;
};

inline constexpr std::uint32_t FrameSyncHeader = 0x1A2B3C4D;
inline constexpr std::uint8_t FrameVersion = 1;
inline constexpr std::uint8_t FrameTypeData = 1;
inline constexpr std::uint8_t FrameTypeACK = 2;  // reserved
inline constexpr std::uint8_t FrameTypeNACK = 3;  // reserved
inline constexpr std::uint8_t FrameTypeBeacon = 4;  // reserved

// The link-layer frame; in memory only, never written out as bytes.
struct LinkFrame {
  std::uint32_t SyncHeader = 0;
  std::uint8_t Version = 0;
  std::uint8_t FrameType = 0;
  std::string SourceID;
  std::string DestID;
  std::uint16_t FrameSeq = 0;
  std::uint16_t PayloadLen = 0;  // payload length
  std::string Payload;           // bytes
  std::uint32_t CRC = 0;         // CRC32(Payload)

  bool operator==(const LinkFrame&) const = default;
};

// The 20 accepted currency codes; exact membership ("cny" is not one).
const std::set<std::string, std::less<>>& ValidCurrencies();

// "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$",
// anchored to the whole text.
const re2::RE2& uuidV4Pattern();

// "pacs.008", "pacs.002", "mt103", "aero.pacs.001".
std::vector<std::string> SupportedTypes();
// "LAUNCH", "TT_AND_C", "IN_ORBIT_SVC", "SAT_PROCUREMENT", "INSURANCE",
// "FREQ_COORD", "GROUND_STATION", "DATA_SERVICE".
std::vector<std::string> AeroSvcTypes();

// Sign, whole units, ".", two digits: -150 -> "-1.50".
std::string AmountStr(std::int64_t amount);

// CRC-32 of IEEE 802.3 (zlib, gzip, PNG).
std::uint32_t CRC32(std::string_view data);

// The longest payload a frame carries: its length field has 16 bits.
inline constexpr std::size_t FrameMaxPayload = 65535;
// The error of a payload longer than FrameMaxPayload.
extern const Error ErrFramePayloadTooLong;

// A data frame carrying payload; a payload longer than FrameMaxPayload is
// refused with ErrFramePayloadTooLong.
Result<LinkFrame> BuildFrame(std::string payload, std::string src, std::string dest, std::uint16_t seq);
// False for null, for a PayloadLen that differs from the payload's full length
// and for a CRC mismatch; the other header fields are not examined.
bool VerifyFrame(const LinkFrame* f);

// SM3 digest of data as 64 lowercase hexadecimal digits.
std::string SM3HashHex(std::string_view data);

Json ToJson(const AeroXtnsn& a);
Status FromJson(const Json& j, AeroXtnsn& out);
Json ToJson(const Pacs008& p);
Status FromJson(const Json& j, Pacs008& out);
Json ToJson(const Pacs002& p);
Status FromJson(const Json& j, Pacs002& out);
Json ToJson(const MT103& m);
Status FromJson(const Json& j, MT103& out);

}  // namespace vantri::pellory::message
