// Registering desired states against an anchor in the same run, alternated
// over 3 rounds; min and median of ours / anchor are printed.
//
//   dorvane_hub_bench       (SQLite in a temp folder)
//
// Ours: Create + Activate of 1,000 declarations (parse, validate, the
// transaction with its name check and next bundle version, the conditional
// activation). Anchor: plain inserts of the same 1,000 rows, already active.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "products/dorvane/hub/hub.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::dorvane::hub;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

std::string Declaration(int i) {
  return "name: s" + std::to_string(i) + "\napp: shop\nversion: \"1." + std::to_string(i) +
         "\"\ncomponents:\n  - name: web\n    kind: binary\n    depends_on: [db]\n    source: {type: artifact, ref: "
         "bundle/web.bin}\n  - name: db\n    kind: binary\n";
}

}  // namespace

int main() {
  auto ctx = ctx::Background();
  auto ours_db = vantri::testing::TempSQLite();
  auto anchor_db = vantri::testing::TempSQLite();
  Check(ours_db && anchor_db, "temp SQLite");
  const auto& db = ours_db->db();
  const auto& adb = anchor_db->db();
  Check(AutoMigrate(ctx, db) && AutoMigrate(ctx, adb), "migrate");
  EnsureAppBundleVersionIndex(ctx, db, log::Logger());
  EnsureAppBundleVersionIndex(ctx, adb, log::Logger());
  auto svc = NewDesiredStateService(db, NewDesiredStateRepository(db), NewChannelRepository(db));

  constexpr int n = 1000;
  // The anchor's rows, built before any timing: 3 rounds of n.
  std::vector<DesiredState> rows;
  for (int i = 0; i < 3 * n; ++i) {
    auto d = ParseDeclaration(Declaration(i));
    Check(bool(d), "parse");
    DesiredState s;
    s.Name = "s" + std::to_string(i);
    s.App = "shop";
    s.Version = d->Version;
    s.BundleVersion = i + 1;
    s.Status = kStatusActive;
    s.Declaration = JSON::From(ToJson(*d));
    s.CreatedBy = "bench";
    rows.push_back(std::move(s));
  }
  int next_ours = 0, next_anchor = 0;
  bench::Compare(
      "Create + Activate, 1,000 declarations",
      [&] {
        for (int i = 0; i < n; ++i) {
          auto id = svc->Create(ctx, Declaration(next_ours++), "bench");
          Check(id && svc->Activate(ctx, *id), "create/activate");
        }
      },
      [&] {
        for (int i = 0; i < n; ++i) Check(bool(db::Insert(ctx, adb, rows[next_anchor++])), "insert");
      },
      1, bench::kMilliseconds);
  return 0;
}
