#include "products/caldrin/fusion/survivorship.h"

#include <gtest/gtest.h>

namespace vantri::caldrin::fusion {
namespace {

RuleConfig scoring(std::vector<std::string> names) {
  RuleConfig cfg;
  for (auto& n : names) cfg.fields.push_back({.name = n, .weight = 1, .comparator = "exact"});
  cfg.source_field = "src";
  return cfg;
}

std::vector<const member*> all(const std::vector<member>& ms) {
  std::vector<const member*> out;
  for (const auto& m : ms) out.push_back(&m);
  return out;
}

TEST(SelectWinner, MoreFilledPropertiesThenRankThenKey) {
  RuleConfig cfg = scoring({"name"});
  cfg.source_ranks = {{"crm", 1}, {"erp", 100}};
  struct Case {
    std::vector<std::vector<Json>> rows;
    std::string winner;
  } cases[] = {
      // Five filled properties beat four, whatever the ranks.
      {{{"b", "n", "crm", "x", nullptr}, {"a", "n", "web", "x", "y"}}, "a"},
      // Blanks do not count for the winner.
      {{{"b", "n", "web", "x", "  "}, {"a", "n", "web", "x", nullptr}}, "a"},
      // Equal counts: rank 1 beats an unlisted source.
      {{{"a", "n", "web", "x", "y"}, {"b", "n", "crm", "x", "y"}}, "b"},
      // Equal ranks: the smaller key.
      {{{"b", "n", "erp", "x", "y"}, {"a", "n", "web", "x", "y"}}, "a"},
  };
  for (const auto& tc : cases) {
    auto ms = buildMembers({"id", "name", "src", "p", "q"}, tc.rows, cfg, "id");
    EXPECT_EQ(selectWinner(all(ms), cfg, {}).first->pk, tc.winner);
  }
}

TEST(SelectWinner, FieldPriorityWinnerAndFallbacks) {
  RuleConfig cfg = scoring({"email", "phone", "fax"});
  auto ms = buildMembers({"id", "src", "email", "phone", "fax", "extra"},
                         {{"1", "web", "w@x", nullptr, nullptr, "e"},
                          {"2", " CRM ", "", nullptr, nullptr, nullptr},
                          {"3", "crm", "c@x", "555", nullptr, nullptr}},
                         cfg, "id");
  SurvivorshipConfig surv;
  surv.field_priority = {{"email", "crm"}};
  auto [winner, values] = selectWinner(all(ms), cfg, surv);
  EXPECT_EQ(winner->pk, "1");
  EXPECT_EQ(values.at("email"), "c@x");  // first crm member with an email
  EXPECT_EQ(values.at("phone"), "555");  // winner has none: first in winner order
  EXPECT_TRUE(values.at("fax").is_null());
  EXPECT_FALSE(values.contains("extra"));

  surv.field_priority = {{"email", "CRM"}};  // never matches a normalised source
  EXPECT_EQ(selectWinner(all(ms), cfg, surv).second.at("email"), "w@x");
}

}  // namespace
}  // namespace vantri::caldrin::fusion
