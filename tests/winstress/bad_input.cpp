// Bad late-bound input through IDispatch: wrong types, values too large for their parameter,
// missing and extra arguments, a property write to a method, unknown names and dispatch
// identifiers. Each case must give the type library's error code and leave every property of
// the object as it was. The type library must be registered.
//
// usage: bad_input <module path>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "module.h"
#include "tests/wine/known_difference.h"
#include "tests/wine/variants.h"

using vxstress::Module;
using vxstress::State;
using vxtest::ComPtr;
using vxtest::i4;
using vxtest::i8;
using vxtest::of_type;
using vxtest::r8;
using vxtest::text;

namespace {

VARIANT array() {
  VARIANT x;
  VariantInit(&x);
  SAFEARRAYBOUND b = {2, 0};
  V_VT(&x) = VT_ARRAY | VT_I4;
  V_ARRAY(&x) = SafeArrayCreate(VT_I4, 1, &b);
  return x;
}

enum Call { kGet = DISPATCH_PROPERTYGET, kPut = DISPATCH_PROPERTYPUT, kMethod = DISPATCH_METHOD };

struct Case {
  const char* name;
  DISPID id;
  Call call;
  std::function<std::vector<VARIANT>()> args;  // in the member's order; reversed for Invoke
  HRESULT expected;
  HRESULT scode = 0;          // with DISP_E_EXCEPTION: the member's result code
  bool wine_accepts = false;  // a known Wine difference: Wine's type library gives S_OK
};

// DISPIDs: Open 1, Close 2, UpdateWeightStr 3, WeightStr 4, bt_code 11, bt_under 17,
// SystemSettings 21, ID 24, BatchingSetCurrent 25, ReadStr 27.
const Case kCases[] = {
    // Wrong types.
    {"ID = \"abc\"", 24, kPut, [] { return std::vector<VARIANT>{text(L"abc")}; },
     DISP_E_TYPEMISMATCH},
    {"ID = \"\"", 24, kPut, [] { return std::vector<VARIANT>{text(L"")}; }, DISP_E_TYPEMISMATCH},
    {"ID = array", 24, kPut, [] { return std::vector<VARIANT>{array()}; }, DISP_E_TYPEMISMATCH},
    // A null object has no value to convert: the conversion's own code.
    {"ID = Nothing", 24, kPut, [] { return std::vector<VARIANT>{of_type(VT_DISPATCH)}; },
     DISP_E_BADVARTYPE},
    {"ID = Null", 24, kPut, [] { return std::vector<VARIANT>{of_type(VT_NULL)}; },
     DISP_E_TYPEMISMATCH},
    // Empty becomes 0, which the member itself refuses.
    {"ID = Empty", 24, kPut, [] { return std::vector<VARIANT>{of_type(VT_EMPTY)}; },
     DISP_E_EXCEPTION, -2},
    {"bt_code = \"x1\"", 11, kPut, [] { return std::vector<VARIANT>{text(L"x1")}; },
     DISP_E_TYPEMISMATCH},
    {"bt_code = array", 11, kPut, [] { return std::vector<VARIANT>{array()}; },
     DISP_E_TYPEMISMATCH},
    {"bt_under = \"abc\"", 17, kPut, [] { return std::vector<VARIANT>{text(L"abc")}; },
     DISP_E_TYPEMISMATCH},
    {"SystemSettings(\"four\")", 21, kGet, [] { return std::vector<VARIANT>{text(L"four")}; },
     DISP_E_TYPEMISMATCH},
    {"SystemSettings(4) = array", 21, kPut,
     [] {
       return std::vector<VARIANT>{i4(4), array()};
     },
     DISP_E_TYPEMISMATCH},
    {"BatchingSetCurrent \"abc\"", 25, kMethod, [] { return std::vector<VARIANT>{text(L"abc")}; },
     DISP_E_TYPEMISMATCH},
    {"Open \"one\", 9600", 1, kMethod,
     [] {
       return std::vector<VARIANT>{text(L"one"), i4(9600)};
     },
     DISP_E_TYPEMISMATCH},
    // Too large for LONG (and for LONGLONG).
    {"ID = 1e10", 24, kPut, [] { return std::vector<VARIANT>{r8(1e10)}; }, DISP_E_OVERFLOW},
    {"ID = 2^40 as VT_I8", 24, kPut, [] { return std::vector<VARIANT>{i8(1ll << 40)}; },
     DISP_E_OVERFLOW},
    {"ID = \"99999999999\"", 24, kPut, [] { return std::vector<VARIANT>{text(L"99999999999")}; },
     DISP_E_OVERFLOW},
    {"bt_code = -3e9", 11, kPut, [] { return std::vector<VARIANT>{r8(-3e9)}; }, DISP_E_OVERFLOW},
    {"bt_under = 1e30", 17, kPut, [] { return std::vector<VARIANT>{r8(1e30)}; }, DISP_E_OVERFLOW},
    {"SystemSettings(2^33)", 21, kGet, [] { return std::vector<VARIANT>{r8(8589934592.0)}; },
     DISP_E_OVERFLOW},
    {"BatchingSetCurrent 1e12", 25, kMethod, [] { return std::vector<VARIANT>{r8(1e12)}; },
     DISP_E_OVERFLOW},
    // Missing arguments.
    {"Open", 1, kMethod, [] { return std::vector<VARIANT>{}; }, DISP_E_BADPARAMCOUNT},
    {"Open 1", 1, kMethod, [] { return std::vector<VARIANT>{i4(1)}; }, DISP_E_BADPARAMCOUNT},
    {"BatchingSetCurrent", 25, kMethod, [] { return std::vector<VARIANT>{}; },
     DISP_E_BADPARAMCOUNT},
    {"SystemSettings()", 21, kGet, [] { return std::vector<VARIANT>{}; }, DISP_E_BADPARAMCOUNT},
    {"SystemSettings() = 1", 21, kPut, [] { return std::vector<VARIANT>{i4(1)}; },
     DISP_E_BADPARAMCOUNT},
    // Extra arguments: Windows refuses them, Wine's type-library Invoke does not.
    {"Close 1", 2, kMethod, [] { return std::vector<VARIANT>{i4(1)}; }, DISP_E_BADPARAMCOUNT, 0,
     true},
    {"ID(1) = 5", 24, kPut,
     [] {
       return std::vector<VARIANT>{i4(1), i4(5)};
     },
     DISP_E_BADPARAMCOUNT, 0, true},
    // A property write to a method, or to a read-only property.
    {"Open = 1", 1, kPut, [] { return std::vector<VARIANT>{i4(1)}; }, DISP_E_MEMBERNOTFOUND},
    {"UpdateWeightStr = 1", 3, kPut, [] { return std::vector<VARIANT>{i4(1)}; },
     DISP_E_MEMBERNOTFOUND},
    {"ReadStr = \"x\"", 27, kPut, [] { return std::vector<VARIANT>{text(L"x")}; },
     DISP_E_MEMBERNOTFOUND},
    // The member's own refusal of a write it does not take.
    {"WeightStr = 5", 4, kPut, [] { return std::vector<VARIANT>{i4(5)}; }, DISP_E_EXCEPTION, -5},
    // Unknown dispatch identifiers.
    {"member 0", 0, kMethod, [] { return std::vector<VARIANT>{}; }, DISP_E_MEMBERNOTFOUND},
    {"member 35", 35, kGet, [] { return std::vector<VARIANT>{}; }, DISP_E_MEMBERNOTFOUND},
    {"member -1", -1, kMethod, [] { return std::vector<VARIANT>{}; }, DISP_E_MEMBERNOTFOUND},
};

void set_up(IVX* vx) {
  vx->put_ID(5);
  vx->put_bt_code(3);
  vx->put_bt_under(-5);
  vx->put_SystemSettings(4, 7);
  vx->UpdateWeightStr();  // no port: -3, and the write log holds the frame
}

void run_case(IDispatch* d, IVX* vx, const Case& c) {
  const State before = State::of(vx);
  std::vector<VARIANT> args = c.args();
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                  static_cast<UINT>(reversed.size()), 0};
  if (c.call == kPut) {
    p.rgdispidNamedArgs = &put;
    p.cNamedArgs = 1;
  }
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO ei = {};
  UINT arg_err = 0;
  const HRESULT hr = d->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, static_cast<WORD>(c.call), &p,
                               c.call == kPut ? nullptr : &result, &ei, &arg_err);
  const HRESULT expected =
      c.wine_accepts
          ? vxtest::expected_here(c.expected, S_OK, std::string(c.name) + " is not refused")
          : c.expected;
  CHECK_EQ_CTX(c.name, static_cast<unsigned long>(hr), static_cast<unsigned long>(expected));
  if (expected == DISP_E_EXCEPTION) CHECK_EQ_CTX(c.name, ei.scode, static_cast<SCODE>(c.scode));
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  VariantClear(&result);
  for (VARIANT& v : args) VariantClear(&v);
  // Extra arguments that Wine lets through still reach only members that change nothing here.
  CHECK_EQ_CTX(c.name, State::of(vx) == before, true);
}

void unknown_names(IDispatch* d) {
  struct Names {
    const char* name;
    std::vector<const wchar_t*> names;
    std::vector<DISPID> expected;
  };
  const Names kNames[] = {
      {"NoSuchMember", {L"NoSuchMember"}, {DISPID_UNKNOWN}},
      {"empty name", {L""}, {DISPID_UNKNOWN}},
      {"Open with an unknown argument", {L"Open", L"bogus"}, {1, DISPID_UNKNOWN}},
      {"SystemSettings with its argument", {L"SystemSettings", L"number"}, {21, 0}},
      {"case-insensitive", {L"weightSTR"}, {4}},
  };
  for (const Names& n : kNames) {
    std::vector<LPOLESTR> names;
    for (const wchar_t* s : n.names) names.push_back(const_cast<LPOLESTR>(s));
    std::vector<DISPID> ids(names.size(), 12345);
    const HRESULT hr = d->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                        LOCALE_USER_DEFAULT, ids.data());
    const bool known =
        std::find(n.expected.begin(), n.expected.end(), DISPID_UNKNOWN) == n.expected.end();
    CHECK_EQ_CTX(n.name, static_cast<unsigned long>(hr),
                 static_cast<unsigned long>(known ? S_OK : DISP_E_UNKNOWNNAME));
    for (std::size_t i = 0; i < ids.size(); ++i) CHECK_EQ_CTX(n.name, ids[i], n.expected[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: bad_input <module path>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Module dll;
  if (!CHECK(dll.load(argv[1]))) return vxtest::finish("bad_input");
  {
    ComPtr<IClassFactory> factory;
    CHECK_EQ(dll.get_class_object(CLSID_VX, IID_IClassFactory, factory.put_void()), S_OK);
    ComPtr<IVX> vx;
    if (factory) factory->CreateInstance(nullptr, IID_IVX, vx.put_void());
    if (CHECK(vx)) {
      ComPtr<IDispatch> d;
      vx->QueryInterface(IID_IDispatch, d.put_void());
      set_up(vx.get());
      for (const Case& c : kCases) run_case(d.get(), vx.get(), c);
      unknown_names(d.get());
      std::printf("%u bad dispatch calls\n",
                  static_cast<unsigned>(sizeof kCases / sizeof kCases[0]));
    }
  }
  CHECK_EQ(dll.can_unload(), S_OK);
  CoUninitialize();
  return vxtest::finish("bad_input");
}
