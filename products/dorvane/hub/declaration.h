// The declaration of a desired state, as GitOps and operators write it in
// YAML or JSON.
//
//   VT_TRY(auto d, hub::ParseDeclaration(yaml_text));   // DESIRED_STATE_INVALID on bad text
//   VT_CHECK(d.Validate());
//   VT_TRY(auto text, hub::MarshalDeclarationYAML(d));  // parses back to d
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::hub {

// A YAML declaration holds at most this many nodes, aliases counted at each
// use, nested at most this deep.
inline constexpr size_t kMaxDeclarationNodes = 100000;
inline constexpr int kMaxDeclarationDepth = 64;

struct ComponentDeclaration {
  std::string Name{};
  std::string Kind{};
  std::string Version{};
  JSON Source{};
  std::vector<std::string> DependsOn{};
  JSON Probes{};
  bool operator==(const ComponentDeclaration&) const = default;
};

// Keys "api_version", "name", "app", "version", "bundle_version", "digest",
// "signer_id", "signature", "target", "channel", "components", "policy";
// a component's "name", "kind", "version", "source", "depends_on", "probes".
struct DesiredStateDeclaration {
  std::string APIVersion{};
  std::string Name{};
  std::string App{};
  std::string Version{};
  int64_t BundleVersion = 0;
  std::string Digest{};
  std::string SignerID{};
  std::string Signature{};
  JSON Target{};
  std::string Channel{};
  std::vector<ComponentDeclaration> Components{};
  JSON Policy{};

  // app and version present, at least one component, every component
  // named, names unique, dependencies without a cycle; name is not checked.
  // A failure is DESIRED_STATE_INVALID (400).
  Status Validate() const;
  bool operator==(const DesiredStateDeclaration&) const = default;
};

// The declaration as JSON, empty members left out.
Json ToJson(const DesiredStateDeclaration& d);
Result<DesiredStateDeclaration> DeclarationFromJson(const Json& j);

// YAML (JSON is YAML too), read within the node and depth bounds above;
// any failure is DESIRED_STATE_INVALID "解析期望状态 YAML 失败: <reason>".
Result<DesiredStateDeclaration> ParseDeclaration(std::string_view text);
// One YAML (or JSON) document as JSON, read within the node and depth
// bounds above: scalars by YAML's core schema, quoted ones stay texts; an
// empty document is null. A failure carries the reader's reason.
Result<Json> YAMLDocumentJson(std::string_view text);

// Block YAML of the declaration; every text is quoted.
std::string DeclarationYAML(const DesiredStateDeclaration& d);

}  // namespace vantri::dorvane::hub
