// Adapters between the server and the ingestion package: the service over
// the platform database with the master key of its connection passwords,
// and its routes behind the server's gates and read filter.
#pragma once

#include <memory>

#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::server {

class Server;

// Where the master key of connection passwords is kept beside a weak
// signing key.
inline constexpr const char* kSourceKeyFile = "data/brennic_source_master.key";

// The master key of connection passwords: derived from a strong signing
// key; beside a weak or built-in one (demo mode) a random key kept
// hex-encoded in `file`, readable by its owner only, made at the first
// start and read at every later one. A file that holds no key fails.
Result<crypto::Bytes> SourceMasterKey(const std::string& signing_key, const std::string& file);

// The ingestion service of the server: its tables migrated; batches a gone
// process left "running" are paused, at start and at every recovery pass.
Result<std::shared_ptr<fusion::FusionService>> BuildFusion(const ctx::Context& bg, Server& s);

// The ingestion routes on the signed-in group, with the administrator
// gate, the access-policy checks and the classification read filter.
void RegisterFusionRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
