#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/db/crud.h"
#include "platform/security/jwt.h"
#include "platform/util/uuid.h"
#include "products/pellory/gac/client.h"
#include "products/pellory/message/message.h"
#include "products/pellory/sspm/errors.h"
#include "products/pellory/sspm/gateway.h"
#include "products/pellory/sspm/receiver.h"
#include "products/pellory/server/handler_testing.h"
#include "products/pellory/server/tables.h"

namespace vantri::pellory::server {
namespace {

Json PaymentBody(const std::string& id) {
  return Json{{"msg_id", id},        {"end_to_end_id", "E2E"}, {"ccy", "EUR"},   {"amount_cents", "12.5"},
              {"dbtr_name", "Payer"}, {"dbtr_acct", "P-1"},     {"cdtr_name", "Payee"}, {"cdtr_acct", "Q-1"}};
}

class PaymentsTest : public testing::ServerTest {
 protected:
  Answer Pay(const std::string& id) { return Call("POST", "/api/v1/payments", PaymentBody(id), user); }
  Answer Ack(const std::string& id, const Json& body) {
    return Call("POST", "/api/v1/payments/" + id + "/ack", body, admin);
  }
  // A payment created and signed by the server's client, sent on g as a
  // request that took g earlier would finish its send.
  Status SendOn(const std::shared_ptr<sspm::Gateway>& g, const std::string& id) {
    auto pacs = buildPacs008(PaymentBody(id));
    if (!pacs) return Fail(pacs.error());
    auto p = server->gacClient->CreatePayment(std::make_shared<const message::Pacs008>(std::move(*pacs)));
    if (!p) return Fail(p.error());
    VT_CHECK(server->gacClient->SignPayment(p->get()));
    return server->gacClient->SendToHCC(c, g.get(), p->get(), "PRIMARY");
  }
  // The frames the current receiver has taken, once n or after 5 s.
  std::uint64_t Received(std::uint64_t n) {
    for (int i = 0; i < 500 && server->gwReceiver->Received() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server->gwReceiver->Received();
  }
};

TEST_F(PaymentsTest, CreatePersistsAndAudits) {
  auto r = Pay("PAY-1");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["data"]["status"], "SENT");
  EXPECT_EQ(r.json["data"]["pacs"]["Amount"], 1250);
  auto row = db::First<PelloryPayment>(c, db(), "id = ?", {"PAY-1"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Status, "SENT");
  EXPECT_NE((*row)->PacsJSON.find("\"MsgID\":\"PAY-1\""), std::string::npos);
  EXPECT_FALSE(ToJson(**row).contains("pacs_json"));
  auto events = EventsOf("pellory.payment.create");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].details["status"], "SENT");
  EXPECT_EQ(events[0].details["amount_cents"], 1250);
}

TEST_F(PaymentsTest, CreateRefusals) {
  Json no_debtor = PaymentBody("PAY-2");
  no_debtor.erase("dbtr_name");
  auto missing = Call("POST", "/api/v1/payments", no_debtor, user);
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.json["error"].get<std::string>().starts_with("报文校验不通过: ")) << missing.body;
  Json bad = PaymentBody("PAY-3");
  bad["amount_cents"] = "abc";
  ExpectError(Call("POST", "/api/v1/payments", bad, user), 400, "INVALID_REQUEST",
              "amount_cents 非法: 金额整数部分非法: \"abc\"");
  EXPECT_TRUE(EventsOf("pellory.payment.create").empty());
}

// The row's id is the whole MsgID: one longer than the column is refused,
// so two ids that share a prefix never share a row.
TEST_F(PaymentsTest, MsgIDFitsTheColumnOrIsRefused) {
  std::string cjk;  // 128 characters, 384 bytes
  for (int i = 0; i < 128; ++i) cjk += "支";
  auto whole = Pay(cjk);
  ASSERT_EQ(whole.status, 201) << whole.body;
  auto row = db::First<PelloryPayment>(c, db(), "id = ?", {cjk});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->MsgID, cjk);

  const std::string prefix(128, 'A');
  for (const std::string& id : {prefix + "1", prefix + "2", cjk + "付"}) {
    ExpectError(Pay(id), 400, "INVALID_REQUEST", "msg_id 过长（最多 128 个字符）");
    EXPECT_EQ(server->gacClient->GetPending(id), nullptr);
  }
  auto rows = db::Count<PelloryPayment>(c, db(), "");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);
}

TEST_F(PaymentsTest, ReceiptTransitions) {
  ASSERT_EQ(Pay("PAY-A").status, 201);
  struct Case {
    const char* id;
    Json body;
    int status;
    const char* payment_status;  // null: an error answer
  } cases[] = {
      {"PAY-A", Json{{"status", "OK"}}, 400, nullptr},
      {"NOPE", Json{{"status", "ACCP"}}, 404, nullptr},
      {"NOPE", Json("not json"), 400, nullptr},  // the body is read first
      {"PAY-A", Json{{"status", " accp "}}, 200, "ACKED"},
      {"PAY-A", Json{{"status", "ACCP"}}, 422, nullptr},  // already ACKED
      {"PAY-A", Json{{"status", "RJCT"}}, 422, nullptr},
  };
  for (const auto& tc : cases) {
    auto r = Ack(tc.id, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.id << " " << tc.body.dump() << ": " << r.body;
    if (tc.payment_status) {
      EXPECT_EQ(r.json["data"]["status"], tc.payment_status);
    }
  }
  auto row = db::First<PelloryPayment>(c, db(), "id = ?", {"PAY-A"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Status, "ACKED");
  EXPECT_EQ(EventsOf("pellory.payment.ack").size(), 1u);
}

TEST_F(PaymentsTest, OfflineAreaCachesAndListIsNewestFirst) {
  auto off = Call("POST", "/api/v1/network/link/PRIMARY/offline", Json{{"offline", true}}, admin);
  ASSERT_EQ(off.status, 200);
  auto r = Pay("PAY-OFF");
  EXPECT_EQ(r.json["data"]["status"], "SENT");
  EXPECT_EQ(r.json["data"]["reason"], "链路离线，帧已缓存待补发");
  EXPECT_EQ(r.json["data"]["link_result"], "链路离线：帧已缓存，链路恢复后自动补发");
  EXPECT_EQ(server->gwPending("PRIMARY"), 1);
  ASSERT_EQ(Pay("PAY-LATER").status, 201);
  auto list = Call("GET", "/api/v1/payments", nullptr, user);
  ASSERT_EQ(list.json["data"].size(), 2u);
  EXPECT_EQ(list.json["data"][0]["id"], "PAY-LATER");
  EXPECT_FALSE(list.json["data"][0].contains("link_result"));
}

// A user lists and reads their own payments (an administrator everyone's),
// and reusing a MsgID replaces only a payment of the same user, or is an
// administrator's act.
TEST_F(PaymentsTest, PaymentsBelongToTheirCreator) {
  model::User other;
  other.ID = util::NewUUID();
  other.Username = "teller";
  other.HashedPassword = "no-hash";
  ASSERT_TRUE(db::Insert(c, db(), other));
  const std::string teller = Token(other.ID, "teller");
  auto ids = [&](const std::string& token) {
    std::set<std::string> out;
    const auto list = Call("GET", "/api/v1/payments", nullptr, token);
    for (const auto& p : list.json["data"]) out.insert(p["id"].get<std::string>());
    return out;
  };

  ASSERT_EQ(Pay("PAY-MINE").status, 201);
  ASSERT_EQ(Call("POST", "/api/v1/payments", PaymentBody("PAY-THEIRS"), teller).status, 201);
  EXPECT_EQ(ids(user), (std::set<std::string>{"PAY-MINE"}));
  EXPECT_EQ(ids(teller), (std::set<std::string>{"PAY-THEIRS"}));
  EXPECT_EQ(ids(admin), (std::set<std::string>{"PAY-MINE", "PAY-THEIRS"}));
  ExpectError(Call("GET", "/api/v1/payments/PAY-MINE", nullptr, teller), 404, "NOT_FOUND", "支付不存在: PAY-MINE");
  EXPECT_EQ(Call("GET", "/api/v1/payments/PAY-MINE", nullptr, user).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/payments/PAY-MINE", nullptr, admin).status, 200);

  // Another user's MsgID: refused, and the payment and its row stay.
  Json taken = PaymentBody("PAY-MINE");
  taken["amount_cents"] = "99.00";
  ExpectError(Call("POST", "/api/v1/payments", taken, teller), 409, "DUPLICATE_ENTRY", "支付已存在: PAY-MINE");
  auto kept = Call("GET", "/api/v1/payments/PAY-MINE", nullptr, user);
  EXPECT_EQ(kept.json["data"]["pacs"]["Amount"], 1250);
  auto row = db::First<PelloryPayment>(c, db(), "id = ?", {"PAY-MINE"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->PacsJSON.find("9900"), std::string::npos);
  EXPECT_EQ(ids(teller), (std::set<std::string>{"PAY-THEIRS"}));

  // The creator replaces their own; an administrator replaces anyone's.
  auto again = Call("POST", "/api/v1/payments", taken, user);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.json["data"]["pacs"]["Amount"], 9900);
  ASSERT_EQ(Call("POST", "/api/v1/payments", PaymentBody("PAY-THEIRS"), admin).status, 201);
  EXPECT_EQ(ids(teller), (std::set<std::string>{}));

  // A row of an earlier process names no creator: only an administrator
  // writes over it.
  PelloryPayment earlier{.ID = "PAY-EARLIER", .MsgID = "PAY-EARLIER", .Status = "ACKED", .PacsJSON = "{}",
                         .SignatureHex = "", .HashHex = "", .Reason = "", .CreatedAt = text::Now(),
                         .UpdatedAt = text::Now(), .CreatedBy = ""};
  ASSERT_TRUE(db::Insert(c, db(), earlier));
  ExpectError(Call("POST", "/api/v1/payments", PaymentBody("PAY-EARLIER"), teller), 409, "DUPLICATE_ENTRY",
              "支付已存在: PAY-EARLIER");
  auto kept_row = db::First<PelloryPayment>(c, db(), "id = ?", {"PAY-EARLIER"});
  ASSERT_TRUE(kept_row && *kept_row);
  EXPECT_EQ((*kept_row)->Status, "ACKED");
  EXPECT_EQ(Call("POST", "/api/v1/payments", PaymentBody("PAY-EARLIER"), admin).status, 201);
}

// Another user's burst of payments never pushes an unfinished one out of
// the client: at its bound it makes room by finished payments only, or
// refuses with 503; a payment the client no longer holds is read,
// acknowledged and re-sent from its row.
TEST_F(PaymentsTest, AnUnfinishedPaymentIsNeverDroppedForSpace) {
  server->gacClient->SetCapacity(3);
  model::User other;
  other.ID = util::NewUUID();
  other.Username = "teller";
  other.HashedPassword = "no-hash";
  ASSERT_TRUE(db::Insert(c, db(), other));
  const std::string teller = Token(other.ID, "teller");
  auto status = [&](const std::string& id, const std::string& token) {
    auto r = Call("GET", "/api/v1/payments/" + id, nullptr, token);
    return r.status == 200 ? r.json["data"]["status"].get<std::string>() : std::to_string(r.status);
  };

  ASSERT_EQ(Pay("PAY-OWN").status, 201);
  for (const char* id : {"T-1", "T-2"}) ASSERT_EQ(Call("POST", "/api/v1/payments", PaymentBody(id), teller).status, 201);
  ExpectError(Call("POST", "/api/v1/payments", PaymentBody("T-3"), teller), 503, "SERVICE_UNAVAILABLE",
              "未完成支付已达上限，请待回执后重试");
  EXPECT_EQ(status("PAY-OWN", user), "SENT");

  // A finished payment makes room, and is still found from its row.
  ASSERT_EQ(Ack("T-1", Json{{"status", "ACCP"}}).status, 200);
  ASSERT_EQ(Call("POST", "/api/v1/payments", PaymentBody("T-3"), teller).status, 201);
  EXPECT_FALSE(server->gacClient->GetPending("T-1"));
  EXPECT_EQ(status("T-1", teller), "ACKED");
  EXPECT_EQ(status("T-1", admin), "ACKED");
  EXPECT_EQ(status("T-1", user), "404");
  EXPECT_EQ(Ack("T-1", Json{{"status", "ACCP"}}).status, 422);  // final, not missing
  EXPECT_EQ(status("PAY-OWN", user), "SENT");

  // A SENT payment the client no longer holds (as after a restart): its
  // creator reads it, the receipt finishes it, and it is re-sent.
  auto clerk = db::First<model::User>(c, db(), "username = ?", {"clerk"});
  ASSERT_TRUE(clerk && *clerk);
  auto pacs = buildPacs008(PaymentBody("PAY-LEFT"));
  ASSERT_TRUE(pacs);
  PelloryPayment left{.ID = "PAY-LEFT", .MsgID = "PAY-LEFT", .Status = "SENT",
                      .PacsJSON = json::Write(message::ToJson(*pacs)), .SignatureHex = "ab", .HashHex = "cd",
                      .Reason = "", .CreatedAt = text::Now(), .UpdatedAt = text::Now(), .CreatedBy = (*clerk)->ID};
  ASSERT_TRUE(db::Insert(c, db(), left));
  auto read = Call("GET", "/api/v1/payments/PAY-LEFT", nullptr, user);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["data"]["status"], "SENT");
  EXPECT_EQ(read.json["data"]["pacs"]["Amount"], 1250);
  EXPECT_EQ(status("PAY-LEFT", teller), "404");
  auto acked = Ack("PAY-LEFT", Json{{"status", "ACCP"}});
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(acked.json["data"]["status"], "ACKED");
  auto row = db::First<PelloryPayment>(c, db(), "id = ?", {"PAY-LEFT"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Status, "ACKED");
  EXPECT_EQ((*row)->CreatedBy, (*clerk)->ID);
  EXPECT_EQ(status("PAY-LEFT", user), "ACKED");
  ExpectError(Call("POST", "/api/v1/payments", PaymentBody("PAY-LEFT"), teller), 409, "DUPLICATE_ENTRY",
              "支付已存在: PAY-LEFT");
  ASSERT_EQ(Ack("T-2", Json{{"status", "RJCT"}}).status, 200);  // room for the re-send
  EXPECT_EQ(Pay("PAY-LEFT").status, 201);
}

// Payments finished on another instance sharing the database (their rows
// final, the copies held here still SENT) make room as those finished here
// do.
TEST_F(PaymentsTest, PaymentsFinishedElsewhereMakeRoom) {
  server->gacClient->SetCapacity(2);
  for (const char* id : {"PAY-A", "PAY-B"}) ASSERT_EQ(Pay(id).status, 201);
  ExpectError(Pay("PAY-C"), 503, "SERVICE_UNAVAILABLE", "未完成支付已达上限，请待回执后重试");
  ASSERT_TRUE(db().Exec(c, "UPDATE payments SET status = 'ACKED', reason = 'elsewhere' WHERE id = 'PAY-A'"));
  auto made = Pay("PAY-C");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_FALSE(server->gacClient->GetPending("PAY-A"));
  EXPECT_TRUE(server->gacClient->GetPending("PAY-B"));
  auto read = Call("GET", "/api/v1/payments/PAY-A", nullptr, user);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["data"]["status"], "ACKED");
  ExpectError(Pay("PAY-D"), 503, "SERVICE_UNAVAILABLE", "未完成支付已达上限，请待回执后重试");
}

// The suite's service token is the administrator here as on the
// administrator routes: it sees every user's payments.
TEST_F(PaymentsTest, TheServiceTokenSeesEveryPaymentAsAnAdministrator) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
  auto service = vantri::security::SignToken(
      "HS256", Json{{"sub", "admin"}, {"id", "service-account"}, {"roles", {"admin"}}, {"exp", now + 600}},
      testing::kTestSecretKey);
  ASSERT_TRUE(service);
  ASSERT_EQ(Pay("PAY-CLERK").status, 201);
  ASSERT_EQ(Call("GET", "/api/v1/admin/accounts", nullptr, *service).status, 200);
  const auto list = Call("GET", "/api/v1/payments", nullptr, *service);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["data"].size(), 1u) << list.body;
  EXPECT_EQ(list.json["data"][0]["id"], "PAY-CLERK");
  EXPECT_EQ(Call("GET", "/api/v1/payments/PAY-CLERK", nullptr, *service).status, 200);
}

// A send that took the gateway before the network configuration route
// replaced it caches its frame in the replaced one, after the cache moved on.
TEST_F(PaymentsTest, AFrameCachedOnAReplacedGatewayIsNotLost) {
  ASSERT_EQ(Call("POST", "/api/v1/network/link/PRIMARY/offline", Json{{"offline", true}}, admin).status, 200);
  const auto replaced = server->gateway();
  ASSERT_EQ(Call("POST", "/api/v1/network/config", Json::object(), admin).status, 200);
  ASSERT_NE(server->gateway(), replaced);

  // The in-flight send, finishing on the gateway it took.
  auto send_late = [&](const std::string& id) {
    auto sent = SendOn(replaced, id);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(Is(sent.error(), sspm::ErrLinkDown));
    server->followReplacedGateway(replaced);
    EXPECT_EQ(replaced->PendingCount("PRIMARY"), 0);
  };
  auto delivered = [&](std::uint64_t n) { return Received(n); };

  send_late("PAY-LATE-1");  // PRIMARY still offline: cached on the current gateway
  EXPECT_EQ(server->gwPending("PRIMARY"), 1);
  ASSERT_EQ(Call("POST", "/api/v1/network/link/PRIMARY/offline", Json{{"offline", false}}, admin).status, 200);
  EXPECT_EQ(server->gwPending("PRIMARY"), 0);
  EXPECT_EQ(delivered(1), 1u);

  send_late("PAY-LATE-2");  // PRIMARY online on the current gateway: sent on at once
  EXPECT_EQ(server->gwPending("PRIMARY"), 0);
  EXPECT_EQ(delivered(2), 2u);
}

// Frames delivered into a gateway's inbox after its receiver stopped are
// received all the same: those waiting when the rebuild stops it, and those
// a send that took it earlier delivers after the rebuild.
TEST_F(PaymentsTest, FramesDeliveredToAReplacedGatewayAreReceived) {
  const auto replaced = server->gateway();
  {
    std::lock_guard lock(server->netMu);
    server->gwReceiver->Stop();  // the rebuild's first step, taken early
  }
  ASSERT_TRUE(SendOn(replaced, "PAY-WAITING"));
  ASSERT_EQ(Call("POST", "/api/v1/network/config", Json::object(), admin).status, 200);
  ASSERT_NE(server->gateway(), replaced);
  EXPECT_EQ(Received(1), 1u);

  ASSERT_TRUE(SendOn(replaced, "PAY-LATE"));
  server->followReplacedGateway(replaced);
  EXPECT_EQ(Received(2), 2u);
}

}  // namespace
}  // namespace vantri::pellory::server
