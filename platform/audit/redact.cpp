#include "platform/audit/redact.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::audit {

namespace {

constexpr size_t kRedactLimit = 2048;

constexpr std::string_view kSensitiveKeys =
    "access_token|refresh_token|client_secret|password|authorization|api_key|apikey|signature|secret|token|key|"
    "plaintext|webhook_secret|db_pass|credentials|passphrase|auth|cookie|pin|otp|mfa_code|kubeconfig";

const re2::RE2& sensitiveMember() {
  // A quoted sensitive key, the colon, and its whole value: a string
  // (escapes included, so an escaped quote does not end it early), a number,
  // a flag, or a list or object without further nesting.
  static const re2::RE2 re(fmt::format(
      "(?i)(\"(?:{})\"\\s*:\\s*)(?:\"(?:[^\"\\\\]|\\\\.)*\"|-?[0-9][0-9.eE+-]*|true|false|"
      "\\[(?:[^\\[\\]\"]|\"(?:[^\"\\\\]|\\\\.)*\")*\\]|\\{{(?:[^{{}}\"]|\"(?:[^\"\\\\]|\\\\.)*\")*\\}})",
      kSensitiveKeys));
  return re;
}

const re2::RE2& escapedSensitiveMember() {
  // The same member inside a JSON text carried as a string value, where its
  // quotes are written \" : the inner value's own escapes then appear as
  // \\\" (a quote), \\\\ (a backslash) and \\x, the outer ones as \x.
  static const re2::RE2 re(fmt::format(
      R"re((?i)(\\"(?:{})\\"\s*:\s*)(?:\\"(?:\\\\\\\\|\\\\\\"|\\\\[^"\\]|\\[^"\\]|[^"\\])*\\"|-?[0-9][0-9.eE+-]*|true|false))re",
      kSensitiveKeys));
  return re;
}

const re2::RE2& bearerToken() {
  static const re2::RE2 re("(?i)(Bearer\\s+)[A-Za-z0-9._~+/=-]+");
  return re;
}

// JSON texts carried in string values are masked this many levels deep.
constexpr int kNestedTextLevels = 4;

// A YAML mapping line: indentation and list dashes, then the name (quoted,
// blanks allowed, or plain) and the colon as the head, and the value when
// the line has one.
const re2::RE2& yamlMember() {
  static const re2::RE2 re(
      R"re(^(\s*(?:-\s+)*)((?:"([^"]+)"|'([^']+)'|([A-Za-z0-9_.-]+))\s*:)(?:[ \t]+(.*))?$)re");
  return re;
}

// One member of a flow mapping ("{name: value, ...}"): what comes before it
// up to its opening brace or comma, its name, the colon, its value.
const re2::RE2& yamlFlowMember() {
  static const re2::RE2 re(
      R"re(^(.*?[{,]\s*)("[^"]*"|'[^']*'|[^\s"':{},\[\]][^:{},\[\]]*?)(\s*:\s*)("(?:[^"\\]|\\.)*"|'[^']*'|[^,}\[\]{]*))re");
  return re;
}

size_t indentOf(std::string_view line) {
  const size_t n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? line.size() : n;
}

// The line with the values of secret names of its flow mappings masked.
bool maskYAMLFlow(std::string_view line, std::string_view mask, std::string& out) {
  if (line.find('{') == std::string_view::npos) return false;
  re2::StringPiece in(line.data(), line.size());
  std::string masked, pre, name, sep, value;
  bool changed = false;
  while (re2::RE2::Consume(&in, yamlFlowMember(), &pre, &name, &sep, &value)) {
    std::string_view bare = text::TrimSpace(name);
    if (bare.size() >= 2 && (bare.front() == '"' || bare.front() == '\'')) bare = bare.substr(1, bare.size() - 2);
    const bool secret = IsSecretName(bare);
    masked.append(pre).append(name).append(sep).append(secret ? mask : std::string_view(value));
    changed = changed || secret;
  }
  if (!changed) return false;
  masked.append(in.data(), in.size());
  out.append(masked);
  return true;
}

// The "name: value" lines of a YAML text whose names are secret get `mask`
// for their value, and the lines below that belong to it (a block, a value
// on the next lines, a continued scalar) go; so do the values of secret
// names of flow mappings. True when anything changed.
bool maskYAMLLines(std::string& text, std::string_view mask) {
  if (text.find(':') == std::string::npos) return false;
  std::string out;
  bool changed = false;
  std::optional<size_t> value_column;  // set while the lines of a masked value are skipped
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (value_column) {
      if (text::TrimSpace(line).empty() || indentOf(line) > *value_column) {
        start = end + 1;
        if (last) break;
        continue;
      }
      value_column.reset();
    }
    std::string lead, head, quoted, single, plain, value;
    if (re2::RE2::FullMatch(line, yamlMember(), &lead, &head, &quoted, &single, &plain, &value) &&
        IsSecretName(!quoted.empty() ? quoted : !single.empty() ? single : plain)) {
      out.append(lead).append(head).append(" ").append(mask);
      value_column = lead.size();
      changed = true;
    } else if (maskYAMLFlow(line, mask, out)) {
      changed = true;
    } else {
      out.append(line);
    }
    if (last) break;
    out.push_back('\n');
    start = end + 1;
  }
  if (changed) text = std::move(out);
  return changed;
}

// Masks the members of v whose names hold secrets, at every depth; a string
// that is itself a JSON object or list, or a YAML text, is masked inside as
// well. True when anything changed.
bool maskSecrets(Json& v, int text_levels, std::string_view mask) {
  bool changed = false;
  if (v.is_object()) {
    for (auto& [name, value] : v.items()) {
      if (IsSecretName(name)) {
        value = std::string(mask);
        changed = true;
      } else {
        changed = maskSecrets(value, text_levels, mask) || changed;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) changed = maskSecrets(item, text_levels, mask) || changed;
  } else if (v.is_string() && text_levels > 0) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.find_first_of("{[") != std::string::npos) {
      auto inner = json::Parse(s);
      if (inner && (inner->is_object() || inner->is_array())) {
        if (!maskSecrets(*inner, text_levels - 1, mask)) return false;
        v = json::Write(*inner);
        return true;
      }
    }
    std::string text = s;
    if (maskYAMLLines(text, mask)) {
      v = std::move(text);
      changed = true;
    }
  }
  return changed;
}

// Bearer tokens masked, then the cut to the stored size.
std::string finishRedaction(std::string out) {
  re2::RE2::GlobalReplace(&out, bearerToken(), "\\1***");
  if (out.size() > kRedactLimit) out = std::string(text::TruncateUtf8(out, kRedactLimit)) + "...[truncated]";
  return out;
}

// Form encoding of one name or value ("+" for a blank).
std::string formEscape(std::string_view s) {
  std::string out = connector::EscapeURLComponent(s);
  for (size_t pos = out.find("%20"); pos != std::string::npos; pos = out.find("%20", pos + 1))
    out.replace(pos, 3, "+");
  return out;
}

std::optional<std::string> formUnescape(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return http::PathUnescape(plus);
}

// A URL's user-info password: scheme://user:password@, the user-info
// ending at the last "@" before the path (a user that is a mail address, a
// password holding "@" or ":").
const re2::RE2& urlPassword() {
  static const re2::RE2 re(R"re(([A-Za-z][A-Za-z0-9+.-]*://[^:/?#\s]*:)[^/?#\s]*@)re");
  return re;
}

// A query or connection-text member: its name (percent escapes allowed)
// and value (quoted with blanks inside, or plain).
const re2::RE2& namedValue() {
  static const re2::RE2 re(
      R"re(([?&;\s]|^)([A-Za-z0-9_.%-]+)(\s*=\s*)('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|[^&;\s#]+))re");
  return re;
}

const re2::RE2& privateKeyBlock() {
  static const re2::RE2 re(R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$))re");
  return re;
}

const re2::RE2& webToken() {
  static const re2::RE2 re(R"re(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)re");
  return re;
}

// A run of key characters at least 32 long; looksRandom judges it.
const re2::RE2& longKey() {
  static const re2::RE2 re(R"re(([A-Za-z0-9+/=_-]{32,}))re");
  return re;
}

// Generated keys mix upper and lower case letters with digits; ids, hex
// digests, paths and words seldom do.
bool looksRandom(std::string_view run) {
  bool upper = false, lower = false, digit = false;
  for (char ch : run) {
    upper = upper || (ch >= 'A' && ch <= 'Z');
    lower = lower || (ch >= 'a' && ch <= 'z');
    digit = digit || (ch >= '0' && ch <= '9');
  }
  return upper && lower && digit;
}

// Replaces the last group of each match of re for which `masks` holds
// (given the match's groups) by mask.
void maskMatches(std::string& out, const re2::RE2& re, std::string_view mask,
                 const std::function<bool(const std::vector<re2::StringPiece>&)>& masks) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(n);
  std::vector<re2::RE2::Arg> args;
  args.reserve(n);
  for (auto& g : groups) args.emplace_back(&g);
  std::vector<const re2::RE2::Arg*> refs;
  for (const auto& a : args) refs.push_back(&a);
  std::string masked;
  re2::StringPiece rest(out);
  const char* done = out.data();
  while (re2::RE2::FindAndConsumeN(&rest, re, refs.data(), n)) {
    if (!masks(groups)) continue;
    const re2::StringPiece& value = groups.back();
    masked.append(done, value.data() - done).append(mask);
    done = value.data() + value.size();
  }
  if (done == out.data()) return;
  masked.append(done, out.data() + out.size() - done);
  out = std::move(masked);
}

std::string maskShapes(std::string_view in, std::string_view mask) {
  std::string out(in);
  const std::string m(mask);
  re2::RE2::GlobalReplace(&out, privateKeyBlock(), m);
  re2::RE2::GlobalReplace(&out, bearerToken(), "\\1" + m);
  re2::RE2::GlobalReplace(&out, webToken(), m);
  re2::RE2::GlobalReplace(&out, urlPassword(), "\\1" + m + "@");
  maskMatches(out, namedValue(), m, [&](const std::vector<re2::StringPiece>& g) {
    const std::string_view name(g[1].data(), g[1].size());
    const auto decoded = http::PathUnescape(name);
    return IsSecretName(decoded ? std::string_view(*decoded) : name) && std::string_view(g[3].data(), g[3].size()) != mask;
  });
  maskMatches(out, longKey(), m,
              [](const std::vector<re2::StringPiece>& g) { return looksRandom(std::string_view(g[0].data(), g[0].size())); });
  return out;
}

bool maskValues(Json& v, std::string_view mask) {
  bool changed = false;
  if (v.is_object()) {
    for (auto& [name, value] : v.items()) changed = maskValues(value, mask) || changed;
  } else if (v.is_array()) {
    for (auto& item : v) changed = maskValues(item, mask) || changed;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string masked = maskShapes(s, mask);
    if (masked != s) {
      v = std::move(masked);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool MaskSecretValues(Json& doc, std::string_view mask) { return maskValues(doc, mask); }

void KeepMaskedValues(Json& incoming, const Json& stored, std::string_view mask) {
  if (incoming.is_string()) {
    if (incoming.get_ref<const std::string&>() == mask && !stored.is_null()) incoming = stored;
  } else if (incoming.is_object() && stored.is_object()) {
    for (auto& [name, value] : incoming.items())
      if (auto it = stored.find(name); it != stored.end()) KeepMaskedValues(value, *it, mask);
  } else if (incoming.is_array() && stored.is_array()) {
    for (size_t i = 0; i < incoming.size() && i < stored.size(); ++i) KeepMaskedValues(incoming[i], stored[i], mask);
  }
}

std::string MaskSecretShapes(std::string_view text, std::string_view mask) { return maskShapes(text, mask); }

bool IsSecretName(std::string_view name) {
  const std::string lower = text::ToLower(name);
  static constexpr std::string_view kParts[] = {
      "secret",      "password",   "passwd",     "pwd",        "token",  "api_key",  "apikey",
      "authorization", "signature", "plaintext", "private_key", "privatekey", "passphrase", "credential",
      "cookie",      "kubeconfig", "mfa_code",   "mfacode"};
  for (auto part : kParts)
    if (lower.find(part) != std::string::npos) return true;
  // These as words of the name: key, ssh_key, secretKey, key-id, db_pass,
  // basic_auth, card_pin, otp.
  std::string word;
  auto is_key = [&] {
    const std::string w = text::ToLower(word);
    return w == "key" || w == "pass" || w == "auth" || w == "pin" || w == "otp";
  };
  for (size_t i = 0; i <= name.size(); ++i) {
    const char ch = i < name.size() ? name[i] : '\0';
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    const bool upper_after_lower = ch >= 'A' && ch <= 'Z' && !word.empty() && word.back() >= 'a' && word.back() <= 'z';
    if (!alnum || upper_after_lower) {
      if (is_key()) return true;
      word.clear();
    }
    if (alnum) word += ch;
  }
  return false;
}

std::string RedactText(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, sensitiveMember(), "\\1\"***\"");
  re2::RE2::GlobalReplace(&out, escapedSensitiveMember(), R"(\1\\"***\\")");
  return finishRedaction(std::move(out));
}

std::string BodyLengthOnly(size_t bytes) { return fmt::format("[请求体无法解析，仅记录长度: {} 字节]", bytes); }

std::string RedactBody(std::string_view body) {
  if (body.empty()) return {};
  auto doc = json::Parse(body);
  if (!doc) return BodyLengthOnly(body.size());
  maskSecrets(*doc, kNestedTextLevels, "***");
  maskValues(*doc, "***");
  return finishRedaction(json::Write(*doc));
}

bool MaskSecretMembers(Json& doc, std::string_view mask) { return maskSecrets(doc, kNestedTextLevels, mask); }

std::string RedactQuery(std::string_view raw_query) {
  if (text::TrimSpace(raw_query).empty()) return {};
  std::map<std::string, std::vector<std::string>> pairs;
  bool changed = false;
  for (const std::string& pair : text::Split(raw_query, "&")) {
    if (pair.empty()) continue;
    if (pair.find(';') != std::string::npos) {
      changed = true;
      continue;
    }
    const size_t eq = pair.find('=');
    auto name = formUnescape(std::string_view(pair).substr(0, eq));
    auto value = eq == std::string::npos ? std::optional<std::string>("")
                                         : formUnescape(std::string_view(pair).substr(eq + 1));
    if (!name || !value) {
      changed = true;
      continue;
    }
    pairs[*name].push_back(*value);
  }
  for (auto& [name, values] : pairs) {
    if (!IsSecretName(name)) continue;
    values = {"***"};
    changed = true;
  }
  if (!changed) return RedactText(raw_query);
  std::string encoded;
  for (const auto& [name, values] : pairs) {
    for (const auto& v : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += formEscape(name) + "=" + formEscape(v);
    }
  }
  for (size_t pos = encoded.find("%2A%2A%2A"); pos != std::string::npos; pos = encoded.find("%2A%2A%2A", pos + 3))
    encoded.replace(pos, 9, "***");
  return RedactText(encoded);
}

}  // namespace vantri::audit
