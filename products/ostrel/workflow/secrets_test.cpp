#include "products/ostrel/workflow/secrets.h"

#include <gtest/gtest.h>

#include "platform/crypto/secret.h"
#include "products/ostrel/workflow/registry.h"

namespace vantri::ostrel::workflow {
namespace {

const crypto::Bytes kKey = crypto::DeriveMasterKey("workflow-secrets-test-key");

// The texts a run blots out: credentials and secret variables, never the
// content headers' values nor a value so short it would blot out common text.
TEST(Secrets, ARunBlotsOutItsCredentialsAndLeavesCommonTextAlone) {
  WorkflowSpec opened;
  opened.Nodes.push_back({.ID = "c",
                          .Type = std::string(kNodeCallAPI),
                          .Config = {{"headers",
                                      {{"Authorization", "Bearer tok-123"},
                                       {"content-type", "application/json"},
                                       {"X-Debug", "1"}}}}});
  const Json stored = {{"base", "http://a.example"},
                       {"key", {{"secret", true}, {"value", *crypto::EncryptSecret("k\"ey-7", kKey)}}}};
  const auto secrets = OpenedSecrets(opened, stored, kKey);
  EXPECT_EQ(secrets, (std::vector<std::string>{"Bearer tok-123", "k\"ey-7"}));

  struct Case {
    std::string in, out;
  };
  for (const auto& k : std::vector<Case>{
           {"GET http://a.example/k\"ey-7?x=1", "GET http://a.example/****?x=1"},
           {"invalid url \"http://a.example/k\\\"ey-7\"", "invalid url \"http://a.example/****\""},
           {"Bearer tok-123Bearer tok-123", "********"},
           {"application/json 1", "application/json 1"},
       }) {
    EXPECT_EQ(Redact(k.in, secrets), k.out) << k.in;
  }
  Json output = {{"body", "echo Bearer tok-123"}, {"list", {"k\"ey-7", 1}}, {"n", 12}};
  Redact(output, secrets);
  EXPECT_EQ(output, (Json{{"body", "echo ****"}, {"list", {"****", 1}}, {"n", 12}}));
}

}  // namespace
}  // namespace vantri::ostrel::workflow
