/*
 * Pins the exact results of the message helpers: amount text at both ends of the 64-bit range,
 * checksums and digests against known values, frame building and checking, the code lists, and
 * JSON text and round trips. The frame tests start from a frame made by BuildFrame and then change
 * it to see which fields VerifyFrame looks at. Many expectations are whole strings or lists, so a
 * change of order fails too.
 */
#include "products/pellory/message/message.h"

#include <limits>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vantri::pellory::message {
namespace {

// The small values check the zero padding of the last two digits and the sign when there are no
// whole units. The minimum is the case where negating a signed value would overflow, since its
// magnitude is one more than the maximum.
TEST(AmountStr, Forms) {
  struct Case {
    std::int64_t in;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {0, "0.00"},
           {7, "0.07"},
           {100, "1.00"},
           {-150, "-1.50"},
           {-5, "-0.05"},
           {123456789, "1234567.89"},
           {std::numeric_limits<std::int64_t>::max(), "92233720368547758.07"},
           {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"},
       }) {
    EXPECT_EQ(AmountStr(c.in), c.want) << c.in;
  }
}

TEST(CRC32, MatchesZlib) {
  EXPECT_EQ(CRC32(""), 0u);
  EXPECT_EQ(CRC32("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRC32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // The length is passed explicitly because a plain literal would end at the leading zero byte;
  // 0xff covers a byte with its top bit set.
  EXPECT_EQ(CRC32(std::string("\x00\xff", 2)), 0x6CDBFD72u);
}

// PayloadLen is 7 because the escaped quotes count as one byte each: {"a":1}.
TEST(LinkFrame, BuildFillsHeader) {
  auto built = BuildFrame("{\"a\":1}", "GAC-01", "PRIMARY", 7);
  ASSERT_TRUE(built);
  LinkFrame f = *built;
  EXPECT_EQ(f.SyncHeader, 0x1A2B3C4Du);
  EXPECT_EQ(f.Version, 1);
  EXPECT_EQ(f.FrameType, FrameTypeData);
  EXPECT_EQ(f.SourceID, "GAC-01");
  EXPECT_EQ(f.DestID, "PRIMARY");
  EXPECT_EQ(f.FrameSeq, 7);
  EXPECT_EQ(f.PayloadLen, 7);
  EXPECT_EQ(f.Payload, "{\"a\":1}");
  EXPECT_EQ(f.CRC, CRC32("{\"a\":1}"));
  EXPECT_TRUE(VerifyFrame(&f));
}

TEST(LinkFrame, EmptyPayload) {
  auto built = BuildFrame("", "a", "b", 0);
  ASSERT_TRUE(built);
  LinkFrame f = *built;
  EXPECT_EQ(f.PayloadLen, 0);
  EXPECT_EQ(f.CRC, 0u);
  EXPECT_TRUE(VerifyFrame(&f));
}

// Each case changes a fresh copy of one good frame. Changes to the payload, its length or the CRC
// must be noticed, while header changes must pass, because the checksum covers the payload alone.
TEST(LinkFrame, VerifyLooksAtLengthAndCRCOnly) {
  auto built = BuildFrame("payload", "a", "b", 1);
  ASSERT_TRUE(built);
  const LinkFrame good = *built;
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer, which keeps the table a simple
    // aggregate.
    void (*change)(LinkFrame&);
    bool want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"payload byte", [](LinkFrame& f) { f.Payload[0] = 'P'; }, false},
           {"payload length", [](LinkFrame& f) { f.Payload += "x"; }, false},
           {"PayloadLen", [](LinkFrame& f) { f.PayloadLen = 8; }, false},
           {"CRC", [](LinkFrame& f) { f.CRC ^= 1; }, false},
           {"SyncHeader", [](LinkFrame& f) { f.SyncHeader = 0; }, true},
           {"FrameSeq", [](LinkFrame& f) { f.FrameSeq = 99; }, true},
           {"ids and type", [](LinkFrame& f) { f.SourceID = f.DestID = "z"; f.FrameType = 4; f.Version = 9; }, true},
       }) {
    LinkFrame f = good;
    c.change(f);
    EXPECT_EQ(VerifyFrame(&f), c.want) << c.name;
  }
  EXPECT_FALSE(VerifyFrame(nullptr));
}

// 65535 is the largest value of the 16-bit length field, so it must still work and one byte more
// must not.
TEST(LinkFrame, PayloadLengthLimit) {
  auto max = BuildFrame(std::string(65535, 'x'), "a", "b", 1);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->PayloadLen, 65535);
  EXPECT_TRUE(VerifyFrame(&*max));
  // Cut to 16 bits, these lengths would become 0, 1 and 3, values that look like ordinary short
  // payloads; the error has to come from the full length.
  for (std::size_t n : {65536, 65537, 131072 + 3}) {
    auto over = BuildFrame(std::string(n, 'x'), "a", "b", 1);
    ASSERT_FALSE(over) << n;
    EXPECT_TRUE(Is(over.error(), ErrFramePayloadTooLong));
    EXPECT_EQ(over.error()->Error(),
              "frame payload of " + std::to_string(n) + " bytes is longer than the 65535 a frame carries");
  }
  // A frame put together by hand with such a payload never verifies.
  LinkFrame by_hand = *max;
  by_hand.Payload += 'x';
  // The CRC is made right again so that only the length test can refuse the frame: PayloadLen says
  // 65535 and the payload has 65536 bytes.
  by_hand.CRC = CRC32(by_hand.Payload);
  EXPECT_FALSE(VerifyFrame(&by_hand));
}

TEST(MessageVocabulary, Currencies) {
  const auto& codes = ValidCurrencies();
  EXPECT_EQ(codes.size(), 20u);
  EXPECT_TRUE(codes.contains("CNY"));
  EXPECT_TRUE(codes.contains("SAR"));
  EXPECT_FALSE(codes.contains("cny"));
  EXPECT_FALSE(codes.contains("XAU"));
  EXPECT_FALSE(codes.contains(""));
}

// The rows cover either letter case, the version digit, the variant digit, missing hyphens and
// stray characters at both ends.
TEST(MessageVocabulary, UUIDv4Pattern) {
  struct Case {
    const char* in;
    bool want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
           {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
           {"3f2504e0-4f89-41d3-bA0c-0305e82c3301", true},
           {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},   // version 1
           {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", false},   // variant c
           {"3f2504e0-4f89-41d3-9a0c-0305e82c3301\n", false},  // trailing line feed
           {" 3f2504e0-4f89-41d3-9a0c-0305e82c3301", false},
           {"3f2504e04f8941d39a0c0305e82c3301", false},
           {"", false},
       }) {
    EXPECT_EQ(re2::RE2::FullMatch(c.in, uuidV4Pattern()), c.want) << c.in;
    // PartialMatch would accept a match inside a longer text, so the same answer here shows that
    // the pattern's own anchors do the work, also against the trailing line feed.
    EXPECT_EQ(re2::RE2::PartialMatch(c.in, uuidV4Pattern()), c.want) << c.in;
  }
}

TEST(MessageVocabulary, Lists) {
  EXPECT_EQ(SupportedTypes(), (std::vector<std::string>{"pacs.008", "pacs.002", "mt103", "aero.pacs.001"}));
  EXPECT_EQ(AeroSvcTypes(), (std::vector<std::string>{"LAUNCH", "TT_AND_C", "IN_ORBIT_SVC", "SAT_PROCUREMENT",
                                                      "INSURANCE", "FREQ_COORD", "GROUND_STATION", "DATA_SERVICE"}));
}

// The digest of "abc" is the well-known SM3 example; the empty input checks that padding alone is
// hashed correctly.
TEST(SM3HashHex, KnownDigests) {
  EXPECT_EQ(SM3HashHex("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(SM3HashHex(""), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
}

// Unset strings appear as "" and only the absent Aero as null, so a reader finds the same keys in
// every message.
TEST(MessageJson, FieldNamesInOrderAndAbsentAeroAsNull) {
  Pacs008 p;
  p.MsgID = "M1";
  p.NbOfTxs = 1;
  p.Amount = 5000;
  Json j = ToJson(p);
  EXPECT_EQ(json::Write(j),
            R"({"MsgID":"M1","CreDtTm":"","NbOfTxs":1,"SttlmMtd":"","InstrId":"","EndToEndId":"","TxId":"",)"
            R"("UETR":"","Ccy":"","Amount":5000,"IntrBkSttlmDt":"","ChrgBr":"","DbtrName":"","DbtrAcct":"",)"
            R"("DbtrAgtBIC":"","CdtrName":"","CdtrAcct":"","CdtrAgtBIC":"","RmtInf":"","Aero":null})");

  // The values are positional, mission first and service type second, so reordering the members of
  // AeroXtnsn would change what this sets.
  p.Aero = AeroXtnsn{"CE-7", "LAUNCH", "", "", "", "", "", ""};
  j = ToJson(p);
  EXPECT_EQ(j["Aero"]["MssnId"], "CE-7");
  Pacs008 back;
  ASSERT_TRUE(FromJson(j, back));
  // The defaulted comparison covers each member, the nested Aero included, so a field missing from
  // the table would show here once it held a non-default value.
  EXPECT_EQ(back, p);

  EXPECT_FALSE(FromJson(Json::parse(R"({"Amount":"12"})"), back));
}

TEST(MessageJson, PaymentStatusAndMT103) {
  Pacs002 s{"M1", "ACCP", "", "ok"};
  EXPECT_EQ(json::Write(ToJson(s)), R"({"OrgnlMsgId":"M1","TxSts":"ACCP","StatusReasonCd":"","Desc":"ok"})");
  MT103 m;
  m.TransactionRef = "REF";
  // A negative amount has to survive the round trip as a plain number, with no formatting through
  // AmountStr.
  m.Amount = -5;
  Json j = ToJson(m);
  // The first key shows that the JSON object keeps insertion order instead of sorting: by name,
  // "Amount" would come first.
  EXPECT_EQ(j.begin().key(), "Block1BIC");
  EXPECT_EQ(j["Amount"], -5);
  MT103 back;
  ASSERT_TRUE(FromJson(j, back));
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace vantri::pellory::message
