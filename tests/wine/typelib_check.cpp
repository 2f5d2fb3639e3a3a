// Checks the type library compiled into the server against the member table in members.h:
// the library, the class and the interface attributes, and every function of IVX in order.
#include <ole2.h>
#include <windows.h>

#include "Vm4825X7_RS232.h"
#include "server/members.h"
#include "tests/wine/check.h"
#include "tests/wine/com_ptr.h"

using vxtest::Bstr;
using vxtest::ComPtr;

namespace {

// What one parameter must look like in the type library. `pointee` is compared only when `vt` is
// VT_PTR, and `name` may be null only in property writes, whose names check_function does not
// compare.
struct ParamSpec {
  VARTYPE vt;
  VARTYPE pointee;  // for VT_PTR
  USHORT flags;
  const wchar_t* name;  // null: unnamed
};

// One row per function, so a property's read and its write are separate rows. `params` has two
// places because the widest shapes take two arguments; `count` tells how many are filled.
struct MemberSpec {
  INVOKEKIND kind;
  const wchar_t* name;
  MEMBERID id;
  const wchar_t* help;
  int count;
  ParamSpec params[2];
};

// Declared without a definition, so a member table using a type that has no specialization below
// does not build, instead of yielding a wrong VARTYPE.
template <class T>
constexpr VARTYPE vt_of();
template <>
constexpr VARTYPE vt_of<LONG>() {
  return VT_I4;
}
template <>
constexpr VARTYPE vt_of<LONGLONG>() {
  return VT_I8;
}
template <>
constexpr VARTYPE vt_of<BSTR>() {
  return VT_BSTR;
}

// Two steps are needed because ## pastes its operand unexpanded: VX_W expands the argument first,
// then VX_W_ puts the L in front of the resulting literal.
#define VX_W_(s) L##s
#define VX_W(s) VX_W_(s)
#define VX_KIND_Method INVOKE_FUNC
#define VX_KIND_Get INVOKE_PROPERTYGET
#define VX_KIND_Put INVOKE_PROPERTYPUT
#define VX_OUT (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)
// Each VX_PARAMS_ macro expands to the last two initializers of a MemberSpec, the count and the
// braced parameters, so the two must be changed together.
#define VX_PARAMS_None() \
  0, {}
#define VX_PARAMS_L1(a)       \
  1, {                        \
    { VT_I4, 0, 0, VX_W(#a) } \
  }
#define VX_PARAMS_L2(a, b)     \
  2, {                         \
    {VT_I4, 0, 0, VX_W(#a)}, { \
      VT_I4, 0, 0, VX_W(#b)    \
    }                          \
  }
// A read returns its value through a pointer: for LONG this expects VT_PTR to VT_I4, flagged as
// out and return value.
#define VX_PARAMS_Get(T)                    \
  1, {                                      \
    { VT_PTR, vt_of<T>(), VX_OUT, L"pVal" } \
  }
#define VX_PARAMS_Put(T)                      \
  1, {                                        \
    { vt_of<T>(), 0, PARAMFLAG_FIN, nullptr } \
  }
// An indexed property puts the plain `number` argument first, then the same last parameter as the
// unindexed read or write.
#define VX_PARAMS_GetAt(T)                \
  2, {                                    \
    {VT_I4, 0, 0, L"number"}, {           \
      VT_PTR, vt_of<T>(), VX_OUT, L"pVal" \
    }                                     \
  }
#define VX_PARAMS_PutAt(T)                  \
  2, {                                      \
    {VT_I4, 0, 0, L"number"}, {             \
      vt_of<T>(), 0, PARAMFLAG_FIN, nullptr \
    }                                       \
  }
// Turns one entry of VX_MEMBERS into a MemberSpec. The kind is pasted onto VX_KIND_, so Get
// becomes INVOKE_PROPERTYGET, and the shape selects the VX_PARAMS_ macro.
#define VX_SPEC(kind, name, dispid, help, shape, args) \
  {VX_KIND_##kind, VX_W(#name), dispid, VX_W(help), VX_SHAPE(VX_PARAMS_, shape, args)},

// The order matters: row i is compared with function i of the interface, and its expected vtable
// slot is computed from i.
const MemberSpec kMembers[] = {VX_MEMBERS(VX_SPEC)};
static_assert(sizeof kMembers / sizeof kMembers[0] == VX_MEMBER_COUNT);

// On failure the outputs keep their old values and the returned "(failed)" makes the caller's
// comparison fail. Index -1 asks for the library itself; a null help file comes back as an empty
// string.
std::wstring doc_string(ITypeLib* lib, int index, std::wstring* name, DWORD* context,
                        std::wstring* helpfile) {
  Bstr n, doc, file;
  HRESULT hr = lib->GetDocumentation(index, n.put(), doc.put(), context, file.put());
  if (FAILED(hr)) return L"(failed)";
  *name = n.str();
  *helpfile = file.get() ? file.str() : L"";
  return doc.str();
}

// The same for a type, with MEMBERID_NIL, or for one of its members. The help file is fetched but
// not reported.
std::wstring doc_string(ITypeInfo* ti, MEMBERID id, std::wstring* name, DWORD* context) {
  Bstr n, doc, file;
  HRESULT hr = ti->GetDocumentation(id, n.put(), doc.put(), context, file.put());
  if (FAILED(hr)) return L"(failed)";
  *name = n.str();
  return doc.str();
}

void check_library(ITypeLib* lib) {
  TLIBATTR* attr = nullptr;
  if (!CHECK(SUCCEEDED(lib->GetLibAttr(&attr)))) return;
  CHECK(IsEqualGUID(attr->guid, LIBID_Vm4825X7_RS232Lib));
  CHECK_EQ(attr->lcid, 0ul);
  CHECK_EQ(attr->wMajorVerNum, 1);
  CHECK_EQ(attr->wMinorVerNum, 0);
  // The loader adds FHASDISKIMAGE for a library read from a file; the library declares none.
  CHECK_EQ(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0);
#ifdef _WIN64
  // The expected system follows the bitness of this program, so a library must be checked by a
  // build of its own bitness.
  CHECK_EQ(attr->syskind, SYS_WIN64);
#else
  CHECK_EQ(attr->syskind, SYS_WIN32);
#endif
  lib->ReleaseTLibAttr(attr);

  std::wstring name, file;
  // Starts at a value other than the expected 0, so that a call which leaves it unwritten is
  // noticed.
  DWORD context = 99;
  CHECK_EQ(doc_string(lib, -1, &name, &context, &file),
           std::wstring(L"Vm4825X7_RS232 1.0 Type Library"));
  CHECK_EQ(name, std::wstring(L"Vm4825X7_RS232Lib"));
  CHECK_EQ(context, 0ul);
  CHECK_EQ(file, std::wstring());
  CHECK_EQ(lib->GetTypeInfoCount(), 2u);
}

void check_class(ITypeLib* lib) {
  ComPtr<ITypeInfo> ti;
  if (!CHECK(SUCCEEDED(lib->GetTypeInfo(0, ti.put())))) return;
  TYPEATTR* attr = nullptr;
  if (!CHECK(SUCCEEDED(ti->GetTypeAttr(&attr)))) return;
  CHECK_EQ(attr->typekind, TKIND_COCLASS);
  CHECK(IsEqualGUID(attr->guid, CLSID_VX));
  // Compared as a whole, so an additional flag such as hidden or licensed fails too.
  CHECK_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
  CHECK_EQ(attr->cImplTypes, 1);
  CHECK_EQ(attr->wMajorVerNum, 0);
  CHECK_EQ(attr->wMinorVerNum, 0);
  CHECK_EQ(attr->lcid, 0ul);
  ti->ReleaseTypeAttr(attr);

  std::wstring name;
  DWORD context = 99;
  CHECK_EQ(doc_string(ti.get(), MEMBERID_NIL, &name, &context), std::wstring(L"VX Class"));
  CHECK_EQ(name, std::wstring(L"VX"));
  CHECK_EQ(context, 0ul);

  INT implFlags = 0;
  CHECK(SUCCEEDED(ti->GetImplTypeFlags(0, &implFlags)));
  CHECK_EQ(implFlags, IMPLTYPEFLAG_FDEFAULT);
  HREFTYPE ref = 0;
  ComPtr<ITypeInfo> impl;
  CHECK(SUCCEEDED(ti->GetRefTypeOfImplType(0, &ref)));
  if (CHECK(SUCCEEDED(ti->GetRefTypeInfo(ref, impl.put())))) {
    CHECK_EQ(doc_string(impl.get(), MEMBERID_NIL, &name, &context), std::wstring(L"IVX Interface"));
  }
}

void check_function(ITypeInfo* ti, int index, const MemberSpec& m) {
  std::string ctx = "function " + std::to_string(index) + " " + vxtest::narrow(m.name);
  FUNCDESC* fd = nullptr;
  if (!CHECK(SUCCEEDED(ti->GetFuncDesc(index, &fd)))) return;
  CHECK_EQ_CTX(ctx, fd->memid, m.id);
  CHECK_EQ_CTX(ctx, fd->invkind, m.kind);
  CHECK_EQ_CTX(ctx, fd->funckind, FUNC_PUREVIRTUAL);
  CHECK_EQ_CTX(ctx, fd->callconv, CC_STDCALL);
  // oVft is a byte offset. The first 7 slots are the 3 of IUnknown and the 4 of IDispatch, so
  // function 2 lies at 9 * 8 = 72 in a 64-bit build and at 36 in a 32-bit one.
  CHECK_EQ_CTX(ctx, fd->oVft, static_cast<SHORT>((7 + index) * sizeof(void*)));
  CHECK_EQ_CTX(ctx, fd->wFuncFlags, 0);
  CHECK_EQ_CTX(ctx, fd->cParamsOpt, 0);
  CHECK_EQ_CTX(ctx, fd->elemdescFunc.tdesc.vt, VT_HRESULT);
  // The parameters are walked only when the counts agree, which keeps p inside both arrays.
  if (CHECK_EQ_CTX(ctx, fd->cParams, m.count)) {
    for (int p = 0; p < m.count; ++p) {
      const ELEMDESC& e = fd->lprgelemdescParam[p];
      const ParamSpec& want = m.params[p];
      std::string pctx = ctx + " param " + std::to_string(p);
      CHECK_EQ_CTX(pctx, e.tdesc.vt, want.vt);
      // lptdesc is meaningful only for VT_PTR, so the actual type is tested as well as the wanted
      // one before following it.
      if (want.vt == VT_PTR && e.tdesc.vt == VT_PTR)
        CHECK_EQ_CTX(pctx, e.tdesc.lptdesc->vt, want.pointee);
      CHECK_EQ_CTX(pctx, e.paramdesc.wParamFlags, want.flags);
    }
  }
  // Names are looked up by member id and answer for the first function with it: the method
  // or the property read, which carries every parameter name.
  if (m.kind != INVOKE_PROPERTYPUT) {
    BSTR names[4] = {};
    UINT got = 0;
    CHECK(SUCCEEDED(ti->GetNames(fd->memid, names, 4, &got)));
    // The function's own name comes first, so a method with two parameters gives 3 names.
    if (CHECK_EQ_CTX(ctx, static_cast<int>(got), 1 + m.count)) {
      CHECK_EQ_CTX(ctx, std::wstring(names[0]), std::wstring(m.name));
      for (int p = 0; p < m.count; ++p)
        CHECK_EQ_CTX(ctx, std::wstring(names[1 + p]), std::wstring(m.params[p].name));
    }
    // Runs whatever the checks found; SysFreeString ignores the entries still null.
    for (BSTR n : names) SysFreeString(n);
  }
  std::wstring name;
  DWORD context = 99;
  // This lookup is by member id too, so both rows of a property need the same help text.
  CHECK_EQ_CTX(ctx, doc_string(ti, fd->memid, &name, &context), std::wstring(m.help));
  CHECK_EQ_CTX(ctx, context, 0ul);
  ti->ReleaseFuncDesc(fd);
}

// Dual, nonextensible, automation-compatible, and dispatchable by being dual;
// widl leaves the automation flag off the dispatch side of a dual interface.
constexpr WORD kInterfaceFlags =
    TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

void check_interface(ITypeLib* lib) {
  ComPtr<ITypeInfo> disp;
  if (!CHECK(SUCCEEDED(lib->GetTypeInfo(1, disp.put())))) return;
  TYPEATTR* attr = nullptr;
  if (!CHECK(SUCCEEDED(disp->GetTypeAttr(&attr)))) return;
  CHECK_EQ(attr->typekind, TKIND_DISPATCH);
  CHECK(IsEqualGUID(attr->guid, IID_IVX));
  CHECK_EQ(attr->wTypeFlags, kInterfaceFlags & ~TYPEFLAG_FOLEAUTOMATION);
  CHECK_EQ(attr->wMajorVerNum, 0);
  CHECK_EQ(attr->wMinorVerNum, 0);
  disp->ReleaseTypeAttr(attr);

  std::wstring name;
  DWORD context = 99;
  CHECK_EQ(doc_string(disp.get(), MEMBERID_NIL, &name, &context), std::wstring(L"IVX Interface"));
  CHECK_EQ(name, std::wstring(L"IVX"));
  CHECK_EQ(context, 0ul);

  // The function-table side of the dual interface.
  HREFTYPE ref = 0;
  ComPtr<ITypeInfo> ti;
  // Index -1 asks a dual interface's dispatch description for its other half, the one with the
  // vtable layout.
  if (!CHECK(SUCCEEDED(disp->GetRefTypeOfImplType(-1, &ref)))) return;
  if (!CHECK(SUCCEEDED(disp->GetRefTypeInfo(ref, ti.put())))) return;
  if (!CHECK(SUCCEEDED(ti->GetTypeAttr(&attr)))) return;
  CHECK_EQ(attr->typekind, TKIND_INTERFACE);
  CHECK_EQ(attr->wTypeFlags, kInterfaceFlags);
  CHECK_EQ(attr->cFuncs, VX_MEMBER_COUNT);
  CHECK_EQ(attr->cbSizeVft, static_cast<WORD>((7 + VX_MEMBER_COUNT) * sizeof(void*)));
  CHECK_EQ(attr->cImplTypes, 1);
  // Copied out because attr may not be read after ReleaseTypeAttr.
  int funcs = attr->cFuncs;
  ti->ReleaseTypeAttr(attr);

  ComPtr<ITypeInfo> base;
  if (CHECK(SUCCEEDED(ti->GetRefTypeOfImplType(0, &ref))) &&
      CHECK(SUCCEEDED(ti->GetRefTypeInfo(ref, base.put())))) {
    doc_string(base.get(), MEMBERID_NIL, &name, &context);
    CHECK_EQ(name, std::wstring(L"IDispatch"));
  }

  // Bounded by both counts, so a library with too few or too many functions, already reported
  // above, does not run past either list.
  for (int i = 0; i < funcs && i < VX_MEMBER_COUNT; ++i) check_function(ti.get(), i, kMembers[i]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: typelib_check <module or .tlb>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  wchar_t path[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH);
  {
    // The inner block releases the library before CoUninitialize.
    ComPtr<ITypeLib> lib;
    // REGKIND_NONE loads the library without registering it, so the check leaves the registry
    // alone.
    if (CHECK(SUCCEEDED(LoadTypeLibEx(path, REGKIND_NONE, lib.put())))) {
      check_library(lib.get());
      check_class(lib.get());
      check_interface(lib.get());
    }
  }
  CoUninitialize();
  return vxtest::finish("typelib_check");
}
