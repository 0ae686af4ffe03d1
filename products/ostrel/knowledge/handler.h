// The knowledge routes under "/knowledge": directories, documents with
// their versions and outline, search and tags, in the domain envelope.
#pragma once

#include <functional>
#include <memory>

#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/ostrel/knowledge/service.h"

namespace vantri::ostrel::knowledge {

class Handler {
 public:
  // is_admin decides whether the caller writes as an administrator (whose
  // documents serve everyone's retrieval); none: nobody does.
  using AdminCheck = std::function<bool(const http::Context&)>;
  Handler(std::shared_ptr<KnowledgeService> svc, log::Logger logger, AdminCheck is_admin = {})
      : svc_(std::move(svc)), logger_(std::move(logger)), is_admin_(std::move(is_admin)) {}

  // Mounts the twelve routes under "/knowledge": reads and new documents
  // on `authed`; writes that change or archive a document and directory
  // changes on `admin` (both groups share one prefix).
  void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin) const;

  void ListDirectories(http::Context& c) const;
  void CreateDirectory(http::Context& c) const;
  void ListDocuments(http::Context& c) const;
  void CreateDocument(http::Context& c) const;
  void GetDocument(http::Context& c) const;
  void UpdateDocument(http::Context& c) const;
  void DeleteDocument(http::Context& c) const;
  void ListVersions(http::Context& c) const;
  void RestoreVersion(http::Context& c) const;
  void GetOutline(http::Context& c) const;
  void Search(http::Context& c) const;
  void ListTags(http::Context& c) const;

 private:
  std::shared_ptr<KnowledgeService> svc_;
  log::Logger logger_;
  AdminCheck is_admin_;
};

// Largest request body of the knowledge routes: a document of
// kMaxDocumentBytes in base64, with room for the other fields.
inline constexpr size_t kMaxKnowledgeBody = kMaxDocumentBytes / 3 * 4 + (1u << 20);

}  // namespace vantri::ostrel::knowledge
