// Null pointers where a caller's result or arguments belong, through the function table: every
// property read of IVX, the dispatch half, and the IUnknown and class object members. Each must
// give its error code, write nothing the caller handed in, and leave the object as it was.
//
// usage: null_pointers <module path>
// The type library must be registered, so that the dispatch calls get past loading it.
#include <cstdio>
#include <string>

#include "server/members.h"
#include "tests/winstress/module.h"

using vxstress::Module;
using vxstress::State;
using vxtest::ComPtr;

namespace {

constexpr DISPID kJunkId = 12345;
constexpr LONG kSetting = 4;  // a system setting number that exists

// What each call may touch besides the object; the cases check that it keeps its junk.
struct Scratch {
  DISPID ids[2] = {kJunkId, kJunkId};
  LPOLESTR names[2] = {const_cast<LPOLESTR>(L"ID"), nullptr};
  VARIANT args[1];
  DISPPARAMS params = {};
  VARIANT result;
};

struct Case {
  std::string name;
  HRESULT (*call)(IVX* vx, IClassFactory* factory, Scratch* s);
  HRESULT expected;
};

// The getters' argument lists with a null out pointer, by shape.
#define NULL_CASE_Get(name)                                                                 \
  {"get_" #name, [](IVX* vx, IClassFactory*, Scratch*) { return vx->get_##name(nullptr); }, \
   E_POINTER},
#define NULL_CASE_GetAt(name)                                                           \
  {"get_" #name "(n)",                                                                  \
   [](IVX* vx, IClassFactory*, Scratch*) { return vx->get_##name(kSetting, nullptr); }, \
   E_POINTER},
#define NULL_CASE_None(name)
#define NULL_CASE_L1(name)
#define NULL_CASE_L2(name)
#define NULL_CASE_Put(name)
#define NULL_CASE_PutAt(name)
#define NULL_CASE(kind, name, dispid, help, shape, args) VX_CAT(NULL_CASE_, shape)(name)

HRESULT invoke(IVX* vx, Scratch* s, DISPPARAMS* params) {
  return vx->Invoke(24, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, params, &s->result,
                    nullptr, nullptr);
}

const Case kCases[] = {
    VX_MEMBERS(NULL_CASE)
    // The dispatch half.
    {"GetTypeInfoCount",
     [](IVX* vx, IClassFactory*, Scratch*) { return vx->GetTypeInfoCount(nullptr); }, E_POINTER},
    {"GetTypeInfo",
     [](IVX* vx, IClassFactory*, Scratch*) {
       return vx->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr);
     },
     E_POINTER},
    {"GetIDsOfNames, no names",
     [](IVX* vx, IClassFactory*, Scratch* s) {
       return vx->GetIDsOfNames(IID_NULL, nullptr, 1, LOCALE_USER_DEFAULT, s->ids);
     },
     E_POINTER},
    {"GetIDsOfNames, no identifiers",
     [](IVX* vx, IClassFactory*, Scratch* s) {
       return vx->GetIDsOfNames(IID_NULL, s->names, 1, LOCALE_USER_DEFAULT, nullptr);
     },
     E_POINTER},
    {"GetIDsOfNames, no arrays, no count",
     [](IVX* vx, IClassFactory*, Scratch*) {
       return vx->GetIDsOfNames(IID_NULL, nullptr, 0, LOCALE_USER_DEFAULT, nullptr);
     },
     E_POINTER},
    {"GetIDsOfNames, a null name",
     [](IVX* vx, IClassFactory*, Scratch* s) {
       return vx->GetIDsOfNames(IID_NULL, s->names, 2, LOCALE_USER_DEFAULT, s->ids);
     },
     E_POINTER},
    {"Invoke, no arguments block",
     [](IVX* vx, IClassFactory*, Scratch* s) { return invoke(vx, s, nullptr); }, E_POINTER},
    {"Invoke, a count without arguments",
     [](IVX* vx, IClassFactory*, Scratch* s) {
       s->params.cArgs = 1;
       return invoke(vx, s, &s->params);
     },
     E_POINTER},
    {"Invoke, named arguments without their identifiers",
     [](IVX* vx, IClassFactory*, Scratch* s) {
       s->params.cArgs = 1;
       s->params.rgvarg = s->args;
       s->params.cNamedArgs = 1;
       return invoke(vx, s, &s->params);
     },
     E_POINTER},
    {"Invoke, more named arguments than arguments",
     [](IVX* vx, IClassFactory*, Scratch* s) {
       s->params.cNamedArgs = 1;
       s->params.rgdispidNamedArgs = s->ids;
       return invoke(vx, s, &s->params);
     },
     E_INVALIDARG},
    {"Invoke, a by-reference argument to nothing",
     [](IVX* vx, IClassFactory*, Scratch* s) {
       V_VT(&s->args[0]) = VT_BYREF | VT_I4;
       V_I4REF(&s->args[0]) = nullptr;
       s->params.cArgs = 1;
       s->params.rgvarg = s->args;
       return vx->Invoke(24, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &s->params,
                         nullptr, nullptr, nullptr);
     },
     E_POINTER},
    // IUnknown of the object and of its class object.
    {"QueryInterface",
     [](IVX* vx, IClassFactory*, Scratch*) { return vx->QueryInterface(IID_IDispatch, nullptr); },
     E_POINTER},
    {"class object QueryInterface",
     [](IVX*, IClassFactory* f, Scratch*) { return f->QueryInterface(IID_IUnknown, nullptr); },
     E_POINTER},
    {"CreateInstance",
     [](IVX*, IClassFactory* f, Scratch*) { return f->CreateInstance(nullptr, IID_IVX, nullptr); },
     E_POINTER},
};

void run(IVX* vx, IClassFactory* factory, const Case& c) {
  const State before = State::of(vx);
  Scratch s;
  VariantInit(&s.args[0]);
  VariantInit(&s.result);
  const HRESULT hr = c.call(vx, factory, &s);
  CHECK_EQ_CTX(c.name, static_cast<unsigned long>(hr), static_cast<unsigned long>(c.expected));
  CHECK_EQ_CTX(c.name + ": identifiers", s.ids[0], kJunkId);
  CHECK_EQ_CTX(c.name + ": identifiers", s.ids[1], kJunkId);
  CHECK_EQ_CTX(c.name + ": result", V_VT(&s.result), VT_EMPTY);
  CHECK_EQ_CTX(c.name + ": state", State::of(vx) == before, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: null_pointers <module path>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Module dll;
  if (!CHECK(dll.load(argv[1]))) return vxtest::finish("null_pointers");
  {
    ComPtr<IClassFactory> factory;
    CHECK_EQ(dll.get_class_object(CLSID_VX, IID_IClassFactory, factory.put_void()), S_OK);
    ComPtr<IVX> vx;
    if (factory) factory->CreateInstance(nullptr, IID_IVX, vx.put_void());
    if (CHECK(vx)) {
      // A state of its own that a stray write would disturb.
      CHECK_EQ(vx->put_ID(7), S_OK);
      CHECK_EQ(vx->put_bt_code(12), S_OK);
      CHECK_EQ(vx->put_SystemSettings(kSetting, 3), S_OK);
      for (const Case& c : kCases) run(vx.get(), factory.get(), c);
      // The object still answers, through both halves.
      LONG id = 0;
      CHECK_EQ(vx->get_ID(&id), S_OK);
      CHECK_EQ(id, 7L);
      DISPID dispid = kJunkId;
      LPOLESTR name = const_cast<LPOLESTR>(L"ID");
      CHECK_EQ(vx->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &dispid), S_OK);
      CHECK_EQ(dispid, 24L);
    }
  }
  CHECK_EQ(dll.can_unload(), S_OK);
  CoUninitialize();
  return vxtest::finish("null_pointers");
}
