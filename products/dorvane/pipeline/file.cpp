#include "products/dorvane/pipeline/file.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

#include <fmt/format.h>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::dorvane::pipeline {

namespace {

// A value that does not fit its key.
struct decodeError {
  std::string message;
};

std::string at(const YAML::Node& n) {
  const auto m = n.Mark();
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "mapping";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Scalar: return "scalar";
    default: return "null";
  }
}

[[noreturn]] void mismatch(const YAML::Node& n, std::string_view key, std::string_view want) {
  throw decodeError{fmt::format("{}cannot decode {} {} into {} of {}", at(n), kindName(n),
                                n.IsScalar() ? text::Quote(n.Scalar()) : std::string(), want, key)};
}

void readText(const YAML::Node& n, std::string_view key, std::string& out) {
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) mismatch(n, key, "text");
  out = n.Scalar();
}

void readUint(const YAML::Node& n, std::string_view key, uint64_t& out) {
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) mismatch(n, key, "unsigned integer");
  std::string_view s = n.Scalar();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) mismatch(n, key, "unsigned integer");
  out = v;
}

// Calls each(element) for a sequence; null is an empty list.
template <class F>
void readList(const YAML::Node& n, std::string_view key, F each) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) mismatch(n, key, "list");
  for (const auto& e : n) each(e);
}

// Calls each(key, value) for the text keys of a mapping; null is empty.
template <class F>
void readMap(const YAML::Node& n, std::string_view key, F each) {
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) mismatch(n, key, "mapping");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    each(kv.first.Scalar(), kv.second);
  }
}

StepDef decodeStep(const YAML::Node& n) {
  StepDef s;
  readMap(n, "step", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") readText(v, k, s.Name);
    else if (k == "type") readText(v, k, s.Type);
    else if (k == "command") readText(v, k, s.Command);
    else if (k == "sync_target_id") readUint(v, k, s.SyncTargetID);
    else if (k == "image") readText(v, k, s.Image);
    else if (k == "artifacts")
      readMap(v, k, [&](const std::string& ak, const YAML::Node& av) {
        if (ak == "paths")
          readList(av, ak, [&](const YAML::Node& p) { readText(p, ak, s.Artifacts.Paths.emplace_back()); });
      });
  });
  return s;
}

StageDef decodeStage(const YAML::Node& n) {
  StageDef st;
  readMap(n, "stage", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") readText(v, k, st.Name);
    else if (k == "steps") readList(v, k, [&](const YAML::Node& e) { st.Steps.push_back(decodeStep(e)); });
  });
  return st;
}

ierr::QErr invalid(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

}  // namespace

Result<PipelineFile> ParsePipelineFile(std::string_view bytes) {
  PipelineFile f;
  try {
    const YAML::Node root = YAML::Load(std::string(bytes));
    readMap(root, "pipeline file", [&](const std::string& k, const YAML::Node& v) {
      if (k == "version") readText(v, k, f.Version);
      else if (k == "name") readText(v, k, f.Name);
      else if (k == "stages") readList(v, k, [&](const YAML::Node& e) { f.Stages.push_back(decodeStage(e)); });
    });
  } catch (const YAML::Exception& e) {
    return Fail(invalid(std::string("解析 .meravoy.yml 失败: ") + e.what()));
  } catch (const decodeError& e) {
    return Fail(invalid("解析 .meravoy.yml 失败: " + e.message));
  }
  if (f.Stages.empty()) return Fail(invalid(".meravoy.yml 缺少 stages 定义"));
  for (size_t i = 0; i < f.Stages.size(); ++i) {
    auto& stage = f.Stages[i];
    if (stage.Name.empty()) return Fail(invalid(fmt::format("stages[{}] 缺少 name", i)));
    const std::string sq = text::Quote(stage.Name);
    if (stage.Steps.empty()) return Fail(invalid(fmt::format("stage {} 缺少 steps", sq)));
    for (size_t j = 0; j < stage.Steps.size(); ++j) {
      auto& step = stage.Steps[j];
      if (step.Name.empty()) return Fail(invalid(fmt::format("stage {} steps[{}] 缺少 name", sq, j)));
      if (step.Type.empty()) step.Type = kStepShell;
      if (step.Type != kStepShell && step.Type != kStepDeploy)
        return Fail(invalid(fmt::format("stage {} step {} 类型 {} 不支持", sq, text::Quote(step.Name),
                                        text::Quote(step.Type))));
    }
  }
  return f;
}

}  // namespace vantri::dorvane::pipeline
