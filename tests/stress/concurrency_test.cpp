// Sixteen objects on sixteen ports, each on its own thread, polling the weight and moving both
// records to and from its own simulator. The objects share nothing; the test checks that
// each thread only ever sees its own indicator's values, and ThreadSanitizer (55-tsan.sh)
// checks that the core has no hidden shared state (static buffers, environment, clocks).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/result_codes.h"
#include "indicator_sim.h"
#include "test_util.h"

namespace {

constexpr int kThreads = 16;
constexpr int kFirstCom = 120;

std::string two_digits(int n) {
  return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

int iterations() {
  const char* s = std::getenv("VX_STRESS_ITERATIONS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 10;
}

const int kNumbers[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                          20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};
const int kWidths[24] = {1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 2, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Values that fit their fields, so that a round trip returns them unchanged, and that differ
// from thread to thread and from round to round.
vxsim::BatchingRecord batching_for(int t, int round) {
  vxsim::BatchingRecord r{};
  for (int k = 0; k < 8; ++k) r[static_cast<std::size_t>(k)] = t * 1000 + round * 10 + k;
  r[7] = -(t * 100 + round % 100);
  return r;
}

vxsim::SystemRecord system_for(int t, int round) {
  vxsim::SystemRecord r{};
  for (int k = 0; k < 24; ++k)
    r[static_cast<std::size_t>(k)] =
        kWidths[k] == 1 ? (t + round + k) % 10 : (t * 7 + round * 3 + k) % 99 - 9;
  return r;
}

// One thread's whole life: its own object on its own port. Failures are counted, not
// asserted, as gtest's assertions are not for other threads; the first few are printed.
struct Worker {
  int t;
  vxsim::IndicatorSim* sim;
  std::atomic<int>* failures;

  void fail(int round, const std::string& what) {
    if (failures->fetch_add(1) < 20)
      std::fprintf(stderr, "thread %d round %d: %s\n", t, round, what.c_str());
  }

  void run(int rounds) {
    CVX vx;
    if (vx.Open(kFirstCom + t, 9600) != vx::kOk) return fail(-1, "Open");
    vx.put_ID(t + 1);
    const std::string addr = two_digits(t + 1);
    for (int round = 0; round < rounds; ++round) {
      const std::string weight = "T" + two_digits(t) + "R" + std::to_string(1000000 + round);
      sim->set_weight(weight);
      for (int poll = 0; poll < 5; ++poll) {
        if (vx.UpdateWeightStr() != vx::kOk) fail(round, "UpdateWeightStr");
        const std::string w = weight_str(vx);
        if (w.size() != 22 || w.compare(9, 11, weight) != 0 || w.compare(1, 2, addr) != 0)
          fail(round, "weight " + w);
        if (flags(vx).find('?') != std::string::npos) fail(round, "flag not 0 or 1");
        if (write_str(vx) != std::string("D") + addr + "KW\r\n") fail(round, "write log");
      }

      const vxsim::BatchingRecord bt = batching_for(t, round);
      vx.put_bt_code(bt[0]);
      vx.put_bt_zeroband(bt[1]);
      vx.put_bt_optional(bt[2]);
      vx.put_bt_preliminary(bt[3]);
      vx.put_bt_final(bt[4]);
      vx.put_bt_fall(bt[5]);
      vx.put_bt_over(bt[6]);
      vx.put_bt_under(bt[7]);
      if (vx.DownloadBatchingSettings() != vx::kOk) fail(round, "DownloadBatchingSettings");
      if (sim->batching() != bt) fail(round, "indicator's batching record");
      vx.put_bt_code(0);
      vx.put_bt_under(0);
      if (vx.UploadBatchingSettings() != vx::kOk) fail(round, "UploadBatchingSettings");
      vx::Long code = 0;
      vx::LongLong under = 0;
      vx.get_bt_code(&code);
      vx.get_bt_under(&under);
      if (code != bt[0] || under != bt[7]) fail(round, "uploaded batching record");

      const vxsim::SystemRecord sys = system_for(t, round);
      for (int k = 0; k < 24; ++k)
        vx.put_SystemSettings(kNumbers[k], sys[static_cast<std::size_t>(k)]);
      if (vx.DownloadSystemSettings() != vx::kOk) fail(round, "DownloadSystemSettings");
      if (sim->system_settings() != sys) fail(round, "indicator's system record");
      for (int k = 0; k < 24; ++k) vx.put_SystemSettings(kNumbers[k], -1);
      if (vx.UploadSystemSettings() != vx::kOk) fail(round, "UploadSystemSettings");
      for (int k = 0; k < 24; ++k) {
        vx::Long v = 0;
        vx.get_SystemSettings(kNumbers[k], &v);
        if (v != sys[static_cast<std::size_t>(k)]) fail(round, "uploaded setting");
      }
      if (vx.KeyTare() != vx::kOk) fail(round, "KeyTare");
      if (read_str(vx) != std::string("D") + addr + "KT\r\n") fail(round, "read log");
    }
    vx.Close();
  }
};

TEST(Concurrency, SixteenObjectsOnSixteenPorts) {
  std::vector<std::unique_ptr<vxsim::IndicatorSim>> sims;
  for (int t = 0; t < kThreads; ++t) {
    sims.push_back(std::make_unique<vxsim::IndicatorSim>());
    // Set before any thread starts: the port reads the environment while opening.
    setenv(("VX_COM" + std::to_string(kFirstCom + t)).c_str(), sims.back()->slave_path().c_str(),
           1);
  }
  const int rounds = iterations();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Worker{t, sims[static_cast<std::size_t>(t)].get(), &failures}.run(rounds);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every exchange of every thread reached its own indicator: 5 weights and 5 records and
  // keys a round, and no frame from another address.
  for (int t = 0; t < kThreads; ++t) {
    const auto frames = sims[static_cast<std::size_t>(t)]->frames();
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(rounds) * 10) << "thread " << t;
    const std::string addr = two_digits(t + 1);
    for (const std::string& f : frames) EXPECT_EQ(f.compare(1, 2, addr), 0) << f;
    unsetenv(("VX_COM" + std::to_string(kFirstCom + t)).c_str());
  }
  std::printf("%d threads x %d rounds: %d exchanges\n", kThreads, rounds, kThreads * rounds * 10);
}

}  // namespace
