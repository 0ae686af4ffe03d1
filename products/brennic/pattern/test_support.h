// Fixtures of the pattern tests: a fresh SQLite database with the rule, hit,
// fused-entity, timeline and map tables, a publisher that keeps what it was
// given, and the service over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/crud.h"
#include "platform/log/log.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/geo/model.h"
#include "products/brennic/pattern/internal.h"
#include "products/brennic/timeline/timeline.h"
#include "testing/testdb.h"

namespace vantri::brennic::pattern::testing {

// Keeps every published event.
class RecordingPublisher final : public EventPublisher {
 public:
  Status Publish(const ctx::Context&, const eventbus::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    return {};
  }
  std::vector<eventbus::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<eventbus::Event> events_;
};

class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = on_postgres ? vantri::testing::PostgresDB() : vantri::testing::TempSQLite();
    if (!tdb && on_postgres && !vantri::testing::InCI()) GTEST_SKIP() << ErrorText(tdb.error());
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, db()));
    ASSERT_TRUE(fusion::AutoMigrate(c, db()));
    ASSERT_TRUE(timeline::AutoMigrate(c, db()));
    ASSERT_TRUE(geo::AutoMigrate(c, db()));
    timeline = timeline::NewTimelineService(db());
    events = std::make_shared<RecordingPublisher>();
    svc = std::make_shared<patternService>(db(), timeline, events, nullptr);
  }

  const db::Database& db() const { return tdb_->db(); }
  const std::string& url() const { return tdb_->url(); }

  // A rule stored as it stands (status, schedule and category included).
  uint64_t Rule(PatternRule r) {
    if (r.Name.empty()) r.Name = "rule-" + std::to_string(++names_);
    auto st = db::Insert(c, db(), r);
    EXPECT_TRUE(st) << (st ? "" : ErrorText(st.error()));
    return r.ID;
  }
  PatternRule Stored(uint64_t id) {
    auto r = svc->GetRule(c, id);
    EXPECT_TRUE(r) << (r ? "" : ErrorText(r.error()));
    return r ? *r : PatternRule{};
  }
  int64_t HitRows() {
    auto n = db::Count<PatternHit>(c, db(), "");
    return n ? *n : -1;
  }
  // Moves a hit's creation back by `age`.
  void Age(uint64_t hit_id, std::chrono::hours age) {
    auto hit = db::First<PatternHit>(c, db(), "id = ?", {hit_id});
    ASSERT_TRUE(hit && *hit);
    ASSERT_TRUE(db().Exec(c, "UPDATE pattern_hits SET created_at = ? WHERE id = ?", {(*hit)->CreatedAt - age, hit_id}));
  }

  // Set before SetUp: a database on the PostgreSQL test server.
  bool on_postgres = false;
  ctx::Context c = ctx::Background();
  std::shared_ptr<timeline::TimelineService> timeline;
  std::shared_ptr<RecordingPublisher> events;
  std::shared_ptr<patternService> svc;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
  int names_ = 0;
};

// The detail of a failed result, or "" on success.
template <class T>
std::string Detail(const Result<T>& r) {
  if (r) return "";
  auto q = ierr::AsQuendel(r.error());
  return q ? q->Code + " " + q->Detail : "untyped " + ErrorText(r.error());
}

}  // namespace vantri::brennic::pattern::testing
