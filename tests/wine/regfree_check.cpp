// The registration-free assembly from a single-threaded apartment, the one that script hosts and
// most applications use. Run it from a folder that holds the DLL, its assembly manifest and this
// program's manifest, with nothing registered:
//   - the class is made by its identifier and by both programmatic identifiers;
//   - the DLL comes from the program's own folder;
//   - threadingModel "Both" puts the object in the caller's apartment: the pointer handed out is
//     the object's own, with its function table inside the DLL, not a proxy;
//   - the type library is found through the manifest, so late binding works;
//   - IVX is marshaled to another apartment through the type library that the manifest names.
//
// usage: regfree_check
#include <ole2.h>
#include <windows.h>

#include <string>

#include "Vm4825X7_RS232.h"
#include "tests/wine/check.h"
#include "tests/wine/com_ptr.h"

namespace {

using vxtest::ComPtr;

bool inside(HMODULE m, const void* p) {
  auto* base = reinterpret_cast<const BYTE*>(m);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  auto* at = static_cast<const BYTE*>(p);
  return at >= base && at < base + nt->OptionalHeader.SizeOfImage;
}

std::wstring folder_of(HMODULE m) {
  wchar_t path[MAX_PATH] = L"";
  GetModuleFileNameW(m, path, MAX_PATH);
  std::wstring s = path;
  return s.substr(0, s.find_last_of(L'\\'));
}

// Reads the ID property through a pointer that another apartment handed over.
DWORD WINAPI use_from_other_apartment(void* stream) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComPtr<IVX> vx;
  HRESULT hr =
      CoGetInterfaceAndReleaseStream(static_cast<IStream*>(stream), IID_IVX, vx.put_void());
  CHECK_EQ(hr, S_OK);
  if (vx) {
    LONG address = -1;
    CHECK_EQ(vx->get_ID(&address), 0l);
    CHECK_EQ(address, 9l);
  }
  vx.reset();
  CoUninitialize();
  return 0;
}

}  // namespace

int main() {
  CHECK_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);

  // An activation context may answer a programmatic identifier with an alias of the class
  // identifier of its own making (Wine does); what counts is that it makes a VX.
  static const wchar_t* const kProgIds[] = {L"Vm4825X7_RS232.VX", L"Vm4825X7_RS232.VX.1"};
  for (const wchar_t* progid : kProgIds) {
    std::string ctx = vxtest::narrow(progid);
    CLSID clsid{};
    CHECK_EQ_CTX(ctx, CLSIDFromProgID(progid, &clsid), S_OK);
    ComPtr<IVX> made;
    CHECK_EQ_CTX(ctx,
                 CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVX, made.put_void()),
                 S_OK);
  }

  ComPtr<IVX> vx;
  CHECK_EQ(CoCreateInstance(CLSID_VX, nullptr, CLSCTX_INPROC_SERVER, IID_IVX, vx.put_void()), S_OK);
  if (!vx) return vxtest::finish("regfree_check");

  HMODULE dll = GetModuleHandleW(L"Vm4825X7_RS232.dll");
  if (CHECK(dll != nullptr)) {
    CHECK_EQ(folder_of(dll), folder_of(nullptr));
    CHECK(inside(dll, *reinterpret_cast<void**>(vx.get())));
  }
  CHECK_EQ(vx->put_ID(9), 0l);

  ComPtr<IDispatch> d;
  CHECK_EQ(vx->QueryInterface(IID_IDispatch, d.put_void()), S_OK);
  if (d) {
    LPOLESTR name = const_cast<LPOLESTR>(L"Open");
    DISPID id = 0;
    CHECK_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    CHECK_EQ(id, 1l);
  }

  IStream* stream = nullptr;
  CHECK_EQ(CoMarshalInterThreadInterfaceInStream(IID_IVX, vx.get(), &stream), S_OK);
  if (stream) {
    HANDLE t = CreateThread(nullptr, 0, use_from_other_apartment, stream, 0, nullptr);
    // The call from the other apartment is delivered through this thread's message queue.
    while (MsgWaitForMultipleObjects(1, &t, FALSE, 30000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    CHECK_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(t);
  }

  vx.reset();
  d.reset();
  CoUninitialize();
  return vxtest::finish("regfree_check");
}
