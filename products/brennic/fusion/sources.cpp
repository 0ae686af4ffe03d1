// Sources: create, update, read (masked), delete, enable-disable, and the
// encryption of their connection passwords.
#include <fmt/format.h>

#include "platform/crypto/secret.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "products/brennic/fusion/internal.h"

namespace vantri::brennic::fusion {

namespace {

// A password sent back as shown elsewhere: the stored one is kept.
constexpr std::string_view kMaskedPassword = "****";

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error mappingInvalid(std::string detail) { return ierr::New(ErrMappingInvalid, std::move(detail)); }

// Settings that are empty or hold nothing but whitespace count as missing in the checks below.
bool blank(std::string_view s) { return text::TrimUnicodeSpace(s).empty(); }

// The match is exact, so "Active" is refused, and so is an empty string. Callers deal with empty
// first: CreateSource turns it into "active" and changedSource leaves the stored status alone.
Status checkStatus(const std::string& status) {
  if (status == "active" || status == "disabled") return {};
  return Fail(validation(fmt::format("不支持的 status {}（合法值：active/disabled）", text::Quote(status))));
}

// A mapping may describe nodes, edges or both, and each part that is present must be complete.
// With NodeType "Host" and EdgeType "RUNS_ON" set, IDField, SourceField and TargetField are all
// needed. A success also tells the caller that the optional holds a value and may be dereferenced.
Status validateMappingConfig(const std::optional<MappingConfig>& m) {
  if (!m) return Fail(mappingInvalid("mapping_config 不能为空"));
  const bool node = !blank(m->NodeType), edge = !blank(m->EdgeType);
  if (!node && !edge) return Fail(mappingInvalid("mapping_config 需配置 node_type（节点型）或 edge_type（边型）"));
  if (node && blank(m->IDField))
    return Fail(mappingInvalid(fmt::format("节点型映射 node_type={} 需配置 id_field", text::Quote(m->NodeType))));
  if (edge && (blank(m->SourceField) || blank(m->TargetField)))
    return Fail(mappingInvalid(
        fmt::format("边型映射 edge_type={} 需配置 source_field 与 target_field", text::Quote(m->EdgeType))));
  return {};
}

// A config without rules becomes an empty document even if it names an error strategy, so an
// update that sends an empty rule list removes the stored cleaning. ParseCleaningConfig applies
// the same "skip" default when reading.
JSON cleaningToJSON(const std::optional<CleaningConfig>& c) {
  if (!c || c->Rules.empty()) return JSON{};
  CleaningConfig out = *c;
  if (out.ErrorStrategy.empty()) out.ErrorStrategy = "skip";
  return ToJSON(ToJson(out));
}

Error notFoundSource(uint64_t id) { return ierr::New(ErrIngestionSourceNotFound, fmt::format("数据源 {} 不存在", id)); }

Result<ConnectionConfig> parseConnectionConfig(const JSON& doc) {
  if (doc.Empty()) return Fail(NewError("connection_config 为空"));
  VT_TRY(Json v, json::ParseExact(doc.String(), true));
  return ConnectionConfigFromJson(v);
}

}  // namespace

// ---- package-level readers of the three documents

Result<MappingConfig> ParseMappingConfig(const JSON& doc) {
  // Unlike cleaning, a mapping is required, so an empty or unreadable document is an error here
  // and not an absent value.
  if (doc.Empty()) return Fail(NewError("mapping_config 为空"));
  VT_TRY(Json v, json::Parse(doc.String()));
  return MappingConfigFromJson(v);
}

// Cleaning is optional: an empty document, one that does not parse and one without rules all give
// nullopt, and the caller gets no error to tell them apart.
std::optional<CleaningConfig> ParseCleaningConfig(const JSON& doc) {
  if (doc.Empty()) return std::nullopt;
  auto v = json::Parse(doc.String());
  if (!v) return std::nullopt;
  auto c = CleaningConfigFromJson(*v);
  if (!c || c->Rules.empty()) return std::nullopt;
  if (c->ErrorStrategy.empty()) c->ErrorStrategy = "skip";
  return std::move(*c);
}

// ---- Impl

Result<std::optional<IngestionSource>> FusionService::Impl::getSource(const ctx::Context& c, uint64_t id) {
  return db::First<IngestionSource>(c, db, "id = ?", {id});
}

// Turns the empty optional of getSource into the not-found error, while a failed query passes
// through as its own error.
Result<IngestionSource> FusionService::Impl::loadSource(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto s, getSource(c, id));
  if (!s) return Fail(notFoundSource(id));
  return std::move(*s);
}

// Checks the settings against the source type, which the caller must already have validated: a
// type that is neither database nor file only needs the config to be present. Failures from the
// helper checks are rewrapped as validation errors, so callers see one error kind. Success means
// cfg holds a value.
Status FusionService::Impl::validateConnectionConfig(const std::string& type,
                                                     const std::optional<ConnectionConfig>& cfg) {
  if (!cfg) return Fail(validation("connection_config 不能为空"));
  if (type == kSourceDatabase) {
    if (blank(cfg->ConnectorType)) return Fail(validation("database 源需配置 connection_config.connector_type"));
    if (blank(cfg->Query)) return Fail(validation("database 源需配置 connection_config.query"));
    if (auto st = ValidateReadOnlyQuery(cfg->Query); !st) return Fail(validation(st.error()->Error()));
    if (auto st = CheckDBHost(cfg->Host, cfg->Port); !st) return Fail(validation(st.error()->Error()));
    // The target check runs only when a policy is configured. The data source is built with an
    // empty name because the name is not part of the connection settings.
    if (policy) {
      if (auto err = datasource::CheckDataSourceTarget(*policy, ToDataSource("", *cfg))) {
        // A structured error contributes just its detail text; for others the whole message is
        // used.
        auto q = ierr::AsQuendel(err);
        return Fail(validation(q ? q->Detail : err->Error()));
      }
    }
  } else if (type == kSourceFileCSV || type == kSourceFileJSON) {
    if (blank(cfg->Path)) return Fail(validation(fmt::format("{} 源需配置 connection_config.path", type)));
    if (auto st = CheckImportDir(cfg->Path); !st) return Fail(validation(st.error()->Error()));
  }
  return {};
}

// Expects a plaintext password and works on a copy, so the caller's config keeps it. Passing an
// already encrypted password would encrypt it twice, and one decryption would then yield
// ciphertext. A blank password is stored as given, without needing a key, and
// decryptConnectionConfig skips it by the same test.
Result<JSON> FusionService::Impl::encryptConnectionConfig(const ConnectionConfig& cfg) {
  ConnectionConfig copy = cfg;
  if (!blank(copy.Password)) {
    // No usable key: the password is refused rather than stored under a
    // key anyone could derive or nobody can recover.
    if (master_key.size() != crypto::kMasterKeySize)
      return Fail(validation("未配置可用的签名密钥（security.secret_key），无法加密保存连接密码"));
    auto enc = crypto::EncryptSecret(copy.Password, master_key);
    if (!enc) return Fail(ierr::NewInternalServerError("连接配置加密失败", {enc.error()}));
    copy.Password = std::move(*enc);
  }
  return ToJSON(ToJson(copy));
}

// The reverse of encryptConnectionConfig. The result carries the plaintext password, so it is
// meant for connecting and not for returning to readers.
Result<ConnectionConfig> FusionService::Impl::decryptConnectionConfig(const JSON& stored) {
  VT_TRY(auto cfg, parseConnectionConfig(stored));
  if (!blank(cfg.Password)) {
    // A password that does not decrypt is never sent on as one.
    auto plain = master_key.size() == crypto::kMasterKeySize ? crypto::DecryptSecret(cfg.Password, master_key)
                                                             : Result<std::string>(Fail(NewError("无可用主密钥")));
    if (!plain) return Fail(Wrap("连接密码无法解密（主密钥与保存时不同，请重新保存数据源密码）: ", plain.error()));
    cfg.Password = std::move(*plain);
  }
  return cfg;
}

IngestionSource FusionService::Impl::maskSourceConfig(IngestionSource s) const {
  if (s.ConnectionConfig.Empty()) return s;
  auto cfg = parseConnectionConfig(s.ConnectionConfig);
  if (!cfg) return s;
  // The flag must be set before the password is cleared, since it is derived from it. It tells
  // readers that a password exists, and changedSource recognises an empty password with this flag
  // as a request to keep the stored one.
  if (!blank(cfg->Password)) cfg->PasswordSet = true;
  cfg->Password.clear();
  s.ConnectionConfig = ToJSON(ToJson(*cfg));
  return s;
}

// ---- FusionService: sources

Result<uint64_t> FusionService::CreateSource(const ctx::Context& c, const CreateSourceRequest& req) {
  auto& im = *impl_;
  // The trimmed name is used for both the duplicate check and the stored row, so " orders " and
  // "orders" count as the same source.
  const std::string name(text::TrimUnicodeSpace(req.Name));
  if (name.empty()) return Fail(validation("数据源 name 不能为空"));
  const std::string& type = req.SourceType;
  if (type != kSourceFileCSV && type != kSourceFileJSON && type != kSourceDatabase && type != kSourceManual)
    return Fail(validation(fmt::format("不支持的 source_type {}（合法值：file_csv/file_json/database/manual）",
                                       text::Quote(type))));
  // These two checks must come before the dereferences of req.Connection and req.Mapping further
  // down, because they reject missing values.
  VT_CHECK(validateMappingConfig(req.Mapping));
  VT_CHECK(im.validateConnectionConfig(type, req.Connection));
  VT_TRY(auto n, db::Count<IngestionSource>(c, im.db, "name = ?", {name}));
  if (n > 0) return Fail(ierr::New(ierr::ErrDuplicateEntry, fmt::format("数据源 {} 已存在", text::Quote(name))));
  const std::string status = req.Status.empty() ? "active" : req.Status;
  VT_CHECK(checkStatus(status));
  VT_TRY(auto conn, im.encryptConnectionConfig(*req.Connection));
  IngestionSource s;
  s.Name = name;
  s.DisplayName = req.DisplayName;
  s.Description = req.Description;
  s.SourceType = type;
  s.ConnectionConfig = std::move(conn);
  s.MappingConfig = ToJSON(ToJson(*req.Mapping));
  s.CleaningConfig = cleaningToJSON(req.Cleaning);
  s.Status = status;
  s.Enabled = req.Enabled.value_or(true);
  VT_CHECK(db::Insert(c, im.db, s));
  return s.ID;
}

Status FusionService::UpdateSource(const ctx::Context& c, uint64_t id, const UpdateSourceRequest& req) {
  // Settings that keep the stored password are written only over the
  // settings it was taken from; a change in between is read again.
  for (;;) {
    VT_TRY(const auto read, impl_->loadSource(c, id));
    // Starts as false on every pass, because changedSource only ever sets it to true.
    bool kept_password = false;
    VT_TRY(auto s, impl_->changedSource(read, req, kept_password));
    db::Args was;
    // The condition compares the connection settings exactly as read. If another update stores a
    // new password in between, no row matches, and the next pass builds the change from the new
    // settings.
    if (kept_password) was.emplace_back(read.ConnectionConfig.ToColumnValue());
    VT_TRY(auto n, db::UpdateChanged(c, impl_->db, read, s, kept_password ? "connection_config = ?" : "", was));
    if (n > 0) return {};
    // Without the extra condition, zero rows is reported as a missing source. With it, the loop
    // goes round again, and loadSource returns the not-found error if the row has gone.
    if (!kept_password) return Fail(notFoundSource(id));
  }
}

// Builds the row to be written from a copy of the stored one and does not touch the database
// itself. Empty strings and absent optionals mean "leave unchanged", so a display name or
// description cannot be emptied this way. kept_password reports whether the result depends on the
// password in the row passed in.
Result<IngestionSource> FusionService::Impl::changedSource(IngestionSource s, const UpdateSourceRequest& req,
                                                           bool& kept_password) {
  auto& im = *this;
  if (!req.DisplayName.empty()) s.DisplayName = req.DisplayName;
  if (!req.Description.empty()) s.Description = req.Description;
  if (req.Connection) {
    VT_CHECK(im.validateConnectionConfig(s.SourceType, req.Connection));
    ConnectionConfig next = *req.Connection;
    // An empty password without the flag is not a request to keep: the new settings then replace
    // the old ones and the stored password is dropped.
    const bool keep = (next.Password.empty() && next.PasswordSet) || next.Password == kMaskedPassword;
    std::string stored_password;
    if (keep) {
      // A masked read sent back keeps the stored password as it is stored;
      // it stays with its server: moving the host or port needs it again.
      // The settings replace the stored ones whole, so a blank host or port
      // is a move too (to the connector's default).
      if (auto old = parseConnectionConfig(s.ConnectionConfig); old && !old->Password.empty()) {
        if (next.Host != old->Host || next.Port != old->Port)
          return Fail(validation("password is required when host or port changes"));
        stored_password = old->Password;
        kept_password = true;
      }
      // Clears the mask as well, so that "****" is not encrypted and saved as if it were a real
      // password.
      next.Password.clear();
    }
    VT_TRY(auto doc, im.encryptConnectionConfig(next));
    // The stored password is already encrypted, so it is put into the document after
    // encryptConnectionConfig has run with an empty one.
    if (keep && !stored_password.empty()) {
      VT_TRY(Json v, json::ParseExact(doc.String(), true));
      VT_TRY(auto cfg, ConnectionConfigFromJson(v));
      cfg.Password = stored_password;
      doc = ToJSON(ToJson(cfg));
    }
    s.ConnectionConfig = std::move(doc);
  }
  if (req.Mapping) {
    VT_CHECK(validateMappingConfig(req.Mapping));
    s.MappingConfig = ToJSON(ToJson(*req.Mapping));
  }
  if (req.Cleaning) s.CleaningConfig = cleaningToJSON(req.Cleaning);
  if (!req.Status.empty()) {
    VT_CHECK(checkStatus(req.Status));
    s.Status = req.Status;
  }
  // Applied after Status, so Enabled wins when both are sent: Status "active" with Enabled false
  // ends as "disabled".
  if (req.Enabled) {
    s.Enabled = *req.Enabled;
    s.Status = *req.Enabled ? "active" : "disabled";
  }
  return s;
}

Status FusionService::DeleteSource(const ctx::Context& c, uint64_t id) {
  // Loading first is what gives a missing id its not-found error, as the result of the delete is
  // checked only for failure.
  VT_TRY(auto s, impl_->loadSource(c, id));
  VT_CHECK(db::Delete<IngestionSource>(c, impl_->db, "id = ?", {s.ID}));
  return {};
}

Status FusionService::EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) {
  // Both columns change in one statement, so the flag and the status agree afterwards.
  VT_TRY(auto n, db::UpdateColumns(c, impl_->db, db::TableOf<IngestionSource>().Name(), id,
                                   {{"enabled", enabled}, {"status", enabled ? "active" : "disabled"}}));
  if (n == 0) return Fail(notFoundSource(id));
  return {};
}

Result<IngestionSource> FusionService::GetSource(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto s, impl_->loadSource(c, id));
  return impl_->maskSourceConfig(std::move(s));
}

Result<std::vector<IngestionSource>> FusionService::ListSources(const ctx::Context& c) {
  VT_TRY(auto list, db::Find<IngestionSource>(c, impl_->db, "", {}, {.order_by = "id ASC"}));
  for (auto& s : list) s = impl_->maskSourceConfig(std::move(s));
  return list;
}

// Returns the row as stored, with its password still encrypted, next to a separate config holding
// the plaintext one. An empty or undecryptable connection config fails here, before any connector
// is built.
Result<FusionService::SourceForExec> FusionService::GetSourceForExec(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto s, impl_->loadSource(c, id));
  VT_TRY(auto cfg, impl_->decryptConnectionConfig(s.ConnectionConfig));
  return SourceForExec{std::move(s), std::move(cfg)};
}

// The connection must be the decrypted config from GetSourceForExec; source supplies only the
// name, and its own stored settings are not read.
Result<connector::ConnectorPtr> FusionService::BuildConnector(const IngestionSource& source,
                                                              const ConnectionConfig& connection) {
  return impl_->factory(ToDataSource(source.Name, connection));
}

}  // namespace vantri::brennic::fusion
