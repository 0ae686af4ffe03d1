// Ledger administration, network, tamper test, demonstration and shutdown.
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/pellory/server/handler_testing.h"
#include "products/pellory/server/tables.h"

namespace vantri::pellory::server {
namespace {

class AdminTest : public testing::ServerTest {};

TEST_F(AdminTest, OpenAccountRulesAndRow) {
  // balance_or_error is the balance expected with a 201 and the error text expected with any other
  // status. A balance without a decimal point counts cents, so "250" comes back as 2.50, while
  // "250.00" is already in currency units and stays 250.00.
  struct Case {
    Json body;
    int status;
    std::string balance_or_error;
  } cases[] = {
      {{{"id", "A-1"}, {"currency", "usd"}, {"type", "external"}}, 201, "0.00"},
      {{{"id", "A-2"}, {"currency", "EUR"}, {"balance", "250"}}, 201, "2.50"},
      {{{"id", "A-3"}, {"currency", "EUR"}, {"balance", "250.00"}}, 201, "250.00"},
      {{{"id", "A-1"}, {"currency", "EUR"}}, 409, "开户失败: 账户已存在: A-1"},
      {{{"id", "A-4"}, {"currency", "XYZ"}}, 409, "开户失败: 币种非法（非 ISO 4217 集合）: \"XYZ\""},
      {{{"id", "A-5"}, {"currency", "EUR"}, {"balance", "-1"}}, 409, "开户失败: 初始余额不能为负: -1"},
      {{{"id", "A-6"}, {"currency", "EUR"}, {"balance", "x"}}, 400, "balance 非法: 金额整数部分非法: \"x\""},
  };
  // The rows must run in this order: the 409 for the second A-1 depends on the first row having
  // opened that account.
  for (const auto& tc : cases) {
    auto r = Call("POST", "/api/v1/admin/accounts", tc.body, admin);
    EXPECT_EQ(r.status, tc.status) << tc.body.dump() << ": " << r.body;
    if (tc.status == 201) {
      EXPECT_EQ(r.json["data"]["balance"], tc.balance_or_error);
    } else {
      EXPECT_EQ(r.json["error"], tc.balance_or_error);
    }
  }
  // The request gave "usd" and "external" in lower case; the stored row must hold both in upper
  // case.
  auto row = db::First<PelloryAccount>(c, db(), "id = ?", {"A-1"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Type, "EXTERNAL");
  EXPECT_EQ((*row)->Currency, "USD");
  // One event for each of the three accounts opened; the four refused requests record none.
  EXPECT_EQ(EventsOf("pellory.account.open").size(), 3u);
  auto list = Call("GET", "/api/v1/admin/accounts", nullptr, admin);
  // Three accounts opened here plus the five the server starts with.
  ASSERT_EQ(list.json["data"].size(), 8u);
  EXPECT_EQ(list.json["data"][0]["id"], "A-1");
}

TEST_F(AdminTest, FreshBooks) {
  EXPECT_EQ(Call("GET", "/api/v1/admin/journal", nullptr, admin).json["data"], Json::array());
  auto balance = Call("POST", "/api/v1/admin/balance/validate", nullptr, admin);
  // Two accounts are nonzero and the books still count as balanced, so the flag speaks for the
  // total and not for each account being zero.
  EXPECT_EQ(balance.json["data"], (Json{{"balanced", true}, {"nonzero", {"GL-NET", "QX-CN-0001-BJ"}}}));
  auto recon = Call("GET", "/api/v1/admin/reconciliation", nullptr, admin);
  EXPECT_EQ(recon.json["data"]["matched_count"], 5);
  // With nothing to report diff_list is null, unlike the journal above, which answers an empty
  // array.
  EXPECT_EQ(recon.json["data"]["diff_list"], nullptr);
  // A limit that is missing, zero, too large, negative or not a number still gets a list and not
  // an error.
  for (const char* q : {"", "?limit=0", "?limit=1001", "?limit=-5", "?limit=abc"})
    EXPECT_EQ(Call("GET", std::string("/api/v1/admin/settlements") + q, nullptr, admin).json["data"], Json::array());
}

TEST_F(AdminTest, NetworkConfigValidationAndOfflineAreas) {
  // Both fields are out of range, and the answer names the loss rate, so that check comes before
  // the one on latency.
  ExpectError(Call("POST", "/api/v1/network/config", Json{{"loss_rate", 1.5}, {"min_latency_ms", -1}}, admin), 400,
              "INVALID_REQUEST", "loss_rate / isl_hop_loss_rate 须在 [0,1] 范围");
  ExpectError(Call("POST", "/api/v1/network/config", Json{{"isl_max_latency_ms", -1}}, admin), 400,
              "INVALID_REQUEST", "延迟参数不能为负");
  // Area names are matched by case: "primary" is refused although PRIMARY exists.
  ExpectError(Call("POST", "/api/v1/network/link/primary/offline", Json{{"offline", true}}, admin), 400,
              "INVALID_REQUEST", "目标区域不存在（PRIMARY / REG-CN / REG-EU）: primary");
  // The area is valid here; the missing body alone causes the 400.
  EXPECT_EQ(Call("POST", "/api/v1/network/link/PRIMARY/offline", nullptr, admin).status, 400);
  ASSERT_EQ(Call("POST", "/api/v1/network/link/REG-EU/offline", Json{{"offline", true}}, admin).status, 200);
  // An empty object is an accepted configuration request. The zeros in its answer show that
  // nothing of the refused loss rate of 1.5 was kept.
  auto cfg = Call("POST", "/api/v1/network/config", Json::object(), admin);
  ASSERT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.json["data"]["link_cfg"], (Json{{"min_latency_ms", 0}, {"max_latency_ms", 0}, {"loss_rate", 0.0}}));
  EXPECT_TRUE(server->areaOffline("REG-EU"));
  auto events = EventsOf("pellory.network.link");
  // The refused link requests leave no event; the one that took REG-EU offline leaves one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].step_type, "LINK_OFFLINE");
  EXPECT_EQ(events[0].result, "offline");
}

TEST_F(AdminTest, TamperTestRejectsTheAlteredEnvelope) {
  auto r = Call("POST", "/api/v1/security/tamper-test", nullptr, admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& d = r.json["data"];
  // The control is the unaltered envelope. It has to open and decrypt, or the rejection below
  // would prove nothing about the alteration.
  EXPECT_EQ(d["control"]["opened"], true);
  EXPECT_EQ(d["control"]["decrypted"], true);
  EXPECT_EQ(d["control"]["amount_str"], "50000000.00");
  EXPECT_EQ(d["tampered"]["rejected"], true);
  // The altered envelope still carries a matching frame checksum, so its rejection has to come
  // from a check behind the frame.
  EXPECT_EQ(d["tampered"]["frame_crc_ok"], true);
  EXPECT_TRUE(d["conclusion"].get<std::string>().starts_with("篡改报文已被拒绝")) << d["conclusion"];
  auto events = EventsOf("pellory.security.tamper_test");
  ASSERT_EQ(events.size(), 1u);
  // The result tells how the test run went: a rejected envelope is the success.
  EXPECT_EQ(events[0].result, "success");
}

TEST_F(AdminTest, DemonstrationVariants) {
  // A run stops at its first failing step and that step is the last one listed, so steps also
  // tells where it failed. An unknown svc_type fails at step 1, creating the payment; 5999500001
  // cents, or 59,995,000.01, passes seven steps and fails at the eighth, settlement.
  struct Case {
    Json body;
    bool success;
    size_t steps;
    std::string last_detail_prefix;
  } cases[] = {
      {Json("  "), true, 10, "pacs.002（ACCP）"},
      {Json{{"amount_cents", "100000000"}, {"svc_type", "data_service"}}, true, 10, "pacs.002（ACCP）"},
      {Json{{"svc_type", "MOON"}}, false, 1, "CreatePayment 创建 DRAFT 支付（错误: "},
      {Json{{"amount_cents", "5999500001"}}, false, 8, "SettleInternal（复式记账 + 手续费）（错误: "},
  };
  std::string first_success;
  for (const auto& tc : cases) {
    auto r = Call("POST", "/api/v1/demo/run", tc.body, admin);
    // A failed demonstration is still answered with 200; only the success flag in the data tells
    // it from a good one.
    ASSERT_EQ(r.status, 200) << r.body;
    const Json& d = r.json["data"];
    EXPECT_EQ(d["success"], tc.success) << tc.body.dump();
    ASSERT_EQ(d["steps"].size(), tc.steps) << r.body;
    EXPECT_TRUE(d["steps"].back()["detail"].get<std::string>().starts_with(tc.last_detail_prefix))
        << d["steps"].back()["detail"];
    if (first_success.empty() && tc.success) first_success = d["demo_id"];
  }
  // This run's demo_id is kept as the latest success, to compare with the status after a failed
  // run. Index 6 is the seventh step, the risk check.
  auto data_service = Call("POST", "/api/v1/demo/run", Json{{"amount_cents", "100000000"}, {"svc_type", "data_service"}},
                           admin);
  EXPECT_EQ(data_service.json["data"]["steps"][6]["detail"], "风控自动通过（评分 < 40）");
  // A failed run leaves the last success in place.
  ASSERT_EQ(Call("POST", "/api/v1/demo/run", Json{{"svc_type", "MOON"}}, admin).status, 200);
  auto status = Call("GET", "/api/v1/demo/status", nullptr, admin);
  EXPECT_EQ(status.json["data"]["demo_id"], data_service.json["data"]["demo_id"]);
  // The amount has to be a string of digits; the same field as a JSON number is refused.
  EXPECT_EQ(Call("POST", "/api/v1/demo/run", Json{{"amount_cents", 5}}, admin).status, 400);
  auto events = EventsOf("pellory.demo.run");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].details["steps"], "1:success|2:success|3:success|4:success|5:success|6:success|7:success|"
                                        "8:success|9:success|10:success");
}

TEST_F(AdminTest, DemoStatusBeforeAnyRun) {
  auto status = Call("GET", "/api/v1/demo/status", nullptr, admin);
  // Before the first run the status is an ordinary answer with empty values, not an error.
  EXPECT_EQ(status.json["data"], (Json{{"demo_id", ""}, {"success", false}, {"steps", Json::array()}}));
}

TEST_F(AdminTest, ShutdownNeedsAnAdministratorToken) {
  // No token, an ordinary user's token and an unreadable one all get the same 403, so the answer
  // does not tell them apart.
  for (const std::string& token : {std::string(), user, std::string("garbage")})
    ExpectError(Call("POST", "/api/v1/admin/shutdown", nullptr, token), 403, "AUTHZ_ERROR", "admin role required");
  // The refused calls must not have set the shutdown signal; the accepted one below does.
  EXPECT_FALSE(server->ShutdownRequested().Ready());
  auto ok = Call("POST", "/api/v1/admin/shutdown", nullptr, admin);
  EXPECT_EQ(ok.json, (Json{{"code", 0}, {"message", "shutdown accepted"}}));
  EXPECT_TRUE(server->ShutdownRequested().Ready());
  // A repeated request is accepted as well, with the signal already set.
  EXPECT_EQ(Call("POST", "/api/v1/admin/shutdown", nullptr, admin).status, 200);
}

}  // namespace
}  // namespace vantri::pellory::server
