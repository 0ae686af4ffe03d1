// Actions and workflows against an anchor in the same run, alternated over
// 3 rounds; min and median of ours / anchor are printed.
//
//   writepath_bench          (SQLite files in a temp folder)
//
//  1. Executed actions (a modify with schema, permission check, run
//     registration, edit records, change event and audit) on a warehouse
//     orders table of 10,000 rows, each call with its own idempotency key,
//     from 1 and from 16 callers: calls per second and p50/p99 latency.
//     Anchors: the same UPDATE run directly on the connector, and that
//     UPDATE beside the platform's rows of a run (run row, edit record,
//     change event, success mark) written by hand in one transaction.
//  2. Start (to the first human task) and approval (to the end) of a
//     10-node workflow. Anchor: inserting the instance and task rows alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/connector/connector_testing.h"
#include "platform/datasource/connector_cache.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/identity.h"
#include "products/caldrin/workflow/service.h"
#include "products/caldrin/writepath/executor.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::caldrin;

namespace {

using bench::Compare;

// Compares the action executor and the workflow service with hand-written database work that does
// the core of the same job. Load spreads calls over threads and gathers latencies, and CompareLoad
// alternates it between the two sides. main first builds a platform database and a separate source
// database, then runs the action comparisons, then workflow starts, then approvals. The approvals
// consume human tasks left open by the starts, so that order matters. Check ends the process on
// the first failure, so no figures are printed for work that did not succeed.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

// Grants each request at once, so the permission step costs no more than the call itself.
class Allow final : public writepath::Authorizer {
 public:
  Result<bool> AuthorizeUser(const ctx::Context&, const std::string&, const std::string&, const std::string&) override {
    return true;
  }
};
// Drops the event and reports success, which keeps the cost of a log store out of the figures.
class NullLogger final : public writepath::EventLogger {
 public:
  Status LogEventRef(const ctx::Context&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, const Json&, const std::string&) override {
    return {};
  }
};

// Throughput of one Load in calls per second, with its median and 99th percentile latency in
// microseconds.
struct Figures {
  double per_second = 0, p50 = 0, p99 = 0;
};

// n calls spread over `callers` threads; latencies in microseconds.
Figures Load(int callers, int n, const std::function<void(int)>& call) {
  // One list per thread, so threads can record latencies without a lock; they are merged only
  // after the joins.
  std::vector<std::vector<double>> lat(static_cast<size_t>(callers));
  std::atomic<int> next{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  // c is captured by value because the loop goes on changing it while earlier threads run; the
  // rest is captured by reference and outlives the threads, which are joined below.
  for (int c = 0; c < callers; ++c)
    ts.emplace_back([&, c] {
      // Threads take the next free index from a shared counter, so a slow call does not hold back
      // the others and each index from 0 to n - 1 is used exactly once. A thread stops when it
      // draws n or more.
      for (int i; (i = next.fetch_add(1)) < n;) {
        auto s = std::chrono::steady_clock::now();
        call(i);
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
      }
    });
  for (auto& t : ts) t.join();
  // Wall time from before the threads start until the last one ends, so thread creation counts
  // towards calls per second but not towards the latencies.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Percentiles are picked by index from the sorted list: 300 calls give indexes 150 and 297, 600
  // give 300 and 594. n must be at least 1, or the list is empty and has no element to read.
  return {n / secs, all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

void CompareLoad(const char* name, int callers, int n, const std::function<void(int)>& ours,
                 const std::function<void(int)>& anchor) {
  std::vector<Figures> o, a;
  std::vector<double> r;
  // Both sides run in each round, so a slow spell of the machine tends to touch both and distorts
  // their ratio less.
  for (int round = 0; round < 3; ++round) {
    o.push_back(Load(callers, n, ours));
    a.push_back(Load(callers, n, anchor));
    // Rates are inverse to time, so anchor over ours gives the time ratio: 1000 anchor calls per
    // second against 250 of ours is 4.00, meaning ours takes four times as long.
    r.push_back(a.back().per_second / o.back().per_second);
  }
  // Turns a function that picks a field into a comparison of two Figures by that field.
  auto by = [](auto f) { return [f](const Figures& x, const Figures& y) { return f(x) < f(y); }; };
  std::sort(o.begin(), o.end(), by([](const Figures& f) { return f.per_second; }));
  std::sort(a.begin(), a.end(), by([](const Figures& f) { return f.per_second; }));
  std::sort(r.begin(), r.end());
  // Index 1 of three sorted rounds is the median. The three lists are sorted separately, so the
  // printed rates may come from different rounds and their quotient need not equal the median
  // ratio.
  std::printf("%-34s ours %8.0f/s p50 %8.1f us p99 %8.1f us | anchor %8.0f/s p50 %8.1f us p99 %8.1f us | "
              "time ratio min %6.2f median %6.2f\n",
              name, o[1].per_second, o[1].p50, o[1].p99, a[1].per_second, a[1].p50, a[1].p99, r[0], r[1]);
}

}  // namespace

int main() {
  auto ctx = ctx::Background();
  auto platform = vantri::testing::TempSQLite();
  auto source = vantri::testing::TempSQLite();
  Check(platform && source, "temp databases");
  Check(ontology::AutoMigrate(ctx, platform->db()).has_value(), "ontology tables");
  Check(workflow::AutoMigrate(ctx, platform->db()).has_value(), "workflow tables");
  // The human task's assignee is a stored user.
  Check(db::Migrate<model::User>(ctx, platform->db()).has_value(), "users table");
  model::User boss{.ID = "boss", .Username = "boss"};
  Check(db::Insert(ctx, platform->db(), boss).has_value(), "user");
  const auto& src = source->db();
  Check(src.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, status TEXT, amount INTEGER, updated_at TIMESTAMP)")
            .has_value(), "orders");
  // A single transaction holds all 10,000 inserts, which avoids a commit per row. Ids run from 1
  // to 10000, the range the timed calls write to.
  Check(src.Transaction(ctx, [&](db::Tx& tx) -> Status {
          for (int i = 1; i <= 10000; ++i)
            VT_CHECK(tx.Exec(ctx, "INSERT INTO orders (id, status, amount) VALUES (?, 'open', ?)", {i, i % 97}));
          return {};
        }).has_value(), "rows");

  ontology::OntologyObjectType t{.Name = "order", .DisplayName = "Order", .DataSourceID = 1, .BaseTable = "orders",
                                 .PkColumn = "id"};
  // The type goes in before its properties and the action, because they refer to it through t.ID.
  Check(db::Insert(ctx, platform->db(), t).has_value(), "type");
  for (const char* p : {"id", "status", "amount"}) {
    ontology::OntologyProperty prop{.ObjectTypeID = t.ID, .Name = p, .DataType = "text"};
    Check(db::Insert(ctx, platform->db(), prop).has_value(), "property");
  }
  // The template's :status and :id carry the names of the two parameters the schema requires, and
  // these are the parameters the timed call sends.
  ontology::OntologyAction a{
      .Name = "set_status", .ObjectTypeID = t.ID,
      .ParamSchema = R"({"type":"object","required":["id","status"],"properties":{"id":{"type":"integer"},"status":{"type":"string","maxLength":32}}})",
      .EditType = "modify",
      .WriteBackConfig = R"({"data_source_id":1,"sql_template":"UPDATE orders SET status = :status WHERE id = :id"})"};
  Check(db::Insert(ctx, platform->db(), a).has_value(), "action");

  auto store = std::make_shared<writepath::OntologyStore>(ontology::NewOntologyRepository(platform->db()));
  // One connector shared by the calls, as a provider over a pool would do.
  auto conn = connector::CreateConnector(connector::SourceForTestURL(source->url(), db::Dialect::SQLite));
  Check(conn.has_value(), "connector");
  connector::ConnectorPtr shared = *conn;
  // One store serves as ontology, run, edit, event and completion port, so the platform's rows all
  // go to the platform database, while the UPDATE goes to the source database.
  writepath::Ports ports{.Ontology = store, .Runs = store, .Authz = std::make_shared<Allow>(),
                         .Logger = std::make_shared<NullLogger>(), .RecordScope = nullptr, .PropertyPerm = nullptr,
                         .ConnectorFor = [&](const ctx::Context&, uint64_t) -> Result<connector::ConnectorPtr> {
                           // Opens a new connector on each call, so the first two comparisons
                           // include that cost; the pooled ones below leave it out. The data
                           // source id is ignored, as there is only one source.
                           auto c = connector::CreateConnector(connector::SourceForTestURL(source->url(), db::Dialect::SQLite));
                           return c;
                         },
                         .Lineage = nullptr, .Edits = store, .Events = store, .Completion = store};
  auto ex = std::make_shared<writepath::Executor>(ports);
  // Counts on across rounds and executors, whereas i starts again at 0 in each Load. Building the
  // key from i would repeat keys, and a repeated key stands for the same request rather than a new
  // action.
  std::atomic<int> key{0};
  // ex is captured by reference, so assigning a new executor to it later changes what this same
  // function measures.
  auto ours = [&](int i) {
    // i % 10000 + 1 stays within the stored ids: i = 0 writes s0 to row 1, and i = 299 writes s5
    // to row 300. The anchor uses the same formulas, so both sides update the same rows with the
    // same values.
    auto o = ex->Execute(ctx, {.ActionName = "set_status", .ObjectTypeID = t.ID,
                               .Params = {{"id", i % 10000 + 1}, {"status", "s" + std::to_string(i % 7)}},
                               .IdempotencyKey = "k" + std::to_string(key.fetch_add(1)), .Mode = "", .UserID = "bench",
                               .Username = ""});
    Check(!o.Err, "execute");
  };
  auto anchor = [&](int i) {
    // Uses the one connector opened during setup, so the anchor never pays for opening one.
    Check(shared->ExecWrite(ctx, "UPDATE orders SET status = ? WHERE id = ?", {"s" + std::to_string(i % 7), i % 10000 + 1})
              .has_value(), "anchor write");
  };
  std::atomic<int> hand_key{0};
  auto by_hand = [&](int i) {
    // The source UPDATE runs first and outside the transaction below, since the two databases are
    // separate.
    anchor(i);
    Check(platform->db().Transaction(ctx, [&](db::Tx& tx) -> Status {
            ontology::ActionRun run{.ActionName = "set_status", .ObjectTypeID = t.ID,
                                    .IdempotencyKey = "h" + std::to_string(hand_key.fetch_add(1)), .RequestHash = "x",
                                    .Mode = "RUN", .Status = "pending", .UserID = "bench"};
            // The run must be inserted first: its id forms the OperationID shared by the edit and
            // the event, and the last statement uses it to mark the run as a success.
            VT_CHECK(db::Insert(ctx, tx, run));
            ontology::OntologyEdit e{.OperationID = "run_" + std::to_string(run.ID), .ActionID = a.ID,
                                     .ObjectTypeID = t.ID, .ObjectID = std::to_string(i % 10000 + 1),
                                     .PropertyAPIName = "status", .OldValue = "\"open\"", .NewValue = "\"s1\"",
                                     .PriorState = "{}", .ObjectVersion = 1, .Mode = "direct", .CreatedBy = "bench"};
            VT_CHECK(db::Insert(ctx, tx, e));
            ontology::ObjectChangeEvent ev{.ObjectTypeID = t.ID, .ObjectTypeName = "order",
                                           .ObjectID = e.ObjectID, .ActionName = "set_status", .ParamsJSON = "{}",
                                           .PriorStateJSON = "{}", .NewStateJSON = "{}", .OperationID = e.OperationID,
                                           .UserID = "bench"};
            VT_CHECK(db::Insert(ctx, tx, ev));
            VT_CHECK(tx.Exec(ctx, "UPDATE action_runs SET status = 'success', result_json = ? WHERE id = ?",
                             {"{\"rows_affected\":1}", run.ID}));
            return {};
          }).has_value(), "anchor rows");
  };
  CompareLoad("execute action, 1 caller", 1, 300, ours, anchor);
  CompareLoad("execute action, 16 callers", 16, 600, ours, anchor);
  // The same with a provider that keeps one pooled connector open.
  auto kept = datasource::Borrowed(shared);
  // Hands out the one open connector for each request. kept is captured by reference and has to
  // live as long as the executor that uses this provider.
  ports.ConnectorFor = [&](const ctx::Context&, uint64_t) -> Result<connector::ConnectorPtr> { return kept; };
  ex = std::make_shared<writepath::Executor>(ports);
  CompareLoad("  pooled connector, 1 caller", 1, 300, ours, anchor);
  CompareLoad("  pooled connector, 16 callers", 16, 600, ours, anchor);
  CompareLoad("  pooled, vs the rows by hand, 1 caller", 1, 300, ours, by_hand);
  CompareLoad("  pooled, vs the rows by hand, 16 callers", 16, 600, ours, by_hand);

  // A 10-node workflow: start, 3 scripts, gateway, wait, auto task, human task, auto task, end.
  auto svc = workflow::NewWorkflowService(platform->db());
  workflow::CreateWorkflowRequest r{.Name = "ten"};
  // v2 reads the variable a that v1 sets, so the scripts have to stay in this order.
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "v1", .Type = "script_task", .Config = {{"script_type", "set_var"}, {"assign", {{"a", 1}}}}},
             {.ID = "v2", .Type = "script_task", .Config = {{"script_type", "set_var"}, {"assign", {{"b", "{{a}}"}}}}},
             {.ID = "v3", .Type = "script_task", .Config = {{"script_type", "js"}}},
             {.ID = "g", .Type = "gateway"},
             {.ID = "w", .Type = "wait"},
             {.ID = "a1", .Type = "auto_task", .Config = {{"action", "noop"}}},
             {.ID = "h", .Type = "human_task", .Label = "Approve", .Config = {{"assignee_user", "boss"}}},
             {.ID = "a2", .Type = "auto_task", .Config = {{"action", "noop"}}},
             {.ID = "e", .Type = "end"}};
  // The gateway has two ways out: to the wait node if amount is above 10, or straight to the end.
  // The starts below pass 50, which satisfies the condition and leads through w and a1 to the
  // human task h.
  r.Edges = {{"s", "v1", ""}, {"v1", "v2", ""}, {"v2", "v3", ""}, {"v3", "g", ""}, {"g", "w", "{{amount}} > 10"},
             {"g", "e", ""}, {"w", "a1", ""}, {"a1", "h", ""}, {"h", "a2", ""}, {"a2", "e", ""}};
  auto wid = svc->CreateWorkflow(ctx, r, "bench");
  Check(wid.has_value(), "workflow");
  Check(svc->PublishWorkflow(ctx, *wid).has_value(), "publish");
  std::vector<uint64_t> tasks;
  Compare("workflow start (10 nodes)",
          [&] {
            auto s = svc->StartWorkflow(ctx, *wid, {{"amount", 50}}, "bench");
            // A status of running shows that the instance is still open after the start; one that
            // had gone from the gateway straight to the end would have no task left to approve.
            Check(!s.Err && s.Instance->Status == "running", "start");
          },
          [&] {
            workflow::WorkflowInstance i{.WorkflowID = *wid, .TriggerUser = "bench", .InputData = "{}",
                                         .StartedAt = text::Now()};
            // The instance is created first because the task row refers to it by i.ID.
            Check(svc->Repository().CreateInstance(ctx, i).has_value(), "instance");
            workflow::TaskInstance task{.WorkflowInstanceID = i.ID, .NodeID = "h", .Type = "human_task",
                                        .Status = "assigned", .AssigneeID = "boss"};
            Check(svc->Repository().CreateTask(ctx, task).has_value(), "task");
          },
          100);
  auto open = svc->MyTasks(ctx, "boss");
  Check(open.has_value(), "tasks");
  // boss also holds the bare task rows the anchor wrote, with the same node id h. Those belong to
  // instances created without a runtime context, so the test on the instance keeps only tasks of
  // workflows that were really started and can run on to the end.
  for (const auto& task : *open)
    if (task.NodeID == "h") {
      auto inst = svc->Repository().GetInstance(ctx, task.WorkflowInstanceID);
      if (inst && *inst && (*inst)->Status == "running" && !(*inst)->RuntimeContext.empty()) tasks.push_back(task.ID);
    }
  size_t next = 0;
  Compare("workflow approval (to the end)",
          [&] {
            // Each approval uses up one task, since a closed task cannot stand in for another
            // approval. The start comparison must therefore leave at least as many open tasks as
            // this one consumes.
            Check(next < tasks.size(), "enough tasks");
            Check(svc->ApproveTask(ctx, tasks[next++], "boss", "ok").has_value(), "approve");
          },
          [&] {
            // The anchor writes and closes its own task row, so it takes nothing from the
            // collected list. It does not advance any workflow, so the nodes after the approval
            // count only on our side.
            workflow::TaskInstance task{.WorkflowInstanceID = 1, .NodeID = "h", .Type = "human_task",
                                        .Status = "assigned", .AssigneeID = "boss"};
            Check(svc->Repository().CreateTask(ctx, task).has_value(), "task");
            Check(svc->Repository().CloseTaskIfOpen(ctx, task.ID, "completed", "ok", text::Now(), "{}").has_value(),
                  "close");
          },
          90);
  std::printf("time ratio = ours / anchor (per call)\n");
  return 0;
}
