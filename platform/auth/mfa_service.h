// The second login factor: enrolment and checking of time-based one-time
// codes. The secret is stored encrypted under the master key; each accepted
// code uses up its time step, so a code cannot be accepted twice.
//
//   auto mfa = auth::NewMFAService(db, logger, crypto::DeriveMasterKey(cfg.Security.SecretKey));
//   VT_TRY(auto setup, mfa->SetupMFA(ctx, user_id));     // show setup.URI as a QR code
//   VT_CHECK(mfa->VerifyEnable(ctx, user_id, code));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::auth {

// Table auth_mfa_secrets: one row per user who has started enrolment.
struct MFAConfig {
  static std::string TableName() { return "auth_mfa_secrets"; }

  std::string UserID{};
  // Encrypted secret text of the Base32 secret; never serialised.
  std::string Secret{};
  bool Enabled = false;
  Time CreatedAt{};
  // The time step of the last accepted code; codes of this step or an
  // earlier one are refused. Never serialised.
  int64_t LastUsedStep = 0;
};
const db::Table<MFAConfig>& DescribeTable(const MFAConfig*);
// {"user_id","enabled","created_at"}.
Json ToJson(const MFAConfig& c);

// The answer of SetupMFA.
struct MFASetup {
  std::string Secret;  // Base32, in plain text
  std::string URI;     // provisioning URI
};
Json ToJson(const MFASetup& s);

// What the login asks about one-time codes.
class MFAStore {
 public:
  virtual ~MFAStore() = default;
  virtual Result<bool> IsMFAEnabled(const ctx::Context& ctx, const std::string& user_id) = 0;
  // False without error for a user who has not enabled codes.
  virtual Result<bool> ValidateCode(const ctx::Context& ctx, const std::string& user_id, const std::string& code) = 0;
};

class MFAService : public MFAStore {
 public:
  virtual Result<MFASetup> SetupMFA(const ctx::Context& ctx, const std::string& user_id) = 0;
  virtual Status VerifyEnable(const ctx::Context& ctx, const std::string& user_id, const std::string& code) = 0;
  virtual Status Disable(const ctx::Context& ctx, const std::string& user_id, const std::string& code) = 0;
};

// logger: none writes no records. The clock is for tests (null: the
// current time).
std::shared_ptr<MFAService> NewMFAService(db::Database db, std::optional<log::Logger> logger, crypto::Bytes master_key,
                                          std::function<Time()> clock = nullptr);

}  // namespace vantri::auth
