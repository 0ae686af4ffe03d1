/*
 * Seals small hand-built workflows and global variables under one fixed key, then checks what a
 * run blots out, which "****" values survive an edit, and which edits count as moving or exposing
 * a secret. The later tests follow the path of a save: a document is sealed, written out as text
 * with json::WriteSorted, and handed back as the stored text against which the next document is
 * judged. The tests share only the key. Within a test, the expected results depend on the stored
 * text built at its start.
 */
#include "products/ostrel/workflow/secrets.h"

#include <gtest/gtest.h>

#include "platform/crypto/secret.h"
#include "products/ostrel/workflow/registry.h"

namespace vantri::ostrel::workflow {
namespace {

// Sealing and opening must use the same key, so it is derived once from a fixed text.
const crypto::Bytes kKey = crypto::DeriveMasterKey("workflow-secrets-test-key");

// The texts a run blots out: credentials and secret variables, never the
// content headers' values nor a value so short it would blot out common text.
TEST(Secrets, ARunBlotsOutItsCredentialsAndLeavesCommonTextAlone) {
  // The headers are given here in plain text, the state in which OpenedSecrets takes a document.
  // The global variables below stay sealed, because OpenedSecrets opens those itself with the key.
  WorkflowSpec opened;
  opened.Nodes.push_back({.ID = "c",
                          .Type = std::string(kNodeCallAPI),
                          .Config = {{"headers",
                                      {{"Authorization", "Bearer tok-123"},
                                       {"content-type", "application/json"},
                                       {"X-Debug", "1"}}}}});
  // The quote inside the secret is deliberate: it makes the written form and the JSON-escaped form
  // differ, so both can be tested below.
  const Json stored = {{"base", "http://a.example"},
                       {"key", {{"secret", true}, {"value", *crypto::EncryptSecret("k\"ey-7", kKey)}}}};
  const auto secrets = OpenedSecrets(opened, stored, kKey);
  // The comparison also fixes the order, headers before variables. "application/json" is long
  // enough to count and is left out by its header name, matched here in lower case; "1" is left
  // out by its length, and "base" because it is not marked secret.
  EXPECT_EQ(secrets, (std::vector<std::string>{"Bearer tok-123", "k\"ey-7"}));

  struct Case {
    std::string in, out;
  };
  // The second text holds the secret as k\"ey-7, its escaped form. In the third, two adjacent
  // secrets each become four stars, giving eight, so neighbouring matches are not merged.
  for (const auto& k : std::vector<Case>{
           {"GET http://a.example/k\"ey-7?x=1", "GET http://a.example/****?x=1"},
           {"invalid url \"http://a.example/k\\\"ey-7\"", "invalid url \"http://a.example/****\""},
           {"Bearer tok-123Bearer tok-123", "********"},
           {"application/json 1", "application/json 1"},
       }) {
    EXPECT_EQ(Redact(k.in, secrets), k.out) << k.in;
  }
  // The Json form reaches texts nested in lists and changes only the secret part of a text. The
  // numbers 1 and 12 must stay numbers.
  Json output = {{"body", "echo Bearer tok-123"}, {"list", {"k\"ey-7", 1}}, {"n", 12}};
  Redact(output, secrets);
  EXPECT_EQ(output, (Json{{"body", "echo ****"}, {"list", {"****", 1}}, {"n", 12}}));
}

// "****" keeps a stored secret only where it goes where it went: a header
// stays with its node's address, the secret variables with every address
// of the document.
TEST(Secrets, AKeptSecretNeverFollowsAChangedAddress) {
  // The call_api node comes first, so the checks below find it at index 0. Recipients have a
  // default, so a case changes one address at a time.
  auto doc = [](const std::string& url, const std::string& header, const Json& recipients = "ops") {
    return Json{{"nodes",
                 {{{"id", "c"}, {"type", "call_api"}, {"config", {{"url", url}, {"headers", {{"Authorization", header}}}}}},
                  {{"id", "n"}, {"type", "send_notification"}, {"config", {{"channel", "email"}, {"recipients", recipients}}}}}}};
  };
  // The stored text is empty on this first save, so there is nothing to keep and the header must
  // arrive as a real value.
  auto sealed = SealHeaders(doc("https://a.example/x", "Bearer tok-1"), "", kKey);
  ASSERT_TRUE(sealed);
  const std::string stored = json::WriteSorted(*sealed);
  struct Case {
    Json next;
    bool kept;
  } cases[] = {
      {doc("https://a.example/x", "****"), true},
      {doc("https://b.example/x", "****"), false},
      {doc("https://a.example/x?to={{.global.hook}}", "****"), false},
  };
  for (const auto& tc : cases) {
    auto out = SealHeaders(tc.next, stored, kKey);
    ASSERT_TRUE(out);
    // The third case keeps the host and only adds a query, yet the header goes: the whole "url"
    // text must match. The header is read only when it is expected, since indexing a const Json by
    // a missing key is undefined.
    const Json& headers = (*out)["nodes"][0]["config"]["headers"];
    EXPECT_EQ(headers.contains("Authorization"), tc.kept) << tc.next.dump();
    if (tc.kept) {
      // Decrypting shows that the stored value was carried over. Had the mask itself been sealed,
      // this would give "****".
      EXPECT_EQ(*crypto::DecryptSecret(headers["Authorization"].get<std::string>(), kKey), "Bearer tok-1");
    }
  }

  // The header differs from the stored one here, sealed text against mask, but a header is no
  // address, so nothing moves.
  const Json same = doc("https://a.example/x", "****");
  EXPECT_FALSE(SendsElsewhere(same, stored));
  EXPECT_TRUE(SendsElsewhere(doc("https://b.example/x", "****"), stored));
  EXPECT_TRUE(SendsElsewhere(doc("https://a.example/x", "****", Json::array({"ops", "me@b.example"})), stored));
  // Node "c2" has no stored node to compare with, so its address counts as new even though the
  // other nodes are unchanged.
  Json added = same;
  added["nodes"].push_back({{"id", "c2"}, {"type", "call_api"}, {"config", {{"url", "https://b.example/"}}}});
  EXPECT_TRUE(SendsElsewhere(added, stored));

  auto globals = SealGlobals({{"key", {{"secret", true}, {"value", "gk-1"}}}, {"base", "x"}}, "", kKey);
  ASSERT_TRUE(globals);
  const std::string stored_globals = json::WriteSorted(*globals);
  const Json masked = {{"key", {{"secret", true}, {"value", "****"}}}, {"base", "x"}};
  EXPECT_TRUE((*SealGlobals(masked, stored_globals, kKey, true)).contains("key"));
  // Without keep, the masked variable is left out altogether; "****" must never be stored as if it
  // were the secret.
  EXPECT_EQ(*SealGlobals(masked, stored_globals, kKey, false), (Json{{"base", "x"}}));
  EXPECT_EQ(DropSecretGlobals(stored_globals), R"({"base":"x"})");

  // A variable an address template reads moves that address too.
  const Json templated = doc("{{.global.base}}/x", "****");
  // The stored values are key "gk-1" and base "x". Once a "url" is a template, a change to any
  // plain variable counts, even "more", which the address does not name. A secret counts only if
  // the address can read it: "gk-2" moves nothing under {{.global.base}}, but does under {{index
  // .global "base"}}, where the lookup is taken as able to reach any variable. A null set of
  // globals means no change.
  struct Move {
    Json globals;
    Json definition;
    bool moves;
  } moves[] = {
      {masked, templated, false},
      {{{"key", {{"secret", true}, {"value", "gk-2"}}}, {"base", "x"}}, templated, false},
      {{{"key", {{"secret", true}, {"value", "****"}}}, {"base", "y"}}, templated, true},
      {{{"key", {{"secret", true}, {"value", "****"}}}, {"base", "x"}, {"more", 1}}, templated, true},
      {{{"key", {{"secret", true}, {"value", "****"}}}}, templated, true},
      {{{"key", {{"secret", true}, {"value", "****"}}}, {"base", "y"}}, same, false},
      {Json(), templated, false},
      // A secret variable the address reads moves it when sent anew or left out.
      {masked, doc("{{.global.key}}/x", "****"), false},
      {{{"key", {{"secret", true}, {"value", "https://b.example"}}}, {"base", "x"}}, doc("{{.global.key}}/x", "****"), true},
      {{{"key", {{"secret", true}, {"value", "gk-2"}}}, {"base", "x"}}, doc("{{index .global \"base\"}}", "****"), true},
      {{{"base", "x"}}, doc("https://a.example{{.global.key}}", "****"), true},
  };
  for (const auto& m : moves) EXPECT_EQ(GlobalsMoveAddresses(m.globals, stored_globals, m.definition), m.moves) << m.globals;
  auto sealed_templated = SealHeaders(doc("{{.global.base}}/x", "Bearer tok-1"), "", kKey);
  ASSERT_TRUE(sealed_templated);
  const Json dropped = *json::ParseExact(DropHeaders(json::WriteSorted(*sealed_templated), true));
  EXPECT_EQ(dropped["nodes"][0]["config"]["headers"], Json::object());
  // With templated_only, a document whose address is fixed comes back as the identical text. With
  // false, the same document loses its header, leaving an empty headers object.
  EXPECT_EQ(DropHeaders(stored, true), stored);
  EXPECT_EQ((*json::ParseExact(DropHeaders(stored, false)))["nodes"][0]["config"]["headers"], Json::object());
}

// A node added or changed that can read a secret: through a template or a
// "$." reference to a secret variable, the globals whole, or a node's
// output (an echo can carry a header value); not one that reads the
// trigger data or a plain variable, nor a node left as it was.
TEST(Secrets, ANodeThatCanReadASecretIsTold) {
  // The word "sealed" merely stands in the secret's place. ReadsSecretsAnew takes no key, so it
  // judges by the marking and never by an opened value.
  const std::string stored_globals = json::WriteSorted(Json{{"pw", {{"secret", true}, {"value", "sealed"}}}, {"base", "x"}});
  const Json echo = {{"id", "e"},
                     {"type", "call_api"},
                     {"config", {{"url", "https://a.example/echo"}, {"headers", {{"Authorization", "sealed-tok"}}}}}};
  // This node already reads the secret in the stored document, so leaving it alone must not count,
  // while editing its template must.
  const Json kept = {{"id", "k"}, {"type", "condition"}, {"config", {{"condition_template", "{{.global.pw}} == 1"}}}};
  const std::string stored = json::WriteSorted(Json{{"nodes", {echo, kept}}});
  // Both stored nodes are always included, at index 0 and 1, which the edits below rely on. A null
  // argument adds no node.
  auto with = [&](const Json& added) {
    Json nodes = Json::array({echo, kept});
    if (!added.is_null()) nodes.push_back(added);
    return Json{{"nodes", nodes}};
  };
  auto condition = [](const std::string& tpl) {
    return Json{{"id", "c"}, {"type", "condition"}, {"config", {{"condition_template", tpl}}}};
  };
  // The prompt names no secret by itself; the path to one is the mapping, which feeds it the
  // output of the echo node.
  const Json mapped = {{"id", "a"},
                       {"type", "ai_analysis"},
                       {"config", {{"prompt_template", "{{.text}}"}, {"input_mapping", {{"text", "$.e.output.body"}}}}}};
  const Json mapped_trigger = {{"id", "a"},
                               {"type", "ai_analysis"},
                               {"config", {{"prompt_template", "hi"}, {"input_mapping", {{"text", "$.trigger.body"}}}}}};
  // Only a header value changes here, and header values are set aside in the comparison, so the
  // node counts as unchanged.
  Json moved_header = with(Json());
  moved_header["nodes"][0]["config"]["headers"]["Authorization"] = "****";
  Json changed_kept = with(Json());
  changed_kept["nodes"][1]["config"]["condition_template"] = "{{printf \"%x\" .global.pw}} == 1";
  // Taking the globals whole counts even when the result is a plain variable, as with index, range
  // or the alias $g, because the key is not followed further. Only a direct path such as
  // .global.base is recognised as harmless.
  const struct {
    Json definition;
    bool reads;
  } cases[] = {
      {with(condition("{{printf \"%x\" .global.pw}} == x")), true},
      {with(condition("{{json .global}}")), true},
      {with(condition("{{.}}")), true},
      {with(condition("{{index .global \"base\"}}")), true},
      {with(condition("{{range .global}}{{.}}{{end}}")), true},
      {with(condition("{{$g := .global}}{{$g.base}}")), true},
      {with(condition("{{.e.output.body}}")), true},
      {with(mapped), true},
      {with(Json{{"id", "q"}, {"type", "query_data"}, {"config", {{"sql_template", "SELECT hex('{{.global.pw}}')"}}}}), true},
      {changed_kept, true},
      {with(condition("{{.trigger.x}} == {{.global.base}}")), false},
      {with(condition("1 == 1")), false},
      {with(mapped_trigger), false},
      {with(Json()), false},
      {moved_header, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ReadsSecretsAnew(tc.definition, stored, stored_globals), tc.reads) << tc.definition;

  // New variables reach such a node when they change anything but a kept
  // secret ("%x" for the format it prints the secret with).
  const Json printed = with(condition("{{printf .global.fmt .global.pw}}"));
  // This condition reads just the trigger, but the document still holds node "k", whose template
  // names .global.pw.
  const Json plain = with(condition("{{.trigger.x}}"));
  const std::string fmt_globals =
      json::WriteSorted(Json{{"pw", {{"secret", true}, {"value", "sealed"}}}, {"fmt", "%s"}});
  // A plain variable matters because it can alter how a secret is printed: changing fmt from "%s"
  // to "%x" turns the same pw into hex digits.
  const struct {
    Json globals, definition;
    bool reaches;
  } changes[] = {
      {{{"pw", {{"secret", true}, {"value", "****"}}}, {"fmt", "%x"}}, printed, true},
      {{{"pw", {{"secret", true}, {"value", "****"}}}, {"fmt", "%s"}, {"more", 1}}, printed, true},
      {{{"pw", {{"secret", true}, {"value", "mine"}}}, {"fmt", "%s"}}, printed, true},
      {{{"pw", {{"secret", true}, {"value", "****"}}}, {"fmt", "%s"}}, printed, false},
      {{{"pw", {{"secret", true}, {"value", "****"}}}, {"fmt", "%x"}}, plain, true},  // the echo node's output
      {Json(), printed, false},
  };
  for (const auto& tc : changes)
    EXPECT_EQ(GlobalsReachSecretReaders(tc.globals, fmt_globals, tc.definition), tc.reaches) << tc.globals;
  // The globals change here too, with fmt altered and pw gone, but no node can read a secret, so
  // nothing is reached.
  const Json quiet = {{"nodes", {{{"id", "k"}, {"type", "condition"}, {"config", {{"condition_template", "1 == 1"}}}}}}};
  EXPECT_FALSE(GlobalsReachSecretReaders(Json{{"fmt", "%x"}}, fmt_globals, quiet));
}

}  // namespace
}  // namespace vantri::ostrel::workflow
