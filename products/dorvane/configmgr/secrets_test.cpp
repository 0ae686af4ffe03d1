/*
 * Tests the secret manager against a migrated database, with wrappers around the secrets
 * repository and the key store that inject failures or run code at chosen moments. The manager
 * under test uses these wrappers, while the helpers read and alter rows through the plain
 * repositories, so a check sees what is really stored. Tests across instances build a second
 * manager with its own handle, key cache and lock, so that only the database orders the two. Hooks
 * run on the thread of the manager's call, often while its lock is held, and must not call back
 * into that manager from there.
 */
#include "products/dorvane/configmgr/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/testdb.h"
#include "testing/must.h"
#include "testing/poll.h"

namespace vantri::dorvane::configmgr {
namespace {

// Compares only the start of the detail, since many messages end in the text of an inner error. A
// failed ASSERT leaves this helper but not the calling test.
void ExpectErr(const Error& err, const std::string& code, int status, const std::string& detail_prefix) {
  ASSERT_TRUE(err);
  auto q = ierr::AsQuendel(err);
  ASSERT_TRUE(q) << ErrorText(err);
  EXPECT_EQ(q->Code, code);
  EXPECT_EQ(q->Status, status);
  EXPECT_TRUE(q->Detail.starts_with(detail_prefix)) << q->Detail;
}

// The secrets repository with a save of a cipher text that fails on the nth
// call.
class failingSecrets final : public SecretRepository {
 public:
  explicit failingSecrets(std::shared_ptr<SecretRepository> real) : real_(std::move(real)) {}
  // The count is raised before it is compared and so starts at 1; 0 therefore matches no call.
  int fail_at = 0;
  int updates = 0;
  Status Create(const ctx::Context& c, Secret& s) const override { return real_->Create(c, s); }
  Result<std::optional<Secret>> GetByID(const ctx::Context& c, uint64_t id) const override { return real_->GetByID(c, id); }
  Status Update(const ctx::Context& c, Secret& s, const Secret& read) const override {
    return real_->Update(c, s, read);
  }
  Status Delete(const ctx::Context& c, uint64_t id) const override { return real_->Delete(c, id); }
  Result<std::vector<Secret>> List(const ctx::Context& c, int64_t l, int64_t o) const override { return real_->List(c, l, o); }
  Result<std::optional<Secret>> GetByName(const ctx::Context& c, uint64_t p, const std::string& n) const override {
    return real_->GetByName(c, p, n);
  }
  Result<std::vector<Secret>> ListByProject(const ctx::Context& c, uint64_t p) const override {
    return real_->ListByProject(c, p);
  }
  Result<std::optional<Secret>> GetByName(const ctx::Context& c, const db::Session& s, uint64_t p,
                                          const std::string& n) const override {
    return real_->GetByName(c, s, p, n);
  }
  Result<std::vector<Secret>> ListByProject(const ctx::Context& c, const db::Session& s, uint64_t p) const override {
    return real_->ListByProject(c, s, p);
  }
  Status Insert(const ctx::Context& c, const db::Session& s, Secret& rec) const override {
    return real_->Insert(c, s, rec);
  }
  Status Remove(const ctx::Context& c, const db::Session& s, uint64_t id) const override {
    return real_->Remove(c, s, id);
  }
  Status UpdateDescription(const ctx::Context& c, uint64_t id, const std::string& d) const override {
    return real_->UpdateDescription(c, id, d);
  }
  Status SaveCipher(const ctx::Context& c, const db::Session& s, uint64_t id, const std::string& data,
                    const std::string& key_id) const override {
    // The interface declares this method const, hence the cast to count. With fail_at = 2 the
    // first row is written and the second fails, which leaves a half-done transaction to roll
    // back.
    if (++const_cast<failingSecrets*>(this)->updates == fail_at) return Fail(NewError("disk full"));
    return real_->SaveCipher(c, s, id, data, key_id);
  }

 private:
  std::shared_ptr<SecretRepository> real_;
};

// The local key store whose commit can be made to fail.
class failingKMS final : public KMSProvider {
 public:
  explicit failingKMS(std::shared_ptr<KMSProvider> real) : real_(std::move(real)) {}
  // The refusal comes before the real store is called, at a point where a rotation has already
  // written its cipher texts.
  bool fail_commit = false;
  // Run first by EnsureProjectKey and GenerateProjectKey (inside the lock).
  std::function<void()> on_ensure, on_generate;
  // Run after every key read that answered a key.
  std::function<void()> after_key;
  // on_ensure runs before the row is read and after_key once the key is known, so a test can
  // change the database on either side of the read.
  Result<Bytes> EnsureProjectKey(const ctx::Context& c, uint64_t p) override {
    if (on_ensure) on_ensure();
    auto key = real_->EnsureProjectKey(c, p);
    if (key && after_key) after_key();
    return key;
  }
  // Calls after_key as well: one Encrypt therefore triggers it twice, first before its transaction
  // and then while it holds the project's row.
  Result<Bytes> ProjectKeyOn(const ctx::Context& c, const db::Session& s, uint64_t p) override {
    auto key = real_->ProjectKeyOn(c, s, p);
    if (key && after_key) after_key();
    return key;
  }
  Result<Bytes> GenerateProjectKey(const ctx::Context& c, uint64_t p) override {
    // A rotation asks for its new key after it has locked the row and decrypted the list, so this
    // hook runs in the middle of it.
    if (on_generate) on_generate();
    return real_->GenerateProjectKey(c, p);
  }
  Status CommitProjectKey(const ctx::Context& c, const db::Session& s, uint64_t p, const Bytes& k) override {
    if (fail_commit) return Fail(NewError("commit refused"));
    return real_->CommitProjectKey(c, s, p, k);
  }

 private:
  std::shared_ptr<KMSProvider> real_;
};

class SecretManagerTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // The base SetUp may skip the test, and returning there does not end this function, so it must
    // stop before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    repos = NewConfigRepos(db);
    secrets = std::make_shared<failingSecrets>(repos.Secrets);
    ConfigRepos wired = repos;
    // Only the manager's copy gets the failing repository; repos keeps the plain one for Stored
    // and SetData.
    wired.Secrets = secrets;
    kms = std::make_shared<failingKMS>(NewLocalKMS(repos.Encryption, master, log::Default()));
    mgr = NewSecretManager(db, wired, kms, log::Default());
  }

  // On failure the test is marked failed and goes on with an empty Secret, whose ID matches no
  // stored row.
  Secret Make(uint64_t project, const std::string& name, const std::string& value) {
    auto s = mgr->Encrypt(ctx, project, name, value, "alice");
    EXPECT_TRUE(s) << (s ? "" : ErrorText(s.error()));
    return s ? *s : Secret{};
  }
  Secret Stored(uint64_t id) { return ::vantri::testing::Must(::vantri::testing::Must(repos.Secrets->GetByID(ctx, id))); }
  // Returns "" when there is no row and also when the read fails; otherwise the wrapped text,
  // which changes with each committed rotation.
  std::string KeyMaterial(uint64_t project) {
    auto row = repos.Encryption->GetByProject(ctx, project);
    return row && *row ? (*row)->KeyMaterial : "";
  }
  // Writes past the manager, so neither its lock nor its key takes part; this is how tests plant a
  // cipher text that does not open.
  void SetData(uint64_t id, const std::string& data) {
    const Secret read = Stored(id);
    Secret s = read;
    s.EncryptedData = data;
    ASSERT_TRUE(repos.Secrets->Update(ctx, s, read));
  }

  // Another instance of the program on the same database: its own handle,
  // key store and manager.
  struct Instance {
    db::Database db;
    ConfigRepos repos;
    std::shared_ptr<failingKMS> kms;
    std::shared_ptr<SecretManager> mgr;
  };
  // Uses the same master key, as both instances must unwrap the same rows, but shares neither mu_
  // nor the key cache with the fixture's manager.
  Instance Another() {
    auto handle = ::vantri::testing::Must(db::Database::Open(test_db().url()));
    auto r = NewConfigRepos(handle);
    auto k = std::make_shared<failingKMS>(NewLocalKMS(r.Encryption, master, log::Default()));
    auto m = NewSecretManager(handle, r, k, log::Default());
    return Instance{.db = std::move(handle), .repos = std::move(r), .kms = std::move(k), .mgr = std::move(m)};
  }
  // Runs `other` on a thread of its own (joined by threads.clear()) and comes
  // back once it has ended or waits for a lock held here. SQLite shows no
  // waiting writer: there it gets a moment instead.
  void Meanwhile(std::function<void()> other) {
    // Shared with the thread, because Meanwhile may return while that thread still waits for a
    // lock and sets the flag later.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.emplace_back([other = std::move(other), done] {
      other();
      *done = true;
    });
    // The result is ignored: a writer that is blocked here cannot finish in time, and running into
    // the limit is then the expected outcome.
    if (dialect() == db::Dialect::SQLite) {
      (void)::vantri::testing::Eventually([&] { return done->load(); }, std::chrono::milliseconds(300));
      return;
    }
    // Looks in the database for a session waiting on a locking read, the statement with which the
    // other instance asks for the project's row.
    EXPECT_TRUE(::vantri::testing::Eventually(
        [&] { return done->load() || ::vantri::testing::AnotherSessionWaits(ctx, db, "%FOR UPDATE%"); }))
        << "the other instance neither ended nor waited";
  }

  Bytes master = Bytes(32, 0x42);
  // A jthread joins when destroyed, so clear() returns only after the started work has ended.
  std::vector<std::jthread> threads;
  ConfigRepos repos;
  std::shared_ptr<failingSecrets> secrets;
  std::shared_ptr<failingKMS> kms;
  std::shared_ptr<SecretManager> mgr;
};

TEST_P(SecretManagerTest, EncryptKeepsTheKeyWrappedAndTheValueSealed) {
  ExpectErr(::vantri::testing::MustFail(mgr->Encrypt(ctx, 7, "  ", "v", "alice")), "INVALID_REQUEST", 400, "name 不能为空");
  // The name is checked before the key is loaded, so a refused call leaves no row behind.
  EXPECT_EQ(KeyMaterial(7), "") << "no key for a refused name";
  const Secret a = Make(7, "db", "s3cret");
  const Secret b = Make(7, "db2", "s3cret");
  EXPECT_EQ(a.KeyID, "proj-7");
  EXPECT_EQ(a.CreatedBy, "alice");
  EXPECT_TRUE(a.EncryptedData.starts_with("AES256:"));
  EXPECT_NE(a.EncryptedData, b.EncryptedData) << "a fresh IV each time";
  EXPECT_EQ(*mgr->Decrypt(ctx, a.ID), "s3cret");
  EXPECT_EQ(*mgr->Decrypt(ctx, b.ID), "s3cret");

  // The stored key is no plain Base64 key: it opens only under the master key.
  const std::string material = KeyMaterial(7);
  auto raw = crypto::DecodeBase64(material);
  ASSERT_TRUE(raw);
  // The stored text decodes to more than the bare key, as the nonce and the tag are sealed in with
  // it.
  EXPECT_NE(raw->size(), kProjectKeySize);
  auto unwrapped = crypto::DecryptSecret(material, master);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->size(), kProjectKeySize);
  EXPECT_EQ(material.find(crypto::EncodeBase64(*unwrapped)), std::string::npos);

  ExpectErr(::vantri::testing::MustFail(mgr->Encrypt(ctx, 7, "db", "x", "alice")), "DUPLICATE_ENTRY", 409, "secret \"db\" 已存在（project 7）");
  // A name is taken per project: "db" in project 7 does not block it in project 8.
  EXPECT_TRUE(mgr->Encrypt(ctx, 8, "db", "x", "bob"));
}

TEST_P(SecretManagerTest, AlteredCipherTextsFailAndReleaseTheLock) {
  const Secret s = Make(7, "db", "value");
  const Secret ok = Make(7, "ok", "fine");
  const std::string data = s.EncryptedData;
  std::string flipped = data;
  // Base64 ends in at most two padding signs, so the third character from the end carries data.
  // Choosing between A and B makes sure that it changes.
  flipped[data.size() - 3] = flipped[data.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string data, prefix;
  };
  // Each case breaks one part and leaves those checked before it intact: the tag, the prefix, the
  // hex digits, the IV length (4 bytes instead of 12), the Base64 body. The last one keeps the
  // real 24 hex digits, so decoding gets as far as the body.
  const std::vector<Case> cases = {
      {flipped, "解密失败（密钥不匹配或密文被篡改）: "},
      {"aes256" + data.substr(6), "密文格式非法，期望 AES256:<iv hex>:<ciphertext base64>"},
      {"AES256:zz:AAAA", "密文 IV 解析失败: "},
      // An IV of the wrong length fails this call only.
      {"AES256:00112233:" + data.substr(data.rfind(':') + 1), "密文 IV 长度非法"},
      {"AES256:" + data.substr(7, 24) + ":***", "密文内容解析失败: "},
  };
  for (const auto& tc : cases) {
    SetData(s.ID, tc.data);
    // The altered text is also what the second read in Decrypt finds, so the first error comes
    // back and no retry hides it.
    ExpectErr(::vantri::testing::MustFail(mgr->Decrypt(ctx, s.ID)), "INVALID_REQUEST", 400, tc.prefix);
    EXPECT_EQ(*mgr->Decrypt(ctx, ok.ID), "fine") << "the lock is free again";
  }
  ExpectErr(::vantri::testing::MustFail(mgr->Decrypt(ctx, 999)), "NOT_FOUND", 404, "secret 999 not found");

  const auto read = *repos.Encryption->GetByProject(ctx, 7);
  auto row = read;
  // Valid Base64 of 32 bytes, but not sealed under the master key. The key was cached by the calls
  // above; the new text misses that entry, so the refusal shows that the row decides.
  row->KeyMaterial = crypto::EncodeBase64(std::string(32, 'k'));
  ASSERT_TRUE(repos.Encryption->Update(ctx, *row, *read));
  ExpectErr(::vantri::testing::MustFail(mgr->Decrypt(ctx, ok.ID)), "INVALID_ENCRYPTION_KEY", 500, "项目 7 主密钥非法");
  ExpectErr(::vantri::testing::MustFail(mgr->Encrypt(ctx, 7, "new", "v", "a")), "INVALID_ENCRYPTION_KEY", 500, "项目 7 主密钥非法");
}

TEST_P(SecretManagerTest, RotationReencryptsTheWholeProject) {
  auto empty = mgr->RotateBatch(ctx, 9);
  ASSERT_FALSE(empty.Err);
  EXPECT_EQ(ToJson(*empty.Result), Json::parse(R"({"project_id":9,"total":0,"rotated":0,"failed":0,"failures":[]})"));
  // Rotating an empty project creates its first key on the way in and then stops, as there is
  // nothing to encrypt again.
  EXPECT_NE(KeyMaterial(9), "") << "the key is made, then kept";

  const Secret a = Make(7, "a", "va"), b = Make(7, "b", "vb"), c3 = Make(7, "c", "vc");
  const std::string before = KeyMaterial(7);
  // Only b is named, yet the loop below expects a and c to have changed too, because the key
  // belongs to the project.
  ASSERT_TRUE(mgr->Rotate(ctx, b.ID));
  EXPECT_NE(KeyMaterial(7), before);
  const std::string key_id = Stored(a.ID).KeyID;
  EXPECT_TRUE(key_id.starts_with("proj-7-rot-")) << key_id;
  // "proj-7-rot-" has 11 characters, so the rest is the number that keyID cut to less than a
  // million.
  EXPECT_LT(std::stoll(key_id.substr(11)), 1000000);
  for (const auto& [s, v] : {std::pair{a, "va"}, {b, "vb"}, {c3, "vc"}}) {
    EXPECT_EQ(Stored(s.ID).KeyID, key_id);
    EXPECT_NE(Stored(s.ID).EncryptedData, s.EncryptedData);
    EXPECT_EQ(*mgr->Decrypt(ctx, s.ID), v);
  }
}

TEST_P(SecretManagerTest, ARotationWithAnyFailureChangesNothing) {
  const Secret a = Make(7, "a", "va"), b = Make(7, "b", "vb"), c3 = Make(7, "c", "vc");
  // An IV of one byte cannot be decrypted, while a and c still can, so the rotation gets past its
  // check for a total failure.
  SetData(b.ID, "AES256:00:AAAA");
  const std::string key = KeyMaterial(7);
  // Compares key, cipher texts and key ID with their state before the rotation. The final
  // decryption shows that the old key still fits the old texts.
  auto unchanged = [&] {
    EXPECT_EQ(KeyMaterial(7), key);
    EXPECT_EQ(Stored(a.ID).EncryptedData, a.EncryptedData);
    EXPECT_EQ(Stored(c3.ID).EncryptedData, c3.EncryptedData);
    EXPECT_EQ(Stored(a.ID).KeyID, "proj-7");
    EXPECT_EQ(::vantri::testing::Must(mgr->Decrypt(ctx, a.ID)), "va");
  };

  auto out = mgr->RotateBatch(ctx, 7);
  // A rotation stopped by a bad secret is no error of the call; the counts and Failures carry the
  // outcome.
  ASSERT_FALSE(out.Err);
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(out.Result->Rotated, 0);
  EXPECT_EQ(out.Result->Failed, 3);
  ASSERT_EQ(out.Result->Failures.size(), 1u);
  EXPECT_EQ(out.Result->Failures[0].SecretID, b.ID);
  EXPECT_EQ(out.Result->Failures[0].Name, "b");
  EXPECT_TRUE(out.Result->Failures[0].Reason.starts_with("INVALID_REQUEST: ")) << out.Result->Failures[0].Reason;
  unchanged();
  // The two calls take different branches with the same prefix: b is listed in Failures with its
  // reason, whereas a is sound and is held back by b.
  ExpectErr(::vantri::testing::MustFail(mgr->Rotate(ctx, b.ID)), "INTERNAL_SERVER_ERROR", 500, "轮换密文 " + std::to_string(b.ID) + " 失败: ");
  ExpectErr(::vantri::testing::MustFail(mgr->Rotate(ctx, a.ID)), "INTERNAL_SERVER_ERROR", 500, "轮换密文 " + std::to_string(a.ID) + " 失败: ");
  unchanged();

  // A save that fails half-way: the saved rows are restored, the key stays.
  SetData(b.ID, b.EncryptedData);
  secrets->updates = 0;
  // Three rows are due; the first is saved, the second fails and the third is not tried.
  secrets->fail_at = 2;
  auto cut = mgr->RotateBatch(ctx, 7);
  ASSERT_TRUE(cut.Err);
  ASSERT_TRUE(cut.Result);
  EXPECT_EQ(ErrorText(cut.Err), "disk full");
  EXPECT_EQ(cut.Result->Rotated, 0);
  EXPECT_EQ(cut.Result->Failed, 3);
  unchanged();
  secrets->fail_at = 0;

  // A key that cannot be committed: every row is restored.
  kms->fail_commit = true;
  // All three rows are written by the time the key is refused, so the rollback has to restore each
  // of them.
  auto refused = mgr->RotateBatch(ctx, 7);
  ASSERT_TRUE(refused.Err);
  unchanged();
  // Checked separately, since unchanged() leaves b out.
  EXPECT_EQ(Stored(b.ID).EncryptedData, b.EncryptedData);
}

// Decryptions hold the lock side by side: two of them meet inside it. A
// rotation holds it alone: no decryption starts while it runs.
TEST_P(SecretManagerTest, DecryptionsShareTheLockAndRotationsHoldItAlone) {
  const Secret s = Make(1, "db", "v1");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  // The first decryption waits in the hook until the second arrives. The wait is on most, which
  // does not fall again, because inside may already have dropped when the thread wakes. The time
  // limit turns an exclusive lock into a failed check instead of a hang.
  kms->on_ensure = [&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Waits for the other decryption, which only a shared lock lets in.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return most >= 2; });
    --inside;
  };
  {
    // Both threads end with this block, before most is read and the hook replaced.
    std::jthread a([&] { EXPECT_TRUE(mgr->Decrypt(ctx, s.ID)); });
    std::jthread b([&] { EXPECT_TRUE(mgr->Decrypt(ctx, s.ID)); });
  }
  EXPECT_EQ(most, 2);

  std::atomic<bool> rotating{false}, overlapped{false};
  // The rotation calls this hook too, but before on_generate sets the flag, so only a decryption
  // during the rotation can mark an overlap.
  kms->on_ensure = [&] {
    if (rotating.load()) overlapped = true;
  };
  std::jthread reader;
  kms->on_generate = [&] {
    rotating = true;
    reader = std::jthread([&] { EXPECT_TRUE(mgr->Decrypt(ctx, s.ID)); });
    // Time for a decryption that the lock does not hold back to get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Cleared while the rotation still holds the lock, so the reader that gets in afterwards is
    // not counted.
    rotating = false;
  };
  ASSERT_TRUE(mgr->Rotate(ctx, s.ID));
  // Joined before overlapped is read; otherwise a late reader could still change it.
  reader.join();
  EXPECT_FALSE(overlapped.load());
}

// A row read before a rotation still decrypts: the stored row decides when
// its cipher text no longer opens; a row deleted meanwhile is not found.
TEST_P(SecretManagerTest, ARowReadBeforeARotationDecryptsAsStored) {
  // Both rows are read before two rotations, with b deleted between them, so neither copy opens
  // under the final key. read_a is then found again under its ID, and read_b leads to a missing
  // row.
  const Secret a = Make(7, "a", "va"), b = Make(7, "b", "vb");
  const Secret read_a = Stored(a.ID), read_b = Stored(b.ID);
  EXPECT_EQ(::vantri::testing::Must(mgr->Decrypt(ctx, read_a)), "va");
  ASSERT_TRUE(mgr->Rotate(ctx, a.ID));
  ASSERT_NE(Stored(a.ID).EncryptedData, read_a.EncryptedData);
  ASSERT_TRUE(mgr->Delete(ctx, b.ID));
  ASSERT_FALSE(mgr->RotateBatch(ctx, 7).Err);
  struct Case {
    Secret row;
    std::string want;  // the value, or the error's detail
  };
  const std::vector<Case> cases = {
      {read_a, "va"},
      {Stored(a.ID), "va"},
      {read_b, "secret " + std::to_string(b.ID) + " not found"},
  };
  for (const auto& tc : cases) {
    auto got = mgr->Decrypt(ctx, tc.row);
    EXPECT_EQ(got ? *got : ierr::AsQuendel(got.error())->Detail, tc.want) << tc.row.ID;
  }
}

// Two instances on one database: a secret stored through one while the
// other rotates the project's key, either inside the rotation or with the
// rotation started between the write's key read and its insert, still opens
// afterwards under the key in force, as do the rotated ones.
TEST_P(SecretManagerTest, ASecretStoredOnAnotherInstanceDuringARotationOpensUnderTheKeyInForce) {
  Instance other = Another();
  struct Case {
    std::string name;
    uint64_t project;
    bool write_first;  // the rotation starts inside the write, else the write inside the rotation
  };
  // In the first case the write waits for the row held by the rotation and then seals under the
  // new key. In the second the rotation runs inside the write.
  const std::vector<Case> cases = {{"write inside the rotation", 7, false}, {"rotation inside the write", 8, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(tc.project, "a", "va");
    Make(tc.project, "b", "vb");
    const std::string before = KeyMaterial(tc.project);
    const std::map<std::string, std::string> want = {{"a", "va"}, {"b", "vb"}, {"new", "vn"}};
    auto write = [&] {
      auto made = other.mgr->Encrypt(ctx, tc.project, "new", "vn", "bob");
      EXPECT_TRUE(made) << (made ? "" : ErrorText(made.error()));
    };
    auto rotate = [&] {
      auto out = mgr->RotateBatch(ctx, tc.project);
      EXPECT_FALSE(out.Err) << ErrorText(out.Err);
      ASSERT_TRUE(out.Result);
      EXPECT_EQ(out.Result->Failed, 0);
    };
    if (tc.write_first) {
      // Fires at both key reads of the write. The first rotation finds no lock and completes, so
      // the write must take up the new key; the second waits for the held row and then includes
      // the new secret.
      other.kms->after_key = [&] { Meanwhile(rotate); };
      write();
    } else {
      kms->on_generate = [&] { Meanwhile(write); };
      rotate();
    }
    // Joins the other side before the hooks are removed and the rows compared, as a waiting
    // instance finishes only after the first commit.
    threads.clear();
    other.kms->after_key = nullptr;
    kms->on_generate = nullptr;

    EXPECT_NE(KeyMaterial(tc.project), before) << "the key was rotated";
    const auto stored = ::vantri::testing::Must(repos.Secrets->ListByProject(ctx, tc.project));
    ASSERT_EQ(stored.size(), want.size());
    // Read through both managers, since each has its own cache and one of them did not make the
    // new key.
    for (const auto& s : stored)
      for (auto* m : {mgr.get(), other.mgr.get()}) {
        auto got = m->Decrypt(ctx, s.ID);
        EXPECT_TRUE(got) << s.Name << ": " << (got ? "" : ErrorText(got.error()));
        if (got) {
          EXPECT_EQ(*got, want.at(s.Name));
        }
      }
  }
}

// A secret deleted through another instance after its rotation found it,
// before the rotation holds the project: the secret is not found, and the
// project's key stays.
TEST_P(SecretManagerTest, ASecretDeletedOnAnotherInstanceBeforeItsRotationIsNotFound) {
  Instance other = Another();
  // The project's only secret, so after the deletion the rotation sees an empty list; only the
  // check for the named secret turns this into NOT_FOUND.
  const Secret s = Make(7, "only", "v");
  const std::string before = KeyMaterial(7);
  bool deleted = false;
  // Runs after Rotate has read the secret and before the row is locked. The deletion goes through
  // the other instance, as this thread already holds the lock of mgr.
  kms->on_ensure = [&] {
    if (std::exchange(deleted, true)) return;
    ASSERT_TRUE(other.mgr->Delete(ctx, s.ID));
  };
  auto st = mgr->Rotate(ctx, s.ID);
  kms->on_ensure = nullptr;
  ASSERT_FALSE(st) << "a rotation of a deleted secret";
  ExpectErr(st.error(), "NOT_FOUND", 404, "secret " + std::to_string(s.ID) + " not found");
  // The check for the secret comes before a new key is generated, so the stored text is the same
  // as before.
  EXPECT_EQ(KeyMaterial(7), before);
}

TEST_P(SecretManagerTest, SealedDocument) {
  // The name consists of digits to show the quoting: unquoted, YAML would read 123 as a number.
  // The time has a fraction, which the document drops, so 05.25 seconds become 05.
  Secret s{.ID = 3, .ProjectID = 7, .Name = "123", .EncryptedData = "AES256:00ff:YWJj+/==", .KeyID = "proj-7"};
  s.CreatedAt = *text::ParseRFC3339("2025-01-02T03:04:05.25Z");
  EXPECT_EQ(mgr->ToSealedSecretYAML(s),
            "# Sealed-Secret（可安全提交到 Git 仓库）\n"
            "# 密文格式 AES256:<iv hex>:<ciphertext base64>，由 Meravoy 内置 AES-256-GCM 加密；\n"
            "# 密钥存于 encryption_config 表（provider=aes256_gcm），CI/部署端用同一主密钥解密。\n"
            "apiVersion: dorvane.vantri.dev/v1\n"
            "kind: EncryptedSecret\n"
            "metadata:\n"
            "    name: \"123\"\n"
            "    projectId: 7\n"
            "spec:\n"
            "    encryptedData: AES256:00ff:YWJj+/==\n"
            "    encryptionMethod: aes-256-gcm\n"
            "    keyId: proj-7\n"
            "    createdAt: \"2025-01-02T03:04:05Z\"\n");
}

VT_INSTANTIATE_DIALECTS(SecretManagerTest);

}  // namespace
}  // namespace vantri::dorvane::configmgr
