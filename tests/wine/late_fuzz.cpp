// Random late-bound calls through IDispatch::Invoke: dispatch identifiers of the interface and
// others, every combination of call flags, 0 to 4 arguments with and without a named one, many
// VARIANT types, by-reference arguments, null pointers for the result, the exception and the
// argument error. No call may crash or hang, and the object's state must be what the calls left:
// after every call the properties are read through the function table and compared with a model
// that only a property write that succeeded may change. Open always gets a port number that
// maps to no device, so no call reaches a line.
//
// usage: late_fuzz <module path> [seed [calls [seconds]]]
// A seed of 0 (or none) takes one from the clock; the seed is printed so that a failure replays.
// The type library must be registered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/members.h"
#include "tests/winstress/module.h"

using vxstress::kSettingNumbers;
using vxstress::Module;
using vxtest::ComPtr;

namespace {

constexpr LONG kNoPort = 250;  // \\.\COM250: no device behind it
constexpr DISPID kOpen = 1, kSystemSettings = 21, kId = 24, kBtUnder = 17;
constexpr int kSettings = sizeof kSettingNumbers / sizeof kSettingNumbers[0];

// xorshift64*: small, and the same sequence on every platform for a seed.
struct Rng {
  unsigned long long s;
  unsigned long long next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
};

// The writable properties as the function table shows them.
struct Model {
  LONG id = 0;
  LONG bt[7] = {};  // code, final, optional, preliminary, fall, over, zeroband
  LONGLONG under = 0;
  LONG settings[kSettings] = {};

  static Model of(IVX* vx) {
    Model m;
    vx->get_ID(&m.id);
    vx->get_bt_code(&m.bt[0]);
    vx->get_bt_final(&m.bt[1]);
    vx->get_bt_optional(&m.bt[2]);
    vx->get_bt_preliminary(&m.bt[3]);
    vx->get_bt_fall(&m.bt[4]);
    vx->get_bt_over(&m.bt[5]);
    vx->get_bt_zeroband(&m.bt[6]);
    vx->get_bt_under(&m.under);
    for (int i = 0; i < kSettings; ++i) vx->get_SystemSettings(kSettingNumbers[i], &m.settings[i]);
    return m;
  }
};

// The dispatch identifier that owns each field of the model, so that a write to one property
// may change that field alone. Settings are owned by SystemSettings.
const DISPID kBtIds[7] = {11, 12, 13, 14, 15, 16, 18};

std::string changes(const Model& a, const Model& b, DISPID allowed) {
  std::string out;
  auto note = [&](const char* what, long long x, long long y, DISPID owner) {
    if (x != y && owner != allowed)
      out += std::string(what) + " " + std::to_string(x) + " -> " + std::to_string(y) + "; ";
  };
  note("ID", a.id, b.id, kId);
  for (int i = 0; i < 7; ++i) note("bt", a.bt[i], b.bt[i], kBtIds[i]);
  note("bt_under", a.under, b.under, kBtUnder);
  for (int i = 0; i < kSettings; ++i)
    note("setting", a.settings[i], b.settings[i], kSystemSettings);
  return out;
}

const wchar_t* const kTexts[] = {
    L"",     L"0",   L"1",   L"7",    L"-3",         L"999",
    L"1000", L"x",   L"1e3", L"2.5",  L"4294967296", L"0x10",
    L" 12",  L"abc", L"1,5", L"&H10", L"True",       L"9223372036854775808"};
const VARTYPE kPlain[] = {VT_EMPTY, VT_NULL, VT_I2,   VT_I4,   VT_R4,    VT_R8,       VT_CY,
                          VT_DATE,  VT_BSTR, VT_BOOL, VT_I1,   VT_UI1,   VT_UI2,      VT_UI4,
                          VT_I8,    VT_UI8,  VT_INT,  VT_UINT, VT_ERROR, VT_DISPATCH, VT_UNKNOWN};

long long some_number(Rng& r) {
  static const long long kEdges[] = {0,
                                     1,
                                     -1,
                                     2,
                                     4,
                                     7,
                                     21,
                                     50,
                                     999,
                                     1000,
                                     32767,
                                     -32768,
                                     2147483647LL,
                                     -2147483647LL - 1,
                                     4294967295LL,
                                     1LL << 40};
  return r.chance(60) ? kEdges[r.below(sizeof kEdges / sizeof kEdges[0])]
                      : static_cast<long long>(r.next() % 2001) - 1000;
}

// A plain value of the type in *v (strings from the table, null interfaces).
void fill(Rng& r, VARIANT* v, VARTYPE vt) {
  VariantInit(v);
  V_VT(v) = vt;
  const long long n = some_number(r);
  switch (vt) {
    case VT_I2:
      V_I2(v) = static_cast<SHORT>(n);
      break;
    case VT_I4:
      V_I4(v) = static_cast<LONG>(n);
      break;
    case VT_R4:
      V_R4(v) = static_cast<float>(n) + (r.chance(50) ? 0.5f : 0.0f);
      break;
    case VT_R8:
      V_R8(v) = static_cast<double>(n) * (r.chance(20) ? 1e12 : 1.0);
      break;
    case VT_CY:
      V_CY(v).int64 = n * 10000;
      break;
    case VT_DATE:
      V_DATE(v) = static_cast<double>(n);
      break;
    case VT_BSTR:
      V_BSTR(v) = r.chance(10) ? nullptr
                               : SysAllocString(kTexts[r.below(sizeof kTexts / sizeof kTexts[0])]);
      break;
    case VT_BOOL:
      V_BOOL(v) = r.chance(50) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_I1:
      V_I1(v) = static_cast<CHAR>(n);
      break;
    case VT_UI1:
      V_UI1(v) = static_cast<BYTE>(n);
      break;
    case VT_UI2:
      V_UI2(v) = static_cast<USHORT>(n);
      break;
    case VT_UI4:
      V_UI4(v) = static_cast<ULONG>(n);
      break;
    case VT_I8:
      V_I8(v) = n;
      break;
    case VT_UI8:
      V_UI8(v) = static_cast<ULONGLONG>(n);
      break;
    case VT_INT:
      V_INT(v) = static_cast<INT>(n);
      break;
    case VT_UINT:
      V_UINT(v) = static_cast<UINT>(n);
      break;
    case VT_ERROR:
      V_ERROR(v) = r.chance(70) ? DISP_E_PARAMNOTFOUND : static_cast<SCODE>(n);
      break;
    default:
      break;  // VT_EMPTY, VT_NULL, and VT_DISPATCH / VT_UNKNOWN with a null pointer
  }
}

// Storage that by-reference arguments point into; lives for one call.
struct Call {
  VARIANT args[4];
  VARIANT targets[4];  // what a VT_BYREF argument points at
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params = {};
  VARIANT result;
  EXCEPINFO excep;
  UINT arg_err = 0;
};

void make_arg(Rng& r, Call& c, int i) {
  VARIANT& a = c.args[i];
  VARIANT& t = c.targets[i];
  fill(r, &t, r.chance(30) ? VARTYPE{VT_I4} : kPlain[r.below(sizeof kPlain / sizeof kPlain[0])]);
  const unsigned kind = r.below(100);
  if (kind < 60) {  // the value itself
    a = t;
    VariantInit(&t);
  } else if (kind < 75) {  // a reference to a value of its type
    VariantInit(&a);
    const VARTYPE vt = V_VT(&t);
    if (vt == VT_EMPTY || vt == VT_NULL) {
      V_VT(&a) = VT_BYREF | VT_VARIANT;
      V_VARIANTREF(&a) = &t;
    } else {
      V_VT(&a) = VT_BYREF | vt;
      V_BYREF(&a) = &V_I4(&t);  // every member of the union starts at the same place
    }
  } else if (kind < 85) {  // a reference to a VARIANT
    VariantInit(&a);
    V_VT(&a) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&a) = &t;
  } else if (kind < 92) {  // a reference to nothing
    VariantInit(&a);
    V_VT(&a) = VT_BYREF | kPlain[r.below(sizeof kPlain / sizeof kPlain[0])];
    V_BYREF(&a) = nullptr;
  } else {  // a type that is no type, or one no member takes
    static const VARTYPE kOdd[] = {VT_VOID, VT_HRESULT, VT_PTR, 0x7FFF, 0x0FFF, VT_LPSTR};
    VariantInit(&a);
    V_VT(&a) = kOdd[r.below(sizeof kOdd / sizeof kOdd[0])];
  }
}

DISPID some_dispid(Rng& r) {
  const unsigned k = r.below(100);
  if (k < 80) return static_cast<DISPID>(1 + r.below(34));
  static const DISPID kOthers[] = {DISPID_VALUE,
                                   DISPID_UNKNOWN,
                                   DISPID_PROPERTYPUT,
                                   DISPID_NEWENUM,
                                   DISPID_EVALUATE,
                                   35,
                                   100,
                                   0x7FFFFFFF,
                                   static_cast<DISPID>(0x80000000)};
  if (k < 95) return kOthers[r.below(sizeof kOthers / sizeof kOthers[0])];
  return static_cast<DISPID>(r.next());
}

// The arguments a member of id takes when called with flags, from the interface's own table;
// -1 when no member matches.
#define ARITY_None() 0
#define ARITY_L1(a) 1
#define ARITY_L2(a, b) 2
#define ARITY_Get(T) 0
#define ARITY_Put(T) 1
#define ARITY_GetAt(T) 1
#define ARITY_PutAt(T) 2
#define FLAGS_Method DISPATCH_METHOD
#define FLAGS_Get DISPATCH_PROPERTYGET
#define FLAGS_Put DISPATCH_PROPERTYPUT
#define ARITY_ROW(kind, name, dispid, help, shape, args) \
  {dispid, FLAGS_##kind, VX_SHAPE(ARITY_, shape, args)},
const struct {
  DISPID id;
  WORD flags;
  int args;
} kArity[] = {VX_MEMBERS(ARITY_ROW)};

int arity(DISPID id, WORD flags) {
  for (const auto& a : kArity)
    if (a.id == id && (a.flags & flags)) return a.args;
  return -1;
}

WORD some_flags(Rng& r) {
  static const WORD kUsual[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET,
                                DISPATCH_METHOD | DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT,
                                DISPATCH_PROPERTYPUTREF};
  if (r.chance(75)) return kUsual[r.below(sizeof kUsual / sizeof kUsual[0])];
  return static_cast<WORD>(r.next());  // any bits, none included
}

// The value a write of *v to a LONG (or LONGLONG) property stores, as the conversion gives it.
bool converted(const VARIANT* v, VARTYPE vt, LONGLONG* out) {
  VARIANT x;
  VariantInit(&x);
  if (FAILED(VariantChangeType(&x, const_cast<VARIANT*>(v), 0, vt))) return false;
  *out = vt == VT_I8 ? V_I8(&x) : V_I4(&x);
  return true;
}

// After a plain write that succeeded: the property holds the value the conversion gives.
bool stored_as_converted(const Call& c, DISPID id, int count, const Model& now,
                         unsigned long index) {
  const std::string what = "call " + std::to_string(index) + ", dispid " + std::to_string(id);
  LONGLONG value = 0;
  if (id == kBtUnder) {
    // The field keeps the low 32 bits, read back widened with their sign.
    return count != 1 || !converted(&c.args[0], VT_I8, &value) ||
           CHECK_EQ_CTX(what, now.under,
                        static_cast<LONGLONG>(static_cast<LONG>(value & 0xFFFFFFFF)));
  }
  if (id == kSystemSettings) {
    LONGLONG number = 0;
    if (count != 2 || !converted(&c.args[1], VT_I4, &number) ||
        !converted(&c.args[0], VT_I4, &value))
      return true;
    for (int i = 0; i < kSettings; ++i)
      if (kSettingNumbers[i] == number)
        return CHECK_EQ_CTX(what, static_cast<LONGLONG>(now.settings[i]), value);
    return true;
  }
  if (count != 1 || !converted(&c.args[0], VT_I4, &value)) return true;
  if (id == kId) return CHECK_EQ_CTX(what, static_cast<LONGLONG>(now.id), value);
  for (int i = 0; i < 7; ++i)
    if (kBtIds[i] == id) return CHECK_EQ_CTX(what, static_cast<LONGLONG>(now.bt[i]), value);
  return true;
}

struct Totals {
  unsigned long calls = 0, ok = 0, exceptions = 0, refused = 0, writes = 0;
};

// One call; false when the object's state broke the model.
bool one_call(Rng& r, IVX* vx, Model& model, Totals& totals, unsigned long index) {
  Call c;
  const DISPID id = some_dispid(r);
  const WORD flags = some_flags(r);
  // Half the calls get as many arguments as a member of that identifier takes.
  const int fitting = arity(id, flags);
  const int count = fitting >= 0 && r.chance(50) ? fitting : static_cast<int>(r.below(5));
  for (int i = 0; i < count; ++i) make_arg(r, c, i);
  if (id == kOpen && count > 0) {
    VariantClear(&c.args[count - 1]);
    V_VT(&c.args[count - 1]) = VT_I4;
    V_I4(&c.args[count - 1]) = kNoPort;
  }
  c.params.cArgs = static_cast<UINT>(count);
  c.params.rgvarg = count ? c.args : nullptr;
  if (count && r.chance((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) ? 80 : 10)) {
    c.named = r.chance(90) ? DISPID_PROPERTYPUT : some_dispid(r);
    c.params.cNamedArgs = 1;
    c.params.rgdispidNamedArgs = &c.named;
  }
  if (r.chance(3)) c.params.rgvarg = nullptr;  // a count without its arguments
  VariantInit(&c.result);
  std::memset(&c.excep, 0, sizeof c.excep);
  const bool no_params = r.chance(2);
  const HRESULT hr =
      vx->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, no_params ? nullptr : &c.params,
                 r.chance(80) ? &c.result : nullptr, r.chance(80) ? &c.excep : nullptr,
                 r.chance(80) ? &c.arg_err : nullptr);
  ++totals.calls;
  if (hr == S_OK)
    ++totals.ok;
  else if (hr == DISP_E_EXCEPTION)
    ++totals.exceptions;
  else
    ++totals.refused;

  // Only a write that reached its member may change the model, and only its own property.
  const Model now = Model::of(vx);
  const bool wrote = hr == S_OK && (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF));
  const std::string stray = changes(model, now, wrote ? id : DISPID_UNKNOWN);
  bool ok = CHECK_EQ_CTX("call " + std::to_string(index) + " (dispid " + std::to_string(id) +
                             ", flags " + std::to_string(flags) + ", " + std::to_string(count) +
                             " arguments, result " + std::to_string(hr) + "): changes",
                         stray, std::string());
  // A plain write of exactly its value and nothing else stores the value the conversion gives.
  if (wrote && flags == DISPATCH_PROPERTYPUT && c.params.cNamedArgs == 1 &&
      c.named == DISPID_PROPERTYPUT && !no_params) {
    ++totals.writes;
    ok &= stored_as_converted(c, id, count, now, index);
  }
  model = now;

  VariantClear(&c.result);
  SysFreeString(c.excep.bstrSource);
  SysFreeString(c.excep.bstrDescription);
  SysFreeString(c.excep.bstrHelpFile);
  for (int i = 0; i < count; ++i) {
    if (!(V_VT(&c.args[i]) & VT_BYREF) && V_VT(&c.args[i]) < VT_VOID) VariantClear(&c.args[i]);
    VariantClear(&c.targets[i]);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::printf("usage: late_fuzz <module path> [seed [calls [seconds]]]\n");
    return 2;
  }
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0;
  if (seed == 0) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    seed = static_cast<unsigned long long>(t.QuadPart) | 1;
  }
  const unsigned long max_calls = argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 200000;
  const DWORD max_ms = (argc > 4 ? std::strtoul(argv[4], nullptr, 0) : 60) * 1000;
  std::printf("seed %llu (replay: late_fuzz <module> %llu)\n", seed, seed);
  std::fflush(stdout);

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Module dll;
  if (!CHECK(dll.load(argv[1]))) return vxtest::finish("late_fuzz");
  Totals totals;
  {
    ComPtr<IClassFactory> factory;
    CHECK_EQ(dll.get_class_object(CLSID_VX, IID_IClassFactory, factory.put_void()), S_OK);
    ComPtr<IVX> vx;
    if (factory) factory->CreateInstance(nullptr, IID_IVX, vx.put_void());
    if (CHECK(vx)) {
      Rng r{seed};
      Model model = Model::of(vx.get());
      const DWORD start = GetTickCount();
      int failures = 0;
      while (totals.calls < max_calls && GetTickCount() - start < max_ms && failures < 10)
        if (!one_call(r, vx.get(), model, totals, totals.calls)) ++failures;
      // The object still answers through both halves.
      CHECK_EQ(vx->put_ID(5), S_OK);
      LONG id = 0;
      CHECK_EQ(vx->get_ID(&id), S_OK);
      CHECK_EQ(id, 5L);
      DISPID dispid = 0;
      LPOLESTR name = const_cast<LPOLESTR>(L"ID");
      CHECK_EQ(vx->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &dispid), S_OK);
      CHECK_EQ(dispid, kId);
    }
  }
  std::printf(
      "%lu late-bound calls in all: %lu succeeded, %lu raised the member's error, "
      "%lu refused; %lu plain writes checked against their value (seed %llu)\n",
      totals.calls, totals.ok, totals.exceptions, totals.refused, totals.writes, seed);
  CHECK_EQ(dll.can_unload(), S_OK);
  CoUninitialize();
  return vxtest::finish("late_fuzz");
}
