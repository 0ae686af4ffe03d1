/*
 * Tests the template provider against a real prompt service on a temporary SQLite database. Put
 * replaces the stored template through the same service the provider reads, so the next rendering
 * sees the change. Built then runs the SQL generator's prompt builder over the provider and
 * reports whether the text came from the template or from the built-in constant.
 */
#include "products/ostrel/server/prompt_provider.h"

#include <gtest/gtest.h>

#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

class PromptProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    // The table must exist before the templates are seeded, and the seeds before Put can update
    // one by name.
    ASSERT_TRUE(db::Migrate<model::Prompt>(c, tdb_->db()));
    ASSERT_TRUE(prompt::SeedTemplates(c, tdb_->db(), logger));
    prompts = prompt::NewService(tdb_->db(), logger);
    provider = std::make_shared<text2sqlTemplateProvider>(prompts, logger);
  }
  void Put(const std::string& content) {
    ASSERT_TRUE(prompts->Update(c, kText2SQLTemplateName, {.Content = content, .ModelFamily = "", .Description = ""}));
  }
  // The prompt SQL generation builds over the provider, and its source.
  std::pair<std::string, std::string> Built() {
    return nlq::buildText2SQLPrompt(c, provider.get(), logger, {"各城市销售额", "表 orders(city, amount)", "wh"},
                                    "sqlite", "", "");
  }

  const ctx::Context c = ctx::Background();
  log::Logger logger{std::make_shared<log::MemorySink>()};
  std::optional<vantri::testing::TestDB> tdb_;
  std::shared_ptr<prompt::PromptService> prompts;
  std::shared_ptr<text2sqlTemplateProvider> provider;
};

TEST_F(PromptProviderTest, TheActiveMainTemplateGetsTheQuestionContextAndHints) {
  Put("Q={{.Question}}|T={{.TableSchemas}}|S={{.SecurityHints}}|D={{.DataSourceName}}|K={{.KnowledgeContext}}\n\r\n");
  auto out = provider->RenderText2SQL(c, {"问题", "schema text", "wh"});
  ASSERT_TRUE(out) << ErrorText(out.error());
  // DataSourceName gets no value and renders as "<no value>", while KnowledgeContext renders
  // empty. The provider leaves the closing line breaks in place.
  EXPECT_EQ(*out, std::string("Q=问题|T=schema text|S=") + kText2SQLSecurityHints + "|D=<no value>|K=\n\r\n");
  auto [text, source] = Built();
  EXPECT_EQ(source, "template");
  EXPECT_TRUE(text.starts_with("Q=各城市销售额|T=表 orders(city, amount)|S=")) << text;
  // The builder drops the template's closing line breaks: after "|K=" come just the two newlines
  // that lead into the dialect section.
  EXPECT_TRUE(text.substr(text.find("|K=") + 3).starts_with("\n\nSQL方言: sqlite\n\n方言要点（SQLite）")) << text;
}

// A template that fails to render, or no active one: the built-in prompt.
TEST_F(PromptProviderTest, FailuresFallBackToTheBuiltInPrompt) {
  // Index 99 lies beyond the one-byte question "q", so the template fails while rendering.
  Put("{{index .Question 99}}");
  auto failed = provider->RenderText2SQL(c, {"q", "", ""});
  ASSERT_FALSE(failed);
  // The seeded template is v1 and Put stored the next version, hence v2.
  EXPECT_TRUE(ErrorText(failed.error()).starts_with("渲染模板 text2sql_main v2 失败: ")) << ErrorText(failed.error());
  EXPECT_EQ(Built().second, "constant");
  EXPECT_NE(Built().first.find("<question>\n各城市销售额\n</question>"), std::string::npos);

  // This template renders without error but to blanks alone, which the builder treats as no
  // prompt.
  Put("{{/* nothing */}}  \n");
  EXPECT_EQ(Built().second, "constant");

  ASSERT_TRUE(prompts->Delete(c, kText2SQLTemplateName));
  auto missing = provider->RenderText2SQL(c, {"q", "", ""});
  ASSERT_FALSE(missing);
  auto q = ierr::AsQuendel(missing.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "NOT_FOUND");
  EXPECT_EQ(Built().second, "constant");
}

}  // namespace
}  // namespace vantri::ostrel::server
