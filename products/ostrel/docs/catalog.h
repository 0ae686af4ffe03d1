// The product documentation: scene stories per product, role manuals and
// the front-end page manuals, read from three folders on every catalogue
// build, so that edits on disk show at the next lookup.
//
//   VT_TRY(auto roots, docs::ResolveRoots());
//   VT_TRY(auto cat, docs::NewCatalog(roots.story, roots.manuals, roots.frontend));
//   VT_TRY(std::string page, cat.Find("ostrel", "workflow", 50));
//
// Only regular Markdown files whose resolved path (links followed) stays
// inside their root are catalogued; a name can only select one of those.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::ostrel::docs {

struct Roots {
  std::string story, manuals, frontend;
};

// VANTRI_ACTION_STORY_DIR, VANTRI_ACTION_MANUALS_DIR and
// VANTRI_ACTION_FRONTEND_DOC_DIR, else the folders docs/story, docs/manuals
// and docs/frontend found in the working folder, the program's folder or a
// folder above either. An error when no story or manuals folder is found;
// the front-end folder may stay empty.
Result<Roots> ResolveRoots();

// One catalogued document.
struct Document {
  std::string product;  // a story product, "manuals" or "frontend"
  std::string name;     // file name less ".md"; front-end: the path below the root ("ostrel/chat")
  std::string title;    // the first "# " heading, else the name
  std::string path;     // resolved file
};

class Catalog {
 public:
  // A positive maxKB is clamped to 30..100 (50 otherwise); the body of a
  // document is cut to that many kilobytes at a character boundary.
  Result<std::string> Find(const std::string& product, const std::string& name, int64_t maxKB) const;
  const std::vector<Document>& Documents() const { return docs_; }

 private:
  friend Result<Catalog> NewCatalog(const std::string&, const std::string&, const std::string&);
  std::vector<std::string> products_;  // story products in name order
  std::vector<Document> docs_;
};

// Scans the three folders; an empty front-end root means none.
Result<Catalog> NewCatalog(const std::string& storyRoot, const std::string& manualsRoot,
                           const std::string& frontendRoot);

}  // namespace vantri::ostrel::docs
