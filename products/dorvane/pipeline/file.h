// The pipeline file of a repository: stages of steps, read afresh for
// every run.
//
//   VT_TRY(auto file, pipeline::ParsePipelineFile(bytes));   // 422 on a bad file
//   for (const auto& stage : file.Stages) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::dorvane::pipeline {

inline constexpr const char* kStepShell = "shell";
inline constexpr const char* kStepDeploy = "meravoy_deploy";

struct ArtifactSpec {
  // Relative to the run's artifact folder.
  std::vector<std::string> Paths{};
};

struct StepDef {
  std::string Name{};
  // "shell" or "meravoy_deploy"; never empty after a parse.
  std::string Type{};
  std::string Command{};
  uint64_t SyncTargetID = 0;
  std::string Image{};
  ArtifactSpec Artifacts{};
  // Set when the step runs, never read from the file: the artifact files of
  // earlier runs its command names, which it may read.
  std::vector<std::string> ReadablePaths{};
};

struct StageDef {
  std::string Name{};
  std::vector<StepDef> Steps{};
};

struct PipelineFile {
  std::string Version{};
  std::string Name{};
  std::vector<StageDef> Stages{};
};

// Decodes one YAML document and checks its shape; the first fault is a
// VALIDATION_ERROR (422) naming it. Unknown keys are ignored; commands,
// deploy targets and artifact paths are checked only when a step runs.
Result<PipelineFile> ParsePipelineFile(std::string_view bytes);

}  // namespace vantri::dorvane::pipeline
