/*
 * Runs the client against a certificate authority and a demo gateway, checking statuses, reasons,
 * error texts and the frames that arrive. The authority is shared by the suite, while each test
 * gets a new client and gateway, so held payments and frame numbers start afresh. Most tests reach
 * SIGNED through Signed and read what was delivered through Received. Several compare whole error
 * strings, so a change of wording in the client or the layers it wraps shows up here.
 */
#include "products/pellory/gac/client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/sm3.h"
#include "products/pellory/message/message_testing.h"
#include "products/pellory/message/xml.h"
#include "products/pellory/security/envelope.h"
#include "products/pellory/security/signature.h"
#include "products/pellory/sspm/errors.h"
#include "testing/must.h"

namespace vantri::pellory::gac {
namespace {

using std::chrono::milliseconds;

// Messages differ only in MsgID, the key under which the client files a payment; two calls with
// one id therefore collide on purpose.
std::shared_ptr<const message::Pacs008> Pacs(std::string msg_id) {
  auto p = message::testing::ValidPacs008();
  p.MsgID = std::move(msg_id);
  return std::make_shared<const message::Pacs008>(std::move(p));
}

class GroundClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The authority also supplies the HCC-01 certificate that SealedPayload
  // uses as its recipient.
  static void SetUpTestSuite() {
    auto ca = security::DefaultPKI();
    ASSERT_TRUE(ca) << ErrorText(ca.error());
    ca_ = *ca;
  }
  void SetUp() override {
    auto c = NewClient("GAC-CN-BJ", "CN", ca_);
    ASSERT_TRUE(c) << ErrorText(c.error());
    client_ = *c;
    // The Wait hook returns at once instead of sleeping, so simulated delays cost no time; it
    // yields false only when the context is done.
    gw_ = sspm::NewGateway(sspm::NewDemoTopology(), {}, {},
                           {.Wait = [](const ctx::Context& c, milliseconds) { return !c.Done(); }});
  }
  // A payment taken to SIGNED.
  std::shared_ptr<Payment> Signed(std::string msg_id) {
    auto p = client_->CreatePayment(Pacs(std::move(msg_id)));
    // EXPECT is used because the ASSERT macros need a function returning void. The null return
    // below then keeps a failed creation from being dereferenced.
    EXPECT_TRUE(p) << ErrorText(p.error());
    if (!p) return nullptr;
    auto st = client_->SignPayment(p->get());
    EXPECT_TRUE(st) << ErrorText(st.error());
    return *p;
  }
  // A failed receive is reported and yields an empty frame, so the caller's own checks still run.
  message::LinkFrame Received() {
    auto f = gw_->Receive(ctx::Background().WithCancel());
    EXPECT_TRUE(f) << ErrorText(f.error());
    return f ? *f : message::LinkFrame{};
  }
  static inline std::shared_ptr<security::CA> ca_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<sspm::Gateway> gw_;
};

TEST_F(GroundClientTest, NewClient) {
  // Both arguments are bad here, which pins the order of the checks: the id is reported first.
  EXPECT_EQ(::vantri::testing::MustFail(NewClient(" \t", "CN", nullptr))->Error(), "gac: 创建客户端失败: ID 不能为空");
  EXPECT_EQ(::vantri::testing::MustFail(NewClient("X", "CN", nullptr))->Error(), "gac: 创建客户端失败: 根 CA 为空");
  // This authority is not null, so it passes the client's own check and fails while issuing. That
  // covers the wrapped error.
  auto bad = NewClient("X", "CN", std::make_shared<security::CA>("", nullptr));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Error(), "gac: 创建客户端失败: 签发证书失败: security: 根 CA 未初始化");

  auto c = NewClient("  GAC-EU \n", "EU", ca_);
  ASSERT_TRUE(c);
  const Client& cl = **c;
  // The id keeps its spaces while the certificate's subject is trimmed, so the two may differ for
  // one client.
  EXPECT_EQ(cl.ID, "  GAC-EU \n");
  EXPECT_EQ(cl.Region, "EU");
  EXPECT_EQ(cl.Cert->Subject, "GAC-EU");
  EXPECT_EQ(cl.PubKey, cl.Cert->PubKeyHex);
  EXPECT_EQ(cl.PKI, ca_);
  // The authority keeps what it issued under the trimmed name, with the same private key the
  // client holds.
  EXPECT_EQ(vantri::testing::Must(ca_->IssuedCert("GAC-EU")).PrivHex, cl.PrivKey);
  EXPECT_EQ(cl.EncrPubKeyHex(), "");
  EXPECT_TRUE(cl.ListPending().empty());
}

TEST_F(GroundClientTest, CreatePayment) {
  auto r = client_->CreatePayment(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "gac: 创建支付失败: 报文校验不通过: [pacs.008 报文为空]");

  auto invalid = message::testing::ValidPacs008();
  invalid.DbtrName.clear();
  r = client_->CreatePayment(std::make_shared<const message::Pacs008>(invalid));
  ASSERT_FALSE(r);
  const std::string text = r.error()->Error();
  // Only the frame of the text is compared, leaving the wording and number of validation problems
  // free to change.
  EXPECT_TRUE(text.starts_with("gac: 创建支付失败: 报文校验不通过: [") && text.ends_with("]")) << text;
  EXPECT_TRUE(client_->ListPending().empty());

  auto first = client_->CreatePayment(Pacs("M1"));
  // With the default arguments the second creation replaces the first, so one entry remains and
  // the lookup gives the newer record.
  auto second = client_->CreatePayment(Pacs("M1"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)->Status, "DRAFT");
  EXPECT_EQ(client_->GetPending("M1"), *second);
  EXPECT_EQ(client_->ListPending().size(), 1u);
  EXPECT_EQ(client_->GetPending("M2"), nullptr);
}

// Drop forgets the record held under its id only when it is that record:
// the one that replaced it stays.
TEST_F(GroundClientTest, DropForgetsOnlyTheRecordHeld) {
  auto first = client_->CreatePayment(Pacs("M1"));
  auto second = client_->CreatePayment(Pacs("M1"));
  auto other = client_->CreatePayment(Pacs("M2"));
  ASSERT_TRUE(first && second && other);
  // The first record shares the id M1 but is no longer the one held, so this call must change
  // nothing.
  client_->Drop(first->get());
  EXPECT_EQ(client_->GetPending("M1"), *second);
  client_->Drop(second->get());
  EXPECT_EQ(client_->GetPending("M1"), nullptr);
  EXPECT_EQ(client_->GetPending("M2"), *other);
  ASSERT_EQ(client_->ListPending().size(), 1u);
  EXPECT_EQ(client_->ListPending()[0]->ID, "M2");
  client_->Drop(nullptr);
  // A dropped id is free again and can be used for a new payment.
  EXPECT_TRUE(client_->CreatePayment(Pacs("M1")));
  EXPECT_EQ(client_->ListPending().size(), 2u);
}

// At its capacity the client makes room by the oldest finished payment;
// with none finished it refuses a new payment and keeps every unfinished
// one; replacing an id keeps one entry.
TEST_F(GroundClientTest, PendingStaysBounded) {
  EXPECT_EQ(client_->Capacity(), maxPending);
  client_->SetCapacity(5);
  std::vector<std::shared_ptr<Payment>> made;
  for (int i = 0; i < 5; ++i) made.push_back(*client_->CreatePayment(Pacs("P" + std::to_string(i))));
  // The two payments finish by different routes, one through the client and one directly on the
  // record. Eviction reads the status, so both must count as finished.
  ASSERT_TRUE(client_->MarkAcked(made[2].get(), "RJCT"));
  ASSERT_TRUE(made[3]->Transition("REJECTED", ""));

  // One creation attempt: the id to create, the id that must have left as a result or null, and
  // whether the client refuses.
  struct Step {
    const char* id;
    const char* gone;
    bool refused;
  };
  // P0 to P4 fill the client, with P2 and P3 finished. N1 takes P2's place and N2 takes P3's,
  // leaving P0, P1, P4, N1 and N2, all unfinished. N3 is then refused, while N2 is already held
  // and so passes without needing room.
  for (const auto& s : std::initializer_list<Step>{
           {"N1", "P2", false},    // the oldest finished, not the oldest
           {"N2", "P3", false},
           {"N3", nullptr, true},  // none finished: refused, nothing goes
           {"N2", nullptr, false},  // a replacement removes nothing else
       }) {
    auto p = client_->CreatePayment(Pacs(s.id));
    EXPECT_EQ(!p, s.refused) << s.id;
    if (!p) {
      EXPECT_TRUE(Is(p.error(), ErrPendingFull)) << s.id;
      EXPECT_EQ(ErrorText(p.error()), "gac: 未完成支付已达上限 5");
    }
    // The count is 5 after every step, the refused one included.
    EXPECT_EQ(client_->ListPending().size(), 5u) << s.id;
    EXPECT_EQ(client_->GetPending(s.id) != nullptr, !s.refused) << s.id;
    if (s.gone) {
      EXPECT_FALSE(client_->GetPending(s.gone)) << s.id;
    }
  }
  for (const char* kept : {"P0", "P1", "P4"}) EXPECT_TRUE(client_->GetPending(kept)) << kept;
}

TEST_F(GroundClientTest, DraftToAcked) {
  auto created = client_->CreatePayment(Pacs("M1"));
  ASSERT_TRUE(created);
  Payment* p = created->get();

  ASSERT_TRUE(client_->SignPayment(p));
  // The message is rendered a second time for comparison, so these checks rely on equal messages
  // giving identical XML.
  const std::string xml = *message::GeneratePacs008(p->Pacs.get());
  EXPECT_EQ(p->Status, "SIGNED");
  EXPECT_EQ(p->HashHex, crypto::SM3Hex(xml));
  EXPECT_TRUE(vantri::testing::Must(security::VerifyPayload(client_->PubKey, xml, p->SignatureHex)));

  ASSERT_TRUE(client_->SendToHCC(ctx::Background(), gw_.get(), p, "PRIMARY"));
  EXPECT_EQ(p->Status, "SENT");
  EXPECT_EQ(p->Reason, "");

  message::LinkFrame f = Received();
  EXPECT_EQ(f.SourceID, "GAC-CN-BJ");
  EXPECT_EQ(f.DestID, "PRIMARY");
  // The counter is raised before use, so a new client's first frame carries 1.
  EXPECT_EQ(f.FrameSeq, 1);
  EXPECT_TRUE(message::VerifyFrame(&f));
  auto wire = json::Parse(f.Payload);
  ASSERT_TRUE(wire);
  std::vector<std::string> keys;
  for (const auto& [k, v] : wire->items()) keys.push_back(k);
  // The order matters as well as the names: the three fields read from the payment come first and
  // the XML is added last.
  EXPECT_EQ(keys, (std::vector<std::string>{"msg_id", "hash_hex", "signature", "pacs008_xml"}));
  EXPECT_EQ((*wire)["msg_id"], "M1");
  EXPECT_EQ((*wire)["hash_hex"], p->HashHex);
  EXPECT_EQ((*wire)["signature"], p->SignatureHex);
  auto sent_xml = crypto::DecodeBase64((*wire)["pacs008_xml"].get<std::string>());
  ASSERT_TRUE(sent_xml);
  EXPECT_EQ(std::string(sent_xml->begin(), sent_xml->end()), xml);

  ASSERT_TRUE(client_->MarkAcked(p, "ACCP"));
  EXPECT_EQ(p->Status, "ACKED");
  EXPECT_EQ(p->Reason, "HCC 回执接受（ACCP）");
  // ACKED is final. The refused transition must also leave the earlier reason in place.
  auto again = client_->MarkAcked(p, "RJCT");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInvalidTransition));
  EXPECT_EQ(p->Reason, "HCC 回执接受（ACCP）");
}

TEST_F(GroundClientTest, SealedPayload) {
  auto hcc = ca_->IssuedCert("HCC-01");
  ASSERT_TRUE(hcc);
  // The added whitespace must be trimmed away, as the stored key is compared exactly on the next
  // line.
  client_->SetEncrRecipient("  " + hcc->Cert->PubKeyHex + "\n");
  EXPECT_EQ(client_->EncrPubKeyHex(), hcc->Cert->PubKeyHex);
  auto p = Signed("M1");
  ASSERT_TRUE(client_->SendToHCC(ctx::Background(), gw_.get(), p.get(), "PRIMARY"));
  message::LinkFrame f = Received();
  auto j = json::Parse(f.Payload);
  ASSERT_TRUE(j);
  security::Envelope env;
  ASSERT_TRUE(security::FromJson(*j, env));
  EXPECT_EQ(env.PubKeyHex, client_->PubKey);
  // Opening needs the recipient's private key and the sender's public key. The result must be the
  // same XML that was signed.
  auto xml = security::Open(&env, hcc->PrivHex, client_->PubKey);
  ASSERT_TRUE(xml) << ErrorText(xml.error());
  EXPECT_EQ(std::string(xml->begin(), xml->end()), vantri::testing::Must(message::GeneratePacs008(p->Pacs.get())));

  // Whitespace alone turns sealing off, so the next payload is plain JSON with the XML in it.
  client_->SetEncrRecipient(" \t");
  auto q = Signed("M2");
  ASSERT_TRUE(client_->SendToHCC(ctx::Background(), gw_.get(), q.get(), "PRIMARY"));
  EXPECT_TRUE(vantri::testing::Must(json::Parse(Received().Payload)).contains("pacs008_xml"));

  // This value is not blank, so sealing stays on, but it is not a usable key. The setter reports
  // nothing; the error appears at sending, and the payment stays SIGNED.
  client_->SetEncrRecipient("04beef");
  auto r = Signed("M3");
  auto st = client_->SendToHCC(ctx::Background(), gw_.get(), r.get(), "PRIMARY");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Error().starts_with("gac: 发送失败: 端到端加密信封失败: security: 加密信封失败: "))
      << st.error()->Error();
  EXPECT_EQ(r->Status, "SIGNED");
}

TEST_F(GroundClientTest, SignAndSendRefuse) {
  auto p = Signed("M1");
  const std::string sig = p->SignatureHex;
  // The status is checked before any signing, so a second attempt leaves the stored signature
  // untouched.
  auto st = client_->SignPayment(p.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "gac: 签名失败: 仅 DRAFT 可签名，当前 SIGNED");
  EXPECT_EQ(p->SignatureHex, sig);
  EXPECT_EQ(p->Status, "SIGNED");

  // A record without a message is treated like a null payment and gives the same error, both in
  // signing and in sending.
  auto no_pacs = NewPayment("X", nullptr);
  EXPECT_EQ(::vantri::testing::MustFail(client_->SignPayment(nullptr))->Error(), "gac: 签名失败: 支付记录为空");
  EXPECT_EQ(::vantri::testing::MustFail(client_->SignPayment(no_pacs.get()))->Error(), "gac: 签名失败: 支付记录为空");

  auto draft = client_->CreatePayment(Pacs("M2"));
  ASSERT_TRUE(draft);
  st = client_->SendToHCC(ctx::Background(), gw_.get(), draft->get(), "PRIMARY");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "gac: 发送失败: 仅 SIGNED 可发送，当前 DRAFT");
  // The payment is a valid SIGNED one, so only the missing gateway can cause this failure.
  EXPECT_EQ(::vantri::testing::MustFail(client_->SendToHCC(ctx::Background(), nullptr, p.get(), "PRIMARY"))->Error(),
            "gac: 发送失败: 网关为空");
  EXPECT_EQ(::vantri::testing::MustFail(client_->SendToHCC(ctx::Background(), gw_.get(), nullptr, "PRIMARY"))->Error(),
            "gac: 发送失败: 支付记录为空");
  EXPECT_EQ(::vantri::testing::MustFail(client_->SendToHCC(ctx::Background(), gw_.get(), no_pacs.get(), "PRIMARY"))->Error(),
            "gac: 发送失败: 支付记录为空");
}

TEST_F(GroundClientTest, OfflineAreaMarksSentAndCaches) {
  gw_->SetLinkOffline("PRIMARY", true);
  auto p = Signed("M1");
  auto st = client_->SendToHCC(ctx::Background(), gw_.get(), p.get(), "PRIMARY");
  // The call fails although the payment moves on to SENT. Callers must look at the error's kind
  // before deciding to send again, since the gateway already holds the frame.
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), sspm::ErrLinkDown));
  EXPECT_EQ(st.error()->Error(),
            "gac: 发送失败: sspm: 链路离线: 区域 \"PRIMARY\" 链路离线，帧已缓存待恢复后补发");
  EXPECT_EQ(p->Status, "SENT");
  EXPECT_EQ(p->Reason, "链路离线，帧已缓存待补发");
  EXPECT_EQ(gw_->PendingCount("PRIMARY"), 1);

  // Bringing the area back sends the cached frame, which still has the number it was built with.
  gw_->SetLinkOffline("PRIMARY", false);
  EXPECT_EQ(gw_->PendingCount("PRIMARY"), 0);
  EXPECT_EQ(Received().FrameSeq, 1);
  // The acknowledgement is accepted only because the offline send had already moved the payment to
  // SENT.
  ASSERT_TRUE(client_->MarkAcked(p.get(), "ACCP"));
}

TEST_F(GroundClientTest, FailedSendKeepsSignedAndUsesTheSequence) {
  auto p = Signed("M1");
  // No route leads to MARS, and unlike an offline link this leaves nothing sent, so the payment
  // stays SIGNED. The attempt has used number 1, and the retry below goes out as 2.
  auto st = client_->SendToHCC(ctx::Background(), gw_.get(), p.get(), "MARS");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), sspm::ErrNoRoute));
  EXPECT_TRUE(st.error()->Error().starts_with("gac: 发送失败: sspm: 无可用路由")) << st.error()->Error();
  EXPECT_EQ(p->Status, "SIGNED");
  ASSERT_TRUE(client_->SendToHCC(ctx::Background(), gw_.get(), p.get(), "PRIMARY"));
  EXPECT_EQ(Received().FrameSeq, 2);
}

TEST_F(GroundClientTest, PaymentTooLongForAFrameStaysSigned) {
  auto pacs = message::testing::ValidPacs008();
  // Validation and signing accept this length; the limit applies to the frame. Base64 makes it
  // larger still: 70,000 bytes alone become 93,336 characters.
  pacs.RmtInf = std::string(70000, 'r');
  auto p = client_->CreatePayment(std::make_shared<const message::Pacs008>(std::move(pacs)));
  ASSERT_TRUE(p) << ErrorText(p.error());
  ASSERT_TRUE(client_->SignPayment(p->get()));
  auto st = client_->SendToHCC(ctx::Background(), gw_.get(), p->get(), "PRIMARY");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), message::ErrFramePayloadTooLong)) << ErrorText(st.error());
  EXPECT_TRUE(st.error()->Error().starts_with("gac: 发送失败: frame payload of ")) << st.error()->Error();
  EXPECT_EQ((*p)->Status, "SIGNED");
}

TEST_F(GroundClientTest, SequenceWrapsAfter65535) {
  auto p = Signed("M1");
  ASSERT_TRUE(client_->SendToHCC(ctx::Background(), gw_.get(), p.get(), "PRIMARY"));
  EXPECT_EQ(Received().FrameSeq, 1);
  // One signed payment serves for the whole loop, since a send without a route leaves it ready for
  // the next attempt.
  auto q = Signed("M2");
  // Frames 2 to 65535 find no route and leave q SIGNED.
  for (int i = 2; i <= 65535; ++i) {
    ASSERT_FALSE(client_->SendToHCC(ctx::Background(), gw_.get(), q.get(), "MARS"));
  }
  // The loop makes 65,534 attempts, which with the first frame brings the counter to 65535. The
  // next increment wraps the 16-bit value to 0.
  ASSERT_TRUE(client_->SendToHCC(ctx::Background(), gw_.get(), q.get(), "PRIMARY"));
  EXPECT_EQ(Received().FrameSeq, 0);  // the 65,536th frame
}

TEST_F(GroundClientTest, MarkAcked) {
  // path lists the transitions applied to a DRAFT before the answer arrives; the rest is the
  // answer and the status, reason and error expected afterwards.
  struct Case {
    std::vector<std::string> path;
    std::string ack;
    std::string want_status, want_reason, want_error;
  };
  // An empty path shows that a DRAFT can be rejected outright, while acceptance needs SENT. Case
  // is ignored for "rejected" but not for the codes, so "accp" and "rjct" are unknown and change
  // nothing.
  for (const auto& c : std::initializer_list<Case>{
           {{"SIGNED", "SENT"}, "ACCP", "ACKED", "HCC 回执接受（ACCP）", ""},
           {{"SIGNED", "SENT"}, "RJCT", "REJECTED", "HCC 回执拒绝（RJCT）", ""},
           {{}, "RJCT", "REJECTED", "HCC 回执拒绝（RJCT）", ""},
           {{"SIGNED", "SENT"}, "rejected", "REJECTED", "HCC 回执拒绝（RJCT）", ""},
           {{"SIGNED"}, "Rejected", "REJECTED", "HCC 回执拒绝（RJCT）", ""},
           {{"SIGNED"}, "ACCP", "SIGNED", "", "gac: 非法支付状态转换: SIGNED → ACKED"},
           {{"SIGNED", "SENT"}, "accp", "SENT", "", "gac: 回执失败: 未知回执状态 \"accp\"（须 ACCP 或 RJCT）"},
           {{"SIGNED", "SENT"}, "rjct", "SENT", "", "gac: 回执失败: 未知回执状态 \"rjct\"（须 ACCP 或 RJCT）"},
           {{"SIGNED", "SENT"}, "ACSC", "SENT", "", "gac: 回执失败: 未知回执状态 \"ACSC\"（须 ACCP 或 RJCT）"},
       }) {
    // The record is built directly and never filed with the client, as MarkAcked works on the
    // payment it is given.
    auto p = NewPayment("M", Pacs("M"));
    for (const auto& step : c.path) ASSERT_TRUE(p->Transition(step, ""));
    auto st = client_->MarkAcked(p.get(), c.ack);
    EXPECT_EQ(st ? "" : st.error()->Error(), c.want_error) << c.ack;
    EXPECT_EQ(p->Status, c.want_status) << c.ack;
    EXPECT_EQ(p->Reason, c.want_reason) << c.ack;
  }
  EXPECT_EQ(::vantri::testing::MustFail(client_->MarkAcked(nullptr, "ACCP"))->Error(), "gac: 回执失败: 支付记录为空");
}

TEST_F(GroundClientTest, ConcurrentSignsOfOnePaymentLetOneWin) {
  for (int round = 0; round < 5; ++round) {
    auto p = client_->CreatePayment(Pacs("M" + std::to_string(round)));
    ASSERT_TRUE(p);
    // Several threads may count a success, so the counter is atomic.
    std::atomic<int> ok{0};
    {
      // The threads join when the vector is destroyed at the end of this block. The checks after
      // it therefore run once all four attempts are over.
      std::vector<std::jthread> ts;
      for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
          if (client_->SignPayment(p->get())) ++ok;
        });
      }
    }
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ((*p)->Status, "SIGNED");
  }
}

TEST_F(GroundClientTest, ListPendingGivesSnapshots) {
  auto p = Signed("M1");
  auto list = client_->ListPending();
  ASSERT_EQ(list.size(), 1u);
  // The listed object is a copy, not the live record. The later transition must show in a new
  // listing but not in this one.
  EXPECT_NE(list[0], p);
  EXPECT_EQ(list[0]->Status, "SIGNED");
  ASSERT_TRUE(p->Transition("REJECTED", "x"));
  EXPECT_EQ(list[0]->Status, "SIGNED");
  EXPECT_EQ(client_->ListPending()[0]->Status, "REJECTED");
}

}  // namespace
}  // namespace vantri::pellory::gac
