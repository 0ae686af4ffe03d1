#include "products/ostrel/feishu/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/http/client.h"
#include "platform/log/log.h"
#include "products/ostrel/feishu/platform.h"
#include "testing/fake_feishu.h"

namespace vantri::ostrel::feishu {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<core::Platform> newTestPlatform(const std::string& domain) {
  auto p = newPlatform("feishu", kFeishuDomain,
                       {{"app_id", std::string("cli_test")},
                        {"app_secret", std::string("secret_test")},
                        {"domain", domain},
                        {"allow_from", std::string("*")},
                        {"enable_feishu_card", false}});
  EXPECT_TRUE(p) << (p ? "" : p.error()->Error());
  return *p;
}

struct Sleeps {
  std::vector<std::chrono::nanoseconds> waits;
  void install(Platform& p) {
    p.hooks.sleep = [this](const ctx::Context& c, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return !c.Done();
    };
  }
};

std::vector<log::Record> withMessage(const std::vector<log::Record>& all, std::string_view suffix) {
  std::vector<log::Record> out;
  for (const auto& r : all) {
    if (r.message.ends_with(suffix)) out.push_back(r);
  }
  return out;
}

int64_t intAttr(const log::Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return std::get<int64_t>(a.value);
  }
  return -1;
}

const Error kTimeout = WrapText("GET x: timeout", http::ErrTimeout());
const Error kPlatformCode = NewError("feishu: reply failed code=230001 msg=bad");

TEST(TransientRetry, RepeatsTransientFailuresWithGrowingJitteredWaits) {
  struct Case {
    std::string name;
    std::vector<Error> results;  // one per run; null: success
    int runs;
    size_t waits;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"at once", {nullptr}, 1, 0, ""},
      {"two time-outs", {kTimeout, kTimeout, nullptr}, 3, 2, ""},
      {"four resets", {Wrap("a: ", ErrConnReset()), ErrEOF(), ErrUnexpectedEOF(), Wrap("d: ", ErrConnReset())}, 4, 3,
       "reply failed after 3 retries: d: " + std::string(std::strerror(ECONNRESET))},
      {"then a platform code", {kTimeout, kPlatformCode}, 2, 1, kPlatformCode->Error()},
      {"capital refusal", {NewError("dial: Connection refused")}, 1, 0, "dial: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::MemorySink>();
    log::ScopedSink scoped(sink);
    auto plat = newTestPlatform("");
    auto& p = *feishuPlatform(*plat);
    Sleeps s;
    s.install(p);
    int runs = 0;
    auto st = p.withTransientRetry(ctx::Background(), "reply", [&]() -> Status {
      const Error e = c.results[static_cast<size_t>(runs++)];
      if (e) return Fail(e);
      return {};
    });
    EXPECT_EQ(runs, c.runs);
    ASSERT_EQ(s.waits.size(), c.waits);
    for (size_t i = 0; i < s.waits.size(); ++i) {
      const auto base = 500ms * (1 << i);
      EXPECT_GE(s.waits[i], base);
      EXPECT_LT(s.waits[i], base + base / 4);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error()->Error(), c.error);
    }
    auto warns = withMessage(sink->Records(), ": transient error, retrying");
    ASSERT_EQ(warns.size(), c.waits);
    for (size_t i = 0; i < warns.size(); ++i) {
      EXPECT_EQ(intAttr(warns[i], "attempt"), static_cast<int64_t>(i + 1));
      EXPECT_EQ(intAttr(warns[i], "max_retries"), 3);
    }
    auto ok = withMessage(sink->Records(), ": transient retry succeeded");
    if (c.error.empty() && c.runs > 1) {
      ASSERT_EQ(ok.size(), 1u);
      EXPECT_EQ(intAttr(ok[0], "attempt"), c.runs);
    } else {
      EXPECT_TRUE(ok.empty());
    }
  }
}

TEST(TransientRetry, CancellingDuringAWaitEndsAtOnce) {
  auto plat = newTestPlatform("");
  auto& p = *feishuPlatform(*plat);
  auto c = ctx::Background().WithCancel();
  p.hooks.sleep = [](const ctx::Context& cc, std::chrono::nanoseconds) {
    cc.Cancel();
    return false;
  };
  int runs = 0;
  auto st = p.withTransientRetry(c, "send", [&]() -> Status {
    ++runs;
    return Fail(kTimeout);
  });
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "feishu: send retry cancelled: context canceled (last error: GET x: timeout)");
  EXPECT_TRUE(Is(st.error(), ctx::ErrCanceled()));
}

TEST(TransientRetry, WhatCountsAsTransient) {
  struct Case {
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {Wrap("x: ", ErrConnReset()), true},
      {Wrap("x: ", ErrBrokenPipe()), true},
      {kTimeout, true},
      {ErrEOF(), true},
      {NewError("read: connection reset by peer"), true},
      {NewError("write: broken pipe"), true},
      {NewError("dial tcp: i/o timeout"), true},
      {NewError("net/http: TLS handshake timeout"), true},
      {NewError("lookup: server misbehaving"), true},
      {NewError("dial tcp: connection refused"), true},
      {NewError("dial tcp: Connection refused"), false},
      {NewError("feishu: reply failed code=99991400 msg=rate limited"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTransientError(c.err), c.want) << ErrorText(c.err);
}

TEST(CardAPIError, SubCodeTextAndKinds) {
  struct Case {
    int64_t code;
    std::string msg;
    int64_t sub;
    std::string text;
    bool rate, table;
  };
  const std::vector<Case> cases = {
      {230099, "Failed: ErrCode: 11310; ErrMsg: Table Number Over Limit", 11310,
       "feishu card update card entity failed: code=230099 sub_code=11310 msg=Failed: ErrCode: 11310; ErrMsg: Table Number Over Limit",
       false, true},
      {230099, "ErrCode:11310 other", 11310, "feishu card update card entity failed: code=230099 sub_code=11310 msg=ErrCode:11310 other",
       false, false},
      {230020, "anything", 0, "feishu card update card entity failed: code=230020 msg=anything", true, false},
      {230099, "ErrCode: 99999999999999999999 table number over limit", 0,
       "feishu card update card entity failed: code=230099 msg=ErrCode: 99999999999999999999 table number over limit",
       false, false},
  };
  for (const auto& c : cases) {
    auto err = classifyFeishuCardAPIError("update card entity", c.code, c.msg);
    auto e = As<feishuCardAPIError>(err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->SubCode, c.sub) << c.msg;
    EXPECT_EQ(err->Error(), c.text);
    // Found through a wrapping chain too.
    auto wrapped = Wrap("feishu: ", err);
    EXPECT_EQ(isFeishuCardError(wrapped, errFeishuCardRateLimited), c.rate) << c.msg;
    EXPECT_EQ(isFeishuCardError(wrapped, errFeishuCardTableLimit), c.table) << c.msg;
  }
  EXPECT_FALSE(isFeishuCardError(NewError("feishu card rate limited"), errFeishuCardRateLimited));
}

class RetryAgainstFake : public ::testing::Test {
 protected:
  testing::FakeFeishu fake;
  std::shared_ptr<core::Platform> plat = newTestPlatform(fake.URL());
  Platform& p = *feishuPlatform(*plat);
  Sleeps sleeps;
  void SetUp() override {
    sleeps.install(p);
    fake.Handle("GET", "/open-apis/x", [](const auto&) { return testing::FakeFeishu::OK({{"v", 1}}); });
  }
};

TEST_F(RetryAgainstFake, TwoConnectionResetsThenSuccessSendOneUUID) {
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/messages",
                 .query = {{"receive_id_type", "chat_id"}},
                 .body = Json{{"receive_id", "oc_1"}, {"msg_type", "text"}, {"uuid", newRequestUUID()}}};
  fake.ResetNext("POST", "/open-apis/im/v1/messages", 2);
  std::optional<APIResponse> res;
  auto st = p.callAPI(ctx::Background(), "send", req, &res);
  ASSERT_TRUE(st) << st.error()->Error();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->data["message_id"].get<std::string>().starts_with("om_fake_"));
  auto sent = fake.Requests("/open-apis/im/v1/messages");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].reset);
  EXPECT_TRUE(sent[1].reset);
  EXPECT_FALSE(sent[2].reset);
  EXPECT_EQ(sent[2].Query("receive_id_type"), "chat_id");
  for (const auto& r : sent) EXPECT_EQ(r.json["uuid"], req.body->at("uuid"));
  ASSERT_EQ(sleeps.waits.size(), 2u);
  EXPECT_GE(sleeps.waits[0], 500ms);
  EXPECT_LT(sleeps.waits[0], 625ms);
  EXPECT_GE(sleeps.waits[1], 1s);
  EXPECT_LT(sleeps.waits[1], 1250ms);
}

TEST_F(RetryAgainstFake, ARevokedTokenIsFetchedOnceAndTheCallReplayedOnce) {
  ASSERT_TRUE(p.callAPI(ctx::Background(), "get", {.path = "/open-apis/x"}));
  ASSERT_EQ(fake.TokenFetches(), 1);
  const std::string first = fake.Requests("/open-apis/x").back().token;
  fake.RevokeTokens();

  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  std::optional<APIResponse> res;
  auto st = p.callAPI(ctx::Background(), "get", {.path = "/open-apis/x"}, &res);
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(res->data["v"], 1);
  EXPECT_EQ(fake.TokenFetches(), 2);
  auto calls = fake.Requests("/open-apis/x");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].token, first);  // refused: HTTP 400 with code 99991663
  EXPECT_NE(calls[2].token, first);
  EXPECT_FALSE(calls[2].token.empty());
  EXPECT_EQ(withMessage(sink->Records(), ": retrying request with fresh tenant access token").size(), 1u);
  EXPECT_TRUE(sleeps.waits.empty());
  for (const auto& line : sink->Lines()) {
    EXPECT_EQ(line.find(calls[2].token), std::string::npos) << line;
    EXPECT_EQ(line.find("secret_test"), std::string::npos) << line;
  }
}

// A token's lifetime past the clock's range is kept for a bounded time, not
// a wrapped past instant that would fetch a token for every call.
TEST(TenantToken, ALifetimePastTheClocksRangeIsStillCached) {
  testing::FakeFeishu fake({.tokenExpire = 9'223'372'037});
  auto plat = newTestPlatform(fake.URL());
  Platform& p = *feishuPlatform(*plat);
  fake.Handle("GET", "/open-apis/x", [](const auto&) { return testing::FakeFeishu::OK(); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.callAPI(ctx::Background(), "get", {.path = "/open-apis/x"}));
  EXPECT_EQ(fake.TokenFetches(), 1);
}

TEST_F(RetryAgainstFake, ARefusedReplayIsReturnedWithoutAThirdRun) {
  fake.Handle("GET", "/open-apis/x", [](const auto&) {
    return testing::FakeFeishu::Error(400, kCodeTokenInvalid, "Invalid access token for authorization");
  });
  auto st = p.callAPI(ctx::Background(), "get", {.path = "/open-apis/x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "feishu: get failed code=99991663 msg=Invalid access token for authorization");
  EXPECT_EQ(fake.Requests("/open-apis/x").size(), 2u);
  EXPECT_EQ(fake.TokenFetches(), 2);  // the primary's and the fresh one
}

TEST_F(RetryAgainstFake, AFailedTokenFetchNamesBothErrors) {
  fake.RevokeTokens();
  ASSERT_TRUE(p.callAPI(ctx::Background(), "get", {.path = "/open-apis/x"}));
  fake.RevokeTokens();
  fake.Fault("POST", kTenantTokenPath, {.body = Json{{"code", 10003}, {"msg", "invalid app"}}});
  auto st = p.callAPI(ctx::Background(), "get", {.path = "/open-apis/x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(),
            "feishu: get failed after token refresh attempt: feishu: fetch tenant access token code=10003 msg=invalid "
            "app (original error: feishu: get failed code=99991663 msg=Invalid access token for authorization. Please "
            "make a request with token attached.)");
}

}  // namespace
}  // namespace vantri::ostrel::feishu
