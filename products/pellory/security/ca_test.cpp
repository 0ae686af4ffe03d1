/*
 * Tests the authority with real SM2 keys and signatures: the root's fields, the preset stations,
 * issuing and replacing, the signed text, refused input and parallel issuing. The cases that issue
 * certificates build their own authority, so each can expect the counter to start at 0001.
 * SignedByRoot closes the loop by rebuilding the signed text from a certificate and checking it
 * with the root's public key.
 */
#include "products/pellory/security/ca.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "products/pellory/security/signature.h"
#include "testing/must.h"

namespace vantri::pellory::security {
namespace {

using namespace std::chrono;

std::shared_ptr<CA> Root() {
  auto ca = NewRootCA();
  EXPECT_TRUE(ca) << ErrorText(ca.error());
  return *ca;
}

// An error while verifying counts as not signed, the same as a signature that doesn't match.
bool SignedByRoot(const CA& ca, const Cert& c) {
  auto ok = VerifyPayload(ca.RootCert->PubKeyHex, CertSigningBytes(c), c.SigHex);
  return ok && *ok;
}

TEST(CA, RootCertificate) {
  auto ca = Root();
  const Cert& root = *ca->RootCert;
  EXPECT_EQ(root.Subject, "QX-ROOT-CA");
  EXPECT_EQ(root.Issuer, "QX-ROOT-CA");
  EXPECT_EQ(root.Serial, "QX-ROOT-0001");
  EXPECT_EQ(root.PubKeyHex.size(), 130u);
  EXPECT_EQ(ca->RootKeyHex.size(), 64u);
  EXPECT_TRUE(SignedByRoot(*ca, root));
  year_month_day from{floor<days>(root.NotBefore)}, to{floor<days>(root.NotAfter)};
  EXPECT_EQ(to.year(), from.year() + years(10));
  // A root made on 29 February ends on 1 March when the tenth year is no leap year, so month and
  // day are compared on other dates only.
  if (from.month() != February || from.day() != day(29)) {
    EXPECT_EQ(to.month(), from.month());
    EXPECT_EQ(to.day(), from.day());
  }
  // AddYears moves the date and must keep the time of day to the last tick.
  EXPECT_EQ(root.NotAfter - floor<days>(root.NotAfter), root.NotBefore - floor<days>(root.NotBefore));
  // The root is held in RootCert and is not entered among the issued certificates.
  EXPECT_FALSE(ca->IssuedCert("QX-ROOT-CA"));
}

TEST(CA, DefaultPKI) {
  auto ca = DefaultPKI();
  ASSERT_TRUE(ca) << ErrorText(ca.error());
  int n = 0;
  for (const char* subject : {"GAC-01", "HCC-01", "SSPM-01"}) {
    auto ic = (*ca)->IssuedCert(subject);
    ASSERT_TRUE(ic) << subject;
    EXPECT_EQ(ic->Cert->Serial, "QX-ROOT-0001-000" + std::to_string(++n));
    // The key handed out belongs to the certificate.
    auto sig = SignPayload(ic->PrivHex, "probe");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(vantri::testing::Must(VerifyPayload(ic->Cert->PubKeyHex, "probe", sig->SignatureHex)));
  }
  auto next = IssueCert(ca->get(), "GAC-CN-BJ", 730);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value().Cert->Serial, "QX-ROOT-0001-0004");
}

TEST(CA, IssuedCertificate) {
  auto ca = Root();
  auto ic = IssueCert(ca.get(), "  HCC-01\t", 730);
  ASSERT_TRUE(ic) << ErrorText(ic.error());
  const Cert& c = *ic->Cert;
  EXPECT_EQ(c.Subject, "HCC-01");
  EXPECT_EQ(c.Issuer, "QX-ROOT-CA");
  EXPECT_EQ(c.Serial, "QX-ROOT-0001-0001");
  // 730 days of 86400 seconds are 63072000 seconds; calendar years play no part here, unlike for
  // the root.
  EXPECT_EQ(c.NotAfter - c.NotBefore, seconds(730 * 86400));
  EXPECT_TRUE(SignedByRoot(*ca, c));
  const auto nb = duration_cast<seconds>(c.NotBefore.time_since_epoch()).count();
  const std::string bytes = CertSigningBytes(c);
  EXPECT_EQ(bytes, "HCC-01|QX-ROOT-CA|QX-ROOT-0001-0001|" + c.PubKeyHex + "|" + std::to_string(nb) + "|" +
                       std::to_string(nb + 730 * 86400));

  // Issuing trims the subject but the lookup doesn't, so the spelling passed to IssueCert finds
  // nothing.
  EXPECT_FALSE(ca->IssuedCert("  HCC-01\t"));
  auto found = ca->IssuedCert("HCC-01");
  ASSERT_TRUE(found);
  // Compares pointers: the map and the caller share one certificate object.
  EXPECT_EQ(found->Cert, ic->Cert);
  EXPECT_EQ(found->PrivHex, ic->PrivHex);

  // Issuing again replaces the subject's entry with a new serial and key.
  auto again = IssueCert(ca.get(), "HCC-01", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Cert->Serial, "QX-ROOT-0001-0002");
  EXPECT_EQ(vantri::testing::Must(ca->IssuedCert("HCC-01")).PrivHex, again->PrivHex);
  EXPECT_NE(again->PrivHex, ic->PrivHex);

  Json j = ToJson(c);
  // Sorted keys would put Issuer first, so this holds the written field order.
  EXPECT_EQ(j.begin().key(), "Subject");
  EXPECT_EQ(j["NotBefore"], text::FormatRFC3339(c.NotBefore));
  EXPECT_EQ(j["SigHex"], c.SigHex);
}

TEST(CA, CertSigningBytesBefore1970) {
  // The initializer follows the member order, key P before serial N, while the signed text puts
  // the serial first. The 1500 ms round down to 1.
  Cert c{"S", "I", "P", "N", Time(seconds(-1)), Time(milliseconds(1500)), ""};
  EXPECT_EQ(CertSigningBytes(c), "S|I|N|P|-1|1");
}

TEST(CA, IssueRefuses) {
  auto ca = Root();
  CA no_root("ab", nullptr);
  CA no_key("", ca->RootCert);
  struct Case {
    CA* ca;
    std::string subject;
    int days;
    std::string want;
  };
  // Some rows break several rules at once to pin the order of the checks: a null authority wins
  // over an empty subject and zero days, and a blank subject wins over zero days.
  for (const auto& c : std::initializer_list<Case>{
           {nullptr, "", 0, "security: 根 CA 未初始化"},
           {&no_root, "A", 1, "security: 根 CA 未初始化"},
           {&no_key, "A", 1, "security: 根 CA 未初始化"},
           {ca.get(), " \t ", 0, "security: 证书主题不能为空"},
           {ca.get(), "A", 0, "security: 证书有效期天数必须为正: 0"},
           {ca.get(), "A", -3, "security: 证书有效期天数必须为正: -3"},
           {ca.get(), "A", 2000000000, "security: 证书有效期天数超出范围: 2000000000"},
       }) {
    auto r = IssueCert(c.ca, c.subject, c.days);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error()->Error(), c.want);
  }
  EXPECT_FALSE(ca->IssuedCert("A"));
  // None of them used a serial.
  EXPECT_EQ(vantri::testing::Must(IssueCert(ca.get(), "A", 1)).Cert->Serial, "QX-ROOT-0001-0001");
}

TEST(CA, ConcurrentIssuesGetDistinctSerials) {
  auto ca = Root();
  constexpr int kThreads = 8, kEach = 3;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = IssueCert(ca.get(), "S-" + std::to_string(t), 30);
          // Each thread appends to its own slot of a vector sized beforehand, so no lock is
          // needed.
          if (r) got[t].push_back(r->Cert->Serial);
        }
      });
    }
  }
  std::set<std::string> serials;
  for (const auto& g : got) serials.insert(g.begin(), g.end());
  ASSERT_EQ(serials.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*serials.begin(), "QX-ROOT-0001-0001");
  // Eight threads times three issues make 24, and the zero padding lets the set's text order match
  // the numeric order.
  EXPECT_EQ(*serials.rbegin(), "QX-ROOT-0001-0024");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(vantri::testing::Must(ca->IssuedCert("S-" + std::to_string(t))).Cert->Serial, got[t].back());
  }
}

}  // namespace
}  // namespace vantri::pellory::security
