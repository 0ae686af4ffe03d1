#include "platform/rbac/vocabulary.h"

#include <gtest/gtest.h>

namespace vantri::rbac {
namespace {

TEST(VocabularyTest, OnlyTheProgramsOwnTextsAreGrantableWithoutAnAdministrator) {
  const Vocabulary own = {"pipeline:read", "pipeline:write", "role:write"};
  for (const char* p : {"pipeline:read", "pipeline:write", "role:write"})
    EXPECT_TRUE(GrantableWithoutAdministrator(p, own)) << p;
  struct {
    const char* permission;
    bool wildcard;
  } refused[] = {
      {"*", true},
      {"*:*", true},
      {"pipeline:*", true},
      {"*:read", true},
      {"pipe*", true},
      {"ontology:*", true},
      {"action:*", true},
      {"\uFF0A", true},                    // full-width asterisk
      {"pipeline:\uFF0A", true},
      {"\u3000*\u3000", true},             // ideographic spaces around it
      {"\uFE61:read", true},               // small asterisk
      {"\u2003pipeline:*\u00A0", true},
      {"ontology:customer:read", false},   // another program's permission
      {"tool:query_data:execute", false},
      {"Pipeline:Read", false},            // a variant spelling is not the text
      {"pipeline:read ", false},
      {"\uFF50ipeline:read", false},       // full-width letter
      {"", false},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(GrantableWithoutAdministrator(r.permission, own)) << r.permission;
    EXPECT_EQ(HoldsWildcard(r.permission), r.wildcard) << r.permission;
  }
  EXPECT_TRUE(AllGrantableWithoutAdministrator({"pipeline:read", "role:write"}, own));
  EXPECT_FALSE(AllGrantableWithoutAdministrator({"pipeline:read", "*"}, own));
  EXPECT_TRUE(AllGrantableWithoutAdministrator({}, own));
}

}  // namespace
}  // namespace vantri::rbac
