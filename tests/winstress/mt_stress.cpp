// Eight threads of the multi-threaded apartment, each with its own object on its own port,
// while a ninth creates and releases objects. What they share is what the server shares: the
// class object, the lock count and the type information, whose one-time load the eight start
// together through IDispatch. Afterwards the module may be unloaded.
//
// usage: mt_stress <module path> <first COM port number>   (ports n to n+7 are simulators)
// VX_STRESS_ROUNDS sets the rounds per thread (default 10).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "module.h"

using vxstress::Module;
using vxtest::ComPtr;

namespace {

constexpr int kWorkers = 8;

Module g_dll;
std::atomic<int> g_failures{0};
// Start barrier: each worker adds one once it holds its object, then spins until the count reaches
// kWorkers.
std::atomic<int> g_ready{0};
std::atomic<bool> g_done{false};

// fetch_add returns the count before this failure, so the first 20 are printed and later ones only
// counted for the check in main. Round -1 marks a failure outside the rounds, and thread 8 is the
// creator.
void fail(int t, int round, const std::string& what) {
  if (g_failures.fetch_add(1) < 20) {
    std::printf("FAIL thread %d round %d: %s\n", t, round, what.c_str());
    std::fflush(stdout);
  }
}

// A failed lookup gives -1, the value of DISPID_UNKNOWN, so it can't match an expected id.
DISPID dispid(IDispatch* d, const wchar_t* name) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  return SUCCEEDED(d->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id)) ? id : -1;
}

HRESULT put_long(IDispatch* d, DISPID id, LONG v) {
  VARIANT arg;
  VariantInit(&arg);
  V_VT(&arg) = VT_I4;
  V_I4(&arg) = v;
  // Invoke takes the new value of a property as a named argument with this id, so both argument
  // counts below are 1.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p = {&arg, &put, 1, 1};
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr,
                   nullptr);
}

// The failure value is negative while the worker writes only values from 0 up here, so it can't
// pass for a good read. A VT_I4 result owns nothing and needs no VariantClear.
LONG get_long(IDispatch* d, DISPID id) {
  VARIANT r;
  VariantInit(&r);
  DISPPARAMS p = {nullptr, nullptr, 0, 0};
  if (FAILED(d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &p, &r, nullptr,
                       nullptr)) ||
      V_VT(&r) != VT_I4)
    return -999999;
  return V_I4(&r);
}

// The factory is borrowed: main holds its reference until every worker has joined. All threads
// enter the multi-threaded apartment, so the raw pointer can be used here without marshaling.
void worker(IClassFactory* factory, int t, LONG port, int rounds) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    // The inner block makes both smart pointers release before CoUninitialize runs.
    ComPtr<IVX> vx;
    if (FAILED(factory->CreateInstance(nullptr, IID_IVX, vx.put_void()))) {
      fail(t, -1, "CreateInstance");
      CoUninitialize();
      return;
    }
    ComPtr<IDispatch> disp;
    vx->QueryInterface(IID_IDispatch, disp.put_void());
    // All eight ask for the type information at once.
    g_ready.fetch_add(1);
    while (g_ready.load() < kWorkers) Sleep(0);
    const DISPID id_code = dispid(disp.get(), L"bt_code");
    if (id_code != 11 || dispid(disp.get(), L"ID") != 24) fail(t, -1, "GetIDsOfNames");
    if (vx->Open(port, 9600) != 0) fail(t, -1, "Open COM" + std::to_string(port));

    for (int round = 0; round < rounds; ++round) {
      // Memory-only properties, both ways in.
      for (int i = 0; i < 500; ++i) {
        // Thread 3, round 2, step 7 gives 302007. Up to 100 rounds no two threads share a value,
        // so one leaking in from another thread's object would show.
        const LONG v = t * 100000 + round * 1000 + i;
        vx->put_bt_over(v);
        LONG got = 0;
        vx->get_bt_over(&got);
        if (got != v) fail(t, round, "bt_over");
        if (put_long(disp.get(), id_code, v) != S_OK || get_long(disp.get(), id_code) != v)
          fail(t, round, "bt_code through IDispatch");
      }
      if (vx->UpdateWeightStr() != 0) fail(t, round, "UpdateWeightStr");
      BSTR w = nullptr;
      vx->get_WeightStr(&w);
      if (vxstress::take(w).compare(0, 5, L"D01KW") != 0) fail(t, round, "WeightStr");

      // The batching record down to the indicator and back.
      const LONG base = t * 1000 + round * 10;
      // Each field gets its own number: thread 2 in round 3 has base 2030, so the code is 2031,
      // bt_over 2037 and bt_under -203.
      vx->put_bt_code(base + 1);
      vx->put_bt_zeroband(base + 2);
      vx->put_bt_optional(base + 3);
      vx->put_bt_preliminary(base + 4);
      vx->put_bt_final(base + 5);
      vx->put_bt_fall(base + 6);
      vx->put_bt_over(base + 7);
      vx->put_bt_under(-(t * 100 + round));
      if (vx->DownloadBatchingSettings() != 0) fail(t, round, "DownloadBatchingSettings");
      // The two fields compared below are cleared first, so the check passes only if the upload
      // brings the values back.
      vx->put_bt_code(0);
      vx->put_bt_under(0);
      if (vx->UploadBatchingSettings() != 0) fail(t, round, "UploadBatchingSettings");
      LONG code = 0;
      LONGLONG under = 0;
      vx->get_bt_code(&code);
      vx->get_bt_under(&under);
      if (code != base + 1 || under != -(t * 100 + round)) fail(t, round, "uploaded batching");

      // Values stay within one digit: setting 18 on thread 3 in round 2 gets 23 % 10 = 3. The -1
      // written before the upload lies outside that range, so a setting left unfilled is noticed.
      for (LONG n : vxstress::kSettingNumbers) vx->put_SystemSettings(n, (n + t + round) % 10);
      if (vx->DownloadSystemSettings() != 0) fail(t, round, "DownloadSystemSettings");
      for (LONG n : vxstress::kSettingNumbers) vx->put_SystemSettings(n, -1);
      if (vx->UploadSystemSettings() != 0) fail(t, round, "UploadSystemSettings");
      for (LONG n : vxstress::kSettingNumbers) {
        LONG v = -1;
        vx->get_SystemSettings(n, &v);
        if (v != (n + t + round) % 10) fail(t, round, "uploaded setting " + std::to_string(n));
      }
    }
    vx->Close();
  }
  CoUninitialize();
}

// Creates and releases objects, plain and aggregated, until the workers are done.
class Outer final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    // The inner object's own IUnknown answers for other interfaces, and by the aggregation rules
    // the reference it adds is counted on this outer object.
    return inner->QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the object lives on the creator's stack; the initial
  // count of 1 stands for that owner.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  IUnknown* inner = nullptr;
  std::atomic<ULONG> refs{1};
};

// Asks for the class object afresh in each cycle instead of sharing main's, so that path is also
// exercised beside the workers. Returns the number of completed cycles.
long creator() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  long cycles = 0;
  while (!g_done.load()) {
    ComPtr<IClassFactory> f;
    if (FAILED(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, f.put_void()))) {
      fail(8, -1, "DllGetClassObject");
      break;
    }
    ComPtr<IVX> vx;
    // A failure here is counted but the cycle goes on, hence the null tests on vx and d below.
    if (FAILED(f->CreateInstance(nullptr, IID_IVX, vx.put_void()))) fail(8, -1, "CreateInstance");
    ComPtr<IDispatch> d;
    if (vx) vx->QueryInterface(IID_IDispatch, d.put_void());
    if (d && dispid(d.get(), L"Open") != 1) fail(8, -1, "GetIDsOfNames");
    LONG id = 0;
    if (vx && (vx->put_ID(7) != 0 || vx->get_ID(&id) != 0 || id != 7)) fail(8, -1, "ID");
    if (cycles % 4 == 0) {
      Outer outer;
      // Aggregation requires asking for IID_IUnknown; the pointer returned is the inner object's
      // own, non-delegating one.
      if (SUCCEEDED(
              f->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)))) {
        IVX* inner_vx = nullptr;
        outer.QueryInterface(IID_IVX, reinterpret_cast<void**>(&inner_vx));
        if (inner_vx) inner_vx->Release();
        // The query took the outer count from 1 to 2 and inner_vx's release brought it back. The
        // last release of the inner object must then return 0.
        if (outer.inner->Release() != 0 || outer.refs != 1) fail(8, -1, "aggregate counts");
      } else {
        fail(8, -1, "aggregated CreateInstance");
      }
    }
    if (cycles % 16 == 0) {
      // The lock and unlock are paired, so the net lock count is unchanged when main asks about
      // unloading.
      f->LockServer(TRUE);
      f->LockServer(FALSE);
    }
    ++cycles;
  }
  CoUninitialize();
  return cycles;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: mt_stress <module path> <first COM port number>\n");
    return 2;
  }
  const LONG first_port = std::atol(argv[2]);
  const char* env = std::getenv("VX_STRESS_ROUNDS");
  // Unset, non-numeric, zero or negative values all fall back to 10.
  const int rounds = env && std::atoi(env) > 0 ? std::atoi(env) : 10;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!CHECK(g_dll.load(argv[1]))) return vxtest::finish("mt_stress");
  {
    ComPtr<IClassFactory> factory;
    CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, factory.put_void()), S_OK);
    if (!factory) return vxtest::finish("mt_stress");

    long cycles = 0;
    // cycles is written by this thread through the reference and read only after maker.join().
    std::thread maker([&] { cycles = creator(); });
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t)
      workers.emplace_back(worker, factory.get(), t, first_port + t, rounds);
    for (std::thread& w : workers) w.join();
    // Set only after the workers have joined, so creation and release run beside them to the end;
    // without it the creator would loop forever and its join would never return.
    g_done = true;
    maker.join();
    CHECK_EQ(g_failures.load(), 0);
    CHECK(cycles > 0);
    // Five exchanges a round are one weight update, two downloads and two uploads: 400 at ten
    // rounds. Dispatch calls are 500 puts and 500 gets a round plus two name lookups per worker,
    // 80016 in all; the creator's are left out.
    std::printf(
        "%d threads x %d rounds (%d exchanges, %d dispatch calls) beside %ld create/release "
        "cycles\n",
        kWorkers, rounds, kWorkers * rounds * 5, kWorkers * rounds * 1000 + 2 * kWorkers, cycles);
    CHECK_EQ(g_dll.can_unload(), S_FALSE);  // the factory is still held here
  }
  // The block above has ended and released the factory, and all threads have joined, so nothing
  // here still holds the module.
  CHECK_EQ(g_dll.can_unload(), S_OK);
  CoUninitialize();
  return vxtest::finish("mt_stress");
}
