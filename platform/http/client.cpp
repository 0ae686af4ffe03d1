#include "platform/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stop_token>

#include "platform/http/outbound.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace vantri::http {

const Error& ErrTimeout() {
  static const Error e = NewError("request timed out");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e = NewError("line too long");
  return e;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL for error texts: no user info, query or fragment, which may hold
// credentials.
std::string SafeURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = url.find('/', host);
  size_t at = url.substr(0, path).rfind('@');
  if (at != std::string_view::npos && at >= host) {
    return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct Transfer {
  CURL* easy = nullptr;
  Response* res = nullptr;
  const Client::LineHandler* on_line = nullptr;
  const StreamOptions* stream = nullptr;
  bool follow_redirects = false;
  bool guarded = false;
  const OutboundRanges* refuse_also = nullptr;
  size_t max_body = 0;
  bool refuse_declared = false;
  bool capped = false;  // the body reached max_body
  std::string refused;  // the first refusal of the outbound guard
  // The host a guarded request names, when it carries headers of its caller
  // (credentials, keys): its redirects stay on that host.
  std::string header_host;
  std::stop_token stop;
  std::string pending;  // a line not yet ended
  bool head_ended = false;  // the blank line of the latest head was seen
  // The head that ended is an interim answer's or a followed redirect's:
  // another answer's status line comes next.
  bool another_head = false;
  bool decided = false;
  bool lines = false;
  bool stopped = false;   // on_line asked to stop
  bool failed = false;    // on_line threw
  bool too_long = false;  // a line passed max_line
};

bool TooLong(const Transfer& t, size_t len) { return t.stream->max_line > 0 && len > t.stream->max_line; }

// Settles once whether the answer with this status streams its lines.
void Decide(Transfer& t, long code) {
  t.decided = true;
  int want = t.stream->status;
  t.lines = want == 0 ? code >= 200 && code < 300 : code == want;
  if (t.stream->on_status) t.stream->on_status(static_cast<int>(code));
}

// Delivers the complete lines in pending; false when the handler stops.
bool DeliverLines(Transfer& t, bool flush) {
  size_t start = 0;
  while (true) {
    size_t nl = t.pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(t.pending.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = nl + 1;
    if (TooLong(t, line.size())) {
      t.too_long = true;
      return false;
    }
    bool go = false;
    try {
      go = (*t.on_line)(line);
    } catch (...) {
      t.failed = true;
    }
    if (!go) {
      t.stopped = true;
      return false;
    }
  }
  t.pending.erase(0, start);
  if (flush && !t.pending.empty()) {
    std::string_view line = t.pending;
    if (line.ends_with('\r')) line.remove_suffix(1);
    try {
      if (!(*t.on_line)(line)) t.stopped = true;
    } catch (...) {
      t.failed = true;
    }
    t.pending.clear();
  }
  return true;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.on_line && !t.decided) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    Decide(t, code);
  }
  if (!t.lines) {
    if (t.refuse_declared && t.max_body > 0 && t.res->body.empty()) {
      auto declared = text::ParseUint(text::TrimSpace(t.res->Header("Content-Length")));
      if (declared && *declared > t.max_body) {
        t.capped = true;
        return 0;
      }
    }
    if (t.max_body > 0 && t.res->body.size() + len >= t.max_body) {
      t.res->body.append(data, t.max_body - t.res->body.size());
      t.capped = true;
      return 0;  // read no further
    }
    t.res->body.append(data, len);
    return len;
  }
  t.pending.append(data, len);
  if (!DeliverLines(t, false)) return 0;
  // A final "\r" may be the start of the line's "\r\n".
  size_t open = t.pending.size();
  if (open > 0 && t.pending.back() == '\r') --open;
  if (TooLong(t, open)) {
    t.too_long = true;
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view h(data, len);
  // Once a final answer's head has ended, what comes is its trailer, a
  // line that reads as a status line too.
  if (t.head_ended && !t.another_head) return len;
  if (h.starts_with("HTTP/")) {
    t.res->headers.clear();  // a new response (redirect, 100 Continue)
    t.head_ended = false;
    // "HTTP/1.1 404 Not Found": what follows the code.
    std::string_view line = text::TrimSpace(h);
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    t.res->reason = sp2 == std::string_view::npos ? std::string() : std::string(text::TrimSpace(line.substr(sp2 + 1)));
    return len;
  }
  const bool blank = h == "\r\n" || h == "\n";
  // Lines after a head's end are a chunked body's trailer: they never
  // stand for the head's fields.
  if (t.head_ended) return len;
  if (blank) {
    // The end of a response's headers: final unless an interim answer or a
    // redirect that is followed.
    t.head_ended = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    const bool followed = t.follow_redirects && code >= 300 && code < 400 && !t.res->Header("Location").empty();
    t.another_head = code < 200 || followed;
    if (t.on_line && !t.decided && code >= 200 && !followed) Decide(t, code);
    return len;
  }
  size_t colon = h.find(':');
  if (colon != std::string_view::npos) {
    t.res->headers.emplace_back(std::string(text::TrimSpace(h.substr(0, colon))),
                                std::string(text::TrimSpace(h.substr(colon + 1))));
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// A name that is an HTTP token and a value without CR, LF or NUL: nothing
// that could end the header line early.
bool ValidHeader(std::string_view name, std::string_view value) {
  return IsToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The host of the address being connected to (a redirect's once followed).
std::string CurrentHost(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return "";
  return HostOf(url);
}

// Whether a request sends headers of its caller's own (a configured key or
// credential may be among them), beyond those that only describe the body.
bool CarriesCallerHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    bool plain = false;
    for (const char* k : {"Content-Type", "Accept", "User-Agent", "Content-Length", "Accept-Encoding", "Accept-Language"})
      plain = plain || text::EqualFold(name, k);
    if (!plain) return true;
  }
  return false;
}

// Opens the socket of a connection only to an address the guard allows: the
// address judged is the one connected to.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string host = CurrentHost(t.easy);
  std::string why = purpose == CURLSOCKTYPE_IPCXN ? JudgeOutbound(host, &addr->addr, t.refuse_also)
                                                  : "outbound address refused: not an outgoing connection";
  if (why.empty() && !t.header_host.empty() && !text::EqualFold(host, t.header_host))
    why = "outbound redirect refused: the request's headers stay with " + t.header_host;
  if (!why.empty()) {
    if (t.refused.empty()) t.refused = std::move(why);
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

}  // namespace

Request Request::JSON(std::string method, std::string url, const Json& body, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (!body.is_null()) {
    r.body = json::Write(body);
    if (HeaderValue(r.headers, "Content-Type").empty()) r.headers.emplace_back("Content-Type", "application/json");
  }
  if (HeaderValue(r.headers, "Accept").empty()) r.headers.emplace_back("Accept", "application/json");
  return r;
}

Result<Json> Response::JSON() const {
  auto j = json::Parse(body);
  if (!j) return Fail(Wrap("invalid JSON response: ", j.error()));
  return j;
}

struct Client::Impl {
  explicit Impl(ClientOptions o) : opts(std::move(o)) {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (Slot& s : idle) Free(s);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_mu[static_cast<size_t>(data) % kLocks].unlock();
  }

  static void Free(Slot& s) {
    curl_easy_cleanup(s.easy);
    curl_multi_cleanup(s.multi);
  }

  // A handle pair from the idle list (its connections are reused) or new.
  Slot Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    return Slot{curl_multi_init(), curl_easy_init()};
  }

  void Give(Slot s) {
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(s);
        return;
      }
    }
    Free(s);
  }

  Result<Response> Perform(const ctx::Context& c, const Request& req, const LineHandler* on_line,
                           const StreamOptions* stream);

  static constexpr size_t kLocks = 8;
  static constexpr size_t kMaxIdle = 32;

  ClientOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> share_mu;
  std::mutex pool_mu;
  std::vector<Slot> idle;
};

Result<Response> Client::Impl::Perform(const ctx::Context& c, const Request& req, const LineHandler* on_line,
                                       const StreamOptions* stream) {
  const std::string what = req.method + " " + SafeURL(req.url);
  if (c.Done()) return Fail(WrapText(what + ": " + c.Err()->Error(), c.Err()));
  for (const auto& [k, v] : req.headers) {
    if (!ValidHeader(k, v)) return Fail(NewError(what + ": invalid header field " + text::Quote(k)));
  }

  Slot slot = Take();
  if (!slot.multi || !slot.easy) {
    Free(slot);
    return Fail(NewError(what + ": cannot create a transfer"));
  }
  CURL* e = slot.easy;
  curl_easy_reset(e);

  Response res;
  Transfer t;
  t.easy = e;
  t.res = &res;
  t.on_line = on_line;
  t.stream = stream;
  t.follow_redirects = opts.follow_redirects;
  t.guarded = req.guarded;
  t.refuse_also = req.refuse_also.get();
  t.max_body = req.max_body;
  t.refuse_declared = req.refuse_declared_over_max;
  t.stop = c.StopToken();
  if (req.guarded && opts.follow_redirects && CarriesCallerHeaders(req.headers)) t.header_host = HostOf(req.url);
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  if (opts.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // An HTTP client: no file, ftp or other scheme, not even by a redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.guarded) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // a proxy would resolve the name itself
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  // Timeouts: the request's, else the client's, never past the context's deadline.
  auto total = req.timeout.count() > 0 ? req.timeout : opts.timeout;
  bool deadline_bound = false;  // the context's deadline is the tighter limit
  if (auto deadline = c.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - ctx::Context::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (total.count() <= 0 || left < total) {
      total = left;
      deadline_bound = true;
    }
  }
  if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  auto connect = req.connect_timeout.count() > 0 ? req.connect_timeout : opts.connect_timeout;
  if (connect.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));

  // Method and body.
  curl_mime* mime = nullptr;
  const std::string method = text::ToUpper(req.method.empty() ? "GET" : req.method);
  bool has_body = !req.body.empty() || !req.form.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (!req.form.empty()) {
    mime = curl_mime_init(e);
    for (const FormPart& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method != "POST" || !has_body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  // Run on the slot's multi handle so that a cancelled context wakes the
  // wait at once.
  bool canceled = false;
  CURLcode result = CURLE_OK;
  curl_multi_add_handle(slot.multi, e);
  {
    std::stop_callback wake(t.stop, [m = slot.multi] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (!running) break;
      if (t.stop.stop_requested()) {
        canceled = true;
        break;
      }
      if (curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    if (!canceled && result == CURLE_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
    }
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(slot.multi, e);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
  Give(slot);

  if (t.lines && result == CURLE_OK && !t.stopped) DeliverLines(t, true);
  if (t.failed) return Fail(NewError(what + ": line handler failed"));
  if (t.too_long) {
    return Fail(WrapText(what + ": line longer than " + std::to_string(stream->max_line) + " bytes", ErrLineTooLong()));
  }
  if (canceled || result == CURLE_ABORTED_BY_CALLBACK || (result != CURLE_OK && c.Done())) {
    Error why = c.Err() ? c.Err() : ctx::ErrCanceled();
    return Fail(WrapText(what + ": " + why->Error(), why));
  }
  if (result == CURLE_WRITE_ERROR && (t.stopped || t.capped)) result = CURLE_OK;
  res.body_capped = t.capped;
  if (result == CURLE_OPERATION_TIMEDOUT && deadline_bound) {
    return Fail(WrapText(what + ": " + ctx::ErrDeadlineExceeded()->Error(), ctx::ErrDeadlineExceeded()));
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return Fail(WrapText(what + ": " + ErrTimeout()->Error(), ErrTimeout()));
  }
  if (result != CURLE_OK && !t.refused.empty()) {
    return Fail(WrapText(what + ": " + t.refused, ErrOutboundRefused()));
  }
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Fail(NewError(what + ": " + detail));
  }
  res.status = static_cast<int>(code);
  return res;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

Result<Response> Client::Do(const ctx::Context& c, const Request& req) const {
  return impl_->Perform(c, req, nullptr, nullptr);
}

Result<Response> Client::Stream(const ctx::Context& c, const Request& req, const LineHandler& on_line,
                                const StreamOptions& options) const {
  return impl_->Perform(c, req, &on_line, &options);
}

Result<Response> Client::DoJSON(const ctx::Context& c, std::string method, std::string url, const Json& body,
                                Headers headers) const {
  return Do(c, Request::JSON(std::move(method), std::move(url), body, std::move(headers)));
}

}  // namespace vantri::http
