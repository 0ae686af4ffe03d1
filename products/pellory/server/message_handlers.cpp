// The message workbench: types, generation, recognition and parsing,
// validation, signing and verifying of texts, and the message store.
#include <ctime>
#include <limits>

#include "platform/crypto/hex.h"
#include "platform/crypto/sm2.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/pellory/message/message.h"
#include "products/pellory/message/mt103.h"
#include "products/pellory/message/validate.h"
#include "products/pellory/message/xml.h"
#include "products/pellory/security/signature.h"
#include "products/pellory/server/request.h"
#include "products/pellory/server/server.h"

namespace vantri::pellory::server {

namespace {

// The copy is made within the same expression, so the result does not depend on how long the text
// returned by r.Text lives.
std::string trimmed(fieldReader& r, std::string_view key) { return std::string(text::TrimUnicodeSpace(r.Text(key))); }

// The list of types is taken from SupportedTypes, so the message follows that list without an edit
// here. The caller passes the type as it was sent, blanks included.
std::string unsupportedType(const std::string& msg_type) {
  return "不支持的报文类型: " + msg_type + "（支持: " + joinTexts(message::SupportedTypes(), " / ") + "）";
}

// Blank content refused; the untrimmed text is what the parsers read.
Result<std::string> contentOf(fieldReader& r) {
  std::string content = r.Text("content");
  // The reader's own error is reported ahead of the blank check, so a field that could not be read
  // is not described as empty content.
  if (r.Err()) return Fail(r.Err());
  if (text::TrimUnicodeSpace(content).empty()) return Fail(ierr::NewInvalidRequestError("content 不能为空"));
  return content;
}

// Shared by parse and validate, so both give the same answer to a text no parser takes.
const char* kUnrecognised = "无法识别的报文格式（pacs.008/pacs.002 XML 或 MT103 文本）";

}  // namespace

// The signature key is left out when there is none: generated messages have no such key, signed
// texts do.
Json ToJson(const MessageRecord& r) {
  Json out{{"id", r.ID}, {"msg_type", r.MsgType}, {"format", r.Format}, {"content", r.Content}, {"hash", r.Hash}};
  if (!r.Signature.empty()) out["signature"] = r.Signature;
  out["created_at"] = text::FormatRFC3339(r.CreatedAt);
  return out;
}

// The domain's reading of amounts: one sign at most, right before the
// number; with a separator, its decimal reading, without, a count of minor
// units.
Result<std::int64_t> parseAmountCents(std::string_view s) {
  const std::string_view t = text::TrimUnicodeSpace(s);
  // A blank amount is zero, not an error, so a request may leave the field out.
  if (t.empty()) return 0;
  // Used only in the error text, which quotes the amount without one leading minus: "--5" is
  // reported as "-5", while "+-5" is quoted whole.
  const std::string_view body = t.front() == '-' ? t.substr(1) : t;
  auto refused = [&] { return Fail(NewError("金额整数部分非法: " + text::Quote(body))); };
  // The separator decides the unit: "150" is 150 minor units, while "1.5" and "1,5" are decimals
  // that also come to 150. Adding a separator to a whole number therefore multiplies it by 100:
  // "12" is 12, "12." is 1200.
  if (t.find_first_of(".,") == std::string_view::npos) {
    // The sign is parsed together with the digits, so the lowest 64-bit value is accepted although
    // its positive counterpart would overflow.
    auto v = text::ParseInt(t);
    if (!v) return refused();
    return *v;
  }
  // Checks what follows the sign before the decimal parser sees it. As t is already trimmed, rest
  // can differ from its trimmed form only by a leading blank: "-+5.00" fails on the second sign,
  // "- 5.00" on the blank.
  if (t.front() == '-' || t.front() == '+') {
    const std::string_view rest = t.substr(1);
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+' || text::TrimUnicodeSpace(rest) != rest))
      return refused();
  }
  return message::parseAmountToCents(t);
}

// Reads every field first, then reports reader errors, then parses the amount, and fills defaults
// last. Defaults thus go only into a request that was read without error.
Result<message::Pacs008> buildPacs008(const Json& req) {
  fieldReader r(req);
  message::Pacs008 p;
  // Kept as text until the reader's error has been checked, so a field of the wrong JSON type is
  // reported ahead of a malformed amount.
  const std::string amount_text = r.Text("amount_cents");
  p.MsgID = trimmed(r, "msg_id");
  p.UETR = trimmed(r, "uetr");
  p.CreDtTm = trimmed(r, "cre_dt_tm");
  p.NbOfTxs = r.Int("nb_of_txs");
  p.SttlmMtd = trimmed(r, "sttlm_mtd");
  p.InstrId = trimmed(r, "instr_id");
  p.EndToEndId = trimmed(r, "end_to_end_id");
  p.TxId = trimmed(r, "tx_id");
  p.Ccy = text::ToUpper(trimmed(r, "ccy"));
  p.IntrBkSttlmDt = trimmed(r, "intr_bk_sttlm_dt");
  p.ChrgBr = trimmed(r, "chrg_br");
  p.DbtrName = trimmed(r, "dbtr_name");
  p.DbtrAcct = trimmed(r, "dbtr_acct");
  p.DbtrAgtBIC = trimmed(r, "dbtr_agt_bic");
  p.CdtrName = trimmed(r, "cdtr_name");
  p.CdtrAcct = trimmed(r, "cdtr_acct");
  p.CdtrAgtBIC = trimmed(r, "cdtr_agt_bic");
  p.RmtInf = trimmed(r, "rmt_inf");
  // The nested object has a reader of its own, and errors in it do not show in r; hence the
  // separate check inside the block. Without the object p.Aero stays as it was constructed.
  if (const Json* aero = r.Object("aero")) {
    fieldReader a(*aero);
    p.Aero = message::AeroXtnsn{.MssnId = trimmed(a, "mssn_id"),
                                .SvcType = text::ToUpper(trimmed(a, "svc_type")),
                                .LchVhcl = trimmed(a, "lch_vhcl"),
                                .TrgtOrbt = trimmed(a, "trgt_orbt"),
                                .CntrctRef = trimmed(a, "cntrct_ref"),
                                .PymtMlstn = trimmed(a, "pymt_mlstn"),
                                .LchSite = trimmed(a, "lch_site"),
                                .ScdlLchDt = trimmed(a, "scdl_lch_dt")};
    if (a.Err()) return Fail(a.Err());
  }
  if (r.Err()) return Fail(r.Err());
  auto amount = parseAmountCents(amount_text);
  if (!amount) return Fail(ierr::NewInvalidRequestError("amount_cents 非法: " + ErrorText(amount.error())));
  p.Amount = *amount;
  // The made-up ID is a fixed prefix, the local date as eight digits and the first six characters
  // of a new UUID. The handler reads it back from the result to store and return it.
  if (p.MsgID.empty()) p.MsgID = "GAC-CN-BJ-" + localNow("%Y%m%d") + "-" + util::NewUUID().substr(0, 6);
  if (p.UETR.empty()) p.UETR = util::NewUUID();
  // Cut down to whole seconds before formatting.
  if (p.CreDtTm.empty()) p.CreDtTm = text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(text::Now()));
  // Zero and negative counts become 1 rather than being refused.
  if (p.NbOfTxs <= 0) p.NbOfTxs = 1;
  if (p.SttlmMtd.empty()) p.SttlmMtd = "CLRG";
  if (p.ChrgBr.empty()) p.ChrgBr = "SHAR";
  return p;
}

// Keeps two structures in step under msgMu: the map finds a record by ID, and messageOrder holds
// the same IDs from oldest to newest. Code that adds or erases in one must do so in the other.
void Server::storeMessage(MessageRecord r) {
  // A record without an ID is dropped silently and takes no place in the store.
  if (r.ID.empty()) return;
  std::lock_guard lock(msgMu);
  std::string id = r.ID;
  // The flag is true only for a new ID, so a replaced record is not queued twice and keeps its
  // age. A second queue entry would later evict the record while its ID was still listed.
  if (messages.insert_or_assign(id, std::move(r)).second) messageOrder.push_back(std::move(id));
  // With the store full, one new ID takes it one past the limit and the front of the queue goes,
  // so a call evicts at most one record.
  while (messages.size() > kMessageStoreLimit && !messageOrder.empty()) {
    messages.erase(messageOrder.front());
    messageOrder.pop_front();
  }
}

void Server::handleMessageTypes(http::Context& c) {
  // The currencies are copied to a vector in the container's own order; the tests expect "AED"
  // first.
  const auto& currencies = message::ValidCurrencies();
  success(c, Json{{"message_types", message::SupportedTypes()},
                  {"aero_svc_types", message::AeroSvcTypes()},
                  {"valid_currencies", std::vector<std::string>(currencies.begin(), currencies.end())}});
}

// Each branch fills id, format and generated; the shared tail then hashes, stores and audits the
// text. A new type needs its branch to set these three and can leave the tail alone.
void Server::handleMessageGenerate(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string raw_type = r.Text("msg_type");
  if (r.Err()) return errorResponse(c, r.Err());
  // Matching ignores case and outer blanks, so " PACS.008 " works. The raw text is kept for the
  // refusal message.
  const std::string msg_type = text::ToLower(text::TrimUnicodeSpace(raw_type));
  std::string id, format = "xml";
  Result<std::string> generated = std::string();
  if (msg_type == "pacs.002") {
    message::Pacs002 p{.OrgnlMsgId = trimmed(r, "orgnl_msg_id"),
                       .TxSts = trimmed(r, "tx_sts"),
                       .StatusReasonCd = trimmed(r, "status_reason_cd"),
                       .Desc = trimmed(r, "desc")};
    if (r.Err()) return errorResponse(c, r.Err());
    // The report is stored under the ID of the message it is about, so it replaces that message's
    // record if the store still holds one.
    id = p.OrgnlMsgId;
    generated = message::GeneratePacs002(&p);
  } else if (msg_type == "pacs.008" || msg_type == "aero.pacs.001") {
    // buildPacs008 reads the body with its own reader, so its errors come back through p and not
    // through r.
    auto p = buildPacs008(*body);
    if (!p) return errorResponse(c, p.error());
    // Taken after the build, because a blank msg_id has been replaced by a generated one there.
    id = p->MsgID;
    // Both types go through the same generator; the record and the reply keep the type that was
    // asked for.
    generated = message::GeneratePacs008(&*p);
  } else if (msg_type == "mt103") {
    message::MT103 m{.Block1BIC = trimmed(r, "block1_bic"),
                     .Block2BIC = trimmed(r, "block2_bic"),
                     .TransactionRef = trimmed(r, "transaction_ref"),
                     .BankOpCode = trimmed(r, "bank_op_code"),
                     .ValueDate = trimmed(r, "value_date"),
                     .Currency = trimmed(r, "currency"),
                     .Amount = 0,
                     .OrderingAccount = trimmed(r, "ordering_account"),
                     .OrderingCustomer = trimmed(r, "ordering_customer"),
                     .BeneficiaryBank = trimmed(r, "beneficiary_bank"),
                     .BeneficiaryAccount = trimmed(r, "beneficiary_account"),
                     .Beneficiary = trimmed(r, "beneficiary"),
                     .RemittanceInfo = trimmed(r, "remittance_info"),
                     .Charges = trimmed(r, "charges")};
    const std::string amount_text = r.Text("amount_cents");
    // The amount stays 0 in m until the reader's error is checked and the text parsed; only then
    // is it filled in.
    if (r.Err()) return errorResponse(c, r.Err());
    auto amount = parseAmountCents(amount_text);
    if (!amount)
      return errorResponse(c, ierr::NewInvalidRequestError("amount_cents 非法: " + ErrorText(amount.error())));
    m.Amount = *amount;
    id = m.TransactionRef;
    format = "mt";
    generated = message::GenerateMT103(&m);
  } else {
    return errorResponse(c, ierr::NewInvalidRequestError(unsupportedType(raw_type)));
  }
  // Generation failures end in 422 here, ahead of storing and auditing, so a refused message
  // leaves no record and no event.
  if (!generated)
    return errorResponse(c, ierr::New(ierr::ErrValidation, "报文生成失败: " + ErrorText(generated.error())));
  const std::string hash = message::SM3HashHex(*generated);
  storeMessage({.ID = id, .MsgType = msg_type, .Format = format, .Content = *generated, .Hash = hash,
                .Signature = {}, .CreatedAt = text::Now()});
  // The event holds the hash of the message, not its content.
  audit(c, currentUserID(c), "pellory.message.generate", "pellory_message", id, "MESSAGE_GENERATE",
        Json{{"msg_type", msg_type}, {"format", format}, {"hash", hash}}, "success");
  success(c, Json{{"msg_id", id}, {"msg_type", msg_type}, {"format", format}, {"content", *generated}, {"hash", hash}});
}

void Server::handleMessageParse(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  auto content = contentOf(r);
  if (!content) return errorResponse(c, content.error());
  // The parsers are tried in turn and the first success answers. ParsePacs002 accepts even a
  // Document with neither of its fields, so it has to come after ParsePacs008.
  if (auto p = message::ParsePacs008(*content))
    return success(c, Json{{"format", "xml"}, {"doc_type", "FIToFICstmrCdtTrf"}, {"msg_type", "pacs.008"},
                           {"parsed", message::ToJson(*p)}});
  if (auto m = message::ParseMT103(*content))
    return success(c, Json{{"format", "mt"}, {"msg_type", "mt103"}, {"parsed", message::ToJson(*m)}});
  if (auto p = message::ParsePacs002(*content))
    return success(c, Json{{"format", "xml"}, {"doc_type", "FIToFIPmtStsRpt"}, {"msg_type", "pacs.002"},
                           {"parsed", message::ToJson(*p)}});
  errorResponse(c, ierr::New(ierr::ErrValidation, kUnrecognised));
}

void Server::handleMessageValidate(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  auto content = contentOf(r);
  if (!content) return errorResponse(c, content.error());
  std::vector<std::string> findings;
  std::string msg_type;
  // As in parsing, pacs.008 goes before the lenient pacs.002 parser.
  if (auto p = message::ParsePacs008(*content)) {
    msg_type = "pacs.008";
    findings = message::ValidatePacs008(&*p);
  } else if (auto s = message::ParsePacs002(*content)) {
    msg_type = "pacs.002";
    // The two required fields of a pacs.002 are checked right here, while the other two formats
    // have validators in the message library.
    if (s->OrgnlMsgId.empty()) findings.push_back("OrgnlMsgId 必填");
    if (s->TxSts.empty()) findings.push_back("TxSts 必填");
  } else if (auto m = message::ParseMT103(*content)) {
    msg_type = "mt103";
    findings = message::ValidateMT103(&*m);
  } else {
    return errorResponse(c, ierr::New(ierr::ErrValidation, kUnrecognised));
  }
  // A recognised message with findings is still answered with success and "valid": false; only a
  // text of no known format is an error.
  success(c, Json{{"valid", findings.empty()}, {"msg_type", msg_type}, {"errors", listOrNull(findings)}});
}

// The private key is used for this request only: never stored or logged.
void Server::handleMessageSign(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  auto content = contentOf(r);
  const std::string key = trimmed(r, "priv_key_hex");
  if (!content) return errorResponse(c, content.error());
  // contentOf checked the reader before the key was read, so this second check is the one that
  // reports a bad priv_key_hex field.
  if (r.Err()) return errorResponse(c, r.Err());
  if (key.empty()) return errorResponse(c, ierr::NewInvalidRequestError("priv_key_hex 不能为空"));
  auto parsed = crypto::SM2PrivateKeyFromHex(key);
  if (!parsed)
    return errorResponse(c, ierr::NewInvalidRequestError("priv_key_hex 非法（需为 32 字节 SM2 私钥 hex）: " +
                                                         ErrorText(parsed.error())));
  // The untrimmed content is signed, so a verifier has to present it with the same blanks.
  auto sig = security::SignPayload(*parsed, std::string_view(*content));
  if (!sig) return errorResponse(c, ierr::New(ierr::ErrSecurityService, "签名失败: " + ErrorText(sig.error())));
  // The ID is built from the local time and eight characters of a new UUID, so two signings in the
  // same second still get different records.
  const std::string record_id = "sign-" + localNow("%H%M%S") + "-" + util::NewUUID().substr(0, 8);
  storeMessage({.ID = record_id, .MsgType = "signed", .Format = "raw", .Content = *content, .Hash = sig->HashHex,
                .Signature = sig->SignatureHex, .CreatedAt = text::Now()});
  success(c, Json{{"signature", sig->SignatureHex}, {"hash", sig->HashHex}, {"record_id", record_id}});
}

void Server::handleMessageVerify(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string content = r.Text("content");
  const std::string pub = trimmed(r, "pub_key_hex");
  const std::string sig = trimmed(r, "signature");
  if (r.Err()) return errorResponse(c, r.Err());
  if (text::TrimUnicodeSpace(content).empty() || pub.empty() || sig.empty())
    return errorResponse(c, ierr::NewInvalidRequestError("content / pub_key_hex / signature 均不能为空"));
  auto parsed = crypto::SM2PublicKeyFromHex(pub);
  if (!parsed)
    return errorResponse(c, ierr::NewInvalidRequestError("pub_key_hex 非法（需为 65 字节未压缩 SM2 公钥点 hex）: " +
                                                         ErrorText(parsed.error())));
  // The decoded bytes are not used; this step makes malformed hex a 400 for the client instead of
  // a failure of the verification below, which takes the hex text itself.
  if (auto d = crypto::DecodeHex(sig); !d)
    return errorResponse(c, ierr::NewInvalidRequestError("signature 非法（需为 SM2 签名 DER hex）: " +
                                                         ErrorText(d.error())));
  // Two outcomes are kept apart: a check that could not be carried out is an error, a signature
  // that does not match is a success with "valid": false.
  auto ok = security::VerifyPayload(*parsed, std::string_view(content), sig);
  if (!ok) return errorResponse(c, ierr::New(ierr::ErrSecurityService, "验签错误: " + ErrorText(ok.error())));
  success(c, Json{{"valid", *ok}});
}

void Server::handleMessageGet(http::Context& c) {
  const std::string id = c.Param("id");
  std::optional<MessageRecord> found;
  {
    // The record is copied under the lock and turned into JSON after it is released. A reference
    // would not do, as storeMessage may replace or evict the record meanwhile.
    std::lock_guard lock(msgMu);
    if (auto it = messages.find(id); it != messages.end()) found = it->second;
  }
  if (!found) return errorResponse(c, ierr::New(ierr::ErrNotFound, "报文记录不存在: " + id));
  success(c, ToJson(*found));
}

}  // namespace vantri::pellory::server
