/*
 * Turns YAML text into a Json tree and answers key lookups from it. ReadFile loads the text and
 * passes it to ReadText, which converts it through FromYaml and replaces file_ only once
 * everything has succeeded. Lookups walk file_ one dotted part at a time with Member, whereas
 * defaults_ is a flat map searched by the full lower-case key.
 */
#include "platform/config/reader.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text/text.h"

namespace vantri::config {

namespace {

// Scalars stay texts, so "port: 1" yields "1" and not a number; empty nodes become null.
Json FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        // The first of several equal keys wins. Keys differing only in case are both kept here.
        if (!out.contains(key)) out[key] = FromYaml(kv.second);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(FromYaml(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      return node.Scalar();
    default:
      return nullptr;
  }
}

// Scans the members because keys are stored as the file spells them. The pointer leads into obj
// and is good only until that changes.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.items())
    if (text::EqualFold(k, key)) return &v;
  return nullptr;
}

}  // namespace

Reader::Reader(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

std::string Reader::FilePath() const { return (std::filesystem::path(dir_) / (name_ + ".yaml")).string(); }

void Reader::SetDefault(std::string_view key, Json value) { defaults_[text::ToLower(key)] = std::move(value); }

bool Reader::HasDefault(std::string_view key) const { return defaults_.contains(text::ToLower(key)); }

Status Reader::ReadFile() {
  std::string path = FilePath();
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    // Other failures must not pass for a missing file, which callers can tell apart by its cause
    // and tolerate.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Fail(NewError("open " + path + ": " + ec.message()));
    return Fail(WrapText("config file " + text::Quote(path) + " not found", ErrConfigFileNotFound));
  }
  // Checked separately because opening a directory as a stream can succeed on some platforms.
  if (std::filesystem::is_directory(status)) return Fail(NewError("read " + path + ": is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(NewError("open " + path + ": " + std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Fail(NewError("read " + path + ": " + std::strerror(errno)));
  return ReadText(content.str());
}

Status Reader::ReadText(std::string_view yaml) {
  Json parsed;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    parsed = FromYaml(root);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("yaml: ") + e.what()));
  }
  // An empty document parses to null and counts as an empty mapping.
  if (parsed.is_null()) parsed = Json::object();
  if (!parsed.is_object()) return Fail(NewError("yaml: the document is not a mapping of keys"));
  file_ = std::move(parsed);
  return {};
}

const Json* Reader::FindInFile(std::string_view key) const {
  const Json* node = &file_;
  for (const auto& part : text::Split(key, ".")) {
    node = Member(*node, part);
    if (!node) return nullptr;
  }
  return node;
}

bool Reader::InFile(std::string_view key) const { return FindInFile(key) != nullptr; }

std::optional<Json> Reader::Get(std::string_view key) const {
  if (IsKnown(key)) {
    const char* env = std::getenv(EnvName(key).c_str());
    if (env && *env) return Json(std::string(env));
  }
  // A null in the file falls through to the default, although InFile reports the key as present.
  if (const Json* v = FindInFile(key); v && !v->is_null()) return *v;
  if (auto it = defaults_.find(text::ToLower(key)); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string Reader::EnvName(std::string_view key) {
  std::string name = text::ToUpper(key);
  for (auto& c : name)
    if (c == '.') c = '_';
  return name;
}

}  // namespace vantri::config
