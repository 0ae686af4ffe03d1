// Two clients at once, a client that leaves, and a kill -9, over the real
// dorvane program on SQLite and PostgreSQL: writes of different fields of
// one record both stay, a state change racing another keeps the state last
// answered, a key rotation that a PUT of the encryption settings meets or a
// crash cuts leaves every secret readable, a pipeline run cut by a crash
// leaves no stage or step "running", and an upload whose client leaves
// leaves no artifact without its file; names that read alike stored at
// once leave one account.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/db/db.h"
#include "platform/text/text.h"
#include "products/dorvane/e2e/e2e_program.h"
#include "testing/fake_time.h"
#include "testing/loopback.h"
#include "testing/poll.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// Starts the program as a separate process, sends it competing HTTP requests or kills it, and then
// judges what was stored by reading it back through the API, the database or the artifact folder.
// The process, the administrator's client and token and the database handle live in the fixture.
// Start, or the same steps written out in a test that needs its own environment, has to come
// before Project and Do, which use that client and token. Race drives the two-sided cases; other
// tests start their own threads, each with its own client, and join them before looking at the
// outcome.
class ConcurrencyE2E : public RepoFolderE2E {
 protected:
  // An ASSERT in a helper returns from that helper alone, so tests wrap this call in
  // ASSERT_NO_FATAL_FAILURE to stop when the program does not come up or the login fails.
  void Start() {
    auto started = proc_.Start(LaunchOnDB());
    ASSERT_TRUE(started) << ErrorText(started.error());
    api_.emplace(proc_);
    admin_ = api_->Login("admin", kAdminPassword);
    ASSERT_FALSE(admin_.empty());
  }
  // Starts the program again on the same folder and database.
  void Restart() {
    auto started = proc_.Start(LaunchOnDB());
    ASSERT_TRUE(started) << ErrorText(started.error());
    // The client is built anew for the new process, and the login that follows replaces admin_. A
    // thread that reads admin_ must therefore be joined before a restart.
    api_.emplace(proc_);
    admin_ = api_->Login("admin", kAdminPassword);
  }
  // The program's own database, opened beside it.
  db::Database DB() {
    // Opened on first use and then kept, so the first call has to come after the program has
    // started and made its database. When opening fails, the failure is recorded, db_ stays empty
    // and the next call tries again.
    if (!db_) {
      auto opened = pg() ? db::Database::Open(pg()->url())
                         : db::Database::Open((proc_.WorkDir() / "data" / "dorvane_platform.db").string());
      EXPECT_TRUE(opened) << ErrorText(opened.error());
      if (opened) db_ = std::move(*opened);
    }
    return db_;
  }
  // Returns the project's API path, not its id: id 7 gives "/api/v1/projects/7". Tests append
  // routes to it, and where SQL needs the number they cut it out again after the last slash.
  std::string Project(const std::string& name) {
    auto made = api_->Do("POST", "/api/v1/projects", {{"name", name}}, Bearer(admin_));
    EXPECT_EQ(made.status, 201) << made.body;
    return "/api/v1/projects/" + std::to_string(made.json["data"].value("id", uint64_t{0}));
  }
  // Sends with the administrator's token over the given client. Racing threads come in here with a
  // Caller of their own; they all read admin_ without a lock, so it must not change while they
  // run.
  Answer As(Caller& caller, const std::string& method, const std::string& path, const Json& body = nullptr) {
    return caller.Do(method, path, body, Bearer(admin_));
  }
  // Uses the fixture's one client, for the test's own thread. Code on another thread goes through
  // As instead.
  Answer Do(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return As(*api_, method, path, body);
  }

  // Declared before the client and the database handle, so these two are destroyed first and do
  // not outlive the process object the client was built from.
  ProgramProcess proc_ = NewProcess();
  // Empty until the program has started; Do dereferences it without a check.
  std::optional<Caller> api_;
  std::string admin_;
  db::Database db_;
};

// One record, two requests sent together, and what must hold afterwards.
struct RaceCase {
  // Goes into the trace and into the failure message, where it tells which pair of writes lost
  // something.
  std::string name;
  // Makes the record of try i (and whatever the requests need).
  std::function<void(int)> setup;
  // These run at the same time on two threads, so whatever they share has to be settled in setup
  // and only read here. The answers are dropped unless the function itself stores them.
  std::function<void(Caller&, int)> a, b;
  // Empty when both writes stayed; else what was lost.
  std::function<std::string(int)> lost;
};

// Runs a and b of each try at the same moment, each from its own client,
// and counts the tries that lost a write.
int Race(const ProgramProcess& proc, const RaceCase& rc, int tries) {
  // Three parties: the two sides and this thread. Another participant would need the count raised,
  // or the waits would pair up wrongly.
  std::barrier sync(3);
  auto side = [&](const std::function<void(Caller&, int)>& fn) {
    // The threads hold proc, sync and tries by reference, which works because both are joined
    // before this function returns; fn is copied into the thread.
    return std::thread([&, fn] {
      // Made once per thread and reused for all tries, so the two requests of a try do not have to
      // share one client.
      Caller own(proc);
      for (int i = 0; i < tries; ++i) {
        // First wait: the record of this try exists now and the other side is ready too.
        sync.arrive_and_wait();
        fn(own, i);
        // Second wait: reports this side's request as answered, and holds the thread back until
        // the other side has finished as well.
        sync.arrive_and_wait();
      }
    });
  };
  std::thread ta = side(rc.a), tb = side(rc.b);
  int lost = 0;
  std::string first;
  for (int i = 0; i < tries; ++i) {
    // Both threads are at or on their way to their first wait, so this may rewrite the state they
    // capture, such as the path of the current record.
    rc.setup(i);
    // This wait releases the two requests; the one after it returns once both are answered.
    // Merging them would let lost read the record while a write is still under way.
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    if (auto what = rc.lost(i); !what.empty()) {
      // The first loss alone is kept as the example for the message; the rest are just counted.
      if (first.empty()) first = what;
      ++lost;
    }
  }
  // Each side waits twice per try, exactly as often as this thread does, so after the last try
  // both loops end by themselves and the joins return.
  ta.join();
  tb.join();
  // An EXPECT, so that one record type losing writes does not keep the remaining cases from
  // running.
  EXPECT_EQ(lost, 0) << rc.name << ": " << lost << " of " << tries << " tries lost a write, first: " << first;
  return lost;
}

// Two requests change different members of one record. A handler that reads the whole row, changes
// its member and writes all columns back would restore the old value of the other member whenever
// the two overlap; the cases look for that in one record type after another.
TEST_P(ConcurrencyE2E, TwoWritersOfOneRecordBothStay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("races");
  auto repo = Do("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
  ASSERT_EQ(repo.status, 201) << repo.body;
  const uint64_t repo_id = repo.json["data"]["id"];
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - {name: t, command: 'true'}\n");

  // One rule serves all tries of the healing policy case, whose records refer to it through
  // trigger_rule_id.
  auto rule = Do("POST", P + "/alert-rules", {{"name", "healed"}});
  ASSERT_EQ(rule.status, 201) << rule.body;
  const uint64_t rule_id = rule.json["data"]["id"];

  // Captured by reference in all the cases. Their setup assigns it while the two sides wait, after
  // which the sides and lost read it.
  std::string path;  // the record of the current try
  // Posts and returns the new record's id, or 0 when the answer's data has none. A lambda that
  // returns a value cannot use ASSERT, so a wrong status is recorded and the try goes on.
  auto made = [&](const std::string& route, const Json& body) {
    auto a = Do("POST", route, body);
    EXPECT_EQ(a.status, 201) << route << " " << a.body;
    return a.json["data"].value("id", uint64_t{0});
  };
  auto get = [&](const std::string& p) { return Do("GET", p).json["data"]; };
  // Missing tags, or tags that are not an array, give an empty list, so the check reports a lost
  // tag instead of failing on the JSON. The try number is not needed, as path already names the
  // record.
  auto tags = [&](int) {
    std::vector<std::string> out;
    const Json a = get(path);
    if (a.contains("tags") && a["tags"].is_array())
      for (const auto& t : a["tags"]) out.push_back(t);
    return out;
  };
  auto has = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  // Reads the stored status past the API, with the id cut from the path: "/api/v1/incidents/42"
  // gives 42. A null status reads "?", and a query that yields no row reads "(gone)"; neither
  // equals "resolved", so both count as a loss.
  auto incident_status = [&] {
    auto row = DB().QueryRow(ctx::Background(), "SELECT status FROM incidents WHERE id = ?",
                             {std::stoull(path.substr(path.rfind('/') + 1))});
    return row ? db::ToText((*row)[0]).value_or("?") : std::string("(gone)");
  };

  // The members follow the order of RaceCase: name, setup, a, b, lost. In a new case the right
  // outcome must not depend on which request comes first, since the race decides that differently
  // from try to try.
  const RaceCase cases[] = {
      {"security policy: severity warn to deny, and its description",
       [&](int i) {
         // The try number in the name keeps the records of one project apart: "p0", "p1" and so on
         // up to "p149".
         path = "/api/v1/security-policies/" +
                std::to_string(made(P + "/security-policies", {{"name", "p" + std::to_string(i)},
                                                               {"category", "deploy"},
                                                               {"rule_type", "custom"},
                                                               {"severity", "warn"}}));
       },
       [&](Caller& c, int) { As(c, "PUT", path, {{"severity", "deny"}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"description", "d" + std::to_string(i)}}); },
       [&](int i) -> std::string {
         // Read after both answers have come. The policy began as "warn" and without a
         // description, so either value missing means that the other request wrote over it.
         auto p = get(path);
         if (p["severity"] != "deny") return "severity " + p["severity"].dump();
         if (p["description"] != "d" + std::to_string(i)) return "description " + p["description"].dump();
         return "";
       }},
      {"pipeline: disabled, and renamed",
       [&](int i) {
         // Disabling has a route of its own while the renaming is a PUT, so two different handlers
         // write the same row here. The later two "disabled" cases have the same shape.
         path = "/api/v1/pipelines/" +
                std::to_string(made(P + "/pipelines", {{"name", "pl" + std::to_string(i)}, {"git_repo_id", repo_id}}));
       },
       [&](Caller& c, int) { As(c, "POST", path + "/disable"); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"name", "renamed" + std::to_string(i)}}); },
       [&](int i) -> std::string {
         auto p = get(path);
         if (p["status"] != "disabled") return "status " + p["status"].dump();
         if (p["name"] != "renamed" + std::to_string(i)) return "name " + p["name"].dump();
         return "";
       }},
      {"health check: disabled, and its interval changed",
       [&](int i) {
         path = "/api/v1/health-checks/" +
                std::to_string(made(P + "/health-checks", {{"name", "hc" + std::to_string(i)},
                                                           {"check_type", "tcp"},
                                                           {"interval_seconds", 3600},
                                                           {"check_config", {{"host", "127.0.0.1"}, {"port", 9}}}}));
       },
       [&](Caller& c, int) { As(c, "POST", path + "/disable"); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"interval_seconds", 600 + i}}); },
       [&](int i) -> std::string {
         auto h = get(path);
         if (h["enabled"] != false) return "enabled " + h["enabled"].dump();
         // Try 4 has to read 604. The record was made with 3600, so an interval write that got
         // lost shows as the old number.
         if (h["interval_seconds"] != 600 + i) return "interval " + h["interval_seconds"].dump();
         return "";
       }},
      {"healing policy: disabled, and renamed",
       [&](int i) {
         path = "/api/v1/healing-policies/" +
                std::to_string(made(P + "/healing-policies", {{"name", "h" + std::to_string(i)},
                                                              {"trigger_rule_id", rule_id},
                                                              {"action_type", "restart"}}));
       },
       [&](Caller& c, int) { As(c, "POST", path + "/disable"); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"name", "renamed" + std::to_string(i)}}); },
       [&](int i) -> std::string {
         auto h = get(path);
         if (h["enabled"] != false) return "enabled " + h["enabled"].dump();
         if (h["name"] != "renamed" + std::to_string(i)) return "name " + h["name"].dump();
         return "";
       }},
      {"alert rule: renamed, and its cool-down changed",
       [&](int i) {
         // Both sides use the same PUT with one member each; a member absent from the body has to
         // stay as stored, not as it was when the request began.
         path = "/api/v1/alert-rules/" + std::to_string(made(P + "/alert-rules", {{"name", "r" + std::to_string(i)}}));
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"name", "renamed" + std::to_string(i)}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"cooldown_seconds", 100 + i}}); },
       [&](int i) -> std::string {
         auto r = get(path);
         if (r["name"] != "renamed" + std::to_string(i)) return "name " + r["name"].dump();
         if (r["cooldown_seconds"] != 100 + i) return "cooldown " + r["cooldown_seconds"].dump();
         return "";
       }},
      {"environment: display name, and region",
       [&](int i) {
         path = "/api/v1/environments/" +
                std::to_string(made(P + "/environments", {{"name", "env" + std::to_string(i)}, {"type", "kubernetes"}}));
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"display_name", "shown" + std::to_string(i)}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"region", "r" + std::to_string(i)}}); },
       [&](int i) -> std::string {
         auto e = get(path);
         if (e["display_name"] != "shown" + std::to_string(i)) return "display name " + e["display_name"].dump();
         if (e["region"] != "r" + std::to_string(i)) return "region " + e["region"].dump();
         return "";
       }},
      {"git repository: renamed, and its default branch changed",
       [&](int i) {
         path = "/api/v1/git-repos/" +
                std::to_string(made(P + "/git-repos", {{"name", "g" + std::to_string(i)}, {"url", repo_.string()}}));
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"name", "renamed" + std::to_string(i)}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"default_branch", "b" + std::to_string(i)}}); },
       [&](int i) -> std::string {
         auto r = get(path);
         if (r["name"] != "renamed" + std::to_string(i)) return "name " + r["name"].dump();
         if (r["default_branch"] != "b" + std::to_string(i)) return "branch " + r["default_branch"].dump();
         return "";
       }},
      // Each writer sends the member it does not change back masked.
      {"notification channel: its address, and its secret, each sent with the other masked",
       [&](int i) {
         // The channel starts with the address ending in "/in" and the secret "s", values that
         // neither writer sends, so finding one of them afterwards shows whose write was undone.
         path = "/api/v1/notification-channels/" +
                std::to_string(made(P + "/notification-channels",
                                    {{"name", "ch" + std::to_string(i)},
                                     {"type", "webhook"},
                                     {"config", {{"url", "https://hooks.internal/in"}, {"secret", "s"}}}}));
       },
       [&](Caller& c, int i) {
         // "****" stands for keeping the stored value. If the mask were replaced by a secret read
         // before the other request stored its new one, this write would put the old secret back.
         As(c, "PUT", path,
            {{"config", {{"url", "https://hooks.internal/" + std::to_string(i)}, {"secret", "****"}}}});
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"config", {{"url", "****"}, {"secret", "s" + std::to_string(i)}}}}); },
       [&](int i) -> std::string {
         auto cfg = get(path)["config"];
         if (cfg["url"] != "https://hooks.internal/" + std::to_string(i)) return "url " + cfg["url"].dump();
         // Compares with the plain secret, "s3" in try 3, so this read must show it unmasked to
         // the administrator; "****" would count as a loss.
         if (cfg["secret"] != "s" + std::to_string(i)) return "secret " + cfg["secret"].dump();
         return "";
       }},
      {"artifact: a tag, and a scan",
       [&](int i) {
         path = "/api/v1/artifacts/" +
                std::to_string(made(P + "/artifacts", {{"name", "scan" + std::to_string(i)}, {"version", "1"}}));
       },
       [&](Caller& c, int) { As(c, "POST", path + "/tags", {{"tag", "t"}}); },
       [&](Caller& c, int) { As(c, "POST", path + "/scan"); },
       [&](int i) -> std::string {
         auto a = get(path);
         if (!has(tags(i), "t")) return "tags " + a["tags"].dump();
         // Either result of the scan will do, as the case asks just whether a result was stored.
         // It is read straight after the scan's answer, so the status has to be final by then.
         if (a["vulnerability_scan_status"] != "clean" && a["vulnerability_scan_status"] != "vulnerable")
           return "scan status " + a["vulnerability_scan_status"].dump();
         return "";
       }},
      {"artifact: two tags",
       [&](int i) {
         // Unlike the other cases, both sides change the same member. Two requests that each read
         // the empty list, append and store it would leave ["x"] or ["y"]; both tags have to be
         // there.
         path = "/api/v1/artifacts/" +
                std::to_string(made(P + "/artifacts", {{"name", "tags" + std::to_string(i)}, {"version", "1"}}));
       },
       [&](Caller& c, int) { As(c, "POST", path + "/tags", {{"tag", "x"}}); },
       [&](Caller& c, int) { As(c, "POST", path + "/tags", {{"tag", "y"}}); },
       [&](int i) -> std::string {
         auto t = tags(i);
         return has(t, "x") && has(t, "y") ? "" : "tags " + get(path)["tags"].dump();
       }},
      {"incident: acknowledged, and resolved",
       [&](int i) {
         // The project's number is the end of its path, as the SQL insert needs the id itself.
         const uint64_t project = std::stoull(P.substr(P.rfind('/') + 1));
         // The incident is put straight into the table as 'open', so the race starts from a known
         // state without an alert having to fire.
         auto res = DB().Exec(ctx::Background(),
                              "INSERT INTO incidents (project_id, title, severity, status, created_at) "
                              "VALUES (?, ?, 'warning', 'open', ?)",
                              {project, "i" + std::to_string(i), text::Now()});
         ASSERT_TRUE(res) << ErrorText(res.error());
         // Takes the highest id for the row just inserted, which holds as long as no other
         // incident is inserted in between; the two sides are waiting at this point.
         auto id = DB().QueryRow(ctx::Background(), "SELECT MAX(id) FROM incidents", {});
         ASSERT_TRUE(id);
         path = "/api/v1/incidents/" + std::to_string(db::ToInt((*id)[0]).value_or(0));
       },
       [&](Caller& c, int) { As(c, "POST", path + "/acknowledge"); },
       [&](Caller& c, int) { As(c, "POST", path + "/resolve", {{"note", "fixed"}}); },
       [&](int) -> std::string {
         // "resolved" is right in both orders. Acknowledged first, the incident is then resolved;
         // resolved first, a late acknowledgement must not set it back. The acknowledgement may be
         // refused, as its answer is not looked at.
         const std::string s = incident_status();
         return s == "resolved" ? "" : "answered resolved, stored " + s;
       }},
      {"sync target: its drift policy, and its health check path",
       [&](int i) {
         // The path in the repository carries the try number, so the targets of different tries do
         // not share one.
         path = "/api/v1/sync-targets/" +
                std::to_string(made(P + "/sync-targets", {{"git_repo_id", repo_id},
                                                          {"git_path", "deploy/" + std::to_string(i)},
                                                          {"sync_policy", "manual"}}));
       },
       [&](Caller& c, int) { As(c, "PUT", path, {{"drift_policy", "ignore"}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"health_check_path", "/healthz/" + std::to_string(i)}}); },
       [&](int i) -> std::string {
         auto t = get(path);
         if (t["drift_policy"] != "ignore") return "drift policy " + t["drift_policy"].dump();
         if (t["health_check_path"] != "/healthz/" + std::to_string(i))
           return "health check path " + t["health_check_path"].dump();
         return "";
       }},
      {"config template: renamed, and its description",
       [&](int i) {
         path = "/api/v1/config-templates/" +
                std::to_string(made(P + "/config-templates", {{"name", "ct" + std::to_string(i)}}));
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"name", "renamed" + std::to_string(i)}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"description", "d" + std::to_string(i)}}); },
       [&](int i) -> std::string {
         auto t = get(path);
         if (t["name"] != "renamed" + std::to_string(i)) return "name " + t["name"].dump();
         if (t["description"] != "d" + std::to_string(i)) return "description " + t["description"].dump();
         return "";
       }},
      // A scope of its own per try: the clean-up reads only "project".
      {"cleanup policy: its keep count, and its kept tags",
       [&](int i) {
         path = "/api/v1/cleanup-policies/" +
                std::to_string(made(P + "/cleanup-policies", {{"scope", "s" + std::to_string(i)}, {"keep_count", 5}}));
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"keep_count", 20 + i}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"keep_tags", Json::array({"keep" + std::to_string(i)})}}); },
       [&](int i) -> std::string {
         // This case finds its policy by id in the project's list rather than by a GET on its own
         // path. The id is held as Json so that it compares directly with the listed one.
         const Json id = std::stoull(path.substr(path.rfind('/') + 1));
         Json p;
         for (const auto& listed : get(P + "/cleanup-policies"))
           if (listed["id"] == id) p = listed;
         if (p.is_null()) return "policy not listed";
         if (p["keep_count"] != 20 + i) return "keep count " + p["keep_count"].dump();
         // The default covers a policy listed without the member: it then reads as null and is
         // reported as lost instead of failing on a missing key.
         if (p.value("keep_tags", Json()) != Json::array({"keep" + std::to_string(i)}))
           return "kept tags " + p.value("keep_tags", Json()).dump();
         return "";
       }},
      // An environment of its own per try; its first read makes the settings.
      {"monitoring settings: the scrape interval, and the log retention",
       [&](int i) {
         // The path carries its query, "?environment_id=1000" for try 0. The GET here creates the
         // settings before the race, so both PUTs update an existing record instead of also
         // competing to create it.
         path = P + "/monitoring-config?environment_id=" + std::to_string(1000 + i);
         auto made_now = Do("GET", path);
         EXPECT_EQ(made_now.status, 200) << made_now.body;
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"scrape_interval_seconds", 60 + i}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"logs_retention_days", 30 + i}}); },
       [&](int i) -> std::string {
         auto m = get(path);
         if (m["scrape_interval_seconds"] != 60 + i) return "scrape interval " + m["scrape_interval_seconds"].dump();
         if (m["logs_retention_days"] != 30 + i) return "log retention " + m["logs_retention_days"].dump();
         return "";
       }},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    // Whether two requests overlap is up to timing, so each case gets 150 tries; a single good try
    // would say little.
    Race(proc_, rc, 150);
  }
  // The program must also stop with exit code 0 within the limit after all this, which a process
  // that crashed or hung during the races would not do.
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// An update racing the deletion of its record never brings the row back:
// afterwards the record is gone, whichever came first.
TEST_P(ConcurrencyE2E, AnUpdateRacingADeletionNeverBringsTheRowBack) {
  // The danger here is an update that has read the record before the deletion and stores it
  // afterwards: if it inserts when no row is left, the deleted record returns.
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("deletions");
  auto repo = Do("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
  ASSERT_EQ(repo.status, 201) << repo.body;
  const uint64_t repo_id = repo.json["data"]["id"];
  auto rule = Do("POST", P + "/alert-rules", {{"name", "healed"}});
  ASSERT_EQ(rule.status, 201) << rule.body;
  const uint64_t rule_id = rule.json["data"]["id"];

  std::string path;
  // Posts and then points path at the new record itself: kind "pipelines" and id 4 give
  // "/api/v1/pipelines/4". The kind is passed separately because the record's own route does not
  // lie under the project.
  auto made = [&](const std::string& route, const std::string& kind, const Json& body) {
    auto a = Do("POST", route, body);
    EXPECT_EQ(a.status, 201) << route << " " << a.body;
    path = "/api/v1/" + kind + "/" + std::to_string(a.json["data"].value("id", uint64_t{0}));
  };
  // Nothing but 404 passes; another status, a server error included, is reported with its body.
  auto gone = [&](int) -> std::string {
    auto a = Do("GET", path);
    return a.status == 404 ? "" : "deleted, yet answers " + std::to_string(a.status) + " " + a.body;
  };
  // Shared by the cases as their second side, while the first side is the update that may come too
  // late.
  auto remove = [&](Caller& c, int) { As(c, "DELETE", path); };
  auto name = [](const char* prefix, int i) { return prefix + std::to_string(i); };
  std::string answer;  // an update's answer that no caller may get
  const RaceCase cases[] = {
      {"security policy",
       [&](int i) {
         made(P + "/security-policies", "security-policies",
              {{"name", name("p", i)}, {"category", "deploy"}, {"rule_type", "custom"}, {"severity", "warn"}});
       },
       [&](Caller& c, int) { As(c, "PUT", path, {{"severity", "deny"}}); }, remove, gone},
      {"pipeline",
       [&](int i) { made(P + "/pipelines", "pipelines", {{"name", name("pl", i)}, {"git_repo_id", repo_id}}); },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"name", name("renamed", i)}}); }, remove, gone},
      {"health check",
       [&](int i) {
         made(P + "/health-checks", "health-checks",
              {{"name", name("hc", i)},
               {"check_type", "tcp"},
               {"interval_seconds", 3600},
               {"check_config", {{"host", "127.0.0.1"}, {"port", 9}}}});
       },
       [&](Caller& c, int i) { As(c, "PUT", path, {{"interval_seconds", 600 + i}}); }, remove, gone},
      {"healing policy",
       [&](int i) {
         made(P + "/healing-policies", "healing-policies",
              {{"name", name("h", i)}, {"trigger_rule_id", rule_id}, {"action_type", "restart"}});
       },
       [&](Caller& c, int) { As(c, "POST", path + "/disable"); }, remove, gone},
      // The update that meets the deletion answers as a missing rule does.
      {"alert rule", [&](int i) { made(P + "/alert-rules", "alert-rules", {{"name", name("r", i)}}); },
       [&](Caller& c, int i) {
         // Stored by the racing thread and read by lost after the second barrier wait, so answer
         // needs no lock.
         auto a = As(c, "PUT", path, {{"cooldown_seconds", 100 + i}});
         // 200 means that the update came before the deletion, 404 that it came after. Anything
         // else would show the caller the race itself.
         if (a.status != 200 && a.status != 404) answer = "update answered " + std::to_string(a.status) + " " + a.body;
       },
       remove,
       [&](int i) -> std::string {
         // Taking the text also empties it, so a bad answer counts against its own try and not
         // against the following ones as well.
         std::string bad = std::exchange(answer, std::string());
         return bad.empty() ? gone(i) : bad;
       }},
      {"artifact", [&](int i) { made(P + "/artifacts", "artifacts", {{"name", name("a", i)}, {"version", "1"}}); },
       [&](Caller& c, int) { As(c, "POST", path + "/tags", {{"tag", "t"}}); }, remove, gone},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    Race(proc_, rc, 60);
  }
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// A clean-up judges each artifact as it is when it comes to it: one given a
// kept tag meanwhile stays. The tag has to land while the clean-up deletes
// the artifacts before it; a round in which the clean-up was quicker is
// tried again with new artifacts.
TEST_P(ConcurrencyE2E, ACleanUpKeepsAnArtifactTaggedToBeKeptMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("kept");
  // keep_count 1 keeps the newest version of "web" and makes the older ones due for deletion; the
  // tag "keep" is the exception that this test relies on.
  auto policy = Do("POST", P + "/cleanup-policies", {{"scope", "project"}, {"keep_count", 1}, {"keep_tags", {"keep"}}});
  ASSERT_EQ(policy.status, 201) << policy.body;
  constexpr int kOld = 150, kRounds = 4;
  std::string lost;
  for (int round = 0; round < kRounds; ++round) {
    // Versions go on from round to round, as a name and version can be registered once: round 0
    // makes 1 to 151, round 1 makes 152 to 302.
    const int from = round * (kOld + 1) + 1;
    for (int v = from; v <= from + kOld; ++v)
      ASSERT_EQ(Do("POST", P + "/artifacts", {{"name", "web"}, {"version", std::to_string(v)}}).status, 201);
    // 0 stands for not found. first is the oldest version of the round, whose disappearance shows
    // that deleting has begun; victim is the newest of those due, "150" in round 0, which leaves
    // the longest time to tag it.
    uint64_t first = 0, victim = 0;
    const Json listed = Do("GET", P + "/artifacts").json["data"];
    for (const auto& a : listed) {
      if (a["version"] == std::to_string(from)) first = a["id"];
      if (a["version"] == std::to_string(from + kOld - 1)) victim = a["id"];
    }
    ASSERT_NE(victim, 0u);
    const std::string victim_path = "/api/v1/artifacts/" + std::to_string(victim);
    Answer tagged;
    // Lets the watching thread have its client ready before the clean-up is requested; making it
    // later would eat into the short time the tag has.
    std::barrier sync(2);
    std::thread other([&] {
      Caller own(proc_);
      sync.arrive_and_wait();
      // Once the clean-up is under way.
      while (As(own, "GET", "/api/v1/artifacts/" + std::to_string(first)).status == 200) {
      }
      // Written by this thread and read after the join, so no lock is needed.
      tagged = As(own, "POST", victim_path + "/tags", {{"tag", "keep"}});
    });
    sync.arrive_and_wait();
    // Returns when the clean-up has finished, so the other thread's polling and tagging take place
    // while this call waits.
    auto run = Do("POST", P + "/cleanup/run");
    other.join();
    ASSERT_EQ(run.status, 200) << run.body;
    // 200 says that the tag was stored while the artifact still existed, and then it must have
    // survived. Any other answer proves nothing about the rule, so the round is repeated.
    if (tagged.status == 200) {
      EXPECT_EQ(Do("GET", victim_path).status, 200) << "tagged \"keep\", yet deleted: " << run.body;
      // Forgets the answers of earlier rounds, so the check after the loop fails only when no
      // round got its tag in.
      lost.clear();
      break;
    }
    lost = tagged.body;
  }
  EXPECT_TRUE(lost.empty()) << "the clean-up reached the artifact first in every round: " << lost;
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// Each rotation replaces the key while two clients keep storing a new description in the same
// settings. A description write that carried along the key it had read earlier would undo the
// rotation, and secrets encrypted under the new key could no longer be decrypted.
TEST_P(ConcurrencyE2E, EncryptionSettingsWrittenDuringRotationsKeepTheKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("keys");
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto a = Do("POST", P + "/secrets", {{"name", "s" + std::to_string(i)}, {"plaintext", "v"}});
    ASSERT_EQ(a.status, 201) << a.body;
    ids.push_back(a.json["data"]["id"]);
  }
  // Tells the writers to stop. It is atomic because they read it in their loops while this thread
  // sets it.
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      // Each writer has its own client and sends without pause, so many rotations meet a settings
      // write somewhere in their course.
      Caller own(proc_);
      for (int i = 0; !done; ++i)
        As(own, "PUT", P + "/encryption-config", {{"description", "w" + std::to_string(w) + "-" + std::to_string(i)}});
    });
  // 0 means that nothing broke; rotations are counted from 1 so that the two cannot be confused.
  int broken_at = 0;
  for (int r = 1; r <= 400 && broken_at == 0; ++r) {
    auto rotated = Do("POST", P + "/secrets/rotate-batch");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    // One secret per rotation is enough to notice a lost key early and keeps the loop quick. All
    // three are checked after it.
    auto a = Do("POST", "/api/v1/secrets/" + std::to_string(ids[0]) + "/decrypt");
    if (a.status != 200) broken_at = r;
  }
  // The flag first, then the joins: the final reads then see settings that no writer is still
  // changing.
  done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(broken_at, 0) << "the secrets stopped decrypting after rotation " << broken_at;
  for (auto id : ids)
    EXPECT_EQ(Do("POST", "/api/v1/secrets/" + std::to_string(id) + "/decrypt").json["data"]["plaintext"], "v") << id;
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// A rotation has to store a new key and re-encrypt 150 secrets. If a kill could leave some of that
// done and the rest not, part of the secrets would no longer match the stored key after the
// restart.
TEST_P(ConcurrencyE2E, AKillDuringRotationLeavesEverySecretReadable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("kill");
  std::vector<uint64_t> ids;
  for (int i = 0; i < 150; ++i) {
    // The values differ, "v0" to "v149", so a secret that decrypts to another one's value is
    // noticed too.
    auto a = Do("POST", P + "/secrets", {{"name", "s" + std::to_string(i)}, {"plaintext", "v" + std::to_string(i)}});
    ASSERT_EQ(a.status, 201) << a.body;
    ids.push_back(a.json["data"]["id"]);
  }
  // The fixed seed gives the same series of draws in each run; the actual delays still vary, as
  // they are scaled to the time measured in the round.
  std::mt19937 rnd(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // One rotation to learn how long it takes, then one cut by a kill
    // somewhere inside that time.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Do("POST", P + "/secrets/rotate-batch").status, 200);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // The address is worked out before the thread starts. The request goes through a bare client
    // rather than through As, since an answer is not expected, and admin_ is read by reference
    // until the join.
    std::thread cut([&, url = proc_.BaseURL() + P + "/secrets/rotate-batch"] {
      // Its answer never comes: the program is killed under it.
      (void)http::Client().Do(ctx::Background(), http::Request::JSON("POST", url, nullptr, Bearer(admin_)));
    });
    // Waits anywhere from 0 to just under the measured time: 40000 microseconds give 0 to 39999.
    // The max keeps the divisor from being 0.
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % std::max<int64_t>(1, took.count())));
    proc_.Kill();
    // Has to come before Restart, which assigns the admin_ that this thread reads.
    cut.join();
    ASSERT_NO_FATAL_FAILURE(Restart());
    std::vector<uint64_t> unreadable;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto a = Do("POST", "/api/v1/secrets/" + std::to_string(ids[i]) + "/decrypt");
      // A refused decryption carries no plaintext and so compares unequal as well; failure and
      // wrong value land in the same list.
      if (a.json["data"]["plaintext"] != "v" + std::to_string(i)) unreadable.push_back(ids[i]);
    }
    // Ends the test at the first damaged round, because later rounds would rotate secrets that are
    // already unreadable.
    ASSERT_TRUE(unreadable.empty()) << unreadable.size() << " of " << ids.size() << " secrets no longer decrypt";
  }
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// The kill comes while the first step sleeps. Nobody is left to report that step's end, so the
// next start has to close the run together with its stages and steps.
TEST_P(ConcurrencyE2E, ARunCutByAKillEndsWithItsStagesAndSteps) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("crash");
  auto repo = Do("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
  ASSERT_EQ(repo.status, 201) << repo.body;
  // "sleep 3" holds the first step open long enough to be caught. The step "after" and the stage
  // "later" have not begun by then, so what is left unfinished goes beyond the one running step.
  Write(".meravoy.yml",
        "stages:\n  - name: s\n    steps:\n      - {name: wait, command: 'sleep 3'}\n      - {name: after, command: "
        "'true'}\n  - name: later\n    steps:\n      - {name: t, command: 'true'}\n");
  auto def = Do("POST", P + "/pipelines", {{"name", "slow"}, {"git_repo_id", repo.json["data"]["id"]}});
  ASSERT_EQ(def.status, 201) << def.body;
  // dump() prints the numeric id without quotes, so id 5 gives ".../pipelines/5/run".
  auto run = Do("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const uint64_t run_id = run.json["data"]["id"];
  const std::string R = "/api/v1/pipeline-runs/" + std::to_string(run_id);
  // The kill must find a step under way. The size is checked before the index because the run can
  // be read before its first step is listed.
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] {
        auto d = Do("GET", R).json["data"];
        return d["steps"].size() >= 1u && d["steps"][0]["status"] == "running";
      },
      20s));
  proc_.Kill();
  ASSERT_NO_FATAL_FAILURE(Restart());
  // Asked once and without polling: by the time the restarted program accepts a login, the cut run
  // must already be closed.
  EXPECT_EQ(Do("GET", R).json["data"]["status"], "failed");
  for (const char* table : {"dorvane_pipeline_stage_runs", "dorvane_pipeline_step_runs"}) {
    // A placeholder cannot stand for a table name, so that part is joined from the fixed list
    // above, while the run id is bound.
    auto open = DB().QueryRow(ctx::Background(),
                              std::string("SELECT COUNT(*) FROM ") + table +
                                  " WHERE run_id = ? AND status IN ('pending', 'running')",
                              {run_id});
    ASSERT_TRUE(open) << ErrorText(open.error());
    // -1 stands for a count that could not be read, so that fails as well instead of passing for
    // 0.
    EXPECT_EQ(db::ToInt((*open)[0]).value_or(-1), 0) << table << " left open";
  }
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// Twenty starts of one pipeline at once, each from its own client: each is
// answered with a run of its own (or a plain 409), never a 500 or the
// database's text, and the runs are numbered without gaps.
TEST_P(ConcurrencyE2E, StartsOfOnePipelineAtOnceEachGetTheirRun) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("burst");
  auto repo = Do("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
  ASSERT_EQ(repo.status, 201) << repo.body;
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - {name: t, command: 'true'}\n");
  auto def = Do("POST", P + "/pipelines", {{"name", "burst"}, {"git_repo_id", repo.json["data"]["id"]}});
  ASSERT_EQ(def.status, 201) << def.body;
  const std::string start = "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run";
  constexpr int kStarts = 20;
  // Sized beforehand, so each thread writes just its own element and the vector does not move; the
  // elements are read after the joins.
  std::vector<Answer> answers(kStarts);
  // Counts the starters alone. The last one to have its client ready releases them all, without
  // the test's thread taking part.
  std::barrier sync(kStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i)
    starters.emplace_back([&, i] {
      Caller own(proc_);
      sync.arrive_and_wait();
      answers[i] = As(own, "POST", start);
    });
  for (auto& t : starters) t.join();
  // A set drops repeats, and that is how a number given twice is noticed further down.
  std::set<int64_t> numbers;
  int refused = 0;
  for (const Answer& a : answers) {
    if (a.status == 409) {
      ++refused;
      // A refusal must not pass on the database's own message: "UNIQUE" is from SQLite's wording,
      // "duplicate key" from PostgreSQL's.
      EXPECT_EQ(a.body.find("UNIQUE"), std::string::npos) << a.body;
      EXPECT_EQ(a.body.find("duplicate key"), std::string::npos) << a.body;
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    numbers.insert(a.json["data"].value("run_number", int64_t{0}));
  }
  // With 18 runs and 2 refusals the sum is 20. If two of those runs had the same number, the set
  // would hold 17 and the sum would be 19.
  EXPECT_EQ(numbers.size() + refused, static_cast<size_t>(kStarts));
  // Twenty refusals would satisfy the sum as well, and the two reads below need an element.
  ASSERT_FALSE(numbers.empty());
  // Different numbers that begin at 1 and end at their own count leave no room for a gap.
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), static_cast<int64_t>(numbers.size()));
  // The table must hold as many runs as were answered, so a refused start may not leave a row
  // behind.
  auto stored = DB().QueryRow(ctx::Background(), "SELECT COUNT(*) FROM dorvane_pipeline_runs WHERE definition_id = ?",
                              {def.json["data"]["id"].get<uint64_t>()});
  ASSERT_TRUE(stored) << ErrorText(stored.error());
  EXPECT_EQ(db::ToInt((*stored)[0]).value_or(-1), static_cast<int64_t>(numbers.size()));
}

// Two instances on one PostgreSQL database: the second one's start leaves
// the first one's running run to it (it ends as the first one reports it);
// once the first one is killed, the second one closes its run within a few
// lease periods, with no restart.
TEST_P(ConcurrencyE2E, ARunIsClosedOnlyOnceTheInstanceRunningItIsGone) {
  if (!pg()) GTEST_SKIP() << "a SQLite file is one process's";
  // Given to both instances. With two seconds, a dead instance's lease has run out many times over
  // within the 30 seconds waited below.
  const std::map<std::string, std::string> short_lease{{"PROCESS_LEASE_SECONDS", "2"}};
  // Written out instead of calling Start, because Start launches without extra environment.
  auto started = proc_.Start(LaunchOnDB(short_lease));
  ASSERT_TRUE(started) << ErrorText(started.error());
  api_.emplace(proc_);
  admin_ = api_->Login("admin", kAdminPassword);
  const std::string P = Project("two");
  auto repo = Do("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
  ASSERT_EQ(repo.status, 201) << repo.body;
  // Six seconds are three leases, so the run outlasts the first instance's initial lease, and that
  // instance has to be recognised as alive while its run goes on.
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - {name: wait, command: 'sleep 6'}\n");
  auto def = Do("POST", P + "/pipelines", {{"name", "slow"}, {"git_repo_id", repo.json["data"]["id"]}});
  ASSERT_EQ(def.status, 201) << def.body;
  // Returns the run's path once it is seen running, so both uses begin with a run that is really
  // under way.
  auto start_run = [&] {
    auto run = Do("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run");
    EXPECT_EQ(run.status, 200) << run.body;
    const std::string R = "/api/v1/pipeline-runs/" + std::to_string(run.json["data"].value("id", uint64_t{0}));
    EXPECT_TRUE(vantri::testing::Eventually([&] { return Do("GET", R).json["data"]["status"] == "running"; }, 20s));
    return R;
  };
  const std::string first = start_run();

  ProgramProcess second = NewProcess();
  started = second.Start(LaunchOnDB(short_lease));
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller second_api(second);
  // Asked of the second instance with the token that the first one issued, so both have to accept
  // it. The read has to come within the six seconds of the run, and shows that starting up did not
  // close it.
  EXPECT_EQ(As(second_api, "GET", first).json["data"]["status"], "running");
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Do("GET", first).json["data"]["status"] != "running"; }, 30s));
  // "success" can come only from the step having run to its end; "failed" here would mean that the
  // second instance closed a run that was not its own.
  EXPECT_EQ(Do("GET", first).json["data"]["status"], "success");

  const std::string cut = start_run();
  proc_.Kill();
  // From here on the second instance is the one to ask, as the first is dead. It gets no restart,
  // so it has to notice the expired lease while running.
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] { return As(second_api, "GET", cut).json["data"]["status"] == "failed"; }, 30s))
      << As(second_api, "GET", cut).body;
  EXPECT_EQ(second.Terminate(20s, SIGTERM), 0) << second.LogTail();
}

// The second instance's clock runs an hour ahead (a host whose clock is not
// yet corrected): the first one's heartbeat looks an hour old to it, yet
// the first one lives, and its running run is its own.
TEST_P(ConcurrencyE2E, AnInstanceWhoseClockRunsAheadLeavesALiveInstancesRunToIt) {
  if (!pg()) GTEST_SKIP() << "a SQLite file is one process's";
  auto ahead_env = vantri::testing::FakeTimeEnv("+1h");
  if (!ahead_env) {
    // A skip is easily overlooked, so in CI a missing library fails the test; on a developer's
    // machine it is skipped.
    if (vantri::testing::InCI()) FAIL() << "no libfaketime (scripts/install-deps installs faketime)";
    GTEST_SKIP() << "no libfaketime (scripts/install-deps installs faketime)";
  }
  // The first instance starts with this alone and so with the real clock. The shifted clock is
  // added later, for the second one.
  std::map<std::string, std::string> env{{"PROCESS_LEASE_SECONDS", "2"}};
  auto started = proc_.Start(LaunchOnDB(env));
  ASSERT_TRUE(started) << ErrorText(started.error());
  api_.emplace(proc_);
  admin_ = api_->Login("admin", kAdminPassword);
  const std::string P = Project("clock");
  auto repo = Do("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
  ASSERT_EQ(repo.status, 201) << repo.body;
  // Eight seconds are four leases, enough for the second instance to start and judge the first one
  // several times while the run is still going.
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - {name: wait, command: 'sleep 8'}\n");
  auto def = Do("POST", P + "/pipelines", {{"name", "slow"}, {"git_repo_id", repo.json["data"]["id"]}});
  ASSERT_EQ(def.status, 201) << def.body;
  auto run = Do("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string R = "/api/v1/pipeline-runs/" + std::to_string(run.json["data"].value("id", uint64_t{0}));
  ASSERT_TRUE(vantri::testing::Eventually([&] { return Do("GET", R).json["data"]["status"] == "running"; }, 20s));

  // insert leaves existing keys as they are, so the lease of two seconds stays and just the clock
  // settings are added.
  env.insert(ahead_env->begin(), ahead_env->end());
  ProgramProcess ahead = NewProcess();
  started = ahead.Start(LaunchOnDB(env));
  ASSERT_TRUE(started) << ErrorText(started.error());
  // Seen from a clock an hour ahead, a fresh heartbeat is 3600 seconds old, 1800 times the lease.
  // An instance that compared it with its own clock would close this run as abandoned.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Do("GET", R).json["data"]["status"] != "running"; }, 30s));
  EXPECT_EQ(Do("GET", R).json["data"]["status"], "success") << ahead.LogTail();
  EXPECT_EQ(ahead.Terminate(20s, SIGTERM), 0) << ahead.LogTail();
}

// One SQLite file is one process's: a second program started on the file of
// a running one is refused, and the first one's running run is left to it.
TEST_P(ConcurrencyE2E, ASecondProgramOnTheSameSQLiteFileIsRefused) {
  if (pg()) GTEST_SKIP() << "SQLite's file";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("file");
  auto repo = Do("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
  ASSERT_EQ(repo.status, 201) << repo.body;
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - {name: wait, command: 'sleep 6'}\n");
  auto def = Do("POST", P + "/pipelines", {{"name", "slow"}, {"git_repo_id", repo.json["data"]["id"]}});
  ASSERT_EQ(def.status, 201) << def.body;
  auto run = Do("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string R = "/api/v1/pipeline-runs/" + std::to_string(run.json["data"].value("id", uint64_t{0}));
  ASSERT_TRUE(vantri::testing::Eventually([&] { return Do("GET", R).json["data"]["status"] == "running"; }, 20s));

  ProgramProcess second = NewProcess();
  // The second process has a folder of its own, so it is pointed at the first one's file by an
  // absolute path, which means the same file from any folder.
  ProgramLaunch launch = LaunchOnDB(
      {{"PLATFORM_DB_PATH", (std::filesystem::absolute(proc_.WorkDir()) / "data" / "dorvane_platform.db").string()}});
  launch.ready_limit = std::chrono::seconds(15);
  auto started = second.Start(launch);
  ASSERT_FALSE(started) << second.LogTail();
  // A start can fail for many reasons; the text shows that it was the file being in use.
  EXPECT_NE(ErrorText(started.error()).find("is in use by another running dorvane process"), std::string::npos)
      << ErrorText(started.error());
  // A failed Start does not by itself prove that the process has ended, so one still running is
  // killed before the first program's run is judged.
  if (second.Running()) second.Kill();
  // The refused program must not have touched the run on its way out: the six-second step still
  // ends as its own process reports it.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Do("GET", R).json["data"]["status"] != "running"; }, 30s));
  EXPECT_EQ(Do("GET", R).json["data"]["status"], "success");
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// Sends a whole request and leaves (a reset) `after` later, without
// reading the answer.
void SendAndLeave(int port, const std::string& request, std::chrono::microseconds after) {
  // The assertion below returns from this function alone, so the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  int fd = vantri::testing::ConnectToLoopback(port);
  ASSERT_GE(fd, 0);
  size_t off = 0;
  while (off < request.size()) {
    // send may take just part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // connection closed by the program into an error return; without it SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::this_thread::sleep_for(after);
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
  // of the orderly end. The program then sees a broken connection rather than a client that has
  // merely finished sending.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// The client goes away at a random moment while its upload is being received, stored or answered.
// Sending the same registration again then tells which state was left: 201 means that nothing was
// kept, 409 that an artifact exists, and that one must have its file.
TEST_P(ConcurrencyE2E, AnUploadWhoseClientLeavesLeavesNoArtifactWithoutItsFile) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("uploads");
  // 65536 bytes become 87384 base64 characters, so the request takes more than one small packet
  // and the break can also fall inside the body.
  const std::string data = crypto::EncodeBase64(std::string(64 * 1024, 'x'));
  std::mt19937 rnd(11);
  int unusable = 0;
  std::string first;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "app" + std::to_string(i);
    const std::string body =
        Json{{"name", name}, {"version", "1.0"}, {"file_name", "app.bin"}, {"file_data", data}}.dump();
    // Written by hand because the socket is to be broken off. Content-Length has to equal the
    // body's size, or the program would wait for more or cut the JSON short.
    const std::string request = "POST " + P + "/artifacts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                admin_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // Between 0 and 2999 microseconds, so over 120 uploads the break falls at different points of
    // the handling.
    ASSERT_NO_FATAL_FAILURE(SendAndLeave(proc_.Port(), request, std::chrono::microseconds(rnd() % 3000)));
    // The same registration again: made now, or made then with its file.
    Answer again;
    // Answers other than 201 and 409 are tried again for up to ten seconds, as the first request
    // may still be in work when the second arrives.
    ASSERT_TRUE(vantri::testing::Eventually(
        [&] {
          again = Do("POST", P + "/artifacts",
                     {{"name", name}, {"version", "1.0"}, {"file_name", "app.bin"}, {"file_data", data}});
          return again.status == 201 || again.status == 409;
        },
        10s));
    if (again.status == 409) {
      auto listed = Do("GET", P + "/artifacts").json["data"];
      for (const auto& a : listed) {
        if (a["name"] != name) continue;
        // Without a storage_path this would name the artifact folder itself, so the empty path is
        // tested separately and counted as unusable.
        const auto file = proc_.WorkDir() / "data" / "artifacts" / a.value("storage_path", "");
        if (a.value("storage_path", "").empty() || !std::filesystem::is_regular_file(file)) {
          if (first.empty()) first = a.dump();
          ++unusable;
        }
      }
    }
  }
  EXPECT_EQ(unusable, 0) << unusable << " artifacts listed without their file (answering 409), first: " << first;
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// A clean-up works through the artifacts it listed at its start: one of them
// deleted and registered again meanwhile (same name and version, so the same
// file path) is a new artifact, and the clean-up leaves it and its file alone.
TEST_P(ConcurrencyE2E, ACleanUpLeavesAnArtifactRegisteredAgainMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string P = Project("cleanup");
  // The name and file_name are fixed, so two uploads of one version claim the same place on disk
  // and differ only in their content.
  auto upload = [&](Caller& c, int version, const std::string& content) {
    return As(c, "POST", P + "/artifacts",
              {{"name", "web"},
               {"version", std::to_string(version)},
               {"file_name", "web.bin"},
               {"file_data", crypto::EncodeBase64(content)}});
  };
  // The default policy keeps the ten newest: versions 1..kOld go, the newest
  // of them last.
  constexpr int kOld = 150;
  // Makes versions 1 to 160. No policy is created, so the default applies: 151 to 160 stay and 1
  // to 150 are due for deletion.
  for (int v = 1; v <= kOld + 10; ++v) ASSERT_EQ(upload(*api_, v, "old " + std::to_string(v)).status, 201);
  const auto listed = Do("GET", P + "/artifacts").json["data"];
  // As in the tagging test, first shows that deleting has begun, and victim, version 150, is the
  // last one due, which leaves time to replace it.
  uint64_t first = 0, victim = 0;
  for (const auto& a : listed) {
    if (a["version"] == "1") first = a["id"];
    if (a["version"] == std::to_string(kOld)) victim = a["id"];
  }
  ASSERT_NE(victim, 0u);
  Answer again;
  std::barrier sync(2);
  std::thread other([&] {
    Caller own(proc_);
    sync.arrive_and_wait();
    // Once the clean-up is under way.
    while (As(own, "GET", "/api/v1/artifacts/" + std::to_string(first)).status == 200) {
    }
    // The answer does not matter: whether this request or the clean-up removes the old artifact,
    // the version is free for the upload that follows.
    As(own, "DELETE", "/api/v1/artifacts/" + std::to_string(victim));
    again = upload(own, kOld, "new content");
  });
  sync.arrive_and_wait();
  auto run = Do("POST", P + "/cleanup/run");
  other.join();
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_EQ(again.status, 201) << again.body;
  // The new registration has an id of its own. A clean-up that deletes by the listed id leaves
  // this row alone, but the file path is the same as the old one's, so the file needs a check of
  // its own.
  const uint64_t fresh = again.json["data"]["id"];
  auto got = Do("GET", "/api/v1/artifacts/" + std::to_string(fresh));
  ASSERT_EQ(got.status, 200) << got.body;
  // The row can survive while its file is gone, if the clean-up removes the file of the listed
  // artifact after the new one was written there.
  const auto file = proc_.WorkDir() / "data" / "artifacts" / got.json["data"].value("storage_path", "");
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << "the artifact registered again lost its file: " << got.body;
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// An administrator's new account and a self-registration of the same name
// in other letter case, sent together: never two accounts of that name.
TEST_P(ConcurrencyE2E, NamesThatReadAlikeStoredAtOnceLeaveOneAccount) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto name = [](int i) { return "Alike-" + std::to_string(i); };
  // Fetches all the names and folds their case here, so the count does not depend on how either
  // database compares letters. A failed query is recorded and counts 0.
  auto holders = [&](int i) {
    auto rows = DB().Query(ctx::Background(), "SELECT username FROM users", {});
    EXPECT_TRUE(rows) << ErrorText(rows.error());
    int n = 0;
    // Adds 1 per match: for try 3, "Alike-3" and "alike-3" both count.
    for (size_t r = 0; rows && r < rows->size(); ++r) n += text::ToLower((*rows)[r].Text(0)) == text::ToLower(name(i));
    return n;
  };
  // Counts the tries that ended with exactly one account. Without it the test would also pass if
  // both requests were refused every time.
  int kept = 0;
  const RaceCase rc{
      .name = "look-alike names",
      .setup = [](int) {},
      .a =
          [&](Caller& own, int i) {
            // The administrator sends "Alike-3" in try 3, while the registration sends "alike-3"
            // without a token. A uniqueness check on the exact spelling would let both in.
            own.Do("POST", "/api/v1/users", {{"username", name(i)}, {"password", "alike-password-1"}}, Bearer(admin_));
          },
      .b =
          [&](Caller& own, int i) {
            own.Do("POST", "/api/v1/auth/register",
                   {{"username", text::ToLower(name(i))}, {"password", "alike-password-2"}});
          },
      .lost = [&](int i) -> std::string {
        const int n = holders(i);
        // lost runs on the thread that called Race, so this count needs no lock.
        kept += n == 1;
        // No account at all is not reported as a loss here; the check of kept after the race
        // covers a program that refuses everything.
        return n > 1 ? name(i) + " is held by " + std::to_string(n) + " accounts" : "";
      }};
  Race(proc_, rc, 40);
  EXPECT_GT(kept, 0) << "no name was kept";
  EXPECT_EQ(proc_.Terminate(20s, SIGTERM), 0) << proc_.LogTail();
}

// Runs each test once per database; tests meant for one of them look at pg() and skip on the
// other.
INSTANTIATE_TEST_SUITE_P(Dialects, ConcurrencyE2E, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
}  // namespace vantri::dorvane
