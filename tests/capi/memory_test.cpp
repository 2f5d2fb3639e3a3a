// libvx when memory runs out: every allocation of an open fails in turn, and each time the
// function returns VX_E_MEMORY with no handle, never an exception through the C boundary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "indicator_sim.h"
#include "vx/vx.h"

namespace {

// The allocation that fails: the n-th from arming, counted down; 0 fails none.
long g_countdown = 0;
bool g_failed = false;

void* allocate(std::size_t n) {
  if (g_countdown > 0 && --g_countdown == 0) {
    g_failed = true;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

TEST(CapiMemory, EveryAllocationOfAnOpenMayFail) {
  vxsim::IndicatorSim sim;
  const std::string path = sim.slave_path();
  setenv("VX_COM31", path.c_str(), 1);
  const struct {
    const char* what;
    int (*open)(const std::string& path, vx_indicator** ind, char* cause);
  } opens[] = {
      {"a path", [](const std::string& p, vx_indicator** ind,
                    char* cause) { return vx_open(p.c_str(), 9600, 1, ind, cause, 128); }},
      {"a port number", [](const std::string&, vx_indicator** ind,
                           char* cause) { return vx_open_port(31, 9600, 1, ind, cause, 128); }},
      {"a device server that refuses",
       [](const std::string&, vx_indicator** ind, char* cause) {
         return vx_open("tcp://127.0.0.1:1", 9600, 1, ind, cause, 128);
       }},
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.what);
    int points = 0;
    for (long k = 1;; ++k) {
      vx_indicator* ind = reinterpret_cast<vx_indicator*>(&points);  // junk: must be cleared
      char cause[128] = "";
      g_failed = false;
      g_countdown = k;
      const int r = o.open(path, &ind, cause);
      g_countdown = 0;
      if (!g_failed) {
        if (r == VX_OK) vx_close(ind);
        break;  // every allocation of this open has failed once
      }
      ++points;
      EXPECT_EQ(r, VX_E_MEMORY) << "allocation " << k << ": " << cause;
      EXPECT_EQ(ind, nullptr) << "allocation " << k;
      if (r == VX_OK) vx_close(ind);
    }
    EXPECT_GT(points, 0) << "no allocation was seen: the replacement is not in use";
  }
  unsetenv("VX_COM31");
}

}  // namespace
