/*
 * Swaps web image links in card markdown for uploaded image keys. ResolveRichCardMarkdown makes a
 * pass over the text in which a known key is written in, other web images are dropped, and a
 * background task is started for a new address. That task fetches, sniffs and uploads the image,
 * stores the key or the failure, and raises its record. A final call waits for the records of its
 * first pass, then makes a second pass to pick up the keys. richCardImageMu guards the tables by
 * address, tasksMu_ the list of threads.
 */
#include "products/ostrel/feishu/images.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/http/sniff.h"
#include "platform/http/url.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/markdown.h"

namespace vantri::ostrel::feishu {

const std::shared_ptr<const http::OutboundRanges>& blockedRichCardImagePrefixes() {
  static const std::shared_ptr<const http::OutboundRanges> ranges = [] {
    auto r = http::OutboundRanges::Parse({"0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
                                          "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
                                          "192.88.99.0/24", "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24",
                                          "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",     "::/128",
                                          "::1/128",        "fc00::/7",        "fe80::/10",       "ff00::/8",
                                          "2001:db8::/32"});
    return r ? *r : nullptr;
  }();
  return ranges;
}

bool isRemoteRichCardImageURL(std::string_view text) {
  auto u = http::ParseURL(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::string richCardImageURLHost(std::string_view address) {
  auto u = http::ParseURL(address);
  return u ? u->host : "";
}

bool isBlockedRichCardImageIP(std::string_view ip) {
  std::string s(ip);
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, s.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
  } else {
    return true;
  }
  // An empty verdict means the address is admitted. inet_pton fills in only the address bytes, so
  // the family has to be set before this call.
  return !http::JudgeOutbound(s, reinterpret_cast<const sockaddr*>(&ss), blockedRichCardImagePrefixes().get()).empty();
}

bool isSupportedRichCardImageMIME(std::string_view mime) {
  std::string m = text::ToLower(text::TrimSpace(mime));
  return m == "image/bmp" || m == "image/gif" || m == "image/png" || m == "image/jpeg" || m == "image/webp";
}

namespace {

// "scheme:..." rather than a relative reference.
bool hasScheme(std::string_view ref) {
  size_t colon = ref.find(':');
  return colon != std::string_view::npos && colon > 0 && colon < ref.find_first_of("/?#");
}

}  // namespace

Result<remoteImage> fetchRichCardRemoteImage(const ctx::Context& c, std::string_view address) {
  if (!isRemoteRichCardImageURL(address)) return Fail(NewError("invalid remote image URL"));
  static const http::Client client(http::ClientOptions{.timeout = kRichCardImageFetchTimeout,
                                                       .connect_timeout = kRichCardImageFetchTimeout,
                                                       .follow_redirects = false,
                                                       .user_agent = std::string(kRichCardImageUserAgent)});
  // One deadline for the whole exchange, redirects included.
  ctx::Context fetch_ctx = c.WithTimeout(kRichCardImageFetchTimeout);
  http::Request req;
  req.url = std::string(address);
  req.guarded = true;
  req.refuse_also = blockedRichCardImagePrefixes();
  // One byte over the limit, so that a body cut off at 10485761 bytes can be told from one of
  // exactly 10485760, which passes the size check below.
  req.max_body = kRichCardImageMaxBytes + 1;
  req.refuse_declared_over_max = true;
  int requests = 0;
  while (true) {
    auto res = client.Do(fetch_ctx, req);
    ++requests;
    if (!res) return Fail(res.error());
    bool redirect = (res->status == 301 || res->status == 302 || res->status == 303 || res->status == 307 ||
                     res->status == 308) &&
                    !res->Header("Location").empty();
    if (redirect) {
      // The third answer may not redirect again: with /r1 to /r2 to /r3, requests is 3 when /r3
      // redirects, and the fetch fails.
      if (requests >= kRichCardImageMaxRequests) return Fail(NewError("too many redirects"));
      std::string_view location = res->Header("Location");
      auto next = http::ResolveURL(req.url, location);
      if (!next || !isRemoteRichCardImageURL(*next) || (hasScheme(location) && !isRemoteRichCardImageURL(location))) {
        return Fail(NewError("redirected to unsupported image URL"));
      }
      // Only the URL changes, so the guard settings and size limits stay on for the next hop, and
      // a relative Location resolves against the latest URL.
      req.url = *next;
      continue;
    }
    if (!res->OK()) return Fail(NewError(fmt::format("remote image HTTP status {}", res->status)));
    if (auto declared = text::ParseUint(res->Header("Content-Length")); declared && *declared > kRichCardImageMaxBytes) {
      return Fail(NewError(fmt::format("remote image too large: {} bytes", *declared)));
    }
    if (res->body.size() > kRichCardImageMaxBytes) {
      return Fail(NewError(fmt::format("remote image exceeds {} bytes", kRichCardImageMaxBytes)));
    }
    // The type comes from the bytes; the server's Content-Type is not consulted.
    std::string mime = http::DetectContentType(res->body);
    if (!isSupportedRichCardImageMIME(mime)) {
      return Fail(NewError(fmt::format("unsupported remote image MIME {}", text::Quote(mime))));
    }
    return remoteImage{std::move(res->body), std::move(mime)};
  }
}

void richCardImageUpload::raise() {
  {
    // Set under the lock so that a waiter that has just found done_ false cannot miss the notify.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool richCardImageUpload::wait(const ctx::Context& c) {
  std::unique_lock lock(mu_);
  // Returns the predicate's last value, so an upload already raised gives true even if the context
  // has ended.
  return cv_.wait(lock, c.StopToken(), [&] { return done_; });
}

bool richCardImageUpload::raised() const {
  std::lock_guard lock(mu_);
  return done_;
}

richCardImageResolver::richCardImageResolver(std::string platform_name, Uploader upload, Fetcher fetch)
    : platformName_(std::move(platform_name)),
      upload_(std::move(upload)),
      fetch_(std::move(fetch)),
      background_(ctx::Background().WithCancel()) {}

richCardImageResolver::~richCardImageResolver() {
  // Cancel comes first, or the join could sit out a running fetch and upload. Clearing under
  // tasksMu_ cannot deadlock, as a task takes richCardImageMu but not tasksMu_. The join has to
  // happen here, while the tables the tasks write to still exist.
  background_.Cancel();
  std::lock_guard lock(tasksMu_);
  tasks_.clear();  // joins
}

std::string richCardImageResolver::ResolveRichCardMarkdown(const ctx::Context& c, std::string_view markdown,
                                                           bool final) {
  if (markdown.find("![") == std::string_view::npos) return std::string(markdown);
  PendingSet pending;
  std::string first = replaceRichCardMarkdownImages(c, markdown, &pending);
  if (!final || pending.empty()) return first;
  // One 4 s limit covers the waits together, not each image; images still uploading when it runs
  // out are dropped by the second pass.
  ctx::Context wait_ctx = c.WithTimeout(kRichCardImageWait);
  for (const auto& p : pending) {
    if (!p->wait(wait_ctx)) break;
  }
  return replaceRichCardMarkdownImages(c, markdown, nullptr);
}

std::string richCardImageResolver::replaceRichCardMarkdownImages(const ctx::Context& c, std::string_view markdown,
                                                                 PendingSet* pending) {
  const RE2& re = feishuCardImagePattern();
  std::set<std::string> seen;
  std::string out;
  re2::StringPiece input(markdown.data(), markdown.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= markdown.size() && re.Match(input, pos, markdown.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - markdown.data());
    // pos moves past the match before any decision, so a plain continue below removes the image
    // and keeps the text around it.
    out.append(markdown.substr(pos, start - pos));
    pos = start + m[0].size();
    std::string alt(m[1].data(), m[1].size());
    std::string target(m[2].data(), m[2].size());
    if (target.starts_with("img_")) {
      out.append(m[0].data(), m[0].size());
      continue;
    }
    if (!isRemoteRichCardImageURL(target)) continue;
    if (!seen.contains(target)) {
      // The limit counts distinct addresses, known ones included. With five, the fifth is dropped
      // without a task, while a repeat of the first still gets through.
      if (seen.size() >= kRichCardImagesPerPass) continue;
      seen.insert(target);
    }
    if (auto key = richCardImageKey(target)) {
      out += fmt::format("![{}]({})", alt, *key);
      continue;
    }
    if (!richCardImageFailedURL(target)) {
      // The record is null if the address failed between the check above and this call.
      auto record = ensureRichCardImageUpload(c, target);
      if (record && pending) pending->insert(record);
    }
  }
  if (pos < markdown.size()) out.append(markdown.substr(pos));
  return out;
}

std::optional<std::string> richCardImageResolver::richCardImageKey(const std::string& address) const {
  std::lock_guard lock(richCardImageMu);
  auto it = richCardImageResolved.find(address);
  if (it == richCardImageResolved.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool richCardImageResolver::richCardImageFailedURL(const std::string& address) const {
  std::lock_guard lock(richCardImageMu);
  return richCardImageFailed.contains(address);
}

std::shared_ptr<richCardImageUpload> richCardImageResolver::ensureRichCardImageUpload(const ctx::Context&,
                                                                                      const std::string& address) {
  auto record = std::make_shared<richCardImageUpload>();
  {
    std::lock_guard lock(richCardImageMu);
    // Looked up again under one lock, because the caller's own checks released it in between. A
    // key found now gives an already raised record, so a waiter returns at once; a pending address
    // gives the running task's record, so callers share one upload.
    if (auto it = richCardImageResolved.find(address); it != richCardImageResolved.end() && !it->second.empty()) {
      record->raise();
      return record;
    }
    if (richCardImageFailed.contains(address)) return nullptr;
    if (auto it = richCardImagePending.find(address); it != richCardImagePending.end()) return it->second;
    richCardImagePending[address] = record;
  }
  // The task runs under the resolver's own context, not the caller's: a
  // caller that goes away leaves no failure behind.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Dropping a finished task joins its thread, which has nothing left to do but return.
  tasks_.remove_if([](const task& t) { return t.finished->load(); });
  tasks_.push_back(task{std::jthread([this, address, record, finished] {
                          finishRichCardImageUpload(address, record);
                          finished->store(true);
                        }),
                        finished});
  return record;
}

void richCardImageResolver::finishRichCardImageUpload(const std::string& address,
                                                      const std::shared_ptr<richCardImageUpload>& record) {
  auto key = uploadRichCardImageURL(address);
  std::lock_guard lock(richCardImageMu);
  // The slow work above runs without the lock. Leaving the pending table and recording the outcome
  // share one lock, so no caller can slip in between and start a second task.
  richCardImagePending.erase(address);
  std::string host = richCardImageURLHost(address);
  if (!key) {
    // Stopped with the platform: nothing is learnt about the address.
    if (!background_.Done()) richCardImageFailed.insert(address);
    log::Debug(platformName_ + ": rich card image upload failed", {{"host", host}, {"error", ErrorText(key.error())}});
  } else {
    richCardImageResolved[address] = *key;
    log::Debug(platformName_ + ": rich card image uploaded", {{"host", host}, {"image_key", *key}});
  }
  // Raised after the tables are written, so the waiter's second pass finds the outcome.
  record->raise();
}

Result<std::string> richCardImageResolver::uploadRichCardImageURL(const std::string& address) {
  // The fetch and the upload each get their own time limit under background_, so cancelling it
  // reaches either one.
  auto image = fetch_(background_.WithTimeout(kRichCardImageFetchTimeout), address);
  if (!image) return Fail(image.error());
  auto key = upload_(background_.WithTimeout(kRichCardImageUploadTimeout), image->bytes);
  if (!key) return Fail(key.error());
  log::Debug(platformName_ + ": rich card image ready",
             {{"host", richCardImageURLHost(address)}, {"mime", image->mime}, {"bytes", image->bytes.size()}});
  return *key;
}

}  // namespace vantri::ostrel::feishu
