// The C++ side of the Python module's benchmark (vx_python_bench.py drives it): the weight
// exchange through CVX (framed reads, as libvx's) and through libvx.so.1's vx_read_weight on
// the same device, and the cost of vx_last_weight, the module's cheapest call, made from C++.
// usage: vxbench_capi DEVICE EXCHANGES
// Prints "cvx_ms X" and "capi_ms X" a line per exchange, in turns of ten, each libvx exchange
// followed by "cold_last_weight_ns X", the call made right after it; then "last_weight_ns X",
// the mean of a run of calls, five times.
#include <cstdio>
#include <cstdlib>

#include "connection/cvx.h"
#include "report.h"
#include "vx/vx.h"

using vxbench::Clock;
using vxbench::ms_between;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vxbench_capi DEVICE EXCHANGES\n");
    return 2;
  }
  const char* device = argv[1];
  const int n = std::atoi(argv[2]);
  // In turns of ten exchanges on a port held for the turn, after one that is not timed, as a
  // program that polls would make them.
  constexpr int kTurn = 10;
  for (int done = 0; done < n; done += kTurn) {
    {
      CVX cvx;
      cvx.SetFramedReads(true);  // as libvx and the module read, so that the turns compare
      if (cvx.OpenDevice(device, 9600) != 0 || cvx.UpdateWeightStr() != 0) return 1;
      for (int i = 0; i < kTurn; ++i) {
        const auto t0 = Clock::now();
        if (cvx.UpdateWeightStr() != 0) return 1;
        std::printf("cvx_ms %.4f\n", ms_between(t0, Clock::now()));
      }
    }
    vx_indicator* ind = nullptr;
    if (vx_open(device, 9600, 1, &ind, nullptr, 0) != VX_OK) return 1;
    char text[VX_TEXT_MAX];
    vx_weight w;
    if (vx_read_weight(ind, text, sizeof text, &w) != VX_OK) return 1;
    for (int i = 0; i < kTurn; ++i) {
      const auto t0 = Clock::now();
      if (vx_read_weight(ind, text, sizeof text, &w) != VX_OK) return 1;
      const auto t1 = Clock::now();
      // The next call, right after the wait: the code runs cold.
      vx_last_weight(ind, text, sizeof text, &w);
      const auto t2 = Clock::now();
      std::printf("capi_ms %.4f\ncold_last_weight_ns %.0f\n", ms_between(t0, t1),
                  ms_between(t1, t2) * 1e6);
    }
    vx_close(ind);
  }
  vx_indicator* ind = nullptr;
  if (vx_open(device, 9600, 1, &ind, nullptr, 0) != VX_OK) return 1;
  if (vx_read_weight(ind, nullptr, 0, nullptr) != VX_OK) return 1;
  constexpr int kCalls = 100000;
  for (int run = 0; run < 5; ++run) {
    char text[VX_TEXT_MAX];
    vx_weight w;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) vx_last_weight(ind, text, sizeof text, &w);
    std::printf("last_weight_ns %.2f\n", ms_between(t0, Clock::now()) * 1e6 / kCalls);
  }
  vx_close(ind);
  return 0;
}
