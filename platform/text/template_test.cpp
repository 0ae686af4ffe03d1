#include "platform/text/template.h"

#include <gtest/gtest.h>

namespace vantri::tmpl {
namespace {

TEST(Template, Placeholder) { EXPECT_TRUE(Template::Parse("t", "x").has_value()); }

}  // namespace
}  // namespace vantri::tmpl
