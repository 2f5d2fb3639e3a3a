// The indicator from C++ with early binding: the class created by its identifier and every call
// made through IVX's function table, so each member hands back its result code unchanged
// (0, or -1 to -6 as the documentation lists them). The typical request, the keys and both
// records, as in the script samples.
//
// usage: vx_sample [port number] [baud rate]
// Build against the header and identifiers that widl generates from Vm4825X7_RS232.idl.
#include <ole2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Vm4825X7_RS232.h"

namespace {

// The text of a BSTR that a member handed out, freed here; the indicator's text is ASCII.
std::string take(BSTR s) {
  std::string out;
  for (UINT i = 0; s && i < SysStringLen(s); ++i) out += static_cast<char>(s[i]);
  SysFreeString(s);
  return out;
}

// Control bytes as <0d> and the like, so that a frame stays on one line.
std::string visible(const std::string& frame) {
  std::string out;
  for (unsigned char c : frame) {
    if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02x>", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

IVX* g_vx = nullptr;

std::string last_frame() {
  BSTR s = nullptr;
  return g_vx->get_WriteStr(&s) == 0 ? visible(take(s)) : std::string();
}

// Ends the program on a failing member, naming it and its result code.
void check(HRESULT code, const char* what) {
  if (code == 0) return;
  std::printf("%s failed with result code %ld (last frame sent: %s)\n", what,
              static_cast<long>(code), last_frame().c_str());
  g_vx->Close();
  g_vx->Release();
  CoUninitialize();
  std::exit(1);
}

long get(HRESULT (STDMETHODCALLTYPE IVX::*member)(LONG*), const char* what) {
  LONG v = 0;
  check((g_vx->*member)(&v), what);
  return v;
}

// Where the server was loaded from: the registered path, or the application's own folder when a
// registration-free manifest named it.
std::string server_path() {
  char path[MAX_PATH] = "";
  HMODULE m = GetModuleHandleA("Vm4825X7_RS232.dll");
  if (m) GetModuleFileNameA(m, path, MAX_PATH);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  LONG port = argc > 1 ? std::atol(argv[1]) : 1;
  LONG rate = argc > 2 ? std::atol(argv[2]) : 9600;

  // The multi-threaded apartment: calls go straight to the object, whatever its threading model.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr = CoCreateInstance(CLSID_VX, nullptr, CLSCTX_INPROC_SERVER, IID_IVX, (void**)&g_vx);
  if (FAILED(hr)) {
    std::printf("creating VX failed with 0x%08lx: is the DLL registered, or named by a manifest?\n",
                static_cast<unsigned long>(hr));
    CoUninitialize();
    return 1;
  }
  std::printf("server: %s\n", server_path().c_str());

  check(g_vx->put_ID(1), "ID");
  check(g_vx->Open(port, rate), "Open");

  // The typical request: fetch the weight reply, then read the weight and the flags from it.
  check(g_vx->UpdateWeightStr(), "UpdateWeightStr");
  BSTR weight = nullptr;
  check(g_vx->get_WeightStr(&weight), "WeightStr");
  std::printf("weight: %s\n", visible(take(weight)).c_str());
  std::printf("flags: stable=%ld zero=%ld tare=%ld gross=%ld hold=%ld low=%ld high=%ld\n",
              get(&IVX::get_IsStable, "IsStable"), get(&IVX::get_IsZero, "IsZero"),
              get(&IVX::get_IsTare, "IsTare"), get(&IVX::get_IsGross, "IsGross"),
              get(&IVX::get_IsHold, "IsHold"), get(&IVX::get_IsLow, "IsLow"),
              get(&IVX::get_IsHigh, "IsHigh"));

  // The keys, pressed remotely; WriteStr shows the frame that went out.
  check(g_vx->KeyTare(), "KeyTare");
  std::printf("tare: %s\n", last_frame().c_str());
  check(g_vx->UpdateWeightStr(), "UpdateWeightStr");
  std::printf("after tare: tare=%ld gross=%ld\n", get(&IVX::get_IsTare, "IsTare"),
              get(&IVX::get_IsGross, "IsGross"));
  check(g_vx->KeyNull(), "KeyNull");
  check(g_vx->BatchingSetCurrent(3), "BatchingSetCurrent");
  std::printf("select: %s\n", last_frame().c_str());
  check(g_vx->BatchingStart(), "BatchingStart");
  check(g_vx->BatchingEnd(), "BatchingEnd");
  check(g_vx->PrintResult(), "PrintResult");

  // The batching record: upload (indicator to object), change values, download them back.
  check(g_vx->UploadBatchingSettings(), "UploadBatchingSettings");
  LONGLONG under = 0;
  check(g_vx->get_bt_under(&under), "bt_under");
  std::printf(
      "batching: code=%ld final=%ld optional=%ld preliminary=%ld fall=%ld over=%ld under=%lld "
      "zeroband=%ld\n",
      get(&IVX::get_bt_code, "bt_code"), get(&IVX::get_bt_final, "bt_final"),
      get(&IVX::get_bt_optional, "bt_optional"), get(&IVX::get_bt_preliminary, "bt_preliminary"),
      get(&IVX::get_bt_fall, "bt_fall"), get(&IVX::get_bt_over, "bt_over"),
      static_cast<long long>(under), get(&IVX::get_bt_zeroband, "bt_zeroband"));
  check(g_vx->put_bt_final(1500), "bt_final");
  check(g_vx->put_bt_preliminary(1400), "bt_preliminary");
  check(g_vx->DownloadBatchingSettings(), "DownloadBatchingSettings");
  check(g_vx->put_bt_final(0), "bt_final");
  check(g_vx->UploadBatchingSettings(), "UploadBatchingSettings");
  std::printf("batching after download: final=%ld preliminary=%ld\n",
              get(&IVX::get_bt_final, "bt_final"), get(&IVX::get_bt_preliminary, "bt_preliminary"));

  // The system settings record: 24 numbered values, indexed by their setting number.
  static const LONG kNumbers[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                                  20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};
  check(g_vx->UploadSystemSettings(), "UploadSystemSettings");
  std::printf("system:");
  for (LONG n : kNumbers) {
    LONG v = 0;
    check(g_vx->get_SystemSettings(n, &v), "SystemSettings");
    std::printf(" %ld=%ld", static_cast<long>(n), static_cast<long>(v));
  }
  std::printf("\n");
  check(g_vx->put_SystemSettings(4, 12), "SystemSettings(4)");
  check(g_vx->DownloadSystemSettings(), "DownloadSystemSettings");
  check(g_vx->put_SystemSettings(4, 0), "SystemSettings(4)");
  check(g_vx->UploadSystemSettings(), "UploadSystemSettings");
  LONG four = 0;
  check(g_vx->get_SystemSettings(4, &four), "SystemSettings(4)");
  std::printf("system after download: 4=%ld\n", static_cast<long>(four));

  // A setting number that does not exist is refused with -6.
  LONG unused = 0;
  std::printf("setting 11: result code %ld\n",
              static_cast<long>(g_vx->get_SystemSettings(11, &unused)));

  check(g_vx->Close(), "Close");
  g_vx->Release();
  CoUninitialize();
  std::printf("sample done\n");
  return 0;
}
