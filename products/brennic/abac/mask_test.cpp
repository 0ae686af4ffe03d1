#include "products/brennic/abac/mask.h"

#include <gtest/gtest.h>

namespace vantri::brennic::abac {
namespace {

TEST(MaskTest, Values) {
  struct Case {
    const char* field;
    Json value;
    Json want;
  } cases[] = {
      {"Phone ", "13812345678", "138****5678"},
      {"phone", 13812345678LL, 13812345678LL},
      {"phone", " 13812345678", " 13812345678"},
      {"phone", "138123456789", "138123456789"},
      {"id_number", "11010519491231002x", "1101**********002x"},
      {"idcard", "110105194912310", "1101*******2310"},
      {"email", "ab@example.com", "a***@example.com"},
      {"email", "ab@example", "ab@example"},
      {"bank_card", "6222020200112233", "6222********2233"},
      {"passport", "13812345678", "13812345678"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskValue(tc.field, tc.value), tc.want) << tc.field << " " << tc.value;
}

TEST(MaskTest, Maps) {
  const Json attrs{{"Phone ", "13812345678"}, {"email", "ab@x.cn"}, {"name", "Li"}};
  const Json all = MaskMap(attrs, {});
  EXPECT_EQ(all, (Json{{"Phone ", "138****5678"}, {"email", "a***@x.cn"}, {"name", "Li"}}));
  EXPECT_EQ(MaskMap(attrs, {"email"}), (Json{{"Phone ", "13812345678"}, {"email", "a***@x.cn"}, {"name", "Li"}}));
  EXPECT_EQ(MaskMap(attrs, {"passport"}), attrs);
  EXPECT_EQ(attrs["Phone "], "13812345678");  // the input is never changed
  EXPECT_EQ(MaskMap(Json::object(), {}), Json::object());
  EXPECT_TRUE(MaskMap(Json(nullptr), {}).is_null());
}

// In place: the keys as they are, plain or to be trimmed and lower-cased,
// with the default list, a list of its own and the default list by value.
TEST(MaskTest, InPlaceAsMaps) {
  const Json attrs{{"phone", "13812345678"},     {"\u3000EMAIL", "ab@x.cn"}, {"id_card", "110101199001011234"},
                   {"bank_card", "6222020200001234567"}, {"mobile", "1381234567"}, {"tel", 13812345678},
                   {"name", "Li"},                 {"Mail", Json::array({"ab@x.cn"})}};
  const Json want{{"phone", "138****5678"},     {"\u3000EMAIL", "a***@x.cn"}, {"id_card", "1101**********1234"},
                  {"bank_card", "6222***********4567"}, {"mobile", "1381234567"}, {"tel", 13812345678},
                  {"name", "Li"},                {"Mail", Json::array({"ab@x.cn"})}};
  const std::vector<std::string> defaults_copy = DefaultSensitiveFields();
  for (const auto* fields : {&DefaultSensitiveFields(), &defaults_copy}) {
    Json in_place = attrs;
    MaskInPlace(in_place, *fields);
    EXPECT_EQ(json::Write(in_place), json::Write(want));
    EXPECT_EQ(json::Write(MaskMap(attrs, *fields)), json::Write(want));
  }
  Json own = attrs;
  MaskInPlace(own, {" Phone"});
  EXPECT_EQ(own["phone"], "138****5678");
  EXPECT_EQ(own["\u3000EMAIL"], "ab@x.cn");
}

TEST(MaskTest, EdgeHelpers) {
  EXPECT_EQ(maskKeepEdges("abc", 2, 2), "***");
  EXPECT_EQ(maskEmail("@x.cn"), "*****");
  EXPECT_EQ(maskEmail("plain"), "*****");
}

}  // namespace
}  // namespace vantri::brennic::abac
