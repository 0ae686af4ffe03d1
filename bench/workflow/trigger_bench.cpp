// The event triggers: one change event dispatched to 500 published
// workflows against the same runs started by hand through the service, and
// a backlog of 100 events (one poll's worth) drained by one poll.
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/ai_workflow.h"
#include "platform/model/catalog.h"
#include "products/ostrel/workflow/service.h"
#include "testing/fake_caldrin.h"

namespace wf = vantri::ostrel::workflow;
using namespace vantri;

namespace {

// Times two ways of making the same workflow runs: change events served by a fake Caldrin and
// picked up by a poll, and direct calls to the service. A Fixture holds one database with its
// published workflows, and remembers the ids of those whose filter matches an Order event. The
// polled side clears the cursor and polls once, while the other side starts the remembered
// workflows by hand. The fake must hold the events before a poll is timed, and setup failures end
// the process through Must.
template <class T>
T Must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", ErrorText(r.error()).c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void Must(Status st) {
  if (!st) {
    std::fprintf(stderr, "%s\n", ErrorText(st.error()).c_str());
    std::exit(1);
  }
}

Json Events(int64_t first, int n, const std::string& type) {
  Json out = Json::array();
  // Ids run upwards from first without gaps, so Events(1, 3, "Order") gives ids 1, 2 and 3, with
  // object_id set to the same number as text.
  for (int i = 0; i < n; ++i)
    out.push_back(Json{{"id", first + i},
                       {"object_type_id", 1},
                       {"object_type_name", type},
                       {"object_id", std::to_string(first + i)},
                       {"action_name", "approve"},
                       {"params_json", R"({"amount":12.50})"},
                       {"prior_state_json", "{}"},
                       {"new_state_json", "{}"},
                       {"operation_id", "op"},
                       {"user_id", "u"},
                       {"created_at", "2024-05-01T10:00:00Z"}});
  return out;
}

struct Fixture {
  db::Database db;
  std::shared_ptr<wf::Service> svc;
  std::vector<std::string> matching;
  ctx::Context c = ctx::Background();

  Fixture(const std::string& path, const std::string& caldrin, int workflows, int match) {
    // The tables must exist before the service is built on this database and Create and Publish
    // write to it.
    db = Must(db::Database::Open("sqlite://" + path));
    Must(db::Migrate<model::WorkflowDefinition>(c, db));
    Must(db::Migrate<model::WorkflowExecution>(c, db));
    Must(db::Migrate<model::WorkflowNodeExecution>(c, db));
    Must(db::Migrate<model::Setting>(c, db));
    wf::Deps deps;
    deps.CaldrinBaseURL = caldrin;
    deps.CaldrinServiceToken = "bench";
    deps.Logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error);
    svc = wf::NewService(db, deps, {.master_key = crypto::DeriveMasterKey("bench")});
    // The definition is a lone trigger node, so a run has no further nodes to execute and the
    // figures stay close to the cost of starting and recording it.
    const Json doc = Json::parse(R"({"nodes":[{"id":"t","type":"trigger"}]})");
    for (int i = 0; i < workflows; ++i) {
      // The first `match` workflows listen for Order and the rest for Other. With 500 and 5, wf0
      // to wf4 match, while the other 495 are published too and still have to be ruled out by the
      // event side.
      const bool hit = i < match;
      auto def = Must(svc->Create(c, "creator",
                                  {.Name = "wf" + std::to_string(i),
                                   .Definition = doc,
                                   .TriggerConfig = Json{{"type", "event"},
                                                         {"filters", {{"object_types", {hit ? "Order" : "Other"}}}}}}));
      Must(svc->Publish(c, def.ID));
      if (hit) matching.push_back(def.ID);
    }
  }
  // The poll's position is kept in this table. Without clearing it, a repeated poll would start
  // after the events it had already taken and measure an empty poll.
  void ResetCursor() { Must(db.Exec(c, "DELETE FROM system_settings", {})); }
  // The runs one Order event makes, started by hand.
  void ByHand(int events) {
    for (int e = 0; e < events; ++e) {
      // Ids start at 1, as in the events given to the fake, and each event is parsed and converted
      // to trigger data here, so that work is counted on this side too. ByHand(1) with 500 matches
      // makes 500 runs; ByHand(100) with one match makes 100.
      const Json data = wf::EventTriggerData(*wf::ParseChangeEvent(Events(1 + e, 1, "Order")[0]));
      for (const auto& id : matching) Must(svc->Run(c, id, wf::Viewer{.user_id = "creator", .admin = true}, data));
    }
  }
};

}  // namespace

int main() {
  log::SetLevel(log::Level::Error);
  testing::FakeCaldrin caldrin;
  Must(caldrin.Start());
  char tmpl[] = "/tmp/trigger-bench.XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);

  {
    // One event, 500 published event workflows.
    for (int match : {500, 5}) {
      Fixture f((dir / ("dispatch" + std::to_string(match) + ".db")).string(), caldrin.BaseURL(), 500, match);
      caldrin.SetChangeEvents(Events(1, 1, "Order"));
      const std::string name = "one event, 500 published, " + std::to_string(match) + " match";
      bench::Compare(name.c_str(),
                     [&] {
                       f.ResetCursor();
                       f.svc->Events()->PollOnce();
                     },
                     [&] { f.ByHand(1); }, 1, bench::kMilliseconds);
    }
  }
  {
    // A backlog of 100 events, one workflow each.
    Fixture f((dir / "backlog.db").string(), caldrin.BaseURL(), 1, 1);
    caldrin.SetChangeEvents(Events(1, 100, "Order"));
    bench::Compare("backlog of 100 events, one poll, 1 workflow", [&] {
      f.ResetCursor();
      f.svc->Events()->PollOnce();
    }, [&] { f.ByHand(100); }, 1, bench::kMilliseconds);
    // Zero-cost runs: the poll, the matching and the cursor alone.
    wf::EventScheduler bare({.base_url = caldrin.BaseURL(),
                             .token = [] { return std::string("bench"); },
                             .db = f.db,
                             .logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error),
                             .run = [](const ctx::Context&, const std::string&, const Json&) {}});
    bench::Alone("backlog of 100 events, one poll, zero-cost runs", [&] {
      f.ResetCursor();
      bare.PollOnce();
    }, 3, bench::kMilliseconds);
  }
  // The fixtures live in the inner scopes above, so they are destroyed before the folder with
  // their database files is removed.
  std::filesystem::remove_all(dir);
  return 0;
}
