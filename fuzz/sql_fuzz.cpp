// SQL text from a question or a caller: the guard, then the row- and
// column-level rewrites over a fixed set of policies. What the guard admits
// it admits again unchanged, and what a rewrite makes of an admitted
// statement is admitted as well (the rewrite never opens a comment, a
// string or a second statement).
#include "fuzz/fuzz.h"
#include "platform/auth/sql_guard.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/text/text.h"

using namespace vantri;

namespace {

std::vector<model::RowLevelSecurityPolicy> RowPolicies() {
  auto policy = [](std::string table, std::string rule) {
    model::RowLevelSecurityPolicy p;
    p.TargetTable = std::move(table);
    p.PolicyRule = std::move(rule);
    return p;
  };
  return {policy("orders", "region = 'east'"), policy("*", "owner_id = {user_id}"),
          policy("", "{role} IN ('analyst', 'admin') OR deleted = 0")};
}

std::vector<model::ColumnLevelSecurityPolicy> ColumnPolicies() {
  auto policy = [](std::string table, std::string column, std::string action, std::optional<std::string> mask) {
    model::ColumnLevelSecurityPolicy p;
    p.TargetTable = std::move(table);
    p.ColumnName = std::move(column);
    p.Action = std::move(action);
    p.MaskConfig = std::move(mask);
    return p;
  };
  return {policy("users", "email", "mask", R"({"type":"partial","start":2,"end":5,"char":"#"})"),
          policy("users", "phone", "mask", std::nullopt), policy("", "ssn", "hide", std::nullopt),
          policy("orders", "amount", "nullify", std::nullopt)};
}

std::vector<model::Role> Roles() {
  model::Role r;
  r.ID = 1;
  r.RoleName = "analyst";
  return {r};
}

void CheckAdmitted(std::string_view what, const std::string& sql) {
  auto again = auth::validateAndRebuildSQLQuery(sql);
  if (!again) std::fprintf(stderr, "%.*s gave: %s\nrefused: %s\n", static_cast<int>(what.size()), what.data(),
                           text::Quote(sql).c_str(), ErrorText(again.error()).c_str());
  VT_FUZZ_CHECK(again.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::string_view sql = fuzz::Text(data, size);
  VT_FUZZ_CHECK(auth::stripSQLQuotes(sql).size() == sql.size());

  auto admitted = auth::validateAndRebuildSQLQuery(sql);
  if (!admitted) return 0;
  auto again = auth::validateAndRebuildSQLQuery(*admitted);
  VT_FUZZ_CHECK(again.has_value());
  VT_FUZZ_CHECK(*again == *admitted);

  static const auto row_policies = RowPolicies();
  static const auto column_policies = ColumnPolicies();
  static const auto roles = Roles();
  static const std::vector<std::string> allowed = {"id", "name", "email", "orders.amount", "users.phone"};

  if (auto rows = auth::applyRowLevelSecurity(*admitted, row_policies, "u-1", roles); rows && *rows != *admitted)
    CheckAdmitted("the row-level rewrite", *rows);
  for (std::string_view dialect : {"postgres", "sqlite", "mysql"}) {
    if (auto cols = auth::applyColumnLevelSecurityToQuery(*admitted, allowed, column_policies, dialect);
        cols && *cols != *admitted)
      CheckAdmitted("the column-level rewrite", *cols);
  }
  return 0;
}
