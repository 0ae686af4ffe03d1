// SM2, SM3 and SM4-GCM throughput of the crypto package. run.sh sets the
// SM2 figures beside `openssl speed sm2`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/crypto/sm2.h"
#include "platform/crypto/sm3.h"
#include "platform/crypto/sm4.h"

namespace vantri::crypto {
namespace {

// The pair is generated at the first call and kept, so the SM2 benchmarks share one key, also when
// the library calls a benchmark function again with more iterations.
const SM2KeyPair& Pair() {
  static const SM2KeyPair pair = [] {
    auto kp = GenerateSM2KeyPair();
    // Without a key there is nothing to measure, so the whole program stops.
    if (!kp) std::abort();
    return *kp;
  }();
  return pair;
}

// A payload the size of a signed bundle digest line.
const std::string kMessage(64, 'm');

// Passes the private key as hex, so each signature includes reading the key. BM_SM2SignKey leaves
// that part out.
void BM_SM2Sign(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = SM2Sign(Pair().PrivateKeyHex, kMessage);
    if (!sig) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  // kIsRate divides the count by the elapsed time, which UseRealTime makes wall time: 10,000
  // iterations in 0.5 s show as 20,000 ops/s.
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SM2Sign)->UseRealTime();

void BM_SM2Verify(benchmark::State& state) {
  // Signed once before the loop, so only verification is timed.
  auto sig = SM2Sign(Pair().PrivateKeyHex, kMessage);
  if (!sig) std::abort();
  for (auto _ : state) {
    auto ok = SM2Verify(Pair().PublicKeyHex, kMessage, *sig);
    // Two ways to fail: the call returns an error, or it runs and finds that the signature does
    // not match.
    if (!ok || !*ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SM2Verify)->UseRealTime();

// With keys read once, as a party keeps its own.
void BM_SM2SignKey(benchmark::State& state) {
  auto key = SM2PrivateKeyFromHex(Pair().PrivateKeyHex);
  if (!key) std::abort();
  for (auto _ : state) {
    // The overload for a parsed key takes bytes, so the message is viewed as a span without
    // copying it.
    auto sig = SM2Sign(*key, std::span(reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size()));
    if (!sig) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SM2SignKey)->UseRealTime();

void BM_SM2VerifyKey(benchmark::State& state) {
  auto key = SM2PublicKeyFromHex(Pair().PublicKeyHex);
  auto sig = SM2Sign(Pair().PrivateKeyHex, kMessage);
  // Checked before the loop, which dereferences both.
  if (!key || !sig) std::abort();
  const std::span data(reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size());
  for (auto _ : state) {
    auto ok = SM2Verify(*key, data, *sig);
    if (!ok || !*ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SM2VerifyKey)->UseRealTime();

// The key readers alone: the part of sign and verify spent on the hex key.
void BM_SM2PrivateKeyFromHex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SM2PrivateKeyFromHex(Pair().PrivateKeyHex));
}
BENCHMARK(BM_SM2PrivateKeyFromHex)->UseRealTime();

void BM_SM2PublicKeyFromHex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SM2PublicKeyFromHex(Pair().PublicKeyHex));
}
BENCHMARK(BM_SM2PublicKeyFromHex)->UseRealTime();

void BM_SM3(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(SM3Sum(data));
  // Turns the time into bytes per second: 1,000 iterations of 1,024 bytes count as 1,024,000
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SM3)->Arg(1024)->Arg(64 * 1024);

void BM_SM4GCMEncrypt(benchmark::State& state) {
  // SM4KeySize bytes, each of value 7. The key is built outside the loop and its content has no
  // bearing on the measurement.
  Bytes key(SM4KeySize, 7);
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(SM4GCMEncrypt(key, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SM4GCMEncrypt)->Arg(1024)->Arg(64 * 1024);

void BM_SM4GCMDecrypt(benchmark::State& state) {
  Bytes key(SM4KeySize, 7);
  // Decryption below gets only the key and this value, so all else it needs travels inside the
  // sealed bytes.
  auto sealed = SM4GCMEncrypt(key, std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  if (!sealed) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(SM4GCMDecrypt(key, *sealed));
  // Counts the plaintext size, not the longer sealed input, so the figure compares directly with
  // encryption.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SM4GCMDecrypt)->Arg(1024)->Arg(64 * 1024);

}  // namespace
}  // namespace vantri::crypto

BENCHMARK_MAIN();
