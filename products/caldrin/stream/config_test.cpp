// Action configurations as saved: the checks of each type, exact numbers,
// and webhook header values kept encrypted and answered masked.
#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "products/caldrin/stream/stream.h"

namespace vantri::caldrin::stream {
namespace {

// One fixed key seals and opens in each test here, so what validateActionConfig seals can be
// decrypted again within the same test.
const crypto::Bytes kKey = crypto::DeriveMasterKey("stream-config-test");

// "ok", or "CODE detail".
std::string Outcome(const Result<std::string>& r) {
  // Turns a Result into one comparable text, so a test pins the error code and the full detail at
  // once. For an empty notification configuration it gives "ok".
  if (r) return "ok";
  auto q = ierr::AsQuendel(r.error());
  // The "plain " prefix marks an error that carries no code, so it can't pass for a coded one in a
  // comparison.
  return q ? q->Code + " " + q->Detail : "plain " + ErrorText(r.error());
}

// The third argument of each case is the exact answer. Absent configurations ("" and "null") pass
// for a notification, which has no required member here, but not for a webhook, which needs a url
// that isn't blank. "URL" is accepted for "url", so member names match without letter case. The
// object_type_id of a writeback must be an unsigned JSON integer: "7", -1 and 1.5 fail on type, a
// missing one fails as missing, and 3 passes.
TEST(ValidateActionConfig, ChecksEachType) {
  struct Case {
    std::string type, raw, want;
  } cases[] = {
      {"webhook", R"({"url":"https://example.com/h"})", "ok"},
      {"webhook", "null", "VALIDATION_ERROR webhook 动作缺少 url"},
      {"webhook", R"({"url":"  "})", "VALIDATION_ERROR webhook 动作缺少 url"},
      {"webhook", "{nope", "VALIDATION_ERROR action_config 非法 JSON"},
      {"webhook", R"({"URL":"https://example.com"})", "ok"},
      {"notification", "null", "ok"},
      {"notification", "", "ok"},
      {"notification", "[1]", "VALIDATION_ERROR action_config 非法: json: cannot unmarshal array into value of type NotificationAction"},
      {"sync_run", "{}", "VALIDATION_ERROR sync_run 动作缺少 target_id"},
      {"quality_run", R"({"profile_id":""})", "VALIDATION_ERROR quality_run 动作缺少 profile_id"},
      {"writeback", R"({"action_name":"a"})", "VALIDATION_ERROR writeback 动作缺少 action_name/object_type_id"},
      {"writeback", R"({"action_name":"a","object_type_id":"7"})",
       "VALIDATION_ERROR action_config 非法: json: cannot unmarshal string into field WritebackAction.object_type_id of type uint64"},
      {"writeback", R"({"action_name":"a","object_type_id":-1})",
       "VALIDATION_ERROR action_config 非法: json: cannot unmarshal number into field WritebackAction.object_type_id of type uint64"},
      {"writeback", R"({"action_name":"a","object_type_id":1.5})",
       "VALIDATION_ERROR action_config 非法: json: cannot unmarshal number into field WritebackAction.object_type_id of type uint64"},
      {"writeback", R"({"action_name":"a","object_type_id":3})", "ok"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure; the type and raw text
  // printed with it tell which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(validateActionConfig(c.type, c.raw, kKey)), c.want) << c.type << " " << c.raw;
}

// The 23-digit number is above the largest uint64 (20 digits) and has more digits than a double
// holds, so it survives only if the parameters keep the number's own digits through both
// validation and parsing.
TEST(ValidateActionConfig, KeepsLargeIntegersExact) {
  auto cfg = validateActionConfig(
      "writeback", R"({"action_name":"a","object_type_id":3,"params":{"n":12345678901234567890123}})", kKey);
  ASSERT_TRUE(cfg) << Outcome(cfg);
  // Parses the text validateActionConfig returned, not the request, so the stored form itself is
  // checked.
  auto wb = parseWritebackConfig(*cfg);
  ASSERT_TRUE(wb);
  EXPECT_EQ(json::ExactNumberText(wb->params["n"]), "12345678901234567890123");
  EXPECT_EQ(wb->object_type_id, 3u);
}

// Follows one header through its life: sealed on the first save, masked when answered, kept when
// the mask comes back, and replaced when a new value is sent.
TEST(ValidateActionConfig, HeaderValuesAreSealedMaskedAndKept) {
  auto first = validateActionConfig("webhook", R"({"url":"https://e.example","headers":{"X-Token":"s3cret"}})", kKey);
  ASSERT_TRUE(first) << Outcome(first);
  // The returned configuration is what gets stored, so the secret must not occur anywhere in its
  // text.
  EXPECT_EQ(first->find("s3cret"), std::string::npos) << *first;
  auto stored = parseWebhookConfig(*first);
  ASSERT_TRUE(stored);
  // Must stop the test on a mismatch, because headers[0] is read next.
  ASSERT_EQ(stored->headers.size(), 1u);
  auto plain = crypto::DecryptSecret(stored->headers[0].second, kKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "s3cret");
  // The comparison is on the whole text, so member order and the url must also come out as they
  // were sent.
  EXPECT_EQ(maskActionConfig("webhook", *first), R"({"url":"https://e.example","headers":{"X-Token":"****"}})");

  // "****" keeps the stored value; a new value replaces it.
  auto kept = validateActionConfig("webhook", R"({"url":"https://e.example","headers":{"X-Token":"****"}})", kKey,
                                   *first);
  ASSERT_TRUE(kept);
  // Equal to the byte: the sealed value is carried over as stored, and the rest of the
  // configuration is unchanged.
  EXPECT_EQ(*kept, *first);
  auto changed = validateActionConfig("webhook", R"({"url":"https://e.example","headers":{"X-Token":"new"}})", kKey,
                                      *first);
  ASSERT_TRUE(changed);
  auto next = parseWebhookConfig(*changed);
  ASSERT_TRUE(next);
  EXPECT_EQ(*crypto::DecryptSecret(next->headers[0].second, kKey), "new");
}

// "****" for a header with no stored value keeps nothing: the mask is
// neither stored as its value nor sent as the header.
TEST(ValidateActionConfig, AMaskWithoutAStoredValueSendsNoHeader) {
  // Supplies a stored configuration that has X-Token but not X-Other, for the second case below.
  auto first = validateActionConfig("webhook", R"({"url":"https://e.example","headers":{"X-Token":"s3cret"}})", kKey);
  ASSERT_TRUE(first) << Outcome(first);
  const std::string masked = R"({"url":"https://e.example","headers":{"X-Token":"****","X-Other":"****"}})";
  struct Case {
    const char* what;
    std::string stored;
    std::vector<std::string> want;  // the header names sent, each with a stored value
  } cases[] = {
      {"a new rule", "", {}},
      {"a header never stored beside a stored one", *first, {"X-Token"}},
      {"a stored configuration that is not JSON", "{nope", {}},
  };
  // The same masked request runs against three stored texts. With X-Token stored, X-Token is kept
  // and X-Other dropped; with nothing stored, or with text that can't be parsed, both are dropped
  // and validation still succeeds.
  for (const auto& c : cases) {
    auto cfg = validateActionConfig("webhook", masked, kKey, c.stored);
    ASSERT_TRUE(cfg) << c.what << ": " << Outcome(cfg);
    auto sent = parseWebhookConfig(*cfg);
    ASSERT_TRUE(sent) << c.what;
    std::vector<std::string> names;
    for (const auto& [name, value] : sent->headers) {
      names.push_back(name);
      // A header that is sent must hold a sealed value: a bare mask stored as its value would fail
      // to decrypt here, and a sealed mask would fail the comparison after it.
      auto plain = crypto::DecryptSecret(value, kKey);
      ASSERT_TRUE(plain) << c.what << ": " << name;
      EXPECT_NE(*plain, "****") << c.what << ": the mask is sent as " << name;
    }
    EXPECT_EQ(names, c.want) << c.what << ": " << *cfg;
  }
}

// The headers the webhook sends are the ones sealed and masked, also when
// another member differs from "headers" only in letter case.
TEST(ValidateActionConfig, SealsTheHeadersTheWebhookSends) {
  // The empty "HEADERS" comes first, so code that took the first name matching without letter case
  // would seal nothing and leave the real value in "headers" readable.
  auto cfg = validateActionConfig(
      "webhook", R"({"url":"https://e.example","HEADERS":{},"headers":{"X-Token":"s3cret"}})", kKey);
  ASSERT_TRUE(cfg) << Outcome(cfg);
  EXPECT_EQ(cfg->find("s3cret"), std::string::npos) << *cfg;
  // Masking must pick the same member as sealing, so the answered text is searched as well as the
  // stored one.
  EXPECT_EQ(maskActionConfig("webhook", *cfg).find("s3cret"), std::string::npos);
  auto sent = parseWebhookConfig(*cfg);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->headers.size(), 1u);
  auto plain = crypto::DecryptSecret(sent->headers[0].second, kKey);
  ASSERT_TRUE(plain) << *cfg;
  EXPECT_EQ(*plain, "s3cret");
}

}  // namespace
}  // namespace vantri::caldrin::stream
