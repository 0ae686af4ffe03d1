/*
 * Checks data loading and action triggers by looking at what reached the recording executors and
 * the audit log, more than at what the service returns. A fixture test adds components with a JSON
 * binding to one page, loads a component or the whole page, and then reads the captured requests
 * in call order. The trigger tests go on to execute a bound action and compare the executed
 * request with its audit event. The last test needs no fixture and calls the number conversion
 * directly.
 */
#include <gtest/gtest.h>

#include "products/caldrin/apps/test_util.h"

namespace vantri::caldrin::apps {
namespace {

using testing_util::AppsTest;
using testing_util::Coded;
using testing_util::Must;

class AppDataTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    // The base set-up has to run first: the service and context used here are inherited from it.
    page = Must(svc->CreatePage(c, MustApp("data"), {.Name = "p"}));
  }
  uint64_t page = 0;
};

TEST_F(AppDataTest, WholeReferencesKeepTheirTypePartialOnesBecomeText) {
  // With no mode the binding is read as an object list. The last value shows what does not count
  // as a reference: a name with a blank in it and one closed by a single brace both stay as
  // written.
  uint64_t comp = MustComponent(page,
                                R"({"object_type_id": 1, "filters": [
        {"field": "customer_id", "op": "eq", "value": "{{customer_id}}"},
        {"field": "name", "op": "eq", "value": "{{missing}}"},
        {"field": "name", "op": "like", "value": "id-{{customer_id}}-{{missing}}"},
        {"field": "name", "op": "eq", "value": 5},
        {"field": "name", "op": "eq", "value": "{{{customer_id}}} {{a b}} {{customer_id}"}]})");
  // "missing" is left out of the parameters on purpose, so that both forms of an unresolved
  // reference are covered.
  ASSERT_TRUE(svc->LoadComponentData(c, comp, Json{{"customer_id", 42}, {"user_id", "u1"}}));
  ASSERT_EQ(exec->objects.size(), 1u);
  const auto& req = exec->objects[0];
  auto value = [&](size_t i) { return std::get<Json>(req.Filters[i].Value); };
  // The whole value is one reference, so the parameter's own type survives: the number 42, not the
  // text "42".
  EXPECT_EQ(value(0), Json(42));
  // An unresolved reference that is the whole value becomes null, whereas inside longer text it is
  // left standing, as the next check shows.
  EXPECT_TRUE(value(1).is_null());
  EXPECT_EQ(value(2), Json("id-42-{{missing}}"));
  EXPECT_EQ(value(3), Json(5));
  // A reference right after a lone brace is still one.
  EXPECT_EQ(value(4), Json("{42} {{a b}} {{customer_id}"));
  EXPECT_EQ(req.Limit, kDefaultPageSize);
  // customer_id was used to fill the filters but is not passed on; of the two parameters only
  // user_id reaches the request.
  EXPECT_EQ(req.Params, (Json{{"user_id", "u1"}}));
}

TEST_F(AppDataTest, PageSizeIsCappedAndDetailReadsOneRowByTheKey) {
  struct Case {
    std::string binding;
    int64_t limit;
  } cases[] = {{R"({"object_type_id": 1, "page_size": 5000})", kMaxPageSize},
               {R"({"object_type_id": 1, "page_size": 20, "order_by": [{"field": "name", "desc": true}]})", 20},
               {R"({"mode": "object_detail", "object_type_id": 1, "object_id": 7})", 1}};
  // Each load adds one captured request, so the index in exec->objects is the index of the case.
  for (const auto& tc : cases) ASSERT_TRUE(svc->LoadComponentData(c, MustComponent(page, tc.binding), Json::object()));
  ASSERT_EQ(exec->objects.size(), 3u);
  EXPECT_EQ(exec->objects[0].Limit, kMaxPageSize);
  EXPECT_EQ(exec->objects[1].OrderBy, "name");
  EXPECT_TRUE(exec->objects[1].OrderDesc);
  const auto& detail = exec->objects[2];
  EXPECT_EQ(detail.Limit, 1);
  // The detail binding has no filters of its own; the single one here was made from object_id.
  ASSERT_EQ(detail.Filters.size(), 1u);
  EXPECT_EQ(detail.Filters[0].Field, "customer_id");  // the marked key, not the first property
  EXPECT_EQ(std::get<Json>(detail.Filters[0].Value), Json(7));
}

TEST_F(AppDataTest, ModesAndTheirRefusals) {
  // want is the beginning of the expected answer, not all of it, and %d in it stands for the
  // component's id.
  struct Case {
    std::string binding;
    std::string want;
  } cases[] = {
      {"", "ok"},
      {R"({"mode": "static"})", "ok"},
      {R"({"mode": "OBJECT_LIST", "object_type_id": 1})", "VALIDATION_ERROR 422 组件 %d 非法数据绑定模式 \"OBJECT_LIST\"（允许 object_list/object_detail/aggregation/static/action_trigger）"},
      {R"({"mode": "object_list"})", "VALIDATION_ERROR 422 组件 %d 数据绑定缺少对象类型（object_type_id）"},
      {R"({"object_type_id": 9})", "plain object type 9 not found"},
      {R"({"mode": "object_detail", "object_type_id": 1, "object_id": "  "})", "VALIDATION_ERROR 422 组件 %d object_detail 模式缺少 object_id"},
      {R"({"mode": "action_trigger", "action_trigger": {"action_name": " "}})", "VALIDATION_ERROR 422 组件 %d action_trigger 模式缺少 action_name"},
      {R"({"filters": 3})", "VALIDATION_ERROR 422 组件 %d DataBinding JSON 非法: "},
  };
  for (const auto& tc : cases) {
    uint64_t comp = MustComponent(page, tc.binding);
    std::string want = tc.want;
    // The id is known only once the component is created, so it is put into the text here.
    if (auto at = want.find("%d"); at != std::string::npos) want.replace(at, 2, std::to_string(comp));
    auto got = Coded(svc->LoadComponentData(c, comp, Json::object()));
    // A not-found answer is cut down to its message: "NOT_FOUND 404 object type 9 not found"
    // becomes "plain object type 9 not found".
    if (got.starts_with("NOT_FOUND")) got = "plain " + got.substr(got.find("404 ") + 4);
    // Only the beginning is compared because the last case ends in the JSON parser's own wording.
    EXPECT_TRUE(got.starts_with(want)) << tc.binding << " -> " << got;
  }
  // Neither the refused bindings nor the empty, static and blank-action ones may cause an object
  // query.
  EXPECT_TRUE(exec->objects.empty());
}

TEST_F(AppDataTest, AggregationCountsTheKeyOfTheFirstPropertyWhenNoneIsMarked) {
  uint64_t comp = MustComponent(page, R"({"mode": "aggregation", "object_type_id": 2})");
  auto r = Must(svc->LoadComponentData(c, comp, Json{{"user_id", "u1"}}));
  ASSERT_EQ(exec->aggregates.size(), 1u);
  // The binding names neither a function nor a field, so both this and the metric field are
  // defaults.
  EXPECT_EQ(exec->aggregates[0].Aggregate, "count");
  EXPECT_EQ(exec->aggregates[0].MetricField, "code");
  EXPECT_EQ(exec->aggregates[0].UserID, "u1");
  EXPECT_EQ(ToJson(r)["columns"], Json::array({"metric"}));
}

TEST_F(AppDataTest, LaterComponentsReadTheFirstRowOfEarlierOnes) {
  // The second row is there to be ignored: 18 or "Other" in a filter below would mean that the
  // wrong row was read.
  exec->rows = {{Json(17), Json("Acme")}, {Json(18), Json("Other")}};
  uint64_t list = MustComponent(page, R"({"object_type_id": 1})", 0);
  uint64_t broken = MustComponent(page, R"({"object_type_id": 9})", 1);
  // Two kinds of reference are used: selectedRowId takes the key of the earlier row, and the list
  // component's id followed by ".name" takes that column of it.
  uint64_t detail = MustComponent(
      page, R"({"mode": "object_detail", "object_type_id": 1, "object_id": "{{selectedRowId}}",
               "filters": [{"field": "name", "op": "eq", "value": "{{)" + std::to_string(list) + R"(.name}}"}]})",
      2);
  // The page load succeeds although one component fails; the failure is reported in that
  // component's entry and the next one still loads.
  auto data = Must(svc->LoadPageData(c, page, Json{{"user_id", "u1"}}));
  ASSERT_EQ(data.Components.size(), 3u);
  EXPECT_EQ(data.Components[0].ComponentID, list);
  EXPECT_EQ(data.Components[1].Error, "NOT_FOUND: object type 9 not found");
  EXPECT_EQ(data.Components[2].ComponentID, detail);
  EXPECT_TRUE(data.Components[2].Error.empty());
  // Two requests for three components: the one with the unknown object type never got as far as a
  // query.
  ASSERT_EQ(exec->objects.size(), 2u);
  const auto& filters = exec->objects[1].Filters;
  ASSERT_EQ(filters.size(), 2u);
  // The binding's own filter comes first and the one made from object_id after it.
  EXPECT_EQ(std::get<Json>(filters[0].Value), Json("Acme"));
  EXPECT_EQ(std::get<Json>(filters[1].Value), Json(17));
  (void)broken;
}

TEST_F(AppDataTest, TriggerMapsParametersRunsOnceAndIsAudited) {
  ontology->actions.push_back({.Name = "order", .ObjectTypeID = 5, .Description = "Order it", .ParamSchema = R"({"qty":"integer"})"});
  // This name has a leading blank and must not be taken for "order"; the audit details below
  // expect the id of the second component.
  MustComponent(page, R"({"mode": "action_trigger", "action_trigger": {"action_name": " order"}})", 0);
  uint64_t trigger = MustComponent(
      page, R"({"mode": "action_trigger", "action_trigger": {"action_name": "order", "param_mapping": {"qty": "quantity"}}})",
      1, 0, 5);
  // Loading a trigger component only describes the action. Nothing is executed, which the
  // emptiness checks further down confirm.
  auto meta = Must(svc->LoadComponentData(c, trigger, Json::object()));
  ASSERT_TRUE(meta.Action);
  EXPECT_EQ(meta.Action->ObjectTypeID, 5u);  // the component's, as the binding names none
  EXPECT_EQ(meta.Action->Description, "Order it");
  EXPECT_EQ(meta.Action->ParamSchema, (Json{{"qty", "integer"}}));

  // An empty mode counts as a run, so leaving out the key is refused.
  auto refused = svc->ExecuteActionTrigger(c, page, "order", {.Params = Json{{"qty", 2}}});
  EXPECT_EQ(Coded(refused.Err), "INVALID_REQUEST 400 idempotency_key is required for run modes (RUN/ASYNC/VALIDATE_AND_EXECUTE)");
  auto missing = svc->ExecuteActionTrigger(c, page, "nope", {.IdempotencyKey = "k"});
  EXPECT_EQ(Coded(missing.Err), "NOT_FOUND 404 页面 " + std::to_string(page) + " 未绑定动作 \"nope\" 的 action_trigger 组件");
  // Refusals that come before execution leave no audit event either.
  EXPECT_TRUE(executed.empty());
  EXPECT_TRUE(audit->events.empty());

  // The blanks around the name are trimmed before the lookup, and the executor receives "order".
  auto out = svc->ExecuteActionTrigger(c, page, " order ",
                                       {.Params = Json{{"qty", 2}, {"note", "x"}}, .IdempotencyKey = "k1", .UserID = "u7", .Username = "ann"});
  ASSERT_TRUE(out.Response);
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].ActionName, "order");
  EXPECT_EQ(executed[0].ObjectTypeID, 5u);
  // The executor gets the mode that an empty one stands for, while the audit details keep the
  // empty mode as requested.
  EXPECT_EQ(executed[0].Mode, "VALIDATE_AND_EXECUTE");
  // qty is renamed by the mapping; note has no mapping and passes under its own name.
  EXPECT_EQ(executed[0].Params, (Json{{"quantity", 2}, {"note", "x"}}));
  EXPECT_EQ(executed[0].UserID, "u7");
  ASSERT_EQ(audit->events.size(), 1u);
  const auto& ev = audit->events[0];
  EXPECT_EQ(ev.user + "|" + ev.type + "|" + ev.ref_type + "|" + ev.ref_id + "|" + ev.step + "|" + ev.result,
            "u7|APP_ACTION_TRIGGER|app_page|" + std::to_string(page) + "|ACTION_TRIGGER_EXECUTE|success");
  EXPECT_EQ(ev.details, (Json{{"action_name", "order"}, {"object_type_id", 5}, {"component_id", trigger},
                              {"page_id", page}, {"mode", ""}, {"idempotency_key", "k1"}}));
}

TEST_F(AppDataTest, AFailedExecutionIsAuditedAsError) {
  svc->WithActionExecutor([](const ctx::Context&, writepath::ExecuteRequest) {
    writepath::Outcome out;
    out.Err = ierr::New(ierr::ErrAuthorization, "no");
    // The outcome carries an error and no response, and it must still be audited.
    return out;
  });
  MustComponent(page, R"({"mode": "action_trigger", "object_type_id": 4, "action_trigger": {"action_name": "go"}})");
  // VALIDATE does not run the action, so no idempotency key is needed to reach the executor.
  auto out = svc->ExecuteActionTrigger(c, page, "go", {.Mode = "VALIDATE", .UserID = "u1"});
  EXPECT_EQ(Coded(out.Err), "AUTHZ_ERROR 403 no");
  ASSERT_EQ(audit->events.size(), 1u);
  EXPECT_EQ(audit->events[0].result, "error");
  EXPECT_EQ(audit->events[0].details["object_type_id"], Json(4));
}

TEST(PlainNumbers, IntegersStayNumbersOthersKeepTheirDigitsAsText) {
  // The 21 digits of "c" do not fit in 64 bits, and "b" would lose its last zero as a
  // floating-point number.
  auto parsed = Must(json::ParseExact(R"({"a": 42, "b": 12.50, "c": 123456789012345678901, "d": [1, "x"]})", true));
  EXPECT_EQ(PlainNumbers(parsed), (Json{{"a", 42}, {"b", "12.50"}, {"c", "123456789012345678901"}, {"d", Json::array({1, "x"})}}));
}

}  // namespace
}  // namespace vantri::caldrin::apps
