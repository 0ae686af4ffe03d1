/*
 * Tests key generation, hashing and the whole life of a key against a temporary SQLite database.
 * Each fixture test gets a freshly migrated table and a Service with the default intervals; tests
 * about timing build further services with their own. Several tests change or read rows with plain
 * SQL, going around the service, to tell what is stored from what is held in memory. Refusals are
 * compared by code and message together, so the order of the checks is tested too.
 */
#include "products/caldrin/apikey/apikey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "testing/testdb.h"

namespace vantri::caldrin::apikey {
namespace {

using namespace std::chrono_literals;

// Joins code and detail, as in "NOT_FOUND ...", so one comparison covers both; an error of another
// kind falls back to its plain text.
std::string codeOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + q->Detail : ErrorText(e);
}

class APIKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb_.emplace(std::move(*t));
    ASSERT_TRUE(Migrate(c, tdb_->db()));
    svc_.emplace(tdb_->db());
  }
  // The name has spaces around it on purpose, so that trimming can be checked. A failure is
  // reported with EXPECT, since ASSERT needs a function returning void, and an empty Created is
  // returned.
  Created Create(const std::string& user, std::optional<Time> expires = std::nullopt,
                 std::vector<std::string> scopes = {}) {
    auto k = svc_->CreateKey(c, " ci key ", user, expires, scopes);
    EXPECT_TRUE(k) << (k ? "" : ErrorText(k.error()));
    return k ? *k : Created{};
  }
  ctx::Context c = ctx::Background();
  // Declared before svc_ and so destroyed after it: the service's last flush may still need the
  // database.
  std::optional<vantri::testing::TestDB> tdb_;
  std::optional<Service> svc_;
};

TEST(GenerateKeyTest, FormatAndSpread) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    auto k = GenerateKey();
    ASSERT_TRUE(k);
    // Four characters of prefix and 32 random ones.
    ASSERT_EQ(k->size(), 36u);
    ASSERT_TRUE(k->starts_with("tqx_"));
    for (char ch : k->substr(4)) {
      ASSERT_NE(kAlphabet.find(ch), std::string_view::npos) << ch;
      chars.insert(ch);
    }
    seen.insert(*k);
  }
  // A repeated key would make the set smaller than the 200 keys drawn.
  EXPECT_EQ(seen.size(), 200u);
  // 6400 draws reach every one of the 62 characters, the digits included.
  EXPECT_EQ(chars.size(), 62u);
}

TEST(HashKeyTest, KnownDigest) {
  // The published SHA-256 test value for "abc"; it also fixes the lower-case output, on which
  // stored digests depend.
  EXPECT_EQ(HashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(APIKeyTest, CreateStoresDigestOnlyAndValidates) {
  auto k = Create("u1");
  EXPECT_EQ(k.key.Name, "ci key");
  EXPECT_EQ(k.key.KeyHash, HashKey(k.plain));
  EXPECT_TRUE(k.key.Scopes.empty());
  // Read with SQL, because ListKeys would show the scopes already parsed and not the stored text.
  auto rows = tdb_->db().Query(c, "SELECT key_hash, scopes FROM api_keys");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), HashKey(k.plain));
  EXPECT_EQ((*rows)[0].Text(1), "[]");

  // The spaces around the key must not change its digest.
  auto owner = svc_->ValidateKey(c, "  " + k.plain + " ");
  ASSERT_TRUE(owner) << ErrorText(owner.error());
  EXPECT_EQ(owner->UserID, "u1");
  auto listed = svc_->ListKeys(c, "u1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The use above was only queued; ListKeys flushes before it reads, so the time is present
  // without waiting for the writer.
  EXPECT_TRUE((*listed)[0].LastUsedAt.has_value());
  const Json j = ToJson((*listed)[0]);
  EXPECT_FALSE(j.contains("key_hash"));
  EXPECT_EQ(j["scopes"], Json::array());
  EXPECT_TRUE(j["expires_at"].is_null());
}

TEST_F(APIKeyTest, ValidationRefusals) {
  auto good = Create("u1", std::nullopt, {"read"});
  auto expired = Create("u1", text::Now() - 1h);
  // Both expired and revoked: its expected message below shows that revocation is checked before
  // expiry.
  auto revoked_expired = Create("u1", text::Now() - 1h);
  ASSERT_TRUE(svc_->RevokeKey(c, revoked_expired.key.ID, "u1"));
  std::string changed = good.plain;
  // Replaces the last character with a different one of the alphabet, so the key keeps a valid
  // form and fails only at the lookup.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string key, want;
  } cases[] = {
      {"TQX_" + good.plain.substr(4), "AUTH_ERROR 无效的 API Key 前缀（应为 tqx_ 开头）"},
      {"tqx-" + good.plain.substr(4), "AUTH_ERROR 无效的 API Key 前缀（应为 tqx_ 开头）"},
      {changed, "AUTH_ERROR API Key 不存在或已被删除"},
      {expired.plain, "AUTH_ERROR API Key 已过期"},
      {revoked_expired.plain, "AUTH_ERROR API Key 已被撤销"},
  };
  for (const auto& tc : cases) {
    auto r = svc_->ValidateKey(c, tc.key);
    ASSERT_FALSE(r) << tc.key;
    EXPECT_EQ(codeOf(r.error()), tc.want);
  }
  auto listed = svc_->ListKeys(c, "u1");
  ASSERT_TRUE(listed);
  // ListKeys has just flushed, so a use queued by a refused validation would show up here.
  for (const auto& k : *listed) EXPECT_FALSE(k.LastUsedAt) << k.ID;  // failures change nothing
  auto owner = svc_->ValidateKey(c, good.plain);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Scopes, std::vector<std::string>{"read"});
}

TEST_F(APIKeyTest, CreateRefusesBlankNameOrUser) {
  auto a = svc_->CreateKey(c, "  ", "u1", std::nullopt, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(codeOf(a.error()), "VALIDATION_ERROR API Key 名称不能为空");
  auto b = svc_->CreateKey(c, "n", " ", std::nullopt, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(codeOf(b.error()), "VALIDATION_ERROR API Key 必须绑定用户");
}

TEST_F(APIKeyTest, RevokeAndDeleteOnlyOwnKeys) {
  auto mine = Create("u1");
  auto theirs = Create("u2");
  const std::string not_found = "NOT_FOUND API Key 不存在或不属于当前用户";
  auto r1 = svc_->RevokeKey(c, theirs.key.ID, "u1");
  ASSERT_FALSE(r1);
  EXPECT_EQ(codeOf(r1.error()), not_found);
  // An id that no row has gets the same answer as the other user's key above.
  auto d1 = svc_->DeleteKey(c, 999, "u1");
  ASSERT_FALSE(d1);
  EXPECT_EQ(codeOf(d1.error()), not_found);
  // The refused revocation must leave the other user's key working.
  EXPECT_TRUE(svc_->ValidateKey(c, theirs.plain));

  ASSERT_TRUE(svc_->RevokeKey(c, mine.key.ID, "u1"));
  EXPECT_TRUE(svc_->RevokeKey(c, mine.key.ID, "u1"));  // again: still its own key
  auto v = svc_->ValidateKey(c, mine.plain);
  ASSERT_FALSE(v);
  EXPECT_EQ(codeOf(v.error()), "AUTH_ERROR API Key 已被撤销");
  ASSERT_TRUE(svc_->DeleteKey(c, mine.key.ID, "u1"));
  auto gone = svc_->ValidateKey(c, mine.plain);
  ASSERT_FALSE(gone);
  EXPECT_EQ(codeOf(gone.error()), "AUTH_ERROR API Key 不存在或已被删除");
}

// A use is not written on the request path: the latest use of each key is
// written later (here only when flushed), once.
TEST_F(APIKeyTest, UseTimesAreWrittenOffTheRequestPath) {
  // With an hour between writes the background thread does not write during the test, so only an
  // explicit flush can store the time.
  Service slow(tdb_->db(), std::chrono::hours(1));
  auto k = slow.CreateKey(c, "ci", "u1", std::nullopt, {});
  ASSERT_TRUE(k);
  // Asks the table directly, since ListKeys would flush and hide whether the time had been
  // waiting.
  auto stored = [&] {
    auto rows = tdb_->db().Query(c, "SELECT last_used_at FROM api_keys WHERE id = ?", {k->key.ID});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 && !(*rows)[0].IsNull(0);
  };
  const Time before = text::Now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(slow.ValidateKey(c, k->plain));
  EXPECT_FALSE(stored());
  slow.FlushUses(c);
  EXPECT_TRUE(stored());
  auto listed = slow.ListKeys(c, "u1");
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_GE(*(*listed)[0].LastUsedAt, before);
}

// A key read once answers from memory until access state changes: a change
// made outside this service counts once the identity version moves.
TEST_F(APIKeyTest, KeysReadOnceFollowTheIdentityVersion) {
  auto k = Create("u1");
  // Puts the active row into memory; without this call the later validation would read the
  // database anyway and prove nothing.
  ASSERT_TRUE(svc_->ValidateKey(c, k.plain));
  ASSERT_TRUE(tdb_->db().Exec(c, "UPDATE api_keys SET is_active = ? WHERE id = ?", {false, k.key.ID}));
  repository::IdentityChanged();
  auto v = svc_->ValidateKey(c, k.plain);
  ASSERT_FALSE(v);
  EXPECT_EQ(codeOf(v.error()), "AUTH_ERROR API Key 已被撤销");
}

// Another process's change counts once the key is read again.
TEST_F(APIKeyTest, KeysAreReadAgainAfterTheirTime) {
  // With a reread time of zero an entry's age is never below the limit, so the second validation
  // queries again. The identity version is left alone here, so age is the only reason for reading
  // again.
  Service fresh(tdb_->db(), std::chrono::seconds(1), std::chrono::milliseconds(0));
  auto k = Create("u1");
  ASSERT_TRUE(fresh.ValidateKey(c, k.plain));
  ASSERT_TRUE(tdb_->db().Exec(c, "DELETE FROM api_keys WHERE id = ?", {k.key.ID}));
  auto v = fresh.ValidateKey(c, k.plain);
  ASSERT_FALSE(v);
  EXPECT_EQ(codeOf(v.error()), "AUTH_ERROR API Key 不存在或已被删除");
}

// Revocation and deletion through another copy of the service count at once.
TEST_F(APIKeyTest, RevocationCountsAtOnceForEveryCopy) {
  auto a = Create("u1");
  auto b = Create("u1");
  // other shares its state with svc_, while elsewhere has a separate memory of keys and learns of
  // the deletion only through the identity version.
  Service other = *svc_;
  Service elsewhere(tdb_->db());
  // Each key is validated first so that its active row is held in memory when the other copy
  // changes it.
  ASSERT_TRUE(svc_->ValidateKey(c, a.plain));
  ASSERT_TRUE(elsewhere.ValidateKey(c, b.plain));
  ASSERT_TRUE(other.RevokeKey(c, a.key.ID, "u1"));
  ASSERT_TRUE(other.DeleteKey(c, b.key.ID, "u1"));
  auto va = svc_->ValidateKey(c, a.plain);
  ASSERT_FALSE(va);
  EXPECT_EQ(codeOf(va.error()), "AUTH_ERROR API Key 已被撤销");
  auto vb = elsewhere.ValidateKey(c, b.plain);
  ASSERT_FALSE(vb);
  EXPECT_EQ(codeOf(vb.error()), "AUTH_ERROR API Key 不存在或已被删除");
}

TEST_F(APIKeyTest, ListsOwnKeysNewestFirst) {
  auto first = Create("u1");
  auto second = Create("u1");
  Create("u2");
  auto listed = svc_->ListKeys(c, "u1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Keys created in quick succession may share a created_at; the order then falls to the higher
  // id, which is the second key.
  EXPECT_EQ((*listed)[0].ID, second.key.ID);
  EXPECT_EQ((*listed)[1].ID, first.key.ID);
}

}  // namespace
}  // namespace vantri::caldrin::apikey
