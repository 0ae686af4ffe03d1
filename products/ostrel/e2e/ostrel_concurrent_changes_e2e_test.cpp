// Changes of one record made at once through the real ostrel program on
// SQLite and on PostgreSQL (VANTRI_TEST_PG_DSN): a decision on a schema
// suggestion that another decision overtook is refused with CONFLICT, and
// content updates of one knowledge document each get a version of their own.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/ostrel/e2e/ostrel_on_database.h"
#include "products/ostrel/schemaai/records.h"
#include "testing/at_once.h"

namespace vantri::ostrel::e2e {
namespace {

constexpr const char* kPassword = "e2e-Concurrent-admin-7214";

class OstrelConcurrentChangesE2E : public OstrelOnDatabaseE2E {
 protected:
  void SetUp() override {
    OstrelOnDatabaseE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartAndLogIn(kPassword);
  }

  Answer Api(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    Answer a = api->Call(method, path, body, token);
    if (a.status == 0) ADD_FAILURE() << method << " " << path << ": " << a.text;
    return a;
  }

  // The program's database, opened beside it.
  db::Database Database() {
    if (own_db) return own_db->db();
    auto file = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "platform.db").string());
    EXPECT_TRUE(file) << ErrorText(file.error());
    return file ? std::move(*file) : db::Database();
  }
};

TEST_P(OstrelConcurrentChangesE2E, AnOvertakenDecisionOnASuggestionIsRefused) {
  constexpr int kTries = 30;
  const std::vector<std::string> targets{"confirmed", "rejected", "confirmed", "rejected"};
  db::Database store = Database();
  int conflicts = 0;
  for (int i = 0; i < kTries; ++i) {
    schemaai::InferredRelationship rel{.ID = "race-rel-" + std::to_string(i),
                                       .DataSourceID = "1",
                                       .FromTable = "orders",
                                       .FromColumn = "customer_id",
                                       .ToTable = "customers",
                                       .ToColumn = "id",
                                       .RelationType = "fk",
                                       .Confidence = 0.8,
                                       .Source = "rule_only",
                                       .CreatedAt = text::Now()};
    ASSERT_TRUE(db::Insert(ctx::Background(), store, rel));
    std::vector<Answer> answers(targets.size());
    vantri::testing::AtOnce(static_cast<int>(targets.size()), [&](int k) {
      const std::string verb = targets[k] == "confirmed" ? "confirm" : "reject";
      answers[k] = Api("POST", "/api/v1/schemaai/relationships/" + rel.ID + "/" + verb);
    });
    std::set<std::string> won;
    for (size_t k = 0; k < answers.size(); ++k) {
      const Answer& a = answers[k];
      if (a.status == 409) {
        ++conflicts;
        EXPECT_EQ(a.body.value("code", ""), "CONFLICT") << a.text;
        EXPECT_EQ(a.text.find("UPDATE"), std::string::npos) << a.text;
        continue;
      }
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(a.Data().value("status", ""), targets[k]) << a.text;
      won.insert(targets[k]);
    }
    // Someone's decision stands, and it is one a caller was told of.
    auto stored = db::First<schemaai::InferredRelationship>(ctx::Background(), store, "id = ?", {rel.ID});
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE(won.contains((*stored)->Status)) << "try " << i << ": stored " << (*stored)->Status;
  }
  // Decisions released at once overlap in some tries: the overtaken one is
  // told so rather than answered as if it had been made.
  EXPECT_GT(conflicts, 0) << "no decision was refused in " << kTries << " tries";
}

TEST_P(OstrelConcurrentChangesE2E, ContentUpdatesOfOneDocumentAtOnceEachGetAVersion) {
  // Few enough that every version is still kept at the end.
  constexpr int kTries = 9;
  auto made = Api("POST", "/api/v1/knowledge/documents",
                  Json{{"title", "Expenses"}, {"format", "markdown"}, {"content", "# Expenses\nFirst words.\n"}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string path =
      "/api/v1/knowledge/documents/" + std::to_string(made.Data()["document"]["id"].get<int64_t>());
  auto words = [](int i, int k) { return "Try " + std::to_string(i) + " by writer " + std::to_string(k) + "."; };
  for (int i = 0; i < kTries; ++i) {
    std::vector<Answer> answers(2);
    vantri::testing::AtOnce(2, [&](int k) { answers[k] = Api("PUT", path, Json{{"content", "# Expenses\n" + words(i, k) + "\n"}}); });
    for (const auto& a : answers) ASSERT_EQ(a.status, 200) << "try " << i << ": " << a.text;
  }
  EXPECT_EQ(Api("GET", path).Data()["document"].value("version", int64_t{0}), 1 + 2 * kTries);
  // Versions 1 to 1 + 2 * kTries, each update's words in one of them.
  const Json listed = Api("GET", path + "/versions").Data()["versions"];
  ASSERT_EQ(listed.size(), static_cast<size_t>(1 + 2 * kTries)) << listed.dump();
  std::set<int64_t> numbers;
  for (const auto& v : listed) numbers.insert(v.value("version", int64_t{0}));
  EXPECT_EQ(numbers.size(), listed.size()) << listed.dump();
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 1 + 2 * kTries);
  for (int i = 0; i < kTries; ++i) {
    for (int k = 0; k < 2; ++k) {
      int found = 0;
      for (const auto& v : listed) found += v.value("content", "").find(words(i, k)) != std::string::npos;
      EXPECT_EQ(found, 1) << words(i, k) << " in " << listed.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, OstrelConcurrentChangesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantri::ostrel::e2e
