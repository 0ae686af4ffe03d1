// Two administrators change two different parts of one stored record at
// once through the real ostrel program, on SQLite and on PostgreSQL
// (VANTRI_TEST_PG_DSN): a change that leaves a value out never writes back
// what it read of it, so both changes stay. The records: a tool definition
// and its switch (in the table and in the registry), the input guardrail's
// settings, the audit archive settings and a secret setting kept with
// "****" while another administrator replaces it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/model/catalog.h"
#include "products/ostrel/e2e/ostrel_on_database.h"
#include "testing/at_once.h"

namespace vantri::ostrel::e2e {
namespace {

constexpr const char* kPassword = "e2e-Partial-admin-6118";
constexpr int kTries = 60;

struct Call {
  std::string method, path;
  Json body;
};

class OstrelPartialWritesE2E : public OstrelOnDatabaseE2E {
 protected:
  void SetUp() override {
    OstrelOnDatabaseE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartAndLogIn(kPassword);
  }

  Answer Api(const Call& call) {
    Answer a = api->Call(call.method, call.path, call.body.is_null() ? std::nullopt : std::optional<Json>(call.body),
                         token);
    if (a.status == 0) ADD_FAILURE() << call.method << " " << call.path << ": " << a.text;
    return a;
  }

  // The stored value of a setting, opened with the program's settings key.
  std::string StoredSecret(const std::string& key) {
    std::optional<db::Database> opened;
    if (own_db) {
      opened = own_db->db();
    } else {
      auto file = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "platform.db").string());
      if (!file) return "cannot open the database: " + ErrorText(file.error());
      opened = std::move(*file);
    }
    auto row = db::First<model::Setting>(ctx::Background(), *opened, "setting_key = ?", {key});
    if (!row || !*row) return "no row";
    auto plain = crypto::DecryptSecret((*row)->SettingValue.value_or(""), crypto::DeriveMasterKey(kTestSecretKey));
    return plain ? *plain : "does not decrypt: " + (*row)->SettingValue.value_or("");
  }

  // What a tool's item and a run of it (as the registry decides) show, when
  // it is not `enabled` and described as `description`; empty when they do.
  // (none: the description is not compared).
  std::string ToolDiffers(const std::string& name, bool enabled, const std::optional<std::string>& description) {
    const Json item = Api({"GET", "/api/v1/tools/" + name, nullptr}).Data();
    if (item.value("enabled", !enabled) != enabled || (description && item.value("description", "") != *description))
      return "the table holds " + item.dump();
    const Answer run = Api({"POST", "/api/v1/tools/" + name + "/execute", Json::object()});
    const bool refused = run.body.is_object() && run.body.value("error_code", "") == "TOOL_DISABLED";
    if (refused == enabled) return "the registry " + std::string(refused ? "refuses" : "runs") + " it: " + run.text;
    return "";
  }
};

bool on(int i) { return i % 2 == 1; }

TEST_P(OstrelPartialWritesE2E, TwoChangesOfDifferentPartsOfOneRecordBothStay) {
  // The secret the keeping side finds stored first.
  ASSERT_EQ(Api({"PUT", "/api/v1/settings", Json{{"key", "OPENAI_API_KEY"}, {"value", "sk-initial"}}}).status, 200);

  struct Case {
    std::string name;
    std::function<Call(int)> a, b;
    // Empty when both changes of try i stay; otherwise what is stored.
    std::function<std::string(int)> lost;
  } cases[] = {
      {"a tool switched while its definition is saved",
       [](int i) { return Call{"PUT", "/api/v1/tools/get_table_schema/enable", Json{{"enabled", on(i)}}}; },
       [](int i) {
         return Call{"PUT", "/api/v1/tools/get_table_schema", Json{{"description", "schema " + std::to_string(i)}}};
       },
       [&](int i) { return ToolDiffers("get_table_schema", on(i), "schema " + std::to_string(i)); }},
      {"a tool switched while its definition is saved by name",
       [](int i) { return Call{"PUT", "/api/v1/tools/get_doc/enable", Json{{"enabled", on(i)}}}; },
       [](int i) {
         return Call{"PUT", "/api/v1/tools", Json{{"name", "get_doc"}, {"description", "doc " + std::to_string(i)}}};
       },
       [&](int i) { return ToolDiffers("get_doc", on(i), "doc " + std::to_string(i)); }},
      {"the guardrail switched while its length changes",
       [](int i) { return Call{"PUT", "/api/v1/security/guardrails", Json{{"enabled", on(i)}}}; },
       [](int i) { return Call{"PUT", "/api/v1/security/guardrails", Json{{"max_input_len", 100 + i}}}; },
       [&](int i) {
         const Json g = Api({"GET", "/api/v1/security/guardrails", nullptr}).Data();
         return g.value("enabled", !on(i)) == on(i) && g.value("max_input_len", 0) == 100 + i ? "" : g.dump();
       }},
      {"the archive switched while its retention changes",
       [](int i) { return Call{"PUT", "/api/v1/audit/archive-config", Json{{"enabled", on(i)}}}; },
       [](int i) { return Call{"PUT", "/api/v1/audit/archive-config", Json{{"retention_days", 10 + i}}}; },
       [&](int i) {
         const Json cfg = Api({"GET", "/api/v1/audit/archive-config", nullptr}).Data();
         return cfg.value("enabled", !on(i)) == on(i) && cfg.value("retention_days", 0) == 10 + i ? "" : cfg.dump();
       }},
      {"a secret kept with the mask while another replaces it",
       [](int) {
         return Call{"PUT", "/api/v1/settings", Json{{"key", "OPENAI_API_KEY"}, {"value", "****"}, {"description", "kept"}}};
       },
       [](int i) {
         return Call{"PUT", "/api/v1/settings",
                     Json{{"key", "OPENAI_API_KEY"}, {"value", "sk-rotated-" + std::to_string(i)}, {"description", "kept"}}};
       },
       [&](int i) {
         const std::string stored = StoredSecret("OPENAI_API_KEY");
         return stored == "sk-rotated-" + std::to_string(i) ? "" : "the stored secret is " + stored;
       }},
  };
  for (const auto& tc : cases) {
    int lost = 0;
    std::string last;
    for (int i = 0; i < kTries; ++i) {
      vantri::testing::AtOnce(2, [&](int k) {
        const Call call = k == 0 ? tc.a(i) : tc.b(i);
        const Answer a = Api(call);
        EXPECT_EQ(a.status, 200) << tc.name << ": " << call.path << " " << a.text;
      });
      if (std::string why = tc.lost(i); !why.empty()) {
        ++lost;
        last = why;
      }
    }
    EXPECT_EQ(lost, 0) << tc.name << ": one change lost in " << lost << " of " << kTries << " tries; last: " << last;
  }

  // The switches the tools were left with hold across a restart (which
  // writes the built-in descriptions again).
  EXPECT_EQ(proc.Terminate(), 0);
  ASSERT_NO_FATAL_FAILURE(StartAndLogIn(kPassword));
  const int last = kTries - 1;
  EXPECT_EQ(ToolDiffers("get_table_schema", on(last), std::nullopt), "");
  EXPECT_EQ(ToolDiffers("get_doc", on(last), std::nullopt), "");
}

INSTANTIATE_TEST_SUITE_P(Databases, OstrelPartialWritesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantri::ostrel::e2e
