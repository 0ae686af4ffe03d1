/*
 * Runs a certificate authority held in memory. NewRootCA makes a key pair and signs its own
 * certificate with it, and IssueCert then signs certificates for subjects with that same root key.
 * Both fill in the fields first and sign the CertSigningBytes text afterwards, since the signature
 * covers those fields. The serial counter and the map of issued certificates are shared between
 * threads and touched under the authority's mutex, while key generation and signing run outside
 * it.
 */
#include "products/pellory/security/ca.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/crypto/sm2.h"
#include "platform/domain/record_json.h"

namespace vantri::pellory::security {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

// Rounds towards the past, so half a second before 1970 gives -1, where a truncating cast would
// give 0.
std::int64_t UnixSeconds(Time t) { return floor<seconds>(t.time_since_epoch()).count(); }

// The same moment `years` calendar years later; a day past the month's end
// (29 February) runs over into the next month.
Time AddYears(Time t, int years) {
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd{day};
  auto first = std::chrono::year_month_day{ymd.year() + std::chrono::years(years), ymd.month(), std::chrono::day(1)};
  // Counting days from the first of the month avoids an invalid date: 29 February 2024 plus 10
  // years is 1 February 2034 plus 28 days, which is 1 March 2034.
  auto moved = std::chrono::sys_days(first) + days(static_cast<unsigned>(ymd.day()) - 1);
  return moved + (t - day);
}

}  // namespace

std::string CertSigningBytes(const Cert& c) {
  // SigHex stays out, as it is computed from this text.
  return fmt::format("{}|{}|{}|{}|{}|{}", c.Subject, c.Issuer, c.Serial, c.PubKeyHex, UnixSeconds(c.NotBefore),
                     UnixSeconds(c.NotAfter));
}

Json ToJson(const Cert& c) {
  using domain::detail::Key;
  static const auto kFields =
      std::tuple{Key("Subject", &Cert::Subject),     Key("Issuer", &Cert::Issuer),
                 Key("PubKeyHex", &Cert::PubKeyHex), Key("Serial", &Cert::Serial),
                 Key("NotBefore", &Cert::NotBefore), Key("NotAfter", &Cert::NotAfter),
                 Key("SigHex", &Cert::SigHex)};
  return domain::detail::WriteFields(c, kFields);
}

std::optional<IssuedCertificate> CA::IssuedCert(std::string_view subject) const {
  std::lock_guard lock(mu_);
  auto it = issued_.find(subject);
  if (it == issued_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a later issue for the subject can't change what
  // the caller got.
  return it->second;
}

Result<std::shared_ptr<CA>> NewRootCA() {
  auto kp = crypto::GenerateSM2KeyPair();
  if (!kp) return Fail(Wrap("security: 生成根密钥失败: ", kp.error()));
  auto root = std::make_shared<Cert>();
  root->Subject = "QX-ROOT-CA";
  root->Issuer = "QX-ROOT-CA";
  root->PubKeyHex = kp->PublicKeyHex;
  root->Serial = "QX-ROOT-0001";
  root->NotBefore = text::Now();
  root->NotAfter = AddYears(root->NotBefore, 10);
  auto sig = crypto::SM2SignHex(kp->PrivateKeyHex, CertSigningBytes(*root));
  if (!sig) return Fail(Wrap("security: 根证书自签失败: ", sig.error()));
  root->SigHex = std::move(*sig);
  return std::make_shared<CA>(kp->PrivateKeyHex, std::move(root));
}

Result<IssuedCertificate> IssueCert(CA* ca, std::string_view subject, int days_valid) {
  if (!ca || !ca->RootCert || ca->RootKeyHex.empty()) return Fail(NewError("security: 根 CA 未初始化"));
  std::string name(text::TrimUnicodeSpace(subject));
  if (name.empty()) return Fail(NewError("security: 证书主题不能为空"));
  if (days_valid <= 0) return Fail(NewError(fmt::format("security: 证书有效期天数必须为正: {}", days_valid)));
  auto kp = crypto::GenerateSM2KeyPair();
  if (!kp) return Fail(Wrap("security: 生成实体密钥失败: ", kp.error()));

  Time now = text::Now();
  // The end of validity must stay within what a time point holds.
  if (days(days_valid) > floor<days>(Time::max() - now)) {
    return Fail(NewError(fmt::format("security: 证书有效期天数超出范围: {}", days_valid)));
  }
  std::int64_t n = 0;
  {
    std::lock_guard lock(ca->mu_);
    // Taken after the checks and the key generation, so a refused request uses no number; a
    // signing failure below does use one and leaves a gap.
    n = ++ca->serial_;
  }
  auto cert = std::make_shared<Cert>();
  cert->Subject = name;
  cert->Issuer = ca->RootCert->Subject;
  cert->PubKeyHex = kp->PublicKeyHex;
  cert->Serial = fmt::format("{}-{:04d}", ca->RootCert->Serial, n);
  cert->NotBefore = now;
  cert->NotAfter = now + days(days_valid);
  auto sig = crypto::SM2SignHex(ca->RootKeyHex, CertSigningBytes(*cert));
  if (!sig) return Fail(Wrap("security: 证书签发失败: ", sig.error()));
  cert->SigHex = std::move(*sig);

  IssuedCertificate out{std::move(cert), kp->PrivateKeyHex};
  {
    std::lock_guard lock(ca->mu_);
    ca->issued_[name] = out;
  }
  return out;
}

Result<std::shared_ptr<CA>> DefaultPKI() {
  VT_TRY(auto ca, NewRootCA());
  // The order fixes the serials, 0001 to 0003, and one failure gives up the whole authority.
  for (const char* subject : {"GAC-01", "HCC-01", "SSPM-01"}) {
    auto issued = IssueCert(ca.get(), subject, 730);
    if (!issued) return Fail(Wrap(fmt::format("security: 预签 {} 证书失败: ", subject), issued.error()));
  }
  return ca;
}

}  // namespace vantri::pellory::security
