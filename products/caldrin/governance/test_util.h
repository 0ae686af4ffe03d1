// Shared by the governance tests: a fresh database of each dialect with the
// governance and ontology tables, object types made by name, and failures
// as "CODE status detail".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/governance/governance.h"
#include "products/caldrin/ontology/model.h"
#include "testing/testdb.h"

namespace vantri::caldrin::governance::testing_util {

// "CODE status detail", or "ok".
template <class R>
std::string Outcome(const R& r) {
  if (r) return "ok";
  auto q = ierr::AsQuendel(r.error());
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : "plain " + ErrorText(r.error());
}

class OntologyDBTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(ontology::AutoMigrate(ctx, db));
  }
  // A new object type with properties of those names; their ids in props.
  uint64_t Type(const std::string& name, const std::vector<std::string>& names, const std::string& display = "") {
    ontology::OntologyObjectType t{.Name = name, .RID = "ri." + name};
    EXPECT_TRUE(db::Insert(ctx, db, t));
    for (const auto& n : names) {
      ontology::OntologyProperty p{.ObjectTypeID = t.ID, .Name = n, .DisplayName = display, .DataType = "number"};
      EXPECT_TRUE(db::Insert(ctx, db, p));
      props[name + "." + n] = p.ID;
    }
    return t.ID;
  }

  std::map<std::string, uint64_t> props;
};

}  // namespace vantri::caldrin::governance::testing_util
