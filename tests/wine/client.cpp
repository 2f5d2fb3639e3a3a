// The server seen by a C++ client under Wine: the exports and lock count, the class object, the
// interface rules, aggregation, the dispatch half, the resources, and every member through the
// function table against the indicator simulator.
//
// usage: client <module path> <COM port number of the simulator>
// The simulator answers address 1 only (so address 2 gets no reply) with status byte 0x35.
// The module must be registered for this bitness; the dispatch case unregisters and registers
// it again through its own exports.
#include <ole2.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Vm4825X7_RS232.h"
#include "tests/wine/check.h"
#include "tests/wine/com_ptr.h"
#include "tests/wine/server_module.h"
#include "tests/wine/variants.h"

using vxtest::Bstr;
using vxtest::ComPtr;

namespace {

// Loaded once in main and shared by the checks. The module's answer to can_unload covers the whole
// process, so a reference leaked in one check turns a later expected S_OK into S_FALSE.
vxtest::Module g_dll;
// Set in main before any check runs; std::atol gives 0 for text that is not a number.
LONG g_port = 0;

template <class F>
F proc(const char* name) {
  return g_dll.proc<F>(name);
}

// GetProcAddress takes an ordinal in place of a name when the pointer's high part is zero, which
// is what MAKEINTRESOURCEA builds. The argument's type picks the overload: a string looks up by
// name, a WORD by ordinal.
template <class F>
F proc(WORD ordinal) {
  return reinterpret_cast<F>(
      reinterpret_cast<void*>(GetProcAddress(g_dll.handle, MAKEINTRESOURCEA(ordinal))));
}

// The one class object reference shared by the checks. A check that resets it, to see the module
// without it, must fetch it again before make or a later check calls through it.
ComPtr<IClassFactory>& factory() {
  static ComPtr<IClassFactory> f;
  return f;
}

// A failure is only recorded, and out may then stay empty, so callers test the pointer before they
// call through it.
void make(ComPtr<IVX>* out) {
  HRESULT hr = factory()->CreateInstance(nullptr, IID_IVX, out->put_void());
  CHECK_EQ(hr, S_OK);
}

void check_exports() {
  static const struct {
    const char* name;
    WORD ordinal;
  } kExports[] = {{"DllCanUnloadNow", 1},
                  {"DllGetClassObject", 2},
                  {"DllRegisterServer", 3},
                  {"DllUnregisterServer", 4},
                  {"DllInstall", 5}};
  for (const auto& e : kExports) {
    void* by_name = proc<void*>(e.name);
    CHECK_EQ_CTX(e.name, by_name != nullptr, true);
    // Both lookups must end at the same address, so a client linked by ordinal gets the same
    // function as one that asks by name.
    CHECK_EQ_CTX(e.name, proc<void*>(e.ordinal) == by_name, true);
  }
  // The export directory names the module.
  auto* base = reinterpret_cast<const BYTE*>(g_dll.handle);
  // A module handle is the address where the image is mapped. The DOS header there gives the
  // offset of the NT headers, and the addresses in the export directory are offsets from the same
  // base.
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  CHECK_EQ(std::string(reinterpret_cast<const char*>(base + exp->Name)),
           std::string("Vm4825X7_RS232.DLL"));
  // The count covers the address table from the lowest ordinal to the highest. With 1 to 5 found
  // above, a count of 5 leaves no room for a further export.
  CHECK_EQ(exp->NumberOfFunctions, 5ul);
}

// Runs while nothing else holds the module, since its first line expects S_OK. It leaves factory()
// filled for the checks after it.
void check_lock_count() {
  CHECK_EQ(g_dll.can_unload(), S_OK);

  ComPtr<IClassFactory> a, b;
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, a.put_void()), S_OK);
  CHECK_EQ(g_dll.can_unload(), S_FALSE);
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IUnknown, b.put_void()), S_OK);
  // b is declared as IClassFactory but holds the pointer given for IUnknown, hence the cast. Equal
  // addresses show that both requests reached the same class object.
  CHECK(static_cast<IUnknown*>(a.get()) == reinterpret_cast<IUnknown*>(b.get()));
  b.reset();
  CHECK_EQ(g_dll.can_unload(), S_FALSE);
  a.reset();
  CHECK_EQ(g_dll.can_unload(), S_OK);

  ComPtr<IUnknown> f;
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, factory().put_void()), S_OK);
  CHECK_EQ(factory()->QueryInterface(IID_IVX, f.put_void()), E_NOINTERFACE);
  CHECK(!f);
  CHECK_EQ(factory()->LockServer(TRUE), S_OK);
  // The extra reference moves the last Release to the raw pointer. After AddRef, reset and
  // Release, no reference taken through factory() is left, so only LockServer can still hold the
  // module.
  IClassFactory* held = factory().get();
  held->AddRef();
  factory().reset();
  held->Release();
  CHECK_EQ(g_dll.can_unload(), S_FALSE);  // the lock alone holds the module
  // The lock is undone through a newly requested class object, which shows that the lock count
  // belongs to the module and not to the reference it was taken through.
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, factory().put_void()), S_OK);
  CHECK_EQ(factory()->LockServer(FALSE), S_OK);
  IClassFactory* raw = factory().get();
  raw->AddRef();
  factory().reset();
  raw->Release();
  CHECK_EQ(g_dll.can_unload(), S_OK);

  // Starting from a value that is not null proves that the refused call itself wrote the null.
  void* junk = reinterpret_cast<void*>(1);
  CHECK_EQ(g_dll.get_class_object(IID_IVX, IID_IClassFactory, &junk), CLASS_E_CLASSNOTAVAILABLE);
  CHECK(junk == nullptr);
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, nullptr), E_POINTER);

  // Live objects hold the module; the factory reference is given back at once.
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, factory().put_void()), S_OK);
  ComPtr<IVX> one, two;
  make(&one);
  make(&two);
  // With the factory reference gone, the two objects alone must keep the answer at S_FALSE. It has
  // to stay so after the first is released and change only after the second.
  raw = factory().get();
  raw->AddRef();
  factory().reset();
  raw->Release();
  CHECK_EQ(g_dll.can_unload(), S_FALSE);
  one.reset();
  CHECK_EQ(g_dll.can_unload(), S_FALSE);
  two.reset();
  CHECK_EQ(g_dll.can_unload(), S_OK);
  // Fetched again because the next check creates objects through factory().
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, factory().put_void()), S_OK);
}

void check_create_and_query() {
  CHECK_EQ(factory()->CreateInstance(nullptr, IID_IVX, nullptr), E_POINTER);
  // A refused interface destroys the new object again.
  IClassFactory* f = factory().get();
  f->AddRef();
  factory().reset();
  void* junk = reinterpret_cast<void*>(1);
  CHECK_EQ(f->CreateInstance(nullptr, IID_ISupportErrorInfo, &junk), E_NOINTERFACE);
  CHECK(junk == nullptr);
  f->Release();
  CHECK_EQ(g_dll.can_unload(), S_OK);
  CHECK_EQ(g_dll.get_class_object(CLSID_VX, IID_IClassFactory, factory().put_void()), S_OK);

  ComPtr<IVX> vx;
  make(&vx);
  if (!vx) return;
  ComPtr<IUnknown> unk;
  ComPtr<IDispatch> disp;
  ComPtr<IVX> again;
  CHECK_EQ(vx->QueryInterface(IID_IUnknown, unk.put_void()), S_OK);
  CHECK_EQ(vx->QueryInterface(IID_IDispatch, disp.put_void()), S_OK);
  CHECK_EQ(vx->QueryInterface(IID_IVX, again.put_void()), S_OK);
  // The three interfaces form one inheritance chain, so one pointer serves them all. The IUnknown
  // pointer is also the object's COM identity and must not vary.
  CHECK(unk.get() == static_cast<IUnknown*>(vx.get()));
  CHECK(disp.get() == static_cast<IDispatch*>(vx.get()));
  CHECK(again.get() == vx.get());
  static const IID* const kRefused[] = {&IID_ISupportErrorInfo, &IID_IProvideClassInfo,
                                        &IID_IConnectionPointContainer, &IID_IMarshal,
                                        &IID_IClassFactory};
  for (const IID* iid : kRefused) {
    junk = reinterpret_cast<void*>(1);
    CHECK_EQ(vx->QueryInterface(*iid, &junk), E_NOINTERFACE);
    CHECK(junk == nullptr);
  }
  CHECK_EQ(vx->QueryInterface(IID_IVX, nullptr), E_POINTER);
  // The count is the object's own: two more references, then two fewer.
  CHECK_EQ(vx->AddRef(), 5ul);
  CHECK_EQ(vx->Release(), 4ul);
}

using Outer = vxtest::CountingOuter;

// Under COM's aggregation rules the outer object may ask only for IUnknown at creation. It keeps
// that inner pointer for itself, while the other interfaces pass their reference counts and
// queries on to the outer object.
void check_aggregation() {
  Outer outer;
  void* junk = reinterpret_cast<void*>(1);
  CHECK_EQ(factory()->CreateInstance(&outer, IID_IVX, &junk), CLASS_E_NOAGGREGATION);
  CHECK(junk == nullptr);
  CHECK_EQ(factory()->CreateInstance(&outer, IID_IDispatch, &junk), CLASS_E_NOAGGREGATION);

  // The pointer goes straight into outer.inner, so that the outer object can use it for the
  // queries made below.
  CHECK_EQ(factory()->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
           S_OK);
  if (!outer.inner) return;
  CHECK_EQ(outer.refs, 1ul);  // the aggregate took no reference on its outer object

  // The inner IUnknown is the aggregate's own: it answers IUnknown with itself.
  IUnknown* self = nullptr;
  CHECK_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
  CHECK(self == outer.inner);
  if (self) self->Release();
  // Still zero: neither the creation nor the inner IUnknown has sent a query to the outer object.
  CHECK_EQ(outer.queries, 0l);

  IVX* vx = nullptr;
  CHECK_EQ(outer.QueryInterface(IID_IVX, reinterpret_cast<void**>(&vx)), S_OK);
  if (vx) {
    CHECK_EQ(outer.refs, 2ul);  // the interface handed out holds the outer object
    // Read after vx was obtained, so that the next query, made through vx, must raise the counter
    // by exactly one. That one step shows the query went to the outer object.
    long before = outer.queries;
    IDispatch* disp = nullptr;
    CHECK_EQ(vx->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    CHECK_EQ(outer.queries, before + 1);
    CHECK(disp == static_cast<IDispatch*>(vx));
    // One reference is the outer object's own, one belongs to vx and one to disp.
    CHECK_EQ(outer.refs, 3ul);
    if (disp) disp->Release();
    IUnknown* unk = nullptr;
    CHECK_EQ(vx->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    // Asked through an aggregated interface, IUnknown is the outer object and not the inner one.
    // Otherwise a client would see two identities for one object.
    CHECK(unk == static_cast<IUnknown*>(&outer));
    if (unk) unk->Release();

    LONG id = 0;
    CHECK_EQ(vx->put_ID(7), 0l);
    CHECK_EQ(vx->get_ID(&id), 0l);
    CHECK_EQ(id, 7l);
    CHECK_EQ(vx->put_ID(0), -2l);
    vx->Release();
    CHECK_EQ(outer.refs, 1ul);
  }
  CHECK_EQ(g_dll.can_unload(), S_FALSE);
  // The inner object must go before outer leaves the stack, because it points back at it. Clearing
  // the pointer afterwards keeps outer from reaching an object that is gone.
  CHECK_EQ(outer.inner->Release(), 0ul);
  outer.inner = nullptr;
}

// Arguments go in the order IDispatch wants, last parameter first: Open(port, rate) is passed as
// {rate, port}. The vector copies the VARIANT structures but not the strings they point to, so the
// caller still clears its own.
HRESULT invoke(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
               EXCEPINFO* excep) {
  DISPPARAMS params = {};
  DISPID put = DISPID_PROPERTYPUT;
  params.cArgs = static_cast<UINT>(args.size());
  params.rgvarg = args.empty() ? nullptr : args.data();
  // A property put must name its new value with DISPID_PROPERTYPUT, and named arguments come first
  // in the array. So the value is the first element and an index follows it.
  if (flags & DISPATCH_PROPERTYPUT) {
    params.cNamedArgs = 1;
    params.rgdispidNamedArgs = &put;
  }
  UINT err = 0;
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, excep, &err);
}

// The starting value 12345 gives a failed lookup a defined return value; callers judge success by
// *hr. The const_cast is only for the interface's non-const string type.
DISPID id_of(IDispatch* d, const wchar_t* name, HRESULT* hr) {
  DISPID id = 12345;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  *hr = d->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
  return id;
}

// Needs a process in which no dispatch call has loaded the type information yet.
void check_dispatch() {
  ComPtr<IVX> vx;
  make(&vx);
  if (!vx) return;
  IDispatch* d = vx.get();
  HRESULT hr = 0;

  // From here to register_server, calls that need type information must fail, while
  // GetTypeInfoCount still answers 1. The same object is used afterwards, so a failed load must
  // not be remembered.
  CHECK_EQ(g_dll.unregister_server(), S_OK);
  UINT count = 0;
  CHECK_EQ(d->GetTypeInfoCount(&count), S_OK);
  CHECK_EQ(count, 1u);
  CHECK_EQ(d->GetTypeInfoCount(nullptr), E_POINTER);
  // As with the other refused calls, the pointer starts out non-null to show that failure clears
  // it.
  ITypeInfo* junk = reinterpret_cast<ITypeInfo*>(1);
  CHECK(FAILED(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, &junk)));
  CHECK(junk == nullptr);
  id_of(d, L"Open", &hr);
  CHECK(FAILED(hr));
  VARIANT r;
  VariantInit(&r);
  CHECK(FAILED(invoke(d, 24, DISPATCH_PROPERTYGET, {}, &r, nullptr)));
  // The function table needs no type information.
  CHECK_EQ(vx->Open(g_port, 9600), 0l);
  CHECK_EQ(vx->Close(), 0l);

  CHECK_EQ(g_dll.register_server(), S_OK);
  static const struct {
    const wchar_t* name;
    DISPID id;
  } kIds[] = {{L"Open", 1},      {L"ID", 24},   {L"bt_under", 17},      {L"IsStable", 34},
              {L"WeightStr", 4}, {L"Close", 2}, {L"SystemSettings", 21}};
  for (const auto& k : kIds) {
    DISPID id = id_of(d, k.name, &hr);
    CHECK_EQ_CTX(vxtest::narrow(k.name), hr, S_OK);
    CHECK_EQ_CTX(vxtest::narrow(k.name), id, k.id);
  }
  id_of(d, L"NoSuchMember", &hr);
  CHECK_EQ(hr, DISP_E_UNKNOWNNAME);
  // The first name is the member and the rest are its parameters, numbered from 0. Both results
  // are 1 by coincidence: Open has member id 1, and rate is its second parameter.
  LPOLESTR names[2] = {const_cast<LPOLESTR>(L"Open"), const_cast<LPOLESTR>(L"rate")};
  DISPID ids[2] = {};
  CHECK_EQ(d->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids), S_OK);
  CHECK_EQ(ids[0], 1l);
  CHECK_EQ(ids[1], 1l);  // the parameter's position

  ITypeInfo* ti0 = nullptr;
  ITypeInfo* ti5 = nullptr;
  CHECK_EQ(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, &ti0), S_OK);
  CHECK_EQ(d->GetTypeInfo(5, LOCALE_USER_DEFAULT, &ti5), S_OK);
  // The index makes no difference here: 0 and 5 must both give the same type information pointer.
  // Each call hands out its own reference, so both are released.
  CHECK(ti0 && ti0 == ti5);
  if (ti0) ti0->Release();
  if (ti5) ti5->Release();
  CHECK_EQ(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr), E_POINTER);

  CHECK_EQ(invoke(d, 24, DISPATCH_PROPERTYGET, {}, &r, nullptr), S_OK);
  CHECK_EQ(V_VT(&r), VT_I4);
  CHECK_EQ(V_I4(&r), 1l);
  VariantClear(&r);
  // Written through Invoke and read back through the function table, so both routes must work on
  // the same stored value.
  CHECK_EQ(invoke(d, 24, DISPATCH_PROPERTYPUT, {vxtest::i4(999)}, nullptr, nullptr), S_OK);
  LONG id = 0;
  vx->get_ID(&id);
  CHECK_EQ(id, 999l);

  // SystemSettings(number): the number first, the value as the result.
  CHECK_EQ(invoke(d, 21, DISPATCH_PROPERTYPUT, {vxtest::i4(7), vxtest::i4(3)}, nullptr, nullptr),
           S_OK);
  CHECK_EQ(invoke(d, 21, DISPATCH_PROPERTYGET, {vxtest::i4(3)}, &r, nullptr), S_OK);
  CHECK_EQ(V_I4(&r), 7l);
  VariantClear(&r);

  // A member's negative result code is the member's failure, with no description.
  EXCEPINFO ei = {};
  // The member refuses setting 11 with -6. Invoke reports that as DISP_E_EXCEPTION and carries the
  // code itself in scode.
  CHECK_EQ(invoke(d, 21, DISPATCH_PROPERTYGET, {vxtest::i4(11)}, &r, &ei), DISP_E_EXCEPTION);
  CHECK_EQ(ei.scode, -6l);
  CHECK(ei.bstrDescription == nullptr);
  // The caller owns the strings in an EXCEPINFO, and SysFreeString accepts null.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);

  // The type information refuses what the interface does not have.
  CHECK_EQ(invoke(d, 34, DISPATCH_PROPERTYPUT, {vxtest::i4(1)}, nullptr, nullptr),
           DISP_E_MEMBERNOTFOUND);
  CHECK_EQ(invoke(d, 26, DISPATCH_PROPERTYPUT, {vxtest::i4(1)}, nullptr, nullptr),
           DISP_E_MEMBERNOTFOUND);
  CHECK_EQ(invoke(d, 99, DISPATCH_METHOD, {}, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  // In the call below the text stands second, which makes it the port, and it cannot be converted
  // to a number. The string belongs to this function and is cleared once the call returns.
  VARIANT text = vxtest::text(L"not a number");
  CHECK_EQ(invoke(d, 1, DISPATCH_METHOD, {vxtest::i4(9600), text}, nullptr, nullptr),
           DISP_E_TYPEMISMATCH);
  VariantClear(&text);
  CHECK_EQ(invoke(d, 1, DISPATCH_METHOD, {vxtest::i4(1)}, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
  // invoke still announces one named argument here although the list is empty, and the call must
  // fail.
  CHECK(FAILED(invoke(d, 24, DISPATCH_PROPERTYPUT, {}, nullptr, nullptr)));
}

using Getter = HRESULT (STDMETHODCALLTYPE IVX::*)(LONG*);

// Used on a fresh object and again on a second one after the first has been changed. Presetting -1
// before a get means that the expected 0 must have been written by the call.
void check_new_object(IVX* vx) {
  LONG v = -1;
  CHECK_EQ(vx->get_ID(&v), 0l);
  CHECK_EQ(v, 1l);
  Bstr s;
  CHECK_EQ(vx->get_WeightStr(s.put()), 0l);
  CHECK_EQ(s.str(), std::wstring(L"No data."));
  static const Getter kBatching[] = {
      &IVX::get_bt_code, &IVX::get_bt_final, &IVX::get_bt_optional, &IVX::get_bt_preliminary,
      &IVX::get_bt_fall, &IVX::get_bt_over,  &IVX::get_bt_zeroband};
  for (Getter g : kBatching) {
    v = -1;
    CHECK_EQ((vx->*g)(&v), 0l);
    CHECK_EQ(v, 0l);
  }
  // Kept out of the table because bt_under is 64 bits wide and does not fit the Getter type.
  LONGLONG under = -1;
  CHECK_EQ(vx->get_bt_under(&under), 0l);
  CHECK_EQ(under, 0ll);
  v = -1;
  CHECK_EQ(vx->get_SystemSettings(52, &v), 0l);
  CHECK_EQ(v, 0l);
}

// The 24 accepted setting numbers. The loops below count to a literal 24 and pair this array with
// kSettingWidths by index, so a change here must be made in all those places.
const LONG kSettingNumbers[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                                20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};
// Digits in the field of the setting at the same index; for example, index 3 is setting 4, which
// has two.
const int kSettingWidths[] = {1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 2, 2,
                              1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};

void check_members() {
  ComPtr<IVX> vx;
  make(&vx);
  if (!vx) return;
  check_new_object(vx.get());

  // Without a port every command fails at its write.
  using Command = HRESULT (STDMETHODCALLTYPE IVX::*)();
  // The order matters: a later loop calls entries 1 to 6 by index, PrintBatching to KeyTare, once
  // the port is open. A new entry placed among them would change what that loop sends.
  static const struct {
    const char* name;
    Command call;
  } kCommands[] = {{"UpdateWeightStr", &IVX::UpdateWeightStr},
                   {"PrintBatching", &IVX::PrintBatching},
                   {"PrintResult", &IVX::PrintResult},
                   {"BatchingStart", &IVX::BatchingStart},
                   {"BatchingEnd", &IVX::BatchingEnd},
                   {"KeyNull", &IVX::KeyNull},
                   {"KeyTare", &IVX::KeyTare},
                   {"DownloadBatchingSettings", &IVX::DownloadBatchingSettings},
                   {"UploadBatchingSettings", &IVX::UploadBatchingSettings},
                   {"DownloadSystemSettings", &IVX::DownloadSystemSettings},
                   {"UploadSystemSettings", &IVX::UploadSystemSettings}};
  for (const auto& c : kCommands) CHECK_EQ_CTX(c.name, (vx.get()->*c.call)(), -3l);
  CHECK_EQ(vx->BatchingSetCurrent(1), -3l);
  CHECK_EQ(vx->Close(), 0l);

  // Memory-only properties and their refusals.
  static const struct {
    LONG value;
    HRESULT result;
  } kIds[] = {{999, 0}, {1, 0}, {0, -2}, {-5, -2}, {1000, -2}};
  // Two accepted values are followed by three refused ones. The read afterwards expects 1, so a
  // refusal must leave the stored address alone, and 1 is also the address the simulator answers.
  for (const auto& k : kIds) {
    CHECK_EQ_CTX(std::to_string(k.value), vx->put_ID(k.value), k.result);
  }
  LONG v = 0;
  vx->get_ID(&v);
  CHECK_EQ(v, 1l);
  Bstr any(L"x");
  CHECK_EQ(vx->put_WeightStr(any.get()), -5l);
  // Apart from -1, these lie next to the accepted numbers: 0 and 53 outside the whole range, the
  // others at the ends of the gaps 11 to 17, 25 to 39 and 44 to 49.
  static const LONG kBadNumbers[] = {0, 11, 17, 25, 39, 44, 49, 53, -1};
  for (LONG n : kBadNumbers) {
    CHECK_EQ_CTX(std::to_string(n), vx->get_SystemSettings(n, &v), -6l);
    CHECK_EQ_CTX(std::to_string(n), vx->put_SystemSettings(n, 1), -6l);
  }
  // The low 32 bits are kept and read back with their sign. 2^32 + 5 loses its upper half and
  // becomes 5, while 2^31 sets the sign bit and becomes -2^31.
  static const struct {
    LONGLONG in;
    LONGLONG out;
  } kUnder[] = {{(1ll << 32) + 5, 5}, {-1, -1}, {1ll << 31, -(1ll << 31)}};
  for (const auto& u : kUnder) {
    LONGLONG got = 0;
    CHECK_EQ(vx->put_bt_under(u.in), 0l);
    CHECK_EQ(vx->get_bt_under(&got), 0l);
    CHECK_EQ_CTX(std::to_string(u.in), got, u.out);
  }

  // The typical request.
  CHECK_EQ(vx->Open(g_port, 9600), 0l);
  CHECK_EQ(vx->UpdateWeightStr(), 0l);
  Bstr weight, read, written;
  CHECK_EQ(vx->get_WeightStr(weight.put()), 0l);
  CHECK_EQ(vx->get_ReadStr(read.put()), 0l);
  CHECK_EQ(vx->get_WriteStr(written.put()), 0l);
  // The request holds the address as two digits: D, 01, KW, then the line end.
  CHECK_EQ(written.str(), std::wstring(L"D01KW\r\n"));
  CHECK_EQ(weight.str().size(), 22u);
  CHECK_EQ(weight.str(), read.str());
  CHECK(weight.str().compare(0, 5, L"D01KW") == 0);
  CHECK(weight.str().find(L"12.50") != std::wstring::npos);
  // Status byte 0x35: bits 0, 2, 4 and 5 set read as 0, the others as 1.
  using Flag = HRESULT (STDMETHODCALLTYPE IVX::*)(LONG*);
  // 0x35 is 0011 0101 in binary. The expected column, 0 1 0 1 0 0 1, is the inverse of bits 0 to 6
  // taken in order.
  static const struct {
    const char* name;
    Flag get;
    LONG expected;
  } kFlags[] = {{"IsZero", &IVX::get_IsZero, 0},    {"IsTare", &IVX::get_IsTare, 1},
                {"IsGross", &IVX::get_IsGross, 0},  {"IsHold", &IVX::get_IsHold, 1},
                {"IsLow", &IVX::get_IsLow, 0},      {"IsHigh", &IVX::get_IsHigh, 0},
                {"IsStable", &IVX::get_IsStable, 1}};
  for (const auto& f : kFlags) {
    v = -1;
    CHECK_EQ_CTX(f.name, (vx.get()->*f.get)(&v), 0l);
    CHECK_EQ_CTX(f.name, v, f.expected);
  }

  // Keys and batching control.
  for (int i = 1; i <= 6; ++i)
    CHECK_EQ_CTX(kCommands[i].name, (vx.get()->*kCommands[i].call)(), 0l);
  CHECK_EQ(vx->BatchingSetCurrent(3), 0l);
  CHECK_EQ(vx->get_WriteStr(written.put()), 0l);
  // Only the first five characters are compared, so the way the number 3 is written after them is
  // not tested here.
  CHECK_EQ(written.str().compare(0, 5, L"D01HE"), 0);

  // Batching record: down, cleared locally, up again.
  using Setter = HRESULT (STDMETHODCALLTYPE IVX::*)(LONG);
  static const struct {
    const char* name;
    Setter put;
    Getter get;
    LONG value;
  } kRecord[] = {{"bt_code", &IVX::put_bt_code, &IVX::get_bt_code, 3},
                 {"bt_final", &IVX::put_bt_final, &IVX::get_bt_final, 500},
                 {"bt_optional", &IVX::put_bt_optional, &IVX::get_bt_optional, 7},
                 {"bt_preliminary", &IVX::put_bt_preliminary, &IVX::get_bt_preliminary, 450},
                 {"bt_fall", &IVX::put_bt_fall, &IVX::get_bt_fall, 20},
                 {"bt_over", &IVX::put_bt_over, &IVX::get_bt_over, 5},
                 {"bt_zeroband", &IVX::put_bt_zeroband, &IVX::get_bt_zeroband, 10}};
  for (const auto& f : kRecord) CHECK_EQ_CTX(f.name, (vx.get()->*f.put)(f.value), 0l);
  CHECK_EQ(vx->put_bt_under(-5), 0l);
  CHECK_EQ(vx->DownloadBatchingSettings(), 0l);
  // Without this step the reads after the upload would pass on values that had never left the
  // object. With it, they must have come back from the simulator.
  for (const auto& f : kRecord) (vx.get()->*f.put)(0);
  vx->put_bt_under(0);
  CHECK_EQ(vx->UploadBatchingSettings(), 0l);
  for (const auto& f : kRecord) {
    v = -1;
    CHECK_EQ_CTX(f.name, (vx.get()->*f.get)(&v), 0l);
    CHECK_EQ_CTX(f.name, v, f.value);
  }
  LONGLONG under = 0;
  vx->get_bt_under(&under);
  CHECK_EQ(under, -5ll);

  // System settings record likewise, each value within its field width.
  for (int i = 0; i < 24; ++i)
    CHECK_EQ(vx->put_SystemSettings(kSettingNumbers[i], kSettingWidths[i] == 1 ? i % 10 : 10 + i),
             0l);
  CHECK_EQ(vx->DownloadSystemSettings(), 0l);
  for (LONG n : kSettingNumbers) vx->put_SystemSettings(n, 0);
  CHECK_EQ(vx->UploadSystemSettings(), 0l);
  for (int i = 0; i < 24; ++i) {
    v = -1;
    CHECK_EQ(vx->get_SystemSettings(kSettingNumbers[i], &v), 0l);
    CHECK_EQ_CTX(std::to_string(kSettingNumbers[i]), v, kSettingWidths[i] == 1 ? i % 10 : 10 + i);
  }

  // An address the indicator does not answer: no reply, -4 both ways.
  CHECK_EQ(vx->put_ID(2), 0l);
  CHECK_EQ(vx->UpdateWeightStr(), -4l);
  EXCEPINFO ei = {};
  CHECK_EQ(invoke(vx.get(), 3, DISPATCH_METHOD, {}, nullptr, &ei), DISP_E_EXCEPTION);
  CHECK_EQ(ei.scode, -4l);
  CHECK(ei.bstrDescription == nullptr);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
  CHECK_EQ(vx->Close(), 0l);
  // Closing a port that is already closed succeeds as well.
  CHECK_EQ(vx->Close(), 0l);

  // Two objects share nothing.
  ComPtr<IVX> other;
  make(&other);
  if (other) {
    // These changes stay in memory and need no port. The second object must still show a new
    // object's values, which state shared between the two would break.
    vx->put_ID(5);
    vx->put_bt_code(9);
    vx->put_SystemSettings(4, 12);
    check_new_object(other.get());
  }
}

// The result points into the loaded module, so it needs no freeing and is valid while the module
// stays loaded. When nothing is found the result is null and *size is left as it was.
const void* resource(LPCWSTR type, LPCWSTR name, DWORD* size) {
  HRSRC r = FindResourceW(g_dll.handle, name, type);
  if (!r) return nullptr;
  *size = SizeofResource(g_dll.handle, r);
  return LockResource(LoadResource(g_dll.handle, r));
}

// The value that follows a key in a version block: keys and values are UTF-16, each item
// aligned to 4 bytes from the start of the block.
std::wstring version_value(const BYTE* block, DWORD size, const wchar_t* key) {
  std::wstring k(key);
  // The search tries each 16-bit position instead of walking the block's tree, and the first match
  // wins. The bound keeps the key and its terminating zero inside the block.
  for (DWORD off = 0; off + (k.size() + 1) * 2 <= size; off += 2) {
    if (std::wstring(reinterpret_cast<const wchar_t*>(block + off), k.size()) != k ||
        reinterpret_cast<const wchar_t*>(block + off)[k.size()] != 0)
      continue;
    // Skips the key and its zero, then rounds up to a multiple of 4. "FileVersion" at offset 6
    // takes 24 bytes, ends at 30, and its value starts at 32.
    DWORD value = (off + (k.size() + 1) * 2 + 3) & ~3u;
    return value < size ? std::wstring(reinterpret_cast<const wchar_t*>(block + value)) : L"";
  }
  return L"(missing)";
}

void check_resources() {
  for (WORD id : {101, 102}) {
    DWORD size = 0;
    auto* text = static_cast<const char*>(resource(L"REGISTRY", MAKEINTRESOURCEW(id), &size));
    if (!CHECK_EQ_CTX(std::to_string(id), text != nullptr, true)) continue;
    // The resource has no terminating zero to rely on, so its length comes from the resource size.
    std::string s(text, size);
    // Starts true only if there is at least one line feed; the loop then clears it for any line
    // feed without a carriage return before it. A text without line breaks therefore fails too.
    bool crlf = s.find('\n') != std::string::npos;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) crlf = false;
    CHECK_EQ_CTX(std::to_string(id), crlf, true);
    CHECK_EQ_CTX(std::to_string(id), s.find("\r\n\t") != std::string::npos, true);
  }
  DWORD size = 0;
  CHECK(resource(L"TYPELIB", MAKEINTRESOURCEW(1), &size) != nullptr);
  wchar_t name[64] = {};
  // LoadStringW returns the length without the terminating zero, and the name has 14 characters.
  CHECK_EQ(LoadStringW(g_dll.handle, 100, name, 64), 14);
  CHECK_EQ(std::wstring(name), std::wstring(L"Vm4825X7_RS232"));
  auto* manifest = static_cast<const char*>(resource(RT_MANIFEST, MAKEINTRESOURCEW(2), &size));
  if (CHECK(manifest != nullptr)) {
    std::string m(manifest, size);
    CHECK(m.find("<assembly") != std::string::npos);
    CHECK(m.find("dependency") == std::string::npos);
  }

  auto* ver = static_cast<const BYTE*>(resource(RT_VERSION, MAKEINTRESOURCEW(1), &size));
  if (!CHECK(ver != nullptr)) return;
  // Three 16-bit fields take 6 bytes, and the key VS_VERSION_INFO with its zero takes 32. That
  // makes 38, padded to 40, where the fixed part begins; the signature check confirms the place.
  auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(ver + 40);
  CHECK_EQ(fixed->dwSignature, 0xFEEF04BDul);
  CHECK_EQ(fixed->dwFileVersionMS, 0x00010000ul);
  CHECK_EQ(fixed->dwFileVersionLS, 0x00000001ul);
  CHECK_EQ(fixed->dwProductVersionMS, 0x00010000ul);
  CHECK_EQ(fixed->dwProductVersionLS, 0x00000001ul);
  CHECK_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  CHECK_EQ(version_value(ver, size, L"InternalName"), std::wstring(L"Vm4825X7_RS232.dll"));
  CHECK_EQ(version_value(ver, size, L"OriginalFilename"), std::wstring(L"Vm4825X7_RS232.dll"));
  CHECK_EQ(version_value(ver, size, L"FileVersion"), std::wstring(L"1.0.0.1"));
  for (const wchar_t* k : {L"CompanyName", L"FileDescription", L"LegalCopyright", L"ProductName"})
    CHECK_EQ_CTX(vxtest::narrow(k), version_value(ver, size, k).empty(), false);
  // This key heads a table and has no value of its own. What follows it is the table's first
  // entry, so only its presence is tested.
  CHECK(version_value(ver, size, L"040904E4") != L"(missing)");
  // The value is two binary words, not text: language 0x0409 and code page 1252, which is 0x04E4,
  // the same pair as in the key 040904E4. Neither word is zero, so reading it as a string yields
  // both.
  std::wstring translation = version_value(ver, size, L"Translation");
  CHECK(translation.size() >= 2 && translation[0] == 0x0409 && translation[1] == 1252);
}

}  // namespace

// Exit code 2 means wrong usage, 1 a failed check and 0 success.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: client <module path> <COM port number>\n");
    return 2;
  }
  g_port = std::atol(argv[2]);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool exports = g_dll.load(argv[1]);
  // The handle is tested before the exports, so a module that did not load is reported differently
  // from one that loaded but lacks an entry point.
  if (!CHECK(g_dll.handle != nullptr)) return vxtest::finish("client");
  if (!CHECK(exports)) return vxtest::finish("client");

  check_exports();
  check_lock_count();
  // The order is fixed. check_lock_count has just filled factory(), and check_dispatch must come
  // before check_members, whose own Invoke call would load the type information too early.
  if (factory()) {
    check_create_and_query();
    check_aggregation();
    check_dispatch();
    check_members();
  }
  // Needs only the module handle, so it runs even when no class object was obtained.
  check_resources();
  // The shared reference is the last one expected, so S_OK after this shows that no check left an
  // object or a lock behind.
  factory().reset();
  CHECK_EQ(g_dll.can_unload(), S_OK);
  CoUninitialize();
  return vxtest::finish("client");
}
