/*
 * Seals project secrets under one key per project, keeps that key wrapped in the database, and
 * replaces it together with the cipher texts it opens. Encryption and rotation take mu_, make sure
 * a key row exists, then lock that row in a transaction and read the key again under the hold
 * before they touch secrets. A decryption takes mu_ shared, tries the current key, and goes back
 * to the stored row only when that fails. A rotation seals the whole list under a fresh key and
 * stores texts and key together, or changes nothing.
 */
#include "products/dorvane/configmgr/secrets.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/configmgr/yaml.h"

namespace vantri::dorvane::configmgr {

namespace {

// Where encryptAESGCM cuts the sealed bytes and what decryptAESGCM demands of the IV: 12 bytes,
// which are 24 hex digits in the stored text.
constexpr size_t kIVSize = 12;
constexpr const char* kCipherPrefix = "AES256";
// Opens the error for a cipher text that does not open. decryptAESGCM strips it from the inner
// error before adding it, so it does not appear twice.
constexpr const char* kOpenFailed = "解密失败（密钥不匹配或密文被篡改）: ";
constexpr const char* kSealedGroup = "dorvane.vantri.dev";

Error invalidKey(std::string detail) { return ierr::New(ierr::ErrInvalidEncryptionKey, std::move(detail)); }
Error secretNotFound(uint64_t id) { return ierr::NewNotFoundError(fmt::format("secret {} not found", id)); }

// RAND_bytes reports success as 1; on another result the buffer is dropped and an error returned,
// so no key is built from unfilled bytes. The text in what opens the message and names the
// operation.
Result<Bytes> randomBytes(size_t n, const char* what) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return Fail(ierr::NewInternalServerError(std::string(what) + "random source failed"));
  return out;
}

// The stored row decides which key is current; keys_ only saves repeated unwrapping. Calls can
// overlap, because decryptions enter under a shared lock, so the cache has a mutex of its own.
class localKMS final : public KMSProvider {
 public:
  localKMS(std::shared_ptr<EncryptionConfigRepository> repo, Bytes master, log::Logger logger)
      : repo_(std::move(repo)), master_(std::move(master)), logger_(std::move(logger)) {}

  // A project without a row gets a random key, stored wrapped before it is returned. The new key
  // is not cached here: the next call unwraps the stored row and fills the cache.
  Result<Bytes> EnsureProjectKey(const ctx::Context& c, uint64_t project_id) override {
    VT_TRY(auto row, repo_->GetByProject(c, project_id));
    if (row) return unwrapped(project_id, *row);
    VT_TRY(auto key, randomBytes(kProjectKeySize, "生成加密主密钥失败: "));
    VT_TRY(auto wrapped, wrap(key));
    EncryptionConfig fresh{.ProjectID = project_id, .Provider = kProviderAES, .KeyMaterial = wrapped};
    if (auto made = repo_->Create(c, fresh); !made) {
      // Made meanwhile (two decryptions, or another process): that key holds.
      auto again = repo_->GetByProject(c, project_id);
      // With no row to be found the create failed for some other reason, so its error is reported,
      // even when this second read failed too.
      if (!again || !*again) return Fail(made.error());
      // Starts over now that a row exists and ends in unwrapped. Returning the key generated above
      // instead would let the caller seal under a key that is stored nowhere.
      return EnsureProjectKey(c, project_id);
    }
    logger_.Info(c, "已生成项目加密主密钥", {{"project_id", project_id}});
    return key;
  }

  // Reads through s, so a transaction sees the row as it holds it. A missing row is an error here;
  // no key is made inside the caller's transaction.
  Result<Bytes> ProjectKeyOn(const ctx::Context& c, const db::Session& s, uint64_t project_id) override {
    VT_TRY(auto row, db::First<EncryptionConfig>(c, s, "project_id = ?", {project_id}));
    if (!row) return Fail(ierr::NewNotFoundError(fmt::format("encryption config for project {} not found", project_id)));
    return unwrapped(project_id, *row);
  }

  Result<Bytes> GenerateProjectKey(const ctx::Context&, uint64_t) override {
    return randomBytes(kProjectKeySize, "生成轮换密钥失败: ");
  }

  Status CommitProjectKey(const ctx::Context& c, const db::Session& s, uint64_t project_id,
                          const Bytes& key) override {
    // Checked before the table is touched: unwrapped refuses another length, so secrets sealed
    // under such a key could not be read back.
    if (key.size() != kProjectKeySize) return Fail(invalidKey(fmt::format("轮换主密钥长度必须为 {} 字节", kProjectKeySize)));
    auto missing = [&] {
      return Fail(ierr::NewNotFoundError(fmt::format("encryption config for project {} not found", project_id)));
    };
    VT_TRY(auto row, db::First<EncryptionConfig>(c, s, "project_id = ?", {project_id}));
    if (!row) return missing();
    VT_TRY(auto wrapped, wrap(key));
    // The key column alone: a description written meanwhile stays.
    VT_TRY(auto n, db::UpdateColumns(c, s, db::TableOf<EncryptionConfig>().Name(), row->ID, {{"key_material", wrapped}}));
    // No row updated means the row went away after the read above, which is answered like a
    // missing one.
    if (n == 0) return missing();
    // The old version is dropped; the new one is unwrapped on its first use
    // (the transaction may still roll back).
    forget(project_id);
    return {};
  }

 private:
  // The key the stored row holds, unwrapped once per stored text.
  Result<Bytes> unwrapped(uint64_t project_id, const EncryptionConfig& row) {
    // The lookup needs both the project and the exact stored text, so a row changed by another
    // instance misses the cache and is unwrapped anew.
    if (auto known = cached(project_id, row.KeyMaterial)) return std::move(*known);
    auto plain = crypto::DecryptSecret(row.KeyMaterial, master_);
    // A text that does not open under master_ and a key of the wrong length give the same error. A
    // wrapped 16-byte key, for example, opens but is still refused.
    if (!plain || plain->size() != kProjectKeySize)
      return Fail(invalidKey(fmt::format("项目 {} 主密钥非法（base64 解码失败或长度非 32）", project_id)));
    Bytes key(plain->begin(), plain->end());
    // Remembered only after both checks, so a refused key is not served from the cache later.
    remember(project_id, row.KeyMaterial, key);
    return key;
  }

  // The unwrapped key of the project when its stored text is `material`.
  std::optional<Bytes> cached(uint64_t project_id, const std::string& material) {
    std::lock_guard lock(cacheMu_);
    auto it = keys_.find(project_id);
    // With "A" cached and "B" now in the row, the entry counts as absent; remember then overwrites
    // it.
    if (it == keys_.end() || it->second.material != material) return std::nullopt;
    // Returns a copy made under the lock, which stays valid when another thread replaces or erases
    // the entry.
    return it->second.key;
  }
  void remember(uint64_t project_id, const std::string& material, const Bytes& key) {
    std::lock_guard lock(cacheMu_);
    keys_[project_id] = {material, key};
  }
  void forget(uint64_t project_id) {
    std::lock_guard lock(cacheMu_);
    keys_.erase(project_id);
  }

  // The view carries the key's length explicitly, so zero bytes inside the key do not cut it
  // short.
  Result<std::string> wrap(const Bytes& key) const {
    auto sealed = crypto::EncryptSecret(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), master_);
    if (!sealed) return Fail(ierr::NewInternalServerError("加密主密钥失败: " + ErrorText(sealed.error())));
    return *sealed;
  }

  struct Unwrapped {
    std::string material;  // the stored (wrapped) text: the key's version
    Bytes key;
  };

  std::shared_ptr<EncryptionConfigRepository> repo_;
  Bytes master_;
  log::Logger logger_;
  // Guards keys_ and is held for single map operations, not while a row is read or a key
  // unwrapped.
  std::mutex cacheMu_;
  std::unordered_map<uint64_t, Unwrapped> keys_;
};

}  // namespace

std::shared_ptr<KMSProvider> NewLocalKMS(std::shared_ptr<EncryptionConfigRepository> repo, Bytes master_key,
                                         log::Logger logger) {
  return std::make_shared<localKMS>(std::move(repo), std::move(master_key), std::move(logger));
}

Json ToJson(const RotateBatchResult& r) {
  Json failures = Json::array();
  for (const auto& f : r.Failures) failures.push_back(Json{{"secret_id", f.SecretID}, {"name", f.Name}, {"reason", f.Reason}});
  return Json{{"project_id", r.ProjectID}, {"total", r.Total}, {"rotated", r.Rotated}, {"failed", r.Failed},
              {"failures", std::move(failures)}};
}

// Example for project 7: n = 0 gives "proj-7", n = 1234567 gives "proj-7-rot-234567". The
// remainder is not padded, so 2000005 ends in "rot-5".
std::string keyID(uint64_t project_id, int64_t n) {
  if (n == 0) return fmt::format("proj-{}", project_id);
  int64_t m = n % 1000000;
  // The remainder of a negative number is negative in C++; n = -1 becomes 999999 here, which keeps
  // the suffix in 0..999999.
  if (m < 0) m += 1000000;
  return fmt::format("proj-{}-rot-{}", project_id, m);
}

Result<std::string> encryptAESGCM(const Bytes& key, std::string_view plaintext) {
  // EncryptSecret seals nonce | ciphertext | tag; the stored form splits
  // off the nonce as hex.
  auto sealed = crypto::EncryptSecret(plaintext, key);
  if (!sealed) return Fail(ierr::NewInternalServerError("加密密文失败: " + ErrorText(sealed.error())));
  // Decoded again because the cut falls between raw bytes, not at a fixed place in the Base64
  // text.
  VT_TRY(auto raw, crypto::DecodeBase64(*sealed));
  const std::span<const std::uint8_t> all(raw);
  return fmt::format("{}:{}:{}", kCipherPrefix, crypto::EncodeHex(all.first(kIVSize)),
                     crypto::EncodeBase64(all.subspan(kIVSize)));
}

// Undoes encryptAESGCM: splits the text at its first two colons, joins IV and body again and hands
// them to DecryptSecret in the form it takes. Each malformed part has its own message, so the
// caller can tell a bad format from a wrong key.
Result<std::string> decryptAESGCM(const Bytes& key, std::string_view cipher_text) {
  const size_t a = cipher_text.find(':');
  // Without a first colon b is npos as well, and the next check refuses the text before a is used
  // in arithmetic.
  const size_t b = a == std::string_view::npos ? a : cipher_text.find(':', a + 1);
  if (b == std::string_view::npos || cipher_text.substr(0, a) != kCipherPrefix)
    return Fail(ierr::NewInvalidRequestError("密文格式非法，期望 AES256:<iv hex>:<ciphertext base64>"));
  // For a well-formed text a = 6 and b = 31, so 31 - 6 - 1 = 24 hex digits are taken.
  auto iv = crypto::DecodeHex(cipher_text.substr(a + 1, b - a - 1));
  if (!iv) return Fail(ierr::NewInvalidRequestError("密文 IV 解析失败: " + ErrorText(iv.error())));
  if (iv->size() != kIVSize)
    return Fail(ierr::NewInvalidRequestError(fmt::format("密文 IV 长度非法: 期望 {} 字节，实际 {} 字节", kIVSize, iv->size())));
  auto body = crypto::DecodeBase64(cipher_text.substr(b + 1));
  if (!body) return Fail(ierr::NewInvalidRequestError("密文内容解析失败: " + ErrorText(body.error())));
  // The IV must come first, as encryptAESGCM found it; in another order the nonce would be read
  // from the cipher text.
  Bytes joined = std::move(*iv);
  joined.insert(joined.end(), body->begin(), body->end());
  auto plain = crypto::DecryptSecret(crypto::EncodeBase64(joined), key);
  if (!plain) {
    std::string why = ErrorText(plain.error());
    if (why.starts_with(kOpenFailed)) why = why.substr(std::string_view(kOpenFailed).size());
    return Fail(ierr::NewInvalidRequestError(kOpenFailed + why));
  }
  return std::move(*plain);
}

SecretManager::SecretManager(db::Database db, ConfigRepos repos, std::shared_ptr<KMSProvider> kms, log::Logger logger)
    : db_(std::move(db)), repos_(std::move(repos)), kms_(std::move(kms)), logger_(std::move(logger)) {}

std::shared_ptr<SecretManager> NewSecretManager(db::Database db, ConfigRepos repos, std::shared_ptr<KMSProvider> kms,
                                                log::Logger logger) {
  return std::make_shared<SecretManager>(std::move(db), std::move(repos), std::move(kms), std::move(logger));
}

Result<Bytes> SecretManager::loadKey(const ctx::Context& c, uint64_t project_id) {
  VT_TRY(auto key, kms_->EnsureProjectKey(c, project_id));
  // Repeats the length check for KMSProvider implementations that do not make it themselves.
  if (key.size() != kProjectKeySize) return Fail(invalidKey(fmt::format("项目 {} 主密钥非法（长度非 32）", project_id)));
  return key;
}

Status SecretManager::withHeldKey(const ctx::Context& c, uint64_t project_id,
                                 const std::function<Status(db::Tx&, const Bytes&)>& fn) {
  // Made first when missing: a transaction can hold a stored row only.
  VT_TRY(auto made, loadKey(c, project_id));
  (void)made;
  // Only the row's ID is taken from this read, to know what to lock. The key is read again below,
  // since a rotation elsewhere may commit in between.
  VT_TRY(auto row, repos_.Encryption->GetByProject(c, project_id));
  if (!row) return Fail(ierr::NewNotFoundError(fmt::format("encryption config for project {} not found", project_id)));
  const uint64_t config_id = row->ID;
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // The hold comes before any read of the transaction (MySQL's snapshot
    // starts at its first plain read).
    VT_CHECK(db::LockRow(c, tx, db::TableOf<EncryptionConfig>().Name(), config_id));
    // Read after the lock and through tx: this is the key that stays in force until the
    // transaction ends, unlike the one loaded above.
    VT_TRY(auto key, kms_->ProjectKeyOn(c, tx, project_id));
    if (key.size() != kProjectKeySize) return Fail(invalidKey(fmt::format("项目 {} 主密钥非法（长度非 32）", project_id)));
    return fn(tx, key);
  });
}

Result<std::string> SecretManager::EnsureEncryptionConfig(const ctx::Context& c, uint64_t project_id) {
  // Exclusive, because the call may create the project's key.
  std::lock_guard lock(mu_);
  VT_TRY(auto key, kms_->EnsureProjectKey(c, project_id));
  return crypto::EncodeBase64(key);
}

Result<Secret> SecretManager::Encrypt(const ctx::Context& c, uint64_t project_id, const std::string& name,
                                      const std::string& plaintext, const std::string& created_by) {
  // Trimming serves this check only; the name is stored as given, surrounding spaces included.
  if (text::TrimSpace(name).empty()) return Fail(ierr::NewInvalidRequestError("name 不能为空"));
  std::lock_guard lock(mu_);
  auto duplicate = [&] {
    return Fail(ierr::New(ierr::ErrDuplicateEntry, fmt::format("secret {} 已存在（project {}）", text::Quote(name), project_id)));
  };
  Secret s{.ProjectID = project_id,
           .Name = name,
           .EncryptionMethod = kEncryptionMethod,
           .KeyID = keyID(project_id, 0),
           .CreatedBy = created_by};
  // Sealed under the key read while the project's row is held: a rotation
  // either re-encrypts this secret or waits for it.
  VT_CHECK(withHeldKey(c, project_id, [&](db::Tx& tx, const Bytes& key) -> Status {
    // Looked up before sealing to answer a taken name early. The insert below can still hit the
    // unique key, and both ways give the same error.
    VT_TRY(auto existing, repos_.Secrets->GetByName(c, tx, project_id, name));
    if (existing) return duplicate();
    VT_TRY(s.EncryptedData, encryptAESGCM(key, plaintext));
    if (auto st = repos_.Secrets->Insert(c, tx, s); !st) {
      if (repository::IsDuplicateKey(st.error())) return duplicate();
      return Fail(ierr::NewInternalServerError("Sealed-Secret 落库失败: " + ErrorText(st.error()), {st.error()}));
    }
    return {};
  }));
  return s;
}

Result<std::string> SecretManager::Decrypt(const ctx::Context& c, uint64_t secret_id) {
  std::optional<Secret> found;
  {
    // Released at the end of this block, because the other overload locks mu_ itself and a thread
    // must not lock a shared_mutex it already holds.
    std::shared_lock lock(mu_);
    VT_TRY(auto s, repos_.Secrets->GetByID(c, secret_id));
    found = std::move(s);
  }
  if (!found) return Fail(secretNotFound(secret_id));
  // A rotation committed between the row and the key is read again.
  return Decrypt(c, *found);
}

Result<std::string> SecretManager::Decrypt(const ctx::Context& c, const Secret& read) {
  std::shared_lock lock(mu_);
  VT_TRY(auto key, loadKey(c, read.ProjectID));
  auto plain = decryptAESGCM(key, read.EncryptedData);
  if (plain) return plain;
  // Re-encrypted (or deleted) since it was read: as the stored row decides.
  VT_TRY(auto s, repos_.Secrets->GetByID(c, read.ID));
  if (!s) return Fail(secretNotFound(read.ID));
  // Nothing changed since the row was read, so the first error stands: the text is damaged or
  // belongs to another key, and a second try would fail alike.
  if (s->EncryptedData == read.EncryptedData && s->ProjectID == read.ProjectID) return plain;
  VT_TRY(auto current, loadKey(c, s->ProjectID));
  return decryptAESGCM(current, s->EncryptedData);
}

Result<Json> SecretManager::GetMeta(const ctx::Context& c, uint64_t secret_id) const {
  VT_TRY(auto s, repos_.Secrets->GetByID(c, secret_id));
  if (!s) return Fail(secretNotFound(secret_id));
  return toMeta(*s);
}

Result<Json> SecretManager::List(const ctx::Context& c, uint64_t project_id) const {
  VT_TRY(auto list, repos_.Secrets->ListByProject(c, project_id));
  Json out = Json::array();
  for (const auto& s : list) out.push_back(toMeta(s));
  return out;
}

Status SecretManager::Delete(const ctx::Context& c, uint64_t secret_id) {
  std::lock_guard lock(mu_);
  VT_TRY(auto s, repos_.Secrets->GetByID(c, secret_id));
  if (!s) return Fail(secretNotFound(secret_id));
  // Under the project's row, as a rotation: none finds a listed row gone.
  VT_TRY(auto config, repos_.Encryption->GetByProject(c, s->ProjectID));
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // Locked before the removal, so a rotation that already holds the row finishes with its list
    // intact. A project without a config has no row to lock.
    if (config) VT_CHECK(db::LockRow(c, tx, db::TableOf<EncryptionConfig>().Name(), config->ID));
    return repos_.Secrets->Remove(c, tx, secret_id);
  });
}

Status SecretManager::Rotate(const ctx::Context& c, uint64_t secret_id) {
  // Calls rotateProjectLocked rather than RotateBatch, which would lock mu_ a second time on this
  // thread.
  std::lock_guard lock(mu_);
  VT_TRY(auto s, repos_.Secrets->GetByID(c, secret_id));
  if (!s) return Fail(secretNotFound(secret_id));
  // Deleted through another instance meanwhile: not found, as before the read.
  auto out = rotateProjectLocked(c, s->ProjectID, secret_id);
  if (out.Err) return Fail(out.Err);
  // The secret's own reason is looked for first. If a and b share a project and only b fails,
  // Rotate(b) reports b's reason, while Rotate(a) falls to the general message below.
  for (const auto& f : out.Result->Failures)
    if (f.SecretID == secret_id)
      return Fail(ierr::NewInternalServerError(fmt::format("轮换密文 {} 失败: {}", secret_id, f.Reason)));
  if (out.Result->Rotated == 0)
    return Fail(ierr::NewInternalServerError(
        fmt::format("轮换密文 {} 失败: 项目内有密文无法轮换，主密钥与密文均未变更", secret_id)));
  logger_.Info(c, "Sealed-Secret 轮换完成", {{"secret_id", secret_id}, {"project_id", s->ProjectID}});
  return {};
}

SecretManager::BatchOutcome SecretManager::RotateBatch(const ctx::Context& c, uint64_t project_id) {
  std::lock_guard lock(mu_);
  return rotateProjectLocked(c, project_id);
}

SecretManager::BatchOutcome SecretManager::rotateProjectLocked(const ctx::Context& c, uint64_t project_id,
                                                               std::optional<uint64_t> secret) {
  RotateBatchResult result{.ProjectID = project_id};
  auto failed = [&](const Secret& s, const Error& err) {
    result.Failures.push_back({s.ID, s.Name, ErrorText(err)});
    ++result.Failed;
  };
  // The secrets and the key are read, and the new cipher texts and the new
  // key committed, in one transaction that holds the project's row: a
  // secret written meanwhile through another instance is either listed
  // here or written after the commit, under the new key. Whatever stops the
  // rotation (a failed write, a crash) leaves every secret under the key
  // stored with it.
  bool writing = false, saved = false;
  // Set inside the transaction but copied to the result only after it succeeded, so a failed
  // commit does not report rotated secrets.
  int64_t rotated = 0;
  auto st = withHeldKey(c, project_id, [&](db::Tx& tx, const Bytes& key) -> Status {
    VT_TRY(auto list, repos_.Secrets->ListByProject(c, tx, project_id));
    // Checked before the list is used: a project emptied by the deletion would otherwise pass as a
    // rotation of nothing.
    if (secret && std::none_of(list.begin(), list.end(), [&](const Secret& s) { return s.ID == *secret; }))
      return Fail(secretNotFound(*secret));
    result.Total = static_cast<int64_t>(list.size());
    std::map<uint64_t, std::string> plain;
    for (const auto& s : list) {
      auto p = decryptAESGCM(key, s.EncryptedData);
      if (p) {
        plain[s.ID] = std::move(*p);
      } else {
        failed(s, p.error());
      }
    }
    // Also true for an empty project, 0 == 0, so no key is generated for it.
    if (result.Failed == result.Total) {
      logger_.Warn(c, "批量轮换全部失败，主密钥未变更", {{"project_id", project_id}});
      return {};
    }
    VT_TRY(auto fresh, kms_->GenerateProjectKey(c, project_id));

    // Taken once per rotation, so the secrets rotated together share one key ID.
    const int64_t stamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<Secret> updates;
    for (const auto& s : list) {
      auto it = plain.find(s.ID);
      if (it == plain.end()) continue;
      auto sealed = encryptAESGCM(fresh, it->second);
      if (!sealed) {
        failed(s, sealed.error());
        continue;
      }
      Secret u = s;
      u.EncryptedData = std::move(*sealed);
      u.KeyID = keyID(project_id, stamp);
      updates.push_back(std::move(u));
    }
    // A secret left under the old key would be lost with it: nothing is
    // changed unless every secret re-encrypts.
    if (result.Failed > 0) {
      // Failed counts what was not rotated, while Failures names only the causes: one bad secret
      // among three gives Failed 3 and one entry.
      result.Failed = result.Total;
      logger_.Warn(c, "批量轮换存在失败密文，主密钥与密文均未变更",
                   {{"project_id", project_id}, {"failures", static_cast<int64_t>(result.Failures.size())}});
      return {};
    }
    // From here an error returns the result along with it; saved then tells a failed row write
    // from a failure at the key or the commit.
    writing = true;
    for (const auto& u : updates) VT_CHECK(repos_.Secrets->SaveCipher(c, tx, u.ID, u.EncryptedData, u.KeyID));
    saved = true;
    VT_CHECK(kms_->CommitProjectKey(c, tx, project_id, fresh));
    rotated = static_cast<int64_t>(updates.size());
    return {};
  });
  if (!st) {
    // Before any write: no result to answer.
    if (!writing) return {std::nullopt, st.error()};
    result.Rotated = 0;
    result.Failed = result.Total;
    logger_.Error(c, saved ? "批量轮换主密钥提交失败，已回滚密文" : "批量轮换落库失败，已回滚，主密钥未切换",
                  {{"project_id", project_id}, {"err", ErrorText(st.error())}});
    return {result, st.error()};
  }
  result.Rotated = rotated;
  if (rotated > 0)
    logger_.Info(c, "Sealed-Secret 批量轮换完成",
                 {{"project_id", project_id}, {"total", result.Total}, {"rotated", result.Rotated}, {"failed", result.Failed}});
  return {result, nullptr};
}

// The document carries the cipher text as stored and needs no key. Text fields go through
// yamlScalar, which quotes where YAML would read another type: the name 123 becomes "123".
std::string SecretManager::ToSealedSecretYAML(const Secret& s) const {
  std::string out =
      "# Sealed-Secret（可安全提交到 Git 仓库）\n"
      "# 密文格式 AES256:<iv hex>:<ciphertext base64>，由 Meravoy 内置 AES-256-GCM 加密；\n"
      "# 密钥存于 encryption_config 表（provider=aes256_gcm），CI/部署端用同一主密钥解密。\n";
  out += "apiVersion: " + yamlScalar(std::string(kSealedGroup) + "/v1") + "\n";
  out += "kind: EncryptedSecret\n";
  out += "metadata:\n";
  out += "    name: " + yamlScalar(s.Name) + "\n";
  out += "    projectId: " + std::to_string(s.ProjectID) + "\n";
  out += "spec:\n";
  out += "    encryptedData: " + yamlScalar(s.EncryptedData) + "\n";
  out += "    encryptionMethod: " + yamlScalar(s.EncryptionMethod) + "\n";
  out += "    keyId: " + yamlScalar(s.KeyID) + "\n";
  out += "    createdAt: \"" + text::FormatRFC3339Fixed(s.CreatedAt, 0) + "\"\n";
  return out;
}

}  // namespace vantri::dorvane::configmgr
