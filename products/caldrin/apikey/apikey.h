// API keys of the data platform: "tqx_" and 32 characters of a 62-letter
// alphabet, handed out once at creation and stored only as the lower-case
// hexadecimal SHA-256 of the whole key.
//
//   apikey::Service keys(db);
//   VT_TRY(auto created, keys.CreateKey(c, "ci", user_id, std::nullopt, {}));
//   // created.plain goes to the caller once; created.key is the stored row
//   VT_TRY(auto owner, apikey::NewAuthenticator(db).Authenticate(c, bearer));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::caldrin::apikey {

inline constexpr std::string_view kKeyPrefix = "tqx_";
inline constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kKeyChars = 32;

// One row of api_keys.
struct APIKey {
  uint64_t ID = 0;
  std::string Name;
  std::string KeyPrefix{kKeyPrefix};
  std::string KeyHash;  // never written to JSON
  std::string UserID;
  std::vector<std::string> Scopes;
  std::optional<Time> ExpiresAt;
  std::optional<Time> LastUsedAt;
  bool IsActive = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};
// {"id","name","key_prefix","user_id","scopes","expires_at","last_used_at",
//  "is_active","created_at","updated_at"}; absent times are null.
Json ToJson(const APIKey& k);

// Creates api_keys with its indexes (unique key_hash, idx_api_keys_user).
Status Migrate(const ctx::Context& c, const db::Session& s);

// A new key. Each character comes from one random byte below 248 (a
// multiple of 62), so that every character is equally likely; larger bytes
// are drawn again.
Result<std::string> GenerateKey();
// Lower-case hexadecimal SHA-256 of the key, 64 characters.
std::string HashKey(std::string_view key);

struct Created {
  std::string plain;  // shown once, kept nowhere
  APIKey key;
};

// The owner of a valid key and its scopes.
struct Owner {
  std::string UserID;
  std::vector<std::string> Scopes;
};

// Copies share one state: the keys read, by digest, and the use times not
// yet written. A key read stays valid while repository::IdentityVersion
// stands (RevokeKey and DeleteKey move it, so they count at once) and for
// at most `reread_after`, so that a change made by another process counts
// too. Use times are written by a background thread at most once every
// `write_every` per key, and before the keys are listed, revoked or deleted.
class Service {
 public:
  explicit Service(db::Database db, std::chrono::milliseconds write_every = std::chrono::seconds(1),
                   std::chrono::milliseconds reread_after = std::chrono::seconds(1));

  Result<Created> CreateKey(const ctx::Context& c, const std::string& name, const std::string& user_id,
                            std::optional<Time> expires_at, const std::vector<std::string>& scopes) const;
  // The user's keys, newest first.
  Result<std::vector<APIKey>> ListKeys(const ctx::Context& c, const std::string& user_id) const;
  // Deactivates the user's key; 404 when the user has no key of that id.
  Status RevokeKey(const ctx::Context& c, uint64_t id, const std::string& user_id) const;
  Status DeleteKey(const ctx::Context& c, uint64_t id, const std::string& user_id) const;
  // Checks prefix, existence, revocation and expiry (in that order) and
  // moves last_used_at forward.
  Result<Owner> ValidateKey(const ctx::Context& c, std::string_view key) const;
  // Writes the use times not yet written.
  void FlushUses(const ctx::Context& c) const;

 private:
  struct State;
  db::Database db_;
  std::shared_ptr<State> state_;
};

class APIKeyAuthenticator {
 public:
  explicit APIKeyAuthenticator(Service s) : service_(std::move(s)) {}
  Result<Owner> Authenticate(const ctx::Context& c, std::string_view key) const {
    return service_.ValidateKey(c, key);
  }

 private:
  Service service_;
};

inline APIKeyAuthenticator NewAuthenticator(db::Database db) { return APIKeyAuthenticator(Service(std::move(db))); }

}  // namespace vantri::caldrin::apikey
