// The glossary, classification labels and retention policies on every
// dialect: their checks in order, the property look-up, links and
// applications with what survives a deleted property, and the per-property
// view.
#include "products/caldrin/governance/governance.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/governance/test_util.h"
#include "testing/must.h"

namespace vantri::caldrin::governance {
namespace {

using namespace testing_util;
using vantri::testing::Must;

// Gives each test two object types with one property each. Having a second type lets a test pair a
// real property with the wrong type.
class GovernanceTest : public OntologyDBTest {
 protected:
  void SetUp() override {
    OntologyDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so this one must
    // stop by itself before using the database.
    if (IsSkipped() || HasFatalFailure()) return;
    gov.emplace(db);
    customer = Type("customer", {"credit_score"}, "信用评分");
    order = Type("order", {"amount"});
    // The ids are read from props under "type.property" keys, so these lines must follow the Type
    // calls that create the properties.
    score = props["customer.credit_score"];
    amount = props["order.amount"];
  }

  // Optional because the service needs a database at construction, and that is ready only after
  // the base SetUp has run.
  std::optional<GovernanceService> gov;
  uint64_t customer = 0, order = 0, score = 0, amount = 0;
};

TEST_P(GovernanceTest, TermsKeepStatusAndSynonyms) {
  // Name and abbreviation lose their outer spaces and the definition keeps them, as the checks
  // below show.
  auto draft = Must(gov->CreateGlossaryTerm(ctx, {.Name = " 信用分 ", .Abbreviation = " CS ", .Definition = " 评分 "}));
  auto t = Must(gov->GetGlossaryTerm(ctx, draft));
  EXPECT_EQ(t.Name, "信用分");
  EXPECT_EQ(t.Abbreviation, "CS");
  EXPECT_EQ(t.Definition, " 评分 ");
  EXPECT_EQ(t.Status, "draft");
  // Covers the three states of synonyms: no list reads back as null, an empty list as an empty
  // array, and a filled list with its elements. The quote inside one synonym shows that the text
  // survives being written as JSON and read again.
  EXPECT_TRUE(ToJson(t)["synonyms"].is_null());
  auto listed = Must(gov->CreateGlossaryTerm(ctx, {.Name = "客户", .Synonyms = std::vector<std::string>{}}));
  EXPECT_EQ(ToJson(Must(gov->GetGlossaryTerm(ctx, listed)))["synonyms"], Json::array());
  auto named = Must(gov->CreateGlossaryTerm(
      ctx, {.Name = "GMV", .Synonyms = std::vector<std::string>{"成交额", "a\"b"}, .Status = "approved"}));
  EXPECT_EQ(ToJson(Must(gov->GetGlossaryTerm(ctx, named)))["synonyms"], (Json{"成交额", "a\"b"}));

  // Update cases run against the first term, named 信用分, so renaming it to GMV meets the other
  // term. Updates expect the short status text, creations the one with the allowed values.
  struct Case {
    GlossaryTermInput in;
    bool update;
    std::string outcome;
  } cases[] = {
      {{.Name = "x", .Status = "approved "}, false,
       "VALIDATION_ERROR 422 不支持的术语状态 \"approved \"（draft/approved/deprecated）"},
      {{.Name = "  "}, false, "VALIDATION_ERROR 422 术语名称 name 必填"},
      {{.Name = " GMV "}, false, "DUPLICATE_ENTRY 409 术语 \"GMV\" 已存在"},
      {{.Name = "GMV"}, true, "DUPLICATE_ENTRY 409 术语 \"GMV\" 已存在"},
      {{.Name = "信用分", .Status = "Approved"}, true, "VALIDATION_ERROR 422 不支持的术语状态 \"Approved\""},
  };
  for (const auto& c : cases) {
    auto out = c.update ? Outcome(gov->UpdateGlossaryTerm(ctx, draft, c.in)) : Outcome(gov->CreateGlossaryTerm(ctx, c.in));
    EXPECT_EQ(out, c.outcome) << c.in.Name;
  }
  // Id 0 goes through the ordinary look-up and is not found, rather than being refused as invalid.
  EXPECT_EQ(Outcome(gov->GetGlossaryTerm(ctx, 0)), "NOT_FOUND 404 术语 0 不存在");

  // An empty status keeps the stored one; other fields are replaced.
  ASSERT_EQ(Outcome(gov->UpdateGlossaryTerm(ctx, named, {.Name = "GMV", .Category = " 销售 "})), "ok");
  auto gmv = Must(gov->GetGlossaryTerm(ctx, named));
  EXPECT_EQ(gmv.Status, "approved");
  EXPECT_EQ(gmv.Category, "销售");
  // The update carried no synonyms, so the two stored earlier are cleared, while the status stayed
  // approved.
  EXPECT_FALSE(gmv.Synonyms.has_value());
  ASSERT_EQ(Outcome(gov->UpdateGlossaryTerm(ctx, named, {.Name = "GMV", .Status = "deprecated"})), "ok");
  EXPECT_EQ(Must(gov->GetGlossaryTerm(ctx, named)).Status, "deprecated");
  // Exactly three terms exist, so none of the refused creations left a row behind.
  auto all = Must(gov->ListGlossaryTerms(ctx));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, draft);
  EXPECT_EQ(all[2].ID, named);
}

TEST_P(GovernanceTest, ClassificationLevelsRunFromZeroToThree) {
  const std::string long_text = "敏感等级 level 必须为 0-3（0=公开/1=内部/2=机密/3=绝密），当前 ";
  // 4 and -1 are the nearest values outside the range on either side.
  EXPECT_EQ(Outcome(gov->CreateClassification(ctx, {.Name = "x", .Level = 4})), "VALIDATION_ERROR 422 " + long_text + "4");
  EXPECT_EQ(Outcome(gov->CreateClassification(ctx, {.Name = "x", .Level = -1})), "VALIDATION_ERROR 422 " + long_text + "-1");
  // The level is left at its valid default of 0, so the blank name is the only fault.
  EXPECT_EQ(Outcome(gov->CreateClassification(ctx, {.Name = " "})), "VALIDATION_ERROR 422 分类名称 name 必填");
  auto secret = Must(gov->CreateClassification(ctx, {.Name = "机密", .Level = 2, .Color = " red "}));
  auto open = Must(gov->CreateClassification(ctx, {.Name = " 公开 "}));
  EXPECT_EQ(Outcome(gov->CreateClassification(ctx, {.Name = "机密", .Level = 1})), "DUPLICATE_ENTRY 409 分类 \"机密\" 已存在");
  EXPECT_EQ(Outcome(gov->UpdateClassification(ctx, open, {.Name = "公开", .Level = 4})),
            "VALIDATION_ERROR 422 敏感等级 level 必须为 0-3，当前 4");
  // The omitted level passes as 0, which lets the request get as far as the duplicate check.
  EXPECT_EQ(Outcome(gov->UpdateClassification(ctx, open, {.Name = "机密"})), "DUPLICATE_ENTRY 409 分类 \"机密\" 已存在");
  EXPECT_EQ(Outcome(gov->GetClassification(ctx, 99)), "NOT_FOUND 404 分类标签 99 不存在");
  // The open label was created second but has level 0, so it comes before the level 2 label;
  // ordering by id alone would fail here.
  auto labels = Must(gov->ListClassifications(ctx));
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].ID, open);
  EXPECT_EQ(labels[0].Level, 0);
  EXPECT_EQ(labels[1].Color, "red");
  // An omitted level becomes 0.
  ASSERT_EQ(Outcome(gov->UpdateClassification(ctx, secret, {.Name = "机密"})), "ok");
  EXPECT_EQ(Must(gov->GetClassification(ctx, secret)).Level, 0);
  // The color "red" stored earlier is cleared too, because the update replaces it with the
  // request's empty text.
  EXPECT_EQ(Must(gov->GetClassification(ctx, secret)).Color, "");
}

TEST_P(GovernanceTest, PropertiesAreLookedUpInTheirObjectType) {
  auto label = Must(gov->CreateClassification(ctx, {.Name = "机密", .Level = 2}));
  auto term = Must(gov->CreateGlossaryTerm(ctx, {.Name = "信用分"}));
  // The amount property exists but belongs to order, so asking for it under customer must fail on
  // the pair, not on a missing id.
  const std::string wrong_type =
      "NOT_FOUND 404 属性 " + std::to_string(amount) + " 不属于对象类型 " + std::to_string(customer);
  struct Case {
    PropertyRefInput ref;
    std::string outcome;
  } cases[] = {
      {{0, score}, "VALIDATION_ERROR 422 object_type_id 与 property_id 必填"},
      {{customer, 0}, "VALIDATION_ERROR 422 object_type_id 与 property_id 必填"},
      {{9999, score}, "NOT_FOUND 404 对象类型 9999 不存在"},
      {{customer, amount}, wrong_type},
  };
  // Classifying, linking and the per-property view share one look-up, so each bad reference must
  // give the same answer from all three.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(gov->ClassifyProperty(ctx, label, c.ref, "ann")), c.outcome);
    EXPECT_EQ(Outcome(gov->LinkProperty(ctx, term, c.ref)), c.outcome);
    EXPECT_EQ(Outcome(gov->GetPropertyGovernance(ctx, c.ref.ObjectTypeID, c.ref.PropertyID)), c.outcome);
  }
  // The property is valid in both calls, so the 404 can only come from the label or the term.
  EXPECT_EQ(Outcome(gov->ClassifyProperty(ctx, 77, {customer, score}, "ann")), "NOT_FOUND 404 分类标签 77 不存在");
  EXPECT_EQ(Outcome(gov->LinkProperty(ctx, 77, {customer, score})), "NOT_FOUND 404 术语 77 不存在");
}

TEST_P(GovernanceTest, LinksAndLabelsGatherOnTheProperty) {
  auto label = Must(gov->CreateClassification(ctx, {.Name = "机密", .Level = 2, .Description = "内部用"}));
  auto term = Must(gov->CreateGlossaryTerm(ctx, {.Name = "信用分", .Abbreviation = "CS", .Status = "approved"}));
  // Before anything is attached the view succeeds with empty arrays instead of null or a 404.
  auto empty = Must(gov->GetPropertyGovernance(ctx, customer, score));
  EXPECT_EQ(ToJson(empty)["terms"], Json::array());
  EXPECT_EQ(ToJson(empty)["classifications"], Json::array());

  auto link = Must(gov->LinkProperty(ctx, term, {customer, score}));
  EXPECT_EQ(Outcome(gov->LinkProperty(ctx, term, {customer, score})), "DUPLICATE_ENTRY 409 该术语已关联到此属性");
  // Three spaces as the applier are stored as "system", checked in the view below.
  auto app = Must(gov->ClassifyProperty(ctx, label, {customer, score}, "   "));
  // A different applier does not make the application a new one.
  EXPECT_EQ(Outcome(gov->ClassifyProperty(ctx, label, {customer, score}, "bob")),
            "DUPLICATE_ENTRY 409 该属性已应用此分类标签");
  // A second link of the same term, on another property. It must stay out of the customer view,
  // which expects one term, and it gives the later listing a healthy link beside the broken one.
  Must(gov->LinkProperty(ctx, term, {order, amount}));

  auto view = Must(gov->GetPropertyGovernance(ctx, customer, score));
  EXPECT_EQ(view.ObjectName, "customer");
  EXPECT_EQ(view.PropertyName, "credit_score");
  EXPECT_EQ(view.PropertyDisplay, "信用评分");
  ASSERT_EQ(view.Terms.size(), 1u);
  EXPECT_EQ(view.Terms[0].TermID, term);
  EXPECT_EQ(view.Terms[0].Abbreviation, "CS");
  ASSERT_EQ(view.Classifications.size(), 1u);
  EXPECT_EQ(view.Classifications[0].ID, app);
  EXPECT_EQ(view.Classifications[0].AppliedBy, "system");
  EXPECT_EQ(view.Classifications[0].Level, 2);
  EXPECT_EQ(view.Classifications[0].Description, "内部用");

  // The property goes: its link shows placeholders, its own view is 404.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM ontology_properties WHERE id = ?", {static_cast<int64_t>(score)}));
  // The property was deleted directly in its table, so the link row remains and is listed first,
  // being the older one.
  auto props = Must(gov->ListPropertiesByTerm(ctx, term));
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].ID, link);
  EXPECT_EQ(props[0].ObjectName, "（对象已删除）");
  EXPECT_EQ(props[0].PropertyName, "（属性已删除）");
  // An empty data type is left out of the JSON rather than written as an empty text.
  EXPECT_FALSE(ToJson(props[0]).contains("data_type"));
  EXPECT_EQ(props[1].ObjectName, "order");
  EXPECT_EQ(props[1].DataType, "number");
  EXPECT_EQ(Outcome(gov->GetPropertyGovernance(ctx, customer, score)),
            "NOT_FOUND 404 属性 " + std::to_string(score) + " 不属于对象类型 " + std::to_string(customer));

  // Deleting the label removes its applications; deleting the term its links.
  ASSERT_EQ(Outcome(gov->DeleteClassification(ctx, label)), "ok");
  // The empty condition counts the whole table, so this shows that no application of the label was
  // left.
  EXPECT_EQ(Must(db::Count<PropertyClassification>(ctx, db, "")), 0);
  // The application went with its label, so removing it by its own id is now a 404.
  EXPECT_EQ(Outcome(gov->UnclassifyProperty(ctx, app)), "NOT_FOUND 404 属性分类关联 " + std::to_string(app) + " 不存在");
  // A link can still be removed after its property has been deleted, since unlinking looks only at
  // the link id.
  ASSERT_EQ(Outcome(gov->UnlinkProperty(ctx, link)), "ok");
  EXPECT_EQ(Outcome(gov->UnlinkProperty(ctx, link)), "NOT_FOUND 404 术语属性关联 " + std::to_string(link) + " 不存在");
  ASSERT_EQ(Outcome(gov->DeleteGlossaryTerm(ctx, term)), "ok");
  // The link to the order property was still there until the term was deleted, so a count of 0
  // proves that the delete removed it.
  EXPECT_EQ(Must(db::Count<GlossaryPropertyLink>(ctx, db, "")), 0);
}

TEST_P(GovernanceTest, RetentionPoliciesAreCheckedInOrder) {
  RetentionPolicyInput ok{.Name = " 审计保留 ", .TargetType = "audit_log", .RetentionDays = 30, .Action = "archive"};
  // Copies the valid request and applies one change to the copy, so each case differs from it only
  // in what its lambda sets.
  auto with = [&](auto change) {
    RetentionPolicyInput in = ok;
    change(in);
    return in;
  };
  // The first three cases break two rules at once, and the expected text names the one checked
  // first. For example, days of 0 with an empty action reports the days.
  struct Case {
    RetentionPolicyInput in;
    std::string create, update;
  } cases[] = {
      {with([](auto& in) { in.Name = " "; in.TargetType = "x"; }), "策略名称 name 必填", "策略名称 name 必填"},
      {with([](auto& in) { in.TargetType = "Audit_log"; in.RetentionDays = 0; }),
       "不支持的目标类型 \"Audit_log\"（datasource/pipeline_output/query_cache/audit_log）",
       "不支持的目标类型 \"Audit_log\""},
      {with([](auto& in) { in.RetentionDays = 0; in.Action = ""; }), "retention_days 必须大于 0",
       "retention_days 必须大于 0"},
      {with([](auto& in) { in.Action = ""; }), "不支持的动作 \"\"（delete/archive/anonymize）", "不支持的动作 \"\""},
  };
  auto id = Must(gov->CreateRetentionPolicy(ctx, ok));
  // Each request is tried as a creation and as an update, as the two differ in their texts but not
  // in their rules.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(gov->CreateRetentionPolicy(ctx, c.in)), "VALIDATION_ERROR 422 " + c.create);
    EXPECT_EQ(Outcome(gov->UpdateRetentionPolicy(ctx, id, c.in)), "VALIDATION_ERROR 422 " + c.update);
  }
  // Read after the refused updates: the values are still those of the creation, with the name
  // trimmed and the policy enabled by default.
  auto p = Must(gov->GetRetentionPolicy(ctx, id));
  EXPECT_EQ(p.Name, "审计保留");
  EXPECT_TRUE(p.IsEnabled);
  EXPECT_EQ(p.Action, "archive");
  ASSERT_EQ(Outcome(gov->UpdateRetentionPolicy(ctx, id, with([](auto& in) { in.IsEnabled = false; }))), "ok");
  EXPECT_FALSE(Must(gov->GetRetentionPolicy(ctx, id)).IsEnabled);
  // This request changes the days and leaves is_enabled out, so the policy disabled just before
  // must stay disabled.
  ASSERT_EQ(Outcome(gov->UpdateRetentionPolicy(ctx, id, with([](auto& in) { in.RetentionDays = 7; }))), "ok");
  EXPECT_FALSE(Must(gov->GetRetentionPolicy(ctx, id)).IsEnabled);
  EXPECT_EQ(Must(gov->GetRetentionPolicy(ctx, id)).RetentionDays, 7);
  // One policy in the table confirms that the refused creations stored nothing.
  EXPECT_EQ(Must(gov->ListRetentionPolicies(ctx)).size(), 1u);
  ASSERT_EQ(Outcome(gov->DeleteRetentionPolicy(ctx, id)), "ok");
  EXPECT_EQ(Outcome(gov->DeleteRetentionPolicy(ctx, id)), "NOT_FOUND 404 保留策略 " + std::to_string(id) + " 不存在");
}

// TEST_P only defines the test bodies; they run once this instantiates them for the dialects.
VT_INSTANTIATE_DIALECTS(GovernanceTest);

}  // namespace
}  // namespace vantri::caldrin::governance
