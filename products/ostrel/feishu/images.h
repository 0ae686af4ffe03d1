// Remote images of rich-card markdown turned into Feishu image keys: each
// new web address is fetched (public addresses only, 4 s, at most 10 MiB,
// a sniffed image type) and uploaded once in a background task; the key is
// kept for good, a failure too. Until a key is known the image is removed.
//
//   std::string md = resolver.ResolveRichCardMarkdown(c, answer, /*final=*/true);
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/http/outbound.h"
#include "platform/ierr/error.h"

namespace vantri::ostrel::feishu {

inline constexpr size_t kRichCardImagesPerPass = 4;
inline constexpr auto kRichCardImageWait = std::chrono::seconds(4);
inline constexpr auto kRichCardImageFetchTimeout = std::chrono::seconds(4);
inline constexpr auto kRichCardImageUploadTimeout = std::chrono::seconds(4);
inline constexpr size_t kRichCardImageMaxBytes = 10485760;
inline constexpr int kRichCardImageMaxRequests = 3;  // the first and two redirects
inline constexpr std::string_view kRichCardImageUserAgent = "tv-courier-feishu-rich-card-image-resolver/1.0";

// The 21 ranges refused on top of the outbound guard's own classes.
const std::shared_ptr<const http::OutboundRanges>& blockedRichCardImagePrefixes();

bool isRemoteRichCardImageURL(std::string_view text);
std::string richCardImageURLHost(std::string_view address);
// An IP address as text; one that does not parse counts as blocked. The
// outbound guard's exceptions (http.outbound_allow) apply.
bool isBlockedRichCardImageIP(std::string_view ip);
bool isSupportedRichCardImageMIME(std::string_view mime);

struct remoteImage {
  std::string bytes{};
  std::string mime{};
};
// One GET through the outbound guard with the prefixes above, redirects
// followed by hand (at most 2, each judged again).
Result<remoteImage> fetchRichCardRemoteImage(const ctx::Context& c, std::string_view address);

// One upload in progress; done is raised once when it has ended.
class richCardImageUpload {
 public:
  void raise();
  // True when raised before the context ended.
  bool wait(const ctx::Context& c);
  bool raised() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

// The rich-card image state of one platform.
class richCardImageResolver {
 public:
  using Uploader = std::function<Result<std::string>(const ctx::Context&, const std::string& bytes)>;
  using Fetcher = std::function<Result<remoteImage>(const ctx::Context&, std::string_view address)>;
  using PendingSet = std::set<std::shared_ptr<richCardImageUpload>>;

  richCardImageResolver(std::string platform_name, Uploader upload, Fetcher fetch = fetchRichCardRemoteImage);
  // Stops and joins the background tasks; their failures are not kept.
  ~richCardImageResolver();
  richCardImageResolver(const richCardImageResolver&) = delete;
  richCardImageResolver& operator=(const richCardImageResolver&) = delete;

  std::string ResolveRichCardMarkdown(const ctx::Context& c, std::string_view markdown, bool final);
  std::string replaceRichCardMarkdownImages(const ctx::Context& c, std::string_view markdown, PendingSet* pending);
  std::optional<std::string> richCardImageKey(const std::string& address) const;
  bool richCardImageFailedURL(const std::string& address) const;
  std::shared_ptr<richCardImageUpload> ensureRichCardImageUpload(const ctx::Context& c, const std::string& address);
  Result<std::string> uploadRichCardImageURL(const std::string& address);

 private:
  void finishRichCardImageUpload(const std::string& address, const std::shared_ptr<richCardImageUpload>& record);

  std::string platformName_;
  Uploader upload_;
  Fetcher fetch_;
  ctx::Context background_;  // cancelled by the destructor

  mutable std::mutex richCardImageMu;
  std::map<std::string, std::string> richCardImageResolved;
  std::map<std::string, std::shared_ptr<richCardImageUpload>> richCardImagePending;
  std::set<std::string> richCardImageFailed;

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::list<task> tasks_;
};

}  // namespace vantri::ostrel::feishu
