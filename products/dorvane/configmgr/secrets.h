// A project's secrets, kept encrypted: one 32-byte key per project (held by
// a key store, stored wrapped by crypto::EncryptSecret under the program's
// master key), every secret sealed with AES-256-GCM under it as
// "AES256:<iv hex>:<ciphertext base64>"; rotation re-encrypts the whole
// project under a new key, and a secret can be exported as a sealed-secret
// YAML document.
//
//   auto kms = configmgr::NewLocalKMS(repos.Encryption, master_key, logger);
//   auto secrets = configmgr::NewSecretManager(db, repos, kms, logger);
//   VT_TRY(auto s, secrets->Encrypt(ctx, project_id, "db-password", value, "alice"));
//   VT_TRY(auto plain, secrets->Decrypt(ctx, s.ID));
//   auto batch = secrets->RotateBatch(ctx, project_id);   // a new key only when every secret re-encrypted
//
// One lock orders key creation, encryption, deletion and rotation across
// all projects, one at a time; decryptions share it with one another (they
// change nothing) but never run beside any of those. Across instances on
// one database, encryption, deletion and rotation each run in a transaction
// that holds the project's encryption_configs row (db::LockRow) and reads
// the key and the secrets under that hold, so that a secret is written
// either before a rotation reads the project or after it, under the new
// key. Logs carry ids, counts and error texts, never a key, a value or a
// cipher text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/dorvane/configmgr/repository.h"

namespace vantri::dorvane::configmgr {

using Bytes = crypto::Bytes;

inline constexpr size_t kProjectKeySize = 32;

class KMSProvider {
 public:
  virtual ~KMSProvider() = default;
  // The project's current key; made and stored when it has none.
  virtual Result<Bytes> EnsureProjectKey(const ctx::Context& c, uint64_t project_id) = 0;
  // The project's current key as s reads it; NOT_FOUND when it has none.
  // Read in a transaction that holds the project's row, it is the key in
  // force until that transaction ends.
  virtual Result<Bytes> ProjectKeyOn(const ctx::Context& c, const db::Session& s, uint64_t project_id) = 0;
  // A new key, stored nowhere.
  virtual Result<Bytes> GenerateProjectKey(const ctx::Context& c, uint64_t project_id) = 0;
  // Makes key the project's current key, written on s (the transaction that
  // stores the secrets re-encrypted under it).
  virtual Status CommitProjectKey(const ctx::Context& c, const db::Session& s, uint64_t project_id,
                                  const Bytes& key) = 0;
};

// The key store of encryption_configs: KeyMaterial holds the project key
// wrapped by crypto::EncryptSecret under master_key. Unwrapped keys are kept
// in memory by project and stored text (each commit stores a fresh text), so
// a key is unwrapped once per version; the row is still read on every call,
// so a key changed in the table holds at once.
std::shared_ptr<KMSProvider> NewLocalKMS(std::shared_ptr<EncryptionConfigRepository> repo, Bytes master_key,
                                         log::Logger logger);

struct RotateFailure {
  uint64_t SecretID = 0;
  std::string Name{};
  std::string Reason{};
};

struct RotateBatchResult {
  uint64_t ProjectID = 0;
  int64_t Total = 0;
  int64_t Rotated = 0;
  int64_t Failed = 0;
  std::vector<RotateFailure> Failures{};
};
// {"project_id","total","rotated","failed","failures":[{"secret_id","name","reason"}]}.
Json ToJson(const RotateBatchResult& r);

class SecretManager {
 public:
  SecretManager(db::Database db, ConfigRepos repos, std::shared_ptr<KMSProvider> kms, log::Logger logger);

  // The project key as Base64, for use inside the program only.
  Result<std::string> EnsureEncryptionConfig(const ctx::Context& c, uint64_t project_id);
  // 400 "name 不能为空" for a blank name; 409 when the project has the name.
  // created_by is the caller's user name.
  Result<Secret> Encrypt(const ctx::Context& c, uint64_t project_id, const std::string& name,
                         const std::string& plaintext, const std::string& created_by);
  Result<std::string> Decrypt(const ctx::Context& c, uint64_t secret_id);
  // As above for a row the caller has just read: the row is read again only
  // when its cipher text does not open under the project's current key (a
  // rotation committed since it was read).
  Result<std::string> Decrypt(const ctx::Context& c, const Secret& read);
  Result<Json> GetMeta(const ctx::Context& c, uint64_t secret_id) const;
  Result<Json> List(const ctx::Context& c, uint64_t project_id) const;
  Status Delete(const ctx::Context& c, uint64_t secret_id);
  // Rotates the secret's whole project; 500 unless this secret was
  // re-encrypted under the new key.
  Status Rotate(const ctx::Context& c, uint64_t secret_id);
  // The result may come with an error (a failed save or key commit): the
  // re-encrypted secrets and the new key are stored in one transaction, so
  // then nothing has changed.
  struct BatchOutcome {
    std::optional<RotateBatchResult> Result;
    Error Err{};
  };
  BatchOutcome RotateBatch(const ctx::Context& c, uint64_t project_id);
  // The sealed-secret document; empty when it cannot be written.
  std::string ToSealedSecretYAML(const Secret& s) const;

 private:
  Result<Bytes> loadKey(const ctx::Context& c, uint64_t project_id);
  // Runs fn in one transaction that holds the project's encryption config
  // (made first when the project has none), with the key read under that
  // hold.
  Status withHeldKey(const ctx::Context& c, uint64_t project_id,
                     const std::function<Status(db::Tx&, const Bytes&)>& fn);
  // `secret`, when given, must still be listed under the held row, else
  // its NOT_FOUND and nothing changes.
  BatchOutcome rotateProjectLocked(const ctx::Context& c, uint64_t project_id,
                                   std::optional<uint64_t> secret = std::nullopt);

  db::Database db_;
  ConfigRepos repos_;
  std::shared_ptr<KMSProvider> kms_;
  log::Logger logger_;
  std::shared_mutex mu_;
};

std::shared_ptr<SecretManager> NewSecretManager(db::Database db, ConfigRepos repos, std::shared_ptr<KMSProvider> kms,
                                                log::Logger logger);

// "proj-<id>" for n 0, else "proj-<id>-rot-<n mod 1000000>".
std::string keyID(uint64_t project_id, int64_t n);
// The cipher text of plaintext under key, with a fresh IV.
Result<std::string> encryptAESGCM(const Bytes& key, std::string_view plaintext);
// 400 for a malformed text, an IV that is not 12 bytes, or one that does
// not open under key.
Result<std::string> decryptAESGCM(const Bytes& key, std::string_view cipher_text);

}  // namespace vantri::dorvane::configmgr
