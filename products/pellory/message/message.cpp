/*
 * Holds the fixed vocabularies of the payment messages and the small functions over them: amount
 * text, checksum, link frames, digest and JSON. BuildFrame and VerifyFrame are a pair that both go
 * through CRC32, so a change to the checksum affects both ends. For the records with JSON in both
 * directions, one field table serves ToJson and FromJson, which keeps the two in step.
 */
#include "products/pellory/message/message.h"

#include <array>
#include <cstdio>
#include <memory>

#include <re2/re2.h>

#include "platform/crypto/sm3.h"
#include "platform/domain/record_json.h"

namespace vantri::pellory::message {

using domain::detail::Key;

// The set is built on the first call and shared by later ones; less<> lets callers look up a
// string_view or literal without making a string.
const std::set<std::string, std::less<>>& ValidCurrencies() {
  static const std::set<std::string, std::less<>> codes{
      "EUR", "USD", "CNY", "GBP", "JPY", "CHF", "CAD", "AUD", "HKD", "SGD",
      "RUB", "INR", "KRW", "SEK", "NOK", "NZD", "MXN", "BRL", "AED", "SAR"};
  return codes;
}

// Compiled once, on the first call, because building an RE2 costs far more than matching with it.
const re2::RE2& uuidV4Pattern() {
  static const re2::RE2 pattern(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$");
  return pattern;
}

std::vector<std::string> SupportedTypes() { return {"pacs.008", "pacs.002", "mt103", "aero.pacs.001"}; }

std::vector<std::string> AeroSvcTypes() {
  return {"LAUNCH",    "TT_AND_C",   "IN_ORBIT_SVC",   "SAT_PROCUREMENT",
          "INSURANCE", "FREQ_COORD", "GROUND_STATION", "DATA_SERVICE"};
}

std::string AmountStr(std::int64_t amount) {
  // Unsigned magnitude, so that the most negative value has one too.
  std::uint64_t a = amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  char buf[32];
  // The sign is printed apart from the digits because whole units of 0 cannot carry one: -5 has
  // magnitude 5, giving 0 and 05, and so "-0.05".
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", amount < 0 ? "-" : "",
                static_cast<unsigned long long>(a / 100), static_cast<unsigned long long>(a % 100));
  return buf;
}

namespace {

// Entry i is what eight single-bit steps make of byte i, so CRC32 can take a whole byte per
// lookup. For i = 128, seven shifts bring it to 1, and the eighth step shifts that out and leaves
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCRCTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Being constexpr, the table is ready before any code runs and needs no start-up order or lock.
constexpr auto kCRCTable = MakeCRCTable();

}  // namespace

std::uint32_t CRC32(std::string_view data) {
  // The register starts with all bits set and is inverted at the end, so empty data gives 0.
  std::uint32_t c = 0xFFFFFFFFu;
  // The low byte of the register, mixed with the data byte, picks the entry; the other 24 bits
  // move down to meet the next bytes.
  for (unsigned char b : data) c = kCRCTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

const Error ErrFramePayloadTooLong = NewError("frame payload too long");

Result<LinkFrame> BuildFrame(std::string payload, std::string src, std::string dest, std::uint16_t seq) {
  // The length must be checked before it is narrowed to 16 bits below: 65536 would become 0, and a
  // receiver would see a wrong PayloadLen.
  if (payload.size() > FrameMaxPayload) {
    return Fail(WrapText("frame payload of " + std::to_string(payload.size()) + " bytes is longer than the " +
                             std::to_string(FrameMaxPayload) + " a frame carries",
                         ErrFramePayloadTooLong));
  }
  LinkFrame f;
  f.SyncHeader = FrameSyncHeader;
  f.Version = FrameVersion;
  f.FrameType = FrameTypeData;
  f.SourceID = std::move(src);
  f.DestID = std::move(dest);
  f.FrameSeq = seq;
  // Length and checksum are read from payload before it is moved into the frame; after the move
  // its content can no longer be relied on.
  f.PayloadLen = static_cast<std::uint16_t>(payload.size());
  f.CRC = CRC32(payload);
  f.Payload = std::move(payload);
  return f;
}

bool VerifyFrame(const LinkFrame* f) {
  if (f == nullptr) return false;
  // PayloadLen is widened rather than the size narrowed, so a payload of 65536 bytes does not pass
  // for a length of 0. The cheap length test also spares the checksum for frames that fail it.
  if (static_cast<std::size_t>(f->PayloadLen) != f->Payload.size()) return false;
  return CRC32(f->Payload) == f->CRC;
}

std::string SM3HashHex(std::string_view data) { return crypto::SM3Hex(data); }

namespace {

// The string is the JSON key and the member pointer says where the value lives, so a new field of
// the record needs an entry here to appear in JSON.
const auto kAeroFields = std::tuple{
    Key("MssnId", &AeroXtnsn::MssnId),       Key("SvcType", &AeroXtnsn::SvcType),
    Key("LchVhcl", &AeroXtnsn::LchVhcl),     Key("TrgtOrbt", &AeroXtnsn::TrgtOrbt),
    Key("CntrctRef", &AeroXtnsn::CntrctRef), Key("PymtMlstn", &AeroXtnsn::PymtMlstn),
    Key("LchSite", &AeroXtnsn::LchSite),     Key("ScdlLchDt", &AeroXtnsn::ScdlLchDt),
};

using P8 = Pacs008;
// Output follows the order of this tuple, and a test compares the full text, so entries are not
// free to move. Aero is an optional record written through its own ToJson.
const auto kPacs008Fields = std::tuple{
    Key("MsgID", &P8::MsgID),
    Key("CreDtTm", &P8::CreDtTm),
    Key("NbOfTxs", &P8::NbOfTxs),
    Key("SttlmMtd", &P8::SttlmMtd),
    Key("InstrId", &P8::InstrId),
    Key("EndToEndId", &P8::EndToEndId),
    Key("TxId", &P8::TxId),
    Key("UETR", &P8::UETR),
    Key("Ccy", &P8::Ccy),
    Key("Amount", &P8::Amount),
    Key("IntrBkSttlmDt", &P8::IntrBkSttlmDt),
    Key("ChrgBr", &P8::ChrgBr),
    Key("DbtrName", &P8::DbtrName),
    Key("DbtrAcct", &P8::DbtrAcct),
    Key("DbtrAgtBIC", &P8::DbtrAgtBIC),
    Key("CdtrName", &P8::CdtrName),
    Key("CdtrAcct", &P8::CdtrAcct),
    Key("CdtrAgtBIC", &P8::CdtrAgtBIC),
    Key("RmtInf", &P8::RmtInf),
    Key("Aero", &P8::Aero),
};

const auto kPacs002Fields = std::tuple{
    Key("OrgnlMsgId", &Pacs002::OrgnlMsgId),
    Key("TxSts", &Pacs002::TxSts),
    Key("StatusReasonCd", &Pacs002::StatusReasonCd),
    Key("Desc", &Pacs002::Desc),
};

const auto kMT103Fields = std::tuple{
    Key("Block1BIC", &MT103::Block1BIC),
    Key("Block2BIC", &MT103::Block2BIC),
    Key("TransactionRef", &MT103::TransactionRef),
    Key("BankOpCode", &MT103::BankOpCode),
    Key("ValueDate", &MT103::ValueDate),
    Key("Currency", &MT103::Currency),
    Key("Amount", &MT103::Amount),
    Key("OrderingAccount", &MT103::OrderingAccount),
    Key("OrderingCustomer", &MT103::OrderingCustomer),
    Key("BeneficiaryBank", &MT103::BeneficiaryBank),
    Key("BeneficiaryAccount", &MT103::BeneficiaryAccount),
    Key("Beneficiary", &MT103::Beneficiary),
    Key("RemittanceInfo", &MT103::RemittanceInfo),
    Key("Charges", &MT103::Charges),
};

}  // namespace

Json ToJson(const AeroXtnsn& a) { return domain::detail::WriteFields(a, kAeroFields); }
Status FromJson(const Json& j, AeroXtnsn& out) { return domain::detail::ReadFields(j, out, kAeroFields); }
Json ToJson(const Pacs008& p) { return domain::detail::WriteFields(p, kPacs008Fields); }
// Reading checks types: an Amount given as the string "12" makes it fail instead of being
// converted.
Status FromJson(const Json& j, Pacs008& out) { return domain::detail::ReadFields(j, out, kPacs008Fields); }
Json ToJson(const Pacs002& p) { return domain::detail::WriteFields(p, kPacs002Fields); }
Status FromJson(const Json& j, Pacs002& out) { return domain::detail::ReadFields(j, out, kPacs002Fields); }
Json ToJson(const MT103& m) { return domain::detail::WriteFields(m, kMT103Fields); }
Status FromJson(const Json& j, MT103& out) { return domain::detail::ReadFields(j, out, kMT103Fields); }

}  // namespace vantri::pellory::message
