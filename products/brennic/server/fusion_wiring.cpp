/*
 * Builds the data source ingestion service and mounts its routes. BuildFusion first settles the
 * master key for connection passwords: derived from a strong signing key, otherwise taken from a
 * local key file that is created if absent. It then adds the target policy, the bus publisher and
 * a recovery step that pauses batches of owners that are gone. The server's config, process and
 * event bus must be in place before BuildFusion, and the resulting service must be in s.fusionSvc
 * before RegisterFusionRoutes, which otherwise mounts nothing.
 */
#include "products/brennic/server/fusion_wiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/crypto/hex.h"
#include "platform/crypto/secret.h"
#include "platform/datasource/target_policy.h"
#include "platform/http/context.h"
#include "products/brennic/fusion/routes.h"
#include "products/brennic/server/eventbus_wiring.h"
#include "products/brennic/server/server.h"
#include "products/brennic/server/signing_key.h"

namespace vantri::brennic::server {

namespace {

// A random master key, hex-encoded in a new file for its owner only; none
// when the file exists already (it is never overwritten). The file appears
// whole: written beside it under a name of its own, then linked into place,
// so a start that finds it (a concurrent first start) reads all of it.
Result<std::optional<crypto::Bytes>> newKeyFile(const std::string& file) {
  crypto::Bytes key(crypto::kMasterKeySize);
  unsigned char tag[8];
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 || RAND_bytes(tag, sizeof tag) != 1)
    return Fail(NewError("the random source failed"));
  std::error_code ec;
  const std::filesystem::path path(file);
  // An error here is not reported on its own: if the directory is missing, the open below fails
  // and names the path.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The 8 random bytes become 16 hex digits, so concurrent starts write to separate temporary
  // files.
  const std::string temp = file + ".new-" + crypto::EncodeHex(std::span<const std::uint8_t>(tag, sizeof tag));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(NewError("cannot create " + temp + ": " + std::strerror(errno)));
  const std::string body = crypto::EncodeHex(key) + "\n";
  // A short write counts as a failure, so a truncated key is never linked into place.
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // Synced before the link, so the final name is not given to contents that are still unwritten.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(temp.c_str());
    return Fail(NewError("cannot write " + temp));
  }
  // Unlike a rename, link fails with EEXIST when the name is taken, which keeps an existing key
  // intact.
  const int linked = ::link(temp.c_str(), file.c_str());
  // Saved at once because the unlink that follows may change errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  // Losing the race is no error: the empty optional tells SourceMasterKey to read the winner's
  // key.
  if (linked != 0 && link_errno == EEXIST) return std::optional<crypto::Bytes>();
  if (linked != 0) return Fail(NewError("cannot create " + file + ": " + std::strerror(link_errno)));
  return std::optional(std::move(key));
}

// The key of an existing file: a regular file, no link, that only its
// owner may read; never waits on a pipe or a device.
Result<crypto::Bytes> readKeyFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(NewError("cannot read " + file + ": " + std::strerror(errno)));
  struct stat st {};
  std::string text(128, '\0');
  ssize_t n = -1;
  // Checked on the open descriptor, not the path, so the file examined is the same one that is
  // read.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Any group or other bit refuses the file: 0600 leaves 0 and passes, 0640 leaves 040 and fails.
  const bool private_file = regular && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  if (private_file) n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (!regular) return Fail(NewError(file + " is not a regular file"));
  if (!private_file) return Fail(NewError(file + " may be read by others than its owner"));
  if (n < 0) return Fail(NewError("cannot read " + file));
  // Cuts the buffer to the bytes read, so no trailing NULs reach the hex decoder.
  text.resize(static_cast<size_t>(n));
  // Only the first line counts; without a newline, find gives npos and the whole text is used.
  auto key = crypto::DecodeHex(text::TrimSpace(text.substr(0, text.find('\n'))));
  if (!key || key->size() != crypto::kMasterKeySize) return Fail(NewError(file + " holds no master key"));
  return std::move(*key);
}

}  // namespace

Result<crypto::Bytes> SourceMasterKey(const std::string& signing_key, const std::string& file) {
  if (!WeakSigningKey(signing_key)) return crypto::DeriveMasterKey(signing_key);
  // Creation is tried first, with no separate existence check, so two first starts end up with the
  // same key. On later starts the fresh random key is discarded and the file is read.
  VT_TRY(auto made, newKeyFile(file));
  if (made) return std::move(*made);
  return readKeyFile(file);
}

Result<std::shared_ptr<fusion::FusionService>> BuildFusion(const ctx::Context& bg, Server& s) {
  fusion::FusionOptions options;
  options.logger = s.logger;
  // Connection passwords are sealed under a key derived from a strong
  // signing key, and never under one derived from a built-in key.
  if (auto key = SourceMasterKey(s.config->Security.SecretKey, kSourceKeyFile)) {
    if (WeakSigningKey(s.config->Security.SecretKey))
      s.logger.Warn("security.secret_key 为弱值：数据源连接密码改用本机随机主密钥加密", {{"file", kSourceKeyFile}});
    options.master_key = std::move(*key);
  } else {
    // A missing key does not stop the build; a failed target policy below does.
    s.logger.Warn("数据源连接主密钥不可用：连接密码将被拒绝保存", {{"error", ErrorText(key.error())}});
  }
  auto targets = datasource::PlatformTargetPolicy(bg, s.db, *s.config);
  if (!targets) return Fail(Wrap("data source policy: ", targets.error()));
  options.target_policy = *targets;
  const char* dirs = std::getenv("BRENNIC_IMPORT_DIRS");
  if (!dirs || text::TrimSpace(dirs).empty())
    s.logger.Info("BRENNIC_IMPORT_DIRS 未配置：文件类数据源仅可读取默认导入目录",
                  {{"dir", std::string(fusion::kDefaultImportDir)}});
  auto svc = fusion::NewFusionService(s.db, FusionPublisher(s.eventBus), std::move(options));
  svc->SetOwner(s.process->ID());
  // Batches of a gone process: now and at every recovery pass.
  (void)s.process->AddRecovery(
      bg, "ingestion batches",
      [weak = std::weak_ptr(svc), logger = s.logger](const ctx::Context& c, const instance::Registry& r) -> Status {
        // The recovery callback holds only a weak pointer, so it does not keep the service alive;
        // once the service is gone, a pass succeeds without doing anything.
        auto fusion = weak.lock();
        if (!fusion) return {};
        // If the lookup fails, its error ends this pass before any batch is paused.
        VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
        VT_TRY(auto paused, fusion->PauseInterruptedBatches(c, gone));
        if (!paused.empty())
          logger.Warn("中断的导入批次已暂停，可恢复（resume）续导", {{"batch_ids", json::Write(Json(paused))}});
        return {};
      });
  return svc;
}

void RegisterFusionRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.fusionSvc) return;
  fusion::RouteOptions options;
  // This and the other callbacks capture the server by reference, so it must outlive the routes.
  options.guard = [&s](std::string resource, std::string action) {
    return s.abacPEP(std::move(resource), std::move(action));
  };
  options.admin_gate = [&s](http::Context& c) { s.adminMiddleware(c); };
  options.reader_gate = [&s](http::Context& c) {
    // Returning without a response lets the request continue; otherwise the error is written and
    // Abort stops the handlers that follow.
    if (s.mayReadIngestion(c)) return;
    errorResponse(c, ierr::New(ierr::ErrAuthorization, std::string("admin role or ") + kIngestionReadPermission +
                                                           " permission required"));
    c.Abort();
  };
  options.read_allowed = [&s](http::Context& c, const std::string& resource, const std::string& classification) {
    return s.classificationAllowed(c, resource, classification);
  };
  options.logger = s.logger;
  fusion::RegisterRoutes(tok, s.fusionSvc, std::move(options));
}

}  // namespace vantri::brennic::server
