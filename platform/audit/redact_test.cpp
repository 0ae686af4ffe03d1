#include "platform/audit/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace vantri::audit {
namespace {

TEST(RedactTest, Text) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"username":"a","password":"s3cret"})", R"({"username":"a","password":"***"})"},
      {R"({"PassWord" :  "x", "token":"t"})", R"({"PassWord" :  "***", "token":"***"})"},
      // An escaped quote does not end the value early.
      {R"({"secret":"ab\"cd"})", R"({"secret":"***"})"},
      {R"({"keys":"stay"})", R"({"keys":"stay"})"},
      {R"({"password": 123456, "api_key":true, "token":null})", R"({"password": "***", "api_key":"***", "token":null})"},
      {"Authorization: bearer abc.DEF-123=", "Authorization: bearer ***"},
      // A list or an object under a sensitive key goes whole.
      {R"({"password":["hunter3"],"n":1})", R"({"password":"***","n":1})"},
      {R"({"secret":{"value":"x","b":[1]}})", R"({"secret":"***"})"},
      // JSON carried inside a string: its members are masked too, escaped
      // quotes and backslashes of the inner value included.
      {R"({"config":"{\"password\":\"hunter2\",\"a\":1}"})", R"({"config":"{\"password\":\"***\",\"a\":1}"})"},
      {R"({"c":"{\"token\" : \"a\\\"b\\\\c\u00e9\"}"})", R"({"c":"{\"token\" : \"***\"}"})"},
      {R"({"c":"{\"api_key\":12345}"})", R"({"c":"{\"api_key\":\"***\"}"})"},
      {R"({"c":"{\"keys\":\"stay\"}"})", R"({"c":"{\"keys\":\"stay\"}"})"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;

  const std::string exact(2048, 'a');
  EXPECT_EQ(RedactText(exact), exact);
  EXPECT_EQ(RedactText(exact + "b"), exact + "...[truncated]");
  // The cut never splits a character.
  const std::string wide = std::string(2047, 'a') + "\xe4\xb8\xad";
  EXPECT_EQ(RedactText(wide), std::string(2047, 'a') + "...[truncated]");
  EXPECT_EQ(RedactBody(""), "");
}

// The body is masked on the document as the server reads it: escaped and
// nested names, other secret names, and texts that are not JSON.
TEST(RedactTest, Body) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"username":"a", "password":"s3cret"})", R"({"username":"a","password":"***"})"},
      {R"({"pass\u0077ord":"s3cret"})", R"({"password":"***"})"},
      {R"({"PassWord":{"x":[1,2]},"n":12.5})", R"({"PassWord":"***","n":12.5})"},
      {R"({"a":{"b":[{"new_password":"x","ok":1}],"c":{"Private_Key":"-----BEGIN"}}})",
       R"({"a":{"b":[{"new_password":"***","ok":1}],"c":{"Private_Key":"***"}}})"},
      {R"({"pwd":"1","sshKey":"2","api-key":"3","client_secret":"4","keys":"stay","monkey":"stay","donkey_id":5})",
       R"({"pwd":"***","sshKey":"***","api-key":"***","client_secret":"***","keys":"stay","monkey":"stay","donkey_id":5})"},
      {R"([{"token":"t"},"plain"])", R"([{"token":"***"},"plain"])"},
      // JSON carried in a string is masked inside; bearer tokens anywhere.
      {R"({"config":"{\"password\":\"hunter2\",\"a\":1}"})", R"({"config":"{\"password\":\"***\",\"a\":1}"})"},
      {R"({"note":"Bearer abc.DEF-1"})", R"({"note":"Bearer ***"})"},
      // Not JSON: only its length.
      {"password: hunter2\n", "[请求体无法解析，仅记录长度: 18 字节]"},
      {"password=hunter2", "[请求体无法解析，仅记录长度: 16 字节]"},
      {R"({"password":"hunter2")", "[请求体无法解析，仅记录长度: 21 字节]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactBody(c.in), c.want) << c.in;
  const std::string long_body = R"({"password":"x","pad":")" + std::string(3000, 'a') + R"("})";
  const std::string got = RedactBody(long_body);
  EXPECT_TRUE(got.starts_with(R"({"password":"***","pad":"aaa)")) << got.substr(0, 40);
  EXPECT_TRUE(got.ends_with("...[truncated]"));
}

TEST(RedactTest, SecretNames) {
  for (const char* name : {"password", "NEW_PASSWORD", "passwd", "pwd", "token", "access_token", "Api_Key", "apikey",
                           "secret", "clientSecret", "authorization", "signature", "plaintext", "private_key",
                           "privateKey", "key", "KEY", "ssh-key", "key_id"})
    EXPECT_TRUE(IsSecretName(name)) << name;
  for (const char* name : {"username", "keys", "monkey", "page", "name", "keyboard", ""})
    EXPECT_FALSE(IsSecretName(name)) << name;
  // Credentials by other names.
  for (const char* name : {"db_pass", "dbPass", "credentials", "aws_credential", "passphrase", "auth", "basic_auth",
                           "authHeader", "cookie", "Set-Cookie", "pin", "card_pin", "otp", "otp_code", "mfa_code",
                           "MFACode", "kubeconfig"})
    EXPECT_TRUE(IsSecretName(name)) << name;
  for (const char* name : {"author", "passenger", "compass", "ping", "spinner", "shipping", "hotpot", "oauth_provider",
                           "mfa_enabled"})
    EXPECT_FALSE(IsSecretName(name)) << name;
}

// Secrets inside YAML texts carried in string values: "name: value" lines
// whose name is secret, block values included.
TEST(RedactTest, YAMLInsideStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"config":"host: db\npassword: hunter2\nport: 5432\n"})", R"({"config":"host: db\npassword: ***\nport: 5432\n"})"},
      {R"({"kube":"users:\n- name: ci\n  user:\n    token: eyJhbGciOi.x.y\n    client-key-data: LS0t\n"})",
       R"({"kube":"users:\n- name: ci\n  user:\n    token: ***\n    client-key-data: ***\n"})"},
      {R"({"f":"- db_pass: 'x y'\n- \"otp\": 123456\n- name: a"})", R"({"f":"- db_pass: ***\n- \"otp\": ***\n- name: a"})"},
      {R"({"f":"key: |\n  line1\n  line2\nafter: 1\n"})", R"({"f":"key: ***\nafter: 1\n"})"},
      {R"({"f":"no secrets: here\nname: x"})", R"({"f":"no secrets: here\nname: x"})"},
      {R"({"f":"plain text, password is not a line start"})", R"({"f":"plain text, password is not a line start"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactBody(c.in), c.want) << c.in;
}

// The other ways YAML writes a mapping: a value on the lines below its
// name, a flow mapping on one line, a quoted name with blanks.
TEST(RedactTest, YAMLSecretsInEveryForm) {
  const std::string texts[] = {
      "user:\n  token:\n    eyJhbGciOi.x.y\nhost: h\n",
      "db: {host: h, password: hunter2}\n",
      "- {host: h, 'api key': eyJhbGciOi.x.y}\n",
      "\"db password\": hunter2\nhost: h\n",
      "creds:\n  password:\n    hunter2\nhost: h",
  };
  for (const std::string& text : texts) {
    const std::string out = RedactBody(json::Write(Json{{"config", text}}));
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << text << " -> " << out;
    EXPECT_EQ(out.find("eyJhbGciOi"), std::string::npos) << text << " -> " << out;
    EXPECT_NE(out.find("host: h"), std::string::npos) << text << " -> " << out;
  }
}

// Masking of a decoded document, for answers.
TEST(RedactTest, MaskSecretMembersOfADocument) {
  auto doc = json::Parse(R"({"kubeconfig":"apiVersion: v1","credentials":{"id":"a"},"region":"r",)"
                         R"("nested":{"db_pass":"p","list":[{"cookie":"c"}]},"text":"token: abc\nhost: h"})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(MaskSecretMembers(*doc, "****"));
  EXPECT_EQ(json::Write(*doc), R"({"kubeconfig":"****","credentials":"****","region":"r",)"
                               R"("nested":{"db_pass":"****","list":[{"cookie":"****"}]},"text":"token: ****\nhost: h"})");
  auto plain = json::Parse(R"({"region":"r"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(MaskSecretMembers(*plain, "****"));
}

TEST(RedactTest, Query) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"token=abc&page=2", "page=2&token=***"},
      {"page=2&size=10", "page=2&size=10"},
      {"a=1;b=2&c=3", "c=3"},
      {"q=a+b&api_key=k&api_key=j", "api_key=***&q=a+b"},
      {"   ", ""},
      // Secret names in any case, and the suite's other secret names.
      {"Token=t&PASSWORD=p&new_password=n&page=1", "PASSWORD=***&Token=***&new_password=***&page=1"},
      {"pass%77ord=p&q=1", "password=***&q=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactQuery(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vantri::audit

namespace vantri::audit {
namespace {

// Values whose member names look harmless, recognised by their shape.
TEST(RedactTest, SecretsByTheirShape) {
  const std::string key_block = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA1b2c\n-----END RSA PRIVATE KEY-----";
  struct {
    std::string in, want;
  } cases[] = {
      {"postgres://app:s3cr3t-pw@db.internal:5432/app", "postgres://app:****@db.internal:5432/app"},
      {"smtp://mailer:hunter2@mail.example:587", "smtp://mailer:****@mail.example:587"},
      {"https://hooks.example/x?channel=ops&access_token=abc123&x=1", "https://hooks.example/x?channel=ops&access_token=****&x=1"},
      {"host=db port=5432 user=app password=pw123 dbname=app", "host=db port=5432 user=app password=**** dbname=app"},
      {"Bearer abc.def-123", "Bearer ****"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXZhbHVl", "****"},
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "****"},
      {key_block, "****"},
      // A user name that is a mail address, a password holding "@" or ":".
      {"smtp://alerts@example.com:hunter2@smtp.example.com:587", "smtp://alerts@example.com:****@smtp.example.com:587"},
      {"postgres://app:p@ss:w0rd@db/app", "postgres://app:****@db/app"},
      // Quoted connection-text values, and a member name in percent escapes.
      {"host=db user=app password='my secret pw' dbname=app", "host=db user=app password=**** dbname=app"},
      {"host=db password = \"pw with \\\" quote\" sslmode=require", "host=db password = **** sslmode=require"},
      {"https://hooks.example/x?access%5Ftoken=abc123&x=1", "https://hooks.example/x?access%5Ftoken=****&x=1"},
      // Ordinary settings stay.
      {"https://registry.example:5000/v2/", "https://registry.example:5000/v2/"},
      {"https://me@registry.example:5000/v2/", "https://me@registry.example:5000/v2/"},
      {"region=eu-west-1", "region=eu-west-1"},
      {"a plain description of the staging cluster", "a plain description of the staging cluster"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ"},
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {"/var/lib/dorvane/releases/2024-06-01/app", "/var/lib/dorvane/releases/2024-06-01/app"},
      {"sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
       "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretShapes(c.in, "****"), c.want) << c.in;

  Json doc = {{"db", "mysql://root:rootpw@10.0.0.5/app"}, {"nested", {{"list", {"Bearer tok-1"}}}}, {"n", 3}};
  EXPECT_TRUE(MaskSecretValues(doc, "****"));
  EXPECT_EQ(doc["db"], "mysql://root:****@10.0.0.5/app");
  EXPECT_EQ(doc["nested"]["list"][0], "Bearer ****");
  EXPECT_FALSE(MaskSecretValues(doc, "****"));
  // The audit keeps the same masked form.
  EXPECT_EQ(RedactBody(R"({"dsn":"postgres://u:pw@h/d"})"), R"({"dsn":"postgres://u:***@h/d"})");
}

}  // namespace
}  // namespace vantri::audit
