/*
 * Checks the quality figures against values worked out by hand, always through AssessQuality.
 * Where dates matter, a fixed `now` is passed in, so the ages and the timeliness drawn from them
 * do not depend on the clock. The helper builds one-column batches, and the cases cover empty
 * cells, mixed value kinds, time columns and batches with nothing to assess.
 */
#include "products/brennic/fusion/quality.h"

#include <gtest/gtest.h>

namespace vantri::brennic::fusion {
namespace {

using namespace std::chrono_literals;

std::vector<Record> column(const std::string& name, std::vector<Json> values) {
  std::vector<Record> out;
  for (auto& v : values) out.push_back(Json{{name, std::move(v)}});
  return out;
}

// The last case asks for a column that the record lacks: completeness is 0 and the other figures
// stay at 1. "deadline" holds an old date but its name marks no time column, so its timeliness
// stays at 1 too.
TEST(QualityTest, FiguresOfOneColumn) {
  const Time now = *ParseAnyDate("2025-01-01T00:00:00Z");
  const struct {
    std::vector<Record> records;
    std::string col;
    double completeness, uniqueness, consistency, timeliness, score;
  } cases[] = {
      {column("a", {"x", "x", ""}), "a", 0.6667, 0.5, 1, 1, 0.7917},
      {column("a", {3, 3.0, "3"}), "a", 1, 0.3333, 1, 1, 0.8333},
      {column("a", {12, "12.5", "abc"}), "a", 1, 1, 0.6667, 1, 0.9167},
      {column("a", {"N/A", "-", "null"}), "a", 0, 1, 1, 1, 0.75},
      {column("a", {"NULL", "n/a"}), "a", 1, 1, 1, 1, 1},
      {column("created_at", {text::FormatRFC3339(now - 4380h)}), "created_at", 1, 1, 1, 0.5, 0.875},
      {column("updated_ts", {text::FormatRFC3339(now + 24h)}), "updated_ts", 1, 1, 1, 1, 1},
      {column("deadline", {text::FormatRFC3339(now - 9000h)}), "deadline", 1, 1, 1, 1, 1},
      {column("candidate", {"Ann", "Bo"}), "candidate", 1, 1, 1, 1, 1},
      {column("a", {"x"}), "missing", 0, 1, 1, 1, 0.75},
  };
  for (const auto& tc : cases) {
    auto r = AssessQuality(tc.records, {tc.col}, now);
    EXPECT_DOUBLE_EQ(r.Completeness, tc.completeness) << tc.records[0].dump();
    EXPECT_DOUBLE_EQ(r.Uniqueness, tc.uniqueness) << tc.records[0].dump();
    EXPECT_DOUBLE_EQ(r.Consistency, tc.consistency) << tc.records[0].dump();
    EXPECT_DOUBLE_EQ(r.Timeliness, tc.timeliness) << tc.records[0].dump();
    EXPECT_DOUBLE_EQ(r.Score, tc.score) << tc.records[0].dump();
    ASSERT_EQ(r.Detail.size(), 1u);
    EXPECT_EQ(r.Detail[0].Column, tc.col);
  }
}

TEST(QualityTest, TimelinessIsTheStalestTimeColumn) {
  const Time now = *ParseAnyDate("2025-01-01T00:00:00Z");
  std::vector<Record> recs = {
      Json{{"a_time", text::FormatRFC3339(now - 1752h)}, {"b_date", text::FormatRFC3339(now - 6132h)}},
      Json{{"a_time", "soon"}, {"b_date", "1700000000"}},
  };
  // Ages of 1752 and 6132 hours give 0.8 and 0.3, and the lower one counts. "soon" is no date, and
  // "1700000000" is older than the other b_date, so neither changes the result.
  auto r = AssessQuality(recs, {"a_time", "b_date"}, now);
  EXPECT_DOUBLE_EQ(r.Timeliness, 0.3);
  // Unix seconds and the eight-digit form: the later instant is kept.
  auto both = AssessQuality(column("event_date", {"1700000000", "20240305"}), {},
                            *ParseAnyDate("2024-03-05T00:00:00Z") + 876h);
  // 876 hours after the later date is a tenth of 8760.
  EXPECT_DOUBLE_EQ(both.Timeliness, 0.9);
}

// An empty batch and a first record without keys leave by different early returns, yet both must
// give the default report with a null detail.
TEST(QualityTest, NothingToAssess) {
  for (const auto& recs : {std::vector<Record>{}, std::vector<Record>{Json::object()}}) {
    auto r = AssessQuality(recs, {});
    EXPECT_EQ(ToJson(r), (Json{{"completeness", 1.0}, {"uniqueness", 1.0}, {"consistency", 1.0},
                               {"timeliness", 1.0}, {"score", 1.0}, {"detail", nullptr}}));
  }
}

}  // namespace
}  // namespace vantri::brennic::fusion
