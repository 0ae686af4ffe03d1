/*
 * Implements a Bolt client over plain TCP. A Driver shares a DriverState, whose pool lends a
 * Connection to each Session from its first statement until it closes. Statements go out as RUN
 * plus PULL, and a Stream then reads records lazily from the same socket, so an earlier stream
 * must be drained or reset before the next request is answered. Sequence numbers on the connection
 * let old Stream and Transaction handles notice that they are stale. A server failure is cleared
 * with RESET, while an I/O or protocol error marks the connection broken so that it is replaced.
 */
#include "products/brennic/graph/bolt/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>

#include "platform/text/text.h"

namespace vantri::brennic::graph::bolt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kHello = 0x01, kGoodbye = 0x02, kReset = 0x0F, kRun = 0x10, kBegin = 0x11, kCommit = 0x12,
                       kRollback = 0x13, kPull = 0x3F, kLogon = 0x6A;
// SUCCESS, IGNORED and FAILURE are summaries, one per request; RECORD may come any number of times
// before a summary.
constexpr std::uint8_t kSuccess = 0x70, kRecord = 0x71, kIgnored = 0x7E, kFailure = 0x7F;
// 256 MiB, the bound on one message joined from its chunks.
constexpr std::size_t kMaxMessage = 256u << 20;

std::string Errno(int err) { return std::strerror(err); }

// The earlier of the context's deadline and `limit`.
std::optional<Clock::time_point> EffectiveDeadline(const ctx::Context& c, std::optional<Clock::time_point> limit) {
  // With neither bound the result is empty, and WaitFor then polls without a timeout.
  auto d = c.Deadline();
  if (!d) return limit;
  if (!limit) return d;
  return std::min(*d, *limit);
}

// Points into `m`, so it lives no longer than the message; null when there is no first field or it
// is not a map.
const Map* MetaOf(const Message& m) { return m.fields.empty() ? nullptr : m.fields[0].Get<Map>(); }

// A missing or non-text code or message leaves the default in place, so a malformed FAILURE still
// yields a Neo4jError.
Error FailureError(const Message& m) {
  std::string code = "Neo.DatabaseError.General.UnknownError", message;
  if (const Map* meta = MetaOf(m)) {
    if (auto it = meta->find("code"); it != meta->end() && it->second.Get<std::string>()) {
      code = *it->second.Get<std::string>();
    }
    if (auto it = meta->find("message"); it != meta->end() && it->second.Get<std::string>()) {
      message = *it->second.Get<std::string>();
    }
  }
  return std::make_shared<Neo4jError>(std::move(code), std::move(message));
}

Map AuthMap(const AuthToken& auth) {
  Map m{{"scheme", auth.Scheme}, {"principal", auth.Principal}, {"credentials", auth.Credentials}};
  if (!auth.Realm.empty()) m["realm"] = auth.Realm;
  return m;
}

}  // namespace

// One socket to the server with its protocol state. Used by one session at
// a time.
class Connection {
 public:
  Connection(std::string address) : address_(std::move(address)) {}
  // Closes without GOODBYE; after Close() fd_ is -1, so the descriptor is not closed twice.
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Open(const ctx::Context& c, const std::string& host, const std::string& port, const AuthToken& auth,
              const Config& config);
  // Sends a message (a structure with the given fields); counts the summary
  // it will answer.
  Status Send(const ctx::Context& c, std::uint8_t tag, const List& fields);
  // One message of any kind, joined from its chunks. Only a summary lowers pending_.
  Result<Message> Recv(const ctx::Context& c);
  // Reads the summary of the oldest request, skipping records.
  Result<Message> Summary(const ctx::Context& c);
  // Summary that must be SUCCESS; a FAILURE (or IGNORED) comes back as an
  // error after the connection is RESET.
  Result<Message> Acknowledged(const ctx::Context& c, std::string_view what);
  // Brings a failed or busy connection back to READY: RESET, then every
  // outstanding answer is read.
  Status Reset(const ctx::Context& c);
  // Best-effort GOODBYE, then the socket is closed.
  void Close();
  bool Alive() const;

  // Nothing sets this back to false: a broken connection can only be closed and replaced.
  bool broken = false;
  bool in_tx = false;
  bool stream_open = false;
  std::uint64_t stream_seq = 0;  // id of the latest stream
  std::uint64_t tx_seq = 0;      // id of the latest transaction
  int major = 0, minor = 0;

  GraphShape shape() const { return major >= 5 ? GraphShape::kV5 : GraphShape::kV4; }

 private:
  Status WaitFor(const ctx::Context& c, short events);
  Status WriteAll(const ctx::Context& c, std::string_view data);
  Status ReadExact(const ctx::Context& c, std::size_t n, std::string& out);
  Status Connect(const ctx::Context& c, const std::string& host, const std::string& port);
  Status Handshake(const ctx::Context& c);
  Status Authenticate(const ctx::Context& c, const AuthToken& auth, const Config& config);
  // Marks the connection unusable and turns a cancelled context into its error.
  Error IOFailure(const ctx::Context& c, Error err) {
    // Cancelling shuts the socket down, which by itself would look like a closed connection; the
    // context's error gives the real cause.
    broken = true;
    return c.Done() ? c.Err() : err;
  }

  std::string address_;
  int fd_ = -1;
  // Set by Open and cleared once authentication succeeds; later waits are bounded by the context
  // alone.
  std::optional<Clock::time_point> limit_;  // connect-time bound
  // Received bytes; those before rpos_ are already consumed and are dropped before the next recv.
  std::string rbuf_;
  std::size_t rpos_ = 0;
  int pending_ = 0;  // summaries still to come
};

// Waits until the socket is ready or a bound passes. Readiness includes errors and hang-ups, so
// callers must repeat their socket call to learn the outcome.
Status Connection::WaitFor(const ctx::Context& c, short events) {
  for (;;) {
    if (c.Done()) return Fail(c.Err());
    int timeout = -1;
    if (auto d = EffectiveDeadline(c, limit_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (left <= 0) return Fail(c.Done() ? c.Err() : NewError("i/o timeout"));
      // The remainder was rounded down, so one millisecond is added to keep poll from waking
      // early: 149.6 ms left counts as 149 and polls for 150. A poll that times out loops and
      // checks the deadline again.
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(NewError("poll: " + Errno(errno)));
    }
    if (r > 0) return {};
  }
}

Status Connection::WriteAll(const ctx::Context& c, std::string_view data) {
  // The shutdown wakes a thread blocked in poll. The callback is unregistered when the function
  // returns, so a later cancel cannot touch a socket that has moved on to another session.
  std::stop_callback cancel(c.StopToken(), [fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = WaitFor(c, POLLOUT); !st) return Fail(IOFailure(c, st.error()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Fail(IOFailure(c, NewError("write tcp " + address_ + ": " + Errno(errno))));
  }
  // A cancel may have shut the socket down after the last byte was accepted, so the connection
  // must not be reused even though the write succeeded.
  if (c.Done()) return Fail(IOFailure(c, c.Err()));
  return {};
}

// Serves `n` bytes from the buffer and receives more only when it runs short. With 10 bytes
// buffered, 8 consumed and 4 wanted, the 2 unread bytes move to the front and recv appends to
// them.
Status Connection::ReadExact(const ctx::Context& c, std::size_t n, std::string& out) {
  std::optional<std::stop_callback<std::function<void()>>> cancel;
  while (rbuf_.size() - rpos_ < n) {
    // Registered on the first shortage, so reads served from the buffer do without it.
    if (!cancel) cancel.emplace(c.StopToken(), [fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r > 0) {
      rbuf_.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r == 0) return Fail(IOFailure(c, NewError("read tcp " + address_ + ": connection closed by server")));
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = WaitFor(c, POLLIN); !st) return Fail(IOFailure(c, st.error()));
      continue;
    }
    if (errno == EINTR) continue;
    return Fail(IOFailure(c, NewError("read tcp " + address_ + ": " + Errno(errno))));
  }
  if (c.Done()) return Fail(IOFailure(c, c.Err()));
  out.assign(rbuf_, rpos_, n);
  rpos_ += n;
  return {};
}

// Tries the resolved addresses in order until one connects, keeping the latest error for when none
// does.
Status Connection::Connect(const ctx::Context& c, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(NewError("dial tcp " + address_ + ": lookup " + host + ": " + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Error last = NewError("dial tcp " + address_ + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NewError("dial tcp " + address_ + ": socket: " + Errno(errno));
      continue;
    }
    // Drops the socket of the previous failed attempt.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = NewError("dial tcp " + address_ + ": connect: " + Errno(errno));
      continue;
    }
    // A timeout ends the whole dial, not just this address, because the bound covers all of them.
    if (auto st = WaitFor(c, POLLOUT); !st) {
      if (c.Done()) return Fail(c.Err());
      return Fail(NewError("dial tcp " + address_ + ": " + st.error()->Error()));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    if (err != 0) {
      last = NewError("dial tcp " + address_ + ": connect: " + Errno(err));
      continue;
    }
    // Requests are small and written separately, and without this Nagle's algorithm could hold one
    // back until the previous one is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
  }
  return Fail(last);
}

Status Connection::Handshake(const ctx::Context& c) {
  // Magic, then four proposals: 5.4 down to 5.0, and 4.4.
  static constexpr char kHandshake[] = {'\x60', '\x60', '\xB0', '\x17', 0, 4, 4, 5, 0, 0, 4, 4,
                                        0,      0,      0,      0,      0, 0, 0, 0};
  VT_CHECK(WriteAll(c, std::string_view(kHandshake, sizeof kHandshake)));
  std::string reply;
  VT_CHECK(ReadExact(c, 4, reply));
  // Checked before the version is read, since "HTTP" would otherwise pass for version 80.84 (the
  // bytes of 'P' and 'T').
  if (reply == "HTTP") return Fail(NewError("bolt: the server answered HTTP; the address is not a Bolt port"));
  // The reply ends with minor, then major: 00 00 04 05 means 5.4, and four zero bytes mean that no
  // proposal fits.
  major = static_cast<unsigned char>(reply[3]);
  minor = static_cast<unsigned char>(reply[2]);
  if (major == 0) {
    broken = true;
    return Fail(NewError("bolt: the server supports none of the offered protocol versions (5.0-5.4, 4.4)"));
  }
  bool ok = (major == 5 && minor <= 4) || (major == 4 && minor == 4);
  if (!ok) {
    broken = true;
    return Fail(NewError("bolt: the server chose protocol version " + std::to_string(major) + "." +
                         std::to_string(minor) + ", which was not offered"));
  }
  return {};
}

// Credentials travel in HELLO for 4.4 and 5.0, and in a separate LOGON from 5.1 on; bolt_agent is
// added from 5.3. A refusal marks the connection broken instead of resetting it, as an
// unauthenticated connection is of no use to a session.
Status Connection::Authenticate(const ctx::Context& c, const AuthToken& auth, const Config& config) {
  Map hello{{"user_agent", config.UserAgent}};
  bool logon = major > 5 || (major == 5 && minor >= 1);
  if (major == 5 && minor >= 3) hello["bolt_agent"] = Map{{"product", config.UserAgent}};
  if (!logon) {
    for (auto& [k, v] : AuthMap(auth)) hello[k] = v;
  }
  VT_CHECK(Send(c, kHello, {Value(std::move(hello))}));
  VT_TRY(auto reply, Summary(c));
  if (reply.tag == kFailure) {
    broken = true;
    return Fail(FailureError(reply));
  }
  if (!logon) return {};
  VT_CHECK(Send(c, kLogon, {Value(AuthMap(auth))}));
  VT_TRY(auto logon_reply, Summary(c));
  if (logon_reply.tag == kFailure) {
    broken = true;
    return Fail(FailureError(logon_reply));
  }
  return {};
}

Status Connection::Open(const ctx::Context& c, const std::string& host, const std::string& port,
                        const AuthToken& auth, const Config& config) {
  // One bound shared by all three steps, not a fresh one for each. Handshake must precede
  // Authenticate, which picks its messages by version.
  limit_ = Clock::now() + config.ConnectTimeout;
  VT_CHECK(Connect(c, host, port));
  VT_CHECK(Handshake(c));
  VT_CHECK(Authenticate(c, auth, config));
  limit_.reset();
  return {};
}

Status Connection::Send(const ctx::Context& c, std::uint8_t tag, const List& fields) {
  if (broken) return Fail(NewError("bolt: connection is broken"));
  VT_CHECK(WriteAll(c, EncodeMessage(tag, fields, shape())));
  // Counted after the whole message is written; a failed write has already marked the connection
  // broken, so the count no longer matters.
  ++pending_;
  return {};
}

Result<Message> Connection::Recv(const ctx::Context& c) {
  if (broken) return Fail(NewError("bolt: connection is broken"));
  std::string body, head, chunk;
  for (;;) {
    VT_CHECK(ReadExact(c, 2, head));
    // Big-endian chunk length: 01 2C announces 300 bytes. Length 0 ends the message.
    std::size_t n = (static_cast<unsigned char>(head[0]) << 8) | static_cast<unsigned char>(head[1]);
    if (n == 0) {
      if (body.empty()) continue;  // a no-op chunk between messages
      break;
    }
    VT_CHECK(ReadExact(c, n, chunk));
    body += chunk;
    // Checked after each chunk, so an endless message is stopped at most one chunk past the bound.
    if (body.size() > kMaxMessage) {
      broken = true;
      return Fail(NewError("bolt: message too large"));
    }
  }
  auto decoded = DecodeMessage(body, shape());
  if (!decoded) {
    broken = true;
    return Fail(decoded.error());
  }
  Message m = std::move(*decoded);
  if (m.tag == kSuccess || m.tag == kFailure || m.tag == kIgnored) {
    --pending_;
  } else if (m.tag != kRecord) {
    broken = true;
    return Fail(NewError("bolt: unexpected message 0x" + std::to_string(m.tag)));
  }
  return m;
}

Result<Message> Connection::Summary(const ctx::Context& c) {
  for (;;) {
    VT_TRY(auto m, Recv(c));
    if (m.tag != kRecord) return m;
  }
}

Result<Message> Connection::Acknowledged(const ctx::Context& c, std::string_view what) {
  VT_TRY(auto reply, Summary(c));
  if (reply.tag == kSuccess) return reply;
  // Built before the reset, which reads further answers. When RUN fails, the PULL sent with it is
  // still owed an IGNORED: pending_ goes from 1 to 2 with RESET, and back to 0 once both answers
  // are read.
  Error err = reply.tag == kFailure ? FailureError(reply) : NewError("bolt: " + std::string(what) + " was ignored");
  (void)Reset(c);
  // The statement's own error is returned even if the reset fails; in that case the connection is
  // already marked broken.
  return Fail(err);
}

Status Connection::Reset(const ctx::Context& c) {
  VT_CHECK(Send(c, kReset, {}));
  Message last;
  // Answers come in request order, so the last one read belongs to RESET.
  while (pending_ > 0) {
    VT_TRY(auto m, Recv(c));
    last = std::move(m);
  }
  // RESET also ends the server's open transaction, so both flags drop together.
  stream_open = false;
  in_tx = false;
  if (last.tag != kSuccess) {
    broken = true;
    return Fail(last.tag == kFailure ? FailureError(last) : NewError("bolt: RESET was not accepted"));
  }
  return {};
}

void Connection::Close() {
  if (fd_ < 0) return;
  if (!broken) {
    // The short bound keeps an unresponsive server from delaying the close.
    auto c = ctx::Background().WithTimeout(std::chrono::milliseconds(200));
    (void)Send(c, kGoodbye, {});
  }
  ::close(fd_);
  fd_ = -1;
  broken = true;
}

bool Connection::Alive() const {
  // With an answer still owed, the next user would take it for the reply to its own request.
  if (broken || fd_ < 0 || pending_ != 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Readable while idle means the server closed the socket (or sent
  // something unasked): either way it cannot be reused.
  return ::poll(&p, 1, 0) == 0;
}

// Shared by copies of a Driver and by its sessions. `mu` guards idle, closed and last_version; the
// other fields are set in NewDriver and not changed afterwards.
struct DriverState {
  std::string host, port, address;
  AuthToken auth;
  Config config;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> idle;
  bool closed = false;
  std::pair<int, int> last_version{0, 0};

  // Dials without holding the lock, so a slow server does not block other sessions; the lock is
  // taken just to record the version.
  Result<std::shared_ptr<Connection>> Open(const ctx::Context& c) {
    auto conn = std::make_shared<Connection>(address);
    if (auto st = conn->Open(c, host, port, auth, config); !st) {
      conn->Close();
      return Fail(st.error());
    }
    std::lock_guard lock(mu);
    last_version = {conn->major, conn->minor};
    return conn;
  }

  // Takes the most recently returned connection first, discards those the server has closed, and
  // dials when none is left.
  Result<std::shared_ptr<Connection>> Acquire(const ctx::Context& c) {
    {
      std::lock_guard lock(mu);
      if (closed) return Fail(NewError("bolt: driver is closed"));
      while (!idle.empty()) {
        auto conn = std::move(idle.back());
        idle.pop_back();
        if (conn->Alive()) return conn;
        conn->Close();
      }
    }
    return Open(c);
  }

  void Release(std::shared_ptr<Connection> conn) {
    // Raising both numbers makes streams and transactions that outlive their session stale, so
    // they cannot read from a connection now lent to another.
    ++conn->stream_seq;
    ++conn->tx_seq;
    std::unique_lock lock(mu);
    if (closed || !conn->Alive() || idle.size() >= config.MaxIdle) {
      // Unlocked first because Close may wait on its GOODBYE.
      lock.unlock();
      conn->Close();
      return;
    }
    idle.push_back(std::move(conn));
  }
};

// Null when the key is unknown or the record has fewer values than keys; with duplicate column
// names the first wins.
const Value* Record::Get(std::string_view key) const {
  if (!keys_) return nullptr;
  for (std::size_t i = 0; i < keys_->size() && i < values_.size(); ++i) {
    if ((*keys_)[i] == key) return &values_[i];
  }
  return nullptr;
}

const std::vector<std::string>& Record::Keys() const {
  static const std::vector<std::string> kNone;
  return keys_ ? *keys_ : kNone;
}

namespace {

}  // namespace

Result<Stream> Stream::Start(const ctx::Context& c, const std::shared_ptr<Connection>& conn, std::string_view query,
                             const Map& params, Map extra) {
  Stream s;
  // RUN and PULL go out together to save a round trip, with n = -1 asking for all records. Only
  // RUN's answer is read here; the records stay on the socket for Next.
  VT_CHECK(conn->Send(c, kRun, {Value(std::string(query)), Value(params), Value(std::move(extra))}));
  VT_CHECK(conn->Send(c, kPull, {Value(Map{{"n", Value(std::int64_t{-1})}})}));
  VT_TRY(auto reply, conn->Acknowledged(c, "the statement"));
  auto keys = std::make_shared<std::vector<std::string>>();
  if (const Map* meta = MetaOf(reply)) {
    if (auto it = meta->find("fields"); it != meta->end()) {
      if (const List* fields = it->second.Get<List>()) {
        for (const auto& f : *fields) {
          if (const auto* name = f.Get<std::string>()) keys->push_back(*name);
        }
      }
    }
  }
  s.conn_ = conn;
  // A new number makes any earlier stream of this connection stale.
  s.id_ = ++conn->stream_seq;
  s.keys_ = std::move(keys);
  s.done_ = false;
  conn->stream_open = true;
  return s;
}

namespace {

// Reads and drops what is left of the open stream.
Status Drain(const ctx::Context& c, Connection& conn) {
  if (!conn.stream_open) return {};
  // Answers are ordered, so unread records must go before the next reply can be reached. A failure
  // hidden among them surfaces here, as the error of the following call.
  VT_TRY(auto m, conn.Summary(c));
  conn.stream_open = false;
  if (m.tag == kFailure) {
    Error err = FailureError(m);
    (void)conn.Reset(c);
    return Fail(err);
  }
  return {};
}

}  // namespace

bool Stream::Next(const ctx::Context& c) {
  if (done_) return false;
  // Checked before reading, since Recv would otherwise take a message that belongs to a later
  // statement.
  if (!conn_ || conn_->stream_seq != id_) {
    done_ = true;
    err_ = NewError("bolt: the records were discarded by a later statement");
    return false;
  }
  auto m = conn_->Recv(c);
  if (!m) {
    done_ = true;
    err_ = m.error();
    conn_->stream_open = false;
    return false;
  }
  if (m->tag == kRecord) {
    // A record without a value list becomes an empty one, for which Get returns null.
    const List* values = m->fields.empty() ? nullptr : m->fields[0].Get<List>();
    current_ = Record(keys_, values ? *values : List{});
    return true;
  }
  // Any summary ends the stream. SUCCESS leaves err_ empty, so callers must check Err() after a
  // false to tell the end from a failure.
  done_ = true;
  conn_->stream_open = false;
  if (m->tag == kFailure) {
    err_ = FailureError(*m);
    (void)conn_->Reset(c);
  } else if (m->tag == kIgnored) {
    err_ = NewError("bolt: the records were ignored by the server");
  }
  return false;
}

// False after a commit, rollback or RESET, which clear in_tx, and after the session begins another
// transaction or returns the connection, which changes tx_seq.
bool Transaction::Open() const { return conn_ && conn_->in_tx && conn_->tx_seq == id_; }

Result<Stream> Transaction::Run(const ctx::Context& c, std::string_view query, const Map& params) {
  if (!Open()) return Fail(NewError("bolt: the transaction is no longer open"));
  VT_CHECK(Drain(c, *conn_));
  if (!Open()) return Fail(NewError("bolt: the transaction is no longer open"));
  // No mode or database is passed: BEGIN already carried them.
  return Stream::Start(c, conn_, query, params, Map{});
}

Status Transaction::Commit(const ctx::Context& c) {
  if (!Open()) return Fail(NewError("bolt: the transaction is no longer open"));
  VT_CHECK(Drain(c, *conn_));
  if (!Open()) return Fail(NewError("bolt: the transaction is no longer open"));
  VT_CHECK(conn_->Send(c, kCommit, {}));
  // Cleared before the answer is read, so a COMMIT the server refuses also leaves the transaction
  // closed.
  conn_->in_tx = false;
  VT_CHECK(conn_->Acknowledged(c, "COMMIT"));
  return {};
}

Status Transaction::Rollback(const ctx::Context& c) {
  // Rolling back a finished transaction succeeds and does nothing, so it can follow a commit.
  if (!Open()) return {};
  if (conn_->stream_open) {
    // RESET ends the transaction and the unread records in one step.
    return conn_->Reset(c);
  }
  VT_CHECK(conn_->Send(c, kRollback, {}));
  conn_->in_tx = false;
  VT_CHECK(conn_->Acknowledged(c, "ROLLBACK"));
  return {};
}

// No connection is taken yet; the first Run or BeginTransaction does that.
Session::Session(std::shared_ptr<DriverState> driver, AccessMode mode, std::string database)
    : driver_(std::move(driver)), mode_(mode), database_(std::move(database)) {}

Session::~Session() { Close(); }

Status Session::Acquire(const ctx::Context& c) {
  if (!driver_) return Fail(NewError("bolt: session is closed"));
  // Otherwise the connection is kept between statements; a broken one is closed and replaced by
  // another from the pool.
  if (conn_ && conn_->broken) {
    conn_->Close();
    conn_.reset();
  }
  if (!conn_) {
    VT_TRY(conn_, driver_->Acquire(c));
  }
  return {};
}

Result<Map> Session::Prepare(const ctx::Context& c) {
  VT_CHECK(Acquire(c));
  // A statement outside the transaction would share its connection and so run inside it.
  if (conn_->in_tx) return Fail(NewError("bolt: the session has an open transaction"));
  VT_CHECK(Drain(c, *conn_));
  Map extra;
  // Sent for reads alone; Bolt takes a missing mode as write.
  if (mode_ == AccessMode::kRead) extra["mode"] = "r";
  if (!database_.empty()) extra["db"] = database_;
  return extra;
}

Result<Stream> Session::Run(const ctx::Context& c, std::string_view query, const Map& params) {
  VT_TRY(auto extra, Prepare(c));
  return Stream::Start(c, conn_, query, params, std::move(extra));
}

Result<Transaction> Session::BeginTransaction(const ctx::Context& c) {
  VT_TRY(auto extra, Prepare(c));
  VT_CHECK(conn_->Send(c, kBegin, {Value(std::move(extra))}));
  VT_CHECK(conn_->Acknowledged(c, "BEGIN"));
  // Set after the server accepted BEGIN, so a refused one leaves the session usable for other
  // statements.
  conn_->in_tx = true;
  return Transaction(conn_, ++conn_->tx_seq);
}

void Session::Close() {
  if (!conn_) {
    driver_.reset();
    return;
  }
  // Unread records or an open transaction must not reach the next borrower. The caller's context
  // may be over by now, so the reset gets its own five seconds; if it fails, Release finds the
  // connection broken and closes it.
  if (!conn_->broken && (conn_->stream_open || conn_->in_tx)) {
    (void)conn_->Reset(ctx::Background().WithTimeout(std::chrono::seconds(5)));
  }
  if (driver_) {
    driver_->Release(std::move(conn_));
  } else {
    conn_->Close();
  }
  conn_.reset();
  driver_.reset();
}

Status Driver::VerifyConnectivity(const ctx::Context& c) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Fail(NewError("bolt: driver is closed"));
  }
  // Opens a new connection even when idle ones exist, so address, version and credentials are all
  // tested; it then joins the pool.
  VT_TRY(auto conn, state_->Open(c));
  state_->Release(std::move(conn));
  return {};
}

Session Driver::NewSession(AccessMode mode, std::string database) const {
  return Session(state_, mode, std::move(database));
}

Status Driver::Close() const {
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
  }
  // Closed outside the lock, as each may wait on its GOODBYE. Connections still lent out are
  // closed when their sessions release them.
  for (auto& conn : idle) conn->Close();
  return {};
}

std::pair<int, int> Driver::LastVersion() const {
  std::lock_guard lock(state_->mu);
  // 0.0 until a first connection has opened.
  return state_->last_version;
}

Result<Driver> NewDriver(std::string_view uri, AuthToken auth, Config config) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return Fail(NewError("bolt: URI " + text::Quote(uri) + " has no scheme"));
  std::string scheme = text::ToLower(uri.substr(0, sep));
  // Both schemes are handled alike, as one direct connection to the given host.
  if (scheme != "bolt" && scheme != "neo4j") {
    bool tls = scheme.find('+') != std::string::npos;
    return Fail(NewError("bolt: unsupported URI scheme " + text::Quote(scheme) +
                         (tls ? " (encrypted connections are not supported)" : "")));
  }
  std::string_view rest = uri.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so a password containing one does not spill into the host.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host, port = "7687";
  // An IPv6 address holds colons itself, so its brackets decide where the port begins:
  // "[::1]:7687" gives host "::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail(NewError("bolt: bad host in URI"));
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(NewError("bolt: bad host in URI"));
      port = std::string(rest.substr(1));
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else {
    host = std::string(rest);
  }
  if (host.empty()) host = "localhost";
  int port_num = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  // The whole text must be a number from 1 to 65535, so "x1", "0" and the empty port of "h:" are
  // all refused.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || port_num < 1 || port_num > 65535) {
    return Fail(NewError("bolt: invalid port " + text::Quote(port) + " in URI"));
  }
  auto state = std::make_shared<DriverState>();
  state->host = host;
  state->port = port;
  state->address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  state->auth = std::move(auth);
  state->config = std::move(config);
  Driver d;
  d.state_ = std::move(state);
  return d;
}

}  // namespace vantri::brennic::graph::bolt
