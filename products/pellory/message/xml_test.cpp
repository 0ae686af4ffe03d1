/*
 * Pins down both directions of the XML layer: generated pacs.008 and pacs.002 text is compared
 * with literal layouts, and parsers are fed their own output, foreign messages and hand-written
 * documents. Record builders at the top supply the input, and most tests are tables of cases run
 * through one loop. Results are asserted to hold a value or an error before the checks go on to
 * use it in the parser tables. The amount parser is tested on its own as well as through
 * ParsePacs008. Where xmllint is installed, it serves as a second opinion on well-formedness, for
 * the parsers' verdicts and for the generators' output.
 */
#include "products/pellory/message/xml.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "products/pellory/message/message_testing.h"
#include "products/pellory/message/mt103.h"
#include "testing/must.h"

namespace vantri::pellory::message {
namespace {

// The failure tests feed the generated text of this record to the XML parsers as a message of
// another kind. They dereference the result of GenerateMT103 without testing it, so the fields set
// here must stay sufficient for generation to succeed.
MT103 SmallMT103() {
  MT103 m;
  m.TransactionRef = "R";
  m.ValueDate = "260101";
  m.Currency = "EUR";
  m.Amount = 100;
  m.OrderingAccount = "A";
  m.OrderingCustomer = "O";
  m.BeneficiaryAccount = "B";
  m.Beneficiary = "N";
  return m;
}

Pacs008 Minimal() { return testing::MinimalPacs008(); }

// Complete, with a negative amount.
Pacs008 Complete() {
  Pacs008 p = testing::CompletePacs008();
  // In hundredths, so the complete layout shows -1234.56. The sign travels through the round trip
  // too.
  p.Amount = -123456;
  return p;
}

// Shows which elements are left out when their field is empty (SttlmInf, InstrId, TxId, the
// agents, RmtInf, AeroXtnsn) and which stay: Dbtr and Cdtr are written as an empty start and end
// tag pair.
TEST(GeneratePacs008, MinimalLayoutByteExact) {
  Pacs008 p = Minimal();
  auto xml = GeneratePacs008(&p);
  ASSERT_TRUE(xml) << ErrorText(xml.error());
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pacs.008.001.08\" xmlns:Aero=\"urn:qx:aero:2026\">\n"
            "  <FIToFICstmrCdtTrf>\n"
            "    <GrpHdr>\n"
            "      <MsgId>M1</MsgId>\n"
            "      <CreDtTm>2026-01-02T03:04:05+08:00</CreDtTm>\n"
            "      <NbOfTxs>1</NbOfTxs>\n"
            "    </GrpHdr>\n"
            "    <CdtTrfTxInf>\n"
            "      <PmtId>\n"
            "        <EndToEndId>E2E</EndToEndId>\n"
            "        <UETR>3f2504e0-4f89-41d3-9a0c-0305e82c3301</UETR>\n"
            "      </PmtId>\n"
            "      <IntrBkSttlmAmt Ccy=\"EUR\">50000000.00</IntrBkSttlmAmt>\n"
            "      <Dbtr></Dbtr>\n"
            "      <Cdtr></Cdtr>\n"
            "    </CdtTrfTxInf>\n"
            "  </FIToFICstmrCdtTrf>\n"
            "</Document>");
}

// Fixes the element order with the optional fields filled in. Quotes come out as the numeric
// references &#34; and &#39;, and tab, carriage return and line feed as &#x9;, &#xD; and &#xA;.
// The references matter for reading back: an XML reader turns a raw carriage return and line feed
// into a single line feed, so the creditor name would not survive otherwise. Blanks at the ends of
// Ustrd are kept as they are.
TEST(GeneratePacs008, CompleteLayoutAndEscapes) {
  Pacs008 p = Complete();
  auto xml = GeneratePacs008(&p);
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pacs.008.001.08\" xmlns:Aero=\"urn:qx:aero:2026\">\n"
            "  <FIToFICstmrCdtTrf>\n"
            "    <GrpHdr>\n"
            "      <MsgId>M1</MsgId>\n"
            "      <CreDtTm>2026-01-02T03:04:05+08:00</CreDtTm>\n"
            "      <NbOfTxs>1</NbOfTxs>\n"
            "      <SttlmInf>\n"
            "        <SttlmMtd>CLRG</SttlmMtd>\n"
            "      </SttlmInf>\n"
            "    </GrpHdr>\n"
            "    <CdtTrfTxInf>\n"
            "      <PmtId>\n"
            "        <InstrId>INSTR-1</InstrId>\n"
            "        <EndToEndId>E2E</EndToEndId>\n"
            "        <TxId>TX-1</TxId>\n"
            "        <UETR>3f2504e0-4f89-41d3-9a0c-0305e82c3301</UETR>\n"
            "      </PmtId>\n"
            "      <IntrBkSttlmAmt Ccy=\"EUR\">-1234.56</IntrBkSttlmAmt>\n"
            "      <IntrBkSttlmDt>2026-01-02</IntrBkSttlmDt>\n"
            "      <ChrgBr>SHAR</ChrgBr>\n"
            "      <Dbtr>\n"
            "        <Nm>航天 &lt;Debtor&gt; &amp; &#34;Co&#34; &#39;Ltd&#39;</Nm>\n"
            "        <Id>\n"
            "          <OrgId>\n"
            "            <Othr>\n"
            "              <Id>CN001</Id>\n"
            "            </Othr>\n"
            "          </OrgId>\n"
            "        </Id>\n"
            "      </Dbtr>\n"
            "      <DbtrAgt>\n"
            "        <FinInstnId>\n"
            "          <BICFI>BKCHCNBJXXX</BICFI>\n"
            "        </FinInstnId>\n"
            "      </DbtrAgt>\n"
            "      <Cdtr>\n"
            "        <Nm>Creditor&#x9;GmbH&#xD;&#xA;line</Nm>\n"
            "        <Id>\n"
            "          <OrgId>\n"
            "            <Othr>\n"
            "              <Id>DE002</Id>\n"
            "            </Othr>\n"
            "          </OrgId>\n"
            "        </Id>\n"
            "      </Cdtr>\n"
            "      <CdtrAgt>\n"
            "        <FinInstnId>\n"
            "          <BICFI>DEUTDEFFXXX</BICFI>\n"
            "        </FinInstnId>\n"
            "      </CdtrAgt>\n"
            "      <RmtInf>\n"
            "        <Ustrd>  invoice 42  </Ustrd>\n"
            "      </RmtInf>\n"
            "      <AeroXtnsn>\n"
            "        <Aero:MssnId>CE-7</Aero:MssnId>\n"
            "        <Aero:SvcType>LAUNCH</Aero:SvcType>\n"
            "        <Aero:LchVhcl>LM-3B</Aero:LchVhcl>\n"
            "        <Aero:TrgtOrbt>GTO</Aero:TrgtOrbt>\n"
            "        <Aero:CntrctRef>C-2026-01</Aero:CntrctRef>\n"
            "        <Aero:PymtMlstn>M2</Aero:PymtMlstn>\n"
            "        <Aero:LchSite>Xichang</Aero:LchSite>\n"
            "        <Aero:ScdlLchDt>2026-03-01</Aero:ScdlLchDt>\n"
            "      </AeroXtnsn>\n"
            "    </CdtTrfTxInf>\n"
            "  </FIToFICstmrCdtTrf>\n"
            "</Document>");
}

TEST(GeneratePacs008, InvalidCharactersBecomeReplacement) {
  Pacs008 p = Minimal();
  // The literal is split because a hex escape runs on over following hex digits, and b, c and d
  // are such digits. The four bad pieces differ in how many replacement characters they give: the
  // control character one, the stray byte ff one, the encoded surrogate ed a0 80 one for each of
  // its three bytes, and ef bf be, which decodes properly to U+FFFE but is no XML character, one
  // for the whole sequence.
  p.MsgID = "a\x01" "b\xff" "c\xed\xa0\x80" "d\xef\xbf\xbe";
  // The attribute value takes its own path into the output, so its quote is checked separately:
  // unescaped, it would end the Ccy attribute early.
  p.Ccy = "E\"R";
  auto xml = GeneratePacs008(&p);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<MsgId>a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD</MsgId>"), std::string::npos) << *xml;
  EXPECT_NE(xml->find("Ccy=\"E&#34;R\""), std::string::npos);
}

TEST(GeneratePacs008, AbsentRecord) {
  auto xml = GeneratePacs008(nullptr);
  ASSERT_FALSE(xml);
  // Checks the identity of the error as well as its text, since callers may test for either.
  EXPECT_TRUE(Is(xml.error(), ErrPacs008Nil));
  EXPECT_EQ(xml.error()->Error(), "pacs.008 报文为空");
}

// Equality of the whole record means that parsing must not trim names or remittance text: the
// complete record has a tab, a line break and outer blanks in them, and a negative amount.
TEST(ParsePacs008, RoundTrip) {
  for (Pacs008 p : {Minimal(), Complete()}) {
    auto xml = GeneratePacs008(&p);
    ASSERT_TRUE(xml);
    auto back = ParsePacs008(*xml);
    ASSERT_TRUE(back) << ErrorText(back.error());
    EXPECT_EQ(*back, p);
  }
}

TEST(ParsePacs008, EmptyExtensionStaysPresent) {
  Pacs008 p = Minimal();
  // A present extension with blank fields differs from an absent one. Present, it is written with
  // all eight child elements empty, of which the first and last are checked here; the parser sets
  // the optional again because the AeroXtnsn element is there, not because a child has text.
  p.Aero = AeroXtnsn{};
  auto xml = GeneratePacs008(&p);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("        <Aero:MssnId></Aero:MssnId>\n"), std::string::npos);
  EXPECT_NE(xml->find("        <Aero:ScdlLchDt></Aero:ScdlLchDt>\n      </AeroXtnsn>"), std::string::npos);
  auto back = ParsePacs008(*xml);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Aero.has_value());
  EXPECT_EQ(*back->Aero, AeroXtnsn{});

  // The assignment yields p itself, so the address passed on is that of a live object and not of a
  // temporary.
  auto none = ParsePacs008(*GeneratePacs008(&(p = Minimal())));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Aero.has_value());
}

TEST(ParsePacs008, NamespaceAgnostic) {
  // Another version, no default namespace, other prefixes, unknown elements.
  const char* doc = R"(<?xml version="1.0"?>
<p:Document xmlns:p="urn:iso:std:iso:20022:tech:xsd:pacs.008.001.12" xmlns:x="urn:other">
 <p:FIToFICstmrCdtTrf>
  <p:GrpHdr><p:MsgId>M9</p:MsgId><p:Unknown>zz</p:Unknown><p:NbOfTxs> 2 </p:NbOfTxs></p:GrpHdr>
  <p:CdtTrfTxInf>
   <p:IntrBkSttlmAmt Ccy="USD"> 1,234.5 </p:IntrBkSttlmAmt>
   <p:Dbtr><p:Nm>D<b>ignored</b>N</p:Nm><p:Id><p:OrgId><p:Othr><p:Id>ACC</p:Id></p:Othr></p:OrgId></p:Id></p:Dbtr>
   <p:Cdtr><p:Id><p:OrgId><p:Id>not the chain</p:Id></p:OrgId></p:Id></p:Cdtr>
   <AeroXtnsn><x:MssnId>X1</x:MssnId><SvcType>DATA_SERVICE</SvcType><x:Other>o</x:Other>
     <x:MssnId>X2<![CDATA[<c>]]></x:MssnId></AeroXtnsn>
  </p:CdtTrfTxInf>
 </p:FIToFICstmrCdtTrf>
</p:Document>)";
  auto p = ParsePacs008(doc);
  ASSERT_TRUE(p) << ErrorText(p.error());
  EXPECT_EQ(p->MsgID, "M9");
  EXPECT_EQ(p->NbOfTxs, 2);
  EXPECT_EQ(p->Ccy, "USD");
  // The last separator in " 1,234.5 " is the point, so the comma is grouping; the fraction 5 is
  // padded to 50, which gives 1234 * 100 + 50 = 123450.
  EXPECT_EQ(p->Amount, 123450);
  // The text on both sides of the unknown child is joined, while the child's own text is dropped
  // with it.
  EXPECT_EQ(p->DbtrName, "DN");
  EXPECT_EQ(p->DbtrAcct, "ACC");
  // The account is read from Id/OrgId/Othr/Id. The creditor's Id sits directly under OrgId, so the
  // right local name at the wrong depth does not match.
  EXPECT_EQ(p->CdtrAcct, "");
  ASSERT_TRUE(p->Aero);
  // The second MssnId replaces the first instead of being appended to X1. Within one element the
  // character data and the CDATA section are joined, and the markup characters in the section stay
  // literal.
  EXPECT_EQ(p->Aero->MssnId, "X2<c>");
  EXPECT_EQ(p->Aero->SvcType, "DATA_SERVICE");
}

TEST(ParsePacs008, NbOfTxsIsTrimmedAndTakesOneSign) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Trimming covers the ideographic space U+3000, and text that is empty after trimming reads as 0
  // rather than as an error. One leading sign is taken, so a second sign or a sign with no digits
  // is refused. The last case is 2 to the power of 63, one more than a signed 64-bit integer
  // holds.
  for (const auto& c : std::initializer_list<Case>{
           {"\u30002\u3000", 2},
           {" +3 ", 3},
           {"-4", -4},
           {"", 0},
           {"\u3000", 0},
           {"++5", std::nullopt},
           {"+-5", std::nullopt},
           {"+", std::nullopt},
           {"9223372036854775808", std::nullopt},
       }) {
    // The document carries an amount because ParsePacs008 refuses one without it; the accepted
    // counts could not succeed otherwise.
    std::string doc = std::string("<Document><FIToFICstmrCdtTrf><GrpHdr><NbOfTxs>") + c.text +
                      "</NbOfTxs></GrpHdr><CdtTrfTxInf><IntrBkSttlmAmt>1</IntrBkSttlmAmt></CdtTrfTxInf>"
                      "</FIToFICstmrCdtTrf></Document>";
    auto p = ParsePacs008(doc);
    // Tests whether a value is expected, not the value itself, so an expected 0 still takes the
    // success branch.
    if (c.want) {
      ASSERT_TRUE(p) << c.text << ": " << ErrorText(p.error());
      EXPECT_EQ(p->NbOfTxs, *c.want) << c.text;
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error()->Error().starts_with("pacs.008 XML 解析失败: NbOfTxs: invalid integer")) << p.error()->Error();
    }
  }
}

// Several CdtTrfTxInf elements fold into one record, field by field. An element in a later
// transaction overwrites the earlier value, and one it lacks leaves that value standing: TxId T1
// and the first debtor remain beside EndToEndId B. The result can therefore mix transactions.
TEST(ParsePacs008, LaterTransactionWinsWhereItHasTheField) {
  const char* doc = R"(<Document><FIToFICstmrCdtTrf>
<GrpHdr><MsgId>M1</MsgId><NbOfTxs>2</NbOfTxs></GrpHdr>
<CdtTrfTxInf><PmtId><EndToEndId>A</EndToEndId><TxId>T1</TxId></PmtId>
  <IntrBkSttlmAmt Ccy="EUR">1.00</IntrBkSttlmAmt><Dbtr><Nm>first</Nm></Dbtr></CdtTrfTxInf>
<CdtTrfTxInf><PmtId><EndToEndId>B</EndToEndId></PmtId>
  <IntrBkSttlmAmt Ccy="USD">2.00</IntrBkSttlmAmt><Cdtr><Nm>second</Nm></Cdtr></CdtTrfTxInf>
</FIToFICstmrCdtTrf></Document>)";
  auto p = ParsePacs008(doc);
  ASSERT_TRUE(p) << ErrorText(p.error());
  EXPECT_EQ(p->EndToEndId, "B");
  EXPECT_EQ(p->TxId, "T1");
  EXPECT_EQ(p->Ccy, "USD");
  // The later amount replaces the earlier one; the two are not added up to 300.
  EXPECT_EQ(p->Amount, 200);
  EXPECT_EQ(p->DbtrName, "first");
  EXPECT_EQ(p->CdtrName, "second");
}

TEST(ParsePacs008, Failures) {
  struct Case {
    const char* name;
    std::string doc;
    const char* prefix;
  };
  Pacs002 s{"M1", "ACCP", "", ""};
  MT103 m = SmallMT103();
  // The prefix tells two stages apart: reading the XML, including NbOfTxs, and then converting the
  // amount. The bad NbOfTxs case has no amount at all and still reports the XML stage, so that
  // stage comes first. A pacs.002 document passes it, since its root is also Document, and fails
  // only because no amount was found. The DOCTYPE is refused for itself, before the entity it
  // defines could matter.
  for (const auto& c : std::initializer_list<Case>{
           {"pacs.002", *GeneratePacs002(&s), "pacs.008 金额解析失败: 金额为空"},
           {"MT103 text", *GenerateMT103(&m), "pacs.008 XML 解析失败: "},
           {"syntax", "<Document><FIToFICstmrCdtTrf></Document>", "pacs.008 XML 解析失败: "},
           {"empty", "", "pacs.008 XML 解析失败: "},
           {"other root", "<Doc/>", "pacs.008 XML 解析失败: "},
           {"NbOfTxs", "<Document><FIToFICstmrCdtTrf><GrpHdr><NbOfTxs>1x</NbOfTxs></GrpHdr></FIToFICstmrCdtTrf></Document>",
            "pacs.008 XML 解析失败: "},
           {"doctype", "<!DOCTYPE Document [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Document>&x;</Document>",
            "pacs.008 XML 解析失败: document type declaration not allowed"},
           {"amount", "<Document><FIToFICstmrCdtTrf><CdtTrfTxInf><IntrBkSttlmAmt>1.005</IntrBkSttlmAmt></CdtTrfTxInf></FIToFICstmrCdtTrf></Document>",
            "pacs.008 金额解析失败: 金额小数部分非法: \"005\""},
       }) {
    auto p = ParsePacs008(c.doc);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error()->Error().starts_with(c.prefix)) << c.name << ": " << p.error()->Error();
  }
  auto p = ParsePacs008(*GeneratePacs002(&s));
  ASSERT_FALSE(p);
  // The message has a pacs.008 prefix in front, yet the original error can still be recognised
  // inside it, so wrapping must keep the cause.
  EXPECT_TRUE(Is(p.error(), ErrAmountEmpty));
}

TEST(GeneratePacs002, Layouts) {
  // The four values are the original message id, the status, the reason code and the description.
  // StsRsnInf is written when the code or the description is present, and within it Rsn or
  // AddtlInf is left out if its own field is empty.
  Pacs002 accp{"M1", "ACCP", "", ""};
  EXPECT_EQ(vantri::testing::Must(GeneratePacs002(&accp)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pacs.002.001.10\">\n"
            "  <FIToFIPmtStsRpt>\n"
            "    <OrgnlGrpInf>\n"
            "      <OrgnlMsgId>M1</OrgnlMsgId>\n"
            "    </OrgnlGrpInf>\n"
            "    <TxInfAndSts>\n"
            "      <TxSts>ACCP</TxSts>\n"
            "    </TxInfAndSts>\n"
            "  </FIToFIPmtStsRpt>\n"
            "</Document>");
  Pacs002 rjct{"M1", "RJCT", "", "余额不足"};
  EXPECT_EQ(vantri::testing::Must(GeneratePacs002(&rjct)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pacs.002.001.10\">\n"
            "  <FIToFIPmtStsRpt>\n"
            "    <OrgnlGrpInf>\n"
            "      <OrgnlMsgId>M1</OrgnlMsgId>\n"
            "    </OrgnlGrpInf>\n"
            "    <TxInfAndSts>\n"
            "      <TxSts>RJCT</TxSts>\n"
            "      <StsRsnInf>\n"
            "        <AddtlInf>余额不足</AddtlInf>\n"
            "      </StsRsnInf>\n"
            "    </TxInfAndSts>\n"
            "  </FIToFIPmtStsRpt>\n"
            "</Document>");
  Pacs002 code{"M1", "RJCT", "AM04", ""};
  auto xml = GeneratePacs002(&code);
  EXPECT_NE(xml->find("      <StsRsnInf>\n        <Rsn>\n          <Cd>AM04</Cd>\n        </Rsn>\n      </StsRsnInf>"),
            std::string::npos);
  EXPECT_TRUE(Is(::vantri::testing::MustFail(GeneratePacs002(nullptr)), ErrPacs002Nil));
}

TEST(ParsePacs002, RoundTripAndTrimmedDescription) {
  // Covers the combinations of reason code and description: neither, both, and each alone. The
  // PDNG record shows that reasons are not tied to the status RJCT.
  for (Pacs002 s : {Pacs002{"M1", "ACCP", "", ""}, Pacs002{"M1", "RJCT", "AM04", "no funds"},
                    Pacs002{"M2", "RJCT", "", "d"}, Pacs002{"M3", "PDNG", "NARR", ""}}) {
    auto back = ParsePacs002(*GeneratePacs002(&s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // Only the description loses its surrounding white space. The status keeps its blanks, so a
  // comparison with "ACCP" would fail for this document.
  auto p = ParsePacs002(
      "<Document><FIToFIPmtStsRpt><TxInfAndSts><TxSts> ACCP </TxSts>"
      "<StsRsnInf><AddtlInf>\n  spaced  \n</AddtlInf></StsRsnInf></TxInfAndSts></FIToFIPmtStsRpt></Document>");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TxSts, " ACCP ");
  EXPECT_EQ(p->Desc, "spaced");
}

// No field of a pacs.002 is required for parsing. A well-formed pacs.008 therefore succeeds with a
// blank record, whereas ParsePacs008 refuses the reverse for lack of an amount. Success alone does
// not tell a caller that the document was a pacs.002; text that is not XML does fail.
TEST(ParsePacs002, ForeignDocuments) {
  Pacs008 p = Complete();
  auto s = ParsePacs002(*GeneratePacs008(&p));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Pacs002{});
  MT103 m = SmallMT103();
  auto bad = ParsePacs002(*GenerateMT103(&m));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error()->Error().starts_with("pacs.002 XML 解析失败: ")) << bad.error()->Error();
}

TEST(ParseAmountToCents, Accepted) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  // The fraction may be longer than two digits if the rest are zeros: "1,230" has the comma as
  // decimal separator and fraction 230, hence 1 * 100 + 23 = 123. The sign has to be kept apart
  // from the integer part, or "-0.05" would lose it with the zero and give 5. White space may also
  // follow the sign. The two limit cases differ by one in magnitude, so a negative amount cannot
  // be built by negating a positive one that was checked against the maximum.
  for (const auto& c : std::initializer_list<Case>{
           {"50000000.00", 5000000000},
           {"  12.3  ", 1230},
           {"-0.05", -5},
           {"- 7.5", -750},
           {"1,230", 123},
           {"1,234.56", 123456},
           {"1.234,56", 123456},
           {"100,", 10000},
           {"100", 10000},
           {"+3.10", 310},
           {"1.990", 199},
           {"1.5000", 150},
           {"92233720368547758.07", std::numeric_limits<std::int64_t>::max()},
           {"-92233720368547758.08", std::numeric_limits<std::int64_t>::min()},
           {"\u300012.30\u3000", 1230},        // ideographic spaces around
           {"\u00a0-\u20037.5\u2028", -750},  // no-break, em and line separator
       }) {
    auto v = parseAmountToCents(c.in);
    ASSERT_TRUE(v) << c.in << ": " << ErrorText(v.error());
    EXPECT_EQ(*v, c.want) << c.in;
  }
}

TEST(ParseAmountToCents, Refused) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The quoted text shows how far parsing got. The sign is already gone from the integer part, so
  // "--5" reports "-5". A one-character fraction is padded before its digits are checked, so "1.x"
  // reports "x0". An integer part must have digits, while an empty fraction, as in "100,", is
  // accepted. A lone comma is the decimal separator, so "1,234" is refused and not read as a
  // thousand. If only the hundredths push the total over the limit, the integer part is still the
  // one named.
  for (const auto& c : std::initializer_list<Case>{
           {"", "金额为空"},
           {"   ", "金额为空"},
           {"\u3000\u00a0", "金额为空"},
           {"12a.00", "金额整数部分非法: \"12a\""},
           {".50", "金额整数部分非法: \"\""},
           {"-", "金额整数部分非法: \"\""},
           {"--5", "金额整数部分非法: \"-5\""},
           {"-+5", "金额整数部分非法: \"+5\""},
           {"-+5.00", "金额整数部分非法: \"+5\""},
           {"1.x", "金额小数部分非法: \"x0\""},
           {"1.-5", "金额小数部分非法: \"-5\""},
           {"1.999", "金额小数部分非法: \"999\""},
           {"1,234", "金额小数部分非法: \"234\""},
           {"1.001", "金额小数部分非法: \"001\""},
           {"1.00x", "金额小数部分非法: \"00x\""},
           {"92233720368547758.08", "金额整数部分非法: \"92233720368547758\""},
           {"-92233720368547758.09", "金额整数部分非法: \"92233720368547758\""},
           {"99999999999999999999999", "金额整数部分非法: \"99999999999999999999999\""},
       }) {
    auto v = parseAmountToCents(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error()->Error(), c.want) << c.in;
  }
  EXPECT_TRUE(Is(::vantri::testing::MustFail(parseAmountToCents(" ")), ErrAmountEmpty));
}

// The shell's command -v exits with 0 when the program is found, and its output is discarded.
bool XmllintPresent() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

// xmllint's verdict on the bytes: true when it reads them as well-formed.
bool XmllintAccepts(const std::string& doc) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  auto path = std::filesystem::temp_directory_path() / ("msg_wf_" + std::to_string(::getpid()) + ".xml");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before xmllint opens it. Binary mode keeps the bytes exactly as given.
  std::ofstream(path, std::ios::binary) << doc;
  std::string cmd = "xmllint --noout --nonet '" + path.string() + "' >/dev/null 2>&1";
  bool ok = std::system(cmd.c_str()) == 0;
  std::filesystem::remove(path);
  return ok;
}

TEST(ParseMessages, RefuseWhatIsNotWellFormedXml) {
  // The inserted text follows a valid amount, so ParsePacs008 has no reason to fail at the amount
  // stage, and a refusal comes from what was inserted. The prolog goes in front of the root and
  // the epilog behind it.
  auto doc = [](std::string_view inner, std::string_view prolog = "", std::string_view epilog = "") {
    return std::string(prolog) +
           "<Document><FIToFICstmrCdtTrf><CdtTrfTxInf><IntrBkSttlmAmt Ccy=\"EUR\">1.00</IntrBkSttlmAmt>" +
           std::string(inner) + "</CdtTrfTxInf></FIToFICstmrCdtTrf></Document>" + std::string(epilog);
  };
  struct Case {
    const char* name;
    std::string doc;
    bool well_formed;
    // xmllint converts a declared encoding it knows; ours reads UTF-8 only.
    bool compare_with_xmllint = true;
  };
  // An undeclared prefix is accepted, because binding prefixes is not part of well-formedness. A
  // reference to a forbidden character is refused just like the raw character. The Latin-1 case
  // holds bytes that are valid UTF-8, so its declaration alone is the ground for refusal. Among
  // names, the middle dot may stand inside but not at the start, and the multiplication and
  // division signs may not appear at all.
  const std::vector<Case> cases = {
      {"plain", doc("<ChrgBr>SHAR</ChrgBr>"), true},
      {"declaration", doc("", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), true},
      {"declaration lower case utf-8", doc("", "<?xml version='1.0' encoding='utf-8' standalone='yes'?>"), true},
      {"byte order mark", doc("", "\xEF\xBB\xBF<?xml version=\"1.0\"?>"), true},
      {"predefined and character references",
       doc("<ChrgBr>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#x1F600;</ChrgBr><Dbtr><Nm a=\"&amp;&#x9;\">x</Nm></Dbtr>"), true},
      {"ampersand in comment, CDATA and instruction",
       doc("<!-- a & b --><ChrgBr><![CDATA[a & b ]]]></ChrgBr><?pi a & b?>"), true},
      {"undeclared prefix", doc("<AeroXtnsn><Aero:MssnId>M</Aero:MssnId></AeroXtnsn>"), true},
      {"white space around the root", doc("", "\n", "\n  \n"), true},
      {"unescaped ampersand in text", doc("<ChrgBr>A & B</ChrgBr>"), false},
      {"ampersand at the end of text", doc("<ChrgBr>AB&</ChrgBr>"), false},
      {"unescaped ampersand in attribute", doc("<Dbtr><Nm a=\"x&y\">n</Nm></Dbtr>"), false},
      {"undefined entity", doc("<ChrgBr>&nbsp;</ChrgBr>"), false},
      {"undefined entity in attribute", doc("<Dbtr><Nm a=\"&copy;\">n</Nm></Dbtr>"), false},
      {"control character", doc("<ChrgBr>a\x01" "b</ChrgBr>"), false},
      {"control character in attribute", doc("<Dbtr><Nm a=\"\x1b\">n</Nm></Dbtr>"), false},
      {"control character in comment", doc("<!-- \x07 -->"), false},
      {"NUL byte", doc(std::string("<ChrgBr>a\0b</ChrgBr>", 16)), false},
      {"reference to a control character", doc("<ChrgBr>&#1;</ChrgBr>"), false},
      {"reference to U+FFFE", doc("<ChrgBr>&#xFFFE;</ChrgBr>"), false},
      {"reference to NUL", doc("<ChrgBr>&#0;</ChrgBr>"), false},
      {"character U+FFFF", doc("<ChrgBr>\xEF\xBF\xBF</ChrgBr>"), false},
      {"invalid UTF-8", doc("<ChrgBr>\xC3\x28</ChrgBr>"), false},
      {"encoded surrogate", doc("<ChrgBr>\xED\xA0\x80</ChrgBr>"), false},
      {"Latin-1 declared", doc("<ChrgBr>caf\xC3\xA9</ChrgBr>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
       false, false},
      {"UTF-16 declared", doc("", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), false},
      {"declaration without version", doc("", "<?xml encoding=\"UTF-8\"?>"), false},
      {"declaration after white space", doc("", " <?xml version=\"1.0\"?>"), false},
      {"declaration inside", doc("<?xml version=\"1.0\"?>"), false},
      {"second root element", doc("", "", "<Document/>"), false},
      {"text after the root", doc("", "", "junk"), false},
      {"text before the root", doc("", "junk"), false},
      {"repeated attribute", doc("<Dbtr><Nm a=\"1\" a=\"2\">n</Nm></Dbtr>"), false},
      {"less-than in attribute", doc("<Dbtr><Nm a=\"<\">n</Nm></Dbtr>"), false},
      {"double hyphen in comment", doc("<!-- a -- b -->"), false},
      {"CDATA end in text", doc("<ChrgBr>a]]>b</ChrgBr>"), false},
      {"names of other scripts and inner name characters",
       doc("<Dbtr><\u540d\u524d \u5c5e\u6027=\"1\" a\u00b7b-c.d=\"2\" xml:lang=\"zh\">x</\u540d\u524d></Dbtr>"), true},
      {"element name with a character no name has", doc("<Dbtr><Nm\u00d7>x</Nm\u00d7></Dbtr>"), false},
      {"element name starting with a middle dot", doc("<Dbtr><\u00b7Nm>x</\u00b7Nm></Dbtr>"), false},
      {"attribute name with an ideographic space", doc("<Dbtr><Nm a\u3000b=\"1\">x</Nm></Dbtr>"), false},
      {"attribute name with a division sign", doc("<Dbtr><Nm a\u00f7=\"1\">x</Nm></Dbtr>"), false},
      {"instruction target XML in capitals", doc("<?XML x?>"), false},
      {"instruction target with a character no name has", doc("<?p\u00d7i x?>"), false},
  };
  const bool xmllint = XmllintPresent();
  // Without xmllint a local run still checks both parsers and drops just the comparison. Where CI
  // is set, the missing tool is a failure, so the comparison cannot vanish unnoticed.
  if (!xmllint && std::getenv("CI") != nullptr) FAIL() << "xmllint is missing";
  for (const Case& c : cases) {
    // Adds the case name to failures in this pass of the loop, as the assertions below do not
    // print it.
    SCOPED_TRACE(c.name);
    if (xmllint && c.compare_with_xmllint) {
      EXPECT_EQ(XmllintAccepts(c.doc), c.well_formed) << "xmllint's verdict";
    }
    auto p8 = ParsePacs008(c.doc);
    // The documents have the shape of a pacs.008, but this works for the pacs.002 parser too: it
    // finds none of its paths and still succeeds when the text is well-formed.
    auto p2 = ParsePacs002(c.doc);
    if (c.well_formed) {
      EXPECT_TRUE(p8) << ErrorText(p8.error());
      EXPECT_TRUE(p2) << ErrorText(p2.error());
      continue;
    }
    ASSERT_FALSE(p8);
    EXPECT_TRUE(p8.error()->Error().starts_with("pacs.008 XML 解析失败: ")) << p8.error()->Error();
    ASSERT_FALSE(p2);
    EXPECT_TRUE(p2.error()->Error().starts_with("pacs.002 XML 解析失败: ")) << p2.error()->Error();
  }
  auto latin1 = ParsePacs008(doc("", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error()->Error(), "pacs.008 XML 解析失败: encoding \"ISO-8859-1\" declared, only UTF-8 is read");
}

TEST(ParseMessages, RepeatedAttributeAmongManyIsNamedAtItsFirstRepeat) {
  auto doc = [](const std::string& attrs) {
    return "<Document><FIToFICstmrCdtTrf><CdtTrfTxInf><IntrBkSttlmAmt>1</IntrBkSttlmAmt><Dbtr" + attrs +
           "/></CdtTrfTxInf></FIToFICstmrCdtTrf></Document>";
  };
  std::string attrs;
  // Three thousand distinct names, a0 to a2999, which must be accepted before a repeat is added.
  for (int i = 0; i < 3000; ++i) attrs += " a" + std::to_string(i) + "=\"\"";
  EXPECT_TRUE(ParsePacs008(doc(attrs)));
  // a7 is repeated before a2999, which sorts first: the repeat named is
  // the first in the document.
  std::string repeated = attrs + " a7='' a2999=''";
  const std::string text = doc(repeated);
  auto p = ParsePacs008(text);
  ASSERT_FALSE(p);
  // The search text has single quotes, whereas the first a7 was written with double quotes, so it
  // finds the repeat. Adding 1 steps over the blank: the reported offset is that of the first byte
  // of the attribute name, counted from 0.
  EXPECT_EQ(p.error()->Error(), "pacs.008 XML 解析失败: attribute \"a7\" redefined at offset " +
                                    std::to_string(text.find(" a7=''") + 1));
}

// Every generated document is well-formed to an independent reader.
TEST(GeneratedXml, WellFormedForXmllint) {
  // FAIL and GTEST_SKIP both return from the test, so under CI the failure is reached before the
  // skip.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "xmllint is missing";
    GTEST_SKIP() << "xmllint not installed (libxml2-utils)";
  }
  Pacs008 empty_aero = Minimal();
  empty_aero.Aero = AeroXtnsn{};
  Pacs008 odd = Complete();
  // The length is given explicitly and counts bytes: x, 01, y and ff. Two of them cannot appear in
  // XML as they are, so this document passes only through the replacement characters.
  odd.MsgID = std::string("x\x01y\xff", 4);
  std::vector<std::string> docs;
  // The default record is included because generation does not demand filled fields; even blank
  // ones must give well-formed text.
  for (const Pacs008& p : {Minimal(), Complete(), empty_aero, odd, Pacs008{}}) docs.push_back(*GeneratePacs008(&p));
  for (const Pacs002& s : {Pacs002{}, Pacs002{"M1", "RJCT", "AM04", "<&>\"'"}, Pacs002{"M1", "RJCT", "", "d"}}) {
    docs.push_back(*GeneratePacs002(&s));
  }
  auto dir = std::filesystem::temp_directory_path() / ("msg_xmllint_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto path = dir / ("doc" + std::to_string(i) + ".xml");
    std::ofstream(path, std::ios::binary) << docs[i];
    // Unlike in XmllintAccepts, the output is not discarded, so the complaint of xmllint appears
    // in the test log beside the document.
    std::string cmd = "xmllint --noout --nonet '" + path.string() + "' 2>&1";
    // An expectation rather than an assertion: the loop goes on to the other documents and the
    // directory is still removed afterwards.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << docs[i];
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantri::pellory::message
