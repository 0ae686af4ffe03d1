/*
 * Turns the raw name and detail text of a tool call into what a user sees: a title, an icon token
 * and a short detail with secrets masked. buildToolDisplay drives the rest. It finds the table row
 * for the name, pulls the telling value out of JSON or else out of a summary line, and cleans it
 * with the sanitizer kind that the row names. For file reads and shell commands, the cleaned value
 * may then change the title. The patterns, the table and its alias forms are built once and only
 * read afterwards.
 */
#include "products/ostrel/feishu/tool_display.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::ostrel::feishu {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// A pattern compiled at start-up; a pattern that does not compile stops the program.
const RE2* compile(std::string_view pattern) {
  // The object is never freed, so the raw pointers copied into the descriptor table stay valid
  // until the program ends.
  auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()));
  if (!re->ok()) std::abort();
  return re;
}

// In each of these summary patterns group 1 must be the detail, because
// extractToolDetailFromSummary reads that group and no other. They are anchored at both ends and
// run on one line at a time. With kS2, "Read file src/a.cpp" gives "src/a.cpp": the optional
// "file" is consumed before the group starts.
const RE2* const kS1 = compile(R"((?i)^(?:load|use)\s+skill\s+(.+)$)");
const RE2* const kS2 = compile(R"((?i)^(?:read|open)\s+(?:file\s+)?(.+)$)");
const RE2* const kS3 = compile(R"((?i)^(?:edit|write|patch)\s+(?:file\s+)?(.+)$)");
const RE2* const kS4 = compile(R"((?i)^(?:search\s+(?:web\s+)?(?:for|about)|query)\s+(.+)$)");
const RE2* const kS5 = compile(R"((?i)^(?:fetch|open)\s+(?:web\s+page\s+)?(?:from\s+)?(.+)$)");
const RE2* const kS6 = compile(R"((?i)^(?:search\s+text(?:\s+by\s+pattern)?|grep)\s+(.+)$)");
const RE2* const kS7 = compile(R"((?i)^(?:search\s+files(?:\s+by\s+pattern)?|glob)\s+(.+)$)");
const RE2* const kS8 = compile(R"((?i)^(?:run|execute)\s+(?:command|script)?\s*(.+)$)");
const RE2* const kS9 = compile(R"((?i)^(?:open|browse|visit|navigate\s+to)\s+(.+)$)");
const RE2* const kS10 = compile(R"((?i)^(?:run\s+sub-?agent|spawn\s+agent)\s+(.+)$)");

const RE2* const firstURLRe = compile(R"re(https?://[^\s'"`<>]+)re");
const RE2* const firstCodeSpanRe = compile(R"(`([^`]+)`)");
// There is one group per quote style, so a match fills only one of the two and the reader has to
// try both.
const RE2* const firstQuotedTextRe = compile(R"re("([^"]+)"|'([^']+)')re");
const RE2* const authHeaderRe = compile(R"re((?i)(Authorization\s*:\s*(?:Bearer|Basic|Token)\s+)([^\s'"`]+))re");

#define VT_SENSITIVE_WORDS \
  "token|secret|password|api[_-]?key|authorization|cookie|credential|bearer|session[_-]?id|client[_-]?secret|access[_-]?key"
// Unanchored, so a sensitive word anywhere in a name is enough: "my_token_id" counts as well as
// "token".
const RE2* const sensitiveNameRe = compile("(?i)(?:" VT_SENSITIVE_WORDS ")");
// The word list comes from the same macro as sensitiveNameRe, which keeps inline assignments and
// URL parameters in step. A quoted value is matched up to its closing quote, so API_KEY="a b" is
// taken whole, blank included; an unquoted value ends at a blank or a quote.
const RE2* const secretAssignRe = compile(
    R"re((?i)\b((?:[a-z_][a-z0-9_]*)?(?:)re" VT_SENSITIVE_WORDS R"re()[a-z0-9_]*)=(?:"[^"]*"|'[^']*'|[^\s"'`]+))re");
#undef VT_SENSITIVE_WORDS
// The user information of a web URL: everything between "://" and an "@" before the host ends.
const RE2* const urlUserInfoRe = compile(R"re((https?://)[^\s'"`<>/?#@]+@)re");
const RE2* const skillPrefixRe = compile(R"((?i)^skill\s+)");
const RE2* const commandPrefixRe = compile(R"((?i)^(?:command|script|description)\s+)");

// Unicode lower case, without the table look-ups for ASCII text.
std::string lowerCase(std::string_view s) {
  // A byte of 0x80 or above means the text is not plain ASCII. The cast matters because char may
  // be signed, and then such bytes would compare as negative.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return text::UnicodeLower(s);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every match left to right without overlap, replaced by keep(match) + tail.
// Matches are found with their bounds only (no groups), which is what makes
// this cheaper than a rewrite with groups.
template <class Keep>
std::string replaceMatches(std::string_view s, const RE2& re, Keep keep, std::string_view tail) {
  std::string out;
  // `copied` is the end of the input already written to `out`, and `pos` is where the next search
  // starts. They differ only after an empty match.
  size_t pos = 0, copied = 0;
  re2::StringPiece m;
  const re2::StringPiece whole(s.data(), s.size());
  // The search gets the whole text plus an offset, not a shortened view, so that \b can still see
  // the character before `pos`. The bound is inclusive to allow an empty match at the very end.
  while (pos <= s.size() && re.Match(whole, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - s.data());
    const std::string_view match(m.data(), m.size());
    out.append(s.substr(copied, start - copied));
    out.append(keep(match));
    out.append(tail);
    copied = start + match.size();
    // After an empty match the search moves on by one byte, or the loop would find the same spot
    // for ever. The skipped byte is not lost, since the next append starts at `copied`.
    pos = match.empty() ? copied + 1 : copied;
  }
  if (copied == 0 && out.empty()) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

// Group `g` of the first match, or nullopt.
std::optional<std::string> firstGroup(const RE2& re, std::string_view s, int g) {
  // One slot more than the number of groups, because slot 0 holds the whole match. `g` must
  // therefore lie between 0 and the group count.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
  const auto& p = sub[static_cast<size_t>(g)];
  // A group that took no part in the match has a null pointer and comes back as an empty string.
  // Only a failed match gives nullopt, and extractFirstQuotedText relies on that difference.
  return std::string(p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size()));
}

}  // namespace

const std::vector<toolDescriptor>& toolDescriptors() {
  // Row order is significant, since the first matching row wins, and so is the order of the
  // parameter keys, which are tried left to right. The titles "Search text", "Read" and "Run
  // command" are compared literally further down, so renaming one switches off its special
  // handling. The fourth value must be a kind known to sanitizeToolDetail, or the generic cleaning
  // applies. The first call must come after the patterns above are compiled, because the rows copy
  // their pointers.
  static const std::vector<toolDescriptor> table = {
      {{"skill"}, "app-default_outlined", "Load skill", "skill", {"skill", "name"}, {kS1}},
      {{"read", "open"}, "file-link-text_outlined", "Read", "path", {"file_path", "path", "file"}, {kS2}},
      {{"write", "edit", "patch", "apply_patch", "file_change", "filechange"},
       "edit_outlined", "Edit", "path", {"file_path", "path", "file"}, {kS3}},
      {{"tool_search", "tool_search_tool", "find_tools", "search_tools"}, "search_outlined", "Search tools", "search",
       {"query", "q"}, {}},
      {{"web_search", "websearch", "web-search", "web.run", "web_run", "search"},
       "search_outlined", "Search web", "search", {"query", "q"}, {kS4}},
      {{"web_fetch", "webfetch", "web-fetch", "fetch"}, "language_outlined", "Fetch web page", "url", {"url"}, {kS5}},
      {{"grep"}, "doc-search_outlined", "Search text", "generic", {"pattern"}, {kS6}},
      {{"glob", "file_search", "filesearch"}, "folder_outlined", "Search files", "generic", {"pattern", "query"}, {kS7}},
      {{"write_stdin", "stdin", "command_input"}, "keyboard_outlined", "Command I/O", "command", {"chars"}, {}},
      {{"exec", "exec_command", "bash", "shell", "run_shell_command", "command", "run"},
       "command_outlined", "Run command", "command", {"cmd", "command", "script", "description"}, {kS8}},
      {{"browser", "playwright", "navigate"}, "browser-mac_outlined", "Browser", "url", {"url"}, {kS9}},
      {{"agent", "task", "spawn", "spawn_agent", "wait_agent", "close_agent", "send_input", "resume_agent"},
       "robot_outlined", "Run sub-agent", "generic", {"task", "description", "prompt"}, {kS10}},
      {{"multi_tool_use", "multi_tool_use.parallel", "parallel"}, "list-check_outlined", "Run tools", "generic",
       {"description", "prompt"}, {}},
      {{"update_plan", "plan_update"}, "list-check_outlined", "Update plan", "generic",
       {"target", "subject", "description"}, {}},
      {{"check", "determine", "verify", "todowrite", "todo_write"}, "list-check_outlined", "Check", "generic",
       {"target", "subject", "description"}, {}},
      {{"summarize", "analyze", "prepare"}, "report_outlined", "Analyze", "generic",
       {"target", "subject", "description"}, {}},
      {{"mcp", "mcp_tool", "mcptool"}, "code_outlined", "MCP tool", "generic", {"tool", "name", "server"}, {}},
      {{"permissions", "permission"}, "safe-settings_outlined", "Permissions", "generic", {}, {}},
      {{"computer_use", "computeruse"}, "robot_outlined", "Computer use", "generic", {}, {}},
      {{"code_interpreter", "codeinterpreter"}, "code_outlined", "Code interpreter", "generic", {}, {}},
      {{"ask_user_question", "askuserquestion", "request_user_input"}, "robot_outlined", "Ask user", "generic", {}, {}},
      {{"lsp"}, "code_outlined", "LSP", "generic", {}, {}},
  };
  return table;
}

// ---- names ----

std::string normalizeToolNameForDisplay(std::string_view s) { return lowerCase(text::TrimUnicodeSpace(s)); }

std::string compactToolNameForDisplay(std::string_view s) {
  std::string n = normalizeToolNameForDisplay(s);
  // Dropping the separators lets spellings meet: "Web-Search", "web_search" and "web.search" all
  // become "websearch".
  std::erase_if(n, [](char c) { return c == '_' || c == '-' || c == ' ' || c == '.'; });
  return n;
}

// Lists the full name first, then the part after the last '.', ':' and '/', without duplicates.
// "functions.exec_command" gives itself and "exec_command", so a namespaced tool still finds its
// row. A separator at the very end adds nothing, and a blank name gives an empty list.
std::vector<std::string> toolNameDisplayVariants(std::string_view name) {
  const std::string n = normalizeToolNameForDisplay(name);
  std::vector<std::string> out;
  if (n.empty()) return out;
  auto add = [&](std::string v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  add(n);
  for (char sep : {'.', ':', '/'}) {
    const size_t at = n.rfind(sep);
    if (at != std::string::npos && at + 1 < n.size()) add(trimmed(std::string_view(n).substr(at + 1)));
  }
  return out;
}

namespace {

struct nameForms {
  std::string plain, compact;
};

std::vector<nameForms> variantForms(std::string_view name) {
  std::vector<nameForms> out;
  for (auto& v : toolNameDisplayVariants(name)) {
    // The compact form has to be taken before the next line moves `v` away.
    std::string c = compactToolNameForDisplay(v);
    out.push_back({std::move(v), std::move(c)});
  }
  return out;
}

// The normalised and compact forms of every alias, row by row.
const std::vector<std::vector<nameForms>>& aliasForms() {
  // Built on first use and kept. Rows are added in table order, so index i here belongs to row i
  // of toolDescriptors(), which resolveToolDescriptor depends on.
  static const auto forms = [] {
    std::vector<std::vector<nameForms>> all;
    for (const auto& d : toolDescriptors()) {
      auto& row = all.emplace_back();
      for (const auto& a : d.Aliases) row.push_back({normalizeToolNameForDisplay(a), compactToolNameForDisplay(a)});
    }
    return all;
  }();
  return forms;
}

// One matching pair of alias and variant is enough. With `prefix` set, a variant may also continue
// past the alias, as "read_file" does with "read". An alias made only of separators would have an
// empty compact form and so be a prefix of every variant; each alias needs at least one other
// character.
bool formsMatch(const std::vector<nameForms>& aliases, const std::vector<nameForms>& variants, bool prefix) {
  for (const auto& a : aliases)
    for (const auto& v : variants) {
      if (v.plain == a.plain || v.compact == a.compact) return true;
      if (prefix && ((v.plain.size() > a.plain.size() && v.plain.starts_with(a.plain) &&
                      (v.plain[a.plain.size()] == '_' || v.plain[a.plain.size()] == '-')) ||
                     v.compact.starts_with(a.compact)))
        return true;
    }
  return false;
}

}  // namespace

bool toolDescriptorMatches(const toolDescriptor& d, std::string_view name, bool prefix) {
  // The descriptor need not be a row of the table, so its alias forms are worked out on each call
  // instead of being taken from the cached ones.
  std::vector<nameForms> aliases;
  for (const auto& a : d.Aliases) aliases.push_back({normalizeToolNameForDisplay(a), compactToolNameForDisplay(a)});
  return formsMatch(aliases, variantForms(name), prefix);
}

const toolDescriptor* resolveToolDescriptor(std::string_view name) {
  const auto variants = variantForms(name);
  const auto& table = toolDescriptors();
  const auto& forms = aliasForms();
  // The exact pass covers the whole table before any prefix is tried. Otherwise "write_stdin"
  // would stop at the earlier edit row through its alias "write" and never reach its own row.
  for (bool prefix : {false, true})
    for (size_t i = 0; i < table.size(); ++i)
      if (formsMatch(forms[i], variants, prefix)) return &table[i];
  // Reached for unknown names and also for blank ones, which have no variants to compare. Callers
  // must handle the null.
  return nullptr;
}

std::string humanizeToolName(std::string_view name) {
  std::string s = trimmed(name);
  if (s.empty()) return "Tool";
  std::replace(s.begin(), s.end(), '_', ' ');
  std::replace(s.begin(), s.end(), '-', ' ');
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = text::DecodeUtf8(s, i, cp);
    // An undecodable byte is stepped over singly so the loop still advances. The replacement code
    // point is not a space, so the byte itself stays in the word.
    if (len == 0) len = 1, cp = 0xFFFD;
    if (text::IsUnicodeSpace(cp)) {
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s, i, len);
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  if (words.empty()) return "Tool";
  for (auto& w : words) {
    // A word that is already all upper case is kept, which preserves acronyms: "my_API-tool"
    // becomes "My API Tool".
    if (w == text::UnicodeUpper(w)) continue;
    std::string lower = text::UnicodeLower(w);
    const std::string first(text::FirstCodePoints(lower, 1));
    // The tail is cut by the byte length of the lower-case first character, because its upper-case
    // form may take a different number of bytes.
    w = text::UnicodeUpper(first) + lower.substr(first.size());
  }
  return text::Join(words, " ");
}

// ---- commands ----

std::optional<std::pair<std::string, std::string>> classifyCommandToolDetail(std::string_view detail) {
  // Quotes, outer blanks and case are removed first, since the tests below are mostly plain prefix
  // tests on lower-case text. They run in order and the first hit wins: "git grep x" is Git, not a
  // text search, and "cat a | grep b" is a text search because the pipe test precedes the one for
  // "cat ".
  const std::string c = lowerCase(trimmed(stripToolDisplayQuotes(detail)));
  if (c.empty()) return std::nullopt;
  auto any = [&](std::initializer_list<std::string_view> ps) {
    return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) { return startsWith(c, p); });
  };
  // Matches the bare command or the command followed by a blank, so "git" and "git status" pass
  // while "gitk" does not.
  auto word = [&](std::string_view w) { return c == w || (startsWith(c, w) && c.size() > w.size() && c[w.size()] == ' '); };
  using R = std::pair<std::string, std::string>;
  if (word("git")) return R{"Git", "code_outlined"};
  if (word("gh")) return R{"GitHub", "cloud_outlined"};
  if (word("tv-courier")) return R{"tv-courier", "robot_outlined"};
  if (any({"go test", "npm test", "npm run test", "pnpm test", "yarn test", "pytest", "cargo test", "swift test",
           "xcodebuild test"}))
    return R{"Run tests", "list-check_outlined"};
  if (any({"make test", "go build", "make build", "npm run build", "pnpm build", "yarn build", "cargo build",
           "swift build", "xcodebuild build"}))
    return R{"Build", "codeblock_outlined"};
  if (any({"ps ", "kill ", "pkill ", "launchctl ", "lsof "})) return R{"Inspect process", "computer_outlined"};
  if (any({"rg ", "grep ", "ag ", "ack "}) || c.find(" | grep ") != std::string::npos ||
      c.find(" | rg ") != std::string::npos)
    return R{"Search text", "doc-search_outlined"};
  if (any({"ls ", "ls\n", "ls\t", "ls;", "ls &&", "stat ", "pwd", "cat ", "sed ", "awk ", "head ", "tail ", "wc ",
           "strings ", "find "}))
    return R{"Inspect files", "file-link-text_outlined"};
  if (any({"curl ", "wget ", "ssh ", "scp ", "rsync "})) return R{"Network", "cloud_outlined"};
  if (any({"cp ", "mv ", "rm ", "mkdir ", "rmdir ", "chmod ", "chown ", "touch "}))
    return R{"File operation", "folder_outlined"};
  if (any({"sleep ", "osascript -e 'delay ", "osascript -e \"delay "})) return R{"Wait", "alarm-clock_outlined"};
  // No class found; buildToolDisplay then keeps the title and icon of the row.
  return std::nullopt;
}

// ---- details ----

std::string extractScalarText(const Json* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return trimmed(v->get_ref<const std::string&>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // The unsigned test has to come before the integer one, which also holds for unsigned values.
  // Values above the int64_t maximum would otherwise be read through the wrong type.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return text::FormatFloatPlain(v->get<double>());
  // Null, arrays and objects count as no text, so the callers go on to their next key.
  return "";
}

std::string extractToolDetailFromJSON(std::string_view raw, const toolDescriptor& d) {
  const std::string t = trimmed(raw);
  if (t.empty() || d.ParamKeys.empty()) return "";
  // The candidates are views into `t`. The second one starts at the first brace and serves text
  // with a lead-in: for a command row, `exec {"cmd":"ls"}` fails as a whole, but its tail parses
  // and gives "ls".
  std::vector<std::string_view> candidates{t};
  if (const size_t brace = t.find('{'); brace != std::string::npos && brace > 0)
    candidates.push_back(std::string_view(t).substr(brace));
  auto field = [](const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return extractScalarText(it == obj.end() ? nullptr : &*it);
  };
  for (auto cand : candidates) {
    auto parsed = json::Parse(cand);
    if (!parsed || !parsed->is_object()) continue;
    const Json& obj = *parsed;
    // A text search is clearer with its place: {"pattern":"foo","path":"src"} gives "foo in src".
    // The first non-empty key of the three names the place, so "glob" wins over "path".
    if (d.Title == "Search text") {
      const std::string p = field(obj, "pattern");
      if (!p.empty()) {
        for (std::string_view k : {"glob", "path", "file_path"})
          if (auto where = field(obj, k); !where.empty()) return p + " in " + where;
        return p;
      }
    }
    for (const auto& k : d.ParamKeys)
      if (auto v = field(obj, k); !v.empty()) return v;
  }
  return "";
}

std::string stripToolDisplayMarkdown(std::string_view s) {
  std::string_view v = text::TrimUnicodeSpace(s);
  if (startsWith(v, "- ")) v.remove_prefix(2);
  if (startsWith(v, "* ")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '`') v.remove_prefix(1);
  while (!v.empty() && v.back() == '`') v.remove_suffix(1);
  while (!v.empty() && v.front() == '_') v.remove_prefix(1);
  while (!v.empty() && v.back() == '_') v.remove_suffix(1);
  return trimmed(v);
}

std::string extractFirstCodeSpan(std::string_view s) {
  auto g = firstGroup(*firstCodeSpanRe, s, 1);
  return g ? trimmed(*g) : "";
}

std::string extractFirstQuotedText(std::string_view s) {
  // Group 0 only tests for a match. Once it is known, the two dereferences below cannot hit
  // nullopt.
  if (!firstGroup(*firstQuotedTextRe, s, 0)) return "";
  if (auto g1 = trimmed(*firstGroup(*firstQuotedTextRe, s, 1)); !g1.empty()) return g1;
  return trimmed(*firstGroup(*firstQuotedTextRe, s, 2));
}

std::string extractToolDetailFromSummary(std::string_view raw, const toolDescriptor& d) {
  const std::string t = trimmed(raw);
  if (t.empty()) return "";
  std::string line;
  // Only the first line that still has text after its markdown is stripped is used; later lines
  // are ignored.
  for (const auto& l : text::Split(replaceAll(t, "\r\n", "\n"), "\n"))
    if (auto s = stripToolDisplayMarkdown(l); !s.empty()) {
      line = std::move(s);
      break;
    }
  if (line.empty()) return "";
  // URL rows look for a web address before trying the patterns, so any words around the address
  // are dropped.
  if (d.Sanitizer == "url")
    if (auto u = firstGroup(*firstURLRe, line, 0); u && !u->empty()) return *u;
  for (const RE2* re : d.SummaryPatterns)
    if (auto g = firstGroup(*re, line, 1))
      if (auto v = trimmed(*g); !v.empty()) return v;
  if (auto v = extractFirstCodeSpan(line); !v.empty()) return v;
  if (auto v = extractFirstQuotedText(line); !v.empty()) return v;
  // Last resort after the patterns, a code span and a quoted text. A non-empty line therefore
  // never yields an empty detail.
  return line;
}

// ---- cleaning ----

std::string redactInlineSecrets(std::string_view s) {
  // Each pattern needs its "=", ":" or "@" to match.
  // The name holds no "="; the credential is the run after the last blank;
  // the user information follows the first "://".
  std::string out(s);
  // The cheap character test skips the regular expression for most plain text. "TOKEN=abc ls"
  // becomes "TOKEN=[redacted] ls". The cleaning steps may run this function again on its own
  // output; the marker then matches as a value and is replaced by itself.
  if (out.find('=') != std::string::npos)
    out = replaceMatches(out, *secretAssignRe, [](std::string_view m) { return m.substr(0, m.find('=')); }, "=[redacted]");
  if (out.find(':') != std::string::npos)
    out = replaceMatches(out, *authHeaderRe, [](std::string_view m) {
      // Walks back over the credential to the blank before it. The set of blanks has to equal what
      // \s means in the pattern, so that the walk stops exactly where the credential starts.
      // "Authorization: Bearer abc" keeps everything up to and including the blank after "Bearer".
      size_t i = m.size();
      while (i > 0 && std::string_view(" \t\n\f\r").find(m[i - 1]) == std::string_view::npos) --i;
      return m.substr(0, i);
    }, "[redacted]");
  if (out.find('@') != std::string::npos)
    out = replaceMatches(out, *urlUserInfoRe, [](std::string_view m) { return m.substr(0, m.find("://") + 3); }, "");
  return out;
}

std::string sanitizeGenericToolText(std::string_view s) {
  const std::string t = trimmed(s);
  if (t.empty()) return "";
  return redactInlineSecrets(replaceAll(t, "\r\n", "\n"));
}

std::string stripToolDisplayQuotes(std::string_view s) {
  const std::string t = trimmed(s);
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one. Just one layer of quotes is removed, and the two ends must be of the same kind.
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'')))
    return trimmed(std::string_view(t).substr(1, t.size() - 2));
  return t;
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that isHex accepts. Setting bit 0x20 folds upper case to lower, so 'F'
// and 'f' both give 15.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Form decoding of one key or value; nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The length is checked before the two digits are read, so an escape cut off at the end
      // fails cleanly. "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on unsigned bytes, so `c >> 4` stays within the 16 digits of the table. A multi-byte
  // character becomes one escape per byte, and a blank becomes '+', which queryUnescape turns
  // back.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool validHost(std::string_view host) {
  for (unsigned char c : host)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  // A colon introduces a port only when it follows the closing bracket of an IPv6 host. In
  // "[::1]:8080" the last colon does, so "8080" must be digits; in "[::1]" it does not, and no
  // port is checked. An empty port is accepted.
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const auto port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return true;
}

}  // namespace

std::string sanitizeURLText(std::string_view s) {
  std::string_view v = s;
  if (startsWith(v, "from ")) v.remove_prefix(5);
  const std::string t = trimmed(v);
  if (t.empty()) return "";
  std::string_view rest = t;
  std::optional<std::string_view> fragment;
  // The fragment is cut off before the query is looked for, because a '?' after the '#' belongs to
  // the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const size_t colon = rest.find(':');
  // Text without a valid scheme and "//" cannot be taken apart as a URL, so the whole of it,
  // fragment included, gets the inline redaction instead.
  if (colon == std::string_view::npos || !validScheme(rest.substr(0, colon)) || rest.substr(colon + 1, 2) != "//")
    return redactInlineSecrets(t);
  const std::string_view scheme = rest.substr(0, colon);
  rest = rest.substr(colon + 3);
  std::string_view query;
  bool has_query = false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last '@' is used because the user information may itself contain one: "u:p@host" is
  // reduced to "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || !validHost(authority)) return redactInlineSecrets(t);

  // The map sorts by key, so parameters come out in key order rather than input order, while
  // repeated keys keep the order of their values. "token=x&b=1" is written as
  // "b=1&token=%5Bredacted%5D".
  std::map<std::string, std::vector<std::string>> values;
  if (has_query) {
    for (const auto& part : text::Split(query, "&")) {
      // Empty parts, parts with a ';' and parts with a malformed escape are left out of the
      // result. A key without '=' is kept with an empty value, so "a" is written as "a=".
      if (part.empty() || part.find(';') != std::string::npos) continue;
      const size_t eq = part.find('=');
      auto key = queryUnescape(std::string_view(part).substr(0, eq));
      auto val = queryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
      if (!key || !val) continue;
      values[*key].push_back(*val);
    }
  }
  std::string encoded;
  for (auto& [k, vs] : values) {
    // The test runs on the decoded key, so "%74oken" is recognised as "token". All values of a
    // repeated sensitive key collapse into a single marker.
    if (RE2::PartialMatch(k, *sensitiveNameRe)) vs = {"[redacted]"};
    for (const auto& x : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += queryEscape(k) + "=" + queryEscape(x);
    }
  }
  std::string out = std::string(scheme) + "://" + std::string(authority) + std::string(path);
  if (!encoded.empty()) out += "?" + encoded;
  if (fragment && !fragment->empty()) out += "#" + std::string(*fragment);
  return out;
}

std::string sanitizeCommandLike(std::string_view s) {
  std::string v = stripToolDisplayQuotes(s);
  v = trimmed(v);
  // Skips the regular expression unless the first letter could start "command", "script" or
  // "description". A word added to commandPrefixRe needs its initial here too, in both cases.
  if (!v.empty() && std::string_view("cCsSdD").find(v.front()) != std::string_view::npos)
    RE2::Replace(&v, *commandPrefixRe, "");
  return redactInlineSecrets(v);
}

bool isSkillPathValue(std::string_view s) { return lowerCase(s).find("/skills/") != std::string::npos; }

std::string sanitizeToolDetail(std::string_view kind, std::string_view value) {
  // Redaction runs before the kind is looked at, so every branch, "skill" and "search" included,
  // works on text that has already been through it.
  const std::string v = sanitizeGenericToolText(value);
  if (v.empty()) return "";
  // Quotes must go first, since a leading quote would make the scheme invalid and prevent the URL
  // from being split.
  if (kind == "url") return sanitizeURLText(stripToolDisplayQuotes(v));
  if (kind == "path") return redactInlineSecrets(trimmed(v));
  if (kind == "skill") {
    std::string s = v;
    // The prefix is removed while the dashes are still there, and it needs a blank after it. So
    // "skill code-review" gives "code review", but "skill-builder" keeps its first word and gives
    // "skill builder".
    RE2::Replace(&s, *skillPrefixRe, "");
    std::replace(s.begin(), s.end(), '-', ' ');
    std::replace(s.begin(), s.end(), '_', ' ');
    return trimmed(s);
  }
  if (kind == "search") return stripToolDisplayQuotes(v);
  if (kind == "command") return sanitizeCommandLike(v);
  return redactInlineSecrets(v);
}

toolDisplay buildToolDisplay(std::string_view name, std::string_view detail) {
  const toolDescriptor* d = resolveToolDescriptor(name);
  toolDisplay out;
  std::string sanitizer = "generic";
  if (d != nullptr) {
    out.Title = d->Title;
    out.IconToken = d->IconToken;
    sanitizer = d->Sanitizer;
  } else {
    out.Title = humanizeToolName(name);
    out.IconToken = "app-default_outlined";
  }
  std::string raw = trimmed(detail);
  if (d != nullptr) {
    // JSON is tried first because its keys name the value exactly; the summary reading is the
    // fallback. If neither finds text, or the tool is unknown, the trimmed detail goes on to the
    // sanitizer as it is.
    if (auto e = extractToolDetailFromJSON(raw, *d); !e.empty()) {
      raw = std::move(e);
    } else if (auto s = extractToolDetailFromSummary(raw, *d); !s.empty()) {
      raw = std::move(s);
    }
  }
  out.Detail = sanitizeToolDetail(sanitizer, raw);
  // Both checks need the cleaned detail: by now quotes and a leading word such as "command" are
  // gone. They change the title, or title and icon, but never the detail. For "bash" with "git
  // status", the title becomes "Git" and the detail stays "git status".
  if (d != nullptr && d->Title == "Read" && isSkillPathValue(out.Detail)) out.Title = "Skill Read";
  if (d != nullptr && d->Title == "Run command")
    if (auto r = classifyCommandToolDetail(out.Detail)) std::tie(out.Title, out.IconToken) = *r;
  return out;
}

std::string thinkingVerbAt(int64_t unix_seconds) {
  const int64_t n = static_cast<int64_t>(thinkingVerbs.size());
  // The double modulo keeps the index in range for times before 1970, where % gives a negative
  // result. With 5 verbs, -1 gives -1 + 5 = 4, the last one. The list must not be empty, as its
  // size is the divisor.
  return std::string(thinkingVerbs[static_cast<size_t>(((unix_seconds % n) + n) % n)]) + "...";
}

std::string pickThinkingVerb() {
  // The choice follows the wall clock and is not random: calls within the same second get the same
  // verb, and the next second moves on to the next one.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return thinkingVerbAt(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace vantri::ostrel::feishu
