/*
 * Keeps one second-factor secret per user in auth_mfa_secrets and checks time-based codes against
 * it. Setup stores an encrypted secret that does not count yet, a first correct code enables it,
 * and disabling deletes the row. Every code check loads the row through getConfig, which decrypts
 * the secret, and then asks freshStep for the time step the code belongs to. Accepted steps are
 * recorded so that a code is not accepted again at login. That state lives in the database and not
 * in the service object, so ValidateCode and Disable repeat the step comparison inside their SQL
 * and read the outcome from the row count.
 */
#include "platform/auth/mfa_service.h"

#include <openssl/rand.h>

#include "platform/auth/totp.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"

namespace vantri::auth {

// The pointer only selects the overload and is never read. `user_id` as primary key is what limits
// a user to one row, which the statements below rely on when they filter by it alone.
const db::Table<MFAConfig>& DescribeTable(const MFAConfig*) {
  static const auto t = db::Table<MFAConfig>(MFAConfig::TableName())
      .Column("user_id", &MFAConfig::UserID, {.size = 255, .primary_key = true, .json = "user_id"})
      .Column("secret", &MFAConfig::Secret, {.not_null = true, .json = "-"})
      .Column("enabled", &MFAConfig::Enabled, {.default_value = "false", .json = "enabled"})
      .Column("created_at", &MFAConfig::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("last_used_step", &MFAConfig::LastUsedStep, {.default_value = "0", .json = "-"});
  return t;
}

Json ToJson(const MFAConfig& c) { return model::ColumnsToJson(c); }

// Carries the secret in clear, on its own and within the URI, so this JSON belongs only in the
// answer to the user who is setting up.
Json ToJson(const MFASetup& s) { return Json{{"secret", s.Secret}, {"uri", s.URI}}; }

namespace {

// 20 bytes are 160 bits; at 5 bits a character, Base32 turns them into 32 characters with no
// padding.
constexpr size_t kSecretBytes = 20;

Error Internal(std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "INTERNAL_SERVER_ERROR", 500, std::move(cause));
}
Error Invalid(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }
// Used for wrong codes and for codes whose step is already spent, so the caller cannot tell the
// two apart.
Error WrongCode() { return std::make_shared<const ierr::QuendelError>("验证码错误，请重新输入", "MFA_INVALID", 401); }

class mfaService final : public MFAService {
 public:
  mfaService(db::Database db, std::optional<log::Logger> logger, crypto::Bytes key, std::function<Time()> clock)
      : db_(std::move(db)), logger_(std::move(logger)), key_(std::move(key)), clock_(std::move(clock)) {}

  Result<MFASetup> SetupMFA(const ctx::Context& ctx, const std::string& user_id) override {
    VT_TRY(bool enabled, IsMFAEnabled(ctx, user_id));
    // Only an enabled secret blocks a new setup. A row still waiting for its first code is
    // overwritten, and codes from the earlier secret stop matching.
    if (enabled) return Fail(Invalid("MFA 已启用，如需更换密钥请先禁用"));

    unsigned char raw[kSecretBytes];
    // RAND_bytes reports success with 1 only; after anything else the buffer must not be used as a
    // key.
    if (RAND_bytes(raw, sizeof raw) != 1) {
      return Fail(Internal("生成 MFA 密钥失败", NewError("the random source failed")));
    }
    std::string secret = EncodeBase32(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));

    auto stored = crypto::EncryptSecret(secret, key_);
    // A failed encryption skips the write and joins the failed write in one branch, so both are
    // logged and answered alike.
    Status saved = stored ? Store(ctx, user_id, *stored) : Status(Fail(stored.error()));
    if (!saved) {
      logError("保存 MFA secret 失败", saved.error());
      return Fail(Internal("保存 MFA 设置失败", saved.error()));
    }
    return MFASetup{secret, buildOTPAuthURI(accountName(ctx, user_id), secret)};
  }

  Status VerifyEnable(const ctx::Context& ctx, const std::string& user_id, const std::string& code) override {
    VT_TRY(auto row, getConfig(ctx, user_id));
    if (!row) return Fail(Invalid("请先执行 MFA 设置（/me/mfa/setup）"));
    if (row->Enabled) return Fail(Invalid("MFA 已启用，无需重复验证"));
    VT_TRY(auto step, freshStep(*row, code));
    if (!step) return Fail(WrongCode());
    // Flag and step are written together, so the code that enabled MFA cannot also serve for a
    // login: with step 100 stored, freshStep refuses 100.
    auto res = db_.Exec(ctx, "UPDATE auth_mfa_secrets SET enabled = ?, last_used_step = ? WHERE user_id = ?",
                        {true, *step, user_id});
    if (!res) {
      logError("启用 MFA 失败", res.error());
      return Fail(Internal("启用 MFA 失败", res.error()));
    }
    return {};
  }

  Status Disable(const ctx::Context& ctx, const std::string& user_id, const std::string& code) override {
    VT_TRY(auto row, getConfig(ctx, user_id));
    if (!row || !row->Enabled) return Fail(Invalid("MFA 未启用，无需禁用"));
    VT_TRY(auto step, freshStep(*row, code));
    if (!step) return Fail(WrongCode());
    // The condition refuses a code whose step another request used meanwhile.
    auto res = db_.Exec(ctx, "DELETE FROM auth_mfa_secrets WHERE user_id = ? AND COALESCE(last_used_step, 0) < ?",
                        {user_id, *step});
    if (!res) {
      logError("禁用 MFA 失败", res.error());
      return Fail(Internal("禁用 MFA 失败", res.error()));
    }
    // No row deleted means the step was spent or the row vanished after it was read. For example,
    // a login records step 100 in between, and 100 < 100 then fails.
    if (res->rows_affected == 0) return Fail(WrongCode());
    return {};
  }

  Result<bool> IsMFAEnabled(const ctx::Context& ctx, const std::string& user_id) override {
    VT_TRY(auto row, getConfig(ctx, user_id));
    return row && row->Enabled;
  }

  Result<bool> ValidateCode(const ctx::Context& ctx, const std::string& user_id, const std::string& code) override {
    VT_TRY(auto row, getConfig(ctx, user_id));
    // Returns false and not an error for a user without MFA, so callers need IsMFAEnabled to tell
    // that from a wrong code.
    if (!row || !row->Enabled) return false;
    VT_TRY(auto step, freshStep(*row, code));
    if (!step) return false;
    // The earlier check worked on a row read before; this conditional write has the final say.
    VT_TRY(bool used, useStep(ctx, user_id, *step));
    return used;
  }

 private:
  Result<std::optional<MFAConfig>> getConfig(const ctx::Context& ctx, const std::string& user_id) {
    auto row = db::First<MFAConfig>(ctx, db_, "user_id = ?", {user_id});
    if (!row) {
      logError("查询 MFA 配置失败", row.error());
      return Fail(Internal("查询 MFA 配置失败", row.error()));
    }
    // Decrypts the copy in memory only; the stored row keeps its form. An empty optional is no
    // failure and means the user has no row.
    if (*row) {
      // Rows written before encryption hold the Base32 text itself.
      (*row)->Secret = crypto::TryDecryptSecret((*row)->Secret, key_).text;
    }
    return row;
  }

  // The step the code is right for now, when it is later than the last one used.
  Result<std::optional<int64_t>> freshStep(const MFAConfig& row, const std::string& code) {
    VT_TRY(auto step, matchTOTP(row.Secret, code, clock_ ? clock_() : text::Now(), totpSkew));
    // Also refuses older steps that were never used: after step 100, a code for 99 fails even if
    // the allowed skew still matches it.
    if (step && *step <= row.LastUsedStep) return std::optional<int64_t>();
    return step;
  }

  // Records the step as used; false when another request used it first.
  Result<bool> useStep(const ctx::Context& ctx, const std::string& user_id, int64_t step) {
    // With 100 stored, two requests for step 101 both pass freshStep. The first update changes the
    // row; the second finds 101 < 101 false, changes nothing and yields false. The enabled
    // condition covers a row that lost its enabled state meanwhile.
    auto res = db_.Exec(ctx,
                        "UPDATE auth_mfa_secrets SET last_used_step = ? WHERE user_id = ? AND enabled = ? "
                        "AND COALESCE(last_used_step, 0) < ?",
                        {step, user_id, true, step});
    if (!res) {
      logError("保存 MFA 设置失败", res.error());
      return Fail(Internal("保存 MFA 设置失败", res.error()));
    }
    return res->rows_affected > 0;
  }

  Status Store(const ctx::Context& ctx, const std::string& user_id, const std::string& encrypted) {
    // Update first, insert only when no row was there. The step returns to 0 because the recorded
    // one belonged to the replaced secret and would block fresh codes. `enabled` is left alone, as
    // SetupMFA has already turned enabled users away.
    VT_TRY(auto res, db_.Exec(ctx, "UPDATE auth_mfa_secrets SET secret = ?, last_used_step = ? WHERE user_id = ?",
                              {encrypted, int64_t{0}, user_id}));
    if (res.rows_affected > 0) return {};
    MFAConfig row;
    row.UserID = user_id;
    row.Secret = encrypted;
    return db::Insert(ctx, db_, row);
  }

  std::string accountName(const ctx::Context& ctx, const std::string& user_id) {
    // The name is only a label in the URI, so a failed query or a null or empty username falls
    // back to the id and does not fail the setup.
    auto row = db_.QueryRow(ctx, "SELECT username FROM users WHERE id = ?", {user_id});
    if (row) {
      auto name = db::ToText((*row)[0]);
      if (name && !name->empty()) return *name;
    }
    return user_id;
  }

  void logError(std::string_view message, const Error& err) const {
    if (logger_) logger_->Error(message, {{"error", ErrorText(err)}});
  }

  db::Database db_;
  std::optional<log::Logger> logger_;
  crypto::Bytes key_;
  // May be empty, in which case freshStep takes the current time; a test can pass its own to fix
  // the step.
  std::function<Time()> clock_;
};

}  // namespace

std::shared_ptr<MFAService> NewMFAService(db::Database db, std::optional<log::Logger> logger, crypto::Bytes master_key,
                                          std::function<Time()> clock) {
  return std::make_shared<mfaService>(std::move(db), std::move(logger), std::move(master_key), std::move(clock));
}

}  // namespace vantri::auth
