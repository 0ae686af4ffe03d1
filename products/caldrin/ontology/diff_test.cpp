/*
 * Checks the diff and the replay of changes on small in-memory property lists, with no service
 * behind them. Diff cases wrap the lists in snapshots of one type and compare short texts of kind,
 * op and name. Merge cases feed hand-written change items to applyNamedListChanges and compare
 * names with data types.
 */
#include "products/caldrin/ontology/diff.h"

#include <gtest/gtest.h>

namespace vantri::caldrin::ontology {
namespace {

OntologyProperty P(const char* name, const char* type = "text", uint64_t id = 0) {
  OntologyProperty p;
  p.ID = id;
  p.Name = name;
  p.DataType = type;
  return p;
}

std::vector<std::string> Ops(const std::vector<ChangeItem>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.kind + " " + c.op + " " + c.api_name);
  return out;
}

ObjectSnapshot Snap(std::vector<OntologyProperty> props) {
  ObjectSnapshot s;
  s.object_type = OntologyObjectType{};
  s.object_type->Name = "order";
  s.properties = std::move(props);
  return s;
}

// Swapping a and b gives no change, since both names exist on either side. The unnamed property is
// left out of the lists, so b is an add and not a rename of it.
TEST(ChangeDiff, Table) {
  struct Case {
    std::vector<OntologyProperty> base, next;
    std::vector<std::string> want;
  } cases[] = {
      {{P("a"), P("amount"), P("c")}, {P("a"), P("total"), P("c")}, {"property modify total"}},
      {{P("a"), P("amount"), P("c")}, {P("a"), P("c"), P("total")}, {"property delete amount", "property add total"}},
      {{P("a"), P("b")}, {P("b"), P("a")}, {}},
      {{P("a", "text", 1)}, {P("a", "text", 99)}, {}},
      {{P("a"), P("")}, {P("a"), P("b", "number")}, {"property add b"}},
      {{P("a")}, {P("a", "number")}, {"property modify a"}},
  };
  for (const auto& c : cases) {
    auto b = Snap(c.base), n = Snap(c.next);
    EXPECT_EQ(Ops(computeChangeDiff(&b, &n)), c.want);
  }
  auto n = Snap({P("a")});
  EXPECT_TRUE(computeChangeDiff(nullptr, &n).empty());
}

TEST(ChangeDiff, KeyOrderAndBookkeepingIgnored) {
  auto b = Snap({P("a")}), n = Snap({P("a")});
  // The two texts differ in key order alone, so they compare equal only if the constraints reach
  // the sorted writer as JSON and not as raw text.
  b.properties[0].Constraints = R"({"unit":"CNY","enum":["x"]})";
  n.properties[0].Constraints = R"({"enum":["x"],"unit":"CNY"})";
  n.object_type->ID = 5;
  n.object_type->RID = "object-type:order";
  n.object_type->Version = 9;
  n.properties[0].ObjectTypeID = 5;
  EXPECT_TRUE(computeChangeDiff(&b, &n).empty());
  // A snapshot against itself gives an empty list, which encodes as null and not as [].
  auto m = computeChangeDiff(&b, &b);
  EXPECT_EQ(EncodeChangeDiff(ChangeDiff{.changes = m}), R"({"schema_version":"1.0","changes":null})");
}

// With two properties named a, a modify or delete touches the first and leaves the date one. An
// add whose element the draft lacks is ignored.
TEST(ListMerge, Table) {
  auto b2 = P("b", "number");
  auto x = P("x");
  // The old form of b lets the replay find it by content after its rename to x: b is erased and x
  // appended, giving a, c, x.
  std::string norm_b = normalizeForDiff(P("b"));
  struct Case {
    std::vector<OntologyProperty> latest, draft;
    std::vector<ChangeItem> changes;
    std::vector<std::string> want;  // name:type
  } cases[] = {
      {{P("a"), P("b"), P("c")}, {P("a"), b2, P("c")}, {{"property", "modify", "b", "", ""}}, {"a:text", "b:number", "c:text"}},
      {{P("a"), P("b"), P("c")}, {P("a"), x, P("c")}, {{"property", "modify", "x", norm_b, ""}}, {"a:text", "c:text", "x:text"}},
      {{P("a")}, {P("a")}, {{"property", "add", "d", "", ""}}, {"a:text"}},
      {{P("a")}, {P("a", "number")}, {{"property", "add", "a", "", ""}}, {"a:number"}},
      {{P("a")}, {}, {{"property", "delete", "z", "", ""}}, {"a:text"}},
      {{P("a"), P("a", "date")}, {P("a", "number")}, {{"property", "modify", "a", "", ""}}, {"a:number", "a:date"}},
      {{P("a"), P("a", "date")}, {}, {{"property", "delete", "a", "", ""}}, {"a:date"}},
      {{P("a")}, {P("q")}, {{"property", "modify", "q", normalizeForDiff(P("nomatch")), ""}}, {"a:text", "q:text"}},
  };
  for (const auto& c : cases) {
    auto got = applyNamedListChanges(c.latest, c.draft, c.changes);
    std::vector<std::string> names;
    for (const auto& p : got) names.push_back(p.Name + ":" + p.DataType);
    EXPECT_EQ(names, c.want);
  }
}

}  // namespace
}  // namespace vantri::caldrin::ontology
