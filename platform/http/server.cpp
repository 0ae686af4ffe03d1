#include "platform/http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/ctx/context.h"
#include "platform/http/context.h"
#include "platform/http/exchange.h"
#include "platform/http/url.h"
#include "platform/http/worker_pool.h"
#include "platform/text/text.h"

namespace vantri::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

const Error& ErrWebSocketClosed() {
  static const Error e = NewError("websocket: connection closed");
  return e;
}

namespace detail {
class Session;
}  // namespace detail
using detail::Session;

namespace {

// Blocks a worker until an operation on the connection's loop reports back.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;

  // Notifies under the lock: the waiter owns this object and destroys it as
  // soon as Wait returns.
  void Done(error_code e) {
    std::lock_guard lock(mu);
    ec = e;
    done = true;
    cv.notify_one();
  }
  error_code Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return ec;
  }
};

}  // namespace

struct Server::Impl {
  Impl(Router& r, ServerOptions o) : router(r), opts(std::move(o)) {}

  void DoAccept();
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  template <class Fn>
  void ForEachSession(Fn&& fn);

  Router& router;
  ServerOptions opts;

  std::mutex mu;  // guards sessions
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  ctx::Context base_ctx;  // parent of every request context; cancelled on a hard stop
  std::atomic<bool> stopping{false};
  bool started = false;
  bool running = false;
  int port = 0;

  std::unique_ptr<detail::WorkerPool> pool;
  // One event loop per I/O thread; a connection stays on the loop that
  // accepted it, so its handlers never run concurrently.
  struct Loop {
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;                  // used by the accepting loop only
  std::optional<tcp::acceptor> acceptor;  // on loops[0]
};

namespace detail {

class Session final : public detail::Exchange, public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, tcp::socket socket)
      : srv_(srv),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        // Bounds what the parser may hold at once (a chunk line, trailers).
        buffer_(std::max<size_t>(srv->opts.max_header_bytes, 64 * 1024) + 16 * 1024) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ip = ep.address().to_string();
    socket_.set_option(tcp::no_delay(true), ec);
  }

  ~Session() override { srv_->Unregister(this); }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadRequest(true); });
  }

  void CloseIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kIdle) self->Close();
    });
  }

  void CloseHard() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->req_ctx_.Cancel();
      self->Close();
    });
  }

  // ---- Exchange

  std::string_view RequestHeader(std::string_view name) const override {
    const auto& fields = parser_->get().base();
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return {};
    auto v = it->value();
    return {v.data(), v.size()};
  }

  Headers RequestHeaders() const override {
    Headers out;
    for (const auto& f : parser_->get().base()) {
      out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return out;
  }

  Status BeginStream() override {
    streaming = true;
    error_code ec = OnLoop([this](auto done) {
      stream_head_.emplace();
      FillHead(*stream_head_);
      stream_head_->chunked(true);
      stream_sr_.emplace(*stream_head_);
      ArmTimer(srv_->opts.write_timeout);
      bhttp::async_write_header(socket_, *stream_sr_,
                                [this, done](error_code e, size_t) {
                                  DisarmTimer();
                                  done(e);
                                });
    });
    return WriteResult(ec);
  }

  Status WriteChunk(std::string_view data) override {
    error_code ec = OnLoop([this, data](auto done) {
      if (closed_) return done(net::error::not_connected);
      ArmTimer(srv_->opts.write_timeout);
      net::async_write(socket_, bhttp::make_chunk(net::buffer(data.data(), data.size())),
                       [this, done](error_code e, size_t) {
                         DisarmTimer();
                         done(e);
                       });
    });
    return WriteResult(ec);
  }

  Result<std::unique_ptr<WebSocket>> Upgrade() override;

  // ---- used by the websocket wrapper (worker side)

  // Runs op(done) on the connection's loop and waits until it calls done(ec).
  template <class Op>
  error_code OnLoop(Op op) {
    Waiter w;
    net::post(socket_.get_executor(), [&w, &op] { op([&w](error_code e) { w.Done(e); }); });
    return w.Wait();
  }

  std::optional<bws::stream<tcp::socket>>& ws() { return ws_; }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  Status WriteResult(error_code ec) {
    if (!ec) return {};
    req_ctx_.Cancel();
    return Fail(NewError("http: writing to the client failed: " + ec.message()));
  }

  // ---- timer: one deadline at a time; expiry closes the connection.

  void ArmTimer(std::chrono::milliseconds d) {
    ++timer_gen_;
    if (d.count() <= 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->Close();
    });
  }

  void DisarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    closed_ = true;
    DisarmTimer();
    error_code ec;
    if (ws_) {
      ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws_->next_layer().close(ec);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
  }

  // ---- reading a request

  void ReadRequest(bool first) {
    if (closed_) return;
    if (srv_->stopping && !first) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    first_ = first;
    if (buffer_.size() > 0) {
      state_ = State::kReading;
      ArmTimer(srv_->opts.read_timeout);
      return ReadHeader();
    }
    state_ = State::kIdle;
    ArmTimer(first ? srv_->opts.read_timeout : srv_->opts.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Close();
      if (self->state_ != State::kIdle) return;
      self->state_ = State::kReading;
      if (!self->first_) self->ArmTimer(self->srv_->opts.read_timeout);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Answers or closes after a failed read; true when the read failed.
  bool ReadFailed(error_code ec) {
    if (!ec) return false;
    if (ec == bhttp::error::header_limit) {
      Refuse(431, "431 request header fields too large");
    } else if (ec == bhttp::error::body_limit) {
      Refuse(413, "413 request body too large");
    } else if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
               ec == net::error::connection_reset) {
      Close();
    } else {
      Refuse(400, "400 bad request");
    }
    return true;
  }

  void OnHeader(error_code ec) {
    if (closed_ || ReadFailed(ec)) return;

    auto& req = parser_->get();
    method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    if (!target.starts_with('/')) {
      // absolute form: "http://host/path?q"
      size_t scheme = target.find("://");
      if (scheme == std::string_view::npos) return Refuse(400, "400 bad request");
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    raw_path_ = std::string(target.substr(0, q));
    raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    auto decoded = PathUnescape(raw_path_);
    if (!decoded) return Refuse(400, "400 bad request");
    path = std::move(*decoded);

    // A transfer coding other than a final "chunked" leaves the body's end
    // unknown; reading on would take body bytes as the next request.
    if (req.count(bhttp::field::transfer_encoding) && !parser_->chunked()) return Refuse(400, "400 bad request");

    match_ = srv_->router.Find(method, path, raw_path_, raw_query);
    size_t limit = match_.route ? match_.route->body_limit : kDefaultBodyLimit;
    if (auto cl = parser_->content_length(); cl && *cl > limit) {
      return Refuse(413, "413 request body too large");
    }
    parser_->body_limit(limit);

    if (parser_->is_done()) return OnBody({});
    if (text::EqualFold(std::string_view(req[bhttp::field::expect].data(), req[bhttp::field::expect].size()),
                        "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code e, size_t) {
                         if (e) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (closed_ || ReadFailed(ec)) return;
    DisarmTimer();
    body = std::move(parser_->get().body());

    if (match_.kind == RouteMatch::Kind::kRedirect) {
      status = match_.redirect_status;
      response_headers.emplace_back("Location", match_.location);
      return SendResponse();
    }

    state_ = State::kHandling;
    req_ctx_ = srv_->base_ctx.WithCancel();
    if (srv_->opts.handler_timeout.count() > 0) req_ctx_ = req_ctx_.WithTimeout(srv_->opts.handler_timeout);
    StartMonitor();
    srv_->pool->Submit([self = shared_from_this()] { self->RunHandlers(); });
  }

  // An answer to a request that is not read to its end: sent, then the
  // connection lingers briefly so that the client sees it before the close.
  void Refuse(int code, std::string_view text) {
    state_ = State::kWriting;
    res_ = {};
    res_.version(11);
    res_.result(static_cast<bhttp::status>(code));
    res_.set(bhttp::field::content_type, std::string(kContentTypeText));
    res_.body() = std::string(text);
    res_.keep_alive(false);
    res_.prepare_payload();
    ArmTimer(srv_->opts.write_timeout);
    bhttp::async_write(socket_, res_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->Close();
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->ArmTimer(std::chrono::milliseconds(500));
      self->Drain();
    });
  }

  // Reads and drops what the client still sends, until it closes or the
  // timer fires.
  void Drain() {
    socket_.async_read_some(net::buffer(drain_buf_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->Close();
      self->Drain();
    });
  }

  // ---- watching for a client that goes away while the handler runs

  void StartMonitor() {
    monitoring_ = true;
    ++monitor_gen_;
    CheckPeer();
  }

  void CheckPeer() {
    char b;
    ssize_t r = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      monitoring_ = false;
      peer_gone_ = true;
      req_ctx_.Cancel();
      return;
    }
    if (r > 0) {  // the next request is already there
      monitoring_ = false;
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen = monitor_gen_](error_code ec) {
      if (gen != self->monitor_gen_ || !self->monitoring_ || self->closed_) return;
      if (ec) {
        self->monitoring_ = false;
        return;
      }
      self->CheckPeer();
    });
  }

  void StopMonitor() {
    if (!monitoring_) return;
    monitoring_ = false;
    ++monitor_gen_;
    error_code ec;
    socket_.cancel(ec);
  }

  // ---- running the handlers (worker thread)

  void RunHandlers() {
    const Router& router = srv_->router;
    {
      Context c(this, &router, match_.route, std::move(match_.params), req_ctx_);
      try {
        router.Serve(c, match_);
      } catch (...) {
        if (!streaming && !upgraded) {
          status = 500;
          response_headers.clear();
          response_headers.emplace_back("Content-Type", std::string(kContentTypeText));
          response_body = "500 internal server error";
        }
        force_close_ = true;
      }
    }
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->FinishHandling(); });
  }

  // Status line and headers of the handler's response; false (and a bare
  // 500) when the headers cannot be sent, e.g. a value over 64 KiB.
  template <class Message>
  bool FillHead(Message& m) {
    m.version(parser_->get().version());
    try {
      m.result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
      for (const auto& [k, v] : response_headers) m.insert(k, v);
    } catch (const std::exception&) {
      m = Message();
      m.version(parser_->get().version());
      m.result(bhttp::status::internal_server_error);
      m.set(bhttp::field::content_type, std::string(kContentTypeText));
      force_close_ = true;
      DecideKeepAlive(m);
      return false;
    }
    DecideKeepAlive(m);
    return true;
  }

  template <class Message>
  void DecideKeepAlive(Message& m) {
    bool keep = parser_->get().keep_alive() && !srv_->stopping && !peer_gone_ && !force_close_;
    if (keep && text::EqualFold(HeaderValue(response_headers, "Connection"), "close")) keep = false;
    keep_alive_ = keep;
    m.keep_alive(keep);
  }

  void FinishHandling() {
    StopMonitor();
    if (closed_) return;
    if (upgraded) return FinishWebSocket();
    if (streaming) {
      state_ = State::kWriting;
      ArmTimer(srv_->opts.write_timeout);
      net::async_write(socket_, bhttp::make_chunk_last(),
                       [self = shared_from_this()](error_code ec, size_t) { self->AfterResponse(ec); });
      return;
    }
    SendResponse();
  }

  void SendResponse() {
    state_ = State::kWriting;
    res_ = {};
    if (!FillHead(res_)) response_body = "500 internal server error";
    int code = res_.result_int();
    if (code < 200 || code == 204 || code == 304) response_body.clear();  // these carry no body
    if (method == "HEAD") {
      res_.content_length(response_body.size());
    } else {
      res_.body() = std::move(response_body);
      res_.prepare_payload();
    }
    ArmTimer(srv_->opts.write_timeout);
    bhttp::async_write(socket_, res_,
                       [self = shared_from_this()](error_code ec, size_t) { self->AfterResponse(ec); });
  }

  void AfterResponse(error_code ec) {
    DisarmTimer();
    if (ec || closed_ || !keep_alive_) return Close();
    status = 200;
    response_headers.clear();
    response_body.clear();
    body.clear();
    streaming = false;
    force_close_ = false;
    stream_sr_.reset();
    stream_head_.reset();
    res_ = {};
    match_ = {};
    req_ctx_ = ctx::Context();
    ReadRequest(false);
  }

  void FinishWebSocket() {
    if (ws_ && ws_->is_open()) {
      ws_->async_close(bws::close_code::normal, [self = shared_from_this()](error_code) { self->Close(); });
      return;
    }
    Close();
  }

  Server::Impl* srv_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  std::optional<bhttp::response<bhttp::empty_body>> stream_head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_sr_;
  std::optional<bws::stream<tcp::socket>> ws_;
  std::array<char, 16384> drain_buf_{};
  RouteMatch match_;
  std::string raw_path_;
  ctx::Context req_ctx_;
  State state_ = State::kIdle;
  std::uint64_t monitor_gen_ = 0;
  bool first_ = true;
  bool keep_alive_ = false;
  bool monitoring_ = false;
  bool peer_gone_ = false;
  bool force_close_ = false;
  bool closed_ = false;
};

}  // namespace detail

namespace {

class ServerWebSocket final : public WebSocket {
 public:
  explicit ServerWebSocket(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  Result<Message> Read() override {
    std::lock_guard lock(read_mu_);
    beast::flat_buffer buf;
    bool text = false;
    error_code ec = s_->OnLoop([&](auto done) {
      if (!s_->ws() || !s_->ws()->is_open()) return done(bws::error::closed);
      s_->ws()->async_read(buf, [&, done](error_code e, size_t) {
        if (!e) text = s_->ws()->got_text();
        done(e);
      });
    });
    if (ec == bws::error::closed) return Fail(ErrWebSocketClosed());
    if (ec) return Fail(NewError("websocket: read failed: " + ec.message()));
    return Message{!text, beast::buffers_to_string(buf.data())};
  }

  Status WriteText(std::string_view data) override { return Write(data, true); }
  Status WriteBinary(std::string_view data) override { return Write(data, false); }

  Status Close(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    error_code ec = s_->OnLoop([&](auto done) {
      if (!s_->ws() || !s_->ws()->is_open()) return done(bws::error::closed);
      bws::close_reason cr(static_cast<bws::close_code>(code), beast::string_view(reason.data(), reason.size()));
      s_->ws()->async_close(cr, [done](error_code e) { done(e); });
    });
    if (ec == bws::error::closed) return Fail(ErrWebSocketClosed());
    if (ec) return Fail(NewError("websocket: close failed: " + ec.message()));
    return {};
  }

 private:
  Status Write(std::string_view data, bool text) {
    std::lock_guard lock(write_mu_);
    error_code ec = s_->OnLoop([&](auto done) {
      if (!s_->ws() || !s_->ws()->is_open()) return done(bws::error::closed);
      s_->ws()->text(text);
      s_->ws()->async_write(net::buffer(data.data(), data.size()), [done](error_code e, size_t) { done(e); });
    });
    if (ec == bws::error::closed) return Fail(ErrWebSocketClosed());
    if (ec) return Fail(NewError("websocket: write failed: " + ec.message()));
    return {};
  }

  std::shared_ptr<Session> s_;
  std::mutex read_mu_;
  std::mutex write_mu_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> detail::Session::Upgrade() {
  error_code ec = OnLoop([this](auto done) {
    StopMonitor();
    if (closed_) return done(net::error::not_connected);
    upgraded = true;
    ws_.emplace(std::move(socket_));
    ws_->set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
    ws_->read_message_max(match_.route ? match_.route->body_limit : kDefaultBodyLimit);
    ws_->async_accept(parser_->get(), [done](error_code e) { done(e); });
  });
  if (ec) {
    req_ctx_.Cancel();
    return Fail(NewError("websocket: handshake failed: " + ec.message()));
  }
  return std::unique_ptr<WebSocket>(new ServerWebSocket(shared_from_this()));
}

// ---- Server::Impl

void Server::Impl::DoAccept() {
  net::io_context& target = loops[next_loop++ % loops.size()]->ioc;
  acceptor->async_accept(target, [this](error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      auto t = std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(50));
      t->async_wait([this, t](error_code) {
        if (acceptor->is_open()) DoAccept();
      });
      return;
    }
    auto s = std::make_shared<Session>(this, std::move(socket));
    Register(s);
    s->Start();
    DoAccept();
  });
}

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

// Notifies under the lock: Stop may return, and the server go, as soon as
// the last session is gone.
void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  cv.notify_all();
}

template <class Fn>
void Server::Impl::ForEachSession(Fn&& fn) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [_, w] : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) fn(*s);
}

// ---- Server

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  if (impl_->running) (void)Stop();
}

Status Server::Start() {
  Impl& s = *impl_;
  if (s.started) return Fail(NewError("http: server already started"));
  if (s.router.Err()) return Fail(s.router.Err());
  s.router.Freeze();

  std::string where = s.opts.host + ":" + std::to_string(s.opts.port);
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  size_t workers = s.opts.workers ? s.opts.workers : std::max<size_t>(16, size_t{4} * hw);
  size_t io = s.opts.io_threads ? s.opts.io_threads : std::min<size_t>(4, hw);
  s.acceptor.reset();
  s.loops.clear();
  for (size_t i = 0; i < io; ++i) s.loops.push_back(std::make_unique<Impl::Loop>());
  s.acceptor.emplace(s.loops[0]->ioc);

  error_code ec;
  tcp::resolver resolver(s.loops[0]->ioc);
  auto results = resolver.resolve(s.opts.host.empty() ? "0.0.0.0" : s.opts.host, std::to_string(s.opts.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail(NewError("http: resolve " + where + ": " + (ec ? ec.message() : "no address")));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  s.acceptor->open(ep.protocol(), ec);
  if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(ep, ec);
  if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.acceptor->close(ignored);
    return Fail(NewError("http: listen on " + where + ": " + ec.message()));
  }
  s.port = s.acceptor->local_endpoint().port();
  s.started = true;
  s.running = true;
  s.base_ctx = ctx::Background().WithCancel();

  s.pool = std::make_unique<detail::WorkerPool>(workers);
  net::post(s.acceptor->get_executor(), [impl = &s] { impl->DoAccept(); });
  for (auto& loop : s.loops) {
    loop->work.emplace(loop->ioc.get_executor());
    loop->thread = std::thread([l = loop.get()] { l->ioc.run(); });
  }
  return {};
}

int Server::Port() const { return impl_->port; }

Status Server::Stop() {
  Impl& s = *impl_;
  if (!s.running) return {};
  s.running = false;
  s.stopping = true;

  {
    Waiter w;
    net::post(s.acceptor->get_executor(), [&] {
      error_code ec;
      s.acceptor->close(ec);
      w.Done(ec);
    });
    w.Wait();
  }
  s.ForEachSession([](Session& x) { x.CloseIfIdle(); });

  Status result;
  auto all_closed = [&] { return s.sessions.empty(); };
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_for(lock, s.opts.shutdown_timeout, all_closed)) {
      size_t left = s.sessions.size();
      lock.unlock();
      result = Fail(NewError("http: shutdown timed out; closed " + std::to_string(left) + " connection(s)"));
      s.base_ctx.Cancel();
      s.ForEachSession([](Session& x) { x.CloseHard(); });
      lock.lock();
      // Handlers see their contexts cancelled and writes failing; give them
      // the same time again to return.
      s.cv.wait_for(lock, s.opts.shutdown_timeout, all_closed);
    }
  }
  s.pool->Stop();
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : s.loops) loop->thread.join();
  return result;
}

}  // namespace vantri::http
