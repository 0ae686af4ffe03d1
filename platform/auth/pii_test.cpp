/*
 * Checks masking and restoring of personal data, from the stored setting to the finished text.
 * Each test puts a PII_PATTERNS value into in-memory stores and then sanitizes texts through a
 * real service object, whose log and count of setting reads show what happened inside. A service
 * keeps its patterns after the first successful read, so the setting must be in place before the
 * first call, and a test that needs another setting needs a new service.
 */
#include "platform/auth/pii.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/auth/sql_testing.h"

namespace vantri::auth {
namespace {

class PII : public ::testing::Test {
 protected:
  ctx::Context ctx = ctx::Background();
  SqlStores stores;
  // Declared after stores, because it is built from them.
  std::shared_ptr<securityService> svc = stores.Service(false);

  // Replaces the stored setting; nullopt stands for a row whose value is null. A service that has
  // already loaded its patterns does not notice.
  void Configure(std::optional<std::string> value) {
    model::Setting s;
    s.SettingKey = "PII_PATTERNS";
    s.SettingValue = std::move(value);
    stores.settings->setting = s;
  }
  SanitizedText Sanitize(const std::string& text) {
    auto got = sanitizePII(*svc, ctx, text);
    EXPECT_TRUE(got);
    return got ? *got : SanitizedText{};
  }
  // Compares whole messages, without their fields; each equal record adds 1.
  int Count(std::string_view message) const {
    int n = 0;
    for (const auto& r : stores.sink->Records()) n += r.message == message;
    return n;
  }
};

TEST_F(PII, NumberedPlaceholdersAndTheirMapping) {
  // In the raw string \\. is a JSON escape, so the pattern RE2 gets is \. for a literal dot.
  Configure(R"({"EMAIL": "[a-z]+@[a-z]+\\.com", "PHONE_NUMBER": "1\\d{10}"})");
  // The address that comes back at the end gets a number of its own, 2, because placeholders count
  // matches and not distinct values.
  auto got = Sanitize("mail ann@x.com or bob@y.com, call 13812345678; again ann@x.com");
  EXPECT_EQ(got.Text, "mail [EMAIL_0] or [EMAIL_1], call [PHONE_NUMBER_0]; again [EMAIL_2]");
  EXPECT_EQ(got.Mapping, (PIIMapping{{"[EMAIL_0]", "ann@x.com"},
                                     {"[EMAIL_1]", "bob@y.com"},
                                     {"[EMAIL_2]", "ann@x.com"},
                                     {"[PHONE_NUMBER_0]", "13812345678"}}));
  auto restored = restorePII(*svc, ctx, got.Text, got.Mapping);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, "mail ann@x.com or bob@y.com, call 13812345678; again ann@x.com");
  EXPECT_EQ(Count("PII patterns loaded from database."), 1);
}

TEST_F(PII, OverlapsGoToTheFirstThenTheLongestMatch) {
  Configure(R"({"EMAIL": "[a-z0-9]+@[a-z]+\\.com", "DIGITS": "\\d{8}", "EMPTY": "x*"})");
  EXPECT_EQ(Sanitize("12345678@x.com").Text, "[EMAIL_0]");
  // The second address starts at byte 16 and its digits at 18, so the earlier EMAIL match takes
  // them. The first digits, at 3, stand alone and become DIGITS_0.
  EXPECT_EQ(Sanitize("id 12345678 and ab12345678@x.com").Text, "id [DIGITS_0] and [EMAIL_0]");
  EXPECT_EQ(Sanitize("no pii here").Text, "no pii here");
}

TEST_F(PII, RestoreReplacesOnlyWholePlaceholders) {
  PIIMapping m{{"[EMAIL_1]", "a@b.c"}, {"[EMAIL_10]", "x@y.z"}, {"[WORK_EMAIL_0]", "w@v.u"}, {"[EMAIL_0]", "[EMAIL_1]"}};
  EXPECT_EQ(restorePlaceholders("[EMAIL_10] [EMAIL_1] [WORK_EMAIL_0] [EMAIL_0] [EMAIL_2]", m),
            "x@y.z a@b.c w@v.u [EMAIL_1] [EMAIL_2]");
  EXPECT_EQ(restorePlaceholders("[EMAIL_1", m), "[EMAIL_1");
}

TEST_F(PII, UnusableSettingsTurnMaskingOff) {
  struct Case {
    std::optional<std::string> value;
    const char* logged;
  } cases[] = {
      {std::nullopt, "PII_PATTERNS 未配置，PII 脱敏关闭"},
      {"", "PII_PATTERNS 未配置，PII 脱敏关闭"},
      {R"(["\\d+"])", "PII_PATTERNS 不是合法 JSON 字典，PII 脱敏关闭"},
      {R"({"N": 7})", "PII_PATTERNS 不是合法 JSON 字典，PII 脱敏关闭"},
      {"{not json", "PII_PATTERNS 不是合法 JSON 字典，PII 脱敏关闭"},
      {"null", "PII patterns loaded from database."},
  };
  for (const auto& c : cases) {
    // Each case needs its own stores and service, since the first load settles the patterns.
    SqlStores fresh;
    auto s = fresh.Service(false);
    model::Setting setting;
    setting.SettingKey = "PII_PATTERNS";
    setting.SettingValue = c.value;
    fresh.settings->setting = setting;
    // The second round shows that an unusable setting is also remembered: it causes neither
    // another read nor another log line. A JSON null takes the success path, with no patterns.
    for (int i = 0; i < 2; ++i) {
      auto got = sanitizePII(*s, ctx, "a 123 b");
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Text, "a 123 b");
      EXPECT_TRUE(got->Mapping.empty());
    }
    EXPECT_EQ(fresh.settings->Reads(), 1) << c.value.value_or("(null)");
    auto lines = fresh.sink->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }),
              1)
        << c.value.value_or("(null)");
  }
  // No setting at all.
  auto got = Sanitize("a 123 b");
  EXPECT_EQ(got.Text, "a 123 b");
  EXPECT_EQ(Count("PII_PATTERNS 未配置，PII 脱敏关闭"), 1);
}

TEST_F(PII, APatternThatDoesNotCompileIsLeftOut) {
  Configure(R"({"DIGITS": "\\d+", "BAD": "(unclosed"})");
  EXPECT_EQ(Sanitize("x 42").Text, "x [DIGITS_0]");
  auto lines = stores.sink->Lines();
  bool bad = false, count = false;
  for (const auto& l : lines) {
    // The expected text stops at "error=", so the test does not depend on RE2's wording.
    bad = bad || (l.find("Failed to compile configured PII pattern name=BAD pattern=(unclosed error=") != std::string::npos);
    count = count || l.ends_with("PII patterns loaded from database. count=1");
  }
  EXPECT_TRUE(bad);
  EXPECT_TRUE(count);
}

TEST_F(PII, PatternsAreReadOnceAndAFailedReadIsRetried) {
  stores.settings->fail = NewError("settings table locked");
  EXPECT_EQ(Sanitize("x 42").Text, "x 42");
  EXPECT_EQ(Count("Error loading PII patterns from database, PII 脱敏关闭"), 1);

  stores.settings->fail = nullptr;
  Configure(R"({"DIGITS": "\\d+"})");
  EXPECT_EQ(Sanitize("x 42").Text, "x [DIGITS_0]");
  // The failed read counts too: one failure and one success.
  EXPECT_EQ(stores.settings->Reads(), 2);

  // Later changes of the setting take effect only in a new process.
  Configure(R"({"WORD": "[a-z]+"})");
  EXPECT_EQ(Sanitize("x 42").Text, "x [DIGITS_0]");
  EXPECT_EQ(stores.settings->Reads(), 2);
  // One line for each attempt to read; once loaded, a call returns before this message.
  EXPECT_EQ(Count("Loading PII patterns..."), 2);
}

TEST_F(PII, ConcurrentFirstCallsLoadOnce) {
  Configure(R"({"DIGITS": "\\d+"})");
  std::vector<std::string> results(8);
  {
    // Leaving the inner block joins the threads, so the results are complete before they are
    // compared. Each thread writes only its own element, and i is captured by value because the
    // loop goes on changing it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        auto got = sanitizePII(*svc, ctx, "n " + std::to_string(i));
        results[i] = got ? got->Text : "error";
      });
    }
  }
  // Every text gets number 0, because the counters belong to a single call and not to the service.
  for (const auto& r : results) EXPECT_EQ(r, "n [DIGITS_0]");
  EXPECT_EQ(stores.settings->Reads(), 1);
}

}  // namespace
}  // namespace vantri::auth
