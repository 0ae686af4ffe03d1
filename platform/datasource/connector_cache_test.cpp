/*
 * Drives the connector cache with a fake factory that counts and records what it builds, over a
 * database holding the source rows. Expiry follows a clock the tests move by hand, while grace
 * periods run in real time on the closer threads, so delayed closes are polled for with
 * Eventually. A test of the process-wide registry at the end needs neither a database nor the
 * fixture.
 */
#include "platform/datasource/connector_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/datasource/datasource_testing.h"
#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::datasource {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeFactory;

class ConnectorCacheTest : public testing::CatalogTest {
 protected:
  // A cache over `db` with a clock the test moves.
  std::unique_ptr<ConnectorCacheService> NewCache(std::chrono::milliseconds expiry) {
    return std::make_unique<ConnectorCacheService>(
        db, expiry,
        ConnectorCacheService::Options{.factory = fakes.Factory(), .clock = [this] { return now; }, .logger = logger});
  }

  FakeFactory fakes;
  // Read by the cache through a lambda that captures the fixture, so a cache made by NewCache must
  // not outlive the test object.
  Time now = text::Now();
  crypto::Bytes key = crypto::DeriveMasterKey("cache-test-key");
};

TEST_P(ConnectorCacheTest, ReusesWithinExpiryAndReplacesAfterIt) {
  PutSource("a");
  auto cache = NewCache(50ms);
  DS_ASSERT_OK_AND_ASSIGN(auto first, cache->GetConnector(ctx, "a"));
  // The age is 49 ms against an expiry of 50 ms, so the entry is fresh and the factory is not
  // called again.
  now += 49ms;
  DS_ASSERT_OK_AND_ASSIGN(auto again, cache->GetConnector(ctx, "a"));
  EXPECT_EQ(first, again);
  EXPECT_EQ(fakes.Count(), 1u);

  now += 1ms;  // age == expiry: no longer fresh
  DS_ASSERT_OK_AND_ASSIGN(auto fresh, cache->GetConnector(ctx, "a"));
  EXPECT_NE(first, fresh);
  EXPECT_EQ(fakes.Count(), 2u);
  // The cast pointer stays valid because first still shares the old connector after the cache has
  // dropped it.
  auto* old_fake = static_cast<testing::FakeConnector*>(first.get());
  // Closed after the grace period (the expiry), not at once.
  EXPECT_TRUE(Eventually([&] { return old_fake->closes.load() == 1; }));
  EXPECT_EQ(static_cast<testing::FakeConnector*>(fresh.get())->closes.load(), 0);
}

TEST_P(ConnectorCacheTest, ConcurrentMissesCreateOneConnector) {
  PutSource("a");
  auto cache = NewCache(300s);
  std::vector<connector::ConnectorPtr> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = cache->GetConnector(ctx, "a");
      // Each thread writes its own slot of a vector that is not resized, so no lock is needed.
      if (c) got[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  // One build for eight simultaneous misses: the losers of the race find the winner's entry when
  // they look again under the exclusive lock.
  EXPECT_EQ(fakes.Count(), 1u);
  for (auto& c : got) EXPECT_EQ(c, got[0]);
}

TEST_P(ConnectorCacheTest, Failures) {
  PutSource("bad-type", "unknown");
  PutSource("bad-config", "sqlite", R"({"port":"not a number"})");
  // Encrypted under another signing key: never handed on as the password.
  const auto other = vantri::testing::Must(encryptPasswordForStore("s3cret", crypto::DeriveMasterKey("other-key")));
  PutSource("other-key", "sqlite", Json{{"password", other}}.dump());
  struct Case {
    std::string name, code, detail, cause;
    int status;
  } cases[] = {
      {"missing", "NOT_FOUND", "Data source 'missing' not found", "", 404},
      {"bad-type", "INTERNAL_SERVER_ERROR", "Failed to create connector", "unsupported data source type: unknown", 500},
      {"bad-config", "INTERNAL_SERVER_ERROR", "Failed to parse connection config", "", 500},
      {"other-key", "INTERNAL_SERVER_ERROR", "Stored data source password cannot be decrypted; set it again", "", 500},
  };
  auto cache = NewCache(300s);
  // With a key set, the other-key row gets as far as decryption and fails there, and not for want
  // of a key.
  cache->SetMasterKey(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cache->GetConnector(ctx, c.name);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, c.code);
    EXPECT_EQ(q->Status, c.status);
    EXPECT_EQ(q->Detail, c.detail);
    if (!c.cause.empty()) {
      EXPECT_EQ(ErrorText(q->Cause), c.cause);
    }
  }
  // A failed lookup must leave nothing behind, or a later call would be given a broken entry.
  EXPECT_EQ(cache->GetCacheStats(ctx)["total_entries"], 0);
  EXPECT_EQ(fakes.Count(), 0u);
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.find(other), std::string::npos) << line;
}

TEST_P(ConnectorCacheTest, PasswordsAreDecryptedWithTheMasterKey) {
  DS_ASSERT_OK_AND_ASSIGN(auto stored, encryptPasswordForStore("s3cret", key));
  EXPECT_NE(stored, "s3cret");
  PutSource("enc", "sqlite", Json{{"password", stored}}.dump());
  PutSource("plain", "sqlite", R"({"password":"plain-text"})");
  // Base64 too short to hold a nonce and a tag: a plain password.
  PutSource("plain-b64", "sqlite", R"({"password":"c2VjcmV0"})");

  struct Case {
    std::string name;
    bool with_key;
    std::optional<std::string> want;  // none: refused
    bool warned;
  } cases[] = {
      {"enc", true, "s3cret", false},
      {"enc", false, std::nullopt, false},  // no key to decrypt it with
      {"plain", true, "plain-text", true},
      {"plain", false, "plain-text", false},
      {"plain-b64", true, "c2VjcmV0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.with_key ? " with key" : " without key"));
    sink->Clear();
    // A new cache per case keeps a connector built with the key from answering the case without
    // it.
    auto cache = NewCache(300s);
    if (c.with_key) cache->SetMasterKey(key);
    auto got = cache->GetConnector(ctx, c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(static_cast<testing::FakeConnector*>(got->get())->source.ConnectionConfig.Password, *c.want);
    }
    // The warning is expected for unencrypted text when a key is set; without a key nothing is
    // logged, and an encrypted value that cannot be read is an error, not a warning.
    bool warned = false;
    for (const auto& line : sink->Lines()) {
      EXPECT_EQ(line.find("plain-text"), std::string::npos) << line;
      if (line.find(" WARN ") != std::string::npos) warned = true;
    }
    EXPECT_EQ(warned, c.warned);
  }
  EXPECT_EQ(vantri::testing::Must(encryptPasswordForStore("", key)), "");
}

TEST_P(ConnectorCacheTest, InvalidateClosesLaterAndClearClosesAtOnce) {
  PutSource("a");
  PutSource("b");
  // The 40 ms serve as both expiry and grace period. The test clock stands still, so neither entry
  // expires during the test.
  auto cache = NewCache(40ms);
  DS_ASSERT_OK(cache->InvalidateDataSource(ctx, "not-cached"));
  DS_ASSERT_OK_AND_ASSIGN(auto a, cache->GetConnector(ctx, "a"));
  DS_ASSERT_OK_AND_ASSIGN(auto b, cache->GetConnector(ctx, "b"));
  auto* fa = static_cast<testing::FakeConnector*>(a.get());
  auto* fb = static_cast<testing::FakeConnector*>(b.get());

  DS_ASSERT_OK(cache->InvalidateDataSource(ctx, "a"));
  EXPECT_EQ(cache->GetCacheStats(ctx)["total_entries"], 1);
  EXPECT_TRUE(Eventually([&] { return fa->closes.load() == 1; }));

  DS_ASSERT_OK(cache->ClearCache(ctx));
  EXPECT_EQ(fb->closes.load(), 1);  // at once, in the caller
  EXPECT_EQ(cache->GetCacheStats(ctx)["total_entries"], 0);
}

TEST_P(ConnectorCacheTest, PendingClosesRunWhenTheCacheGoes) {
  PutSource("a");
  std::shared_ptr<testing::FakeConnector> fa;
  {
    auto cache = NewCache(300s);
    DS_ASSERT_OK_AND_ASSIGN(auto a, cache->GetConnector(ctx, "a"));
    fa = std::static_pointer_cast<testing::FakeConnector>(a);
    DS_ASSERT_OK(cache->InvalidateDataSource(ctx, "a"));
    // The grace period is 300 s, so the close is still pending here.
    EXPECT_EQ(fa->closes.load(), 0);
  }
  // Destroying the cache stops the wait and joins the closer, so the close has already happened
  // and no polling is needed.
  EXPECT_EQ(fa->closes.load(), 1);
}

TEST_P(ConnectorCacheTest, StatsCountFreshAndExpiredEntries) {
  PutSource("young");
  PutSource("old");
  auto cache = NewCache(300s);
  const Time start = now;
  DS_ASSERT_OK(cache->GetConnector(ctx, "old"));
  now = start + 390s;
  DS_ASSERT_OK(cache->GetConnector(ctx, "young"));
  // At 400 s the entry from 0 s is 400 s old and expired, the one from 390 s is 10 s old and
  // active. Both still count in the total, as reading the stats removes nothing.
  now = start + 400s;
  Json stats = cache->GetCacheStats(ctx);
  EXPECT_EQ(json::Write(stats),
            R"({"total_entries":2,"timeout_seconds":300,"active_entries":1,"expired_entries":1})");
  EXPECT_TRUE(stats["timeout_seconds"].is_number_float());
}

TEST(RegistryTest, AddReplacesAndRemoveDrops) {
  model::DataSource a;
  // The registry outlives this test, so it uses a name of its own and removes it at the end.
  a.Name = "registry-a";
  a.Type = "sqlite";
  AddActiveDataSource(a);
  a.Type = "mysql";
  AddActiveDataSource(a);
  EXPECT_EQ(ActiveDataSources().at("registry-a").Type, "mysql");
  RemoveActiveDataSource("registry-a");
  EXPECT_FALSE(ActiveDataSources().contains("registry-a"));
}

DS_INSTANTIATE_PLATFORM_DIALECTS(ConnectorCacheTest);

}  // namespace
}  // namespace vantri::datasource
