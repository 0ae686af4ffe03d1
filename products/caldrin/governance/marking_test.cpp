// Markings on every dialect: names, bindings with their ontology checks,
// grants with their listings, the delete that takes bindings and grants
// with it, the unique indexes, and the column check of the object query.
#include "products/caldrin/governance/marking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"
#include "products/caldrin/governance/test_util.h"
#include "testing/must.h"

namespace vantri::caldrin::governance {
namespace {

using namespace testing_util;
using vantri::testing::Must;

class MarkingTest : public OntologyDBTest {
 protected:
  void SetUp() override {
    OntologyDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::User>(ctx, db));
    svc = NewMarkingService(db);
    customer = Type("customer", {"name", "credit_score", "region"});
    supplier = Type("supplier", {"name", "credit_score"});
    order = Type("order", {"amount", "region"});
    for (const char* id : {"u-ann", "u-bob"}) {
      model::User u{.ID = id, .Username = std::string(id).substr(2), .HashedPassword = "x"};
      ASSERT_TRUE(db::Insert(ctx, db, u));
    }
  }

  std::string Marking(const std::string& name) { return Must(svc->CreateMarking(ctx, {.Name = name})); }
  std::vector<std::string> Hidden(const std::string& user, uint64_t type) {
    return Must(svc->ColumnsHiddenByMarking(ctx, user, type));
  }
  int64_t Rows(const std::string& table) {
    return Must(db::ToInt(Must(db.QueryRow(ctx, "SELECT COUNT(*) FROM " + table))[0]));
  }

  std::shared_ptr<markingService> svc;
  uint64_t customer = 0, supplier = 0, order = 0;
};

TEST_P(MarkingTest, NamesAreTrimmedAndUnique) {
  auto id = Must(svc->CreateMarking(ctx, {.Name = "  PII  ", .Category = " privacy ", .Description = " as is "}));
  auto m = Must(svc->GetMarking(ctx, id));
  EXPECT_EQ(m.Name, "PII");
  EXPECT_EQ(m.Category, "privacy");
  EXPECT_EQ(m.Description, " as is ");
  EXPECT_EQ(m.ID.size(), 36u);
  const std::string other = Marking("finance");

  EXPECT_EQ(Outcome(svc->CreateMarking(ctx, {.Name = "PII"})), "DUPLICATE_ENTRY 409 打标 \"PII\" 已存在");
  EXPECT_EQ(Outcome(svc->CreateMarking(ctx, {.Name = " \t"})), "VALIDATION_ERROR 422 打标名称 name 必填");
  EXPECT_EQ(Outcome(svc->UpdateMarking(ctx, other, {.Name = " PII "})), "DUPLICATE_ENTRY 409 打标 \"PII\" 已存在");
  EXPECT_EQ(Outcome(svc->UpdateMarking(ctx, "nope", {.Name = "x"})), "NOT_FOUND 404 打标 \"nope\" 不存在");
  EXPECT_EQ(Outcome(svc->UpdateMarking(ctx, id, {.Name = ""})), "VALIDATION_ERROR 422 打标名称 name 必填");
  // Its own name again; every field is replaced, the creation time kept.
  ASSERT_EQ(Outcome(svc->UpdateMarking(ctx, id, {.Name = "PII"})), "ok");
  auto updated = Must(svc->GetMarking(ctx, id));
  EXPECT_EQ(updated.Category, "");
  EXPECT_EQ(updated.Description, "");
  EXPECT_EQ(updated.CreatedAt, m.CreatedAt);

  // The unique index stops a twin that a count did not see.
  vantri::caldrin::governance::Marking twin{.ID = "twin", .Name = "finance"};
  auto st = db::Insert(ctx, db, twin);
  ASSERT_FALSE(st);
  EXPECT_TRUE(repository::IsDuplicateKey(st.error())) << ErrorText(st.error());
}

TEST_P(MarkingTest, BindingsCheckTheirTargets) {
  const std::string pii = Marking("PII"), fin = Marking("finance");
  struct Case {
    std::string marking, kind, target, outcome;
  } cases[] = {
      {pii, "Property", "", "VALIDATION_ERROR 422 不支持的目标类型 \"Property\"（object_type/property/dataset/metric）"},
      {pii, " property ", "  ", "VALIDATION_ERROR 422 target_id 必填"},
      {pii, "property", "salary", "NOT_FOUND 404 属性 \"salary\" 不存在"},
      {pii, "object_type", "invoice", "NOT_FOUND 404 对象类型 \"invoice\" 不存在"},
      {"missing", "property", "name", "NOT_FOUND 404 打标 \"missing\" 不存在"},
      {pii, " property ", " credit_score ", "ok"},
      {pii, "property", "credit_score", "DUPLICATE_ENTRY 409 该目标已绑定此打标"},
      {fin, "property", "credit_score", "ok"},
      {pii, "object_type", "order", "ok"},
      {pii, "dataset", "anything at all", "ok"},
      {fin, "metric", "gmv", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(svc->BindMarking(ctx, c.marking, c.kind, c.target)), c.outcome) << c.kind << " " << c.target;

  auto all = Must(svc->ListBindingsByTarget(ctx, "", ""));
  std::vector<std::string> seen;
  for (const auto& b : all) seen.push_back(b.TargetType + ":" + b.TargetID + (b.MarkingID == pii ? ":pii" : ":fin"));
  // target_type, target_id, then marking_id ascending.
  std::vector<std::string> want = {"dataset:anything at all:pii", "metric:gmv:fin", "object_type:order:pii"};
  std::vector<std::string> score = {"property:credit_score:pii", "property:credit_score:fin"};
  if (fin < pii) std::swap(score[0], score[1]);
  want.insert(want.end(), score.begin(), score.end());
  EXPECT_EQ(seen, want);
  EXPECT_EQ(Must(svc->ListBindingsByTarget(ctx, "property", "")).size(), 2u);
  EXPECT_EQ(Must(svc->ListBindingsByTarget(ctx, "", "gmv")).size(), 1u);
  auto of_pii = Must(svc->ListBindingsByMarking(ctx, pii));
  ASSERT_EQ(of_pii.size(), 3u);
  EXPECT_EQ(of_pii[0].TargetType, "dataset");
  EXPECT_EQ(Outcome(svc->ListBindingsByMarking(ctx, "missing")), "NOT_FOUND 404 打标 \"missing\" 不存在");

  ASSERT_EQ(Outcome(svc->UnbindMarking(ctx, of_pii[0].ID)), "ok");
  EXPECT_EQ(Outcome(svc->UnbindMarking(ctx, of_pii[0].ID)),
            "NOT_FOUND 404 打标绑定 \"" + of_pii[0].ID + "\" 不存在");
}

TEST_P(MarkingTest, GrantsAreListedWithTheirNames) {
  const std::string pii = Marking("PII"), fin = Marking("finance");
  EXPECT_EQ(Outcome(svc->GrantMarking(ctx, "  ", "missing")), "VALIDATION_ERROR 422 user_id 必填");
  EXPECT_EQ(Outcome(svc->GrantMarking(ctx, "u-ann", "missing")), "NOT_FOUND 404 打标 \"missing\" 不存在");
  EXPECT_EQ(Outcome(svc->GrantMarking(ctx, "u-nobody", pii)), "NOT_FOUND 404 用户 \"u-nobody\" 不存在");
  const std::string g1 = Must(svc->GrantMarking(ctx, " u-bob ", pii));
  EXPECT_EQ(Outcome(svc->GrantMarking(ctx, "u-bob", pii)), "DUPLICATE_ENTRY 409 该用户已持有此打标");
  Must(svc->GrantMarking(ctx, "u-ann", fin));
  Must(svc->GrantMarking(ctx, "u-ann", pii));

  auto all = Must(svc->ListAllUserMarkings(ctx));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].UserID, "u-ann");
  EXPECT_EQ(all[0].Username, "ann");
  EXPECT_EQ(all[0].MarkingName, "finance");
  EXPECT_EQ(all[2].UserID, "u-bob");
  EXPECT_EQ(Must(svc->ListUsersByMarking(ctx, pii)).size(), 2u);
  EXPECT_EQ(Outcome(svc->ListUsersByMarking(ctx, "missing")), "NOT_FOUND 404 打标 \"missing\" 不存在");
  EXPECT_TRUE(Must(svc->ListMarkingsByUser(ctx, "u-nobody")).empty());

  // A deleted user's grant stays, listed without the name.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM users WHERE id = ?", {std::string("u-bob")}));
  auto bob = Must(svc->ListMarkingsByUser(ctx, "u-bob"));
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].Username, "");
  EXPECT_EQ(bob[0].MarkingName, "PII");
  EXPECT_FALSE(ToJson(bob[0]).contains("username"));

  EXPECT_TRUE(Must(svc->UserHasMarking(ctx, "u-bob", pii)));
  EXPECT_FALSE(Must(svc->UserHasMarking(ctx, "u-bob", fin)));
  EXPECT_FALSE(Must(svc->UserHasMarking(ctx, "u-bob", "")));
  ASSERT_EQ(Outcome(svc->RevokeMarking(ctx, g1)), "ok");
  EXPECT_EQ(Outcome(svc->RevokeMarking(ctx, g1)), "NOT_FOUND 404 用户打标授权 \"" + g1 + "\" 不存在");

  UserMarking twin{.ID = "twin", .UserID = "u-ann", .MarkingID = fin};
  auto st = db::Insert(ctx, db, twin);
  ASSERT_FALSE(st);
  EXPECT_TRUE(repository::IsDuplicateKey(st.error())) << ErrorText(st.error());
}

TEST_P(MarkingTest, DeletingAMarkingTakesItsBindingsAndGrants) {
  const std::string pii = Marking("PII"), fin = Marking("finance");
  Must(svc->BindMarking(ctx, pii, "property", "credit_score"));
  Must(svc->BindMarking(ctx, fin, "property", "credit_score"));
  Must(svc->GrantMarking(ctx, "u-ann", pii));
  Must(svc->GrantMarking(ctx, "u-ann", fin));
  ASSERT_EQ(Outcome(svc->DeleteMarking(ctx, pii)), "ok");
  EXPECT_EQ(Outcome(svc->DeleteMarking(ctx, pii)), "NOT_FOUND 404 打标 \"" + pii + "\" 不存在");
  EXPECT_EQ(Rows("cg_markings"), 1);
  EXPECT_EQ(Rows("cg_marking_bindings"), 1);
  EXPECT_EQ(Rows("cus_user_markings"), 1);
  auto left = Must(svc->ListAllUserMarkings(ctx));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].MarkingID, fin);
}

TEST_P(MarkingTest, PropertiesBoundToAMarkingTheUserLacksAreHidden) {
  const std::string pii = Marking("PII"), fin = Marking("finance");
  Must(svc->BindMarking(ctx, pii, "property", "credit_score"));
  Must(svc->BindMarking(ctx, pii, "property", "region"));
  Must(svc->BindMarking(ctx, pii, "object_type", "customer"));  // read by no check
  using Names = std::vector<std::string>;
  // Held by nobody: hidden for every user in every type that has the name.
  EXPECT_EQ(Hidden("u-ann", customer), (Names{"credit_score", "region"}));
  EXPECT_EQ(Hidden("u-ann", supplier), (Names{"credit_score"}));
  EXPECT_EQ(Hidden("u-ann", order), (Names{"region"}));
  EXPECT_EQ(Hidden("someone-unknown", supplier), (Names{"credit_score"}));
  Must(svc->GrantMarking(ctx, "u-ann", pii));
  EXPECT_EQ(Hidden("u-ann", customer), Names{});
  EXPECT_EQ(Hidden("u-bob", customer), (Names{"credit_score", "region"}));
  // A second marking on the same name: holding one of them is not enough.
  Must(svc->BindMarking(ctx, fin, "property", "credit_score"));
  EXPECT_EQ(Hidden("u-ann", customer), (Names{"credit_score"}));
  Must(svc->GrantMarking(ctx, "u-ann", fin));
  EXPECT_EQ(Hidden("u-ann", customer), Names{});
}

// A marking hides the column it was bound over, whatever property maps it
// later: a rename, a second property over the column, another type over
// the same table. The same column of another table stays readable.
TEST_P(MarkingTest, AMarkingFollowsTheColumnItWasBoundOver) {
  auto typeOver = [&](const std::string& name, uint64_t source, const std::string& table,
                      const std::vector<std::pair<std::string, std::string>>& columns) {
    ontology::OntologyObjectType t{.Name = name, .RID = "ri." + name, .DataSourceID = source, .BaseTable = table};
    EXPECT_TRUE(db::Insert(ctx, db, t));
    for (const auto& [prop, column] : columns) {
      ontology::OntologyProperty p{.ObjectTypeID = t.ID, .Name = prop, .DataType = "number", .MappedColumn = column};
      EXPECT_TRUE(db::Insert(ctx, db, p));
      props[name + "." + prop] = p.ID;
    }
    return t.ID;
  };
  const uint64_t account = typeOver("account", 7, "crm.Accounts", {{"id", ""}, {"score", "Credit_Rating"}});
  const uint64_t other = typeOver("other_account", 8, "accounts", {{"id", ""}, {"rating", "credit_rating"}});
  const std::string pii = Marking("PII");
  const std::string binding = Must(svc->BindMarking(ctx, pii, "property", "score"));
  using Names = std::vector<std::string>;
  EXPECT_EQ(Hidden("u-ann", account), Names{"score"});
  // Renamed, and a copy over the same column: both hidden.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE ontology_properties SET name = 'renamed' WHERE id = ?",
                      {static_cast<int64_t>(props["account.score"])}));
  ontology::OntologyProperty copy{.ObjectTypeID = account, .Name = "score_copy", .DataType = "number",
                                  .MappedColumn = "CREDIT_RATING"};
  ASSERT_TRUE(db::Insert(ctx, db, copy));
  EXPECT_EQ(Hidden("u-ann", account), (Names{"renamed", "score_copy"}));
  // Another type over the same table, named with another schema.
  const uint64_t twin = typeOver("twin", 7, "accounts", {{"r", "credit_rating"}, {"id", ""}});
  EXPECT_EQ(Hidden("u-ann", twin), Names{"r"});
  // The same column of a table of another data source is not the one bound.
  EXPECT_EQ(Hidden("u-ann", other), Names{});
  Must(svc->GrantMarking(ctx, "u-ann", pii));
  EXPECT_EQ(Hidden("u-ann", account), Names{});
  EXPECT_EQ(Hidden("u-bob", account), (Names{"renamed", "score_copy"}));
  // Unbound: the column is free again, and its record gone.
  ASSERT_TRUE(svc->UnbindMarking(ctx, binding));
  EXPECT_EQ(Hidden("u-bob", account), Names{});
  EXPECT_EQ(Rows("cg_marking_columns"), 0);
}

// Bindings made before columns were recorded get theirs at the next
// migration, before any rename.
TEST_P(MarkingTest, OlderBindingsGetTheirColumnsAtMigration) {
  const std::string pii = Marking("PII");
  MarkingBinding old{.ID = "old-binding", .MarkingID = pii, .TargetType = "property", .TargetID = "credit_score"};
  ASSERT_TRUE(db::Insert(ctx, db, old));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  EXPECT_EQ(Rows("cg_marking_columns"), 1);  // customer and supplier share the table and column
  ASSERT_TRUE(db.Exec(ctx, "UPDATE ontology_properties SET name = 'score', mapped_column = 'credit_score' WHERE id = ?",
                      {static_cast<int64_t>(props["customer.credit_score"])}));
  EXPECT_EQ(Hidden("u-ann", customer), std::vector<std::string>{"score"});
}

// A binding made while a merge renames its property either fails as a
// missing property or records the column: never a binding that hides
// nothing while the column is read under the new name.
TEST_P(MarkingTest, ABindingRacingARenameRecordsItsColumnOrFails) {
  const std::string pii = Marking("PII");
  const int64_t amount = static_cast<int64_t>(props["order.amount"]);
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    bool renamed = false;
    while (!done.load()) {
      (void)db.Exec(ctx, "UPDATE ontology_properties SET name = ?, mapped_column = 'amount' WHERE id = ?",
                    {std::string(renamed ? "amount" : "amount_x"), amount});
      renamed = !renamed;
      // Lets the binder in between renames: SQLite takes one writer at a time.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int bound = 0;
  for (int i = 0; i < 3000 && bound < 30; ++i) {
    auto b = svc->BindMarking(ctx, pii, "property", "amount");
    if (!b) continue;
    ++bound;
    auto n = db::ToInt(Must(db.QueryRow(ctx, "SELECT COUNT(*) FROM cg_marking_columns WHERE binding_id = ?", {*b}))[0]);
    EXPECT_EQ(n.value_or(-1), 1) << "try " << i;
    ASSERT_TRUE(svc->UnbindMarking(ctx, *b));
  }
  done = true;
  renamer.join();
  EXPECT_GT(bound, 0);
}

TEST_P(MarkingTest, NoUserOrNoTypeAsksNothing) {
  // A handle that was never opened fails any statement.
  markingService closed{db::Database{}};
  EXPECT_EQ(Must(closed.ColumnsHiddenByMarking(ctx, "", customer)), std::vector<std::string>{});
  EXPECT_EQ(Must(closed.ColumnsHiddenByMarking(ctx, "u-ann", 0)), std::vector<std::string>{});
  EXPECT_EQ(Must(closed.UserMarkings(ctx, "")), std::vector<std::string>{});
  EXPECT_FALSE(Must(closed.UserHasMarking(ctx, "u-ann", "")));
  EXPECT_FALSE(closed.ColumnsHiddenByMarking(ctx, "u-ann", customer));
}

VT_INSTANTIATE_DIALECTS(MarkingTest);

}  // namespace
}  // namespace vantri::caldrin::governance
