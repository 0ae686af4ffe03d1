/*
 * Renders a template for an environment: it reads a base and an optional overlay document from a
 * snapshot of the template's repository, merges them and fills in variables. Render then checks
 * the result against the template's schema, writes it as YAML and caches it. Diff renders two
 * environments and compares the results, with neither schema check nor cache. A repository that is
 * missing or cannot be read does not fail the work; the result starts from an empty mapping and
 * carries a note. The free functions hold the path, merge, substitution and comparison rules and
 * keep no state.
 */
#include "products/dorvane/configmgr/render.h"

#include <set>

#include <fmt/format.h>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/dorvane/configmgr/yaml.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/gitops/snapshot.h"
#include "products/dorvane/hub/declaration.h"

namespace vantri::dorvane::configmgr {

namespace {

// ASCII only and independent of the locale. A digit may come first, so "$1" names a variable "1".
bool nameChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
}

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// The root has an empty prefix, so "db" stays "db" and "host" below it becomes "db.host".
std::string joinPath(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

// A decoded document as a mapping: an empty one or null is no mapping but
// no failure either (none); a list or a plain value is a failure.
Result<std::optional<Json>> decodeMapping(const std::string& bytes) {
  VT_TRY(auto doc, hub::YAMLDocumentJson(bytes));
  // None lets the caller keep what it has: a base stays {} and an overlay changes nothing.
  if (doc.is_null()) return std::optional<Json>();
  if (!doc.is_object()) return Fail(NewError("yaml: the document is not a mapping"));
  return std::optional<Json>(std::move(doc));
}

// The first candidate present among the files, by exact normalised path.
const gitops::FileEntry* readFirst(const std::map<std::string, const gitops::FileEntry*>& files,
                                   const std::vector<std::string>& candidates) {
  // The order of the candidates is their priority. The result points at an entry owned by the
  // caller, which must outlive its use.
  for (const auto& cand : candidates)
    if (auto it = files.find(normalizePath(cand)); it != files.end()) return it->second;
  return nullptr;
}

// A property's key and its schema: a struct of its own, since a pair needs
// its members complete where the node is still being declared.
struct schemaProperty;
// The two structs refer to each other; a vector may be declared over a type that is still
// incomplete. A node with both lists empty asks for nothing, and validateSchemaNode relies on
// that.
struct schemaNode {
  std::vector<std::string> required;
  std::vector<schemaProperty> properties;
};
struct schemaProperty {
  std::string key;
  schemaNode node;
};

// Reads only "required" and "properties" and ignores other keywords. Either may be absent or null,
// meaning no constraint, but a wrong type fails the whole schema. `at` serves the messages alone:
// one level down it reads "configSchema.properties", without the property's key.
Result<schemaNode> readSchema(const Json& j, const std::string& at) {
  if (!j.is_object()) return Fail(NewError("json: cannot unmarshal " + std::string(j.type_name()) + " into " + at));
  schemaNode n;
  if (auto it = j.find("required"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("json: cannot unmarshal " + std::string(it->type_name()) + " into " + at + ".required"));
    for (const auto& r : *it) {
      if (!r.is_string()) return Fail(NewError("json: cannot unmarshal " + std::string(r.type_name()) + " into " + at + ".required of type string"));
      n.required.push_back(r.get<std::string>());
    }
  }
  if (auto it = j.find("properties"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(NewError("json: cannot unmarshal " + std::string(it->type_name()) + " into " + at + ".properties"));
    for (const auto& [k, v] : it->items()) {
      // A property declared as null gets an empty node, so its value may be of any kind.
      if (v.is_null()) {
        n.properties.push_back({k, schemaNode{}});
        continue;
      }
      VT_TRY(auto sub, readSchema(v, at + ".properties"));
      n.properties.push_back({k, std::move(sub)});
    }
  }
  return n;
}

// Collects absent names in `missing` so that they can be reported together, but fails at once on a
// plain value where an object is expected. `m` must be an object.
Status validateSchemaNode(const schemaNode& s, const Json& m, const std::string& prefix,
                          std::vector<std::string>& missing) {
  // Only presence counts: a required key holding null or "" passes.
  for (const auto& name : s.required)
    if (!m.contains(name)) missing.push_back(joinPath(prefix, name));
  for (const auto& [key, sub] : s.properties) {
    auto it = m.find(key);
    // Requirements below an absent key do not apply. If "db" requires "host", the config {} passes
    // unless "db" is itself required.
    if (it == m.end()) continue;
    const std::string path = joinPath(prefix, key);
    if (it->is_object()) {
      VT_CHECK(validateSchemaNode(sub, *it, path, missing));
    } else if (!sub.required.empty() || !sub.properties.empty()) {
      return Fail(validation("配置字段 " + path + " 期望为对象，实际为非对象值"));
    }
  }
  return {};
}

// Appends the changes that lead from `a` to `b`. At each level it walks the keys of `b` first and
// the keys gone from `a` last. With a = {"x":1,"y":{"z":1}} and b = {"y":{"z":2}} it yields a
// change at "y.z", then a removal of "x".
void diffInto(const Json& a, const Json& b, const std::string& prefix, Json& out) {
  auto line = [](const char* type, const std::string& path, const Json* old_v, const Json* new_v) {
    Json l{{"type", type}, {"path", path}};
    // A null side is left out, so a change from null to 1 has only "new". The type still tells it
    // from an addition.
    if (old_v && !old_v->is_null()) l["old"] = *old_v;
    if (new_v && !new_v->is_null()) l["new"] = *new_v;
    return l;
  };
  for (const auto& [k, vb] : b.items()) {
    const std::string path = joinPath(prefix, k);
    auto ia = a.find(k);
    if (ia == a.end()) {
      out.push_back(line("add", path, nullptr, &vb));
    } else if (ia->is_object() && vb.is_object()) {
      // Must come before the inequality test, or two differing objects would be reported as one
      // change instead of by their inner paths.
      diffInto(*ia, vb, path, out);
    } else if (*ia != vb) {
      // Lists are compared whole: [1,2] against [1,3] is one change with both lists.
      out.push_back(line("change", path, &*ia, &vb));
    }
  }
  for (const auto& [k, va] : a.items())
    if (!b.contains(k)) out.push_back(line("remove", joinPath(prefix, k), &va, nullptr));
}

// Later maps win: {A:1} followed by {A:2, B:3} gives A=2 and B=3.
Vars mergeVars(const std::vector<Vars>& maps) {
  Vars out;
  for (const auto& m : maps)
    for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

std::string normalizePath(std::string_view path) {
  std::string p(path);
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  std::string_view t = text::TrimSpace(p);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // `t` is a view into the local `p`, so the text is copied before it goes away.
  return std::string(t);
}

bool isYAMLExt(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/base" has no extension, while
  // "conf.d/app.YML" does and matches once lowered.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string ext = text::ToLower(path.substr(dot));
  return ext == ".yaml" || ext == ".yml";
}

// Candidates in order of priority. An empty path looks in the repository root, a document path
// yields itself alone, and a folder such as "apps" yields "apps/base.yaml" first and
// "apps/config.yml" last.
std::vector<std::string> baseCandidates(std::string_view git_path) {
  const std::string g = normalizePath(git_path);
  static const char* const kNames[] = {"base.yaml", "config.yaml", "base.yml", "config.yml"};
  std::vector<std::string> out;
  if (g.empty()) {
    for (const char* n : kNames) out.emplace_back(n);
  } else if (isYAMLExt(g)) {
    out.push_back(g);
  } else {
    for (const char* n : kNames) out.push_back(g + "/" + n);
  }
  return out;
}

// A document is tried from the repository root first, then below the template's path: "prod.yaml"
// with "apps/web" gives "prod.yaml", then "apps/web/prod.yaml". A folder is looked up from the
// root only, under two names. A blank path means no overlay.
std::vector<std::string> overlayCandidates(std::string_view overlay_path, std::string_view git_path) {
  const std::string p = normalizePath(overlay_path), g = normalizePath(git_path);
  if (p.empty()) return {};
  if (isYAMLExt(p)) {
    std::vector<std::string> out{p};
    if (!g.empty()) out.push_back(g + "/" + p);
    return out;
  }
  return {p + "/base.yaml", p + "/config.yaml"};
}

// Merges in place, descending only where both sides are objects; otherwise the overlay's value
// replaces the old one. {"db":{"host":"a","port":1}} with {"db":{"host":"b"}} keeps port 1, but a
// list [1,2] overlaid with [3] becomes [3]. An overlay null is stored as null and does not remove
// the key.
void deepMerge(Json& result, const Json& overlay) {
  for (const auto& [k, v] : overlay.items()) {
    auto it = result.find(k);
    if (it != result.end() && it->is_object() && v.is_object()) {
      deepMerge(*it, v);
    } else {
      result[k] = v;
    }
  }
}

// Replaces ${NAME} and $NAME in one pass from left to right. Inserted values are not scanned
// again, so a value that contains "$X" stays as it is and cannot cause a loop.
std::string substituteString(std::string_view s, const Vars& vars) {
  if (s.find('$') == std::string_view::npos) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    size_t name_start = 0, name_end = 0, match_end = 0;
    if (i + 1 < s.size() && s[i + 1] == '{') {
      size_t j = i + 2;
      while (j < s.size() && nameChar(s[j])) ++j;
      // Accepts the braces only around a non-empty name that is closed directly: "${}" and
      // "${A-b}" fail here and keep their text.
      if (j > i + 2 && j < s.size() && s[j] == '}') {
        name_start = i + 2;
        name_end = j;
        match_end = j + 1;
      }
    }
    // The bare form takes the longest run of name characters, so "$HOST_1" asks for "HOST_1"; only
    // braces can end a name earlier.
    if (match_end == 0 && i + 1 < s.size() && nameChar(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && nameChar(s[j])) ++j;
      name_start = i + 1;
      name_end = j;
      match_end = j;
    }
    // A dollar sign that starts no name is copied alone and scanning resumes right after it. With
    // A=1, "$$A" becomes "$1", so doubling is no escape.
    if (match_end == 0) {
      out += s[i++];
      continue;
    }
    auto it = vars.find(std::string(s.substr(name_start, name_end - name_start)));
    // An unknown name keeps its original text, braces included: "${HOST}:$PORT" with only HOST=db
    // gives "db:$PORT".
    out += it != vars.end() ? it->second : std::string(s.substr(i, match_end - i));
    i = match_end;
  }
  return out;
}

// Changes values in place and leaves keys alone. A replaced value stays a string: "$PORT" with
// 8080 becomes "8080", not a number.
void substituteVars(Json& m, const Vars& vars) {
  for (auto& [k, v] : m.items()) {
    (void)k;
    if (v.is_string()) {
      // The new string is complete before it is assigned, so passing a reference into the value
      // being replaced does no harm.
      v = substituteString(v.get_ref<const std::string&>(), vars);
    } else if (v.is_object()) {
      substituteVars(v, vars);
    } else if (v.is_array()) {
      for (auto& e : v) {
        if (e.is_string()) {
          e = substituteString(e.get_ref<const std::string&>(), vars);
        } else if (e.is_object()) {
          substituteVars(e, vars);
        }
      }
    }
  }
}

// An empty schema accepts any config. A schema that cannot be parsed or read is an invalid
// request, while a config that breaks it is a validation error, so callers can tell the two apart.
Status validateRequired(const JSON& schema, const Json& config) {
  if (schema.Empty()) return {};
  auto doc = json::Parse(schema.Raw());
  if (!doc) return Fail(ierr::NewInvalidRequestError("模板 Schema 解析失败: " + ErrorText(doc.error())));
  auto root = readSchema(*doc, "configSchema");
  if (!root) return Fail(ierr::NewInvalidRequestError("模板 Schema 解析失败: " + ErrorText(root.error())));
  std::vector<std::string> missing;
  VT_CHECK(validateSchemaNode(*root, config, "", missing));
  // Names come in the order of the walk, a level's own before those below it, for example "name,
  // db.host".
  if (!missing.empty()) return Fail(validation("配置缺少必填字段: " + text::Join(missing, ", ")));
  return {};
}

// The direction matters: swapping the arguments turns additions into removals. Equal configs give
// an empty array, not null.
Json diffMaps(const Json& a, const Json& b) {
  Json out = Json::array();
  diffInto(a, b, "", out);
  return out;
}

// A limit of zero or less selects the default snapshot size.
RenderService::RenderService(db::Database db, ConfigRepos repos,
                             std::shared_ptr<gitops::GitRepositoryRepository> git_repos,
                             std::shared_ptr<envmgr::EnvironmentRepository> environments, log::Logger logger,
                             int64_t snapshot_max_bytes)
    : db_(std::move(db)),
      repos_(std::move(repos)),
      gitRepos_(std::move(git_repos)),
      environments_(std::move(environments)),
      logger_(std::move(logger)),
      snapshotMaxBytes_(snapshot_max_bytes > 0 ? snapshot_max_bytes : gitops::kDefaultSnapshotMaxBytes) {}

std::shared_ptr<RenderService> NewRenderService(db::Database db, ConfigRepos repos,
                                                std::shared_ptr<gitops::GitRepositoryRepository> git_repos,
                                                std::shared_ptr<envmgr::EnvironmentRepository> environments,
                                                log::Logger logger, int64_t snapshot_max_bytes) {
  return std::make_shared<RenderService>(std::move(db), std::move(repos), std::move(git_repos),
                                         std::move(environments), std::move(logger), snapshot_max_bytes);
}

// Takes the variables by value because it adds its own to them. An unknown template is an error; a
// missing template and environment row only means that there is no overlay.
Result<RenderService::rendered> RenderService::renderMap(const ctx::Context& c, uint64_t template_id,
                                                         uint64_t environment_id, Vars vars) const {
  VT_TRY(auto tpl, repos_.Templates->GetByID(c, template_id));
  if (!tpl) return Fail(ierr::NewNotFoundError(fmt::format("config template {} not found", template_id)));
  VT_TRY(auto pair, repos_.EnvConfigs->GetByTemplateAndEnv(c, template_id, environment_id));
  const std::vector<std::string> base_names = baseCandidates(tpl->GitPath);
  const std::vector<std::string> overlay_names =
      pair && !text::TrimSpace(pair->OverlayPath).empty() ? overlayCandidates(pair->OverlayPath, tpl->GitPath)
                                                          : std::vector<std::string>{};

  rendered out{Json::object(), ""};
  std::vector<gitops::FileEntry> files;
  VT_TRY(auto repo, gitRepos_->GetByID(c, tpl->GitRepoID));
  // A repository of another project is treated like a missing one, so its documents are not read,
  // and the note does not tell the two cases apart.
  if (!repo || repo->ProjectID != tpl->ProjectID) {
    out.note = fmt::format("提示: git 仓库 {} 不存在，已使用空 base 渲染", tpl->GitRepoID);
  } else {
    // Only the documents a render may read keep their bytes.
    std::set<std::string> wanted;
    for (const auto& n : base_names) wanted.insert(normalizePath(n));
    for (const auto& n : overlay_names) wanted.insert(normalizePath(n));
    gitops::LocalRepo local{.Path = repo->URL, .MaxBytes = snapshotMaxBytes_};
    // Holds `wanted` by reference, so the set must be filled before the snapshot is taken and live
    // until it is done.
    local.KeepContent = [&wanted](std::string_view path) { return wanted.count(normalizePath(path)) > 0; };
    auto snap = local.Snapshot(c);
    if (snap) {
      files = std::move(*snap);
    } else {
      // A failed snapshot leaves `files` empty, so neither base nor overlay is found and the
      // config stays {}.
      out.note = fmt::format("提示: git 仓库快照失败({})，已使用空 base 渲染", ErrorText(snap.error()));
    }
  }
  std::map<std::string, const gitops::FileEntry*> by_path;
  // The map points into `files`, which must not change from here on. If two paths normalise alike,
  // the first one is kept.
  for (const auto& f : files) by_path.emplace(normalizePath(f.Path), &f);

  // The choice is made by presence, then the content is looked at: an empty base.yaml still hides
  // a config.yaml beside it and gives an empty base.
  if (const auto* base = readFirst(by_path, base_names); base && !base->Content.empty()) {
    auto doc = decodeMapping(base->Content);
    if (!doc)
      return Fail(ierr::NewInvalidRequestError(
          fmt::format("解析 base YAML 失败({}): {}", tpl->GitPath, ErrorText(doc.error()))));
    if (*doc) out.config = std::move(**doc);
  }
  // An overlay can only be found when its candidates are not empty, which requires `pair`; the
  // message below may therefore read from it.
  if (const auto* overlay = readFirst(by_path, overlay_names); overlay && !overlay->Content.empty()) {
    auto doc = decodeMapping(overlay->Content);
    if (!doc)
      return Fail(ierr::NewInvalidRequestError(
          fmt::format("解析 overlay YAML 失败({}): {}", pair->OverlayPath, ErrorText(doc.error()))));
    if (*doc) deepMerge(out.config, **doc);
  }

  // A failed lookup, an unknown environment or one of another project does not stop the rendering.
  // The two names then keep the caller's values, or their placeholders stay in the text.
  if (auto env = environments_->GetByID(c, environment_id); env && *env && (*env)->ProjectID == tpl->ProjectID) {
    vars["ENVIRONMENT"] = (*env)->Name;
    vars["ENVIRONMENT_NAME"] = (*env)->Name;
  }
  // Set after the caller's variables are in place, so a PROJECT_ID passed in is overridden.
  vars["PROJECT_ID"] = std::to_string(tpl->ProjectID);
  // Runs after the merge, so overlay values are covered too. The documents are already decoded, so
  // a variable holding ": " or a line break cannot change their structure.
  substituteVars(out.config, vars);
  return out;
}

// Stores the rendered config without the note, updating the pair's row or creating it.
Status RenderService::cacheRendered(const ctx::Context& c, uint64_t template_id, uint64_t environment_id,
                                    const Json& config) const {
  VT_TRY(auto row, repos_.EnvConfigs->GetByTemplateAndEnv(c, template_id, environment_id));
  const JSON doc = JSON::From(config);
  const Time now = text::Now();
  if (row) {
    // Copied before the changes, so that Update receives the row both as read and as changed.
    const EnvironmentConfig read = *row;
    row->RenderedConfig = doc;
    row->RenderedAt = now;
    return repos_.EnvConfigs->Update(c, *row, read);
  }
  // The new row has a blank overlay path, so the next rendering finds the pair but still applies
  // no overlay.
  EnvironmentConfig fresh{.ConfigTemplateID = template_id, .EnvironmentID = environment_id,
                          .RenderedConfig = doc, .RenderedAt = now};
  return repos_.EnvConfigs->Create(c, fresh);
}

// The schema check comes before the cache is written, so a config that breaks the schema leaves
// the previous rendering in place. A failure to store also fails the call, and the YAML is not
// returned.
Result<std::string> RenderService::Render(const ctx::Context& c, uint64_t template_id, uint64_t environment_id,
                                          const std::vector<Vars>& vars) const {
  VT_TRY(auto r, renderMap(c, template_id, environment_id, mergeVars(vars)));
  // Read again because renderMap returns only the config and the note. If the template has gone in
  // the meantime, the check is skipped.
  VT_TRY(auto tpl, repos_.Templates->GetByID(c, template_id));
  if (tpl) VT_CHECK(validateRequired(tpl->Schema, r.config));
  const std::string yaml = WriteYAML(r.config);
  VT_CHECK(cacheRendered(c, template_id, environment_id, r.config));
  logger_.Info(c, "配置渲染完成", {{"template_id", template_id}, {"environment_id", environment_id}});
  return r.note.empty() ? yaml : "# " + r.note + "\n" + yaml;
}

// Both sides get the same caller variables, so differences come from the overlays and the
// environment names: a value "$ENVIRONMENT" shows as a change between two differently named
// environments.
Result<std::string> RenderService::Diff(const ctx::Context& c, uint64_t template_id, uint64_t env_a, uint64_t env_b,
                                        const std::vector<Vars>& vars) const {
  VT_TRY(auto a, renderMap(c, template_id, env_a, mergeVars(vars)));
  VT_TRY(auto b, renderMap(c, template_id, env_b, mergeVars(vars)));
  const Json lines = diffMaps(a.config, b.config);
  return lines.empty() ? std::string("[]") : json::Write(lines, {.indent = 2});
}

}  // namespace vantri::dorvane::configmgr
