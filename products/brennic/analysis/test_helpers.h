// Shared by the analysis tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <vector>

#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::analysis {

// The result failed with exactly this QuendelError (itself, not wrapped)
// and no cause.
template <class R>
::testing::AssertionResult Coded(const R& r, std::string_view code, int status, std::string_view detail) {
  // A success holds no error to examine, so it is ruled out before error() is read.
  if (r) return ::testing::AssertionFailure() << "succeeded";
  // The cast looks at the outermost error alone; a QuendelError inside a wrapper gives null here
  // and fails the check.
  auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(r.error());
  if (!q) return ::testing::AssertionFailure() << "not a QuendelError: " << ErrorText(r.error());
  if (q->Code != code || q->Status != status || q->Detail != detail)
    return ::testing::AssertionFailure() << q->Code << " " << q->Status << " " << q->Detail;
  if (q->Cause) return ::testing::AssertionFailure() << "has a cause: " << ErrorText(q->Cause);
  return ::testing::AssertionSuccess();
}

// Comparing written text makes key order and number form part of the expectation.
inline std::string JsonText(const Json& j) { return json::Write(j); }

// Keeps the order of the input, so comparing the result with a literal list also checks sorting.
inline std::vector<std::string> Ids(const std::vector<graph::GraphNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

// The counterpart of Ids for edges, likewise neither sorted nor deduplicated.
inline std::vector<std::string> EdgeIds(const std::vector<graph::GraphEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.ID);
  return out;
}

}  // namespace vantri::brennic::analysis
