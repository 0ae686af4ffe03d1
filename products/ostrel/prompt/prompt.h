// The prompt template library: named, versioned prompt texts in the
// `prompts` table. Each name has versions 1..n and exactly one active
// version; an update adds version n+1 and makes it active, a rollback moves
// the active flag to an older version, and any active version can be
// rendered with variables for a preview.
//
//   auto svc = prompt::NewService(db, logger);
//   VT_TRY(auto p, svc->GetActive(c, "text2sql_main"));
//   VT_TRY(auto text, prompt::RenderTemplate(p.Content, {{"Question", q}}));
//
// Every failure is a QuendelError: INVALID_REQUEST, INVALID_TEMPLATE (400),
// NOT_FOUND (404), CONFLICT (409) or DB_ERROR (500).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_knowledge.h"

namespace vantri::ostrel::prompt {

using Prompt = model::Prompt;

struct CreateRequest {
  std::string Name;
  std::string Content;
  std::string ModelFamily;
  std::string Description;
};

struct UpdateRequest {
  std::string Content;
  std::string ModelFamily;
  std::string Description;
};

struct CompileResult {
  std::string Name;
  int64_t Version = 0;
  std::string RenderedContent;
  int64_t EstimatedTokens = 0;
};

// {"name","version","rendered_content","estimated_tokens"}.
Json ToJson(const CompileResult& r);

using Variables = std::map<std::string, std::string>;

class PromptService {
 public:
  virtual ~PromptService() = default;
  // One template per name (its active version), names in byte order.
  virtual Result<std::vector<Prompt>> List(const ctx::Context& c) = 0;
  virtual Result<Prompt> Create(const ctx::Context& c, const CreateRequest& req) = 0;
  virtual Result<Prompt> GetActive(const ctx::Context& c, const std::string& name) = 0;
  // A new active version n+1.
  virtual Result<Prompt> Update(const ctx::Context& c, const std::string& name, const UpdateRequest& req) = 0;
  // Every version of the name.
  virtual Status Delete(const ctx::Context& c, const std::string& name) = 0;
  // One inactive version.
  virtual Status DeleteVersion(const ctx::Context& c, const std::string& name, int64_t version) = 0;
  // Highest version first.
  virtual Result<std::vector<Prompt>> ListVersions(const ctx::Context& c, const std::string& name) = 0;
  // Makes the version the active one; the row that is now active.
  virtual Result<Prompt> Rollback(const ctx::Context& c, const std::string& name, int64_t version) = 0;
  // The active version rendered with the variables.
  virtual Result<CompileResult> Compile(const ctx::Context& c, const std::string& name,
                                        const Variables& variables) = 0;
};

std::shared_ptr<PromptService> NewService(db::Database db, log::Logger logger);

// The placeholders every rendering has, empty unless given.
const std::vector<std::string>& standardPlaceholders();

// The body rendered over the standard placeholders and the variables; a key
// that is neither prints "<no value>". Parse and execution errors are
// returned as the engine gives them.
Result<std::string> RenderTemplate(std::string_view body, const Variables& variables);
// The body's parse error, or none.
Status validateTemplate(std::string_view body);
// Runs of ASCII letters and digits plus a quarter of the Han characters.
int64_t EstimateTokens(std::string_view text);

// Writes the three built-in templates into an empty `prompts` table.
Status SeedTemplates(const ctx::Context& c, const db::Database& db, const log::Logger& logger);

struct SeedPrompt {
  const char* Name;
  const char* Description;
  const char* Content;
};
// The built-in templates, in seeding order.
const std::vector<SeedPrompt>& seedPrompts();

}  // namespace vantri::ostrel::prompt
