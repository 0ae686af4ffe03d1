#include "platform/auth/sql_lexer.h"

#include <gtest/gtest.h>

namespace vantri::auth {
namespace {

TEST(GuardView, KeepsPositions) {
  EXPECT_EQ(sqlGuardView("SELECT 'a;b', \"c\" FROM t"), "SELECT      ,     FROM t");
  // A byte counts as code in the guard's view when any rules read it so.
  EXPECT_EQ(sqlGuardView("SELECT 'a\\' OR 1=1 '"), "SELECT      OR 1=1 '");
}

}  // namespace
}  // namespace vantri::auth
