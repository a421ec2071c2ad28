// Requests to the maker's server against the test tree's fake on loopback: a warm-
// cache api_request next to the bare HttpClient::send of the same GET (its floor),
// and 100 requests for one account started together on a cold cache (one login),
// next to one login followed by 100 warm requests.
#include <benchmark/benchmark.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/app_exit.h"
#include "app/http_client.h"
#include "app/http_session_pool.h"
#include "mail/accounts.h"
#include "server_api/api_request.h"
#include "support/brivant_server_fake.h"
#include "support/run_task.h"

namespace {

using bv::test::BrivantServerFake;

struct Setup {
  Setup() {
    fake.add_user("alice@example.test", "alice-secret");
    fake.route("GET", "/api/me", bv::test::json_response(200, R"({"id":"u1","name":"Alice"})"));
    account.id = "acc-1";
    account.kind = bv::AccountKind::brivant;
    account.email = "alice@example.test";
    account.server_url = fake.base_url();
  }
  bv::Json get() { return bv::test::run_task(bv::api_request(pool, account, password, "GET", "/api/me", no_body)); }

  BrivantServerFake fake;
  bv::HttpSessionPool pool;
  bv::Account account;
  bv::SecretString password{"alice-secret"};
  const std::optional<bv::Json> no_body;
};

void BM_WarmApiRequest(benchmark::State& state) {
  Setup s;
  s.get();
  for (auto _ : state) benchmark::DoNotOptimize(s.get());
}

void BM_BareSendFloor(benchmark::State& state) {
  Setup s;
  s.get();
  const std::string token = s.fake.issued_tokens().at(0);
  for (auto _ : state) {
    bv::HttpRequest request;
    request.url = s.fake.base_url() + "/api/me";
    request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    auto text = bv::test::run_task([&]() -> bv::Task<std::string> {
      auto response = co_await s.pool.request_client->send(std::move(request));
      co_return co_await response.read_body(bv::kJsonAnswerLimit);
    }());
    benchmark::DoNotOptimize(text);
  }
}

// 100 requests started together after the caches were cleared; the login count is
// reported per round (it must be 1).
void BM_HundredOnAColdCache(benchmark::State& state) {
  Setup s;
  std::size_t logins_before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bv::clear_session_caches(s.pool);
    logins_before = s.fake.login_count();
    state.ResumeTiming();
    std::vector<std::future<bv::Json>> pending;
    for (int i = 0; i < 100; ++i) {
      pending.push_back(asio::co_spawn(bv::Runtime::get().new_strand(),
                                       bv::api_request(s.pool, s.account, s.password, "GET", "/api/me", s.no_body),
                                       asio::use_future));
    }
    for (auto& f : pending) benchmark::DoNotOptimize(f.get());
  }
  state.counters["logins_per_round"] = static_cast<double>(s.fake.login_count() - logins_before);
}

// One login, then 100 warm requests one after another.
void BM_OneLoginThenHundredWarm(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    state.PauseTiming();
    bv::clear_session_caches(s.pool);
    state.ResumeTiming();
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(s.get());
  }
}

BENCHMARK(BM_WarmApiRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareSendFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HundredOnAColdCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneLoginThenHundredWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
