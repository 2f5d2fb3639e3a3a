// Sixteen objects on sixteen ports, each on its own thread, polling the weight and moving both
// records to and from its own indicator. The objects share nothing; the run checks that each
// thread only ever sees its own indicator's values. Each backend's test program supplies the
// indicators: simulators in-process for the POSIX port (and ThreadSanitizer, 55-tsan.sh),
// simulators behind COM ports for the Win32 port under Wine.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "connection/result_codes.h"
#include "test_util.h"

namespace concurrency {

constexpr int kThreads = 16;

// One indicator on its own port, as the test sees it from the line's side.
class Indicator {
 public:
  virtual ~Indicator() = default;
  virtual vx::Result open(CVX& vx) = 0;
  virtual bool set_weight(const std::string& text) = 0;
  virtual std::vector<int> batching() = 0;         // wire order
  virtual std::vector<int> system_settings() = 0;  // ascending number
  virtual std::vector<std::string> frames() = 0;
};

inline std::string two_digits(int n) {
  return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

inline const int kNumbers[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                                 20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};
inline const int kWidths[24] = {1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 2, 2,
                                1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Values that fit their fields, so that a round trip returns them unchanged, and that differ
// from thread to thread and from round to round.
inline std::vector<int> batching_for(int t, int round) {
  std::vector<int> r(8);
  for (int k = 0; k < 8; ++k) r[static_cast<std::size_t>(k)] = t * 1000 + round * 10 + k;
  r[7] = -(t * 100 + round % 100);
  return r;
}

inline std::vector<int> system_for(int t, int round) {
  std::vector<int> r(24);
  for (int k = 0; k < 24; ++k)
    r[static_cast<std::size_t>(k)] =
        kWidths[k] == 1 ? (t + round + k) % 10 : (t * 7 + round * 3 + k) % 99 - 9;
  return r;
}

// One thread's whole life: its own object on its own port. Failures are counted, not
// asserted, as a test framework's checks are not for other threads; the first few are printed.
struct Worker {
  int t;
  Indicator* ind;
  std::atomic<int>* failures;

  void fail(int round, const std::string& what) {
    if (failures->fetch_add(1) < 20)
      std::fprintf(stderr, "thread %d round %d: %s\n", t, round, what.c_str());
  }

  void run(int rounds) {
    CVX vx;
    if (ind->open(vx) != vx::kOk) return fail(-1, "Open");
    vx.put_ID(t + 1);
    const std::string addr = two_digits(t + 1);
    for (int round = 0; round < rounds; ++round) {
      const std::string weight = "T" + two_digits(t) + "R" + std::to_string(1000000 + round);
      if (!ind->set_weight(weight)) fail(round, "indicator's weight not set");
      for (int poll = 0; poll < 5; ++poll) {
        if (vx.UpdateWeightStr() != vx::kOk) fail(round, "UpdateWeightStr");
        const std::string w = weight_str(vx);
        if (w.size() != 22 || w.compare(9, 11, weight) != 0 || w.compare(1, 2, addr) != 0)
          fail(round, "weight " + w);
        if (flags(vx).find('?') != std::string::npos) fail(round, "flag not 0 or 1");
        if (write_str(vx) != std::string("D") + addr + "KW\r\n") fail(round, "write log");
      }

      const std::vector<int> bt = batching_for(t, round);
      vx.put_bt_code(bt[0]);
      vx.put_bt_zeroband(bt[1]);
      vx.put_bt_optional(bt[2]);
      vx.put_bt_preliminary(bt[3]);
      vx.put_bt_final(bt[4]);
      vx.put_bt_fall(bt[5]);
      vx.put_bt_over(bt[6]);
      vx.put_bt_under(bt[7]);
      if (vx.DownloadBatchingSettings() != vx::kOk) fail(round, "DownloadBatchingSettings");
      if (ind->batching() != bt) fail(round, "indicator's batching record");
      vx.put_bt_code(0);
      vx.put_bt_under(0);
      if (vx.UploadBatchingSettings() != vx::kOk) fail(round, "UploadBatchingSettings");
      vx::Long code = 0;
      vx::LongLong under = 0;
      vx.get_bt_code(&code);
      vx.get_bt_under(&under);
      if (code != bt[0] || under != bt[7]) fail(round, "uploaded batching record");

      const std::vector<int> sys = system_for(t, round);
      for (int k = 0; k < 24; ++k)
        vx.put_SystemSettings(kNumbers[k], sys[static_cast<std::size_t>(k)]);
      if (vx.DownloadSystemSettings() != vx::kOk) fail(round, "DownloadSystemSettings");
      if (ind->system_settings() != sys) fail(round, "indicator's system record");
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

// Runs every thread to its end, then checks that every exchange of every thread reached its
// own indicator: 5 weights and 5 records and keys a round, and no frame from another
// address. Reports through report(ok, what); returns the exchanges made.
template <typename Report>
int run_all(const std::vector<Indicator*>& indicators, int rounds, Report report) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < static_cast<int>(indicators.size()); ++t) {
    threads.emplace_back([&, t] {
      Worker{t, indicators[static_cast<std::size_t>(t)], &failures}.run(rounds);
    });
  }
  for (std::thread& th : threads) th.join();
  report(failures.load() == 0, std::to_string(failures.load()) + " failures in the threads");
  for (int t = 0; t < static_cast<int>(indicators.size()); ++t) {
    const auto frames = indicators[static_cast<std::size_t>(t)]->frames();
    report(frames.size() == static_cast<std::size_t>(rounds) * 10,
           "thread " + std::to_string(t) + ": " + std::to_string(frames.size()) + " frames");
    const std::string addr = two_digits(t + 1);
    for (const std::string& f : frames)
      report(f.compare(1, 2, addr) == 0, "thread " + std::to_string(t) + ": frame " + f);
  }
  return static_cast<int>(indicators.size()) * rounds * 10;
}

inline int iterations(const char* text) {
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 10;
}

}  // namespace concurrency
