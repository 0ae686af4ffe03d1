#include "platform/http/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <deque>
#include <functional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/ctx/context.h"
#include "platform/http/context.h"
#include "platform/http/exchange.h"
#include "platform/http/url.h"
#include "platform/http/worker_pool.h"
#include "platform/log/log.h"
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
class LiveConn;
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

// A request body read into a string that grows as the bytes arrive; each
// growth is taken from the server's body-memory cap first, so that a body
// counts with what it holds, never with the length it announces.
struct HeldBody {
  struct value_type {
    std::string data;
    // Takes room for `capacity` bytes in all; false when the cap is reached.
    std::function<bool(size_t capacity)> grow;
    size_t max = SIZE_MAX;  // the route's limit; lowered to an announced length
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length && *length < body_.max) body_.max = static_cast<size_t>(*length);
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t n = net::buffer_size(buffers);
      size_t need = body_.data.size() + n;
      if (need > body_.data.capacity()) {
        size_t next = std::clamp(body_.data.capacity() * 2, need, std::max(need, body_.max));
        if (body_.grow && !body_.grow(next)) {
          if (!body_.grow(need)) {
            ec = net::error::no_buffer_space;
            return 0;
          }
          next = need;
        }
        // A new string of just that capacity (reserve may take more).
        std::string grown;
        grown.reserve(next);
        grown.append(body_.data);
        body_.data.swap(grown);
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The memory of a request's header fields: taken from a block the
// connection keeps and given back all at once before its next request is
// read; what does not fit comes from the heap.
class HeaderArena {
 public:
  void* Allocate(size_t n, size_t align) {
    const size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at <= block_.size() && n <= block_.size() - at) {
      used_ = at + n;
      return block_.data() + at;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) noexcept {
    const auto* b = static_cast<const std::byte*>(p);
    if (std::less_equal<>()(block_.data(), b) && std::less<>()(b, block_.data() + block_.size())) return;
    ::operator delete(p);
  }
  // Only once nothing taken from the block is in use.
  void Reset() { used_ = 0; }

 private:
  alignas(std::max_align_t) std::array<std::byte, 2048> block_;
  size_t used_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  explicit ArenaAllocator(HeaderArena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena(o.arena) {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) noexcept { arena->Deallocate(p); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept {
    return arena == o.arena;
  }
  HeaderArena* arena;
};

// The request parser with the bound of one header field: a name or value
// longer than the field store holds is the parser's header_limit error (the
// store itself would throw), in the head and in a chunked body's trailer.
// The head and a trailer each hold at most field_limit fields, and the
// fields of a trailer ("name: value" lines and the blank line that ends
// them) are bounded together by trailer_limit. A trailer's fields are
// dropped once counted: they never join the head's.
class RequestParser final : public bhttp::request_parser<HeldBody, ArenaAllocator<char>> {
 public:
  using bhttp::parser<true, HeldBody, ArenaAllocator<char>>::parser;

  size_t trailer_limit = SIZE_MAX;
  size_t field_limit = SIZE_MAX;

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxHeaderFieldBytes || value.size() > kMaxHeaderFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (is_header_done()) {
      trailer_bytes_ += name_string.size() + value.size() + 4;
      ec = ++trailer_fields_ > field_limit || trailer_bytes_ + 2 > trailer_limit ? bhttp::error::header_limit
                                                                                 : error_code{};
      return;
    }
    if (++fields_ > field_limit) {
      ec = bhttp::error::header_limit;
      return;
    }
    ec = {};
    get().insert(name, name_string, value);
  }

  size_t fields_ = 0;
  size_t trailer_fields_ = 0;
  size_t trailer_bytes_ = 0;
};

// Whether the bytes the parser has not taken begin the last chunk, whose
// trailer follows.
bool AtLastChunk(std::string_view b) {
  if (b.starts_with("\r\n")) b.remove_prefix(2);
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == '0') ++zeros;
  return zeros > 0 && zeros < b.size() && !std::isxdigit(static_cast<unsigned char>(b[zeros]));
}

// What an exception caught on a connection's path says, for the log.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A handler that keeps its I/O thread this long hands the I/O to another
// thread; the watchdog looks this often while handlers run.
constexpr int64_t kTakeOverNs = 2'000'000;
// What counts as a small request against the body-memory cap.
constexpr size_t kSmallBody = 64 * 1024;
// Read-buffer bytes every connection holds without counting them; what the
// header of a request needs beyond counts against the body-memory cap.
constexpr size_t kFreeHeaderBytes = 16 * 1024;
constexpr auto kWatchTick = std::chrono::milliseconds(1);
constexpr int kWatchIdleTicks = 100;  // ticks without a handler before the watchdog sleeps
// Answer-body room a connection keeps for its next answer.
constexpr size_t kKeptBodyBytes = 4 * 1024;
// Beyond these the answer head goes through the general serializer.
constexpr size_t kPlainHeaderBytes = 8 * 1024;
constexpr size_t kPlainHeaders = 64;

// A header value without leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

struct Server::Impl {
  Impl(Router& r, ServerOptions o) : router(r), opts(std::move(o)) {}

  // One event loop; one thread runs it at a time. A connection stays on the
  // loop that accepted it, so its completions never run concurrently.
  struct Loop {
    std::mutex sessions_mu;  // guards sessions
    std::vector<Session*> sessions;
    std::mutex mu;  // guards the hand-over: gen changes and busy
    // Changes when another thread takes the loop over; the thread that ran
    // it until then leaves once its handler returns.
    std::atomic<uint64_t> gen{0};
    // When the handler running on the loop's thread began (NowNs), 0: none.
    std::atomic<int64_t> busy_since{0};
    std::shared_ptr<Session> busy;  // that handler's connection
    uint64_t busy_seq = 0;
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::optional<net::steady_timer> sweep;  // closes connections past their deadline
  };

  void DoAccept();
  // Closes the oldest connection not vouched for (ServerOptions::vouch);
  // false when there is none.
  bool EvictUnvouched();
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  template <class Fn>
  void ForEachSession(Fn&& fn);

  // Body bytes: false when taking `n` would pass max_body_memory. A request
  // that holds no more than kSmallBody in all (a sign-in, a question) may use
  // the whole cap; larger ones leave the last eighth of it to those.
  bool ReserveBody(size_t n, size_t held_after);
  void ReleaseBody(size_t n) { body_bytes.fetch_sub(n, std::memory_order_relaxed); }

  // ---- running handlers on the loops
  void EnterInline(Loop& l, const std::shared_ptr<Session>& s, uint64_t seq);
  // False when the loop was taken over while the handler ran.
  bool LeaveInline(Loop& l, uint64_t gen);
  // Gives the loop to another thread while the calling thread stays in its
  // handler; `forced` passes the cap on handlers (the handler must wait for
  // its loop, so it cannot keep it).
  bool HandOver(Loop& l, bool forced, int64_t only_since, const Session* only_session = nullptr);
  void LoopThread(Loop* l, uint64_t gen);
  void Watch();
  void Sweep(Loop& l);
  void HandlerDone();

  Router& router;
  ServerOptions opts;

  std::mutex mu;  // guards sessions
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  size_t max_connections = 0;
  size_t max_body_memory = 0;
  std::atomic<size_t> body_bytes{0};

  ctx::Context base_ctx;  // parent of every request context; cancelled on a hard stop
  std::atomic<bool> stopping{false};
  bool started = false;
  bool running = false;
  int port = 0;
  std::chrono::milliseconds sweep_tick{250};

  std::unique_ptr<detail::WorkerPool> blocking_pool;
  std::atomic<size_t> handlers_running{0};  // inline, handed over or on the blocking pool

  std::mutex threads_mu;  // guards the fields below
  std::condition_variable threads_cv;
  std::vector<std::thread> threads;  // every thread that ran a loop
  std::deque<std::pair<Loop*, uint64_t>> handovers;  // loops waiting for a thread
  size_t spare = 0;       // threads waiting for a hand-over
  size_t handed_off = 0;  // threads that left their loop and are still in a handler
  size_t max_handed_off = 0;
  bool threads_stopping = false;

  std::mutex watch_mu;
  std::condition_variable watch_cv;
  std::atomic<bool> watch_idle{false};
  bool watch_stop = false;
  std::thread watcher;

  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;                  // used by the accepting loop only
  uint64_t accepted = 0;                 // connections so far; the accepting loop only
  std::optional<tcp::acceptor> acceptor;  // on loops[0]
};

namespace detail {

class Session final : public detail::Exchange, public std::enable_shared_from_this<Session> {
  // A completion handler of this connection: an exception in it ends this
  // connection only, logged once, never the loop's thread. `f` holds the
  // session (each handler captures it), so the guard takes no share of its
  // own.
  template <class F>
  auto Guard(F f) {
    return [this, f = std::move(f)](auto&&... args) mutable {
      try {
        f(std::forward<decltype(args)>(args)...);
      } catch (...) {
        Failed(std::current_exception());
      }
    };
  }

 public:
  Session(Server::Impl* srv, Server::Impl::Loop* loop, tcp::socket socket)
      : srv_(srv),
        loop_(loop),
        seq_(srv->accepted++),
        socket_(std::move(socket)),
        socket_executor_(socket_.get_executor()),
        // Bounds what the parser may hold at once (a chunk line, trailers).
        buffer_(std::max<size_t>(srv->opts.max_header_bytes, 64 * 1024) + 16 * 1024),
        conn_ctx_(srv->base_ctx.WithCancel()),
        req_ctx_(conn_ctx_) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ip = ep.address().to_string();
    socket_.set_option(tcp::no_delay(true), ec);
    std::lock_guard lock(loop_->sessions_mu);
    loop_index_ = loop_->sessions.size();
    loop_->sessions.push_back(this);
  }

  ~Session() override {
    {
      std::lock_guard lock(loop_->sessions_mu);
      auto& v = loop_->sessions;
      v[loop_index_] = v.back();
      v[loop_index_]->loop_index_ = loop_index_;
      v.pop_back();
    }
    ReleaseBody();
    ReleaseHeader();
    srv_->Unregister(this);
  }

  // The sweep of the loop: true when the deadline has passed.
  bool Expired(int64_t now) const {
    int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && now >= d;
  }
  void CloseExpired(int64_t now) {
    if (Expired(now)) Close();
  }

  // After the loop was taken over from this connection's handler: notice a
  // client that goes away while the handler goes on.
  void WatchPeerWhileHandling(uint64_t seq) {
    if (state_ == State::kHandling && seq == handling_seq_ && !closed_ && !upgraded_on_loop_) StartMonitor();
  }

  void Start() {
    net::dispatch(socket_.get_executor(), Guard([self = shared_from_this()] { self->ReadRequest(true); }));
  }

  void CloseIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kIdle) self->Close();
      if (self->live_) self->LiveClose(bws::close_code::going_away, {});
    });
  }

  // For the accepting thread, under the server's lock.
  uint64_t Seq() const { return seq_; }
  bool Evictable() const { return !vouched_.load() && !evicted_.load(); }
  // Closes the connection for a newcomer; false when it went already.
  bool Evict() {
    if (evicted_.exchange(true)) return false;
    CloseHard();
    return true;
  }

  void CloseHard() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->conn_ctx_.Cancel();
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
  Result<std::shared_ptr<WebSocketConn>> UpgradeLive(const LiveSocketOptions& options) override;
  // From the handler's thread; runs on the loop before the handlers' finish.
  void SetLiveEvents(WebSocketEvents events) override {
    net::post(socket_executor_, [self = shared_from_this(), events = std::move(events)]() mutable {
      self->live_events_ = std::move(events);
      self->live_ = true;
      if (self->closed_) self->LiveEnd();
    });
  }

  // ---- live websockets, on the loop
  void LiveSend(std::string data, bool text);
  void LiveClose(bws::close_code code, std::string reason);
  void LiveAbort() {
    if (!live_ended_) Close();
  }
  // Around a blocking websocket write: the client must take it in time.
  void WriteDeadline(bool on) { on ? ArmTimer(srv_->opts.write_timeout) : DisarmTimer(); }

  // ---- used by the websocket wrapper (worker side)

  // Runs op(done) on the connection's loop and waits until it calls done(ec).
  template <class Op>
  error_code OnLoop(Op op) {
    if (inline_) {
      // The handler runs on the loop's own thread: let another thread run
      // the loop, or the operation would wait for itself.
      inline_ = false;
      srv_->HandOver(*loop_, true, 0, this);
    }
    Waiter w;
    // Once only: an operation that throws after it has reported must not
    // report again to a waiter that is gone.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    net::post(socket_.get_executor(), [this, &w, &op, reported] {
      auto done = [&w, reported](error_code e) {
        if (!reported->exchange(true)) w.Done(e);
      };
      try {
        op(done);
      } catch (...) {
        Failed(std::current_exception());
        done(net::error::fault);
      }
    });
    return w.Wait();
  }

  std::optional<bws::stream<tcp::socket>>& ws() { return ws_; }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  Status WriteResult(error_code ec) {
    if (!ec) return {};
    conn_ctx_.Cancel();
    return Fail(NewError("http: writing to the client failed: " + ec.message()));
  }

  // ---- one deadline at a time; the loop's sweep closes the connection
  // once it has passed.

  void ArmTimer(std::chrono::milliseconds d) {
    deadline_.store(d.count() <= 0 ? 0 : NowNs() + std::chrono::nanoseconds(d).count(), std::memory_order_relaxed);
  }

  void DisarmTimer() { deadline_.store(0, std::memory_order_relaxed); }

  void ReleaseBody() {
    if (body_reserved_ == 0) return;
    srv_->ReleaseBody(body_reserved_);
    body_reserved_ = 0;
  }
  void ReleaseHeader() {
    if (header_reserved_ == 0) return;
    srv_->ReleaseBody(header_reserved_);
    header_reserved_ = 0;
  }
  // Brings the count of the read buffer in line with its capacity; false
  // when its growth would pass the cap.
  bool CountHeader() {
    const size_t cap = buffer_.capacity();
    const size_t held = cap > kFreeHeaderBytes ? cap - kFreeHeaderBytes : 0;
    if (held < header_reserved_) {
      srv_->ReleaseBody(header_reserved_ - held);
    } else if (held > header_reserved_ && !srv_->ReserveBody(held - header_reserved_, held + body_reserved_)) {
      return false;
    }
    header_reserved_ = held;
    return true;
  }

  void LogFailure(const std::exception_ptr& e) {
    if (failure_logged_) return;
    failure_logged_ = true;
    log::Error("http: a connection failed and is closed", {{"error", ExceptionText(e)}, {"client", remote_ip}});
  }

  void Failed(const std::exception_ptr& e) {
    LogFailure(e);
    conn_ctx_.Cancel();
    Close();
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    closed_ = true;
    DisarmTimer();
    ReleaseBody();
    ReleaseHeader();
    error_code ec;
    if (ws_) {
      ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws_->next_layer().close(ec);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    if (live_ && !live_ended_) LiveEnd();
  }

  // ---- reading a request

  void ReadRequest(bool first) {
    if (closed_) return;
    if (srv_->stopping && !first) return Close();
    // A large header of the last request gives its room back.
    if (buffer_.capacity() > kSmallBody && buffer_.size() < kFreeHeaderBytes) {
      buffer_.shrink_to_fit();
      CountHeader();
    }
    parser_.reset();
    header_arena_.Reset();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(ArenaAllocator<char>(&header_arena_)));
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->trailer_limit = srv_->opts.max_header_bytes;
    parser_->field_limit = srv_->opts.max_header_fields;
    parser_->body_limit(boost::none);
    head_bytes_ = 0;
    first_ = first;
    if (buffer_.size() > 0) {
      state_ = State::kReading;
      ArmTimer(srv_->opts.read_timeout);
      return ReadHeader();
    }
    state_ = State::kIdle;
    ArmTimer(first ? srv_->opts.read_timeout : srv_->opts.idle_timeout);
    // An idle connection holds no buffer: its first bytes land in the
    // session's own array. A read is tried at once and stays armed without
    // a change of the poll set, where a wait would change it every time.
    socket_.async_read_some(net::buffer(drain_buf_), Guard([self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Close();
      if (self->state_ != State::kIdle) return;
      self->state_ = State::kReading;
      if (!self->first_) self->ArmTimer(self->srv_->opts.read_timeout);
      self->buffer_.commit(net::buffer_copy(self->buffer_.prepare(n), net::buffer(self->drain_buf_.data(), n)));
      if (!self->CountHeader()) return self->OnHeader(net::error::no_buffer_space);
      self->ReadHeader();
    }));
  }

  // The header is read piece by piece so that the buffer's growth is counted
  // against the cap as it happens.
  void ReadHeader() {
    if (buffer_.size() > 0) {
      error_code ec;
      const size_t used = Put(ec);
      buffer_.consume(used);
      // The parser's own limit counts only what it has not taken yet.
      head_bytes_ += used;
      const size_t head = head_bytes_ + (ec ? buffer_.size() : 0);
      if ((!ec || ec == bhttp::error::need_more) && head > srv_->opts.max_header_bytes) ec = bhttp::error::header_limit;
      if (ec != bhttp::error::need_more) return OnHeader(ec);
    }
    if (buffer_.size() >= buffer_.max_size()) return OnHeader(bhttp::error::header_limit);
    auto space = buffer_.prepare(beast::read_size(buffer_, 64 * 1024));
    socket_.async_read_some(space, Guard([self = shared_from_this()](error_code ec, size_t n) {
      if (self->closed_) return;
      self->buffer_.commit(n);
      if (!ec && !self->CountHeader()) ec = net::error::no_buffer_space;
      if (ec == net::error::eof) ec = self->buffer_.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
      if (ec) return self->OnHeader(ec);
      self->ReadHeader();
    }));
  }

  // The parser over what the buffer holds. Whatever the parser throws is a
  // request it cannot take: a field past what it stores is one too large,
  // anything else a malformed request.
  size_t Put(error_code& ec) {
    try {
      return parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    } catch (...) {
      LogFailure(std::current_exception());
      ec = bhttp::error::bad_value;
    }
    return 0;
  }

  // Answers or closes after a failed read; true when the read failed.
  bool ReadFailed(error_code ec) {
    if (!ec) return false;
    if (ec == bhttp::error::header_limit) {
      Refuse(431, "431 request header fields too large");
    } else if (ec == net::error::no_buffer_space) {
      Refuse(503, "503 service unavailable");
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
    method.assign(req.method_string().data(), req.method_string().size());
    std::string_view target(req.target().data(), req.target().size());
    if (!target.starts_with('/')) {
      // absolute form: "http://host/path?q"
      size_t scheme = target.find("://");
      if (scheme == std::string_view::npos) return Refuse(400, "400 bad request");
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    const std::string_view raw_path = target.substr(0, q);
    raw_path_.assign(raw_path.data(), raw_path.size());
    if (q == std::string_view::npos) {
      raw_query.clear();
    } else {
      raw_query.assign(target.data() + q + 1, target.size() - q - 1);
    }
    auto decoded = PathUnescape(raw_path_);
    if (!decoded) return Refuse(400, "400 bad request");
    path = std::move(*decoded);
    if (srv_->opts.vouch && !vouched_.load() &&
        srv_->opts.vouch(path, [this](std::string_view name) { return RequestHeader(name); })) {
      vouched_.store(true);
    }

    // A transfer coding other than a final "chunked" leaves the body's end
    // unknown; reading on would take body bytes as the next request.
    if (req.count(bhttp::field::transfer_encoding) && !parser_->chunked()) return Refuse(400, "400 bad request");

    match_ = srv_->router.Find(method, path, raw_path_, raw_query);
    size_t limit = match_.route ? match_.route->body_limit : kDefaultBodyLimit;
    auto cl = parser_->content_length();
    if (cl && *cl > limit) return Refuse(413, "413 request body too large");
    parser_->body_limit(limit);
    // The body's memory counts against the server's cap as it is read, until
    // the answer is sent.
    parser_->get().body().max = limit;
    parser_->get().body().grow = [this](size_t capacity) {
      if (capacity <= body_reserved_) return true;
      if (!srv_->ReserveBody(capacity - body_reserved_, capacity + header_reserved_)) return false;
      body_reserved_ = capacity;
      return true;
    };

    if (parser_->is_done()) return OnBody({});
    if (text::EqualFold(std::string_view(req[bhttp::field::expect].data(), req[bhttp::field::expect].size()),
                        "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       Guard([self = shared_from_this()](error_code e, size_t) {
                         if (e) return self->Close();
                         self->ReadBody();
                       }));
      return;
    }
    ReadBody();
  }

  // The body is read piece by piece through the parser, as the header is;
  // a chunk line or trailer that outgrows the buffer is refused.
  void ReadBody() {
    parser_->eager(true);
    while (buffer_.size() > 0) {
      error_code ec;
      const size_t used = Put(ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return OnBody(ec);
      if (parser_->is_done()) return OnBody({});
      if (used == 0) break;
    }
    if (parser_->is_done()) return OnBody({});
    if (buffer_.size() >= buffer_.max_size()) {
      const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      return OnBody(AtLastChunk(held) ? bhttp::error::header_limit : bhttp::error::buffer_overflow);
    }
    auto space = buffer_.prepare(beast::read_size(buffer_, 64 * 1024));
    socket_.async_read_some(space, Guard([self = shared_from_this()](error_code ec, size_t n) {
      if (self->closed_) return;
      self->buffer_.commit(n);
      // What an unfinished chunk line or trailer holds counts as a header's.
      if (!ec && !self->CountHeader()) ec = net::error::no_buffer_space;
      // A request's body has a length or chunks: it cannot end at the close.
      if (ec == net::error::eof) ec = bhttp::error::partial_message;
      if (ec) return self->OnBody(ec);
      self->ReadBody();
    }));
  }

  void OnBody(error_code ec) {
    if (closed_ || ReadFailed(ec)) return;
    DisarmTimer();
    body = std::move(parser_->get().body().data);

    if (match_.kind == RouteMatch::Kind::kRedirect) {
      status = match_.redirect_status;
      response_headers.emplace_back("Location", match_.location);
      return SendResponse();
    }

    state_ = State::kHandling;
    ++handling_seq_;
    // The connection's context: one registration with the server's per
    // connection, where a child per request would register (under the
    // server context's lock) each time.
    req_ctx_ = conn_ctx_;
    if (srv_->opts.handler_timeout.count() > 0) req_ctx_ = conn_ctx_.WithTimeout(srv_->opts.handler_timeout);
    srv_->handlers_running.fetch_add(1, std::memory_order_relaxed);
    if (match_.route && match_.route->blocking) {
      StartMonitor();
      srv_->blocking_pool->Submit([self = shared_from_this()] {
        self->RunHandlers();
        self->srv_->HandlerDone();
        net::post(self->socket_.get_executor(), self->Guard([self] { self->FinishHandling(); }));
      });
      return;
    }
    // On this thread: no hand-off for a cheap handler.
    uint64_t gen = loop_->gen.load(std::memory_order_relaxed);
    auto self = shared_from_this();
    srv_->EnterInline(*loop_, self, handling_seq_);
    inline_ = true;
    RunHandlers();
    bool kept = inline_ && srv_->LeaveInline(*loop_, gen);
    inline_ = false;
    srv_->HandlerDone();
    if (kept) return FinishHandling();
    // Another thread runs the loop now; finish there.
    net::post(socket_.get_executor(), Guard([self] { self->FinishHandling(); }));
  }

  // An answer to a request that is not read to its end: sent, then the
  // connection lingers briefly so that the client sees it before the close.
  void Refuse(int code, std::string_view text) {
    state_ = State::kWriting;
    if (parser_) parser_->get().body().data = std::string();  // what was read of a refused body
    ReleaseBody();
    res_used_ = true;
    res_ = {};
    res_.version(11);
    res_.result(static_cast<bhttp::status>(code));
    res_.set(bhttp::field::content_type, std::string(kContentTypeText));
    res_.body() = std::string(text);
    res_.keep_alive(false);
    res_.prepare_payload();
    ArmTimer(srv_->opts.write_timeout);
    bhttp::async_write(socket_, res_, Guard([self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->Close();
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->ArmTimer(std::chrono::milliseconds(500));
      self->Drain();
    }));
  }

  // Reads and drops what the client still sends, until it closes or the
  // timer fires.
  void Drain() {
    socket_.async_read_some(net::buffer(drain_buf_), Guard([self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->Close();
      self->Drain();
    }));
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
      conn_ctx_.Cancel();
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

  // ---- running the handlers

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
        if (streaming) stream_failed = true;
        force_close_ = true;
      }
    }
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

  // The handlers are done with the request's body: its memory goes before
  // the answer is written.
  void DropBody() {
    body = std::string();
    ReleaseBody();
  }

  void FinishHandling() {
    StopMonitor();
    if (closed_) return;
    DropBody();
    if (upgraded) return FinishWebSocket();
    if (streaming && stream_failed) return Close();
    if (streaming) {
      state_ = State::kWriting;
      ArmTimer(srv_->opts.write_timeout);
      net::async_write(socket_, bhttp::make_chunk_last(),
                       Guard([self = shared_from_this()](error_code ec, size_t) { self->AfterResponse(ec); }));
      return;
    }
    SendResponse();
  }

  // The head of an answer whose body is in memory, into head_, byte for byte
  // as the serializer below writes it: the status line, the handler's
  // headers in order (values trimmed, repeated names kept together), the
  // connection header the keep-alive decision asks for, the length. False
  // when the answer needs the serializer: a header that the server sets
  // itself or that is too large, a version other than 1.0 and 1.1.
  bool PlainHead() {
    const unsigned version = parser_->get().version();
    if (version != 10 && version != 11) return false;
    const size_t n = response_headers.size();
    if (n > kPlainHeaders) return false;
    for (const auto& [k, v] : response_headers) {
      if (k.empty() || k.size() > kPlainHeaderBytes || v.size() > kPlainHeaderBytes) return false;
      for (std::string_view own : {"Connection", "Content-Length", "Transfer-Encoding"}) {
        if (HeaderNameEquals(k, own)) return false;
      }
    }
    const int code = status >= 100 && status <= 999 ? status : 500;
    if (code < 200 || code == 204 || code == 304) response_body.clear();  // these carry no body
    keep_alive_ = parser_->get().keep_alive() && !srv_->stopping && !peer_gone_ && !force_close_;
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    std::string_view connection;
    if (version == 11 && !keep_alive_) connection = "Connection: close\r\n";
    if (version == 10 && keep_alive_) connection = "Connection: keep-alive\r\n";
    char digits[24];
    const std::string_view length(digits, std::to_chars(digits, digits + sizeof digits, response_body.size()).ptr);
    constexpr std::string_view kLength = "Content-Length: ";

    // The size first, then one pass of copies.
    size_t size = 13 + reason.size() + 2 + connection.size() + kLength.size() + length.size() + 4;
    for (const auto& [k, v] : response_headers) size += k.size() + 2 + TrimBlanks(v).size() + 2;
    head_.resize(size);
    char* at = head_.data();
    auto put = [&at](std::string_view t) {
      if (t.empty()) return;  // an empty view may have no data to copy from
      std::memcpy(at, t.data(), t.size());
      at += t.size();
    };
    put(version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    *at++ = static_cast<char>('0' + code / 100);
    *at++ = static_cast<char>('0' + code / 10 % 10);
    *at++ = static_cast<char>('0' + code % 10);
    *at++ = ' ';
    put({reason.data(), reason.size()});
    put("\r\n");
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = response_headers[i].first;
      bool earlier = false;  // then it went out with the first of its name
      for (size_t j = 0; j < i && !earlier; ++j) earlier = HeaderNameEquals(response_headers[j].first, name);
      if (earlier) continue;
      for (size_t j = i; j < n; ++j) {
        if (j != i && !HeaderNameEquals(response_headers[j].first, name)) continue;
        put(response_headers[j].first);
        put(": ");
        put(TrimBlanks(response_headers[j].second));
        put("\r\n");
      }
    }
    put(connection);
    put(kLength);
    put(length);
    put("\r\n\r\n");
    return true;
  }

  // Head and body in one gathered write, tried at once; what the socket
  // does not take goes out as the client reads (under the write timeout).
  void SendPlain() {
    std::array<net::const_buffer, 2> out{net::buffer(head_),
                                         method == "HEAD" ? net::const_buffer() : net::buffer(response_body)};
    const size_t total = out[0].size() + out[1].size();
    std::array<iovec, 2> iov{iovec{const_cast<void*>(out[0].data()), out[0].size()},
                             iovec{const_cast<void*>(out[1].data()), out[1].size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = out[1].size() ? 2 : 1;
    ssize_t n;
    do {
      n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return AfterResponse(error_code(errno, boost::system::system_category()));
    }
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent == total) {
      // A pipelined request waiting in the buffer is read on the next turn
      // of the loop, so a client's run of requests cannot nest calls.
      if (buffer_.size() == 0) return AfterResponse({});
      net::post(socket_executor_, Guard([self = shared_from_this()] { self->AfterResponse({}); }));
      return;
    }
    if (sent >= out[0].size()) {
      out[1] += sent - out[0].size();
      out[0] = net::const_buffer();
    } else {
      out[0] += sent;
    }
    ArmTimer(srv_->opts.write_timeout);
    net::async_write(socket_, out,
                     Guard([self = shared_from_this()](error_code ec, size_t) { self->AfterResponse(ec); }));
  }

  void SendResponse() {
    state_ = State::kWriting;
    DropBody();
    if (!response_file && PlainHead()) return SendPlain();
    res_used_ = true;
    res_ = {};
    if (!FillHead(res_)) {
      response_body = "500 internal server error";
      response_file.Reset();
    }
    int code = res_.result_int();
    if (code < 200 || code == 204 || code == 304) {  // these carry no body
      response_body.clear();
      response_file.Reset();
    }
    if (response_file && method != "HEAD") return SendFile();
    if (response_file) {
      res_.content_length(response_file.size());
    } else if (method == "HEAD") {
      res_.content_length(response_body.size());
    } else {
      res_.body() = std::move(response_body);
      res_.prepare_payload();
    }
    ArmTimer(srv_->opts.write_timeout);
    bhttp::async_write(socket_, res_,
                       Guard([self = shared_from_this()](error_code ec, size_t) { self->AfterResponse(ec); }));
  }

  void SendFile() {
    file_res_.emplace();
    FillHead(*file_res_);
    beast::file_posix f;
    f.native_handle(response_file.Release());
    error_code ec;
    file_res_->body().reset(std::move(f), ec);
    if (ec) {
      file_res_.reset();
      status = 500;
      response_headers.clear();
      response_headers.emplace_back("Content-Type", std::string(kContentTypeText));
      response_body = "500 internal server error";
      return SendResponse();
    }
    file_res_->prepare_payload();
    ArmTimer(srv_->opts.write_timeout);
    bhttp::async_write(socket_, *file_res_,
                       Guard([self = shared_from_this()](error_code e, size_t) { self->AfterResponse(e); }));
  }

  void AfterResponse(error_code ec) {
    DisarmTimer();
    ReleaseBody();
    if (ec || closed_ || !keep_alive_) return Close();
    status = 200;
    ResetResponseHeaders();
    if (response_body.capacity() > kKeptBodyBytes) {
      response_body = std::string();
    } else {
      response_body.clear();
    }
    if (head_.capacity() > kKeptBodyBytes) head_ = std::string();
    response_file.Reset();
    body = std::string();  // a large body leaves no allocation behind
    streaming = false;
    stream_failed = false;
    force_close_ = false;
    stream_sr_.reset();
    stream_head_.reset();
    file_res_.reset();
    if (res_used_) {
      res_ = {};
      res_used_ = false;
    }
    match_ = {};
    // A context a handler cancelled is not the next request's.
    if (conn_ctx_.Done()) conn_ctx_ = srv_->base_ctx.WithCancel();
    req_ctx_ = conn_ctx_;
    ReadRequest(false);
  }

  void StartLive();
  void LivePingLater();
  void LiveWatchPong();
  void LiveRead();
  void LiveWriteNext();
  void LiveEnd();

  void FinishWebSocket() {
    if (live_) return StartLive();
    if (ws_ && ws_->is_open()) {
      ws_->async_close(bws::close_code::normal, [self = shared_from_this()](error_code) { self->Close(); });
      return;
    }
    Close();
  }

  Server::Impl* srv_;
  Server::Impl::Loop* loop_;
  const uint64_t seq_;  // the order of acceptance
  // A head the server's vouch approved came over this connection.
  std::atomic<bool> vouched_{false};
  std::atomic<bool> evicted_{false};  // closed for a newcomer
  size_t loop_index_ = 0;  // in loop_->sessions, under its lock
  tcp::socket socket_;
  net::any_io_executor socket_executor_;  // stays valid when the socket moves into the websocket
  std::atomic<int64_t> deadline_{0};  // NowNs; 0: none
  size_t body_reserved_ = 0;
  size_t header_reserved_ = 0;  // read-buffer bytes counted against the cap
  std::uint64_t handling_seq_ = 0;
  bool inline_ = false;  // the handler runs on the loop's thread and still holds it
  bool upgraded_on_loop_ = false;
  beast::flat_buffer buffer_;
  HeaderArena header_arena_;  // before parser_, which gives its memory back
  std::optional<RequestParser> parser_;
  bhttp::response<bhttp::string_body> res_;
  bool res_used_ = false;  // res_ holds an answer to clear
  std::string head_;       // the answer head of SendPlain; its room is kept
  std::optional<bhttp::response<bhttp::file_body>> file_res_;
  std::optional<bhttp::response<bhttp::empty_body>> stream_head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_sr_;
  std::optional<bws::stream<tcp::socket>> ws_;
  std::array<char, 16384> drain_buf_{};  // the first bytes of a request, or what a refused client still sends
  RouteMatch match_;
  std::string raw_path_;
  // live websocket
  bool live_ = false;
  bool live_ended_ = false;
  bool live_writing_ = false;
  bool live_closing_ = false;
  bool live_started_ = false;
  bws::close_reason live_close_reason_;
  WebSocketEvents live_events_;
  std::shared_ptr<LiveConn> live_conn_;
  std::deque<std::pair<std::string, bool>> live_out_;
  beast::flat_buffer live_in_;
  LiveSocketOptions live_opts_;
  bool live_ping_due_ = false;  // a ping goes before the next queued message
  std::optional<net::steady_timer> live_ping_timer_;
  std::optional<net::steady_timer> live_pong_timer_;
  std::chrono::steady_clock::time_point live_pong_due_{};
  // Ends when the connection closes (or fails) or the server stops hard;
  // every request of the connection runs under it (or under a deadline
  // below it), so a request's context ends with its connection.
  ctx::Context conn_ctx_;
  ctx::Context req_ctx_;
  State state_ = State::kIdle;
  std::uint64_t monitor_gen_ = 0;
  bool first_ = true;
  bool keep_alive_ = false;
  bool monitoring_ = false;
  bool peer_gone_ = false;
  bool force_close_ = false;
  bool closed_ = false;
  bool failure_logged_ = false;
  size_t head_bytes_ = 0;  // of the request head, taken by the parser so far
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
      s_->WriteDeadline(true);
      s_->ws()->async_write(net::buffer(data.data(), data.size()), [this, done](error_code e, size_t) {
        s_->WriteDeadline(false);
        done(e);
      });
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
    upgraded_on_loop_ = true;
    ws_.emplace(std::move(socket_));
    ws_->set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
    ws_->read_message_max(match_.route ? match_.route->body_limit : kDefaultBodyLimit);
    ws_->async_accept(parser_->get(), [done](error_code e) { done(e); });
  });
  if (ec) {
    conn_ctx_.Cancel();
    return Fail(NewError("websocket: handshake failed: " + ec.message()));
  }
  return std::unique_ptr<WebSocket>(new ServerWebSocket(shared_from_this()));
}

namespace detail {

// The handler's side of a live websocket. Sends count against the bound at
// once, on the sending thread, so a flood is cut before it is queued.
class LiveConn final : public WebSocketConn {
 public:
  LiveConn(std::weak_ptr<Session> s, net::any_io_executor ex, size_t bound)
      : s_(std::move(s)), ex_(std::move(ex)), bound_(bound) {}

  bool SendText(std::string data) override { return Send(std::move(data), true); }
  bool SendBinary(std::string data) override { return Send(std::move(data), false); }
  void Close(int code, std::string reason) override {
    net::post(ex_, [w = s_, code, reason = std::move(reason)]() mutable {
      if (auto s = w.lock()) s->LiveClose(static_cast<bws::close_code>(code), std::move(reason));
    });
  }
  bool Closed() const override { return closed_.load(); }

  void Sent(size_t n) { queued_.fetch_sub(n); }
  void MarkClosed() { closed_.store(true); }

 private:
  bool Send(std::string data, bool text) {
    if (closed_.load()) return false;
    size_t n = data.size();
    if (queued_.fetch_add(n) + n > bound_) {
      // The client leaves too much unread: the connection goes.
      closed_.store(true);
      net::post(ex_, [w = s_] {
        if (auto s = w.lock()) s->LiveAbort();
      });
      return false;
    }
    net::post(ex_, [w = s_, data = std::move(data), text]() mutable {
      if (auto s = w.lock()) s->LiveSend(std::move(data), text);
    });
    return true;
  }

  std::weak_ptr<Session> s_;
  net::any_io_executor ex_;
  size_t bound_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<WebSocketConn>> Session::UpgradeLive(const LiveSocketOptions& options) {
  auto up = Upgrade();
  if (!up) return Fail(up.error());
  size_t bound = srv_->opts.websocket_queue_bytes ? srv_->opts.websocket_queue_bytes : size_t{8} << 20;
  auto conn = std::make_shared<LiveConn>(weak_from_this(), socket_executor_, bound);
  // Read on the loop only once the handlers have returned (StartLive).
  error_code ec = OnLoop([&](auto done) {
    live_conn_ = conn;
    live_opts_ = options;
    if (ws_ && options.pong_deadline.count() > 0) {
      // The pong deadline takes the place of the stream's idle timeout.
      bws::stream_base::timeout t;
      ws_->get_option(t);
      t.idle_timeout = bws::stream_base::none();
      ws_->set_option(t);
      ws_->control_callback([this](bws::frame_type kind, beast::string_view) {
        if (kind == bws::frame_type::pong) live_pong_due_ = std::chrono::steady_clock::now() + live_opts_.pong_deadline;
      });
    }
    done({});
  });
  (void)ec;
  return std::shared_ptr<WebSocketConn>(conn);
}

void Session::StartLive() {
  if (!ws_ || !ws_->is_open() || closed_) return LiveEnd();
  LiveRead();
  LiveWriteNext();
  if (live_opts_.ping_interval.count() > 0) {
    live_ping_timer_.emplace(socket_executor_);
    LivePingLater();
  }
  if (live_opts_.pong_deadline.count() > 0) {
    live_pong_due_ = std::chrono::steady_clock::now() + live_opts_.pong_deadline;
    live_pong_timer_.emplace(socket_executor_);
    LiveWatchPong();
  }
}

void Session::LivePingLater() {
  live_ping_timer_->expires_after(live_opts_.ping_interval);
  live_ping_timer_->async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->live_ended_ || self->closed_) return;
    self->live_ping_due_ = true;
    self->LiveWriteNext();
    self->LivePingLater();
  });
}

void Session::LiveWatchPong() {
  live_pong_timer_->expires_at(live_pong_due_);
  live_pong_timer_->async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->live_ended_ || self->closed_) return;
    if (std::chrono::steady_clock::now() >= self->live_pong_due_) return self->LiveAbort();
    self->LiveWatchPong();  // a pong came meanwhile
  });
}

void Session::LiveRead() {
  ws_->async_read(live_in_, Guard([self = shared_from_this()](error_code ec, size_t) {
    if (ec || self->closed_) return self->LiveEnd();
    WebSocket::Message m{!self->ws_->got_text(), beast::buffers_to_string(self->live_in_.data())};
    self->live_in_.consume(self->live_in_.size());
    if (self->live_events_.on_message) {
      try {
        self->live_events_.on_message(std::move(m));
      } catch (...) {
        return self->LiveEnd();
      }
    }
    self->LiveRead();
  }));
}

void Session::LiveSend(std::string data, bool text) {
  if (live_ended_ || live_closing_ || closed_) {
    if (live_conn_) live_conn_->Sent(data.size());
    return;
  }
  live_out_.emplace_back(std::move(data), text);
  if (live_started_ && !live_writing_) LiveWriteNext();
}

void Session::LiveClose(bws::close_code code, std::string reason) {
  if (live_ended_ || live_closing_ || closed_) return;
  live_closing_ = true;
  live_close_reason_ = bws::close_reason(code, beast::string_view(reason.data(), reason.size()));
  if (!live_writing_ && live_started_) LiveWriteNext();
}

void Session::LiveWriteNext() {
  live_started_ = true;
  if (live_writing_ || live_ended_ || closed_) return;
  if (live_ping_due_ && !live_closing_) {
    live_ping_due_ = false;
    live_writing_ = true;
    ArmTimer(srv_->opts.write_timeout);
    ws_->async_ping({}, [self = shared_from_this()](error_code ec) {
      self->DisarmTimer();
      self->live_writing_ = false;
      if (ec) return self->LiveEnd();
      self->LiveWriteNext();
    });
    return;
  }
  if (live_out_.empty()) {
    if (!live_closing_) return;
    live_writing_ = true;
    // The client has this long to answer the close; while the server stops,
    // at most a second.
    ArmTimer(srv_->stopping ? std::min<std::chrono::milliseconds>(srv_->opts.write_timeout, std::chrono::seconds(1))
                            : srv_->opts.write_timeout);
    ws_->async_close(live_close_reason_, [self = shared_from_this()](error_code) {
      self->live_writing_ = false;
      self->LiveEnd();
    });
    return;
  }
  live_writing_ = true;
  ws_->text(live_out_.front().second);
  ArmTimer(srv_->opts.write_timeout);
  ws_->async_write(net::buffer(live_out_.front().first), [self = shared_from_this()](error_code ec, size_t) {
    self->DisarmTimer();
    self->live_writing_ = false;
    if (self->live_conn_) self->live_conn_->Sent(self->live_out_.front().first.size());
    self->live_out_.pop_front();
    if (ec) return self->LiveEnd();
    self->LiveWriteNext();
  });
}

void Session::LiveEnd() {
  if (live_ended_) return;
  live_ended_ = true;
  if (live_conn_) live_conn_->MarkClosed();
  if (live_ping_timer_) live_ping_timer_->cancel();
  if (live_pong_timer_) live_pong_timer_->cancel();
  auto events = std::move(live_events_);
  live_events_ = {};
  if (events.on_close) {
    try {
      events.on_close();
    } catch (...) {
    }
  }
  Close();
}

}  // namespace detail

// ---- Server::Impl

namespace {
constexpr std::string_view kOverloaded =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nConnection: close\r\n\r\n503 service unavailable";
}  // namespace

void Server::Impl::DoAccept() {
  Loop& target = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      auto t = std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(50));
      t->async_wait([this, t](error_code) {
        if (acceptor->is_open()) DoAccept();
      });
      return;
    }
    size_t open;
    {
      std::lock_guard lock(mu);
      open = sessions.size();
    }
    if (open >= max_connections && !(opts.vouch && EvictUnvouched())) {
      // Over the cap: a short answer the client can read, then the close.
      error_code ignored;
      socket.non_blocking(true, ignored);
      (void)::send(socket.native_handle(), kOverloaded.data(), kOverloaded.size(), MSG_NOSIGNAL);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    } else {
      auto s = std::make_shared<Session>(this, &target, std::move(socket));
      Register(s);
      s->Start();
    }
    DoAccept();
  });
}

bool Server::Impl::EvictUnvouched() {
  std::shared_ptr<Session> oldest;  // released after the lock: its end takes the lock
  {
    std::lock_guard lock(mu);
    // A session in the map is alive: it leaves the map, under this lock,
    // before its members go.
    const std::weak_ptr<Session>* pick = nullptr;
    uint64_t seq = 0;
    for (auto& [p, w] : sessions) {
      if (!p->Evictable() || (pick && p->Seq() >= seq)) continue;
      pick = &w;
      seq = p->Seq();
    }
    if (pick) oldest = pick->lock();
  }
  return oldest && oldest->Evict();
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

bool Server::Impl::ReserveBody(size_t n, size_t held_after) {
  const size_t cap = held_after <= kSmallBody ? max_body_memory : max_body_memory - max_body_memory / 8;
  size_t cur = body_bytes.load(std::memory_order_relaxed);
  do {
    if (n > cap || cur > cap - n) return false;
  } while (!body_bytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void Server::Impl::HandlerDone() {
  if (handlers_running.fetch_sub(1, std::memory_order_acq_rel) == 1 && stopping) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

void Server::Impl::EnterInline(Loop& l, const std::shared_ptr<Session>& s, uint64_t seq) {
  {
    std::lock_guard lock(l.mu);
    l.busy = s;
    l.busy_seq = seq;
    l.busy_since.store(NowNs());
  }
  // Wakes the watchdog when it sleeps for want of running handlers; both
  // sides use sequentially consistent order, so one of them sees the other.
  if (watch_idle.load()) {
    std::lock_guard lock(watch_mu);
    watch_idle.store(false);
    watch_cv.notify_one();
  }
}

bool Server::Impl::LeaveInline(Loop& l, uint64_t gen) {
  std::lock_guard lock(l.mu);
  if (l.gen.load(std::memory_order_relaxed) != gen) return false;
  l.busy_since.store(0, std::memory_order_relaxed);
  l.busy.reset();
  return true;
}

bool Server::Impl::HandOver(Loop& l, bool forced, int64_t only_since, const Session* only_session) {
  std::shared_ptr<Session> s;
  uint64_t seq;
  {
    std::lock_guard lock(l.mu);
    int64_t since = l.busy_since.load(std::memory_order_relaxed);
    // That handler has ended, or the loop was taken over from it already.
    if (since == 0 || (only_since != 0 && since != only_since)) return false;
    if (only_session && l.busy.get() != only_session) return false;
    {
      std::lock_guard tl(threads_mu);
      if (threads_stopping || (!forced && handed_off >= max_handed_off)) return false;
      ++handed_off;
      uint64_t gen = l.gen.load(std::memory_order_relaxed) + 1;
      l.gen.store(gen, std::memory_order_release);
      handovers.emplace_back(&l, gen);
      if (handovers.size() > spare) {
        threads.emplace_back([this] { LoopThread(nullptr, 0); });
      } else {
        threads_cv.notify_one();
      }
    }
    l.busy_since.store(0, std::memory_order_relaxed);
    s = std::move(l.busy);
    seq = l.busy_seq;
    // Posted under the lock, so it runs before the finish that the
    // handler's thread posts once it sees the loop gone.
    net::post(l.ioc, [s, seq] { s->WatchPeerWhileHandling(seq); });
  }
  return true;
}

void Server::Impl::LoopThread(Loop* l, uint64_t gen) {
  while (true) {
    if (l) {
      while (l->gen.load(std::memory_order_acquire) == gen && !l->ioc.stopped()) {
        // The connections guard their own handlers; this is the net below
        // them, so that nothing a client sends ends the process.
        try {
          l->ioc.run_one();
        } catch (...) {
          log::Error("http: a handler on the event loop failed", {{"error", ExceptionText(std::current_exception())}});
        }
      }
    }
    std::unique_lock lock(threads_mu);
    if (l && l->gen.load(std::memory_order_relaxed) != gen) --handed_off;  // its handler has returned
    ++spare;
    threads_cv.wait(lock, [this] { return !handovers.empty() || threads_stopping; });
    --spare;
    if (handovers.empty()) return;
    std::tie(l, gen) = handovers.front();
    handovers.pop_front();
  }
}

void Server::Impl::Watch() {
  std::unique_lock lock(watch_mu);
  int idle_ticks = 0;
  while (!watch_stop) {
    bool any = false;
    int64_t now = NowNs();
    for (auto& l : loops) {
      int64_t since = l->busy_since.load();
      if (since == 0) continue;
      any = true;
      if (now - since >= kTakeOverNs) {
        lock.unlock();
        HandOver(*l, false, since);
        lock.lock();
      }
    }
    // Ticking on for a while after the last handler spares the loops a
    // wake-up per request under steady traffic of short handlers.
    idle_ticks = any ? 0 : idle_ticks + 1;
    if (idle_ticks < kWatchIdleTicks) {
      watch_cv.wait_for(lock, kWatchTick);
      continue;
    }
    idle_ticks = 0;
    watch_idle.store(true);
    for (auto& l : loops) any = any || l->busy_since.load() != 0;
    if (any) {
      watch_idle.store(false);
      continue;
    }
    watch_cv.wait(lock, [this] { return !watch_idle.load() || watch_stop; });
  }
}

void Server::Impl::Sweep(Loop& l) {
  int64_t now = NowNs();
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(l.sessions_mu);
    for (Session* s : l.sessions) {
      if (!s->Expired(now)) continue;
      if (auto sp = s->weak_from_this().lock()) expired.push_back(std::move(sp));
    }
  }
  for (auto& s : expired) s->CloseExpired(now);
  expired.clear();
  l.sweep->expires_after(sweep_tick);
  l.sweep->async_wait([this, &l](error_code ec) {
    if (!ec) Sweep(l);
  });
}

// ---- Server

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  if (impl_->running) (void)Stop();
}

namespace {

// Malloc arenas of the process once a server runs. Threads that take the
// I/O over come and go by the dozen, and glibc gives each its own arena (up
// to 8 per core), which keeps its peak long after: the resident size would
// climb with every new thread. A few shared arenas keep it level. The
// MALLOC_ARENA_MAX variable still decides when it is set.
constexpr int kMallocArenas = 8;

void ShareMallocArenas() {
  static const bool once = [] {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
    return true;
  }();
  (void)once;
}

}  // namespace

Status Server::Start() {
  Impl& s = *impl_;
  if (s.started) return Fail(NewError("http: server already started"));
  ShareMallocArenas();
  if (s.router.Err()) return Fail(s.router.Err());
  s.router.Freeze();

  std::string where = s.opts.host + ":" + std::to_string(s.opts.port);
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  size_t workers = s.opts.workers ? s.opts.workers : std::max<size_t>(16, size_t{4} * hw);
  size_t io = s.opts.io_threads ? s.opts.io_threads : std::min<size_t>(4, hw);
  size_t blocking = s.opts.blocking_workers ? s.opts.blocking_workers : std::max<size_t>(16, size_t{2} * hw);
  s.max_handed_off = workers > io ? workers - io : 0;
  s.max_body_memory = s.opts.max_body_memory ? s.opts.max_body_memory : size_t{256} << 20;
  s.max_connections = s.opts.max_connections;
  if (s.max_connections == 0) {
    rlimit rl{};
    size_t fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1024;
    s.max_connections = std::clamp<size_t>(fds / 10 * 8, 1, 10'000);
  }
  auto shortest = std::min({s.opts.read_timeout, s.opts.idle_timeout, s.opts.write_timeout});
  s.sweep_tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                                       std::chrono::milliseconds(250));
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

  s.blocking_pool = std::make_unique<detail::WorkerPool>(blocking);
  net::post(s.acceptor->get_executor(), [impl = &s] { impl->DoAccept(); });
  {
    std::lock_guard lock(s.threads_mu);
    s.threads_stopping = false;
    for (auto& loop : s.loops) {
      loop->work.emplace(loop->ioc.get_executor());
      loop->sweep.emplace(loop->ioc);
      net::post(loop->ioc, [impl = &s, l = loop.get()] { impl->Sweep(*l); });
      s.threads.emplace_back([impl = &s, l = loop.get()] { impl->LoopThread(l, 0); });
    }
  }
  s.watch_stop = false;
  s.watcher = std::thread([impl = &s] { impl->Watch(); });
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
  s.blocking_pool->Stop();
  {
    // Handlers that still run may yet need their loop.
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.handlers_running.load() == 0; });
  }
  {
    std::lock_guard lock(s.watch_mu);
    s.watch_stop = true;
    s.watch_idle.store(false);
  }
  s.watch_cv.notify_all();
  s.watcher.join();
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.threads_mu);
    s.threads_stopping = true;
    threads.swap(s.threads);
  }
  s.threads_cv.notify_all();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace vantri::http
