// Windows benchmarks, run under Wine: the server DLL through its function table against a raw
// Win32 exchange of the same sizes in the same process, and a property read through the
// function table, IDispatch::Invoke and the type library's own ITypeInfo::Invoke beside a
// plain function call.
//
// usage: vxbench_win --dll PATH --port N --raw-port M --label TEXT [--quick]
// COM<N> and COM<M> each lead to a simulator that answers at once.
#include <ole2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Vm4825X7_RS232.h"
#include "bench/report.h"

namespace {

using vxbench::error_row;
using vxbench::fmt;
using vxbench::Row;
using vxbench::Stats;
using vxbench::stats_of;

// Filled by parse_options, which does not insist on any option: one left out keeps the value given
// here. The ports are LONG, the same type on Windows as the long that Option points to.
struct Options {
  std::string dll;
  LONG port = 0;
  LONG raw_port = 0;
  std::string label;
  bool quick = false;
};
Options g_opt;

// With --quick the count is capped at 3 and never raised: 100 becomes 3, 2 stays 2.
int iters(int full) {
  return g_opt.quick ? (full < 3 ? full : 3) : full;
}

// The counter's frequency is fixed while the system runs, so it is read once and kept as ticks per
// millisecond. At 10,000,000 ticks a second per_ms is 10,000, and 25,000 ticks make 2.5 ms. Only
// differences between two calls mean anything.
double now_ms() {
  static const double per_ms = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / per_ms;
}

// The least a program can do on the platform: open, the five time-outs, write L, sleep the
// wait, read R.
class RawPort {
 public:
  bool open(LONG n) {
    char name[32];
    // The device prefix is what lets Win32 open COM10 and above; the bare name works only up to
    // COM9.
    std::snprintf(name, sizeof name, "\\\\.\\COM%ld", static_cast<long>(n));
    h_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h_, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // In order: read interval, read multiplier and constant, write multiplier and constant, all in
    // ms. A read of 30 bytes with no reply gives up after 20 * 30 + 20 = 620 ms; once bytes have
    // arrived, a gap of 20 ms ends it.
    COMMTIMEOUTS t{20, 20, 20, 20, 20};
    return SetCommState(h_, &dcb) && SetCommTimeouts(h_, &t) &&
           PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
  }
  // Closes the handle only if the open succeeded; a setup that failed after CreateFileA is covered
  // too, since h_ is already set by then.
  ~RawPort() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // Returns the number of reply bytes, or 0 when a call fails. frame_len must lie between 7
  // (prefix, code and line end) and the 64 bytes of the buffer. The unused middle stays as '0'
  // characters: code HE with length 12 sends D01HE00000 and the line end.
  DWORD exchange(const char code[2], int frame_len, int wait_ms, int read_size) {
    char frame[64];
    std::memset(frame, '0', sizeof frame);
    std::memcpy(frame, "D01", 3);
    frame[3] = code[0];
    frame[4] = code[1];
    frame[frame_len - 2] = '\r';
    frame[frame_len - 1] = '\n';
    DWORD n = 0;
    if (!WriteFile(h_, frame, static_cast<DWORD>(frame_len), &n, nullptr)) return 0;
    if (wait_ms > 0) Sleep(static_cast<DWORD>(wait_ms));
    char buf[128];
    n = 0;
    // read_size is meant to exceed the reply, so the read ends on the 20 ms gap after the last
    // byte and not on a full buffer.
    if (!ReadFile(h_, buf, static_cast<DWORD>(read_size), &n, nullptr)) return 0;
    return n;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// One kind of exchange, described twice: the sizes and wait for RawPort::exchange, and in run the
// call that does it through the interface. Both must stay in step, or the two timings no longer
// compare like with like.
struct Family {
  const char* label;
  char code[2];
  int frame_len;
  int wait_ms;
  int read_size;
  int full_iters;
  HRESULT (*run)(IVX*);
};

// The lambdas capture nothing, which is what allows them to convert to the plain function pointer
// in run.
const Family kFamilies[] = {
    {"KW weight", {'K', 'W'}, 7, 0, 30, 100, [](IVX* p) { return p->UpdateWeightStr(); }},
    {"KZ key (null)", {'K', 'Z'}, 7, 100, 100, 60, [](IVX* p) { return p->KeyNull(); }},
    {"HE select code", {'H', 'E'}, 12, 0, 20, 100, [](IVX* p) { return p->BatchingSetCurrent(7); }},
    {"HA batching download",
     {'H', 'A'},
     54,
     150,
     60,
     60,
     [](IVX* p) { return p->DownloadBatchingSettings(); }},
    {"HT batching upload",
     {'H', 'T'},
     7,
     150,
     100,
     60,
     [](IVX* p) { return p->UploadBatchingSettings(); }},
    {"SF settings download",
     {'S', 'F'},
     37,
     150,
     40,
     60,
     [](IVX* p) { return p->DownloadSystemSettings(); }},
    {"ST settings upload",
     {'S', 'T'},
     7,
     150,
     100,
     60,
     [](IVX* p) { return p->UploadSystemSettings(); }},
};

void bench_families(IVX* vx) {
  const std::string group = "The " + g_opt.label + " DLL under Wine, function table, C++ client";
  RawPort raw;
  if (!raw.open(g_opt.raw_port)) {
    emit(error_row(group, "raw exchange", "cannot open COM" + std::to_string(g_opt.raw_port)));
    return;
  }
  if (vx->Open(g_opt.port, 115200) != 0) {
    emit(error_row(group, "Open", "cannot open COM" + std::to_string(g_opt.port)));
    return;
  }
  // Each side does one untimed exchange first, so first-use costs stay out of the samples.
  for (const auto& f : kFamilies) {
    (void)f.run(vx);
    (void)raw.exchange(f.code, f.frame_len, f.wait_ms, f.read_size);
    std::vector<double> ours;
    std::vector<double> theirs;
    int failures = 0;
    // The two sides take turns within one loop, so a change in the machine's load falls on both
    // alike.
    for (int i = 0; i < iters(f.full_iters); ++i) {
      double t0 = now_ms();
      if (f.run(vx) != 0) ++failures;
      ours.push_back(now_ms() - t0);
      t0 = now_ms();
      // A reply shorter than two bytes counts as a failure. Failures of both sides share one
      // counter, and their times stay in the samples.
      if (raw.exchange(f.code, f.frame_len, f.wait_ms, f.read_size) < 2) ++failures;
      theirs.push_back(now_ms() - t0);
    }
    const Stats s = stats_of(ours);
    const Stats w = stats_of(theirs);
    // The configured wait plus the 20 ms of silence that ends a read: 20 ms for KW, 170 ms for HA.
    // It is reported only and plays no part in the verdict.
    const double floor = (f.wait_ms > 0 ? f.wait_ms : 0) + 20.0;
    Row r;
    r.group = group;
    r.figure = f.label;
    // With 60 samples the nearest rank for p99 is the 60th, the maximum; with 100 it is the 99th,
    // so one outlier drops out.
    r.measured = fmt("%.3f", s.median) + " ms median, " + fmt("%.3f", s.p99) +
                 " p99 (n=" + std::to_string(s.n) + ")";
    r.reference = "raw Win32 exchange " + fmt("%.3f", w.median) + " median, " + fmt("%.3f", w.p99) +
                  " p99; floor " + fmt("%.0f ms", floor);
    r.compare = "raw " + fmt("%+.3f", s.median - w.median) + " median / " +
                fmt("%+.3f", s.p99 - w.p99) + " p99";
    r.target = "<= 0.1 ms over the raw exchange (median)";
    // Medians of 20.55 and 20.50 ms differ by 0.05 and meet the target, but a single failed
    // exchange on either side turns the row to missed.
    r.meets(s.median - w.median <= 0.1 && failures == 0);
    if (failures != 0) r.note = std::to_string(failures) + " exchanges failed";
    r.value("median_ms", s.median).value("p99_ms", s.p99);
    r.value("raw_median_ms", w.median).value("raw_p99_ms", w.p99).value("floor_ms", floor);
    emit(r);
  }
  vx->Close();
}

// Kept out of line so that the baseline pays for a real call; inlined, it would shrink to a store.
__attribute__((noinline)) HRESULT plain_flag(const unsigned char* log, LONG* out) {
  *out = (log[7] & 0x40) == 0 ? 1 : 0;
  return S_OK;
}

// Gives the mean, not a median, because one call is too short to time alone: 10 ms over 2,000,000
// calls is 5 ns each. n must be above zero.
template <class F>
double ns_per_call(long n, F&& f) {
  f();
  const double t0 = now_ms();
  for (long i = 0; i < n; ++i) {
    f();
    // Tells the compiler that memory may have changed, so it cannot merge the iterations or drop
    // their stores.
    asm volatile("" ::: "memory");
  }
  return (now_ms() - t0) * 1e6 / static_cast<double>(n);
}

// The port is not open at this point, whichever way bench_families returned. The loops through
// Invoke run a tenth as often as the direct calls.
void bench_property(IVX* vx, ITypeInfo* ti) {
  const std::string group = "Property read (IsStable), the " + g_opt.label + " DLL under Wine";
  const long n = g_opt.quick ? 1000 : 2000000;
  const long n_invoke = g_opt.quick ? 100 : 200000;
  unsigned char log[32] = {};
  LONG v = 0;
  const double plain = ns_per_call(n, [&] { plain_flag(log, &v); });
  const double vtable = ns_per_call(n, [&] { vx->get_IsStable(&v); });

  OLECHAR name[] = L"IsStable";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  if (vx->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id) != S_OK) {
    emit(error_row(group, "IDispatch::GetIDsOfNames", "IsStable not found"));
    return;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr_invoke = S_OK;
  const double invoke = ns_per_call(n_invoke, [&] {
    hr_invoke = vx->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                           nullptr, nullptr);
    // Empties the VARIANT for the next pass. Its cost is inside the timing here and in the
    // ITypeInfo loop, so the ratio of the two stays fair.
    VariantClear(&result);
  });
  HRESULT hr_ti = S_OK;
  const double typeinfo = ns_per_call(n_invoke, [&] {
    // Uses the id found above but goes straight to the type information, without passing through
    // the object's own Invoke.
    hr_ti = ti->Invoke(vx, id, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    VariantClear(&result);
  });
  // Captures plain and typeinfo, so it can be used only after every loop has run; each row is set
  // against the same two figures.
  const auto row = [&](const std::string& figure, double ns, bool against_ti, HRESULT hr) {
    Row r;
    r.group = group;
    r.figure = figure;
    r.measured = fmt("%.1f ns per read", ns);
    r.reference = fmt("plain call %.1f ns; ITypeInfo::Invoke ", plain) + fmt("%.1f ns", typeinfo);
    r.compare =
        fmt("x %.1f the plain call; ", ns / plain) + fmt("x %.2f ITypeInfo::Invoke", ns / typeinfo);
    // With ITypeInfo::Invoke at 300 ns, 500 ns is met and 700 ns is missed. The reference row
    // cannot be judged against itself and keeps the default status "shown".
    if (against_ti) {
      r.target = "within 2 x ITypeInfo::Invoke";
      r.meets(ns <= 2.0 * typeinfo && hr == S_OK);
    } else {
      r.target = "show";
    }
    if (hr != S_OK) {
      char code[32];
      std::snprintf(code, sizeof code, "HRESULT 0x%08lx", static_cast<unsigned long>(hr));
      r.note = code;
    }
    r.value("ns", ns).value("plain_ns", plain).value("typeinfo_invoke_ns", typeinfo);
    emit(r);
  };
  row("function table (IVX::get_IsStable)", vtable, true, S_OK);
  row("IDispatch::Invoke, C++ MTA client", invoke, true, hr_invoke);
  row("ITypeInfo::Invoke of the type library (reference)", typeinfo, false, hr_ti);
}

// Widens byte by byte with no code page conversion, so it holds for ASCII paths only.
std::wstring widen(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the object or type library cannot be had, else 0,
// even if targets were missed: the verdicts are in the rows.
int main(int argc, char** argv) {
  if (!vxbench::parse_options(
          argc, argv,
          {{"--dll", &g_opt.dll},
           {"--port", &g_opt.port},
           {"--raw-port", &g_opt.raw_port},
           {"--label", &g_opt.label},
           {"--quick", &g_opt.quick}},
          "vxbench_win --dll PATH --port N --raw-port M --label TEXT [--quick]")) {
    return 2;
  }
  // Must come before the first COM call; it puts this thread in the multithreaded apartment, which
  // the Invoke row names.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::string group = "The " + g_opt.label + " DLL under Wine";
  // A registered server comes through CoCreateInstance; an unregistered one through its
  // own class object.
  IVX* vx = nullptr;
  HMODULE module = nullptr;
  if (CoCreateInstance(CLSID_VX, nullptr, CLSCTX_INPROC_SERVER, IID_IVX,
                       reinterpret_cast<void**>(&vx)) != S_OK) {
    module = LoadLibraryW(widen(g_opt.dll).c_str());
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    IClassFactory* cf = nullptr;
    // The order matters: each step relies on the pointer that the one before it obtained.
    if (get == nullptr || get(CLSID_VX, IID_IClassFactory, reinterpret_cast<void**>(&cf)) != S_OK ||
        cf->CreateInstance(nullptr, IID_IVX, reinterpret_cast<void**>(&vx)) != S_OK) {
      emit(error_row(group, "create VX", "neither CoCreateInstance nor the DLL's class object"));
      return 1;
    }
    cf->Release();
  }
  ITypeLib* tl = nullptr;
  ITypeInfo* ti = nullptr;
  // REGKIND_NONE loads the library without registering it. It is read from the --dll path even
  // when the object came from the registry, so that option is needed either way.
  if (LoadTypeLibEx(widen(g_opt.dll).c_str(), REGKIND_NONE, &tl) != S_OK ||
      tl->GetTypeInfoOfGuid(IID_IVX, &ti) != S_OK) {
    emit(error_row(group, "type library", "cannot load it from the DLL"));
    return 1;
  }
  bench_families(vx);
  bench_property(vx, ti);
  // All interface pointers are released before CoUninitialize, which may unload the DLL that holds
  // their code.
  ti->Release();
  tl->Release();
  vx->Release();
  CoUninitialize();
  return 0;
}
