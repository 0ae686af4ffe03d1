#include "products/ostrel/server/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/security/jwt.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/oag/service.h"

namespace vantri::ostrel::server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "token-test-signing-key";

std::shared_ptr<config::Config> Cfg() {
  auto cfg = std::make_shared<config::Config>();
  cfg->Security.SecretKey = kKey;
  return cfg;
}

// The claims of a token that verifies with the raw key bytes and HS256 only.
Json Claims(const std::string& token, Time now) {
  auto v = security::VerifyToken(token, {.key_for = [](const std::string&) -> Result<std::string> { return kKey; },
                                         .valid_methods = {"HS256"},
                                         .now = now});
  EXPECT_TRUE(v) << (v ? "" : ErrorText(v.error()));
  return v ? v->claims : Json();
}

TEST(ServiceToken, HasExactlyTheServiceClaimsForOneHour) {
  auto cfg = Cfg();
  const Time now = text::Now();
  const std::string token = issueServiceToken(cfg.get(), now);
  Json claims = Claims(token, now);
  std::vector<std::string> keys;
  for (auto it = claims.begin(); it != claims.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sub", "id", "roles", "scope", "iat", "exp"}));
  EXPECT_EQ(claims["sub"], "admin");
  EXPECT_EQ(claims["id"], "service-account");
  EXPECT_EQ(claims["roles"], Json::array({"admin"}));
  EXPECT_EQ(claims["scope"], "service");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  EXPECT_EQ(claims["iat"].get<int64_t>(), std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  auto header = security::DecodeSegment(token.substr(0, token.find('.')));
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
}

TEST(ServiceToken, EmptyWithoutConfigurationOrKey) {
  EXPECT_EQ(issueServiceToken(nullptr), "");
  config::Config no_key;
  EXPECT_EQ(issueServiceToken(&no_key), "");
}

TEST(ServiceTokenProvider, RenewsAtFiftyFiveMinutes) {
  serviceTokenProvider p(Cfg());
  Time clock = text::Now();
  p.now = [&] { return clock; };
  const Time start = clock;
  const std::string first = p.Token();
  ASSERT_FALSE(first.empty());
  clock = start + 54min;
  EXPECT_EQ(p.Token(), first);
  clock = start + 55min;
  const std::string second = p.Token();
  EXPECT_NE(second, first);
  EXPECT_EQ(Claims(second, clock)["iat"].get<int64_t>() - Claims(first, start)["iat"].get<int64_t>(), 55 * 60);
  // The renewal counts from the second issue.
  clock = start + 109min;
  EXPECT_EQ(p.Token(), second);
}

TEST(ServiceTokenProvider, FailedIssueKeepsTheCachedToken) {
  serviceTokenProvider p(Cfg());
  Time clock = text::Now();
  p.now = [&] { return clock; };
  int calls = 0;
  p.issue = [&]() -> std::string { return ++calls == 1 ? "tok-1" : ""; };
  EXPECT_EQ(p.Token(), "tok-1");
  clock += 2h;
  EXPECT_EQ(p.Token(), "tok-1");
  EXPECT_EQ(calls, 2);

  serviceTokenProvider never(Cfg());
  never.issue = [] { return std::string(); };
  EXPECT_EQ(never.Token(), "");
}

TEST(ServiceTokenProvider, ConcurrentCallersShareOneIssue) {
  serviceTokenProvider p(Cfg());
  std::atomic<int> issued{0};
  p.issue = [&] {
    ++issued;
    std::this_thread::sleep_for(5ms);
    return std::string("shared");
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(p.Token(), "shared"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(issued.load(), 1);
}

TEST(CaldrinServiceTokenFunc, ChoosesAnewAtEveryCall) {
  auto cfg = Cfg();
  auto provider = std::make_shared<serviceTokenProvider>(cfg);
  provider->issue = [] { return std::string("self-signed"); };
  auto token = caldrinServiceTokenFunc(cfg, provider);
  EXPECT_EQ(token(), "self-signed");
  cfg->Caldrin.ActionValidatorToken = "  validator ";
  EXPECT_EQ(token(), "validator");
  cfg->Caldrin.OAG.ServiceToken = " oag\t";
  EXPECT_EQ(token(), "oag");
  cfg->Caldrin.OAG.ServiceToken = "   ";
  EXPECT_EQ(token(), "validator");
}

TEST(CaldrinBaseURLForEvents, OntologyAddressFirst) {
  auto cfg = Cfg();
  EXPECT_EQ(caldrinBaseURLForEvents(nullptr), "");
  cfg->Caldrin.BaseURL = " http://localhost:18081 ";
  EXPECT_EQ(caldrinBaseURLForEvents(cfg.get()), "http://localhost:18081");
  cfg->Caldrin.OAG.BaseURL = "http://oag:9000 ";
  EXPECT_EQ(caldrinBaseURLForEvents(cfg.get()), "http://oag:9000");
}

TEST(BuildOAGServiceFromConfig, WiredOnlyWhenEnabledWithAnAddress) {
  auto cfg = Cfg();
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink);
  auto fn = [] { return std::string("self-signed"); };
  EXPECT_FALSE(buildOAGServiceFromConfig(nullptr, logger, fn).client);
  cfg->Caldrin.BaseURL = "http://caldrin:18081/";
  EXPECT_FALSE(buildOAGServiceFromConfig(cfg.get(), logger, fn).client);  // switched off
  cfg->Caldrin.OAG.Enabled = true;
  cfg->Caldrin.BaseURL = " ";
  EXPECT_FALSE(buildOAGServiceFromConfig(cfg.get(), logger, fn).service);

  cfg->Caldrin.BaseURL = "http://caldrin:18081/";
  cfg->Caldrin.OAG.MaxTokens = 500;
  auto w = buildOAGServiceFromConfig(cfg.get(), logger, fn);
  ASSERT_TRUE(w.client && w.service);
  EXPECT_EQ(w.client->baseURL(), "http://caldrin:18081");
  EXPECT_EQ(w.client->token(ctx::Background()), "self-signed");
  EXPECT_EQ(w.service->config().MaxTokens, 500);
  EXPECT_EQ(w.service->config().MaxObjects, 20);
  EXPECT_EQ(w.service->config().ColumnMap, (std::map<std::string, std::string>{{"region", "city"}}));

  cfg->Caldrin.OAG.ServiceToken = " static ";
  cfg->Caldrin.OAG.ColumnMap = {{"region", "area"}, {"amt", "amount"}};
  w = buildOAGServiceFromConfig(cfg.get(), logger, fn);
  EXPECT_EQ(w.client->token(ctx::Background()), "static");
  EXPECT_EQ(w.service->config().ColumnMap, (std::map<std::string, std::string>{{"amt", "amount"}, {"region", "area"}}));
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.find("static"), std::string::npos) << line;
}

}  // namespace
}  // namespace vantri::ostrel::server
