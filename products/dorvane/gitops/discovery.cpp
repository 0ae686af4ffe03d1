/*
 * Turns a repository snapshot into parsed desired-state declarations in two passes. The first
 * normalises the target path, keeps the YAML files under it and selects those that declare a state
 * by file name or by their kind; the second parses and validates the selected files in snapshot
 * order. Any failure ends the call with an error, so a caller never gets a partial list.
 */
#include "products/dorvane/gitops/discovery.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"

namespace vantri::dorvane::gitops {

namespace {

// Compared exactly, case included: "Declaration.yaml" is not matched here and counts only if its
// kind says so.
constexpr std::string_view kDeclarationNames[] = {"declaration.yml", "declaration.yaml", "desired-state.yml",
                                                  "desired-state.yaml"};

// Expects a normalised prefix without a trailing slash. The test for '/' right after it keeps
// "deploy" from taking in "deployment/x.yaml", and the equality lets a target name a single file.
bool inScope(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || path == prefix) return true;
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isYAML(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = text::ToLower(name.substr(dot));
  return ext == ".yaml" || ext == ".yml";
}

// The top-level "kind" of the file's first document: "" for an empty
// document or a mapping without it; an error for anything but a mapping.
Result<std::string> kindOf(const std::string& content) {
  // yaml-cpp reports malformed text by throwing, so the exception is turned into an error Result
  // here.
  try {
    const YAML::Node root = YAML::Load(content);
    if (root.IsNull() || !root.IsDefined()) return std::string();
    if (!root.IsMap()) return Fail(NewError("顶层须为映射"));
    const YAML::Node kind = root["kind"];
    if (!kind.IsDefined() || kind.IsNull()) return std::string();
    if (!kind.IsScalar()) return Fail(NewError("kind 须为文本"));
    return kind.Scalar();
  } catch (const YAML::Exception& e) {
    return Fail(NewError(e.what()));
  }
}

}  // namespace

std::string normalizeRelPrefix(std::string_view git_path) {
  std::string p(git_path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t first = p.find_first_not_of('/');
  if (first == std::string::npos) return "";
  p = p.substr(first, p.find_last_not_of('/') - first + 1);
  if (p == ".") return "";
  // Resolving ".." can leave a slash at the end, as "a/b/.." becomes "a/", and the loop cuts it
  // because inScope expects none.
  std::string clean = std::filesystem::path(p).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean == "." ? "" : clean;
}

Result<std::vector<hub::DesiredStateDeclaration>> ParseManifests(const std::vector<FileEntry>& entries,
                                                                 std::string_view git_path) {
  const std::string prefix = normalizeRelPrefix(git_path);
  // Both collections point into entries and copy nothing, so entries must stay unchanged until the
  // function returns.
  std::vector<const FileEntry*> files;
  std::set<std::string_view> taken;
  for (const auto& e : entries) {
    if (!inScope(e.Path, prefix)) continue;
    const std::string_view name = baseName(e.Path);
    if (!isYAML(name)) continue;
    // A file matched by name skips the kind check, so if it is malformed the second pass reports
    // it, with the other message.
    bool declares = std::find(std::begin(kDeclarationNames), std::end(kDeclarationNames), name) !=
                    std::end(kDeclarationNames);
    if (!declares) {
      auto kind = kindOf(e.Content);
      if (!kind)
        return Fail(access::InvalidRequest("解析 YAML 顶层结构失败 " + e.Path + ": " + ErrorText(kind.error())));
      declares = text::EqualFold(text::TrimSpace(*kind), "DesiredState");
    }
    // For a path that occurs twice the first declaring entry wins.
    if (declares && taken.insert(e.Path).second) files.push_back(&e);
  }
  std::vector<hub::DesiredStateDeclaration> out;
  out.reserve(files.size());
  for (const FileEntry* f : files) {
    auto d = hub::ParseDeclaration(f->Content);
    if (!d) {
      // Takes the bare detail of a coded error where there is one, so that the message does not
      // wrap a whole error text.
      auto q = ierr::AsQuendel(d.error());
      return Fail(access::InvalidRequest("解析期望状态声明失败 " + f->Path + ": " + (q ? q->Detail : ErrorText(d.error()))));
    }
    // A validation error is passed on as it is, with its own code and without the file path.
    VT_CHECK(d->Validate());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace vantri::dorvane::gitops
