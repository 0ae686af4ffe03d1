/*
 * Checks the masking rules on values held in memory, with no database. The tests go from the
 * single cell (maskCellValue, cellChanged) to whole results (ApplyColumnMasking) and to the
 * rewriting of statements (PlanStatementMasking). Result rows are changed in place, so those tests
 * look at the rows after the call as well as at the returned flag and count. Expected masks are
 * written out literally, apart from one digest computed with the crypto library.
 */
#include "products/ostrel/security/masking.h"

#include <gtest/gtest.h>

#include "platform/crypto/digest.h"

namespace vantri::ostrel::security {
namespace {

// The table defaults to "t" because matching goes by column name; only tests that register one
// name twice pass another.
model::SensitiveColumn Col(std::string column, std::string method, std::string table = "t") {
  model::SensitiveColumn r;
  r.Table = std::move(table);
  r.ColumnName = std::move(column);
  r.MaskingMethod = std::move(method);
  return r;
}

TEST(MaskCellValue, Methods) {
  const std::vector<std::uint8_t> key{'k', 'e', 'y'};
  // partial_mask keeps three characters in front and four at the end, so it needs at least eight:
  // "12345678" becomes "123*5678", while "1234567" has no middle left to hide and becomes "****".
  // It counts characters, not bytes: the Chinese address has 13, so six are starred. The boolean
  // is masked as the text "true", too short as well, and the number 12345 is hashed as its decimal
  // text.
  struct Case {
    Json in;
    std::string method;
    Json want;
  } cases[] = {
      {"13812345678", "partial_mask", "138****5678"},
      {"12345678", "partial_mask", "123*5678"},
      {"1234567", "partial_mask", "****"},
      {"", "partial_mask", "****"},
      {"北京市海淀区中关村大街一号", "partial_mask", "北京市******大街一号"},
      {"abc", " FULL_MASK ", "****"},
      {"abc", "tokenize", "***"},
      {"abc", "nullify", nullptr},
      {nullptr, "tokenize", nullptr},
      {nullptr, "hash", nullptr},
      {"abc", "shuffle", "abc"},
      // HMAC-SHA-256 under the key "key", never the bare SHA-256 of the value.
      {"abc", "HASH", "9c196e32dc0175f86f4b1cb89289d6619de6bee699e4c378e68309ed97a1a6ab"},
      {12345, "hash", crypto::HmacSha256Hex(key, "12345")},
      {true, "partial_mask", "****"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(maskCellValue(tc.in, tc.method, key), tc.want) << tc.in.dump() << " " << tc.method;
}

TEST(CellChanged, NullsAndText) {
  EXPECT_FALSE(cellChanged(nullptr, nullptr));
  EXPECT_TRUE(cellChanged("a", nullptr));
  EXPECT_TRUE(cellChanged(nullptr, "a"));
  EXPECT_FALSE(cellChanged("****", "****"));
  // A number and its text form count as equal, so a mere change of JSON type does not mark a row
  // as changed.
  EXPECT_FALSE(cellChanged(12, "12"));
}

TEST(ApplyColumnMasking, MatchesNamesAndOrigins) {
  // One column for each way to match: " EMAIL " by its trimmed name, contact by its origin alone,
  // and c.phone not at all, since a qualified name is compared whole and its origin is empty.
  std::vector<std::string> cols{" EMAIL ", "contact", "c.phone", "note"};
  std::vector<std::vector<Json>> rows{
      {"a@x.cn", "b@x.cn", "13812345678", "n"},
      {"****", "****", nullptr, "n"},  // already masked: not counted
      {"c@x.cn"},                      // shorter row: masked where present
  };
  // contact comes from users.email; c.phone is a qualified name without origin.
  std::vector<std::string> origins{"email", "email", "", ""};
  // No hash key is passed; the hash record for phone matches no column here, so it is never
  // applied.
  auto [masked, n] = ApplyColumnMasking(cols, rows, {Col("phone", "hash"), Col("email", "full_mask")}, origins);
  EXPECT_TRUE(masked);
  // Rows are counted, not cells: the first row has two masked cells but counts once, and the third
  // makes two.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(rows[0], (std::vector<Json>{"****", "****", "13812345678", "n"}));
  // The short row keeps its single cell and is not padded to the number of columns.
  EXPECT_EQ(rows[2], (std::vector<Json>{"****"}));
}

// Registered names and result columns match under Unicode case folding,
// with Unicode blanks trimmed.
TEST(ApplyColumnMasking, NamesMatchUnderUnicodeCaseFolding) {
  // The second name starts with an ideographic space, and both differ from their records in the
  // case of letters outside ASCII, so trimming or lower-casing ASCII alone would leave them
  // unmasked.
  std::vector<std::string> cols{"émail", "\u3000ΣΗΜΕΙΩΣΗ", "name"};
  std::vector<std::vector<Json>> rows{{"a@x.cn", "n", "k"}};
  auto [masked, n] =
      ApplyColumnMasking(cols, rows, {Col("ÉMAIL", "full_mask"), Col("σημειωση", "full_mask")}, {"", "", ""});
  EXPECT_TRUE(masked);
  EXPECT_EQ(n, 1);  // rows changed
  EXPECT_EQ(rows[0], (std::vector<Json>{"****", "****", "k"}));
}

// An alias named like another sensitive column never weakens the mask.
TEST(ApplyColumnMasking, TheStricterOfNameAndOriginApplies) {
  std::vector<std::vector<Json>> rows{{"123-45-6789", "13812345678"}};
  // Names and origins are crossed. The second column comes from phone, whose partial_mask alone
  // would give 138****5678, but its name ssn brings in full_mask, so "****" wins in both columns.
  auto [masked, n] = ApplyColumnMasking({"phone", "ssn"}, rows, {Col("ssn", "full_mask"), Col("phone", "partial_mask")},
                                        {"ssn", "phone"});
  EXPECT_EQ(n, 1);
  EXPECT_EQ(rows[0], (std::vector<Json>{"****", "****"}));
}

// Columns are matched by name alone: one name registered on two tables
// takes the stricter method, so no registration weakens another's.
TEST(ApplyColumnMasking, TheStrictestRecordOfANameWinsAndTablePlaysNoPart) {
  // The first two cases swap the methods between the records, so the outcome cannot depend on
  // their order. In the last two, an empty or unknown method, which masks nothing, must not
  // displace nullify.
  struct Case {
    std::vector<model::SensitiveColumn> records;
    Json want;
  } cases[] = {
      {{Col("secret", "hash", "a"), Col("SECRET ", "tokenize", "b")}, "***"},
      {{Col("secret", "tokenize", "a"), Col("SECRET ", "hash", "b")}, "***"},
      {{Col("secret", "full_mask", "a"), Col("secret", "partial_mask", "b")}, "****"},
      {{Col("secret", "nullify", "a"), Col("secret", "", "b")}, nullptr},
      {{Col("secret", "nullify", "a"), Col("secret", "shuffle", "b")}, nullptr},
  };
  for (const auto& tc : cases) {
    std::vector<std::vector<Json>> rows{{"123-45-6789"}};
    // No origins are given, so "Secret" matches both records by name, after trimming and without
    // regard to case.
    auto [masked, n] = ApplyColumnMasking({"Secret"}, rows, tc.records);
    EXPECT_TRUE(masked) << tc.want;
    EXPECT_EQ(n, 1) << tc.want;
    EXPECT_EQ(rows[0][0], tc.want);
  }
}

TEST(PlanStatementMasking, TheStrictestRecordOfANameWins) {
  // hash alone would have lower(ssn) refused, and an empty method would leave it as it is. A plan
  // with the item replaced therefore shows that full_mask won in both sets.
  for (const auto& records : {std::vector<model::SensitiveColumn>{Col("ssn", "full_mask", "a"), Col("ssn", "", "b")},
                              std::vector<model::SensitiveColumn>{Col("ssn", "full_mask", "a"), Col("ssn", "hash", "b")}}) {
    auto plan = PlanStatementMasking("SELECT lower(ssn) FROM people", db::Dialect::SQLite, records);
    ASSERT_TRUE(plan) << ErrorText(plan.error());
    EXPECT_EQ(plan->masked_items, 1) << plan->sql;
    // The literal takes the name of the column it stands for, so the result column still matches
    // the record by name.
    EXPECT_EQ(plan->sql, "SELECT '****' AS \"ssn\" FROM people");
  }
}

// A statement naming the column in another case of a non-ASCII letter is
// planned against the same registration.
TEST(PlanStatementMasking, NamesMatchUnderUnicodeCaseFolding) {
  auto plan = PlanStatementMasking("SELECT lower(émail) FROM people", db::Dialect::SQLite, {Col("ÉMAIL", "full_mask")});
  ASSERT_TRUE(plan) << ErrorText(plan.error());
  EXPECT_EQ(plan->masked_items, 1) << plan->sql;
}

TEST(ApplyColumnMasking, NothingToDo) {
  std::vector<std::vector<Json>> rows{{"x"}};
  // Three ways to have nothing to mask: no records, no column names although the row has a cell,
  // and a matching record whose method is empty.
  EXPECT_EQ(ApplyColumnMasking({"a"}, rows, {}), std::make_pair(false, 0));
  EXPECT_EQ(ApplyColumnMasking({}, rows, {Col("a", "hash")}), std::make_pair(false, 0));
  EXPECT_EQ(ApplyColumnMasking({"a"}, rows, {Col("a", "")}), std::make_pair(false, 0));
  EXPECT_EQ(rows[0][0], "x");
}

}  // namespace
}  // namespace vantri::ostrel::security
