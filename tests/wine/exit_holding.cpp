// A client that ends without giving anything back: it returns from main holding a live object
// that has used its type information, the class object and a lock on the server, so the DLL
// sees DLL_PROCESS_DETACH at process end with all of it still held. The process must end with
// main's own exit code; a module that called into DLLs already gone would crash or hang first.
//
// usage: exit_holding <module path> <exit code>
// The type library must be registered.
#include <cstdio>
#include <cstdlib>

#include "tests/winstress/module.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: exit_holding <module path> <exit code>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  vxtest::Module dll;
  if (!CHECK(dll.load(argv[1]))) return vxtest::finish("exit_holding");
  IClassFactory* factory = nullptr;
  CHECK_EQ(dll.get_class_object(CLSID_VX, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
           S_OK);
  if (!CHECK(factory)) return vxtest::finish("exit_holding");
  CHECK_EQ(factory->LockServer(TRUE), S_OK);
  IVX* vx = nullptr;
  CHECK_EQ(factory->CreateInstance(nullptr, IID_IVX, reinterpret_cast<void**>(&vx)), S_OK);
  if (!CHECK(vx)) return vxtest::finish("exit_holding");
  // The dispatch half loads the type information the module caches.
  LPOLESTR name = const_cast<LPOLESTR>(L"ID");
  DISPID id = 0;
  CHECK_EQ(vx->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  CHECK_EQ(dll.can_unload(), S_FALSE);
  if (vxtest::finish("exit_holding") != 0) return 1;
  return std::atoi(argv[2]);  // no Release, no CoUninitialize
}
