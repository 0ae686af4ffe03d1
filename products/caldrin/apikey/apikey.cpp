/*
 * Issues API keys, keeps them in a table by digest, and answers whether a presented key is good. A
 * validation hashes the key, looks the digest up in memory or else in the database, checks the
 * row, and then only queues the time of use. A background thread, or an explicit flush, writes the
 * queued times later. Listing, revoking and deleting flush that queue first; the two that change a
 * row then move the identity version, which makes rows held in memory stale. Database failures
 * become 500 errors, while refusals carry their own 4xx codes.
 */
#include "products/caldrin/apikey/apikey.h"

#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/crypto/digest.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"

namespace vantri::caldrin::apikey {
namespace {

// The stored form: scopes as a JSON array text.
struct apiKeyRow {
  int64_t ID = 0;
  std::string Name;
  std::string KeyPrefix{kKeyPrefix};
  std::string KeyHash;
  std::string UserID;
  std::string Scopes = "[]";
  std::optional<Time> ExpiresAt;
  std::optional<Time> LastUsedAt;
  bool IsActive = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The table is built on the first call and lives as long as the program, so the returned reference
// stays valid. The unique key_hash lets a lookup by digest match at most one row, and its size of
// 64 is the length of a SHA-256 in hexadecimal.
const db::Table<apiKeyRow>& DescribeTable(const apiKeyRow*) {
  static const auto t = db::Table<apiKeyRow>("api_keys")
                            .Column("id", &apiKeyRow::ID, {.primary_key = true, .auto_increment = true})
                            .Column("name", &apiKeyRow::Name, {.size = 128, .not_null = true})
                            .Column("key_prefix", &apiKeyRow::KeyPrefix,
                                    {.size = 16, .not_null = true, .default_value = "'tqx_'"})
                            .Column("key_hash", &apiKeyRow::KeyHash, {.size = 64, .not_null = true, .unique = true})
                            .Column("user_id", &apiKeyRow::UserID,
                                    {.size = 64, .not_null = true, .indexed = true, .index_name = "idx_api_keys_user"})
                            .Column("scopes", &apiKeyRow::Scopes, {.type = "jsonb"})
                            .Column("expires_at", &apiKeyRow::ExpiresAt)
                            .Column("last_used_at", &apiKeyRow::LastUsedAt)
                            .Column("is_active", &apiKeyRow::IsActive, {.default_value = "true"})
                            .Column("created_at", &apiKeyRow::CreatedAt, {.set_at_insert = true})
                            .Column("updated_at", &apiKeyRow::UpdatedAt, {.set_at_write = true});
  return t;
}

Error internal(const char* detail, Error cause) {
  return std::make_shared<const ierr::QuendelError>(detail, "INTERNAL_SERVER_ERROR", 500, std::move(cause));
}
Error coded(const char* code, int status, const char* detail) {
  return std::make_shared<const ierr::QuendelError>(detail, code, status);
}

// Tolerant reading: text that does not parse, or is not an array, gives no scopes, and elements
// that are not strings are skipped. For example ["read", 7] gives just "read". Damaged data can
// therefore narrow what a key grants but does not stop the key from being read.
std::vector<std::string> scopesOf(const std::string& stored) {
  std::vector<std::string> out;
  auto j = json::Parse(stored);
  if (!j || !j->is_array()) return out;
  for (const auto& s : *j)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

APIKey fromRow(const apiKeyRow& r) {
  return APIKey{.ID = static_cast<uint64_t>(r.ID),
                .Name = r.Name,
                .KeyPrefix = r.KeyPrefix,
                .KeyHash = r.KeyHash,
                .UserID = r.UserID,
                .Scopes = scopesOf(r.Scopes),
                .ExpiresAt = r.ExpiresAt,
                .LastUsedAt = r.LastUsedAt,
                .IsActive = r.IsActive,
                .CreatedAt = r.CreatedAt,
                .UpdatedAt = r.UpdatedAt};
}

Json timeOrNull(const std::optional<Time>& t) { return t ? Json(text::FormatRFC3339(*t)) : Json(nullptr); }

}  // namespace

// State behind every copy of one Service. Database calls are made without holding mu, so a slow
// query does not block validations answered from memory.
struct Service::State {
  State(db::Database d, std::chrono::milliseconds every, std::chrono::milliseconds reread)
      : db(std::move(d)), write_every(every), reread_after(reread) {}
  // The order matters: stopping is set under mu so the writer cannot miss it between its check and
  // its wait, the join ends the writer's use of these members, and the last flush then saves the
  // uses queued since its final round.
  ~State() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();
    Flush(ctx::Background());
  }

  // A row as it was read, with its scopes already parsed so that a hit does not parse JSON again.
  // version and read_at are both taken before the query, so an entry never looks fresher than its
  // data.
  struct Cached {
    uint64_t version = 0;
    std::chrono::steady_clock::time_point read_at{};
    apiKeyRow row;
    std::vector<std::string> scopes;
  };
  // Keys kept before the table is emptied.
  static constexpr size_t kCapacity = 4096;

  // The row of the digest: kept while the identity version stands.
  Result<std::optional<Cached>> Find(const ctx::Context& c, const std::string& digest) {
    // Read before loading: a change committed meanwhile makes the entry stale.
    const uint64_t version = repository::IdentityVersion();
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      // A hit needs both the same identity version and an age below reread_after. The entry is
      // copied out under the lock, because another thread may replace it or clear the table
      // afterwards.
      if (auto it = keys.find(digest);
          it != keys.end() && it->second.version == version && now - it->second.read_at < reread_after)
        return std::optional<Cached>(it->second);
    }
    VT_TRY(auto row, db::First<apiKeyRow>(c, db, "key_hash = ?", {digest}));
    // A digest without a row is not remembered, so a key created later is found on its next lookup
    // without moving the identity version.
    if (!row) return std::optional<Cached>();
    Cached got{version, now, std::move(*row), {}};
    got.scopes = scopesOf(got.row.Scopes);
    std::lock_guard lock(mu);
    // Emptying the whole table bounds memory without tracking which entries are old; the cost is
    // one query for each key that is used again.
    if (keys.size() >= kCapacity) keys.clear();
    auto& slot = keys[digest];
    // Two threads may load the same digest at once. The slower one must not replace an entry read
    // later or under a newer version. A slot just created has version 0 and the earliest read_at,
    // so it is filled.
    if (slot.version <= version && slot.read_at <= now) slot = got;
    return std::optional<Cached>(std::move(got));
  }

  // Only the last time recorded for an id survives until the next flush: three uses between two
  // flushes cost one UPDATE. The writer thread starts with the first use, so a service that
  // validates nothing has no thread.
  void Used(int64_t id, Time at) {
    std::lock_guard lock(mu);
    uses[id] = at;
    if (!writer.joinable() && !stopping) writer = std::thread([this] { Write(); });
  }

  // Each second, the latest use of every key used meanwhile.
  void Write() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // The predicate makes the wait ignore spurious wakeups and end early only for stopping;
      // otherwise it lasts the full write_every.
      wake.wait_for(lock, write_every, [this] { return stopping; });
      if (stopping) break;
      // Flush locks mu itself, and a std::mutex cannot be locked twice by one thread, so it must
      // be released here.
      lock.unlock();
      Flush(ctx::Background());
      lock.lock();
    }
  }

  void Flush(const ctx::Context& c) {
    std::lock_guard flushing(flush_mu);
    std::unordered_map<int64_t, Time> due;
    {
      std::lock_guard lock(mu);
      // The swap takes the whole queue in one short step; uses recorded during the writes below go
      // into the emptied map and wait for the next flush.
      due.swap(uses);
    }
    // A failed write of the use time does not refuse a valid key.
    for (const auto& [id, at] : due)
      (void)db.Exec(c, "UPDATE api_keys SET last_used_at = ?, updated_at = ? WHERE id = ?", {at, at, id});
  }

  db::Database db;
  const std::chrono::milliseconds write_every;
  const std::chrono::milliseconds reread_after;
  std::mutex mu;  // keys, uses, stopping, writer
  std::mutex flush_mu;  // one flush at a time, so writes keep their order
  std::condition_variable wake;
  bool stopping = false;
  std::unordered_map<std::string, Cached> keys;
  std::unordered_map<int64_t, Time> uses;
  std::thread writer;
};

// db_ is declared before state_, so it copies db before the state takes it by move.
Service::Service(db::Database db, std::chrono::milliseconds write_every, std::chrono::milliseconds reread_after)
    : db_(db), state_(std::make_shared<State>(std::move(db), write_every, reread_after)) {}

void Service::FlushUses(const ctx::Context& c) const { state_->Flush(c); }

Json ToJson(const APIKey& k) {
  return Json{{"id", k.ID},
              {"name", k.Name},
              {"key_prefix", k.KeyPrefix},
              {"user_id", k.UserID},
              {"scopes", k.Scopes},
              {"expires_at", timeOrNull(k.ExpiresAt)},
              {"last_used_at", timeOrNull(k.LastUsedAt)},
              {"is_active", k.IsActive},
              {"created_at", text::FormatRFC3339(k.CreatedAt)},
              {"updated_at", text::FormatRFC3339(k.UpdatedAt)}};
}

Status Migrate(const ctx::Context& c, const db::Session& s) { return db::Migrate<apiKeyRow>(c, s); }

Result<std::string> GenerateKey() {
  std::string out(kKeyPrefix);
  std::array<unsigned char, 64> pool{};
  // Starting at the end of the pool forces a fill before the first byte is read.
  size_t used = pool.size();
  constexpr unsigned kLimit = 248;  // 4 * 62
  while (out.size() < kKeyPrefix.size() + kKeyChars) {
    if (used == pool.size()) {
      if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
        return Fail(internal("生成 API Key 随机串失败", NewError("random source failed")));
      used = 0;
    }
    const unsigned b = pool[used++];
    if (b >= kLimit) continue;
    // Bytes 0, 62, 124 and 186 all give 'a', and 247 gives '9' (247 % 62 = 61), so each character
    // has exactly four bytes.
    out += kAlphabet[b % kAlphabet.size()];
  }
  return out;
}

std::string HashKey(std::string_view key) { return crypto::Sha256Hex(key); }

Result<Created> Service::CreateKey(const ctx::Context& c, const std::string& name, const std::string& user_id,
                                   std::optional<Time> expires_at, const std::vector<std::string>& scopes) const {
  const std::string trimmed(text::TrimUnicodeSpace(name));
  if (trimmed.empty()) return Fail(coded("VALIDATION_ERROR", 422, "API Key 名称不能为空"));
  // The user id is trimmed only for this check and is stored as given, unlike the name.
  if (text::TrimUnicodeSpace(user_id).empty()) return Fail(coded("VALIDATION_ERROR", 422, "API Key 必须绑定用户"));
  VT_TRY(auto plain, GenerateKey());
  apiKeyRow row;
  row.Name = trimmed;
  row.KeyHash = HashKey(plain);
  row.UserID = user_id;
  row.Scopes = json::Write(Json(scopes));
  row.ExpiresAt = expires_at;
  row.CreatedAt = row.UpdatedAt = text::Now();
  if (auto st = db::Insert(c, db_, row); !st) return Fail(internal("创建 API Key 失败", st.error()));
  return Created{std::move(plain), fromRow(row)};
}

Result<std::vector<APIKey>> Service::ListKeys(const ctx::Context& c, const std::string& user_id) const {
  // Queued uses are written first so that the listed last_used_at includes them.
  FlushUses(c);
  auto rows = db::Find<apiKeyRow>(c, db_, "user_id = ?", {user_id}, {.order_by = "created_at DESC, id DESC"});
  if (!rows) return Fail(internal("查询 API Key 列表失败", rows.error()));
  std::vector<APIKey> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(fromRow(r));
  return out;
}

Status Service::RevokeKey(const ctx::Context& c, uint64_t id, const std::string& user_id) const {
  // A flush also sets updated_at to the time of use, so uses still queued are written before the
  // revocation stamps its own, later time.
  FlushUses(c);
  auto res = db_.Exec(c, "UPDATE api_keys SET is_active = ?, updated_at = ? WHERE id = ? AND user_id = ?",
                      {false, text::Now(), id, user_id});
  // The version moves before the result is looked at, so even after an error the next validation
  // reads the row again instead of trusting memory.
  repository::IdentityChanged();
  if (!res) return Fail(internal("撤销 API Key 失败", res.error()));
  // The WHERE clause holds both id and owner, so another user's key and an unknown id give the
  // same answer.
  if (res->rows_affected == 0) return Fail(coded("NOT_FOUND", 404, "API Key 不存在或不属于当前用户"));
  return {};
}

Status Service::DeleteKey(const ctx::Context& c, uint64_t id, const std::string& user_id) const {
  FlushUses(c);
  auto res = db_.Exec(c, "DELETE FROM api_keys WHERE id = ? AND user_id = ?", {id, user_id});
  repository::IdentityChanged();
  if (!res) return Fail(internal("删除 API Key 失败", res.error()));
  if (res->rows_affected == 0) return Fail(coded("NOT_FOUND", 404, "API Key 不存在或不属于当前用户"));
  return {};
}

Result<Owner> Service::ValidateKey(const ctx::Context& c, std::string_view key) const {
  const std::string_view trimmed = text::TrimUnicodeSpace(key);
  if (!trimmed.starts_with(kKeyPrefix))
    return Fail(coded("AUTH_ERROR", 401, "无效的 API Key 前缀（应为 tqx_ 开头）"));
  // The trimmed key is hashed, the same form that CreateKey hashed, so spaces around a pasted key
  // do no harm.
  auto found = state_->Find(c, HashKey(trimmed));
  if (!found) return Fail(internal("验证 API Key 失败", found.error()));
  if (!*found) return Fail(coded("AUTH_ERROR", 401, "API Key 不存在或已被删除"));
  const apiKeyRow& k = (*found)->row;
  if (!k.IsActive) return Fail(coded("AUTH_ERROR", 401, "API Key 已被撤销"));
  const Time now = text::Now();
  // A key is still good at the exact moment of ExpiresAt and refused after it; one without a time
  // never expires.
  if (k.ExpiresAt && now > *k.ExpiresAt) return Fail(coded("AUTH_ERROR", 401, "API Key 已过期"));
  state_->Used(k.ID, now);
  // The scopes can be moved because found holds its own copy of the entry, not the one kept in
  // memory.
  return Owner{k.UserID, std::move((*found)->scopes)};
}

}  // namespace vantri::caldrin::apikey
