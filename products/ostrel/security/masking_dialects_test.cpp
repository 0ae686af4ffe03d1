// Masking of real query results: a column is matched by its origin as
// each database reports it, so aliases, qualified names and SELECT * are
// masked.
#include <gtest/gtest.h>

#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "products/ostrel/security/masking.h"
#include "testing/testdb.h"

namespace vantri::ostrel::security {
namespace {

class MaskingDialectTest : public vantri::testing::DialectTest {};

TEST_P(MaskingDialectTest, AliasesQualifiedNamesAndStar) {
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE users (id bigint PRIMARY KEY, email varchar(100), phone varchar(20))"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO users (id, email, phone) VALUES (1, 'a@b.cn', '13812345678')"));
  auto conn = connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  model::SensitiveColumn email, phone;
  email.ColumnName = "email";
  email.MaskingMethod = "full_mask";
  phone.ColumnName = "PHONE";
  phone.MaskingMethod = "partial_mask";
  struct Case {
    std::string sql;
    std::vector<Json> want;
  } cases[] = {
      {"SELECT email AS contact, phone AS tel FROM users", {"****", "138****5678"}},
      {"SELECT u.email, u.phone FROM users u", {"****", "138****5678"}},
      {"SELECT * FROM users", {"1", "****", "138****5678"}},
      // An expression has no origin: a known gap.
      {"SELECT UPPER(email) AS e FROM users", {"A@B.CN"}},
  };
  for (const auto& tc : cases) {
    auto res = (*conn)->ExecuteSQL(ctx, tc.sql);
    ASSERT_TRUE(res) << ErrorText(res.error());
    ASSERT_TRUE(res->Rows);
    ApplyColumnMasking(res->Columns, *res->Rows, {email, phone}, res->OriginColumns);
    EXPECT_EQ(res->Rows->at(0), tc.want) << tc.sql;
  }
  ASSERT_TRUE((*conn)->Close());
}

VT_INSTANTIATE_DIALECTS(MaskingDialectTest);

}  // namespace
}  // namespace vantri::ostrel::security
