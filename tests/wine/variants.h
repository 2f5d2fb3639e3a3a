// VARIANT arguments for the late-bound tests, by type.
#pragma once

#include <ole2.h>
#include <windows.h>

namespace vxtest {

// VT_EMPTY, VT_NULL, or VT_DISPATCH / VT_UNKNOWN with a null pointer; the start of the others.
inline VARIANT of_type(VARTYPE vt) {
  VARIANT x;
  VariantInit(&x);
  V_VT(&x) = vt;
  return x;
}
inline VARIANT i4(LONG v) {
  VARIANT x = of_type(VT_I4);
  V_I4(&x) = v;
  return x;
}
inline VARIANT r8(double v) {
  VARIANT x = of_type(VT_R8);
  V_R8(&x) = v;
  return x;
}
inline VARIANT i8(LONGLONG v) {
  VARIANT x = of_type(VT_I8);
  V_I8(&x) = v;
  return x;
}
// The caller owns the string: VariantClear it.
inline VARIANT text(const wchar_t* s) {
  VARIANT x = of_type(VT_BSTR);
  V_BSTR(&x) = SysAllocString(s);
  return x;
}

}  // namespace vxtest
