// A task creation (task row, activity row, assignee notification, two
// pushes) with one subscriber that never reads, against the same creation
// with no subscriber. The websocket hub is not on this branch: the
// notifier here queues each frame, serialised, on its subscribers as the
// hub's queue would (bounded; a subscriber over the bound is dropped), so
// the figure is the service's own path. SQLite file in WAL mode, as the
// program opens it. Goal: ratio near 1.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/identity.h"
#include "products/brennic/collab/service.h"

using namespace vantri;
namespace collab = vantri::brennic::collab;

namespace {

using bench::Check;

// Frames queued per subscriber, never read.
class Queueing final : public collab::Notifier {
 public:
  explicit Queueing(int subscribers) : queues_(static_cast<size_t>(subscribers)) {}
  void SendToProject(int64_t, const std::string& type, const Json& payload) override { push(type, payload); }
  void SendToUser(const std::string&, const std::string& type, const Json& payload) override { push(type, payload); }
  void MemberRemoved(int64_t, const std::string&) override {}

 private:
  void push(const std::string& type, const Json& payload) {
    std::lock_guard lock(mu_);
    if (queues_.empty()) return;
    std::string frame = json::Write(Json{{"data", payload}, {"type", type}});
    for (auto& q : queues_) {
      if (q.size() >= kBound) q.clear();  // the hub closes it; a new reader takes its place
      q.push_back(frame);
    }
  }
  static constexpr size_t kBound = 1024;
  std::mutex mu_;
  std::vector<std::deque<std::string>> queues_;
};

struct Setup {
  std::shared_ptr<collab::CollabService> svc;
  uint64_t project = 0;
};

Setup open(const std::filesystem::path& dir, const std::string& name, int subscribers) {
  const ctx::Context c = ctx::Background();
  auto db = db::Database::Open("sqlite://" + (dir / (name + ".db")).string() +
                               "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  Check(db, "open");
  Check(db::Migrate<model::User>(c, *db), "users");
  Check(collab::AutoMigrate(c, *db), "migrate");
  for (const char* u : {"ana", "bo"}) {
    model::User user{.ID = std::string("u-") + u, .Username = u, .HashedPassword = "x"};
    Check(db::Insert(c, *db, user), "user");
  }
  Setup s{.svc = collab::NewCollabService(*db, std::make_shared<Queueing>(subscribers))};
  auto pid = s.svc->CreateProject(c, {.Name = "bench"}, "u-ana");
  Check(pid, "project");
  s.project = *pid;
  Check(s.svc->AddMember(c, s.project, "u-ana", {.UserID = "u-bo", .Role = "editor"}), "member");
  return s;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("brennic-collab-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const ctx::Context c = ctx::Background();
  {
    Setup ours = open(dir, "one", 1);
    Setup anchor = open(dir, "none", 0);
    auto create = [&](Setup& s) {
      Check(s.svc->CreateTask(c, s.project, "u-ana", {.Title = "核查账户", .AssigneeID = "u-bo"}), "task");
    };
    bench::Compare(
        "task creation, 1 non-reading subscriber vs none", [&] { create(ours); }, [&] { create(anchor); }, 200,
        bench::kMicroseconds);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
