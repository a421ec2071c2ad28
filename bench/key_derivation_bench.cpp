// Cost of deriving the master key from a password with Argon2id at the parameters new
// headers are written with (64 MiB, 3 passes, 4 lanes), and at the accepted extremes.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "storage/key_derivation.h"

namespace {

void derive(benchmark::State& state, bv::Argon2Params params) {
  const std::string password = "correct horse battery staple";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  std::array<std::uint8_t, bv::kSaltLen> salt{};
  salt.fill(0x5a);
  for (auto _ : state) {
    bv::MasterKey key = bv::derive_master_key(bytes, salt, params.m, params.t, params.p);
    benchmark::DoNotOptimize(key.key.bytes().data());
  }
  state.counters["MiB"] = params.m / 1024.0;
}

void BM_MasterKeyDefault(benchmark::State& state) { derive(state, bv::kArgon2DefaultParams); }
void BM_MasterKeyMinimum(benchmark::State& state) { derive(state, bv::kArgon2MinParams); }
void BM_MasterKeyDefaultOneLane(benchmark::State& state) { derive(state, {65536, 3, 1}); }

}  // namespace

BENCHMARK(BM_MasterKeyDefault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MasterKeyDefaultOneLane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MasterKeyMinimum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
