#include "platform/audit/hash.h"

#include <openssl/evp.h>

#include "platform/crypto/hex.h"
#include "platform/text/text.h"

namespace vantri::audit {

namespace {

// Fetched once: EVP_sha256() makes every digest look the algorithm up.
const EVP_MD* Sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

void Member(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
  json::AppendString(out, value);
}

std::string Link(std::string_view prev_hash, std::string_view payload) {
  std::string data;
  data.reserve(prev_hash.size() + 1 + payload.size());
  data.append(prev_hash);
  data.push_back('\0');
  data.append(payload);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, Sha256(), nullptr);
  return crypto::EncodeHex(std::span<const std::uint8_t>(md, len));
}

}  // namespace

std::string hashPayload(const model::AuditLog& rec) {
  std::string out = "{";
  Member(out, "action_details", rec.ActionDetails.value_or(""));
  Member(out, "event_type", rec.EventType);
  Member(out, "ref_id", rec.RefID.value_or(""));
  Member(out, "ref_type", rec.RefType.value_or(""));
  Member(out, "result", rec.Result);
  Member(out, "step_type", rec.StepType.value_or(""));
  Member(out, "timestamp", text::FormatRFC3339Fixed(rec.Timestamp, 3));
  Member(out, "user_id", rec.UserID);
  out.push_back('}');
  return out;
}

std::string ComputeHash(std::string_view prev_hash, const model::AuditLog& rec) {
  return Link(prev_hash, hashPayload(rec));
}

std::string ComputeHash(std::string_view prev_hash, const Json& value) { return Link(prev_hash, json::Write(value)); }

}  // namespace vantri::audit
