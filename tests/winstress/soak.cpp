// The soak: a million property reads and a hundred thousand reads of each string property on
// one object, ten thousand create-use-release cycles, and aggregated objects under a counting
// outer object, with the process's memory measured before and after each phase. Ends with
// DllCanUnloadNow giving S_OK.
//
// usage: soak <module path> <COM port number of a simulator>
// ole2.h brings in windows.h, which psapi.h needs first.
#include <ole2.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "module.h"

using vxstress::Module;
using vxtest::ComPtr;

namespace {

Module g_dll;
ComPtr<IClassFactory> g_factory;

// Working set and pagefile-backed bytes, in KiB; not private bytes, which Wine reports as 0.
struct Memory {
  SIZE_T working = 0, pagefile = 0;
  static Memory now() {
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return {c.WorkingSetSize / 1024, c.PagefileUsage / 1024};
  }
};

// Flat: at most this much growth over a phase, far below what a leak per call would show
// (a string leaked per read is over 3 MB over 100,000 reads).
constexpr SIZE_T kSlackKiB = 512;

void check_flat(const std::string& phase, const Memory& before, const Memory& after) {
  std::printf("%s: working set %lu -> %lu KiB, pagefile %lu -> %lu KiB\n", phase.c_str(),
              static_cast<unsigned long>(before.working), static_cast<unsigned long>(after.working),
              static_cast<unsigned long>(before.pagefile),
              static_cast<unsigned long>(after.pagefile));
  CHECK_EQ_CTX(phase + ": working set", after.working <= before.working + kSlackKiB, true);
  CHECK_EQ_CTX(phase + ": pagefile", after.pagefile <= before.pagefile + kSlackKiB, true);
}

// Counts from the environment, for longer runs by hand; the defaults are the figures.
long count_from(const char* name, long fallback) {
  const char* s = std::getenv(name);
  return s && std::atol(s) > 0 ? std::atol(s) : fallback;
}

using Getter = HRESULT (STDMETHODCALLTYPE IVX::*)(LONG*);
const Getter kLongGetters[] = {&IVX::get_ID,          &IVX::get_bt_code,        &IVX::get_bt_final,
                               &IVX::get_bt_optional, &IVX::get_bt_preliminary, &IVX::get_bt_fall,
                               &IVX::get_bt_over,     &IVX::get_bt_zeroband,    &IVX::get_IsZero,
                               &IVX::get_IsTare,      &IVX::get_IsGross,        &IVX::get_IsHold,
                               &IVX::get_IsLow,       &IVX::get_IsHigh,         &IVX::get_IsStable};
using StrGetter = HRESULT (STDMETHODCALLTYPE IVX::*)(BSTR*);

void reads(IVX* vx, IDispatch* d, long count) {
  long bad = 0;
  for (long i = 0; i < count; ++i) {
    LONG v = -7;
    const int k = static_cast<int>(i % 17);
    HRESULT hr;
    if (k < 15) {
      hr = (vx->*kLongGetters[k])(&v);
    } else if (k == 15) {
      LONGLONG u = 0;
      hr = vx->get_bt_under(&u);
    } else {
      hr = vx->get_SystemSettings(vxstress::kSettingNumbers[i % 24], &v);
    }
    if (hr != 0) ++bad;
  }
  CHECK_EQ(bad, 0l);
  // A tenth as many through IDispatch, whose results come back in VARIANTs.
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  static const DISPID kIds[] = {24, 11, 17, 34, 4, 26, 27};
  for (long i = 0; i < count / 10; ++i) {
    VARIANT r;
    VariantInit(&r);
    if (d->Invoke(kIds[i % 7], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &r,
                  nullptr, nullptr) != S_OK)
      ++bad;
    VariantClear(&r);
  }
  CHECK_EQ(bad, 0l);
}

void string_reads(IVX* vx, long count) {
  static const StrGetter kStrings[] = {&IVX::get_WeightStr, &IVX::get_WriteStr, &IVX::get_ReadStr};
  long bad = 0;
  for (StrGetter g : kStrings) {
    for (long i = 0; i < count; ++i) {
      BSTR s = nullptr;
      if ((vx->*g)(&s) != 0 || SysStringLen(s) == 0) ++bad;
      SysFreeString(s);
    }
  }
  CHECK_EQ(bad, 0l);
}

void property_soak(LONG port) {
  ComPtr<IVX> vx;
  CHECK_EQ(g_factory->CreateInstance(nullptr, IID_IVX, vx.put_void()), S_OK);
  if (!vx) return;
  ComPtr<IDispatch> d;
  vx->QueryInterface(IID_IDispatch, d.put_void());
  CHECK_EQ(vx->Open(port, 9600), 0l);
  CHECK_EQ(vx->UpdateWeightStr(), 0l);  // so that all three strings have text
  reads(vx.get(), d.get(), 20000);      // warm-up: type information, string cache
  string_reads(vx.get(), 2000);
  const Memory before = Memory::now();
  const long n = count_from("VX_SOAK_READS", 1000000);
  const long strings = count_from("VX_SOAK_STRING_READS", 100000);
  reads(vx.get(), d.get(), n);
  string_reads(vx.get(), strings);
  check_flat(std::to_string(n) + " property reads (and " + std::to_string(n / 10) +
                 " through IDispatch), " + std::to_string(strings) +
                 " each of WeightStr, WriteStr, ReadStr",
             before, Memory::now());
  vx->Close();
}

void create_cycles(LONG port, long cycles) {
  auto cycle = [&](long i) {
    ComPtr<IVX> vx;
    if (FAILED(g_factory->CreateInstance(nullptr, IID_IVX, vx.put_void()))) return false;
    ComPtr<IDispatch> d;
    vx->QueryInterface(IID_IDispatch, d.put_void());
    LONG v = 0;
    bool ok = vx->put_ID(static_cast<LONG>(i % 999) + 1) == 0 && vx->get_ID(&v) == 0 &&
              v == i % 999 + 1 && vx->put_SystemSettings(52, 7) == 0;
    // Without a port the exchange fails at its write; every hundredth cycle talks to the line.
    if (i % 100 == 0) {
      vx->put_ID(1);
      ok = ok && vx->Open(port, 9600) == 0 && vx->UpdateWeightStr() == 0 && vx->Close() == 0;
    } else {
      ok = ok && vx->UpdateWeightStr() == -3;
    }
    BSTR s = nullptr;
    ok = ok && vx->get_WeightStr(&s) == 0;
    SysFreeString(s);
    return ok;
  };
  for (long i = 0; i < 200; ++i) cycle(i);
  const Memory before = Memory::now();
  long bad = 0;
  for (long i = 0; i < cycles; ++i)
    if (!cycle(i)) ++bad;
  CHECK_EQ(bad, 0l);
  check_flat(std::to_string(cycles) + " create, use and release cycles", before, Memory::now());
}

using Outer = vxtest::CountingOuter;

void aggregate_cycles(long cycles) {
  const Memory before = Memory::now();
  long bad = 0;
  for (long i = 0; i < cycles; ++i) {
    Outer outer;
    if (FAILED(g_factory->CreateInstance(&outer, IID_IUnknown,
                                         reinterpret_cast<void**>(&outer.inner)))) {
      ++bad;
      continue;
    }
    bool ok = outer.refs == 1;
    IVX* vx = nullptr;
    IDispatch* d = nullptr;
    ok = ok && outer.QueryInterface(IID_IVX, reinterpret_cast<void**>(&vx)) == S_OK &&
         outer.refs == 2;
    // Through the inner interfaces every query and reference goes to the outer object.
    const long q = outer.queries;
    ok = ok && vx && vx->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)) == S_OK &&
         outer.queries == q + 1 && outer.refs == 3;
    if (vx) {
      ok = ok && vx->AddRef() == 4 && vx->Release() == 3 && vx->put_bt_code(5) == 0;
      vx->Release();
    }
    if (d) d->Release();
    ok = ok && outer.refs == 1 && outer.inner->Release() == 0;
    if (!ok) ++bad;
  }
  CHECK_EQ(bad, 0l);
  check_flat(std::to_string(cycles) + " aggregated objects under a counting outer object", before,
             Memory::now());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: soak <module path> <COM port number>\n");
    return 2;
  }
  const LONG port = std::atol(argv[2]);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!CHECK(g_dll.load(argv[1]))) return vxtest::finish("soak");
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, g_factory.put_void()), S_OK);
  if (g_factory) {
    property_soak(port);
    create_cycles(port, count_from("VX_SOAK_CYCLES", 10000));
    aggregate_cycles(count_from("VX_SOAK_CYCLES", 10000));
    CHECK_EQ(g_dll.can_unload(), S_FALSE);  // the class object is still held
    g_factory.reset();
  }
  CHECK_EQ(g_dll.can_unload(), S_OK);
  CoUninitialize();
  return vxtest::finish("soak");
}
