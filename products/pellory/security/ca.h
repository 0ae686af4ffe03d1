// A small in-memory certificate authority: a self-signed root, certificates
// issued to named stations with fresh SM2 key pairs, and lookup of the latest
// certificate of a subject together with its private key.
//
//   VT_TRY(auto ca, DefaultPKI());                 // GAC-01, HCC-01, SSPM-01
//   auto hcc = ca->IssuedCert("HCC-01");           // cert and private key
//
// Nothing is written to disk; keys live as long as the authority.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::pellory::security {

struct Cert {
  std::string Subject;  // trimmed of white space
  std::string Issuer;   // the root certificate's subject
  std::string PubKeyHex;
  std::string Serial;
  Time NotBefore{};
  Time NotAfter{};
  std::string SigHex;  // root signature over CertSigningBytes

  bool operator==(const Cert&) const = default;
};

// Subject|Issuer|Serial|PubKeyHex|NotBefore|NotAfter, the times as whole
// Unix seconds in decimal.
std::string CertSigningBytes(const Cert& c);

// Each field under its own name, times as RFC 3339.
Json ToJson(const Cert& c);

// A certificate with the private key issued with it.
struct IssuedCertificate {
  std::shared_ptr<const security::Cert> Cert;
  std::string PrivHex;
};

class CA {
 public:
  CA(std::string root_key_hex, std::shared_ptr<const Cert> root_cert)
      : RootKeyHex(std::move(root_key_hex)), RootCert(std::move(root_cert)) {}
  CA(const CA&) = delete;
  CA& operator=(const CA&) = delete;

  const std::string RootKeyHex;
  const std::shared_ptr<const Cert> RootCert;

  // The latest certificate issued to exactly this subject (no trimming).
  std::optional<IssuedCertificate> IssuedCert(std::string_view subject) const;

 private:
  friend Result<IssuedCertificate> IssueCert(CA* ca, std::string_view subject, int days);

  mutable std::mutex mu_;
  std::int64_t serial_ = 0;
  std::map<std::string, IssuedCertificate, std::less<>> issued_;
};

// A new root key and the self-signed root "QX-ROOT-CA" (serial
// "QX-ROOT-0001"), valid for ten calendar years from now.
Result<std::shared_ptr<CA>> NewRootCA();
// A fresh key pair and a certificate for the trimmed subject, valid for days
// from now, serial "<root serial>-%04d" of the authority's counter; it
// replaces an earlier certificate of the subject.
Result<IssuedCertificate> IssueCert(CA* ca, std::string_view subject, int days);
// NewRootCA with certificates for "GAC-01", "HCC-01" and "SSPM-01" (730 days).
Result<std::shared_ptr<CA>> DefaultPKI();

}  // namespace vantri::pellory::security
