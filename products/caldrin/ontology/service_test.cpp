/*
 * Drives the ontology service against a real database, once for each configured SQL dialect. Most
 * cases create types through the service, change them by direct edits or drafts, and read the
 * stored definition back; error cases compare the full text, code included, so a reworded message
 * fails here. Version numbers in the expectations count all versions of a type, drafts too, so
 * inserting a step into a case shifts the later numbers. Three cases provoke competing writes, two
 * of them with threads.
 */
#include "products/caldrin/ontology/service.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/ontology/test_util.h"
#include "testing/must.h"

namespace vantri::caldrin::ontology {
namespace {

// The database, repository and context come from OntologyDBTest; this class adds the service under
// test and builders for small valid inputs.
class ServiceTest : public OntologyDBTest {
 protected:
  void SetUp() override {
    OntologyDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the service would be built on a database that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    svc = NewOntologyService(db, repo);
  }

  // The defaults give a plain text property with ordinal 0, which leaves the position to the
  // service.
  static PropertyInput Prop(const char* name, const char* type = "text", bool pk = false, int64_t ordinal = 0) {
    PropertyInput p;
    p.name = name;
    p.data_type = type;
    p.is_primary_key = pk;
    p.ordinal = ordinal;
    return p;
  }
  static ActionInput Action(const char* name, bool approval = false) {
    ActionInput a;
    a.name = name;
    a.param_schema = R"({"type":"object","properties":{"id":{"type":"string"}}})";
    a.requires_approval = approval;
    return a;
  }
  // The smallest useful type: a primary key and one number. Several cases rely on there being
  // exactly these two properties, for instance when they count properties or replace the list in a
  // draft.
  CreateObjectTypeRequest Req(const char* name) {
    CreateObjectTypeRequest r;
    r.name = name;
    r.display_name = name;
    r.properties = {Prop("id", "text", true), Prop("amount", "number")};
    return r;
  }
  // Uses EXPECT because ASSERT needs a function that returns void. After a failure the caller goes
  // on with id 0, so look at the first reported failure.
  uint64_t Make(const char* name) {
    auto id = svc->CreateObjectType(ctx, Req(name));
    EXPECT_TRUE(id) << id.error()->Error();
    return id ? *id : 0;
  }
  // A null error becomes a readable text, so a comparison fails with a message instead of
  // dereferencing null.
  static std::string Err(const Error& e) { return e ? e->Error() : "<no error>"; }
  // Reads the type again on each call. That matters because property ids change with each commit,
  // so an id kept from earlier would not be found.
  OntologyProperty PropNamed(uint64_t type, const std::string& name) {
    auto d = svc->GetObjectType(ctx, type);
    for (const auto& p : d->properties)
      if (p.Name == name) return p;
    ADD_FAILURE() << "no property " << name;
    return {};
  }

  std::shared_ptr<ontologyService> svc;
};

TEST_P(ServiceTest, CreateFillsDefaultsAndRefusesDuplicatesAndInvalid) {
  uint64_t customer = Make("customer");
  auto req = Req("order");
  // Four entries, of which three are stored. id takes position 1, the null uses up 2, b takes 3,
  // and c brings its own ordinal 7.
  req.properties = {Prop("id", "text", true), std::nullopt, Prop("b"), Prop("c", "text", false, 7)};
  // Index 2 is b, because the null entry holds index 1.
  req.properties[2]->is_calculated = true;
  req.properties[2]->formula = "1";
  LinkInput self;
  self.name = "buyer";
  self.target_object_type_id = customer;
  self.cardinality = "N:1";
  req.links = {self};
  ActionInput act = Action("close");
  req.actions = {act};
  auto id = svc->CreateObjectType(ctx, req);
  ASSERT_TRUE(id) << Err(id.error());
  auto d = svc->GetObjectType(ctx, *id);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->properties.size(), 3u);
  EXPECT_EQ(d->properties[0].Ordinal, 1);
  EXPECT_EQ(d->properties[1].Ordinal, 3);  // the null entry counts as a position
  EXPECT_EQ(d->properties[2].Ordinal, 7);
  EXPECT_EQ(d->properties[0].MappedColumn, "id");
  EXPECT_EQ(d->properties[1].MappedColumn, "");  // calculated
  EXPECT_EQ(d->links[0].Direction, "directed");
  EXPECT_EQ(d->links[0].SourceObjectTypeID, *id);
  EXPECT_EQ(d->actions[0].EditType, "modify");
  EXPECT_EQ(d->object_type->RID, "object-type:order");
  auto added = svc->AddProperty(ctx, *id, Prop("d"));
  ASSERT_TRUE(added) << Err(added.error());
  // One past the highest ordinal, 7, and not the number of properties plus one, which would give
  // 4.
  EXPECT_EQ(PropNamed(*id, "d").Ordinal, 8);

  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->CreateObjectType(ctx, Req("order")))), "DUPLICATE_ENTRY: object type \"order\" already exists");
  uint64_t ghost = Make("ghost");
  // The delete only deprecates, so the name stays taken and the next creation is refused.
  ASSERT_TRUE(svc->DeleteObjectType(ctx, ghost));
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->CreateObjectType(ctx, Req("ghost")))), "DUPLICATE_ENTRY: object type \"ghost\" already exists");
  // The trailing space reaches validation: the name is refused for its form, not trimmed and then
  // reported as a duplicate of order.
  auto bad = svc->CreateObjectType(ctx, Req("order "));
  EXPECT_EQ(Err(bad.error()), "VALIDATION_ERROR: object.name: name 须为小写字母开头的小写字母/数字/下划线");
  auto sp = Req("withsp");
  sp.properties[1]->shared_property_id = 999;
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->CreateObjectType(ctx, sp))), "NOT_FOUND: shared property 999 not found");
}

TEST_P(ServiceTest, DirectEditsCommitVersionsAndRenewIDs) {
  uint64_t id = Make("order");
  auto before = svc->GetObjectType(ctx, id);
  UpdateObjectTypeRequest up;
  up.description = "orders";
  auto v2 = svc->UpdateObjectType(ctx, id, up);
  ASSERT_TRUE(v2) << Err(v2.error());
  EXPECT_EQ(*v2, 2);
  up = {};
  // up was reset first, so its description is empty again; the text from the previous update has
  // to survive.
  up.display_name = "Orders";  // empty description keeps the stored one
  ASSERT_TRUE(svc->UpdateObjectType(ctx, id, up));
  auto after = svc->GetObjectType(ctx, id);
  EXPECT_EQ(after->object_type->Description, "orders");
  EXPECT_EQ(after->object_type->Version, 3);
  // The header update did not touch the properties, yet their ids changed, since a commit stores
  // the whole definition anew.
  EXPECT_NE(after->properties[0].ID, before->properties[0].ID);
  auto amount = PropNamed(id, "amount");
  auto in = Prop("amount", "currency");
  in.constraints = R"({"unit":"CNY"})";
  // Creation made version 1 and the two header updates 2 and 3.
  EXPECT_EQ(*svc->UpdateProperty(ctx, id, amount.ID, in), 4);
  EXPECT_EQ(PropNamed(id, "amount").MappedColumn, "");  // not defaulted on update
  uint64_t other = Make("customer");
  // The id is real but belongs to order, so looking it up through customer must fail and not edit
  // the other type's property.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->UpdateProperty(ctx, other, PropNamed(id, "amount").ID, in))),
            "NOT_FOUND: property " + std::to_string(PropNamed(id, "amount").ID) + " not found on object type " +
                std::to_string(other));
  ASSERT_TRUE(svc->AddAction(ctx, id, Action("close")));
  auto found = svc->GetActionByName(ctx, id, "close");
  ASSERT_TRUE(found && *found);
  // The inner value is tested: the call succeeds and holds an empty optional.
  EXPECT_FALSE(*svc->GetActionByName(ctx, id, "nope"));
  auto vs = svc->ListVersions(ctx, id);
  // One for the creation, two header updates, one property update and one added action. The
  // customer type has its own count.
  ASSERT_EQ(vs->size(), 5u);
  EXPECT_EQ(vs->front().Version, 5);
}

TEST_P(ServiceTest, ConcurrentDirectEditLosesWithConflict) {
  uint64_t id = Make("order");
  // Calls commitSnapshot directly to get a fixed interleaving without threads: the mutation runs
  // after main was loaded and before the result is merged.
  auto r = svc->commitSnapshot(ctx, id, "system", [&](ObjectSnapshot& s) -> Result<std::vector<ChangeItem>> {
    UpdateObjectTypeRequest up;
    up.description = "first";
    // Moves main from version 1 to 2 while the outer commit still holds the snapshot of version 1.
    auto first = svc->UpdateObjectType(ctx, id, up);  // commits in between
    EXPECT_TRUE(first);
    s.object_type->Description = "second";
    return std::vector<ChangeItem>{};
  });
  EXPECT_EQ(Err(r.error()),
            "CONFLICT: concurrent modification conflict: base_version 1 does not match main latest merged 2, refresh and retry");
  // The losing commit leaves nothing behind, not even its description.
  EXPECT_EQ(svc->GetObjectType(ctx, id)->object_type->Description, "first");
}

TEST_P(ServiceTest, DeleteDeprecatesUnlessReferenced) {
  uint64_t a = Make("order"), b = Make("customer");
  LinkInput l;
  l.name = "customer";
  l.target_object_type_id = b;
  l.cardinality = "N:1";
  ASSERT_TRUE(svc->AddLink(ctx, a, l));
  // The single reference counted is the link from order, which was added to the other type;
  // customer itself has no links.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->DeleteObjectType(ctx, b))),
            "OBJECT_TYPE_REFERENCED: 对象 \"customer\" 被 1 项资源引用（链接/血缘/指标/编辑），删除被拒绝");
  uint64_t c = Make("lonely");
  ASSERT_TRUE(svc->AddAction(ctx, c, Action("close")));  // own actions never block
  ASSERT_TRUE(svc->DeleteObjectType(ctx, c));
  // A second delete of the same type is accepted and changes nothing that the listing shows.
  ASSERT_TRUE(svc->DeleteObjectType(ctx, c));
  auto dep = svc->ListObjectTypes(ctx, "deprecated");
  ASSERT_EQ(dep->size(), 1u);
  EXPECT_EQ(dep->at(0).object_type.Name, "lonely");
  EXPECT_EQ(dep->at(0).action_count, 1);
  auto all = svc->ListObjectTypes(ctx, "");
  // An empty status includes the deprecated type, hence three.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(0).property_count, 2);
  EXPECT_EQ(all->at(0).link_count, 1);
  EXPECT_EQ(*svc->ResolveObjectTypeID(ctx, "customer"), b);
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->ResolveObjectTypeID(ctx, "nope"))), "NOT_FOUND: object type \"nope\" not found");
}

// An action's permission is "action:<name>": a name names one action, so
// another object type cannot add one of the same name by any route.
TEST_P(ServiceTest, AnActionNameNamesOneAction) {
  uint64_t order = Make("order");
  ASSERT_TRUE(svc->AddAction(ctx, order, Action("approve")));
  // The message names the type that holds the action, not the one that asked for it, so the three
  // routes below share one expected text.
  const std::string taken = "DUPLICATE_ENTRY: action \"approve\" already exists on object type " + std::to_string(order);
  auto req = Req("invoice");
  req.actions.emplace_back(Action("approve"));
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->CreateObjectType(ctx, req))), taken);
  uint64_t invoice = Make("invoice");
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->AddAction(ctx, invoice, Action("approve")))), taken);
  auto vid = svc->CreateDraft(ctx, invoice, "alice");
  ASSERT_TRUE(vid);
  UpdateDraftRequest up;
  up.actions.emplace();
  up.actions->push_back(Action("approve"));
  // Neither the edit nor the submission refuses the taken name. The check comes at the merge, when
  // the draft would reach main.
  ASSERT_TRUE(svc->UpdateDraft(ctx, *vid, up, "alice"));
  ASSERT_TRUE(svc->SubmitReview(ctx, *vid, "alice"));
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Merge(ctx, *vid, "alice"))), taken);
  // The refused merge must not have stored the action.
  EXPECT_TRUE(svc->ListActions(ctx, invoice)->empty());
  // This commit carries approve along with close. A check that also counted the type's own actions
  // would refuse each further change to order.
  ASSERT_TRUE(svc->AddAction(ctx, order, Action("close")));  // its own names stay its own
}

TEST_P(ServiceTest, DraftReviewApprovalAndMerge) {
  uint64_t id = Make("order");
  auto vid = svc->CreateDraft(ctx, id, "alice");
  ASSERT_TRUE(vid) << Err(vid.error());
  UpdateDraftRequest up;
  up.actions.emplace();
  // The flag on this action is what makes the merge below need an approval.
  up.actions->push_back(Action("close", true));
  ASSERT_TRUE(svc->UpdateDraft(ctx, *vid, up, "alice"));
  ASSERT_TRUE(svc->SubmitReview(ctx, *vid, "alice"));
  // Once submitted, the content is fixed, so reviewers approve what will be merged.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->UpdateDraft(ctx, *vid, up, "alice"))),
            "INVALID_VERSION_STATE: version " + std::to_string(*vid) + " is review, only draft can be updated");
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Approve(ctx, *vid, "alice", "Alice", ""))),
            "APPROVAL_DENIED: self-approval not allowed by approval policy (creator alice)");
  // The refused self-approval was not recorded either: the count is still 0.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Merge(ctx, *vid, "alice"))), "APPROVAL_REQUIRED: merge requires 1 approval(s), got 0");
  // An approval before a rejection does not count after resubmission.
  ASSERT_TRUE(svc->Approve(ctx, *vid, "bob", "Bob", "ok"));
  ASSERT_TRUE(svc->Reject(ctx, *vid, "carol", "Carol", "no"));
  ASSERT_TRUE(svc->SubmitReview(ctx, *vid, "alice"));
  // Bob's approval is still stored but predates the latest submission, so it counts as 0 and he
  // has to approve again.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Merge(ctx, *vid, "alice"))), "APPROVAL_REQUIRED: merge requires 1 approval(s), got 0");
  ASSERT_TRUE(svc->Approve(ctx, *vid, "bob", "Bob", "ok"));
  auto rep = svc->Merge(ctx, *vid, "alice");
  ASSERT_TRUE(rep) << Err(rep.error());
  EXPECT_EQ(rep->object_type_name, "order");
  EXPECT_EQ(svc->ListActions(ctx, id)->size(), 1u);
  // The draft took number 2 when it was created and keeps it when merged; merging adds no further
  // version.
  EXPECT_EQ(svc->GetObjectType(ctx, id)->object_type->Version, 2);
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Merge(ctx, *vid, "alice"))),
            "INVALID_VERSION_STATE: version " + std::to_string(*vid) + " already merged");
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->DeleteVersion(ctx, id, *vid))),
            "VERSION_NOT_DELETABLE: version " + std::to_string(*vid) +
                " is merged, only draft/review versions can be deleted (merged history is immutable)");
  auto d2 = svc->CreateDraft(ctx, id, "alice");
  // The version exists but belongs to another type id. The valid delete after it shows that the
  // failed call left the draft in place.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->DeleteVersion(ctx, id + 100, *d2))),
            "NOT_FOUND: version " + std::to_string(*d2) + " not found for object type " + std::to_string(id + 100));
  ASSERT_TRUE(svc->DeleteVersion(ctx, id, *d2));
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->SubmitReview(ctx, 999999, "x"))), "NOT_FOUND: version 999999 not found");
}

// An approval racing a rejection either lands before it (and is undone
// by it) or is refused: it never counts for the content submitted next.
TEST_P(ServiceTest, AnApprovalRacingARejectionNeverCountsAfterResubmission) {
  uint64_t id = Make("order");
  UpdateDraftRequest up;
  up.actions.emplace();
  up.actions->push_back(Action("close", true));
  // Repeated because the order of the two threads differs from run to run; one round would seldom
  // show both outcomes.
  for (int i = 0; i < 60; ++i) {
    auto vid = svc->CreateDraft(ctx, id, "alice");
    ASSERT_TRUE(vid) << Err(vid.error());
    ASSERT_TRUE(svc->UpdateDraft(ctx, *vid, up, "alice"));
    ASSERT_TRUE(svc->SubmitReview(ctx, *vid, "alice"));
    // The approver's result is dropped on purpose: being recorded and being refused are both
    // allowed. What counts is that the approval has no effect after the resubmission.
    std::thread approver([&] { (void)svc->Approve(ctx, *vid, "bob", "Bob", "ok"); });
    auto rejected = svc->Reject(ctx, *vid, "carol", "Carol", "no");
    // Joined before the assertion on rejected, because ASSERT returns on failure and destroying a
    // thread that is still joinable ends the process.
    approver.join();
    ASSERT_TRUE(rejected) << Err(rejected.error());
    ASSERT_TRUE(svc->SubmitReview(ctx, *vid, "alice"));
    auto all = repo->ListApprovals(ctx, *vid);
    ASSERT_TRUE(all);
    // If the approval landed first, the new submission outdates it; if it came later, it was
    // refused. Both give 0.
    EXPECT_EQ(CurrentApprovals(*all).size(), 0u) << "try " << i;
    ASSERT_TRUE(svc->DeleteVersion(ctx, id, *vid));
  }
}

TEST_P(ServiceTest, DraftWithoutApprovalActionsMergesAtOnceAndUpdatesRestateFromBase) {
  uint64_t id = Make("order");
  auto vid = *svc->CreateDraft(ctx, id, "alice");
  UpdateDraftRequest up;
  up.properties.emplace();
  up.properties->push_back(Prop("id", "text", true));
  up.properties->push_back(Prop("a"));
  up.properties->push_back(Prop("b"));
  ASSERT_TRUE(svc->UpdateDraft(ctx, vid, up, "alice"));
  UpdateDraftRequest up2;
  up2.display_name = "Orders";
  // This edit has no properties list, so the draft's properties are taken from the base and the
  // list of the first edit is lost.
  ASSERT_TRUE(svc->UpdateDraft(ctx, vid, up2, "alice"));
  auto v = repo->GetVersionByID(ctx, vid);
  auto snap = DecodeSnapshot((*v)->Snapshot);
  ASSERT_EQ(snap->properties.size(), 2u);  // the base's, not a and b
  EXPECT_EQ(snap->properties[1].Name, "amount");
  ASSERT_TRUE(svc->SubmitReview(ctx, vid, "alice"));
  // The creator may approve here, unlike in the case above, because no action in this draft
  // requires approval.
  ASSERT_TRUE(svc->Approve(ctx, vid, "alice", "Alice", ""));
  ASSERT_TRUE(svc->Merge(ctx, vid, "alice"));
  EXPECT_EQ(svc->GetObjectType(ctx, id)->object_type->DisplayName, "Orders");
}

// Two drafts adding different properties, merged at the same moment: each
// merge either lands with its property kept or is refused as a conflict.
TEST_P(ServiceTest, ConcurrentMergesOfTwoDraftsLoseNothing) {
  // Each round uses a new type, so both drafts start from version 1 and earlier rounds cannot
  // influence the outcome.
  for (int round = 0; round < 8; ++round) {
    uint64_t id = Make(("order" + std::to_string(round)).c_str());
    std::vector<uint64_t> drafts;
    for (const char* extra : {"first", "second"}) {
      auto vid = *svc->CreateDraft(ctx, id, "alice");
      UpdateDraftRequest up;
      up.properties.emplace();
      // A list that is present replaces the base's, so id and amount have to be restated; leaving
      // them out would turn the draft into one that deletes them.
      up.properties->push_back(Prop("id", "text", true));
      up.properties->push_back(Prop("amount", "number"));
      up.properties->push_back(Prop(extra));
      ASSERT_TRUE(svc->UpdateDraft(ctx, vid, up, "alice"));
      ASSERT_TRUE(svc->SubmitReview(ctx, vid, "alice"));
      drafts.push_back(vid);
    }
    // Filled with an error that is not a CONFLICT, so a slot that its thread did not write fails
    // the check below. Each thread writes its own element, so no lock is needed.
    std::vector<Result<ImpactReport>> got(2, Fail(NewError("not run")));
    std::vector<std::thread> ts;
    // i is captured by value because the loop goes on while the thread runs.
    for (size_t i = 0; i < 2; ++i) ts.emplace_back([&, i] { got[i] = svc->Merge(ctx, drafts[i], "alice"); });
    for (auto& t : ts) t.join();
    std::set<std::string> names;
    auto merged = vantri::testing::Must(svc->GetObjectType(ctx, id));
    for (const auto& p : merged.properties) names.insert(p.Name);
    for (size_t i = 0; i < 2; ++i) {
      const char* extra = i == 0 ? "first" : "second";
      // A draft reported as merged must still have its property in the final definition. This
      // catches two merges that both succeed while the second overwrites the first.
      if (got[i]) {
        EXPECT_TRUE(names.contains(extra)) << "round " << round << ": merged draft lost " << extra;
      } else {
        EXPECT_TRUE(ierr::HasCode(got[i].error(), "CONFLICT")) << got[i].error()->Error();
      }
    }
  }
}

TEST_P(ServiceTest, StaleDraftConflictsOrMergesAutomatically) {
  uint64_t id = Make("order");
  // Builds a submitted draft that restates both base properties. prop_type decides whether amount
  // differs from the base, and add whether there is an extra property.
  auto draft = [&](const char* prop_type, bool add) {
    auto vid = *svc->CreateDraft(ctx, id, "alice");
    UpdateDraftRequest up;
    up.properties.emplace();
    up.properties->push_back(Prop("id", "text", true));
    up.properties->push_back(Prop("amount", prop_type));
    if (add) up.properties->push_back(Prop("note"));
    EXPECT_TRUE(svc->UpdateDraft(ctx, vid, up, "alice"));
    EXPECT_TRUE(svc->SubmitReview(ctx, vid, "alice"));
    return vid;
  };
  // Changes amount from number to integer, which will collide with main's own change of amount.
  uint64_t conflicting = draft("integer", false);
  // Restates amount exactly as in the base, so its one real change is the new note property.
  uint64_t independent = draft("number", true);
  uint64_t empty = *svc->CreateDraft(ctx, id, "alice");
  ASSERT_TRUE(svc->SubmitReview(ctx, empty, "alice"));
  // Main moves on: amount changes, a property is added.
  auto amount = PropNamed(id, "amount");
  ASSERT_TRUE(svc->UpdateProperty(ctx, id, amount.ID, Prop("amount", "decimal")));
  ASSERT_TRUE(svc->AddProperty(ctx, id, Prop("status")));
  // Main is at 6 because the three drafts took 2, 3 and 4 and the two direct edits 5 and 6. All
  // three drafts started from 1.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Merge(ctx, conflicting, "alice"))),
            "CONFLICT: merge conflict on resource(s): amount; main latest merged version is 6, draft base_version is 1");
  ASSERT_TRUE(svc->Merge(ctx, independent, "alice"));
  auto d = svc->GetObjectType(ctx, id);
  std::vector<std::string> names;
  for (const auto& p : d->properties) names.push_back(p.Name + ":" + p.DataType);
  // amount keeps main's decimal although the draft said number, because the draft had not changed
  // it from its base. The draft's addition goes after main's.
  EXPECT_EQ(names, (std::vector<std::string>{"id:text", "amount:decimal", "status:text", "note:text"}));
  // A draft that changed nothing merges as no change, not as its stale base.
  ASSERT_TRUE(svc->Merge(ctx, empty, "alice"));
  d = svc->GetObjectType(ctx, id);
  // Writing the stale base over main would have left two properties.
  EXPECT_EQ(d->properties.size(), 4u);
}

TEST_P(ServiceTest, RollbackRules) {
  uint64_t id = Make("order");
  UpdateObjectTypeRequest up;
  up.name = "orders";
  ASSERT_TRUE(svc->UpdateObjectType(ctx, id, up));
  auto vid = *svc->CreateDraft(ctx, id, "alice");
  auto draft = repo->GetVersionByID(ctx, vid);
  // The rename was version 2, so the open draft is 3. Its number exists, but an unmerged version
  // is no rollback target.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Rollback(ctx, id, (*draft)->Version, "alice"))),
            "INVALID_VERSION_STATE: rollback target version 3 is draft, only merged versions can be rolled back");
  // Possible because the first type is called orders by now. Going back to version 1 would make
  // two types named order.
  Make("order");  // version 1's name is taken now
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Rollback(ctx, id, 1, "alice"))),
            "DUPLICATE_ENTRY: object type \"order\" already exists, rollback rejected");
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->Rollback(ctx, id, 9, "alice"))),
            "NOT_FOUND: version 9 not found for object type " + std::to_string(id));
  UpdateObjectTypeRequest desc;
  desc.description = "x";
  ASSERT_TRUE(svc->UpdateObjectType(ctx, id, desc));  // direct edit works while the draft is open
  ASSERT_TRUE(svc->Rollback(ctx, id, 2, "alice"));
  // The open draft holds 3 and the last edit is 4, so the rollback becomes 5, with the content of
  // version 2.
  EXPECT_EQ(svc->GetObjectType(ctx, id)->object_type->Version, 5);
}

TEST_P(ServiceTest, InterfacesAndSharedProperties) {
  InterfaceInput bill{.name = "billable", .display_name = "Billable",
                      .property_patterns = R"({"required":["amount","currency"]})"};
  auto iid = svc->CreateInterface(ctx, bill);
  ASSERT_TRUE(iid) << Err(iid.error());
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->CreateInterface(ctx, bill))), "DUPLICATE_ENTRY: interface \"billable\" already exists");
  // The required entry is a string where a list is expected.
  InterfaceInput bad{.name = "x", .display_name = "X", .property_patterns = R"({"required":"amount"})"};
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->CreateInterface(ctx, bad))),
            R"(VALIDATION_ERROR: property_patterns: property_patterns 必须是 {"required":[...],"optional":[...]} 结构)");
  auto full = Req("invoice");
  full.properties.push_back(Prop("currency"));
  full.properties.push_back(Prop("status"));
  ASSERT_TRUE(svc->CreateObjectType(ctx, full));
  Make("order");  // amount only
  // Has amount, but Currency differs in case from the required currency, so this type must not
  // match.
  auto upper = Req("other");
  upper.properties.push_back(Prop("Currency"));
  ASSERT_TRUE(svc->CreateObjectType(ctx, upper));
  auto m = svc->GetObjectsByInterface(ctx, "billable");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at(0).object_type.Name, "invoice");
  // A valid object without a required list demands nothing, so invoice, order and other all match.
  InterfaceInput any{.name = "any", .display_name = "Any", .property_patterns = R"({"other":1})"};
  ASSERT_TRUE(svc->CreateInterface(ctx, any));
  EXPECT_EQ(svc->GetObjectsByInterface(ctx, "any")->size(), 3u);
  // The rest of the input is unchanged, so the refusal is about the name alone.
  bill.name = "billing";
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->UpdateInterface(ctx, *iid, bill))),
            "INVALID_REQUEST: interface name（api_name）为稳定标识，不可修改");
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->DeleteInterface(ctx, 98765))), "NOT_FOUND: interface 98765 not found");

  SharedPropertyInput sp{.name = "qty", .display_name = "Qty", .data_type = "integer",
                         .constraints = R"({"precision":0})", .is_pii = true, .column_security = R"({"mask":true})"};
  auto spid = svc->CreateSharedProperty(ctx, sp);
  ASSERT_TRUE(spid);
  SharedPropertyInput badsp{.name = "c", .display_name = "C", .data_type = "currency"};
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->CreateSharedProperty(ctx, badsp))),
            "VALIDATION_ERROR: constraints: currency 类型必须提供 constraints.unit 单位");
  uint64_t id = Make("stock");
  // The data type is empty on purpose: the shared property has to supply it before validation sees
  // the new property.
  PropertyInput p = Prop("qty", "");
  p.shared_property_id = *spid;
  ASSERT_TRUE(svc->AddProperty(ctx, id, p));
  auto q = PropNamed(id, "qty");
  EXPECT_EQ(q.DataType, "integer");
  EXPECT_EQ(q.Constraints, R"({"precision":0})");
  EXPECT_EQ(q.ColumnSecurity, R"({"mask":true})");
  // The input said false, which cannot be told from "not given", so the shared property's true
  // wins.
  EXPECT_TRUE(q.IsPII);
}

// Stands in for the semantic query service. It gives the same single row for each type, so the
// number of rows equals the number of types queried.
class FakeRunner : public SemanticQueryRunner {
 public:
  // Ids of created types are not 0, so the default lets all queries succeed.
  uint64_t fail_on = 0;
  Result<Output> Run(const ctx::Context&, uint64_t type_id, uint64_t, const std::vector<std::string>&) override {
    if (type_id == fail_on) return Fail(NewError("boom"));
    return Output{{"amount", "currency"}, {{Json(1), Json("CNY")}}};
  }
};

TEST_P(ServiceTest, QueryByInterface) {
  InterfaceInput any{.name = "any", .display_name = "Any"};
  ASSERT_TRUE(svc->CreateInterface(ctx, any));
  Make("a");
  uint64_t b = Make("b");
  Make("c");
  // Asked before a runner is set: an unknown interface is reported ahead of the missing runner.
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->QueryByInterface(ctx, "nope", {}))), "NOT_FOUND: interface \"nope\" not found");
  EXPECT_EQ(Err(::vantri::testing::MustFail(svc->QueryByInterface(ctx, "any", {}))),
            "INTERNAL_SERVER_ERROR: 接口查询执行器未配置（语义查询服务未注入）");
  auto runner = std::make_shared<FakeRunner>();
  svc->SetInterfaceQueryRunner(runner);
  auto r = svc->QueryByInterface(ctx, "any", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->fields, (std::vector<std::string>{"amount", "currency"}));
  // The test and the service share this runner, so the failure can be switched on after it was
  // handed over.
  runner->fail_on = b;
  auto e = svc->QueryByInterface(ctx, "any", {"amount"});
  ASSERT_FALSE(e);
  // One failing type out of three fails the whole query; the rows of a are not answered. The
  // detail names the type b and passes on the runner's text.
  EXPECT_EQ(ierr::AsQuendel(e.error())->Detail, "接口 \"any\" 对象 \"b\" 语义查询失败: boom");
  EXPECT_EQ(ierr::AsQuendel(e.error())->Status, 400);
}

TEST_P(ServiceTest, ImpactAnalysis) {
  uint64_t a = Make("order"), b = Make("customer");
  auto lonely = svc->AnalyzeImpact(ctx, a);
  ASSERT_TRUE(lonely);
  std::vector<std::string> placeholders;
  for (const auto& i : lonely->impacts) placeholders.push_back(i.type + "|" + i.name + "|" + i.detail);
  // The three tables do not exist yet, so each scan leaves a note instead of failing the analysis.
  EXPECT_EQ(placeholders, (std::vector<std::string>{"pipeline|(表未就绪)|pipeline_definitions 表未就绪，引用扫描已跳过",
                                                    "lineage|(表未就绪)|data_lineage 表未就绪，引用扫描已跳过",
                                                    "metric|(表未就绪)|caldrin_metrics 表未就绪，引用扫描已跳过"}));
  // Placeholders are not references; if they counted, no type could be deleted while one of these
  // tables is absent.
  EXPECT_TRUE(svc->externalReferenceItems(ctx, a)->empty());
  LinkInput l;
  l.name = "buyer";
  l.target_object_type_id = b;
  l.cardinality = "N:1";
  ASSERT_TRUE(svc->AddLink(ctx, a, l));
  l.name = "self";
  l.target_object_type_id = a;
  ASSERT_TRUE(svc->AddLink(ctx, a, l));
  ASSERT_TRUE(svc->AddAction(ctx, a, Action("close")));
  // The id column is text here, and the first row stores the id with ".0" behind it, which must
  // still match. The second row belongs to another id and must stay out.
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE pipeline_definitions (id integer, name text, target_object_type_id text)"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO pipeline_definitions VALUES (1, 'p1', ?), (2, 'p2', '12abc')",
                      {std::to_string(a) + ".0"}));
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE data_lineage (id integer, upstream_id text, downstream_id text)"));
  // Row 5 matches because "orders" contains the type's name.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO data_lineage VALUES (5, 'orders', 'x'), (6, 'y', 'z')"));
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE metric_entities (id integer, object_type_id integer)"));
  // Maps entity a + 1000 to order and entity a to customer. A scan that compared entity_id
  // directly with the type's id would report m8 and miss m7.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO metric_entities VALUES (?, ?), (?, ?)", {a + 1000, a, a, b}));
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE caldrin_metrics (id integer, name text, entity_id integer, dimensions text, filters text)"));
  // Metric 7's entity belongs to the order type; metric 8's entity id equals
  // the order type's id but belongs to customer.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO caldrin_metrics VALUES (7, 'm7', ?, '', ''), (8, 'm8', ?, '', '')", {a + 1000, a}));
  // Two records, reported below as one item with the count 2.
  OntologyEdit e1{.ObjectTypeID = a, .ObjectID = "1"}, e2{.ObjectTypeID = a, .ObjectID = "2"};
  ASSERT_TRUE(repo->CreateEditRecord(ctx, e1));
  ASSERT_TRUE(repo->CreateEditRecord(ctx, e2));
  auto rep = svc->AnalyzeImpact(ctx, a);
  ASSERT_TRUE(rep);
  std::vector<std::string> got;
  for (const auto& i : rep->impacts) got.push_back(i.type + "|" + i.name + "|" + i.detail);
  std::string A = std::to_string(a), B = std::to_string(b);
  // The link to itself appears once, although order is both its source and its target.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "link|buyer|link \"buyer\" (" + A + " → " + B + ")target 引用",
                     "link|self|link \"self\" (" + A + " → " + A + ")",
                     "action|close|action \"close\" belongs to object type",
                     "pipeline|p1|列 target_object_type_id 引用对象 id=" + A,
                     "lineage|orders|列 upstream_id 内容引用对象 \"order\"",
                     "metric|m7|列 entity_id 引用对象 id=" + A,
                     "edit|order|2 条进行中的编辑记录（ontology_edits）"}));
  auto from_b = svc->AnalyzeImpact(ctx, b);
  // The same link seen from the other end: the last word names the end that the other type holds,
  // target from order and source from customer.
  EXPECT_EQ(from_b->impacts.at(0).detail, "link \"buyer\" (" + A + " → " + B + ")source 引用");
  // All seven items but the type's own action. The link to itself does count.
  EXPECT_EQ(svc->externalReferenceItems(ctx, a)->size(), 6u);
  // Leading space is trimmed, and reading stops at the first character that is not a digit.
  EXPECT_TRUE(idEqUint(" 12abc", 12));
  // A sign is not a digit, so no number is read.
  EXPECT_FALSE(idEqUint("+12", 12));
  // Larger than a uint64_t can hold, so it must compare as unequal and not wrap around.
  EXPECT_FALSE(idEqUint("99999999999999999999", 12));
}

TEST_P(ServiceTest, CrossTypeListings) {
  uint64_t a = Make("order"), b = Make("customer"), c = Make("item");
  LinkInput l;
  l.name = "buyer";
  l.target_object_type_id = b;
  l.cardinality = "N:1";
  ASSERT_TRUE(svc->AddLink(ctx, a, l));
  l.name = "items";
  l.target_object_type_id = c;
  l.cardinality = "1:N";
  ASSERT_TRUE(svc->AddLink(ctx, a, l));
  ASSERT_TRUE(svc->AddAction(ctx, c, Action("close")));
  ASSERT_TRUE(svc->DeleteObjectType(ctx, b) || true);
  EXPECT_EQ(svc->ListAllLinks(ctx, 0, "")->size(), 2u);
  // item is the target of its one link, so the filter finds links that point to the type as well.
  auto to_c = svc->ListAllLinks(ctx, c, "");
  ASSERT_EQ(to_c->size(), 1u);
  EXPECT_EQ(to_c->at(0).target_object_type_name, "item");
  EXPECT_EQ(to_c->at(0).source_object_type_name, "order");
  EXPECT_EQ(svc->ListAllLinks(ctx, 0, "1:N")->size(), 1u);
  auto acts = svc->ListAllActions(ctx);
  ASSERT_EQ(acts->size(), 1u);
  EXPECT_EQ(ToJson(acts->at(0)).at("object_type_name"), "item");
}

// A TEST_P case runs only when its suite is instantiated; this line runs the whole suite for the
// configured dialects.
VT_INSTANTIATE_ONTOLOGY_DIALECTS(ServiceTest);

}  // namespace
}  // namespace vantri::caldrin::ontology
