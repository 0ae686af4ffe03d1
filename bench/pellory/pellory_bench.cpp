// Payments end to end (sign, seal, send over the simulated link, open,
// settle) at 1 and 16 callers, and the one-click demonstration's wall time.
// Anchor: the same chain over a link whose simulated waits take no time, so
// the ratio is the share of the link's latency; for the demonstration, one
// payment of the chain. Alternated over 3 rounds; min/median ratios.
// Then the work of one payment (the chain over the instant link, one caller)
// beside its SM2 floor: a sign, a verify and two key agreements made with
// the same OpenSSL calls on keys read once (and beside the chain's own SM2
// work, which signs twice: the payment and its envelope).
//   pellory_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "bench/lib/compare.h"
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
  // Builds both ends of the chain in one process. The CA has to hold an issued certificate for
  // HCC-01 already, as its key pair is read from there.
  Chain(std::shared_ptr<security::CA> ca, bool instant_link) : ca_(std::move(ca)) {
    client_ = *gac::NewClient("GAC-BENCH", "CN", ca_);
    auto hcc = ca_->IssuedCert("HCC-01");
    hcc_priv_ = *crypto::SM2PrivateKeyFromHex(hcc->PrivHex);
    gac_pub_ = *crypto::SM2PublicKeyFromHex(client_->PubKey);
    // The client seals for the public key whose private half is hcc_priv_. With any other
    // recipient, settle could not open the envelopes and no payment would complete.
    client_->SetEncrRecipient(hcc->Cert->PubKeyHex);
    sspm::GatewayOptions opts;
    // The replacement wait returns at once, and still reports false when the context is done, so a
    // cancelled or expired send is noticed on the instant link too.
    if (instant_link) opts.Wait = [](const ctx::Context& c, std::chrono::milliseconds) { return !c.Done(); };
    gw_ = sspm::NewGateway(sspm::NewDemoTopology(), server::gatewayLinkConfig, server::gatewayISLConfig, opts);
    store_ = settlement::NewMemoryAccountStore();
    // The payer is then credited with 2^60, enough for about 10^14 payments of 10,000, so a long
    // run cannot fail for lack of funds.
    for (const char* id : {"PAYER", "PAYEE", "FEE"}) {
      settlement::Account a;
      a.ID = id;
      a.Currency = "EUR";
      (void)store_->OpenAccount(ctx::Background(), &a);
    }
    (void)store_->AdjustBalance(ctx::Background(), "PAYER", std::int64_t{1} << 60);
    ledger_ = settlement::NewLedger(store_);
    engine_ = settlement::NewEngine(store_, ledger_, "FEE");
    // Created last: its callback uses the keys, the engine and the waiting map, and a frame may
    // arrive as soon as the receiver exists.
    rx_ = std::make_unique<sspm::InboxReceiver>(gw_, [this](const message::LinkFrame& f) { settle(f); });
  }
  // The receiver goes first, while everything that its callback uses still exists.
  ~Chain() { rx_.reset(); }

  // One payment from creation to settlement; false on any failure.
  bool Pay(const std::string& id) {
    // Starts from a valid sample message and changes the id and the amount. The id has to be
    // unique among payments under way, since it is the key by which settle finds the caller.
    message::Pacs008 p = message::testing::ValidPacs008();
    p.MsgID = id;
    p.Amount = 10000;
    std::future<bool> settled;
    {
      // The promise is registered before the send, because the payment may be settled before
      // SendToHCC returns. Without an entry the outcome would be dropped, and the caller would
      // wait out its 15 seconds.
      std::lock_guard lock(mu_);
      settled = waiting_[id].get_future();
    }
    auto pay = client_->CreatePayment(std::make_shared<const message::Pacs008>(p));
    if (!pay || !client_->SignPayment(pay->get())) return false;
    if (!client_->SendToHCC(ctx::Background().WithTimeout(std::chrono::seconds(15)), gw_.get(), pay->get(), "PRIMARY"))
      return false;
    // The wait has its own 15 seconds on top of the send's limit. get() is reached only when the
    // outcome is ready, so it does not block; a timeout and a refused settlement both give false.
    return settled.wait_for(std::chrono::seconds(15)) == std::future_status::ready && settled.get();
  }

 private:
  // Takes the payment apart in reverse order: JSON, envelope, message, then the booking. If a step
  // fails before the message is parsed, the id stays empty, no caller is found and Pay ends by its
  // timeout; a refused booking reaches the caller at once as false.
  void settle(const message::LinkFrame& f) {
    bool ok = false;
    std::string id;
    security::Envelope env;
    if (auto j = json::Parse(f.Payload); j && security::FromJson(*j, env)) {
      if (auto plain = security::Open(&env, *hcc_priv_, *gac_pub_)) {
        if (auto msg = message::ParsePacs008(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))) {
          id = msg->MsgID;
          ok = static_cast<bool>(engine_->SettleInternal(ctx::Background(), &*msg, "PAYER", "PAYEE"));
        }
      }
    }
    // The lock is taken only for the map, so opening and settling a payment does not hold up
    // callers that are registering theirs.
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(id); it != waiting_.end()) {
      // The outcome is set before the entry is erased. The caller's future keeps the shared state
      // alive after the promise is gone.
      it->second.set_value(ok);
      waiting_.erase(it);
    }
  }

  std::shared_ptr<security::CA> ca_;
  std::shared_ptr<gac::Client> client_;
  // The master station's key and the client's certificate key, as it keeps them.
  std::optional<crypto::SM2PrivateKey> hcc_priv_;
  std::optional<crypto::SM2PublicKey> gac_pub_;
  std::shared_ptr<sspm::Gateway> gw_;
  std::shared_ptr<settlement::MemoryAccountStore> store_;
  std::shared_ptr<settlement::Ledger> ledger_;
  std::unique_ptr<settlement::Engine> engine_;
  std::mutex mu_;
  // Message id to the caller waiting for it, guarded by mu_. Pay adds the entry and settle removes
  // it.
  std::map<std::string, std::promise<bool>> waiting_;
  std::unique_ptr<sspm::InboxReceiver> rx_;
};

// Failed payments are included in the rate and in the p99, so both figures mean little unless
// failed is 0.
struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  int failed = 0;
};

// Each caller starts its next payment only when the last one has ended, so at most `callers`
// payments are under way. The rate is taken over the wall time of the whole run, including the
// starting and joining of the threads.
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
      // Each thread collects its own times and merges them once at the end, which keeps the lock
      // out of the measured payments.
      std::lock_guard lock(mu);
      lat_ms.insert(lat_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat_ms.begin(), lat_ms.end());
  Figures f;
  f.per_second = lat_ms.size() / secs;
  // With 100 times the index is 99, the largest value; with 400 it is 396, the fourth largest. The
  // upper bound keeps the index inside the vector.
  f.p99_ms = lat_ms.empty() ? 0 : lat_ms[std::min(lat_ms.size() - 1, static_cast<size_t>(lat_ms.size() * 0.99))];
  f.failed = failed;
  return f;
}

// The SM2 operations of a payment straight on OpenSSL, keys read once.
class SM2Floor {
 public:
  // Makes two key pairs, a_ to sign and verify and both for the agreements, and one signature for
  // Payment to verify. The group and the scratch context have to exist before point() uses them.
  SM2Floor() {
    a_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    b_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    group_ = EC_GROUP_new_by_curve_name(NID_sm2);
    bn_ = BN_CTX_new();
    // OpenSSL allocates the number because the pointer passed in is null; the destructor frees it.
    EVP_PKEY_get_bn_param(a_, OSSL_PKEY_PARAM_PRIV_KEY, &da_);
    EVP_PKEY_get_bn_param(b_, OSSL_PKEY_PARAM_PRIV_KEY, &db_);
    qa_ = point(a_);
    qb_ = point(b_);
    // A DER signature of two 256-bit numbers takes at most 2 + 2 * (2 + 33) = 72 bytes. It is cut
    // to its real length afterwards, as the verification has to be given the exact size.
    sig_.resize(72);
    size_t len = sig_.size();
    sign(sig_.data(), &len);
    sig_.resize(len);
  }
  ~SM2Floor() {
    EC_POINT_free(qa_);
    EC_POINT_free(qb_);
    BN_free(da_);
    BN_free(db_);
    BN_CTX_free(bn_);
    EC_GROUP_free(group_);
    EVP_PKEY_free(a_);
    EVP_PKEY_free(b_);
  }
  // `signs` signatures, a verify and two key agreements.
  void Payment(int signs) {
    unsigned char sig[72];
    for (int i = 0; i < signs; ++i) {
      // The length goes in as the room available and comes out as the size written, so it is set
      // again for each signature.
      size_t len = sizeof sig;
      if (!sign(sig, &len)) std::abort();
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The identifier has to be the one used for signing, because SM2 mixes it into the digest. Any
    // failure aborts, so a step that ended early is not timed as work.
    if (EVP_DigestVerifyInit_ex(md, &pctx, "SM3", nullptr, nullptr, a_, nullptr) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) != 1 ||
        EVP_DigestVerify(md, sig_.data(), sig_.size(), data_, sizeof data_) != 1)
      std::abort();
    EVP_MD_CTX_free(md);
    // The two sides of one agreement: da * Qb and db * Qa give the same point, at the cost of one
    // multiplication each.
    agree(da_, qb_);
    agree(db_, qa_);
  }

 private:
  // Signs the fixed data in one call and returns false if any step fails. The key context belongs
  // to md and is freed with it, on success and on failure.
  bool sign(unsigned char* sig, size_t* len) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestSignInit_ex(md, &pctx, "SM3", nullptr, nullptr, a_, nullptr) == 1 &&
              EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1 &&
              EVP_DigestSign(md, sig, len, data_, sizeof data_) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
  EC_POINT* point(EVP_PKEY* k) {
    // An uncompressed point is one format byte and two coordinates of 32 bytes, 65 in all. The
    // caller owns the point returned.
    unsigned char buf[65];
    size_t len = 0;
    EC_POINT* p = EC_POINT_new(group_);
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1 ||
        EC_POINT_oct2point(group_, p, buf, len, bn_) != 1)
      std::abort();
    return p;
  }
  // Multiplies the other side's point by the private number and reads the x coordinate. The shared
  // scratch context bn_ limits the object to one thread at a time.
  void agree(const BIGNUM* d, const EC_POINT* q) {
    EC_POINT* r = EC_POINT_new(group_);
    BIGNUM* x = BN_new();
    if (EC_POINT_mul(group_, r, nullptr, q, d, bn_) != 1 ||
        EC_POINT_get_affine_coordinates(group_, r, x, nullptr, bn_) != 1)
      std::abort();
    BN_free(x);
    EC_POINT_free(r);
  }
  EVP_PKEY *a_ = nullptr, *b_ = nullptr;
  EC_GROUP* group_ = nullptr;
  BN_CTX* bn_ = nullptr;
  BIGNUM *da_ = nullptr, *db_ = nullptr;
  EC_POINT *qa_ = nullptr, *qb_ = nullptr;
  std::vector<unsigned char> sig_;
  unsigned char data_[1024] = {};
};

// Takes a copy, so the caller's values stay in round order for the paired ratios. The input must
// not be empty; for an even count the upper of the two middle values is returned.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace vantri::pellory

int main() {
  using namespace vantri::pellory;
  auto ca = *security::DefaultPKI();
  // Both chains use the same CA but have their own gateway, accounts and ledger, so their payments
  // do not mix; the difference set between them is the link's waiting.
  Chain ours(ca, false), anchor(ca, true);
  struct Series {
    std::vector<double> ours_pps, anchor_pps, ours_p99, anchor_p99;
  };
  std::map<int, Series> series;
  std::vector<double> demo_ms, one_payment_ms;
  int failures = 0;
  for (int round = 1; round <= 3; ++round) {
    for (int callers : {1, 16}) {
      // One caller makes 100 payments, and sixteen callers make 25 each, 400 together.
      const int per_caller = callers == 1 ? 100 : 25;
      // Keeps the message ids apart: R2C16o-3-7 is round 2, 16 callers, the real link, thread 3,
      // its eighth payment.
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
    // The demonstration can return a result and still report no success, so both are checked.
    if (!result || !(*result)["success"].get<bool>()) ++failures;
    const auto p = Clock::now();
    // The demonstration's anchor is one payment over the link with its waits, taken right after it
    // in the same round.
    if (!ours.Pay("DEMO-ANCHOR-" + std::to_string(round))) ++failures;
    one_payment_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p).count());
    std::printf("round %d, demonstration %7.2f ms | anchor one payment %7.2f ms\n", round, demo_ms.back(),
                one_payment_ms.back());
  }
  for (auto& [callers, s] : series) {
    std::vector<double> ratio;
    // Each round is divided by its own anchor, so a slow spell of the machine weighs on both
    // sides. This is a ratio of rates, so below 1 means that the link's waits cost throughput; the
    // demonstration's ratio below is one of times.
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
  SM2Floor floor;
  int n = 0;
  // Uses the instant link, so the time is work and not waiting. The counter runs on through both
  // comparisons, which keeps the ids unique.
  auto payment = [&] {
    if (!anchor.Pay("WORK-" + std::to_string(++n))) ++failures;
  };
  vantri::bench::Compare("payment work / SM2 floor (sign, verify, 2 agreements)", payment,
                         [&] { floor.Payment(1); }, 200);
  vantri::bench::Compare("payment work / its SM2 work (2 signs, verify, 2 agr.)", payment,
                         [&] { floor.Payment(2); }, 200);
  std::printf("failures: %d\n", failures);
  // Any failed payment or demonstration in the whole run makes the exit status 1, although the
  // figures are still printed.
  return failures == 0 ? 0 : 1;
}
