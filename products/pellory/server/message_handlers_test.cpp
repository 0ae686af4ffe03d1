/*
 * Checks the message handlers at three levels: the amount parser directly, the HTTP routes through
 * a running server, and the bounded store on a bare Server. The route tests share a fixture that
 * builds a new server and database for each test, so stored messages, audit events and logs start
 * empty every time. Within one test the order of calls matters, as later requests read or replace
 * what earlier ones stored, and the event and metric counts are totals over the calls made so far.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/crypto/sm2.h"
#include "products/pellory/server/handler_testing.h"

namespace vantri::pellory::server {
namespace {

TEST(ParseAmountCents, Table) {
  struct Case {
    const char* in;
    // Compared only when error is null; the 0 in the refused rows is a filler.
    std::int64_t want;
    const char* error;  // null: accepted
  } cases[] = {
      {"", 0, nullptr},
      {"  ", 0, nullptr},
      {"150", 150, nullptr},
      {"1.5", 150, nullptr},
      {"1,5", 150, nullptr},
      {"1,234.56", 123456, nullptr},
      {"-2.5", -250, nullptr},
      {"12.", 1200, nullptr},
      {"12.50", 1250, nullptr},
      {"1.990", 199, nullptr},
      {"-150", -150, nullptr},
      // A non-zero digit past the second would be lost.
      {"1.999", 0, "金额小数部分非法: \"999\""},
      {"1,234", 0, "金额小数部分非法: \"234\""},
      {".5", 0, "金额整数部分非法: \"\""},
      {"1.x", 0, "金额小数部分非法: \"x0\""},
      {"abc", 0, "金额整数部分非法: \"abc\""},
      // One sign, right before the number; no sign inside.
      {"+5", 5, nullptr},
      {"+5.00", 500, nullptr},
      {"- 5", 0, "金额整数部分非法: \" 5\""},
      {"- 5.00", 0, "金额整数部分非法: \" 5.00\""},
      {"-\u30005", 0, "金额整数部分非法: \"\u30005\""},
      {"-+5", 0, "金额整数部分非法: \"+5\""},
      {"-+5.00", 0, "金额整数部分非法: \"+5.00\""},
      {"+-5", 0, "金额整数部分非法: \"+-5\""},
      {"+ 5", 0, "金额整数部分非法: \"+ 5\""},
      {"--5", 0, "金额整数部分非法: \"-5\""},
      {"5-", 0, "金额整数部分非法: \"5-\""},
      {"-+-5", 0, "金额整数部分非法: \"+-5\""},
      {"1.-5", 0, "金额小数部分非法: \"-5\""},
      {"9223372036854775807", 9223372036854775807, nullptr},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
      // Overflow in either form.
      {"9223372036854775808", 0, "金额整数部分非法: \"9223372036854775808\""},
      {"92233720368547758.08", 0, "金额整数部分非法: \"92233720368547758\""},
  };
  for (const auto& tc : cases) {
    // Called directly, so the texts are the parser's own, without the "amount_cents" prefix the
    // handlers add.
    auto got = parseAmountCents(tc.in);
    if (tc.error) {
      ASSERT_FALSE(got) << tc.in;
      // The full text is compared, which also fixes the part that gets quoted: a leading minus is
      // dropped from it, a leading plus is not.
      EXPECT_EQ(ErrorText(got.error()), tc.error) << tc.in;
    } else {
      ASSERT_TRUE(got) << tc.in << ": " << ErrorText(got.error());
      EXPECT_EQ(*got, tc.want) << tc.in;
    }
  }
}

// Gives the route tests a suite name of their own; all the set-up comes from ServerTest.
class MessagesTest : public testing::ServerTest {};

// Goes through the refusals first, then the accepted messages, and at the end counts the audit
// events both have left.
TEST_F(MessagesTest, GenerateTypesAndRefusals) {
  auto unsupported = Call("POST", "/api/v1/messages/generate", Json{{"msg_type", " X "}}, user);
  // The type comes back as it was sent: the blanks around X account for the doubled space in the
  // expected text.
  ExpectError(unsupported, 400, "INVALID_REQUEST",
              "不支持的报文类型:  X （支持: pacs.008 / pacs.002 / mt103 / aero.pacs.001）");
  auto bad_amount =
      Call("POST", "/api/v1/messages/generate", Json{{"msg_type", "pacs.008"}, {"amount_cents", "abc"}}, user);
  ExpectError(bad_amount, 400, "INVALID_REQUEST", "amount_cents 非法: 金额整数部分非法: \"abc\"");
  auto number_amount =
      Call("POST", "/api/v1/messages/generate", Json{{"msg_type", "pacs.008"}, {"amount_cents", 12}}, user);
  // Amounts have to be JSON strings; the number 12 is refused while the body is read, before any
  // amount parsing.
  EXPECT_EQ(number_amount.status, 400);
  EXPECT_TRUE(number_amount.json["error"].get<std::string>().starts_with("invalid JSON body: ")) << number_amount.body;
  auto mt_missing = Call("POST", "/api/v1/messages/generate", Json{{"msg_type", "mt103"}}, user);
  // A bare mt103 passes the reading of fields, as absent ones are blank, and fails only in the
  // generator; hence 422 and not 400.
  EXPECT_EQ(mt_missing.status, 422);
  EXPECT_TRUE(mt_missing.json["error"].get<std::string>().starts_with("报文生成失败: ")) << mt_missing.body;
  // A value that would start another field is refused and nothing is kept.
  auto injected = Call("POST", "/api/v1/messages/generate",
                       Json{{"msg_type", "mt103"}, {"transaction_ref", "MT-X"}, {"value_date", "260102"},
                            {"currency", "EUR"}, {"charges", "OUR\n:59:/EVIL"}},
                       user);
  ExpectError(injected, 422, "VALIDATION_ERROR", "报文生成失败: MT103 :71A 不能含回车、换行或花括号");
  // The refused message had a transaction reference, so a record would be found under it if
  // storing came before the check.
  EXPECT_EQ(Call("GET", "/api/v1/messages/MT-X", nullptr, user).status, 404);
  // A generated MT103 parses back to what was sent (the BIC in its 11-letter
  // form); an account in print form would not, and is refused.
  Json mt{{"msg_type", "mt103"},      {"transaction_ref", "MT-Y"},        {"value_date", "260102"},
          {"currency", "EUR"},        {"amount_cents", "12.50"},          {"block1_bic", "BKCHCNBJ"},
          {"ordering_account", "CN1"}, {"ordering_customer", "Orbital"}, {"beneficiary_account", "DE2"},
          {"beneficiary", "Ground"}};
  // The generated text is fed to the parse route, so this covers the writer and the reader of
  // MT103 together.
  auto written = Call("POST", "/api/v1/messages/generate", mt, user);
  ASSERT_EQ(written.status, 200) << written.body;
  auto read = Call("POST", "/api/v1/messages/parse", Json{{"content", written.json["data"]["content"]}}, user);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["data"]["parsed"]["Block1BIC"], "BKCHCNBJXXX");
  EXPECT_EQ(read.json["data"]["parsed"]["OrderingAccount"], "CN1");
  // "12.50" has a separator and is read as a decimal: 1250 cents.
  EXPECT_EQ(read.json["data"]["parsed"]["Amount"], 1250);
  mt["transaction_ref"] = "MT-Z";
  mt["ordering_account"] = "DE89 3704 0044 0532 0130 00";
  // Only the reference and the ordering account differ from the accepted request, so the refusal
  // is due to the blanks in the account.
  ExpectError(Call("POST", "/api/v1/messages/generate", mt, user), 422, "VALIDATION_ERROR",
              "报文生成失败: MT103 校验不通过: OrderingAccount 不能含空白: \"DE89 3704 0044 0532 0130 00\"");
  EXPECT_EQ(Call("GET", "/api/v1/messages/MT-Z", nullptr, user).status, 404);

  // Type matching drops blanks and case. The request gives no amount and no parties, and is
  // generated all the same: the amount is 0, and validation is a separate route.
  auto pacs = Call("POST", "/api/v1/messages/generate", Json{{"msg_type", " PACS.008 "}, {"msg_id", "M-1"}}, user);
  ASSERT_EQ(pacs.status, 200) << pacs.body;
  EXPECT_EQ(pacs.json["data"]["msg_type"], "pacs.008");
  EXPECT_EQ(pacs.json["data"]["format"], "xml");
  // A pacs.002 about M-1 replaces the stored record of that id.
  ASSERT_EQ(Call("POST", "/api/v1/messages/generate",
                 Json{{"msg_type", "pacs.002"}, {"orgnl_msg_id", "M-1"}, {"tx_sts", "ACCP"}}, user)
                .status,
            200);
  // Both messages used the ID M-1, so one lookup shows which of them is held now.
  auto got = Call("GET", "/api/v1/messages/M-1", nullptr, user);
  EXPECT_EQ(got.json["data"]["msg_type"], "pacs.002");
  EXPECT_FALSE(got.json["data"].contains("signature"));
  ExpectError(Call("GET", "/api/v1/messages/NOPE", nullptr, user), 404, "NOT_FOUND", "报文记录不存在: NOPE");
  // The three are MT-Y, the pacs.008 M-1 and the pacs.002 about it. The refused requests add none,
  // and neither do parsing and lookups.
  EXPECT_EQ(EventsOf("pellory.message.generate").size(), 3u);
}

TEST_F(MessagesTest, ParseAndValidateRecogniseTheFormat) {
  auto gen = Call("POST", "/api/v1/messages/generate",
                  Json{{"msg_type", "pacs.008"}, {"msg_id", "M-2"}, {"amount_cents", "1.50"}, {"ccy", "eur"}}, user);
  ASSERT_EQ(gen.status, 200);
  const std::string xml = gen.json["data"]["content"];
  auto parsed = Call("POST", "/api/v1/messages/parse", Json{{"content", xml}}, user);
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  EXPECT_EQ(parsed.json["data"]["doc_type"], "FIToFICstmrCdtTrf");
  // "1.50" was sent as a decimal and survives the way through XML as 150 cents.
  EXPECT_EQ(parsed.json["data"]["parsed"]["Amount"], 150);
  auto valid = Call("POST", "/api/v1/messages/validate", Json{{"content", xml}}, user);
  // Generation succeeded on the same text: missing parties are findings of the validator, not
  // generator errors.
  EXPECT_EQ(valid.json["data"]["valid"], false);  // no debtor, creditor, ...
  EXPECT_TRUE(valid.json["data"]["errors"].is_array());

  const std::string doc = "<Document><Other/></Document>";
  // The pacs.008 parser turns this document down and the pacs.002 parser takes it, so the findings
  // are about the two fields it lacks.
  auto as002 = Call("POST", "/api/v1/messages/validate", Json{{"content", doc}}, user);
  EXPECT_EQ(as002.json["data"], (Json{{"valid", false},
                                       {"msg_type", "pacs.002"},
                                       {"errors", {"OrgnlMsgId 必填", "TxSts 必填"}}}));
  ExpectError(Call("POST", "/api/v1/messages/parse", Json{{"content", "  "}}, user), 400, "INVALID_REQUEST",
              "content 不能为空");
  // Content that is present but of no known format gives 422, while blank content above is a plain
  // bad request with 400.
  ExpectError(Call("POST", "/api/v1/messages/parse", Json{{"content", "hello"}}, user), 422, "VALIDATION_ERROR",
              "无法识别的报文格式（pacs.008/pacs.002 XML 或 MT103 文本）");
  // No DTD, no entity expansion.
  const std::string entity =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Document>&x;</Document>";
  auto refused = Call("POST", "/api/v1/messages/parse", Json{{"content", entity}}, user);
  // Looks for the effect, not the status: the text "root:" would be in the reply if the entity had
  // been replaced by the contents of the file it names.
  EXPECT_EQ(refused.body.find("root:"), std::string::npos) << refused.body;
}

TEST_F(MessagesTest, SignThenVerify) {
  // A new key pair on each run, so no fixed key is needed in the source.
  auto kp = crypto::GenerateSM2KeyPair();
  ASSERT_TRUE(kp);
  // The blanks around the text are deliberate: they show below that the content is signed and
  // stored untrimmed.
  auto sign = Call("POST", "/api/v1/messages/sign", Json{{"content", " text "}, {"priv_key_hex", kp->PrivateKeyHex}},
                   user);
  ASSERT_EQ(sign.status, 200) << sign.body;
  const std::string sig = sign.json["data"]["signature"];
  auto verify = [&](const std::string& content) {
    return Call("POST", "/api/v1/messages/verify",
                Json{{"content", content}, {"pub_key_hex", kp->PublicKeyHex}, {"signature", sig}}, user);
  };
  EXPECT_EQ(verify(" text ").json["data"]["valid"], true);
  // Only the outer blanks differ from the signed text, yet the signature no longer matches. That
  // is a valid answer, so the status stays 200.
  auto changed = verify("text");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json["data"]["valid"], false);

  // The record_id from the signing reply works as a message ID on the lookup route.
  auto rec = Call("GET", "/api/v1/messages/" + sign.json["data"]["record_id"].get<std::string>(), nullptr, user);
  EXPECT_EQ(rec.json["data"]["msg_type"], "signed");
  EXPECT_EQ(rec.json["data"]["format"], "raw");
  EXPECT_EQ(rec.json["data"]["content"], " text ");
  // Runs after signing and verifying, so the lines of both requests are searched for the private
  // key.
  for (const auto& line : log_sink->Lines()) EXPECT_EQ(line.find(kp->PrivateKeyHex), std::string::npos) << line;

  ExpectError(Call("POST", "/api/v1/messages/sign", Json{{"content", "x"}}, user), 400, "INVALID_REQUEST",
              "priv_key_hex 不能为空");
  auto bad_key = Call("POST", "/api/v1/messages/sign", Json{{"content", "x"}, {"priv_key_hex", "zz"}}, user);
  EXPECT_EQ(bad_key.status, 400);
  EXPECT_TRUE(bad_key.json["error"].get<std::string>().starts_with("priv_key_hex 非法（需为 32 字节 SM2 私钥 hex）: "));
  // "xyz" is not hex, so the request stops at the decoding step with a 400 and never reaches the
  // signature check.
  auto bad_sig = Call("POST", "/api/v1/messages/verify",
                      Json{{"content", "x"}, {"pub_key_hex", kp->PublicKeyHex}, {"signature", "xyz"}}, user);
  EXPECT_EQ(bad_sig.status, 400);
  EXPECT_TRUE(bad_sig.json["error"].get<std::string>().starts_with("signature 非法（需为 SM2 签名 DER hex）: "));
}

TEST_F(MessagesTest, EnvelopeAndRequestID) {
  // The request ID is sent with blanks around it and must come back without them.
  auto types = Call("GET", "/api/v1/messages/types", nullptr, user, "  trace-77 ");
  ASSERT_EQ(types.status, 200);
  EXPECT_EQ(types.request_id, "trace-77");
  EXPECT_EQ(types.json["code"], 0);
  EXPECT_EQ(types.json["data"]["valid_currencies"].size(), 20u);
  EXPECT_EQ(types.json["data"]["valid_currencies"][0], "AED");
  auto unauth = Call("GET", "/api/v1/messages/types");
  ExpectError(unauth, 401, "AUTH_ERROR", "missing authorization header");
  // No ID was sent with this call, so the server has to supply one, even for a request it turns
  // away.
  EXPECT_FALSE(unauth.request_id.empty());
  ExpectError(Call("GET", "/api/v1/messages/types", nullptr, "x"), 401, "AUTH_ERROR", "invalid token");
  // A body one byte over 1 MiB.
  auto big = Call("POST", "/api/v1/messages/parse", Json(std::string((1 << 20) + 1, ' ')), user);
  ExpectError(big, 400, "INVALID_REQUEST", "invalid JSON body: http: request body too large");
  // Sent raw for the same reason: the body is a lone opening brace, which is cut-off JSON.
  auto not_json = Call("POST", "/api/v1/messages/parse", Json("{"), user);
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.json["code"], "INVALID_REQUEST");

  // An unknown path gives 404 even without a token, where a known route gave 401 above.
  EXPECT_EQ(Call("GET", "/nowhere").status, 404);
  auto metrics = Call("GET", "/metrics");
  // The path label is "unknown" rather than the requested path, and the count of 1 is the single
  // call to /nowhere.
  EXPECT_NE(metrics.body.find("pellory_http_requests_total{method=\"GET\",path=\"unknown\",status=\"404\"} 1"),
            std::string::npos)
      << metrics.body;
  // Three calls went to this route, but the two with status 401 must not be counted in the 200
  // series.
  EXPECT_NE(metrics.body.find("path=\"/api/v1/messages/types\",status=\"200\"} 1"), std::string::npos);
  EXPECT_NE(metrics.body.find("\npellory_http_requests_in_flight 1\n"), std::string::npos);  // the scrape itself
  EXPECT_NE(metrics.body.find("\npellory_health_status 0\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\nprocess_resident_memory_bytes "), std::string::npos);
}

// Made-up methods share one label value: a client cannot grow the series.
TEST_F(MessagesTest, MetricsBoundTheMethodLabel) {
  // Three different methods on one unknown path; the count of 3 expected below shows that they are
  // added up in a single series.
  for (const char* method : {"BREW1", "BREW2", "BREW3"}) EXPECT_EQ(Call(method, "/nowhere").status, 404);
  const std::string body = Call("GET", "/metrics").body;
  EXPECT_EQ(body.find("BREW"), std::string::npos) << body;
  EXPECT_NE(body.find("pellory_http_requests_total{method=\"OTHER\",path=\"unknown\",status=\"404\"} 3"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace vantri::pellory::server

namespace vantri::pellory::server {
namespace {

// The store is bounded: the oldest record goes first; replacing a record
// keeps its place.
MessageRecord Rec(std::string id, std::string content = "") {
  // The fields left out keep their defaults, as storeMessage itself looks only at the ID.
  MessageRecord r;
  r.ID = std::move(id);
  r.Content = std::move(content);
  return r;
}

TEST(MessageStore, DropsTheOldestPastItsLimit) {
  // A bare Server is enough, since storeMessage works only on the map, the queue and the mutex.
  Server s;
  // Fills the store exactly to its limit, so nothing has been evicted yet and m0 is the oldest
  // record.
  for (std::size_t i = 0; i < kMessageStoreLimit; ++i) s.storeMessage(Rec("m" + std::to_string(i)));
  // Rewriting m0 neither adds a record nor makes it younger; the record without an ID on the next
  // line is dropped. The size is therefore still at the limit.
  s.storeMessage(Rec("m0", "again"));
  s.storeMessage(Rec(""));
  EXPECT_EQ(s.messages.size(), kMessageStoreLimit);
  // The first ID past the limit: m0 has to go although it was written most recently, because age
  // counts from the first insertion.
  s.storeMessage(Rec("new"));
  EXPECT_EQ(s.messages.size(), kMessageStoreLimit);
  EXPECT_FALSE(s.messages.contains("m0"));
  EXPECT_TRUE(s.messages.contains("m1"));
  EXPECT_TRUE(s.messages.contains("new"));
}

}  // namespace
}  // namespace vantri::pellory::server
