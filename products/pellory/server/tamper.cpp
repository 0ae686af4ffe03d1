// The tamper test: seal the demonstration message to the master station,
// open it untouched, flip one ciphertext bit and try again.
#include <fmt/format.h>

#include "platform/http/context.h"
#include "platform/json/json.h"
#include "products/pellory/message/message.h"
#include "products/pellory/message/xml.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/security/envelope.h"
#include "products/pellory/server/demo.h"
#include "products/pellory/server/request.h"
#include "products/pellory/server/server.h"

namespace vantri::pellory::server {

void Server::handleTamperTest(http::Context& c) {
  // Without a PKI both lookups become nullopt, so a missing PKI and a missing certificate end in
  // the same error, before either value is dereferenced below.
  auto gac_cert = pki ? pki->IssuedCert("GAC-01") : std::nullopt;
  auto hcc_cert = pki ? pki->IssuedCert("HCC-01") : std::nullopt;
  if (!gac_cert || !hcc_cert) return errorResponse(c, internalError("PKI 预签证书缺失，无法执行篡改冒烟"));

  const message::Pacs008 pacs = demoPacs({});
  auto xml = message::GeneratePacs008(&pacs);
  if (!xml) return errorResponse(c, internalError("报文生成失败: " + ErrorText(xml.error()), xml.error()));
  // Sealing takes the receiver's public key and the sender's private key; each Open below takes
  // the opposite halves, HCC-01 private and GAC-01 public.
  auto env = security::Seal(hcc_cert->Cert->PubKeyHex, gac_cert->PrivHex, std::string_view(*xml));
  if (!env) return errorResponse(c, internalError("加密信封失败: " + ErrorText(env.error()), env.error()));

  // Control group: opened and its plain text really is the message.
  auto control = security::Open(&*env, hcc_cert->PrivHex, gac_cert->Cert->PubKeyHex);
  // A control that fails to open does not end the handler; it is carried into the verdict and the
  // response.
  const bool control_opened = static_cast<bool>(control);
  // The plain text is read only when the open succeeded, then compared byte for byte with the
  // generated XML.
  const bool decrypted = control && std::string(control->begin(), control->end()) == *xml;

  // The change is made on a copy. XOR with 0x01 always alters the last byte, 0x41 becoming 0x40
  // for example; the empty check is there because back() on an empty container is undefined.
  security::Envelope altered = *env;
  if (!altered.Ciphertext.empty()) altered.Ciphertext.back() ^= 0x01;
  std::string payload;
  // An exception from the JSON writer becomes an error response instead of leaving the handler.
  try {
    payload = json::Write(security::ToJson(altered));
  } catch (const std::exception& e) {
    return errorResponse(c, internalError(std::string("篡改载荷编码失败: ") + e.what()));
  }
  // The frame is built around the altered payload, so its check covers the bytes as they now are
  // and can pass although the ciphertext was changed. A frame that cannot be built just leaves the
  // flag false.
  bool frame_ok = false;
  if (auto frame = message::BuildFrame(payload, "GAC-01", "PRIMARY", 1)) frame_ok = message::VerifyFrame(&*frame);

  // Same keys as the control, so the flipped bit is the only difference between the two attempts.
  auto opened = security::Open(&altered, hcc_cert->PrivHex, gac_cert->Cert->PubKeyHex);
  const bool rejected = !opened;
  const std::string open_error = rejected ? ErrorText(opened.error()) : std::string();

  // A refusal alone proves little, since wrong keys would cause one too; the good verdict
  // therefore also needs the control to have opened.
  const char* verdict = control_opened && rejected
                            ? "篡改报文已被拒绝（SM4-GCM 认证失败 / SM2 验签失败 / SM3 完整性校验兜底）"
                            : "警告：篡改报文未被拒绝，端到端加密保护失效！";
  const std::string conclusion = fmt::format("{}（MsgID={}，控制组解密成功={}，篡改组拒绝={}）", verdict, pacs.MsgID,
                                             control_opened, rejected);
  audit(c, currentUserID(c), "pellory.security.tamper_test", "pellory_security", pacs.MsgID, "TAMPER_TEST",
        Json{{"control_opened", control_opened}, {"tamper_rejected", rejected}, {"frame_crc_ok", frame_ok}},
        rejected ? "success" : "failure");
  // Reached whether or not the altered envelope was refused; the caller has to read the outcome
  // from the body.
  success(c, Json{{"msg_id", pacs.MsgID},
                  {"control",
                   {{"opened", control_opened},
                    {"decrypted", decrypted},
                    {"msg_id", pacs.MsgID},
                    {"amount_str", message::AmountStr(pacs.Amount)}}},
                  {"tampered", {{"rejected", rejected}, {"frame_crc_ok", frame_ok}, {"error", open_error}}},
                  {"conclusion", conclusion}});
}

}  // namespace vantri::pellory::server
