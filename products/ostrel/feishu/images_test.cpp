/*
 * Checks the image code at three levels: the plain address, host, type and IP rules; the fetch
 * against a real HTTP server on loopback; and the resolver with a fake fetcher and uploader.
 * CannedServer replays stored raw responses and counts hits, while AllowLoopback opens the
 * outbound guard to it for one scope. FakeRemote can hold fetches back, which lets a test look at
 * the state while an upload is still running. The last test joins the resolver to the real fetch.
 */
#include "products/ostrel/feishu/images.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/http/outbound.h"
#include "testing/loopback.h"

namespace vantri::ostrel::feishu {
namespace {

using namespace std::string_literals;

// The s suffix keeps the zero bytes; a plain C string would end at the first one. The leading
// signature is enough for the type to be sniffed as image/png.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

// Answers each request with the raw response stored for its path and counts
// the requests per path.
class CannedServer {
 public:
  // The listener is open before the thread starts, so URL() works at once and early connections
  // queue. The thread starts in the constructor body, when the mutex and maps declared after it
  // already exist.
  CannedServer() : l_(vantri::testing::ListenOnLoopback(32)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the socket down makes the blocked accept fail, which ends Serve. Without that the
  // join would wait for ever.
  ~CannedServer() {
    ::shutdown(l_.fd, SHUT_RDWR);
    ::close(l_.fd);
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(l_.port) + path; }
  void Set(const std::string& path, std::string raw) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(raw);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string LastUserAgent() {
    std::lock_guard lock(mu_);
    return agent_;
  }
  // With declare false there is no Content-Length, so the end of the body is marked by the closed
  // connection alone.
  static std::string OK(const std::string& body, bool declare = true) {
    return "HTTP/1.1 200 OK\r\n" + (declare ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") +
           "Connection: close\r\n\r\n" + body;
  }
  static std::string Redirect(const std::string& to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

 private:
  // Serves one connection at a time on the single thread and closes it after one response.
  void Serve() {
    while (true) {
      int fd = ::accept(l_.fd, nullptr, nullptr);
      if (fd < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t sp = req.find(' ');
      // The path lies between the first two spaces. In "GET /a.png HTTP/1.1" they are at 3 and 10,
      // so 6 characters are taken from 4.
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string raw;
      {
        std::lock_guard lock(mu_);
        // Counted before the route lookup, so a path that answers 404 has hits too.
        ++hits_[path];
        size_t ua = req.find("User-Agent: ");
        if (ua != std::string::npos) agent_ = req.substr(ua + 12, req.find("\r\n", ua) - ua - 12);
        auto it = routes_.find(path);
        // Copied under the lock, so the send below can run without it while Set replaces the
        // route.
        raw = it == routes_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" : it->second;
      }
      for (size_t off = 0; off < raw.size();) {
        // A client may hang up early, for example on an oversized body; MSG_NOSIGNAL turns that
        // into an error instead of a signal that would end the test process.
        ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  vantri::testing::Listener l_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> hits_;
  std::string agent_;
};

// Admits loopback for the fake image server, as only a test does.
class AllowLoopback {
 public:
  AllowLoopback() { EXPECT_TRUE(http::SetOutboundAllow({"127.0.0.0/8"})); }
  // Resets to an empty list rather than to the earlier one, so two of these must not be nested.
  ~AllowLoopback() { EXPECT_TRUE(http::SetOutboundAllow({})); }
};

TEST(RichCardImageRules, AddressesHostsTypesAndBlockedIPs) {
  for (auto [text, remote] : std::vector<std::pair<std::string, bool>>{
           {"https://a.example/x.png", true}, {"HTTP://a.example/x.png", true}, {"ftp://a.example/x.png", false},
           {"/x.png", false}, {"data:image/png;base64,AAAA", false}, {"http:///x.png", false}}) {
    EXPECT_EQ(isRemoteRichCardImageURL(text), remote) << text;
  }
  EXPECT_EQ(richCardImageURLHost("https://img.example:8443/a?token=s3cret"), "img.example");
  EXPECT_EQ(richCardImageURLHost("not a url"), "");
  for (auto [mime, ok] : std::vector<std::pair<std::string, bool>>{
           {" Image/PNG ", true}, {"image/webp", true}, {"image/bmp", true}, {"image/svg+xml", false},
           {"image/x-icon", false}, {"text/html; charset=utf-8", false}}) {
    EXPECT_EQ(isSupportedRichCardImageMIME(mime), ok) << mime;
  }
  for (auto [ip, blocked] : std::vector<std::pair<std::string, bool>>{
           {"10.1.2.3", true},       {"::ffff:127.0.0.1", true}, {"169.254.169.254", true}, {"2001:db8::1", true},
           {"100.64.1.1", true},     {"198.18.0.7", true},       {"203.0.113.9", true},     {"240.1.1.1", true},
           {"192.0.2.1", true},      {"fe80::1", true},          {"ff02::1", true},         {"not-an-ip", true},
           {"8.8.8.8", false},       {"2606:4700::1111", false}, {"100.128.0.1", false}}) {
    EXPECT_EQ(isBlockedRichCardImageIP(ip), blocked) << ip;
  }
}

TEST(FetchRichCardRemoteImage, LoopbackRefusedUnlessTheTestSettingAdmitsIt) {
  CannedServer srv;
  srv.Set("/a.png", CannedServer::OK(kPNG));
  auto refused = fetchRichCardRemoteImage(ctx::Background(), srv.URL("/a.png"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), http::ErrOutboundRefused())) << ErrorText(refused.error());
  // No hit shows that the refusal comes before a request is sent, not after the answer.
  EXPECT_EQ(srv.Hits("/a.png"), 0);

  AllowLoopback allow;
  auto got = fetchRichCardRemoteImage(ctx::Background(), srv.URL("/a.png"));
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->bytes, kPNG);
  EXPECT_EQ(srv.LastUserAgent(), kRichCardImageUserAgent);
}

TEST(FetchRichCardRemoteImage, Failures) {
  CannedServer srv;
  AllowLoopback allow;
  std::string big(kRichCardImageMaxBytes + 1, 'x');
  srv.Set("/html", CannedServer::OK("<!DOCTYPE html><html><body>hi</body></html>"));
  srv.Set("/svg", CannedServer::OK("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"));
  // The header claims 20 MiB over a body of 16 bytes, so only the declared size can cause the
  // refusal.
  srv.Set("/declared", "HTTP/1.1 200 OK\r\nContent-Length: 20971520\r\nConnection: close\r\n\r\n" + kPNG);
  // Here no size is declared, so the bytes received have to trip the limit. The PNG signature in
  // front rules out a failure over the type.
  srv.Set("/undeclared", CannedServer::OK(kPNG + big, false));
  srv.Set("/r1", CannedServer::Redirect("/r2"));
  srv.Set("/r2", CannedServer::Redirect("/r3"));
  srv.Set("/r3", CannedServer::Redirect("/ok.png"));
  srv.Set("/ok.png", CannedServer::OK(kPNG));
  srv.Set("/to-ftp", CannedServer::Redirect("ftp://files.example/a.png"));
  srv.Set("/to-nohost", CannedServer::Redirect("http:///a.png"));
  // The first hop is admitted loopback; the private target of the redirect has to be judged
  // afresh.
  srv.Set("/to-private", CannedServer::Redirect("http://10.1.2.3/a.png"));
  struct Case {
    std::string path;
    std::string want;  // error text, or "" for a refused dial
  } cases[] = {
      {"/missing", "remote image HTTP status 404"},
      {"/declared", "remote image too large: 20971520 bytes"},
      {"/undeclared", "remote image exceeds 10485760 bytes"},
      {"/html", "unsupported remote image MIME \"text/html; charset=utf-8\""},
      {"/svg", "unsupported remote image MIME \"text/plain; charset=utf-8\""},
      {"/r1", "too many redirects"},
      {"/to-ftp", "redirected to unsupported image URL"},
      {"/to-nohost", "redirected to unsupported image URL"},
      {"/to-private", ""},
  };
  for (const Case& c : cases) {
    auto got = fetchRichCardRemoteImage(ctx::Background(), srv.URL(c.path));
    ASSERT_FALSE(got) << c.path;
    if (c.want.empty()) {
      EXPECT_TRUE(Is(got.error(), http::ErrOutboundRefused())) << c.path << ": " << ErrorText(got.error());
    } else {
      EXPECT_EQ(ErrorText(got.error()), c.want) << c.path;
    }
  }
  EXPECT_EQ(srv.Hits("/ok.png"), 0);  // the third redirect is never followed
  // /r2, /r3 and /ok.png make three requests, which is exactly the maximum.
  auto two = fetchRichCardRemoteImage(ctx::Background(), srv.URL("/r2"));
  ASSERT_TRUE(two) << ErrorText(two.error());  // two redirects are
  EXPECT_FALSE(fetchRichCardRemoteImage(ctx::Background(), "data:image/png;base64,AAAA"));
}

// A fetcher and uploader of our own: counts calls, blocks until released.
struct FakeRemote {
  std::mutex mu;
  std::condition_variable cv;
  bool released = true;
  std::map<std::string, int> fetches;
  std::set<std::string> failing;
  int uploads = 0;

  richCardImageResolver::Fetcher Fetcher() {
    return [this](const ctx::Context& c, std::string_view address) -> Result<remoteImage> {
      std::unique_lock lock(mu);
      ++fetches[std::string(address)];
      // Release is what notifies this wait; cancelling the context changes the predicate but wakes
      // nobody. A test that calls Hold must call Release before its resolver is destroyed and
      // joins the task.
      cv.wait(lock, [&] { return released || c.Done(); });
      if (c.Done()) return Fail(c.Err());
      if (failing.contains(std::string(address))) return Fail(NewError("remote image HTTP status 404"));
      return remoteImage{kPNG, "image/png"};
    };
  }
  richCardImageResolver::Uploader Uploader() {
    return [this](const ctx::Context&, const std::string&) -> Result<std::string> {
      std::lock_guard lock(mu);
      // Keys are numbered in upload order, starting with img_v3_1.
      return "img_v3_" + std::to_string(++uploads);
    };
  }
  void Hold() {
    std::lock_guard lock(mu);
    released = false;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  int Fetches(const std::string& a) {
    std::lock_guard lock(mu);
    return fetches[a];
  }
};

// Polls until the address is settled (resolved or failed).
void WaitSettled(richCardImageResolver& r, const std::string& a) {
  // Gives up after 2000 rounds of 2 ms, about 4 s, without reporting it; the check that follows in
  // the test then fails.
  for (int i = 0; i < 2000 && !r.richCardImageKey(a) && !r.richCardImageFailedURL(a); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(RichCardImageResolver, KeysTargetsAndTextsWithoutImagesStay) {
  FakeRemote remote;
  // The resolver is declared after the fake so that it is destroyed first: its tasks call into the
  // fake until they are joined.
  richCardImageResolver r("feishu", remote.Uploader(), remote.Fetcher());
  for (const std::string& md : {"# Title\n**bold** [link](https://a.example)"s, "![chart](img_v3_abc) done"s}) {
    EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), md, false), md);
    EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), md, true), md);
  }
  // Four targets that are neither keys nor web addresses: img lacks the underscore, and the others
  // are a relative path, a data URL and an ftp URL. They are removed without a fetch.
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), "a![x](img)b![y](/rel.png)c![z](data:x)d![f](ftp://h/p.png)e",
                                      true),
            "abcde");
  EXPECT_TRUE(remote.fetches.empty());
}

TEST(RichCardImageResolver, FirstPassRemovesAndStartsLaterPassShowsKey) {
  FakeRemote remote;
  richCardImageResolver r("feishu", remote.Uploader(), remote.Fetcher());
  const std::string a = "https://img.example/a.png";
  // Holding the fetch guarantees that neither of the next two passes can find a key already.
  remote.Hold();
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), "x ![chart](" + a + ") y", false), "x  y");
  // A second caller meanwhile shares the upload.
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), "![again](" + a + ")", false), "");
  remote.Release();
  WaitSettled(r, a);
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), "x ![chart](" + a + ") y", false), "x ![chart](img_v3_1) y");
  EXPECT_EQ(remote.Fetches(a), 1);
  EXPECT_EQ(remote.uploads, 1);
}

TEST(RichCardImageResolver, FinalPassWaitsForUploadsAndAtMostFourAddresses) {
  FakeRemote remote;
  richCardImageResolver r("feishu", remote.Uploader(), remote.Fetcher());
  std::string md;
  for (int i = 1; i <= 5; ++i) md += "![i" + std::to_string(i) + "](https://h.example/" + std::to_string(i) + ".png)";
  // A repeat of a counted address, so it does not fall under the limit of four that stops the
  // fifth image.
  md += "![again](https://h.example/1.png)";
  std::string got = r.ResolveRichCardMarkdown(ctx::Background(), md, true);
  for (int i = 1; i <= 4; ++i) {
    // Only the prefix is compared, since the four uploads race and their numbers may come in a
    // different order.
    EXPECT_NE(got.find("![i" + std::to_string(i) + "](img_v3_"), std::string::npos) << got;
    EXPECT_EQ(remote.Fetches("https://h.example/" + std::to_string(i) + ".png"), 1);
  }
  EXPECT_EQ(got.find("![i5]"), std::string::npos) << got;
  EXPECT_NE(got.find("![again](img_v3_"), std::string::npos) << got;
  // The second pass meets the same four addresses first, so the fifth is not started there either.
  EXPECT_EQ(remote.Fetches("https://h.example/5.png"), 0);
}

TEST(RichCardImageResolver, FailedAddressIsNeverTriedAgain) {
  FakeRemote remote;
  const std::string a = "https://img.example/gone.png";
  remote.failing.insert(a);
  richCardImageResolver r("feishu", remote.Uploader(), remote.Fetcher());
  // The record is raised on failure as well, so the final pass ends as soon as the fetch has
  // failed instead of using up its wait.
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), "![g](" + a + ")", true), "");
  EXPECT_TRUE(r.richCardImageFailedURL(a));
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), "![g](" + a + ")", true), "");
  EXPECT_EQ(remote.Fetches(a), 1);
}

TEST(RichCardImageResolver, CancelledCallerLeavesNoFailure) {
  FakeRemote remote;
  richCardImageResolver r("feishu", remote.Uploader(), remote.Fetcher());
  const std::string a = "https://img.example/slow.png";
  remote.Hold();
  ctx::Context caller = ctx::Background().WithCancel();
  // The caller is cancelled while the fetch is held, so the final pass stops waiting and drops the
  // image. The task belongs to the resolver and carries on.
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    caller.Cancel();
  });
  EXPECT_EQ(r.ResolveRichCardMarkdown(caller, "![s](" + a + ")", true), "");
  cancel.join();
  EXPECT_FALSE(r.richCardImageFailedURL(a));
  remote.Release();
  WaitSettled(r, a);
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), "![s](" + a + ")", false), "![s](img_v3_1)");
}

TEST(RichCardImageResolver, RealFetchThroughTheGuard) {
  CannedServer srv;
  srv.Set("/a.png", CannedServer::OK(kPNG));
  std::atomic<int> uploads{0};
  auto uploader = [&](const ctx::Context&, const std::string& bytes) -> Result<std::string> {
    ++uploads;
    EXPECT_EQ(bytes, kPNG);
    return std::string("img_v3_real");
  };
  const std::string md = "![a](" + srv.URL("/a.png") + ")";
  {
    // A failure is remembered for the life of a resolver. This one gets its own scope, and the
    // retry below needs a new resolver with empty tables.
    richCardImageResolver r("feishu", uploader);
    EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), md, true), "");
    EXPECT_TRUE(r.richCardImageFailedURL(srv.URL("/a.png")));
  }
  AllowLoopback allow;
  richCardImageResolver r("feishu", uploader);
  EXPECT_EQ(r.ResolveRichCardMarkdown(ctx::Background(), md, true), "![a](img_v3_real)");
  // One upload and one hit in total show that the refused attempt reached neither the uploader nor
  // the server.
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_EQ(srv.Hits("/a.png"), 1);
}

}  // namespace
}  // namespace vantri::ostrel::feishu
