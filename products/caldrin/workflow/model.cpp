/*
 * Maps the workflow records to their tables, renders them as JSON and carries out the repository's
 * reads and writes. Changes that race with each other put the expected status into the WHERE
 * clause and use the number of changed rows to tell whether they won; a lost race is a false
 * result, not an error. Work that spans several tables runs in one transaction, and where a run
 * and its tasks are both written the run's row is taken first. A run moves on only while it is
 * 'running', and running_step marks a step in progress, which holds off a cancel.
 */
#include "products/caldrin/workflow/model.h"

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::caldrin::workflow {

namespace {

db::ColumnOptions Id() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// The column may be NULL unless not_null is passed.
db::ColumnOptions Sized(std::string json, int size, bool not_null = false) {
  return {.size = size, .not_null = not_null, .json = std::move(json)};
}
db::ColumnOptions Opt(std::string json) { return {.json = std::move(json)}; }
db::ColumnOptions Created() { return {.set_at_insert = true, .json = "created_at"}; }
// Applies to writes that go through the record functions. The hand-written UPDATE statements below
// bypass it, so those that should move updated_at set it themselves.
db::ColumnOptions Updated() { return {.set_at_write = true, .json = "updated_at"}; }
// Indexed because children are looked up and deleted by this id. No foreign key is declared here,
// so code that deletes a parent has to delete its children too.
db::ColumnOptions Parent(std::string json) { return {.not_null = true, .indexed = true, .json = std::move(json)}; }

// JSON of a record whose raw JSON members are embedded as documents.
template <class T>
Json WithDocuments(const T& rec, std::initializer_list<std::pair<const char*, const std::string*>> docs,
                   std::initializer_list<const char*> omit_empty = {}) {
  // Starts from the plain columns, where a document is still a text, and then replaces each listed
  // key with the parsed value, so a reader gets {"a":1} and not a quoted string. docs holds
  // pointers into rec, valid for this call only.
  Json out = model::ColumnsToJson(rec);
  for (const auto& [key, raw] : docs) {
    bool omit = false;
    // Compared as string_view, since comparing two const char* would compare addresses and not the
    // names.
    for (const char* k : omit_empty) omit = omit || std::string_view(k) == key;
    // Both conditions are needed: an empty text under a key that is not listed in omit_empty stays
    // in the output as null. A text of blanks is not empty and also becomes null.
    if (omit && raw->empty()) {
      out.erase(key);
      continue;
    }
    out[key] = DecodeJSON(*raw);
  }
  return out;
}

}  // namespace

// Blank text, malformed text and the JSON null all give null, so a caller cannot tell them apart.
// One unreadable document therefore does not stop the rest of its record from being rendered.
Json DecodeJSON(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return nullptr;
  auto j = json::Parse(raw);
  return j ? std::move(*j) : Json(nullptr);
}

// Null is stored as empty text, which DecodeJSON turns back into null. An empty map or list is not
// null and is kept as {} or [].
std::string EncodeJSON(const Json& v) { return v.is_null() ? "" : json::Write(v); }

// The same three statuses are spelled out in the SQL of this file, so a new open status has to be
// added there as well.
bool IsOpenTaskStatus(std::string_view s) { return s == "pending" || s == "assigned" || s == "in_progress"; }

// The unnamed pointer only selects the overload for a record type. The table is built on the first
// call, which the language makes thread-safe for a static local, and the reference stays valid for
// the rest of the program.
const db::Table<Workflow>& DescribeTable(const Workflow*) {
  using T = Workflow;
  // default_value is SQL text, so a string default carries its own quotes, as in "'draft'", while
  // the number 1 has none. A workflow starts as a draft at version 1, and Publish raises the
  // version.
  static const auto t = db::Table<T>("workflows")
                            .Column("id", &T::ID, Id())
                            .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
                            .Column("display_name", &T::DisplayName, Sized("display_name", 128))
                            .Column("description", &T::Description, Opt("description"))
                            .Column("category", &T::Category, {.size = 64, .indexed = true, .json = "category"})
                            .Column("status", &T::Status,
                                    {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
                            .Column("version", &T::Version, {.not_null = true, .default_value = "1", .json = "version"})
                            .Column("owner_id", &T::OwnerID, Sized("owner_id", 64))
                            .Column("created_at", &T::CreatedAt, Created())
                            .Column("updated_at", &T::UpdatedAt, Updated());
  return t;
}

const db::Table<WorkflowNode>& DescribeTable(const WorkflowNode*) {
  using T = WorkflowNode;
  // The id is a text given by the caller, not generated. Together with workflow_id it forms the
  // key, so two workflows may both have a node "start", but one workflow may not have it twice.
  static const auto t = db::Table<T>("workflow_nodes")
                            .Column("id", &T::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
                            .Column("workflow_id", &T::WorkflowID,
                                    {.primary_key = true, .not_null = true, .indexed = true, .json = "workflow_id"})
                            .Column("type", &T::Type, Sized("type", 32, true))
                            .Column("label", &T::Label, Sized("label", 128))
                            .Column("config", &T::Config, Opt("config"))
                            .Column("created_at", &T::CreatedAt, Created())
                            .Column("updated_at", &T::UpdatedAt, Updated());
  return t;
}

const db::Table<WorkflowEdge>& DescribeTable(const WorkflowEdge*) {
  using T = WorkflowEdge;
  // source_node_id and target_node_id have the same 64 characters as a node's id; a longer id
  // there would need all three widened. Nothing in the table ties them to an existing node.
  static const auto t = db::Table<T>("workflow_edges")
                            .Column("id", &T::ID, Id())
                            .Column("workflow_id", &T::WorkflowID, Parent("workflow_id"))
                            .Column("source_node_id", &T::SourceNodeID, Sized("source_node_id", 64, true))
                            .Column("target_node_id", &T::TargetNodeID, Sized("target_node_id", 64, true))
                            .Column("condition", &T::Condition, Sized("condition", 512))
                            .Column("created_at", &T::CreatedAt, Created());
  return t;
}

const db::Table<WorkflowInstance>& DescribeTable(const WorkflowInstance*) {
  using T = WorkflowInstance;
  // running_step may be NULL and has no default, so a query for an idle run has to treat NULL and
  // empty text alike. owner is never NULL and starts empty. Neither has a json name, unlike the
  // other columns.
  static const auto t =
      db::Table<T>("workflow_instances")
          .Column("id", &T::ID, Id())
          .Column("workflow_id", &T::WorkflowID, Parent("workflow_id"))
          .Column("workflow_version", &T::WorkflowVersion,
                  {.not_null = true, .default_value = "1", .json = "workflow_version"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'running'", .indexed = true, .json = "status"})
          .Column("trigger_type", &T::TriggerType,
                  {.size = 16, .not_null = true, .default_value = "'manual'", .json = "trigger_type"})
          .Column("trigger_user", &T::TriggerUser, Sized("trigger_user", 64))
          .Column("input_data", &T::InputData, Opt("input_data"))
          .Column("output_data", &T::OutputData, Opt("output_data"))
          .Column("runtime_context", &T::RuntimeContext, Opt("runtime_context"))
          .Column("executed_nodes", &T::ExecutedNodes, Opt("executed_nodes"))
          .Column("running_step", &T::RunningStep, {.size = 64})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"})
          .Column("started_at", &T::StartedAt, {.not_null = true, .json = "started_at"})
          .Column("ended_at", &T::EndedAt, Opt("ended_at"))
          .Column("created_at", &T::CreatedAt, Created())
          .Column("updated_at", &T::UpdatedAt, Updated());
  return t;
}

const db::Table<TaskInstance>& DescribeTable(const TaskInstance*) {
  using T = TaskInstance;
  // assignee_id may be NULL, which stands for the same as an empty text when CloseTaskIfOpen
  // compares it.
  static const auto t =
      db::Table<T>("task_instances")
          .Column("id", &T::ID, Id())
          .Column("workflow_instance_id", &T::WorkflowInstanceID, Parent("workflow_instance_id"))
          .Column("node_id", &T::NodeID, {.size = 64, .not_null = true, .indexed = true, .json = "node_id"})
          .Column("type", &T::Type, Sized("type", 32, true))
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
          .Column("assignee_id", &T::AssigneeID, {.size = 64, .indexed = true, .json = "assignee_id"})
          .Column("input_data", &T::InputData, Opt("input_data"))
          .Column("output_data", &T::OutputData, Opt("output_data"))
          .Column("comment", &T::Comment, Opt("comment"))
          .Column("created_at", &T::CreatedAt, Created())
          .Column("completed_at", &T::CompletedAt, Opt("completed_at"))
          .Column("due_at", &T::DueAt, Opt("due_at"));
  return t;
}

const db::Table<Comment>& DescribeTable(const Comment*) {
  using T = Comment;
  // The target is a type and an id kept as text, so one table serves targets of different kinds.
  // ListComments needs both to find a thread, since the same id may occur under two types.
  static const auto t = db::Table<T>("comments")
                            .Column("id", &T::ID, Id())
                            .Column("target_type", &T::TargetType,
                                    {.size = 32, .not_null = true, .indexed = true, .json = "target_type"})
                            .Column("target_id", &T::TargetID,
                                    {.size = 128, .not_null = true, .indexed = true, .json = "target_id"})
                            .Column("user_id", &T::UserID, Sized("user_id", 64, true))
                            .Column("content", &T::Content, {.not_null = true, .json = "content"})
                            .Column("parent_id", &T::ParentID, Sized("parent_id", 64))
                            .Column("created_at", &T::CreatedAt, Created());
  return t;
}

const db::Table<Notification>& DescribeTable(const Notification*) {
  using T = Notification;
  static const auto t = db::Table<T>("notifications")
                            .Column("id", &T::ID, Id())
                            .Column("user_id", &T::UserID, {.size = 64, .not_null = true, .indexed = true, .json = "user_id"})
                            .Column("type", &T::Type, Sized("type", 32, true))
                            .Column("title", &T::Title, Sized("title", 128, true))
                            .Column("content", &T::Content, Opt("content"))
                            .Column("link_url", &T::LinkURL, Sized("link_url", 256))
                            .Column("is_read", &T::IsRead, {.default_value = "false", .indexed = true, .json = "is_read"})
                            .Column("created_at", &T::CreatedAt, Created());
  return t;
}

Status AutoMigrate(const ctx::Context& ctx, const db::Session& s) {
  // The first failure returns at once, and the tables after it are not migrated.
  VT_CHECK(db::Migrate<Workflow>(ctx, s));
  VT_CHECK(db::Migrate<WorkflowNode>(ctx, s));
  VT_CHECK(db::Migrate<WorkflowEdge>(ctx, s));
  VT_CHECK(db::Migrate<WorkflowInstance>(ctx, s));
  VT_CHECK(db::Migrate<TaskInstance>(ctx, s));
  VT_CHECK(db::Migrate<Comment>(ctx, s));
  VT_CHECK(db::Migrate<Notification>(ctx, s));
  return {};
}

Json ToJson(const Workflow& r) { return model::ColumnsToJson(r); }
Json ToJson(const WorkflowNode& r) { return WithDocuments(r, {{"config", &r.Config}}); }
Json ToJson(const WorkflowEdge& r) { return model::ColumnsToJson(r); }
// An empty input or output shows as null, while an empty runtime_context or executed_nodes is left
// out altogether. A reader must allow for the missing keys.
Json ToJson(const WorkflowInstance& r) {
  return WithDocuments(r,
                       {{"input_data", &r.InputData}, {"output_data", &r.OutputData},
                        {"runtime_context", &r.RuntimeContext}, {"executed_nodes", &r.ExecutedNodes}},
                       {"runtime_context", "executed_nodes"});
}
Json ToJson(const TaskInstance& r) {
  return WithDocuments(r, {{"input_data", &r.InputData}, {"output_data", &r.OutputData}});
}
Json ToJson(const Comment& r) { return model::ColumnsToJson(r); }
Json ToJson(const Notification& r) { return model::ColumnsToJson(r); }

// ---- repository ----

Status WorkflowRepository::CreateComment(const ctx::Context& ctx, Comment& c) { return db::Insert(ctx, db_, c); }
// The record is taken by non-const reference because the insert fills in the new id;
// CreateWithDefinition depends on that for its nodes and edges.
Status WorkflowRepository::CreateInstance(const ctx::Context& ctx, WorkflowInstance& i) { return db::Insert(ctx, db_, i); }
Status WorkflowRepository::CreateNotification(const ctx::Context& ctx, Notification& n) { return db::Insert(ctx, db_, n); }
Status WorkflowRepository::CreateTask(const ctx::Context& ctx, TaskInstance& t) { return db::Insert(ctx, db_, t); }
Status WorkflowRepository::CreateWorkflow(const ctx::Context& ctx, Workflow& w) { return db::Insert(ctx, db_, w); }

Status WorkflowRepository::DeleteComment(const ctx::Context& ctx, uint64_t id) {
  VT_CHECK(db::Delete<Comment>(ctx, db_, "id = ?", {id}));
  return {};
}

// Nodes, edges and the workflow go together or not at all. Runs, their tasks and comments are not
// touched, so a run may outlive the workflow it names.
Status WorkflowRepository::DeleteWorkflow(const ctx::Context& ctx, uint64_t id) {
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Delete<WorkflowNode>(ctx, tx, "workflow_id = ?", {id}));
    VT_CHECK(db::Delete<WorkflowEdge>(ctx, tx, "workflow_id = ?", {id}));
    VT_CHECK(db::Delete<Workflow>(ctx, tx, "id = ?", {id}));
    return {};
  });
}

// Finding no row and failing to read are separate outcomes: the optional covers the first, the
// Result the second.
Result<std::optional<Comment>> WorkflowRepository::GetComment(const ctx::Context& ctx, uint64_t id) {
  return db::First<Comment>(ctx, db_, "id = ?", {id});
}
// Ids rise in the order edges were saved, so this order gives back the list as it was passed in.
Result<std::vector<WorkflowEdge>> WorkflowRepository::GetEdgesByWorkflow(const ctx::Context& ctx, uint64_t wid) {
  return db::Find<WorkflowEdge>(ctx, db_, "workflow_id = ?", {wid}, {.order_by = "id ASC"});
}
Result<std::optional<WorkflowInstance>> WorkflowRepository::GetInstance(const ctx::Context& ctx, uint64_t id) {
  return db::First<WorkflowInstance>(ctx, db_, "id = ?", {id});
}
// The id is a text and says nothing about age, so created_at comes first. Nodes with the same
// created_at fall back to text order, where "n10" comes before "n2".
Result<std::vector<WorkflowNode>> WorkflowRepository::GetNodesByWorkflow(const ctx::Context& ctx, uint64_t wid) {
  return db::Find<WorkflowNode>(ctx, db_, "workflow_id = ?", {wid}, {.order_by = "created_at ASC, id ASC"});
}
Result<std::optional<Notification>> WorkflowRepository::GetNotification(const ctx::Context& ctx, uint64_t id) {
  return db::First<Notification>(ctx, db_, "id = ?", {id});
}
Result<std::optional<TaskInstance>> WorkflowRepository::GetTask(const ctx::Context& ctx, uint64_t id) {
  return db::First<TaskInstance>(ctx, db_, "id = ?", {id});
}
Result<std::optional<Workflow>> WorkflowRepository::GetWorkflowByID(const ctx::Context& ctx, uint64_t id) {
  return db::First<Workflow>(ctx, db_, "id = ?", {id});
}
Result<std::optional<Workflow>> WorkflowRepository::GetWorkflowByName(const ctx::Context& ctx, const std::string& name) {
  return db::First<Workflow>(ctx, db_, "name = ?", {name});
}
Result<std::vector<Comment>> WorkflowRepository::ListComments(const ctx::Context& ctx, const std::string& type,
                                                              const std::string& id) {
  return db::Find<Comment>(ctx, db_, "target_type = ? AND target_id = ?", {type, id},
                           {.order_by = "created_at ASC, id ASC"});
}
Result<std::vector<WorkflowInstance>> WorkflowRepository::ListInstances(const ctx::Context& ctx, uint64_t wid) {
  return db::Find<WorkflowInstance>(ctx, db_, "workflow_id = ?", {wid}, {.order_by = "id DESC"});
}
Result<std::vector<Notification>> WorkflowRepository::ListNotifications(const ctx::Context& ctx,
                                                                        const std::string& user_id) {
  return db::Find<Notification>(ctx, db_, "user_id = ?", {user_id}, {.order_by = "id DESC"});
}
Result<std::vector<TaskInstance>> WorkflowRepository::ListTasksByAssignee(const ctx::Context& ctx,
                                                                          const std::string& user_id,
                                                                          const std::vector<std::string>& statuses) {
  // No statuses means no filter, not an empty result; an IN with an empty list would have nothing
  // to match.
  if (statuses.empty())
    return db::Find<TaskInstance>(ctx, db_, "assignee_id = ?", {user_id}, {.order_by = "id DESC"});
  // The list is passed as one argument for the single ? after IN, so args has two entries however
  // many statuses there are.
  db::List list(statuses.begin(), statuses.end());
  return db::Find<TaskInstance>(ctx, db_, "assignee_id = ? AND status IN ?", {user_id, list}, {.order_by = "id DESC"});
}
Result<std::vector<TaskInstance>> WorkflowRepository::ListTasksByInstance(const ctx::Context& ctx, uint64_t iid) {
  return db::Find<TaskInstance>(ctx, db_, "workflow_instance_id = ?", {iid}, {.order_by = "id ASC"});
}
Result<std::vector<Workflow>> WorkflowRepository::ListWorkflows(const ctx::Context& ctx) {
  return db::Find<Workflow>(ctx, db_, "", {}, {.order_by = "id ASC"});
}

namespace {

Status replaceDefinitionIn(const ctx::Context& ctx, const db::Session& s, uint64_t wid,
                           std::vector<WorkflowNode>& nodes, std::vector<WorkflowEdge>& edges) {
  // Overwrites whatever workflow id the caller's records carry. This happens in the caller's
  // vectors and stays there even if the transaction is rolled back.
  for (auto& n : nodes) n.WorkflowID = wid;
  for (auto& e : edges) e.WorkflowID = wid;
  // The old nodes must go first: a node kept under its id would otherwise collide with its own old
  // row on the primary key. Between delete and insert the definition is incomplete, so s has to be
  // a transaction. Empty lists leave the workflow without a definition.
  VT_CHECK(db::Delete<WorkflowNode>(ctx, s, "workflow_id = ?", {wid}));
  VT_CHECK(db::InsertMany(ctx, s, nodes));
  VT_CHECK(db::Delete<WorkflowEdge>(ctx, s, "workflow_id = ?", {wid}));
  // One insert per edge keeps the ids in list order on every dialect.
  for (auto& e : edges) VT_CHECK(db::Insert(ctx, s, e));
  return {};
}

// A run's row, changed only while it is "running": the row's lock (the
// write lock on SQLite) is held to the commit of s.
Result<bool> touchRunning(const ctx::Context& ctx, const db::Session& s, uint64_t id) {
  // Writing updated_at also marks the run as recently active, which keeps it out of the time-based
  // ListStrandedInstances for a while.
  VT_TRY(auto r, s.Exec(ctx, "UPDATE workflow_instances SET updated_at = ? WHERE id = ? AND status = 'running'",
                        {text::Now(), id}));
  // False covers both a run that has ended and an id that does not exist.
  return r.rows_affected > 0;
}

}  // namespace

Status WorkflowRepository::ReplaceDefinition(const ctx::Context& ctx, uint64_t wid, std::vector<WorkflowNode>& nodes,
                                             std::vector<WorkflowEdge>& edges) {
  // The workflow's status is not looked at here; UpdateDraft is the variant that insists on a
  // draft.
  return db_.Transaction(ctx, [&](db::Tx& tx) { return replaceDefinitionIn(ctx, tx, wid, nodes, edges); });
}

Status WorkflowRepository::CreateWithDefinition(const ctx::Context& ctx, Workflow& w, std::vector<WorkflowNode>& nodes,
                                                std::vector<WorkflowEdge>& edges) {
  // Work is done on a copy so that w gets its new id only once the transaction has committed;
  // after a failure it is unchanged.
  Workflow stored = w;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Copied afresh inside the body, so that running it again would start from w and not from a
    // record already given an id.
    stored = w;
    VT_CHECK(db::Insert(ctx, tx, stored));
    return replaceDefinitionIn(ctx, tx, stored.ID, nodes, edges);
  }));
  w = std::move(stored);
  return {};
}

Result<bool> WorkflowRepository::UpdateDraft(const ctx::Context& ctx, const Workflow& w,
                                             std::vector<WorkflowNode>& nodes, std::vector<WorkflowEdge>& edges) {
  bool written = false;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Writes only the three named fields, and only while the stored status is 'draft'; the status
    // in w plays no part. It comes before the definition is replaced, so a workflow that is no
    // longer a draft keeps its nodes and edges.
    VT_TRY(auto n, db::UpdateFields(ctx, tx, w, {"display_name", "description", "category"}, "status = 'draft'"));
    // No matching draft is not an error: the transaction ends with nothing written and the caller
    // gets false.
    if (n == 0) return {};
    VT_CHECK(replaceDefinitionIn(ctx, tx, w.ID, nodes, edges));
    written = true;
    return {};
  }));
  return written;
}

Result<std::optional<int64_t>> WorkflowRepository::Publish(const ctx::Context& ctx, uint64_t id,
                                                           const DefinitionCheck& check) {
  // Stays empty when no workflow has this id, which the caller sees as success without a version.
  // After a failure the error is returned instead, even if a value was already set.
  std::optional<int64_t> version;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // The row first: an edit of the draft waiting on it comes after, one
    // committed before is what is checked.
    VT_TRY(auto r, tx.Exec(ctx,
                           "UPDATE workflows SET version = version + 1, status = 'active', updated_at = ? WHERE id = ?",
                           {text::Now(), id}));
    // Returns before the check, which would otherwise judge an empty definition.
    if (r.rows_affected == 0) return {};
    VT_TRY(auto nodes, db::Find<WorkflowNode>(ctx, tx, "workflow_id = ?", {id}, {.order_by = "created_at ASC, id ASC"}));
    VT_TRY(auto edges, db::Find<WorkflowEdge>(ctx, tx, "workflow_id = ?", {id}, {.order_by = "id ASC"}));
    // A failed check rolls back the update above: a draft at version 3 is at 4 only inside the
    // transaction and is again a draft at 3 afterwards.
    VT_CHECK(check(nodes, edges));
    // The UPDATE counted up in the database, so the new number has to be read back. Inside the
    // same transaction this sees its own write, and no other publish can slip in between.
    VT_TRY(auto row, tx.QueryRow(ctx, "SELECT version FROM workflows WHERE id = ?", {id}));
    VT_TRY(version, db::ToInt(row[0]));
    return {};
  }));
  return version;
}

// Sets no condition on the stored status. A change of status that may race with another writer
// belongs in UpdateInstanceIf.
Status WorkflowRepository::UpdateInstance(const ctx::Context& ctx, WorkflowInstance& i) { return db::Update(ctx, db_, i); }

Result<bool> WorkflowRepository::UpdateInstanceIf(const ctx::Context& ctx, WorkflowInstance& i,
                                                  const std::string& from) {
  // Set on the caller's record before the write, so it changes even when the result is false.
  i.UpdatedAt = text::Now();
  // Moves the run from status `from` to the one in i, and only if it is still in `from`. If a
  // cancel came first, a caller passing 'running' matches no row, gets false and overwrites
  // nothing. Clearing running_step in the same statement ends the claim made by ClaimStep, so
  // status and claim cannot disagree.
  VT_TRY(auto r, db_.Exec(ctx,
                          "UPDATE workflow_instances SET status = ?, output_data = ?, runtime_context = ?, "
                          "executed_nodes = ?, ended_at = ?, updated_at = ?, running_step = '' "
                          "WHERE id = ? AND status = ?",
                          {i.Status, i.OutputData, i.RuntimeContext, i.ExecutedNodes, i.EndedAt,
                           i.UpdatedAt, i.ID, from}));
  return r.rows_affected > 0;
}

Result<bool> WorkflowRepository::RecordClosedRunOutput(const ctx::Context& ctx, uint64_t id, const std::string& status,
                                                       const std::string& output, const std::string& executed_nodes) {
  // Adds the output of a step that finished after its run was closed, and clears the claim. Status
  // and ended_at stay as the closing write left them. Passing 'running' as the status matches
  // nothing, because the last condition excludes it.
  VT_TRY(auto r, db_.Exec(ctx,
                          "UPDATE workflow_instances SET output_data = ?, executed_nodes = ?, running_step = '', "
                          "updated_at = ? WHERE id = ? AND status = ? AND status <> 'running'",
                          {output, executed_nodes, text::Now(), id, status}));
  return r.rows_affected > 0;
}

Result<bool> WorkflowRepository::ClaimStep(const ctx::Context& ctx, const db::Session& s, uint64_t id,
                                           const std::string& node_id) {
  // Once running_step is set, CancelIfIdle no longer matches the run. An earlier claim is not
  // checked but replaced, so this does not keep two steps apart. An empty node_id makes the run
  // idle again. The session is a parameter so that a claim can be part of the caller's
  // transaction.
  VT_TRY(auto r, s.Exec(ctx,
                        "UPDATE workflow_instances SET running_step = ?, updated_at = ? "
                        "WHERE id = ? AND status = 'running'",
                        {node_id, text::Now(), id}));
  return r.rows_affected > 0;
}

Result<bool> WorkflowRepository::CreateTaskIfRunning(const ctx::Context& ctx, TaskInstance& t) {
  bool created = false;
  TaskInstance stored = t;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    stored = t;
    // Holding the run's row decides the race with a cancel: either the cancel waits and then finds
    // the new task to skip, or it came first and no task is created. Without the lock an open task
    // could be left on a cancelled run.
    VT_TRY(bool running, touchRunning(ctx, tx, t.WorkflowInstanceID));
    if (!running) return {};
    VT_CHECK(db::Insert(ctx, tx, stored));
    created = true;
    return {};
  }));
  // The caller's record takes over the stored one, including its id, only after the commit.
  if (created) t = std::move(stored);
  return created;
}

Result<bool> WorkflowRepository::CancelIfIdle(const ctx::Context& ctx, uint64_t id, Time at) {
  bool cancelled = false;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Idle and running are tested in the same statement that changes the status, so no step can be
    // claimed between test and change. COALESCE lets a NULL running_step count as idle; a plain
    // comparison with '' would not match it.
    VT_TRY(auto r, tx.Exec(ctx,
                           "UPDATE workflow_instances SET status = 'cancelled', ended_at = ?, updated_at = ? "
                           "WHERE id = ? AND status = 'running' AND COALESCE(running_step, '') = ''",
                           {at, text::Now(), id}));
    // The run is missing, already closed or in the middle of a step; its tasks must then stay as
    // they are.
    if (r.rows_affected == 0) return {};
    // Only open tasks are skipped, so finished ones keep their result.
    VT_CHECK(tx.Exec(ctx,
                     "UPDATE task_instances SET status = 'skipped' "
                     "WHERE workflow_instance_id = ? AND status IN ('pending', 'assigned', 'in_progress')",
                     {id}));
    cancelled = true;
    return {};
  }));
  return cancelled;
}

Result<std::vector<WorkflowInstance>> WorkflowRepository::ListStrandedInstances(const ctx::Context& ctx, Time before) {
  // Expresses the time limit as a filter so that both variants share one query.
  return ListStrandedInstances(ctx, instance::Filter{.sql = "updated_at < ?", .args = {before}});
}

Result<std::vector<WorkflowInstance>> WorkflowRepository::ListStrandedInstances(const ctx::Context& ctx,
                                                                               const instance::Filter& gone) {
  db::Args args;
  // Adds the filter's arguments to args and returns its condition as text to append. The fixed
  // part of the query has no ? of its own, so the arguments line up; a ? added there would need
  // its value put into args first.
  const std::string of_gone = instance::And(gone, args);
  // Finds running runs with no open task that could move them on. A run busy with a step looks the
  // same, so `gone` has to tell the abandoned ones apart. The filter is appended after the
  // subquery's closing bracket and thus applies to the run, not to its tasks.
  return db::Find<WorkflowInstance>(
      ctx, db_,
      "status = 'running' AND NOT EXISTS (SELECT 1 FROM task_instances t WHERE "
      "t.workflow_instance_id = workflow_instances.id AND t.status IN ('pending', 'assigned', 'in_progress'))" +
          of_gone,
      args, {.order_by = "id"});
}

Status WorkflowRepository::MarkNotificationRead(const ctx::Context& ctx, uint64_t id) {
  // The number of changed rows is ignored, so an unknown id or a notification already read also
  // counts as success.
  VT_CHECK(db_.Exec(ctx, "UPDATE notifications SET is_read = ? WHERE id = ?", {true, id}));
  return {};
}

Status WorkflowRepository::MarkAllNotificationsRead(const ctx::Context& ctx, const std::string& user_id) {
  // Testing is_read leaves rows that are already read unwritten.
  VT_CHECK(db_.Exec(ctx, "UPDATE notifications SET is_read = ? WHERE user_id = ? AND is_read = ?",
                    {true, user_id, false}));
  return {};
}

Result<bool> WorkflowRepository::CloseTaskIfOpen(const ctx::Context& ctx, uint64_t id, const std::string& status,
                                                 const std::string& comment, Time at, const std::string& output,
                                                 const std::optional<std::string>& assignee,
                                                 const std::optional<std::string>& run_owner) {
  std::string sql =
      "UPDATE task_instances SET status = ?, comment = ?, completed_at = ?, output_data = ? "
      "WHERE id = ? AND status IN ('pending', 'assigned', 'in_progress')";
  // The order follows the ? marks in the text. An argument for a condition added later has to go
  // to the end, as the assignee does.
  db::Args args{status, comment, at, output, id};
  // Guards against closing a task that was reassigned in the meantime. An empty assignee asks for
  // a task that has none, whether stored as NULL or as empty text.
  if (assignee) {
    sql += " AND COALESCE(assignee_id, '') = ?";
    args.emplace_back(*assignee);
  }
  // Without a new run owner a single statement is enough: of two callers closing the same task,
  // one changes the row and the other gets false.
  if (!run_owner) {
    VT_TRY(auto r, db_.Exec(ctx, sql, args));
    return r.rows_affected > 0;
  }
  // Tells a lost race from a real failure, since both leave the transaction as an error.
  bool lost = false;
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // The run's row first, in the order a cancel takes the two: neither
    // waits on the other.
    VT_CHECK(tx.Exec(ctx,
                     "UPDATE workflow_instances SET owner = ? WHERE status = 'running' AND id = "
                     "(SELECT workflow_instance_id FROM task_instances WHERE id = ?)",
                     {*run_owner, id}));
    // The owner update may match no row when the run is no longer running; the task is closed all
    // the same.
    VT_TRY(auto r, tx.Exec(ctx, sql, args));
    if (r.rows_affected > 0) return {};
    lost = true;  // rolls the owner back: the winner goes on with the run
    return Fail(NewError("task no longer open"));
  });
  if (st) return true;
  // The error made up to force the rollback stops here and becomes false; database errors go on to
  // the caller.
  if (lost) return false;
  return Fail(st.error());
}

Result<bool> WorkflowRepository::ReassignTaskIfOpen(const ctx::Context& ctx, uint64_t id, const std::string& assignee) {
  // Changes only the assignee: a task that was 'in_progress' stays so under its new one. The
  // status test in the same statement keeps a task closed a moment earlier from being altered.
  VT_TRY(auto r, db_.Exec(ctx,
                          "UPDATE task_instances SET assignee_id = ? "
                          "WHERE id = ? AND status IN ('pending', 'assigned', 'in_progress')",
                          {assignee, id}));
  return r.rows_affected > 0;
}

}  // namespace vantri::caldrin::workflow
