// Signed hub GETs against the unsigned GET of the same reply, both over one kept-alive TLS
// connection to the test hub on 127.0.0.1: the signing must not cost a noticeable share.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fakehub/fakehub.h"
#include "hub/hub.h"

namespace {

struct Fixture {
  fakehub::Hub hub;
  hub::Device device;
  Fixture() {
    if (!hub.start()) std::abort();
    setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub.pin().c_str(), 1);
    auto key = hub.add_new_device("bench-1");
    device = {"bench-1", hub.origin(), "orvantis", "Bench", key.seed};
    auto reply = fakehub::Reply::json(200, {{"mode", "qr"}, {"checkedIn", false}});
    hub.on("GET", "/os/api/agent/status", reply);
    hub.on("GET", "/os/api/agent/pair/status", reply);
    hub.on("GET", "/plain/status", reply);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_SignedGet(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = rt::block_on(hub::call(f.device, "/os/api/agent/status"));
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Signed by the agent on a path the test hub does not check: the agent's own share alone.
void BM_SignedGetUnchecked(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = rt::block_on(hub::call(f.device, "/plain/status"));
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnsignedGet(benchmark::State& state) {
  auto& f = fixture();
  // An open path of the hub: no signature is made or checked.
  std::string url = f.hub.origin() + "/os/api/agent/pair/status";
  for (auto _ : state) {
    auto r = rt::block_on(hub::call_unsigned(url, std::nullopt));
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The signing alone, for reading the figures above.
void BM_SignText(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(hub::sign_text(f.device.seed, "1767139200.GET./os/api/agent/status."));
}

BENCHMARK(BM_SignText);
BENCHMARK(BM_UnsignedGet)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SignedGet)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SignedGetUnchecked)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
