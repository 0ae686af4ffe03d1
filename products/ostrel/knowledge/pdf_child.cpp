/*
 * Reads PDFs in a separate reader process and turns its answer into a ParsedDocument. In the
 * parent, ParseBytes sizes the limits with PDFBudget, runChild feeds the file to the child and
 * collects its output, and DecodeReaderAnswer checks that output before it is used. In the child,
 * RunPDFReader limits itself, reads the whole file and writes what EncodeReaderAnswer builds. The
 * encoder and decoder describe one format and must change together.
 */
#include "products/ostrel/knowledge/pdf_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <tuple>

#include "platform/text/text.h"

extern char** environ;

namespace vantri::ostrel::knowledge {
namespace {

constexpr std::string_view kMagic = "VTPDF1\n";
constexpr std::string_view kEnd = "END";
// The answer never holds more than the text bound plus its framing.
constexpr size_t kMaxAnswerBytes = kMaxPDFTextBytes * 2 + (8u << 20);

// Host byte order is enough: parent and child run on one machine, and Reader::U32 copies the bytes
// back the same way.
void putU32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
void putText(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Cursor over an answer it does not own. at_ never passes s_.size(), so the subtractions below
// cannot wrap. After a false return the position may have moved (Text consumes the length first),
// so callers give up at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool U32(uint32_t& v) {
    if (s_.size() - at_ < 4) return false;
    std::memcpy(&v, s_.data() + at_, 4);
    at_ += 4;
    return true;
  }
  bool Text(std::string& out) {
    uint32_t n = 0;
    // The length is checked against what is left before anything is copied, so a false length
    // allocates nothing.
    if (!U32(n) || s_.size() - at_ < n) return false;
    out.assign(s_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool Lit(std::string_view lit) {
    if (s_.substr(at_, lit.size()) != lit) return false;
    at_ += lit.size();
    return true;
  }
  bool AtEnd() const { return at_ == s_.size(); }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

ParsedDocument printableDocument(std::string_view bytes) {
  return ParsedDocument{"pdf-degraded", TextLinesToBlocks(PrintableText(bytes))};
}

// Owns one descriptor. Close may be called again, and runChild reads fd < 0 as "this end is
// finished".
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Runs the reader over bytes; the answer's bytes, or none when the child
// did not finish cleanly (crash, limit, deadline, bad exit).
std::optional<std::string> runChild(const ctx::Context& c, const ChildPDFOptions& o, std::string_view bytes,
                                    bool& cancelled) {
  const std::string reader = o.Reader.empty() ? DefaultPDFReaderPath() : o.Reader;
  // Standard input is a socket, so that a write after the child has gone
  // fails without a SIGPIPE.
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return std::nullopt;
  Fd in_r{in[0]}, in_w{in[1]};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  Fd out_r{out[0]}, out_w{out[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Actions run in the order they were added: this one must follow the dup2 calls, which still
  // need the parent's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An exec keeps the blocked mask and ignored signals, so both are reset here rather than taken
  // over from the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group, which lets kill(-pid) below reach processes it
  // started as well.
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string cpu = std::to_string(o.CPUSeconds), mem = std::to_string(o.MemoryBytes);
  char* argv[] = {const_cast<char*>(reader.c_str()), const_cast<char*>(cpu.c_str()), const_cast<char*>(mem.c_str()),
                  nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, reader.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  // The parent must drop its copies of the child's ends: with out_w open here, reading out_r would
  // never see end of file.
  in_r.Close();
  out_w.Close();
  ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + o.Wall;
  std::string answer;
  size_t sent = 0;
  bool ok = true;
  char buf[1 << 16];
  // Sending and receiving share one loop, so neither side can block for good on a full buffer. A
  // normal end is end of file on the child's output.
  while (out_r.fd >= 0) {
    if (c.Done()) {
      cancelled = true;
      ok = false;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ok = false;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Waits at most 100 ms so that a cancelled context is noticed soon: 30000 ms left waits 100,
    // 40 ms left waits 40.
    const int wait = static_cast<int>(std::min<long long>(left, 100));
    if (::poll(fds, n, wait) < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    // fds[1] is filled only while in_w is open, hence the test of in_w.fd first.
    if (in_w.fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::send(in_w.fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 1 << 16),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<size_t>(w);
      // Closing gives the child the end of file its read loop waits for; an empty file gets there
      // on the first pass. A failed send only stops the feeding: the exit status and answer still
      // decide.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == bytes.size()) in_w.Close();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r > 0) {
        answer.append(buf, static_cast<size_t>(r));
        if (answer.size() > kMaxAnswerBytes) {
          ok = false;
          break;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.Close();
      }
    }
  }
  in_w.Close();
  out_r.Close();
  // Comes before waitpid: until the child is reaped, its pid cannot pass to another process.
  if (!ok) ::kill(-pid, SIGKILL), ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Even a complete answer is dropped when the child was killed or exited non-zero.
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace

// A variable set to nothing counts as unset. The bare name is a relative path, as posix_spawn does
// not search PATH.
std::string DefaultPDFReaderPath() {
  if (const char* env = std::getenv("OSTREL_PDF_READER"); env && *env) return env;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "ostrel-pdf-reader";
  return (self.parent_path() / "ostrel-pdf-reader").string();
}

ChildPDFParser::ChildPDFParser(ChildPDFOptions opts) : opts_(std::move(opts)) {}

Result<std::string> ChildPDFParser::Parse(std::string_view content) const {
  VT_TRY(auto doc, ParseBytes(ctx::Background(), content));
  return doc.PlainText();
}

// With the default options, one page with 6 MiB of streams gets 2 + 6 + 0 = 8 CPU seconds and 17 s
// of wall clock; 1500 small pages get 2 + 15 = 17, and their 35 s are cut to Wall's 30. Divisions
// round down.
std::pair<int, std::chrono::milliseconds> PDFBudget(const ChildPDFOptions& o, std::string_view bytes) {
  const PDFWork w = ScanPDFWork(bytes);
  const size_t per_byte = o.CPUBytesPerSecond == 0 ? 1 : o.CPUBytesPerSecond;
  const size_t per_page = o.CPUPagesPerSecond == 0 ? 1 : o.CPUPagesPerSecond;
  // At least 1, because RunPDFReader sets no CPU limit for 0.
  const size_t cap = static_cast<size_t>(std::max(o.CPUSeconds, 1));
  const size_t cpu = std::min(cap, static_cast<size_t>(std::max(o.CPUBaseSeconds, 1)) + w.StreamBytes / per_byte +
                                       w.Pages / per_page);
  const auto wall = std::min<std::chrono::milliseconds>(o.Wall, std::chrono::seconds(2 * cpu + 1));
  return {static_cast<int>(cpu), wall};
}

Result<ParsedDocument> ChildPDFParser::ParseBytes(const ctx::Context& c, std::string_view bytes) const {
  bool cancelled = false;
  ChildPDFOptions sized = opts_;
  std::tie(sized.CPUSeconds, sized.Wall) = PDFBudget(opts_, bytes);
  auto raw = runChild(c, sized, bytes, cancelled);
  // Tested before raw, which is empty in this case too and would pass for a failed child.
  if (cancelled) return Fail(c.Err() ? c.Err() : NewError("PDF 解析已取消"));
  if (!raw) return printableDocument(bytes);
  auto answer = DecodeReaderAnswer(*raw);
  if (!answer) return printableDocument(bytes);
  // May hold the child's refusal, which is returned as an error and not replaced by the degraded
  // reading.
  return std::move(*answer);
}

// Layout: magic, status, body, end mark. Status 1 carries one text; status 0 carries the format,
// the block count, then type, level and text per block. Texts carry their length, so they may
// contain the end mark.
std::string EncodeReaderAnswer(const Result<ParsedDocument>& doc) {
  std::string out(kMagic);
  if (!doc) {
    putU32(out, 1);
    putText(out, doc.error() ? doc.error()->Error() : "PDF 解析失败");
  } else {
    putU32(out, 0);
    putText(out, doc->Format);
    putU32(out, static_cast<uint32_t>(doc->Blocks.size()));
    for (const auto& b : doc->Blocks) {
      putText(out, b.Type);
      putU32(out, static_cast<uint32_t>(b.Level));
      putText(out, b.Text);
    }
  }
  out += kEnd;
  return out;
}

// Two kinds of failure stay apart: nullopt means broken bytes, a Result holding an error means the
// child refused the file.
std::optional<Result<ParsedDocument>> DecodeReaderAnswer(std::string_view bytes) {
  Reader r(bytes);
  uint32_t status = 0;
  if (!r.Lit(kMagic) || !r.U32(status)) return std::nullopt;
  if (status == 1) {
    std::string why;
    if (!r.Text(why) || !r.Lit(kEnd) || !r.AtEnd()) return std::nullopt;
    return Result<ParsedDocument>(Fail(NewError(why)));
  }
  if (status != 0) return std::nullopt;
  ParsedDocument doc;
  uint32_t n = 0;
  if (!r.Text(doc.Format) || !r.U32(n)) return std::nullopt;
  // n is only a claim, so nothing is reserved for it. Each round consumes at least 12 bytes, and a
  // count too large fails when the bytes run out.
  for (uint32_t i = 0; i < n; ++i) {
    ParsedBlock b;
    uint32_t level = 0;
    if (!r.Text(b.Type) || !r.U32(level) || !r.Text(b.Text)) return std::nullopt;
    if (b.Type != "heading" && b.Type != "paragraph" && b.Type != "table") return std::nullopt;
    // Checked while unsigned: a level of -1 arrives as 4294967295 and is refused.
    if (level > 6 || !WellFormedUtf8(b.Text)) return std::nullopt;
    b.Level = static_cast<int>(level);
    doc.Blocks.push_back(std::move(b));
  }
  if (doc.Format != "pdf" && doc.Format != "pdf-degraded") return std::nullopt;
  if (!r.Lit(kEnd) || !r.AtEnd()) return std::nullopt;
  return Result<ParsedDocument>(std::move(doc));
}

// Exits 0 once an answer is written, even a refusal; 2 for input over the size bound; 3 when
// writing fails. runChild discards the output of the last two.
int RunPDFReader(int argc, char** argv) {
  if (argc >= 3) {
    // The limits are set before any input is read. A missing, unreadable or zero argument leaves
    // its limit as inherited.
    if (auto cpu = text::ParseInt(argv[1]); cpu && *cpu > 0) {
      rlimit l{static_cast<rlim_t>(*cpu), static_cast<rlim_t>(*cpu)};
      ::setrlimit(RLIMIT_CPU, &l);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Address and thread sanitizers reserve their shadow memory at start:
    // under a limit of address space their next mapping fails and the
    // reader would always die.
    if (auto mem = text::ParseUint(argv[2]); mem && *mem > 0) {
      rlimit l{static_cast<rlim_t>(*mem), static_cast<rlim_t>(*mem)};
      ::setrlimit(RLIMIT_AS, &l);
    }
#endif
  }
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so the buffer exceeds the bound by at most one chunk.
    if (bytes.size() > kMaxDocumentBytes) return 2;
  }
  const std::string answer = EncodeReaderAnswer(PDFParser().ParseBytes(ctx::Background(), bytes));
  // A write to a pipe may take only part of the answer, so the loop goes on from at.
  for (size_t at = 0; at < answer.size();) {
    ssize_t n = ::write(1, answer.data() + at, answer.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 3;
    at += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace vantri::ostrel::knowledge
