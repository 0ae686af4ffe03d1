/*
 * Implements what a route handler sees of one HTTP exchange: it reads the request, runs the
 * handler chain and prepares the answer. Context owns little itself; body, headers, status and the
 * streaming and upgraded flags live in the shared Exchange, so each handler of the chain sees what
 * earlier ones set. A whole answer is stored there as a body or an open file, while Write and
 * SSEvent send chunks at once. After streaming or an upgrade has begun, the whole-answer methods
 * do nothing, so headers and status must be set before the first chunk.
 */
#include "platform/http/context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>

#include "platform/http/exchange.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace vantri::http {

namespace detail {

// A negative descriptor means no file is held, so a second call closes nothing; 0 is a valid
// descriptor and is closed.
void OpenFile::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

namespace {
// Header room kept between answers, by field and in all.
constexpr size_t kKeptHeaderBytes = 256;
// Both limits bound what an idle connection holds on to: at most 16 pairs, each text with a
// capacity of at most 256 bytes.
constexpr size_t kKeptHeaders = 16;

void BlankLineBreaks(std::string& s) {
  // Most texts have no line break, so two quick scans come before any rewriting.
  if (std::memchr(s.data(), '\r', s.size()) == nullptr && std::memchr(s.data(), '\n', s.size()) == nullptr) return;
  std::replace_if(s.begin(), s.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
}
}  // namespace

// Header text set through Context passes here, and a line break in it would start a new header
// line on the wire. Each CR and LF becomes one space, so "a\r\nb" turns into "a  b" with its
// length kept. Blanking comes after the copy because the value is only a view that the caller may
// still use.
void Exchange::SetHeaderText(std::string& field, std::string_view value) {
  field.assign(value.data(), value.size());
  BlankLineBreaks(field);
}

void Exchange::AddResponseHeader(std::string_view name, std::string_view value) {
  // Filled before it joins the list: the texts may lie in one of its fields.
  std::pair<std::string, std::string> h;
  // A spare pair still holds its old text; assigning over it reuses the allocated room.
  if (!spare_headers_.empty()) {
    h = std::move(spare_headers_.back());
    spare_headers_.pop_back();
  }
  SetHeaderText(h.first, name);
  SetHeaderText(h.second, value);
  response_headers.push_back(std::move(h));
}

// Moves small pairs to the spare list before the clear. An oversized pair is skipped and freed by
// the clear, so one huge header does not pin its memory; a full spare list ends the loop, since
// nothing more could be kept.
void Exchange::ResetResponseHeaders() {
  for (auto& h : response_headers) {
    if (spare_headers_.size() >= kKeptHeaders) break;
    if (h.first.capacity() > kKeptHeaderBytes || h.second.capacity() > kKeptHeaderBytes) continue;
    spare_headers_.push_back(std::move(h));
  }
  response_headers.clear();
}

// The original error goes along as the cause of the new one, so its detail is not lost in the
// conversion.
Error BindError(const Error& err) {
  if (ierr::AsQuendel(err)) return err;
  return ierr::NewInvalidRequestError(ErrorText(err), {err});
}

std::string JsonExceptionText(const std::exception& e) { return StripJsonTag(e.what()); }

// "[json.exception.parse_error.101] parse error" becomes "parse error". Text without the tag, or
// with a tag that never closes, comes back unchanged.
std::string StripJsonTag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace detail

namespace {

// Calls fn(key, value) for each decoded pair; stops when fn returns false.
template <class Fn>
void ForEachQuery(std::string_view query, Fn&& fn) {
  // For "a=1&&b" fn gets ("a", "1") and ("b", ""): the empty piece is skipped and a key without
  // "=" has an empty value. Only the first "=" splits, so "a=b=c" gives the value "b=c".
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // The key is decoded here but the value is passed raw, so callers pay for decoding only the
    // values they want.
    if (!fn(QueryUnescape(k), v)) return;
  }
}

using IPBytes = std::array<unsigned char, 16>;

// The address as 16 bytes, IPv4 as IPv4-mapped IPv6, so that one address in
// any of its spellings compares equal.
std::optional<IPBytes> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  const std::string z(s);
  IPBytes out{};
  if (inet_pton(AF_INET6, z.c_str(), out.data()) == 1) return out;
  out[10] = out[11] = 0xff;
  if (inet_pton(AF_INET, z.c_str(), out.data() + 12) == 1) return out;
  return std::nullopt;
}

bool IsIP(std::string_view s) { return ParseIP(s).has_value(); }

bool Trusted(const IPBytes& ip, const std::vector<IPBytes>& trusted) {
  return std::find(trusted.begin(), trusted.end(), ip) != trusted.end();
}

std::vector<IPBytes> ParseTrusted(const std::vector<std::string>& trusted_proxies) {
  std::vector<IPBytes> trusted;
  for (const auto& t : trusted_proxies)
    if (auto ip = ParseIP(text::TrimSpace(t))) trusted.push_back(*ip);
  return trusted;
}

const std::vector<std::string>& LoopbackProxies() {
  static const std::vector<std::string> loopback{"127.0.0.1", "::1"};
  return loopback;
}

}  // namespace

std::string ClientAddress(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                          const std::vector<std::string>& trusted_proxies) {
  const std::vector<IPBytes> trusted = ParseTrusted(trusted_proxies);
  const auto peer_ip = ParseIP(peer);
  // The peer is checked before any header is read, since a direct client can write whatever it
  // likes into them.
  if (!peer_ip || !Trusted(*peer_ip, trusted)) return std::string(peer);
  if (!forwarded_for.empty()) {
    const std::vector<std::string> hops = text::Split(forwarded_for, ",");
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      const std::string_view hop = text::TrimSpace(*it);
      const auto ip = ParseIP(hop);
      // Leaving the loop drops the hops already passed; the result then comes from X-Real-IP or
      // the peer.
      if (!ip) break;
      if (!Trusted(*ip, trusted) || std::next(it) == hops.rend()) return std::string(hop);
    }
  }
  if (const std::string_view real = text::TrimSpace(real_ip); IsIP(real)) return std::string(real);
  return std::string(peer);
}

const ierr::QErr& ErrBodyTooLarge() {
  static const ierr::QErr e =
      std::make_shared<const ierr::QuendelError>("request body too large", "INVALID_REQUEST", 413);
  return e;
}

// ctx_ is copied before request_ctx_ takes the argument by move, which follows the order the
// members are declared in. Handlers may replace ctx_, while request_ctx_ stays as given, so
// ClientGone still reports on the request itself. The params are views, so the text they point to
// must outlive the context.
Context::Context(detail::Exchange* exchange, const Router* router, const Route* route,
                 std::vector<std::string_view> params, ctx::Context request_ctx)
    : ex_(exchange),
      router_(router),
      route_(route),
      params_(std::move(params)),
      ctx_(request_ctx),
      request_ctx_(std::move(request_ctx)) {}

const std::string& Context::Method() const { return ex_->method; }
const std::string& Context::Path() const { return ex_->path; }
const std::string& Context::RawQuery() const { return ex_->raw_query; }

std::string Context::Param(std::string_view name) const {
  const auto& names = route_->param_names;
  // Names and values are paired by position, and the shorter list ends the search.
  for (size_t i = 0; i < names.size() && i < params_.size(); ++i) {
    if (names[i] == name) return std::string(params_[i]);
  }
  return {};
}

std::string Context::Query(std::string_view key) const {
  std::string out;
  ForEachQuery(ex_->raw_query, [&](const std::string& k, std::string_view v) {
    if (k != key) return true;
    out = QueryUnescape(v);
    return false;
  });
  return out;
}

std::vector<std::string> Context::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  ForEachQuery(ex_->raw_query, [&](const std::string& k, std::string_view v) {
    if (k == key) out.push_back(QueryUnescape(v));
    return true;
  });
  return out;
}

bool Context::HasQuery(std::string_view key) const {
  bool found = false;
  ForEachQuery(ex_->raw_query, [&](const std::string& k, std::string_view) {
    // Returning the negation ends the walk at the first match, so found cannot be overwritten by a
    // later key.
    found = k == key;
    return !found;
  });
  return found;
}

std::string Context::Header(std::string_view name) const { return std::string(ex_->RequestHeader(name)); }
Headers Context::RequestHeaders() const { return ex_->RequestHeaders(); }
const std::string& Context::Body() const { return ex_->body; }
const std::string& Context::RemoteIP() const { return ex_->remote_ip; }

// Without a router the loopback addresses stand in as the proxy list.
std::string Context::ClientIP() const {
  return ClientAddress(ex_->remote_ip, ex_->RequestHeader("X-Forwarded-For"), ex_->RequestHeader("X-Real-IP"),
                       router_ ? router_->TrustedProxies() : LoopbackProxies());
}

bool Context::FromTrustedProxy() const {
  const auto peer = ParseIP(ex_->remote_ip);
  return peer && Trusted(*peer, ParseTrusted(router_ ? router_->TrustedProxies() : LoopbackProxies()));
}

Result<Json> Context::BodyJson() const {
  // A body of exactly the limit passes; the check comes before parsing, so an oversized body costs
  // no parse.
  if (ex_->body.size() > route_->body_limit) return vantri::Fail(ErrBodyTooLarge());
  auto j = json::Parse(ex_->body);
  if (!j) {
    std::string why = ex_->body.empty() ? std::string("empty body") : detail::StripJsonTag(ErrorText(j.error()));
    return vantri::Fail(ierr::NewInvalidRequestError("invalid JSON body: " + why, {j.error()}));
  }
  return j;
}

Result<Form> Context::ParseMultipartForm() const {
  if (ex_->body.size() > route_->body_limit) return vantri::Fail(ErrBodyTooLarge());
  auto form = http::ParseMultipartForm(ex_->RequestHeader("Content-Type"), ex_->body);
  if (!form) return vantri::Fail(ierr::NewInvalidRequestError(ErrorText(form.error()), {form.error()}));
  return form;
}

// WithValue yields a new context that replaces ctx_.
void Context::Set(std::string key, std::any value) { ctx_ = ctx_.WithValue(std::move(key), std::move(value)); }

void Context::Next() {
  // index_ starts one before the chain (SIZE_MAX); a handler that returns
  // without calling Next lets the loop go on with the next one.
  ++index_;
  // The index is shared by nested calls, so no handler runs twice. In a chain of three where the
  // first calls Next, the inner loop runs handlers 1 and 2 and leaves the index at 3; back in the
  // outer loop it becomes 4 and the loop ends.
  for (; index_ < route_->chain.size() && !aborted_; ++index_) {
    route_->chain[index_](*this);
    if (aborted_) break;
  }
}

void Context::AbortWithStatus(int status) {
  SetStatus(status);
  Abort();
}

void Context::AbortWithJSON(int status, const Json& body) {
  JSON(status, body);
  Abort();
}

void Context::SetStatus(int status) { ex_->status = status; }
int Context::ResponseStatus() const { return ex_->status; }

// Overwrites the first field whose name matches and appends only when there is none; AddHeader
// appends without looking, for names that may repeat.
void Context::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : ex_->response_headers) {
    if (HeaderNameEquals(k, name)) {
      detail::Exchange::SetHeaderText(v, value);
      return;
    }
  }
  ex_->AddResponseHeader(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) { ex_->AddResponseHeader(name, value); }

std::string Context::ResponseHeader(std::string_view name) const {
  return std::string(HeaderValue(ex_->response_headers, name));
}

const std::string& Context::ResponseBody() const { return ex_->response_body; }

// A status or a redirect alone leaves this false, as does an empty body.
bool Context::Written() const {
  return ex_->streaming || ex_->upgraded || !ex_->response_body.empty() || ex_->response_file;
}

// Written straight into the answer's body, in the room the connection kept.
void Context::JSON(int status, const Json& body) {
  if (ex_->streaming || ex_->upgraded) return;
  ex_->response_body.clear();
  json::WriteTo(ex_->response_body, body);
  SetAnswer(status, kContentTypeJSON);
}

void Context::String(int status, std::string_view text) {
  if (ex_->streaming || ex_->upgraded) return;
  ex_->response_body.assign(text.data(), text.size());  // text may lie in the body itself
  SetAnswer(status, kContentTypeText);
}

void Context::Data(int status, std::string_view content_type, std::string bytes) {
  if (ex_->streaming || ex_->upgraded) return;
  ex_->response_body = std::move(bytes);
  SetAnswer(status, content_type);
}

// Dropping the file lets a later body replace an earlier File answer.
void Context::SetAnswer(int status, std::string_view content_type) {
  ex_->status = status;
  SetHeader("Content-Type", content_type);
  ex_->response_file.Reset();
}

void Context::File(const std::string& path) {
  // A request path with a ".." segment may have climbed out of the folder
  // the handler joined it to; a NUL would cut the name the system opens.
  std::string_view req_path = ex_->path;
  for (size_t pos = 0; pos != std::string_view::npos;) {
    size_t end = req_path.find('/', pos);
    // Only a whole segment counts: "/a/../b" is refused, "/a..b" passes.
    if (req_path.substr(pos, end == std::string_view::npos ? end : end - pos) == "..") {
      return String(400, "400 bad request");
    }
    pos = end == std::string_view::npos ? end : end + 1;
  }
  if (path.find('\0') != std::string::npos) return String(404, "404 page not found");
  // The file is sent from the descriptor as the client reads it, never
  // copied whole into memory.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return String(404, "404 page not found");
  detail::OpenFile file(fd, 0);
  struct stat st {};
  // The check runs on the open descriptor, not the path, so it judges the very file that will be
  // sent. Directories and devices get 404 too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return String(404, "404 page not found");
  if (ex_->streaming || ex_->upgraded) return;
  Data(200, ContentTypeByExtension(path), std::string());
  // Must follow Data, whose SetAnswer resets response_file and would close the file just stored.
  // Release hands the descriptor over, so that only one owner closes it.
  ex_->response_file = detail::OpenFile(file.Release(), static_cast<unsigned long long>(st.st_size));
}

void Context::Redirect(int status, std::string_view location) {
  if (ex_->streaming || ex_->upgraded) return;
  ex_->status = status;
  SetHeader("Location", location);
}

void Context::Ok(Json data) { router_->GetEnvelope().ok(*this, std::move(data)); }
void Context::Fail(const Error& err) { router_->GetEnvelope().fail(*this, err); }

Status Context::Write(std::string_view chunk) {
  if (ex_->upgraded) return vantri::Fail(NewError("http: connection was upgraded"));
  // The first call discards a body set earlier, then starts the stream; later calls go straight to
  // the chunk.
  if (!ex_->streaming) {
    ex_->response_body.clear();
    VT_CHECK(ex_->BeginStream());
  }
  // An empty chunk may start the stream but is not sent on, because a zero-length chunk marks the
  // end of a chunked body.
  if (chunk.empty()) return {};
  return ex_->WriteChunk(chunk);
}

void Context::AbortStream() {
  if (ex_->streaming) ex_->stream_failed = true;
}

Status Context::SSEvent(std::string_view event, std::string_view data) {
  // Once streaming, the headers are already out, so they are filled in only before the first
  // event.
  if (!ex_->streaming) {
    if (HeaderValue(ex_->response_headers, "Content-Type").empty()) {
      SetHeader("Content-Type", "text/event-stream");
      SetHeader("Cache-Control", "no-cache");
      SetHeader("Connection", "keep-alive");
    }
  }
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // CR, LF and CRLF all end a line for the reader, so each starts a new
  // "data:" line; otherwise a CR in the data could forge fields.
  size_t start = 0;
  // Event "m" with data "a\r\nb" gives "event: m\ndata: a\ndata: b\n\n". Empty data still yields
  // one empty "data: " line.
  while (true) {
    size_t nl = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    // Skips the LF of a CRLF pair, which would otherwise add an empty line to the data.
    if (data[nl] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  return Write(out);
}

void Context::Upgrade(const WebSocketHandler& handler) {
  if (!text::EqualFold(ex_->RequestHeader("Upgrade"), "websocket")) {
    return String(400, "websocket upgrade required");
  }
  auto ws = ex_->Upgrade();
  if (!ws) return;  // the handshake failed; the connection is closed
  handler(*this, **ws);
}

void Context::UpgradeLive(const LiveSocketHandler& handler, const LiveSocketOptions& options) {
  if (!text::EqualFold(ex_->RequestHeader("Upgrade"), "websocket")) {
    return String(400, "websocket upgrade required");
  }
  auto conn = ex_->UpgradeLive(options);
  if (!conn) return;  // the handshake failed; the connection is closed
  // The handler returns its events here rather than holding the conversation itself; the exchange
  // takes them over.
  ex_->SetLiveEvents(handler(*this, *conn));
}

}  // namespace vantri::http
