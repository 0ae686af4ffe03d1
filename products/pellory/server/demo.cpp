#include "products/pellory/server/demo.h"

#include <fmt/format.h>

#include <ctime>
#include <map>

#include "platform/crypto/hex.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/pellory/gac/client.h"
#include "products/pellory/hcc/compliance.h"
#include "products/pellory/hcc/recon.h"
#include "products/pellory/hcc/risk.h"
#include "products/pellory/message/validate.h"
#include "products/pellory/message/xml.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/security/envelope.h"
#include "products/pellory/security/signature.h"
#include "products/pellory/server/request.h"
#include "products/pellory/server/server.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/engine.h"
#include "products/pellory/settlement/ledger.h"
#include "products/pellory/sspm/gateway.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::server {

namespace {

using namespace std::chrono_literals;

constexpr const char* kScenario = "Corvine→Halvorn 发射服务费（星地全链路）";
constexpr const char* kPayer = "QX-CN-0001-BJ";
constexpr const char* kPayee = "QX-FR-0003-PAR";

std::string orDefault(std::string_view v, std::string_view fallback) {
  std::string_view t = text::TrimUnicodeSpace(v);
  return std::string(t.empty() ? fallback : t);
}

// The steps of one run, in order.
class stepLog {
 public:
  void Ok(int step, const char* name, std::string detail, Json data) {
    steps_.push_back(Json{{"step", step}, {"name", name}, {"status", "success"}, {"detail", std::move(detail)},
                          {"data", std::move(data)}});
  }
  void Failed(int step, const char* name, const std::string& base, const std::string& err,
              std::optional<Json> data = std::nullopt) {
    Json s{{"step", step}, {"name", name}, {"status", "failure"}, {"detail", base + "（错误: " + err + "）"}};
    if (data) s["data"] = std::move(*data);
    steps_.push_back(std::move(s));
  }
  Json Steps() const { return steps_; }

 private:
  Json steps_ = Json::array();
};

}  // namespace

message::Pacs008 demoPacs(const DemoRunRequest& req) {
  const Time now = text::Now();
  message::Pacs008 p;
  p.MsgID = "GAC-CN-BJ-" + utcFormat(now, "%Y%m%d") + "-" + util::NewUUID().substr(0, 6);
  p.CreDtTm = text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  p.NbOfTxs = 1;
  p.SttlmMtd = "CLRG";
  p.InstrId = "INV-2026-QX-0042";
  p.EndToEndId = "E2E-GAC-CN-BJ-DEMO";
  p.TxId = "TXN-" + utcFormat(now, "%Y%m%d");
  p.UETR = util::NewUUID();
  p.Ccy = "EUR";
  auto amount = text::ParseInt(text::TrimUnicodeSpace(req.AmountCents));
  p.Amount = amount && *amount > 0 ? *amount : kDemoDefaultAmount;
  p.IntrBkSttlmDt = utcFormat(now + std::chrono::hours(72), "%Y-%m-%d");
  p.ChrgBr = "SHAR";
  p.DbtrName = "Corvine Aerospace Co., Ltd.";
  p.DbtrAcct = orDefault(req.DbtrAcct, kPayer);
  p.DbtrAgtBIC = "BKCHCNBJ110";
  p.CdtrName = "Halvorn Operations S.A.";
  p.CdtrAcct = orDefault(req.CdtrAcct, kPayee);
  p.CdtrAgtBIC = "BNPAFRPPXXX";
  p.RmtInf = orDefault(req.RmtInf, "发射服务费（Launch Service Fee）- Mission QX-2026-042");
  p.Aero = message::AeroXtnsn{.MssnId = "QX-2026-042",
                              .SvcType = text::ToUpper(orDefault(req.SvcType, "LAUNCH")),
                              .LchVhcl = "CZ-7A",
                              .TrgtOrbt = "LEO 500km",
                              .CntrctRef = "QX-CON-2026-042",
                              .PymtMlstn = "MILESTONE-03",
                              .LchSite = "Wenchang",
                              .ScdlLchDt = "2026-12-18"};
  return p;
}

Status openDemoAccounts(settlement::MemoryAccountStore& store) {
  struct spec {
    const char* id;
    const char* owner;
    std::int64_t funding;
  };
  static constexpr spec kAccounts[] = {
      {kPayer, "Corvine航天（演示）", 6000000000},
      {kPayee, "Halvorn 运营（演示）", 0},
      {"QX-TEST-0001", "Tessival 测试账户", 0},
      {"QX-FEE-INC", "Tessival 系统费用账户", 0},
      {"GL-NET", "系统往来（清算）", -6000000000},
  };
  const ctx::Context bg = ctx::Background();
  for (const auto& a : kAccounts) {
    settlement::Account acct{.ID = a.id,
                             .Owner = a.owner,
                             .Type = std::string(settlement::AccountInternal),
                             .Currency = "EUR",
                             .Status = std::string(settlement::AccountActive)};
    if (auto st = store.OpenAccount(bg, &acct); !st)
      return Fail(NewError(fmt::format("演示开户失败 {}: {}", a.id, ErrorText(st.error()))));
    if (a.funding != 0) {
      if (auto b = store.AdjustBalance(bg, a.id, a.funding); !b)
        return Fail(NewError(fmt::format("演示余额注入失败 {}: {}", a.id, ErrorText(b.error()))));
    }
  }
  return {};
}

Result<Json> runDemo(const ctx::Context& c, const DemoRunRequest& req, std::shared_ptr<security::CA> pki,
                     std::shared_ptr<hcc::ComplianceEngine> compliance) {
  if (!pki) return Fail(NewError("PKI 未初始化"));
  const message::Pacs008 pacs = demoPacs(req);
  Json result{{"demo_id", "DEMO-" + localNow("%H%M%S") + "-" + util::NewUUID().substr(0, 6)},
              {"scenario", kScenario},
              {"amount_cents", std::to_string(pacs.Amount)},
              {"success", false},
              {"steps", Json::array()}};
  stepLog log;
  auto finish = [&](bool ok) {
    result["success"] = ok;
    result["steps"] = log.Steps();
    result["completed_at"] = text::FormatRFC3339(text::Now());
    return result;
  };

  auto client = gac::NewClient("GAC-CN-BJ-DEMO", "CN", pki);
  if (!client) {
    log.Failed(0, "初始化", "创建演示 GAC 客户端失败", ErrorText(client.error()));
    return finish(false);
  }
  auto topo = sspm::NewDemoTopology();
  auto gw = sspm::NewGateway(topo, gatewayLinkConfig, gatewayISLConfig);
  auto hcc_cert = pki->IssuedCert("HCC-01");

  // 1. message
  const char* name1 = "GAC 报文生成";
  auto xml = message::GeneratePacs008(&pacs);
  if (!xml) {
    log.Failed(1, name1, "GeneratePacs008 生成 XML", ErrorText(xml.error()));
    return finish(false);
  }
  auto payment = (*client)->CreatePayment(std::make_shared<const message::Pacs008>(pacs));
  if (!payment) {
    log.Failed(1, name1, "CreatePayment 创建 DRAFT 支付", ErrorText(payment.error()));
    return finish(false);
  }
  log.Ok(1, name1, "Pacs008 生成完成（DRAFT）",
         Json{{"msg_id", pacs.MsgID},
              {"amount", message::AmountStr(pacs.Amount)},
              {"ccy", pacs.Ccy},
              {"dbtr", pacs.DbtrName},
              {"cdtr", pacs.CdtrName},
              {"aero", pacs.Aero ? message::ToJson(*pacs.Aero) : Json(nullptr)},
              {"xml", *xml}});

  // 2. signature
  const char* name2 = "国密签名";
  auto sig = security::SignPayload((*client)->PrivKey, std::string_view(*xml));
  if (!sig) {
    log.Failed(2, name2, "SignPayload（SM3 摘要 + SM2 签名）", ErrorText(sig.error()));
    return finish(false);
  }
  if (auto st = (*client)->SignPayment(payment->get()); !st) {
    log.Failed(2, name2, "SignPayment 置 SIGNED", ErrorText(st.error()));
    return finish(false);
  }
  log.Ok(2, name2, "报文已签名（SIGNED）", Json{{"signature", sig->SignatureHex}, {"hash", sig->HashHex}});

  // 3. envelope
  const char* name3 = "端到端加密";
  if (!hcc_cert) {
    log.Failed(3, name3, "Seal（SM2 密钥协商 + SM4-GCM 密文信封）", "HCC-01 证书缺失");
    return finish(false);
  }
  auto env = security::Seal(hcc_cert->Cert->PubKeyHex, (*client)->PrivKey, std::string_view(*xml));
  if (!env) {
    log.Failed(3, name3, "Seal（SM2 密钥协商 + SM4-GCM 密文信封）", ErrorText(env.error()));
    return finish(false);
  }
  std::string env_json;
  try {
    env_json = json::Write(security::ToJson(*env));
  } catch (const std::exception& e) {
    log.Failed(3, name3, "信封 JSON 序列化", e.what());
    return finish(false);
  }
  log.Ok(3, name3, "密文信封已生成",
         Json{{"ciphertext_len", env->Ciphertext.size()},
              {"nonce_hex", crypto::EncodeHex(env->Nonce)},
              {"hash_hex", env->HashHex},
              {"pub_key_hex", env->PubKeyHex}});

  // 4. link, taken down and brought back
  const char* name4 = "星地链路传输";
  auto frame = message::BuildFrame(env_json, (*client)->ID, "PRIMARY", 1);
  if (!frame) {
    log.Failed(4, name4, "链路帧完整性校验（CRC）失败", "CRC 校验失败，帧已被篡改或损坏");
    return finish(false);
  }
  gw->SetLinkOffline("PRIMARY", true);
  const bool link_down = !gw->SendFrame(c, &*frame, "PRIMARY");
  const int pending = gw->PendingCount("PRIMARY");
  gw->SetLinkOffline("PRIMARY", false);
  auto received = gw->Receive(c.WithTimeout(5s));
  if (!received) {
    log.Failed(4, name4, "HCC 接收帧超时", ErrorText(received.error()));
    return finish(false);
  }
  if (!message::VerifyFrame(&*received)) {
    log.Failed(4, name4, "链路帧完整性校验（CRC）失败", "CRC 校验失败，帧已被篡改或损坏");
    return finish(false);
  }
  if (auto st = (*payment)->Transition(gac::PaySent, "信封经星地链路送达 HCC（断链恢复补发）"); !st) {
    log.Failed(4, name4, "支付状态置 SENT", ErrorText(st.error()));
    return finish(false);
  }
  log.Ok(4, name4, "星地链路送达（含断链恢复）",
         Json{{"link_down", link_down},
              {"pending_cached", pending},
              {"recovered", true},
              {"frame_seq", received->FrameSeq},
              {"frame_payload_len", received->Payload.size()},
              {"frame_crc_ok", true}});

  // 5. master station opens and parses
  const char* name5 = "HCC 接收解密";
  security::Envelope got;
  {
    auto j = json::Parse(received->Payload);
    Status st = j ? security::FromJson(*j, got) : Status(Fail(j.error()));
    if (!st) {
      log.Failed(5, name5, "信封反序列化失败", ErrorText(st.error()));
      return finish(false);
    }
  }
  auto plain = security::Open(&got, hcc_cert->PrivHex, (*client)->PubKey);
  if (!plain) {
    log.Failed(5, name5, "Open（SM4-GCM 解密 + SM2 验签 + SM3 完整性）", ErrorText(plain.error()));
    return finish(false);
  }
  auto parsed = message::ParsePacs008(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!parsed) {
    log.Failed(5, name5, "ParsePacs008 解析", ErrorText(parsed.error()));
    return finish(false);
  }
  if (auto problems = message::ValidatePacs008(&*parsed); !problems.empty()) {
    log.Failed(5, name5, "解密后报文校验", "报文校验失败: " + text::FormatList(problems));
    return finish(false);
  }
  log.Ok(5, name5, "信封解密验签 + 报文解析通过",
         Json{{"msg_id", parsed->MsgID},
              {"amount", message::AmountStr(parsed->Amount)},
              {"ccy", parsed->Ccy},
              {"dbtr_acct", parsed->DbtrAcct},
              {"cdtr_acct", parsed->CdtrAcct},
              {"ue_tr", parsed->UETR}});

  // 6. compliance
  const char* name6 = "合规筛查";
  if (!compliance) compliance = hcc::NewComplianceEngine();
  auto comp = compliance->CheckPayment(c, &*parsed);
  if (!comp) {
    log.Failed(6, name6, "CheckPayment 执行", ErrorText(comp.error()));
    return finish(false);
  }
  if (comp->Status != "PASS") {
    log.Failed(6, name6, "CheckPayment 结果", "合规未通过（" + comp->Status + "）", hcc::ToJson(*comp));
    return finish(false);
  }
  log.Ok(6, name6, "合规筛查 PASS（制裁名单 + KYC + LLM 辅助）",
         Json{{"status", comp->Status}, {"level", comp->Level}, {"kyc", comp->KYC}, {"llm", comp->LLMNote}});

  // 7. risk
  const char* name7 = "风控评估";
  auto risk = hcc::NewRiskEngine();
  risk->SetCompliance(compliance);
  risk->SetCreditLimits({{kPayer, 10000000000}, {kPayee, 10000000000}, {"QX-FEE-INC", 0}});
  auto assessed = risk->Assess(c, &*parsed);
  if (!assessed) {
    log.Failed(7, name7, "Assess 执行", ErrorText(assessed.error()));
    return finish(false);
  }
  log.Ok(7, name7,
         assessed->Approved ? std::string("风控自动通过（评分 < 40）")
                            : fmt::format("风控决策={}（评分 {}），HCC 人工复核后放行", assessed->Level, assessed->Score),
         Json{{"score", assessed->Score},
              {"level", assessed->Level},
              {"approved", assessed->Approved},
              {"reasons", assessed->Reasons}});

  // 8. settlement on the run's own books
  const char* name8 = "结算";
  auto store = settlement::NewMemoryAccountStore();
  if (auto st = openDemoAccounts(*store); !st) return Fail(st.error());
  auto ledger = settlement::NewLedger(store);
  auto engine = settlement::NewEngine(store, ledger, "QX-FEE-INC");
  auto settled = engine->SettleInternal(c, &*parsed, kPayer, kPayee);
  if (!settled) {
    log.Failed(8, name8, "SettleInternal（复式记账 + 手续费）", ErrorText(settled.error()));
    return finish(false);
  }
  if (settled->Status != settlement::StateSettled) {
    log.Failed(8, name8, "结算状态", "结算未完成（" + settled->Status + "）", settlement::ToJson(*settled));
    return finish(false);
  }
  log.Ok(8, name8, "内部结算 SETTLED（复式记账借贷平衡）",
         Json{{"settlement_id", settled->ID},
              {"status", settled->Status},
              {"amount", message::AmountStr(settled->Amount)},
              {"fee", message::AmountStr(settled->FeeAmount)},
              {"debit_after", message::AmountStr(settled->DebitBalanceAfter)},
              {"credit_after", message::AmountStr(settled->CreditBalanceAfter)}});

  // 9. reconciliation
  const char* name9 = "对账";
  auto report = hcc::Reconcile(c, ledger.get(), store.get());
  if (!report) {
    log.Failed(9, name9, "Reconcile 执行", ErrorText(report.error()));
    return finish(false);
  }
  if (!report->Balanced) {
    log.Failed(9, name9, "借贷平衡校验", "对账不平衡: " + text::FormatList(report->DiffList), hcc::ToJson(*report));
    return finish(false);
  }
  log.Ok(9, name9, "对账 Balanced=true（借贷平衡 + 账户日终一致）",
         Json{{"balanced", report->Balanced},
              {"debit", message::AmountStr(report->TotalDebit)},
              {"credit", message::AmountStr(report->TotalCredit)},
              {"text", hcc::String(&*report)}});

  // 10. receipt
  const char* name10 = "结算回执";
  message::Pacs002 receipt{.OrgnlMsgId = pacs.MsgID, .TxSts = "ACCP", .StatusReasonCd = "COMPLIANCE_PASS",
                           .Desc = "合规/风控/结算通过"};
  auto receipt_xml = message::GeneratePacs002(&receipt);
  if (!receipt_xml) {
    log.Failed(10, name10, "GeneratePacs002（ACCP）", ErrorText(receipt_xml.error()));
    return finish(false);
  }
  auto back = message::ParsePacs002(*receipt_xml);
  if (!back) {
    log.Failed(10, name10, "回执解析", ErrorText(back.error()));
    return finish(false);
  }
  if (back->TxSts != "ACCP") {
    log.Failed(10, name10, "回执解析", "回执状态异常", message::ToJson(*back));
    return finish(false);
  }
  if (auto st = (*client)->MarkAcked(payment->get(), "ACCP"); !st) {
    log.Failed(10, name10, "GAC MarkAcked", ErrorText(st.error()));
    return finish(false);
  }
  log.Ok(10, name10, "pacs.002（ACCP）回执已送达 GAC，支付状态 ACKED",
         Json{{"receipt_xml", *receipt_xml}, {"payment_status", (*payment)->Snapshot()->Status}});
  return finish(true);
}

void Server::handleDemoRun(http::Context& c) {
  DemoRunRequest req;
  if (!text::TrimUnicodeSpace(c.Body()).empty()) {
    auto body = decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    fieldReader r(*body);
    req.AmountCents = r.Text("amount_cents");
    req.SvcType = r.Text("svc_type");
    req.DbtrAcct = r.Text("dbtr_acct");
    req.CdtrAcct = r.Text("cdtr_acct");
    req.RmtInf = r.Text("rmt_inf");
    if (r.Err()) return errorResponse(c, r.Err());
  }
  auto result = runDemo(c.Ctx().WithTimeout(30s), req, pki, compliance);
  if (!result) return errorResponse(c, internalError("一键演示执行失败: " + ErrorText(result.error()), result.error()));
  std::string steps;
  for (const auto& s : (*result)["steps"])
    steps += (steps.empty() ? "" : "|") + std::to_string(s["step"].get<int>()) + ":" + s["status"].get<std::string>();
  const bool ok = (*result)["success"].get<bool>();
  audit(c, currentUserID(c), "pellory.demo.run", "pellory_demo", (*result)["demo_id"].get<std::string>(), "DEMO_RUN",
        Json{{"amount_cents", (*result)["amount_cents"]}, {"steps", steps}, {"success", ok}},
        ok ? "success" : "failure");
  if (ok) {
    std::lock_guard lock(demoMu);
    demoLast = *result;
  }
  success(c, std::move(*result));
}

void Server::handleDemoStatus(http::Context& c) {
  std::optional<Json> last;
  {
    std::lock_guard lock(demoMu);
    last = demoLast;
  }
  if (!last) return success(c, Json{{"demo_id", ""}, {"success", false}, {"steps", Json::array()}});
  success(c, std::move(*last));
}

}  // namespace vantri::pellory::server
