/*
 * Turns the stored agents into definition records, renders them as one YAML document and keeps a
 * copy of each definition in the database. The three public functions form a pipeline: the list
 * from ExportAgentDefinitions goes into RenderYAML, and both the list and the text then go into
 * SyncDefinitionCache. Without a database the first step gives an empty list, which still renders,
 * and the last step does nothing.
 */
#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/orchestration/internal.h"
#include "products/ostrel/orchestration/orchestration.h"

namespace vantri::ostrel::orchestration {
namespace {

// All or nothing: ["a","b"] gives both names, but ["a",1] gives an empty list, not {"a"}. Text
// that is no JSON array also counts as no capabilities, so one odd row cannot fail the whole
// export.
std::vector<std::string> capabilitiesOf(const std::string& text) {
  std::vector<std::string> out;
  auto j = json::Parse(text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A YAML double-quoted scalar that every reader gives back byte for byte:
// escapes for the quote, the backslash, every control character, the
// Unicode line breaks (U+0085, U+2028, U+2029), the byte-order mark and the
// non-characters U+FFFE and U+FFFF, which readers would fold, drop or
// refuse. Bytes that are not UTF-8 are written as U+FFFD.
std::string yamlQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\uFFFD";
      // A zero length means nothing was decoded, so step one byte by hand; otherwise the loop
      // would never advance.
      ++i;
      continue;
    }
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      out += fmt::format("\\u{:04X}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace

Result<std::vector<AgentDefinitionDTO>> Service::ExportAgentDefinitions(const ctx::Context& c) {
  std::vector<AgentDefinitionDTO> out;
  if (!db_) return out;
  auto rows = db::Find<OrchestrationAgent>(c, db_, "", {}, {.order_by = internal::kAgentOrder});
  if (!rows) {
    return Fail(internal::coded("查询编排 Agent 失败: " + ErrorText(rows.error()), "DB_ERROR", 500));
  }
  for (const auto& a : *rows) {
    AgentDefinitionDTO d;
    d.Name = a.Name;
    // Version, kind and strategy are the same for every agent. MemoryPolicy and EvalSuiteRef stay
    // empty, so RenderYAML leaves their keys out for these definitions.
    d.Version = "v1";
    d.Description = a.DisplayName;
    d.Kind = "role";
    d.Strategy = "parallel";
    d.SystemPrompt = a.SystemPrompt;
    d.Capabilities = capabilitiesOf(a.Capabilities);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::string> RenderYAML(const std::vector<AgentDefinitionDTO>& definitions) {
  std::string y;
  y += "api_version: " + yamlQuoted("v1") + "\n";
  y += "kind: " + yamlQuoted("AgentDefinitionBundle") + "\n";
  y += "product: " + yamlQuoted("ostrel") + "\n";
  y += "generated_at: " + yamlQuoted(text::FormatRFC3339Fixed(text::Now(), 0)) + "\n";
  if (definitions.empty()) {
    // The explicit [] matters: a bare "agents:" would be read as null instead of an empty list.
    // Capabilities below follow the same rule.
    y += "agents: []\n";
    return y;
  }
  y += "agents:\n";
  for (const auto& d : definitions) {
    y += "  - name: " + yamlQuoted(d.Name) + "\n";
    y += "    version: " + yamlQuoted(d.Version) + "\n";
    y += "    description: " + yamlQuoted(d.Description) + "\n";
    y += "    kind: " + yamlQuoted(d.Kind) + "\n";
    y += "    strategy: " + yamlQuoted(d.Strategy) + "\n";
    y += "    system_prompt: " + yamlQuoted(d.SystemPrompt) + "\n";
    if (d.Capabilities.empty()) {
      y += "    capabilities: []\n";
    } else {
      y += "    capabilities:\n";
      for (const auto& cap : d.Capabilities) y += "      - " + yamlQuoted(cap) + "\n";
    }
    if (!d.MemoryPolicy.empty()) y += "    memory_policy: " + yamlQuoted(d.MemoryPolicy) + "\n";
    if (!d.EvalSuiteRef.empty()) y += "    eval_suite_ref: " + yamlQuoted(d.EvalSuiteRef) + "\n";
  }
  return y;
}

Status Service::SyncDefinitionCache(const ctx::Context& c, const std::vector<AgentDefinitionDTO>& definitions,
                                    const std::string& yaml) {
  if (!db_ || definitions.empty()) return {};
  for (const auto& d : definitions) {
    model::AgentDefinition row;
    // The fresh id serves only a newly inserted row; "id" is not among the updated columns, so a
    // definition already cached under this name keeps its own.
    row.ID = util::NewUUID();
    row.Name = d.Name;
    row.Version = d.Version;
    row.Description = d.Description;
    row.Kind = d.Kind;
    row.Strategy = d.Strategy;
    row.SystemPrompt = d.SystemPrompt;
    row.Capabilities = jsonArrayStr(d.Capabilities);
    row.MemoryPolicy = d.MemoryPolicy;
    row.EvalSuiteRef = d.EvalSuiteRef;
    // Each row carries the whole bundle text, not just its own agent's part.
    row.YAML = yaml;
    if (auto st = db::Upsert(c, db_, row, {"name"},
                             {"version", "description", "kind", "strategy", "system_prompt", "capabilities",
                              "memory_policy", "eval_suite_ref", "yaml", "updated_at"});
        !st) {
      // A failed row is logged and the loop goes on, so the other definitions are still written
      // and the caller gets success.
      logger_.Warn(c, "缓存 Agent 声明式定义失败", {{"name", d.Name}, {"error", ErrorText(st.error())}});
    }
  }
  logger_.Info(c, "Agent 声明式定义 YAML 缓存已刷新", {{"count", static_cast<int64_t>(definitions.size())}});
  return {};
}

}  // namespace vantri::ostrel::orchestration
