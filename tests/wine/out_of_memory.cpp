// Allocation failures inside the server, made on demand by a malloc spy on the COM task
// allocator, which the server's objects and every BSTR come from. Each case fails the next n
// allocations and expects E_OUTOFMEMORY at the boundary with nothing handed out; the same call
// then succeeds. Run with OANOCACHE set, so that no string comes from oleaut32's cache.
//
// usage: out_of_memory <module path>
#include <cstdio>
#include <string>

#include "tests/winstress/module.h"

using vxstress::Module;
using vxtest::ComPtr;

namespace {

// Fails the next `failing` allocations; counts those it refused.
class FailingSpy final : public IMallocSpy {
 public:
  LONG failing = 0;
  LONG refused = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
      *ppv = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // A size of 0 from PreAlloc makes the allocation fail.
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T cb) override {
    if (failing <= 0) return cb;
    --failing;
    ++refused;
    return 0;
  }
  void* STDMETHODCALLTYPE PostAlloc(void* p) override { return p; }
  void* STDMETHODCALLTYPE PreFree(void* p, BOOL) override { return p; }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* p, SIZE_T cb, void** out, BOOL) override {
    *out = p;
    return cb;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* p, BOOL) override { return p; }
  void* STDMETHODCALLTYPE PreGetSize(void* p, BOOL) override { return p; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T cb, BOOL) override { return cb; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* p, BOOL) override { return p; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}
};

FailingSpy g_spy;

struct Fixture {
  Module* dll;
  IClassFactory* factory;
  IVX* vx;
};

// A call that hands out what it allocated through *out (released or freed by the case).
struct Case {
  const char* name;
  HRESULT (*call)(const Fixture& f, IUnknown** object, BSTR* text);
};

HRESULT string_of(IVX* vx, HRESULT (STDMETHODCALLTYPE IVX::*get)(BSTR*), BSTR* text) {
  return (vx->*get)(text);
}

const Case kCases[] = {
    // First, while the module has no class object yet.
    {"DllGetClassObject",
     [](const Fixture& f, IUnknown** o, BSTR*) {
       return f.dll->get_class_object(CLSID_VX, IID_IUnknown, reinterpret_cast<void**>(o));
     }},
    {"CreateInstance",
     [](const Fixture& f, IUnknown** o, BSTR*) {
       return f.factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(o));
     }},
    {"CreateInstance, aggregated",
     [](const Fixture& f, IUnknown** o, BSTR*) {
       static vxtest::CountingOuter outer;
       return f.factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(o));
     }},
    {"get_WeightStr",
     [](const Fixture& f, IUnknown**, BSTR* t) { return string_of(f.vx, &IVX::get_WeightStr, t); }},
    {"get_WriteStr",
     [](const Fixture& f, IUnknown**, BSTR* t) { return string_of(f.vx, &IVX::get_WriteStr, t); }},
    {"get_ReadStr",
     [](const Fixture& f, IUnknown**, BSTR* t) { return string_of(f.vx, &IVX::get_ReadStr, t); }},
};

void run(const Fixture& f, const Case& c) {
  const std::string name = c.name;
  IUnknown* object = nullptr;
  BSTR text = nullptr;
  g_spy.failing = 1;
  g_spy.refused = 0;
  HRESULT hr = c.call(f, &object, &text);
  g_spy.failing = 0;
  CHECK_EQ_CTX(name + ": allocations refused", g_spy.refused, 1L);
  CHECK_EQ_CTX(name, static_cast<unsigned long>(hr), static_cast<unsigned long>(E_OUTOFMEMORY));
  CHECK_EQ_CTX(name + ": nothing handed out", object == nullptr && text == nullptr, true);
  hr = c.call(f, &object, &text);
  CHECK_EQ_CTX(name + ": again", static_cast<unsigned long>(hr), static_cast<unsigned long>(S_OK));
  if (object) object->Release();
  SysFreeString(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: out_of_memory <module path>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Module dll;
  if (!CHECK(dll.load(argv[1]))) return vxtest::finish("out_of_memory");
  if (!CHECK_EQ(CoRegisterMallocSpy(&g_spy), S_OK)) return vxtest::finish("out_of_memory");
  {
    Fixture f{&dll, nullptr, nullptr};
    run(f, kCases[0]);
    ComPtr<IClassFactory> factory;
    CHECK_EQ(dll.get_class_object(CLSID_VX, IID_IClassFactory, factory.put_void()), S_OK);
    ComPtr<IVX> vx;
    if (factory) factory->CreateInstance(nullptr, IID_IVX, vx.put_void());
    if (CHECK(vx)) {
      f.factory = factory.get();
      f.vx = vx.get();
      for (const Case& c : kCases)
        if (&c != &kCases[0]) run(f, c);
    }
  }
  // Revoked once the module's class object, allocated under the spy, is given back at unload.
  CoRevokeMallocSpy();
  CHECK_EQ(dll.can_unload(), S_OK);
  CoUninitialize();
  return vxtest::finish("out_of_memory");
}
