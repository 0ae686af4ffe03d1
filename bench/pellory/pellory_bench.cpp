// Payments end to end (sign, seal, send over the simulated link, open,
// settle) at 1 and 16 callers, and the one-click demonstration's wall time.
// Anchor: the same chain over a link whose simulated waits take no time, so
// the ratio is the share of the link's latency; for the demonstration, one
// payment of the chain. Alternated over 3 rounds; min/median ratios.
//   pellory_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "products/pellory/gac/client.h"
#include "products/pellory/message/message_testing.h"
#include "products/pellory/message/xml.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/security/envelope.h"
#include "products/pellory/server/demo.h"
#include "products/pellory/server/server.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/engine.h"
#include "products/pellory/settlement/ledger.h"
#include "products/pellory/sspm/gateway.h"
#include "products/pellory/sspm/receiver.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory {
namespace {

using Clock = std::chrono::steady_clock;

// One ground client, one gateway with the master station's receiver that
// opens, parses and settles every delivered payment.
class Chain {
 public:
  Chain(std::shared_ptr<security::CA> ca, bool instant_link) : ca_(std::move(ca)) {
    client_ = *gac::NewClient("GAC-BENCH", "CN", ca_);
    auto hcc = ca_->IssuedCert("HCC-01");
    hcc_priv_ = hcc->PrivHex;
    client_->SetEncrRecipient(hcc->Cert->PubKeyHex);
    sspm::GatewayOptions opts;
    if (instant_link) opts.Wait = [](const ctx::Context& c, std::chrono::milliseconds) { return !c.Done(); };
    gw_ = sspm::NewGateway(sspm::NewDemoTopology(), server::gatewayLinkConfig, server::gatewayISLConfig, opts);
    store_ = settlement::NewMemoryAccountStore();
    for (const char* id : {"PAYER", "PAYEE", "FEE"}) {
      settlement::Account a;
      a.ID = id;
      a.Currency = "EUR";
      (void)store_->OpenAccount(ctx::Background(), &a);
    }
    (void)store_->AdjustBalance(ctx::Background(), "PAYER", std::int64_t{1} << 60);
    ledger_ = settlement::NewLedger(store_);
    engine_ = settlement::NewEngine(store_, ledger_, "FEE");
    rx_ = std::make_unique<sspm::InboxReceiver>(gw_, [this](const message::LinkFrame& f) { settle(f); });
  }
  ~Chain() { rx_.reset(); }

  // One payment from creation to settlement; false on any failure.
  bool Pay(const std::string& id) {
    message::Pacs008 p = message::testing::ValidPacs008();
    p.MsgID = id;
    p.Amount = 10000;
    std::future<bool> settled;
    {
      std::lock_guard lock(mu_);
      settled = waiting_[id].get_future();
    }
    auto pay = client_->CreatePayment(std::make_shared<const message::Pacs008>(p));
    if (!pay || !client_->SignPayment(pay->get())) return false;
    if (!client_->SendToHCC(ctx::Background().WithTimeout(std::chrono::seconds(15)), gw_.get(), pay->get(), "PRIMARY"))
      return false;
    return settled.wait_for(std::chrono::seconds(15)) == std::future_status::ready && settled.get();
  }

 private:
  void settle(const message::LinkFrame& f) {
    bool ok = false;
    std::string id;
    security::Envelope env;
    if (auto j = json::Parse(f.Payload); j && security::FromJson(*j, env)) {
      if (auto plain = security::Open(&env, hcc_priv_, client_->PubKey)) {
        if (auto msg = message::ParsePacs008(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))) {
          id = msg->MsgID;
          ok = static_cast<bool>(engine_->SettleInternal(ctx::Background(), &*msg, "PAYER", "PAYEE"));
        }
      }
    }
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(id); it != waiting_.end()) {
      it->second.set_value(ok);
      waiting_.erase(it);
    }
  }

  std::shared_ptr<security::CA> ca_;
  std::shared_ptr<gac::Client> client_;
  std::string hcc_priv_;
  std::shared_ptr<sspm::Gateway> gw_;
  std::shared_ptr<settlement::MemoryAccountStore> store_;
  std::shared_ptr<settlement::Ledger> ledger_;
  std::unique_ptr<settlement::Engine> engine_;
  std::mutex mu_;
  std::map<std::string, std::promise<bool>> waiting_;
  std::unique_ptr<sspm::InboxReceiver> rx_;
};

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  int failed = 0;
};

Figures Run(Chain& chain, int callers, int per_caller, const std::string& tag) {
  std::vector<double> lat_ms;
  std::mutex mu;
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> mine;
      for (int i = 0; i < per_caller; ++i) {
        const auto s = Clock::now();
        if (!chain.Pay(tag + "-" + std::to_string(t) + "-" + std::to_string(i))) ++failed;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
      std::lock_guard lock(mu);
      lat_ms.insert(lat_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat_ms.begin(), lat_ms.end());
  Figures f;
  f.per_second = lat_ms.size() / secs;
  f.p99_ms = lat_ms.empty() ? 0 : lat_ms[std::min(lat_ms.size() - 1, static_cast<size_t>(lat_ms.size() * 0.99))];
  f.failed = failed;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace vantri::pellory

int main() {
  using namespace vantri::pellory;
  auto ca = *security::DefaultPKI();
  Chain ours(ca, false), anchor(ca, true);
  struct Series {
    std::vector<double> ours_pps, anchor_pps, ours_p99, anchor_p99;
  };
  std::map<int, Series> series;
  std::vector<double> demo_ms, one_payment_ms;
  int failures = 0;
  for (int round = 1; round <= 3; ++round) {
    for (int callers : {1, 16}) {
      const int per_caller = callers == 1 ? 100 : 25;
      const std::string tag = "R" + std::to_string(round) + "C" + std::to_string(callers);
      Figures o = Run(ours, callers, per_caller, tag + "o");
      Figures a = Run(anchor, callers, per_caller, tag + "a");
      failures += o.failed + a.failed;
      auto& s = series[callers];
      s.ours_pps.push_back(o.per_second);
      s.anchor_pps.push_back(a.per_second);
      s.ours_p99.push_back(o.p99_ms);
      s.anchor_p99.push_back(a.p99_ms);
      std::printf("round %d, %2d callers: ours %8.1f/s p99 %7.2f ms | anchor %8.1f/s p99 %7.2f ms\n", round, callers,
                  o.per_second, o.p99_ms, a.per_second, a.p99_ms);
    }
    const auto s = Clock::now();
    auto result = vantri::pellory::server::runDemo(vantri::ctx::Background().WithTimeout(std::chrono::seconds(30)), {},
                                                   ca, nullptr);
    demo_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    if (!result || !(*result)["success"].get<bool>()) ++failures;
    const auto p = Clock::now();
    if (!ours.Pay("DEMO-ANCHOR-" + std::to_string(round))) ++failures;
    one_payment_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p).count());
    std::printf("round %d, demonstration %7.2f ms | anchor one payment %7.2f ms\n", round, demo_ms.back(),
                one_payment_ms.back());
  }
  for (auto& [callers, s] : series) {
    std::vector<double> ratio;
    for (size_t i = 0; i < s.ours_pps.size(); ++i) ratio.push_back(s.ours_pps[i] / s.anchor_pps[i]);
    std::printf("%2d callers: ours median %.1f/s p99 %.2f ms; anchor median %.1f/s p99 %.2f ms; "
                "throughput ratio ours/anchor min %.3f median %.3f\n",
                callers, Median(s.ours_pps), Median(s.ours_p99), Median(s.anchor_pps), Median(s.anchor_p99),
                *std::min_element(ratio.begin(), ratio.end()), Median(ratio));
  }
  std::vector<double> demo_ratio;
  for (size_t i = 0; i < demo_ms.size(); ++i) demo_ratio.push_back(demo_ms[i] / one_payment_ms[i]);
  std::printf("demonstration: median %.2f ms; ratio to one payment min %.2f median %.2f\n", Median(demo_ms),
              *std::min_element(demo_ratio.begin(), demo_ratio.end()), Median(demo_ratio));
  std::printf("failures: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
