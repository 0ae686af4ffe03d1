// The chat bot of the real ostrel program against the fake open platform:
// the time from an event pushed on the long connection to the reply that
// reaches the fake, for /help, with 1 and 20 senders at once, beside GET
// /api/v1/me on the same program at the same concurrency (p50 and p99 of
// each, 3 alternated rounds). And, at package level, 500 streamed updates
// into one card-entity preview against 500 plain message patches.
//   build-rel/bench/ostrel/ostrel_feishu_bot_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "products/ostrel/feishu/platform.h"
#include "products/ostrel/feishu/preview.h"
#include "products/ostrel/feishu/rich_card.h"
#include "testing/fake_feishu.h"

using namespace vantri;
using Clock = std::chrono::steady_clock;

namespace {

// Given to the program through its environment at start and used again for the admin login, so the
// two uses have to agree.
constexpr const char* kPassword = "bench-Feishu-admin-3307";
constexpr int kPerSender = 40;

// Arrival times of the replies, by the message id they answer.
class ReplyClock {
 public:
  // Called from the fake's request handler while senders wait on other threads. The time is stored
  // under the lock before the wake-up, so a reply that arrives ahead of Wait is kept and found
  // there.
  void Arrived(const std::string& message_id) {
    std::lock_guard lock(mu_);
    at_[message_id] = Clock::now();
    cv_.notify_all();
  }
  std::optional<Clock::time_point> Wait(const std::string& message_id) {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so a reply already recorded returns at once.
    // Several senders share the one condition variable, so each wake-up makes them look for their
    // own id. After 20 seconds without it the result is empty.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return at_.contains(message_id); })) return std::nullopt;
    return at_[message_id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> at_;
};

struct Percentiles {
  double p50 = 0, p99 = 0;  // milliseconds
};

// Takes the samples by value because it sorts them. No samples give 0 for both figures.
Percentiles Of(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  // The index is q times the count, rounded down and capped at the last element. With 40 samples
  // p99 is index 39, the slowest call; with 800 it is index 792.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.50), at(0.99)};
}

// `senders` threads, each timing kPerSender calls of one(sender, i) in turn.
std::vector<double> Run(int senders, const std::function<std::optional<double>(int, int)>& one) {
  // Sized before the threads start and not resized afterwards. Each thread appends to its own
  // inner vector, so the samples need no lock.
  std::vector<std::vector<double>> per(static_cast<size_t>(senders));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // A call without a result adds to the failure count and leaves no sample, so the
        // percentiles describe successful calls alone.
        if (auto ms = one(s, i)) per[static_cast<size_t>(s)].push_back(*ms);
        else ++failed;
      }
    });
  // The merge below reads vectors that the threads write, so all of them must have finished first.
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%d calls failed\n", failed.load());
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts the fake, then the program configured to talk to it, then logs in and binds the senders.
// After that it alternates /help rounds with /me rounds. Returns 1 if a step of the setup fails;
// failed calls during the rounds are counted by Run.
int EventToReply() {
  testing::FakeFeishu fs;
  ReplyClock replies;
  fs.Handle("POST", "/open-apis/im/v1/messages/*", [&](const testing::FakeFeishu::Request& r) {
    // /open-apis/im/v1/messages/<id>/reply
    const std::string tail = r.path.substr(std::string("/open-apis/im/v1/messages/").size());
    // Cuts the id of the answered message out of the path: "om_b7/reply" gives "om_b7", the key
    // that the sender of that event waits for.
    replies.Arrived(tail.substr(0, tail.find('/')));
    return testing::FakeFeishu::OK({{"message_id", "om_r_" + tail}});
  });
  ostrel::e2e::OstrelProcess proc;
  // The app id, secret and domain come from the running fake, so the program signs in there and
  // not at the public service. allow_from "*" lets the made-up senders through.
  auto started = proc.Start({.extra_config = "feishu:\n  enabled: true\n  app_id: \"" + fs.Options().appID +
                                             "\"\n  app_secret: \"" + fs.Options().appSecret + "\"\n  domain: \"" +
                                             fs.URL() + "\"\n  allow_from: \"*\"\n",
                             .env = {{"DEFAULT_ADMIN_PASSWORD", kPassword}}});
  if (!started) {
    std::fprintf(stderr, "ostrel did not start: %s\n", ErrorText(started.error()).c_str());
    return 1;
  }
  // Events travel over the long connection, so nothing can be pushed until the program has opened
  // it.
  if (!fs.WaitFor([&] { return fs.OpenConnections() == 1; })) {
    std::fprintf(stderr, "no long connection\n");
    return 1;
  }
  http::Client c;
  auto login = c.DoJSON(ctx::Background(), "POST", proc.BaseURL() + "/api/v1/auth/login",
                        Json{{"username", "admin"}, {"password", kPassword}});
  if (!login || login->status != 200) return 1;
  const std::string token = (*login->JSON())["token"];
  constexpr int kSenders = 20;
  for (int s = 0; s < kSenders; ++s) {
    // Known to the platform, as real senders and chats are: their names are
    // looked up once and kept, not asked again for every event.
    fs.AddUser("ou_bench_" + std::to_string(s), "bench " + std::to_string(s));
    fs.AddChat("oc_bench_" + std::to_string(s), "bench chat " + std::to_string(s));
    // Binds each test sender to the admin account before the first event. The token from the login
    // authorises this call and the /me requests later.
    auto put = c.Do(ctx::Background(), {.method = "PUT",
                                         .url = proc.BaseURL() + "/api/v1/feishu/bindings/ou_bench_" + std::to_string(s),
                                         .headers = {{"Authorization", "Bearer " + token},
                                                     {"Content-Type", "application/json"}},
                                         .body = R"({"username":"admin"})"});
    if (!put || put->status != 200) return 1;
  }

  // Shared by all the threads and rounds, so no message id is used twice. A repeated id would find
  // the arrival time of an earlier reply in ReplyClock and give a meaningless latency.
  std::atomic<int> seq{0};
  auto help = [&](int sender, int) -> std::optional<double> {
    const std::string id = "om_b" + std::to_string(++seq);
    // The event carries wall-clock time, as a sender's message would. The latency is taken from
    // the steady clock, which clock adjustments do not move.
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    Json event{{"sender", {{"sender_id", {{"open_id", "ou_bench_" + std::to_string(sender)}}}}},
               {"message",
                {{"message_id", id},
                 {"chat_id", "oc_bench_" + std::to_string(sender)},
                 {"chat_type", "p2p"},
                 {"message_type", "text"},
                 {"content", R"({"text":"/help"})"},
                 {"create_time", std::to_string(now_ms.count())}}}};
    // Read after the event has been built, so the JSON work is left out and the push itself is
    // included.
    const auto t0 = Clock::now();
    if (fs.PushEvent("im.message.receive_v1", event).empty()) return std::nullopt;
    auto at = replies.Wait(id);
    if (!at) return std::nullopt;
    return Ms(*at - t0);
  };
  auto me = [&](int, int) -> std::optional<double> {
    // One client per thread, so senders do not share one. Run starts new threads each time, so a
    // client serves the kPerSender calls of one round and is then destroyed.
    static thread_local http::Client client;
    const auto t0 = Clock::now();
    auto r = client.Do(ctx::Background(),
                       {.url = proc.BaseURL() + "/api/v1/me", .headers = {{"Authorization", "Bearer " + token}}});
    if (!r || r->status != 200) return std::nullopt;
    return Ms(Clock::now() - t0);
  };

  std::printf("event to reply for /help at the fake, against GET /api/v1/me; %d calls per sender, 3 rounds\n",
              kPerSender);
  for (int senders : {1, kSenders}) {
    std::vector<double> p50, p99, r50, r99;
    Percentiles last_ours, last_anchor;
    for (int round = 0; round < 3; ++round) {
      const Percentiles o = Of(Run(senders, help));
      const Percentiles a = Of(Run(senders, me));
      p50.push_back(o.p50), p99.push_back(o.p99);
      // Each ratio pairs figures from the same round, so it has to be taken before the sorting
      // below, which orders every list on its own.
      r50.push_back(o.p50 / a.p50), r99.push_back(o.p99 / a.p99);
      last_ours = o, last_anchor = a;
    }
    std::sort(r50.begin(), r50.end());
    std::sort(r99.begin(), r99.end());
    std::sort(p50.begin(), p50.end());
    std::sort(p99.begin(), p99.end());
    // Index 0 is the minimum and index 1 the median of three. The printed medians of p50 and p99
    // can come from different rounds, and the /me figures are from the last round, not a median.
    std::printf("%2d sender(s): /help p50 %.2f ms p99 %.2f ms (median rounds); last round /me p50 %.2f ms p99 %.2f "
                "ms\n    ratio p50 min %.2f median %.2f   ratio p99 min %.2f median %.2f\n",
                senders, p50[1], p99[1], last_anchor.p50, last_anchor.p99, r50[0], r50[1], r99[0], r99[1]);
    (void)last_ours;
  }
  proc.Terminate();
  return 0;
}

// Opens one preview card, then compares streaming text into it with patching the message that
// shows it. Both sides use the same platform object and the same fake, whose handlers answer at
// once, so the difference lies mostly in what the client does per update.
int StreamedPreview() {
  testing::FakeFeishu fs;
  fs.Handle("POST", "/open-apis/cardkit/v1/cards", [](const auto&) { return testing::FakeFeishu::OK({{"card_id", "card_b"}}); });
  fs.Handle("PUT", "/open-apis/cardkit/v1/cards/*", [](const auto&) { return testing::FakeFeishu::OK(); });
  fs.Handle("PATCH", "/open-apis/im/v1/messages/*", [](const auto&) { return testing::FakeFeishu::OK(); });
  auto made = ostrel::feishu::newPlatform("feishu", ostrel::feishu::kFeishuDomain,
                                          {{"app_id", fs.Options().appID},
                                           {"app_secret", fs.Options().appSecret},
                                           {"domain", fs.URL()}});
  if (!made) return 1;
  auto& p = *ostrel::feishu::feishuPlatform(**made);
  const auto c = ctx::Background();
  const std::string first = ostrel::feishu::buildRichCard("done", {}, "", true, "");
  auto h = p.SendPreviewStart(c, ostrel::feishu::replyContext{.chatID = "oc_bench"}, first);
  if (!h) return 1;
  // The anchor patches by message id, which sits inside the opaque handle. any_cast throws if the
  // handle holds another type, so this line depends on what SendPreviewStart stores.
  const std::string message_id = std::any_cast<std::shared_ptr<ostrel::feishu::feishuPreviewHandle>>(*h)->messageID;
  std::string answer;
  int failed = 0;
  bench::Compare(
      "500 stream frames into one card entity",
      [&] {
        // Both sides start again from empty text, so they send the same 500 steps. Each update
        // carries the whole text so far: "词" is 3 bytes in UTF-8, so the last one holds 1,500
        // bytes.
        answer.clear();
        for (int i = 0; i < 500; ++i) {
          answer += "词";
          if (!p.StreamRichCardText(c, *h, answer)) ++failed;
        }
      },
      [&] {
        answer.clear();
        for (int i = 0; i < 500; ++i) {
          answer += "词";
          // Here the complete card is built again around the text for every update, while the
          // streaming side passes just the text.
          if (!p.patchCardMessage(c, message_id, ostrel::feishu::buildRichCard("done", {}, answer, true, ""))) ++failed;
        }
      },
      1, bench::kMilliseconds);
  if (failed) std::fprintf(stderr, "%d calls failed\n", failed);
  return 0;
}

}  // namespace

int main() {
  // Line buffering shows each result as soon as it is printed, even when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (int rc = StreamedPreview(); rc != 0) return rc;
  return EventToReply();
}
