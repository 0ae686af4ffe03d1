#include "platform/confine/redact.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"

namespace vantri::confine {

namespace {

struct Secrets {
  std::vector<std::string> values;  // longest first
  size_t longest = 0;
};

std::mutex secrets_mu;
std::shared_ptr<const Secrets> secrets = std::make_shared<Secrets>();

std::shared_ptr<const Secrets> Current() {
  std::lock_guard lock(secrets_mu);
  return secrets;
}

void Add(Secrets& s, std::string v) {
  if (v.size() < kMinSecretBytes) return;
  if (std::find(s.values.begin(), s.values.end(), v) != s.values.end()) return;
  s.longest = std::max(s.longest, v.size());
  s.values.push_back(std::move(v));
}

// Replaces every value, the longest first at each position.
std::string Replace(const Secrets& s, std::string_view text) {
  if (s.values.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t hit = 0;
    for (const std::string& v : s.values) {
      if (text.compare(i, v.size(), v) == 0) {
        hit = v.size();
        break;
      }
    }
    if (hit > 0) {
      out.append(kRedacted);
      i += hit;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

void AddSecret(std::string_view value, bool binary) {
  std::lock_guard lock(secrets_mu);
  auto next = std::make_shared<Secrets>(*secrets);
  Add(*next, std::string(value));
  if (binary) {
    Add(*next, crypto::EncodeHex(value));
    Add(*next, crypto::EncodeBase64(value));
  }
  std::sort(next->values.begin(), next->values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets = std::move(next);
}

void ClearSecretsForTest() {
  std::lock_guard lock(secrets_mu);
  secrets = std::make_shared<Secrets>();
}

std::string Redact(std::string_view text) { return Replace(*Current(), text); }

void RedactingStream::Write(std::string_view part) {
  const auto s = Current();
  pending_.append(part);
  pending_ = Replace(*s, pending_);
  // A value that began before the kept tail ended inside it and was
  // replaced; the tail may hold the start of one.
  const size_t keep = s->longest > 0 ? s->longest - 1 : 0;
  if (pending_.size() <= keep) return;
  const size_t give = pending_.size() - keep;
  out_(std::string_view(pending_).substr(0, give));
  pending_.erase(0, give);
}

void RedactingStream::Flush() {
  if (pending_.empty()) return;
  std::string rest = Redact(pending_);
  pending_.clear();
  out_(rest);
}

}  // namespace vantri::confine
