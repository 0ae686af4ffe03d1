// A graph node write as the create route does it (the snapshot store's
// upsert, then "node.created" on the bus, whose subscribers are the event
// log and the pattern scheduler) with the six built-in rules active over
// 10,000 timeline entities (three events each), against the same write on
// a copy whose three unscheduled rules are not active, so that no rule runs
// inside the publish. SQLite files in WAL mode, as the program opens them.
// Goal: within 3x. Then the same pair with a timeline event written before
// each node write, and the three association rules against their SQL.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/graph/disk.h"
#include "products/brennic/pattern/scheduler.h"
#include "products/brennic/timeline/timeline.h"

using namespace vantri;
namespace brennic = vantri::brennic;

namespace {

template <class R>
void Check(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, ErrorText(r.error()).c_str());
    std::exit(1);
  }
}

struct Program {
  db::Database db;
  std::shared_ptr<brennic::graph::GraphStore> store;
  std::shared_ptr<brennic::eventbus::Bus> bus;
  std::shared_ptr<brennic::timeline::TimelineService> timeline;
  std::shared_ptr<brennic::pattern::PatternService> svc;
  std::shared_ptr<brennic::pattern::Scheduler> sched;
  int writes = 0;

  // A timeline event through the service, which moves the table's version.
  void Event(const ctx::Context& c) {
    Check(timeline->CreateEvent(c, {.Title = "event", .EventTime = text::Now(), .EventType = "login",
                                    .EntityID = "ent-0"}),
          "event");
  }

  // One node write and its event.
  void Write(const ctx::Context& c, const char* prefix) {
    const std::string id = std::string(prefix) + std::to_string(++writes);
    Check(store->UpsertNode(c, {.ID = id, .Type = "person", .Label = id}), "upsert");
    Check(bus->Publish(c, {.Topic = "node.created", .Type = "node.created",
                           .Payload = Json{{"node_id", id}, {"type", "person"}, {"label", id}}, .Source = "graph"}),
          "publish");
  }
};

Program open(const std::filesystem::path& dir, const std::string& name, int entities, bool rules_active) {
  const ctx::Context c = ctx::Background();
  auto db = db::Database::Open("sqlite://" + (dir / (name + ".db")).string() +
                               "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  Check(db, "open");
  Check(brennic::eventbus::AutoMigrate(c, *db), "migrate events");
  Check(brennic::timeline::AutoMigrate(c, *db), "migrate timeline");
  Check(brennic::pattern::AutoMigrate(c, *db), "migrate patterns");
  std::mt19937 rng(11);
  const char* types[] = {"transfer_in", "transfer_out", "registration", "phone_bind",
                         "meeting",     "gathering",    "login",        "transaction"};
  std::vector<brennic::timeline::TimelineEvent> rows;
  const Time now = text::Now();
  for (int e = 0; e < entities; ++e)
    for (int k = 0; k < 3; ++k)
      rows.push_back({.Title = "event", .EventTime = now - std::chrono::hours(rng() % 2000),
                      .EventType = types[rng() % 8], .EntityID = "ent-" + std::to_string(e)});
  Check(db->Transaction(c, [&](db::Tx& tx) { return db::InsertMany(c, tx, rows); }), "events");
  Check(brennic::pattern::SeedPresetRules(c, *db), "seed");
  if (!rules_active)
    Check(db->Exec(c, "UPDATE pattern_rules SET status = 'testing' WHERE schedule = '' OR schedule IS NULL"), "rules");
  auto store = brennic::graph::NewDiskGraphStore((dir / (name + ".json")).string());
  Check(store, "graph");
  Program p{.db = *db, .store = *store, .bus = std::make_shared<brennic::eventbus::Bus>(), .timeline = nullptr,
            .svc = nullptr, .sched = nullptr};
  log::Logger quiet(std::make_shared<log::MemorySink>());
  for (const auto& topic : brennic::eventbus::DomainTopics())
    Check(p.bus->Subscribe(c, topic, brennic::eventbus::NewPersistHandler(p.db, quiet)), "persist");
  p.timeline = brennic::timeline::NewTimelineService(p.db);
  p.svc = brennic::pattern::NewPatternServiceWithGraph(p.db, p.timeline, p.bus, p.store);
  p.sched = std::make_shared<brennic::pattern::Scheduler>(quiet);
  Check(p.sched->Start(c, p.svc, p.bus), "scheduler");
  return p;
}

}  // namespace

// The number of timeline entities on the command line replaces 10,000.
int main(int argc, char** argv) {
  const int entities = argc > 1 ? std::atoi(argv[1]) : 10000;
  const auto dir = std::filesystem::temp_directory_path() / ("brennic-pattern-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const ctx::Context c = ctx::Background();
  {
    Program ours = open(dir, "active", entities, true);
    Program anchor = open(dir, "quiet", entities, false);
    // The first write records the hits; later ones find them again.
    ours.Write(c, "warm-");
    anchor.Write(c, "warm-");
    auto hits = db::Count<brennic::pattern::PatternHit>(c, ours.db, "");
    Check(hits, "hits");
    std::printf("%d timeline entities, %lld hits after the first write\n", entities, static_cast<long long>(*hits));
    char name[96];
    std::snprintf(name, sizeof name, "node write, %d entities, rules active", entities);
    bench::Compare(
        name, [&] { ours.Write(c, "n-"); }, [&] { anchor.Write(c, "n-"); }, 20, bench::kMilliseconds);
    // A timeline event before each write: the kept results are made again.
    std::snprintf(name, sizeof name, "timeline event + node write, %d entities", entities);
    bench::Compare(
        name, [&] { ours.Event(c); ours.Write(c, "t-"); }, [&] { anchor.Event(c); anchor.Write(c, "t-"); }, 20,
        bench::kMilliseconds);
    // The same three evaluations against the database's own grouped count
    // of the same rows (what each association rule asks of it).
    const char* pairs[][2] = {{"transfer_in", "transfer_out"}, {"registration", "phone_bind"}, {"meeting", "gathering"}};
    const int64_t supports[] = {1, 2, 2};
    std::snprintf(name, sizeof name, "3 association rules, %d entities, vs SQL", entities);
    bench::Compare(
        name,
        [&] { Check(brennic::pattern::evaluateEventDriven(c, ours.svc.get(), {}), "evaluate"); },
        [&] {
          for (int i = 0; i < 3; ++i) {
            auto rows = ours.db.Query(
                c,
                "SELECT entity_id FROM timeline_events WHERE event_type = ? AND entity_id IS NOT NULL AND "
                "entity_id <> '' GROUP BY entity_id HAVING COUNT(*) >= ? INTERSECT SELECT entity_id FROM "
                "timeline_events WHERE event_type = ? AND entity_id IS NOT NULL AND entity_id <> '' GROUP BY "
                "entity_id HAVING COUNT(*) >= ?",
                {pairs[i][0], supports[i], pairs[i][1], supports[i]});
            Check(rows, "query");
          }
        },
        20, bench::kMilliseconds);
    ours.sched->Stop();
    anchor.sched->Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
