// The 45 members of IVX in function-table order, one row each:
//   X(kind, name, dispid, help string, shape, shape arguments)
// kind is Method, Get (property read) or Put (property write). The shape fixes the parameters:
//   None ()            no parameters
//   L1 (a) / L2 (a, b) LONG input values with those names
//   Get (T)            T* pVal, out and return value
//   Put (T)            T, in, unnamed in the type library
//   GetAt (T)          LONG number, T* pVal out and return value
//   PutAt (T)          LONG number, T in
// The server's forwarders and the type-library test both expand this table, so the two can
// only disagree with the IDL, which the test checks.
#pragma once

#define VX_MEMBERS(X)                                                                  \
  X(Method, Open, 1, "method Open", L2, (nCom, rate))                                  \
  X(Method, Close, 2, "method Close", None, ())                                        \
  X(Method, UpdateWeightStr, 3, "method UpdateWeightStr", None, ())                    \
  X(Get, WeightStr, 4, "property WeightStr", Get, (BSTR))                              \
  X(Put, WeightStr, 4, "property WeightStr", Put, (BSTR))                              \
  X(Method, PrintBatching, 5, "method PrintBatching", None, ())                        \
  X(Method, PrintResult, 6, "method PrintResult", None, ())                            \
  X(Method, BatchingStart, 7, "method BatchingStart", None, ())                        \
  X(Method, BatchingEnd, 8, "method BatchingEnd", None, ())                            \
  X(Method, KeyNull, 9, "method KeyNull", None, ())                                    \
  X(Method, KeyTare, 10, "method KeyTare", None, ())                                   \
  X(Get, bt_code, 11, "property bt_code", Get, (LONG))                                 \
  X(Put, bt_code, 11, "property bt_code", Put, (LONG))                                 \
  X(Get, bt_final, 12, "property bt_final", Get, (LONG))                               \
  X(Put, bt_final, 12, "property bt_final", Put, (LONG))                               \
  X(Get, bt_optional, 13, "property bt_optional", Get, (LONG))                         \
  X(Put, bt_optional, 13, "property bt_optional", Put, (LONG))                         \
  X(Get, bt_preliminary, 14, "property bt_preliminary", Get, (LONG))                   \
  X(Put, bt_preliminary, 14, "property bt_preliminary", Put, (LONG))                   \
  X(Get, bt_fall, 15, "property bt_fall", Get, (LONG))                                 \
  X(Put, bt_fall, 15, "property bt_fall", Put, (LONG))                                 \
  X(Get, bt_over, 16, "property bt_over", Get, (LONG))                                 \
  X(Put, bt_over, 16, "property bt_over", Put, (LONG))                                 \
  X(Get, bt_under, 17, "property bt_under", Get, (LONGLONG))                           \
  X(Put, bt_under, 17, "property bt_under", Put, (LONGLONG))                           \
  X(Get, bt_zeroband, 18, "property bt_zeroband", Get, (LONG))                         \
  X(Put, bt_zeroband, 18, "property bt_zeroband", Put, (LONG))                         \
  X(Method, DownloadBatchingSettings, 19, "method DownloadBatchingSettings", None, ()) \
  X(Method, UploadBatchingSettings, 20, "method UploadBatchingSettings", None, ())     \
  X(Get, SystemSettings, 21, "property SystemSettings", GetAt, (LONG))                 \
  X(Put, SystemSettings, 21, "property SystemSettings", PutAt, (LONG))                 \
  X(Method, DownloadSystemSettings, 22, "method DownloadSystemSettings", None, ())     \
  X(Method, UploadSystemSettings, 23, "method UploadSystemSettings", None, ())         \
  X(Get, ID, 24, "property ID", Get, (LONG))                                           \
  X(Put, ID, 24, "property ID", Put, (LONG))                                           \
  X(Method, BatchingSetCurrent, 25, "method BatchingSetCurrent", L1, (code))           \
  X(Get, WriteStr, 26, "property WriteStr", Get, (BSTR))                               \
  X(Get, ReadStr, 27, "property ReadStr", Get, (BSTR))                                 \
  X(Get, IsZero, 28, "property IsZero", Get, (LONG))                                   \
  X(Get, IsTare, 29, "property IsTare", Get, (LONG))                                   \
  X(Get, IsGross, 30, "property IsGross", Get, (LONG))                                 \
  X(Get, IsHold, 31, "property IsHold", Get, (LONG))                                   \
  X(Get, IsLow, 32, "property IsLow", Get, (LONG))                                     \
  X(Get, IsHigh, 33, "property IsHigh", Get, (LONG))                                   \
  X(Get, IsStable, 34, "property IsStable", Get, (LONG))

#define VX_MEMBER_COUNT 45

// Expands m with the shape's arguments: VX_SHAPE(VX_DECL_, Get, (LONG)) -> VX_DECL_Get(LONG).
#define VX_CAT_(a, b) a##b
#define VX_CAT(a, b) VX_CAT_(a, b)
#define VX_APPLY(m, args) m args
#define VX_SHAPE(prefix, shape, args) VX_APPLY(VX_CAT(prefix, shape), args)

// Parameter declarations of the C++ member.
#define VX_DECL_None()
#define VX_DECL_L1(a) LONG a
#define VX_DECL_L2(a, b) LONG a, LONG b
#define VX_DECL_Get(T) T* pVal
#define VX_DECL_Put(T) T newVal
#define VX_DECL_GetAt(T) LONG number, T *pVal
#define VX_DECL_PutAt(T) LONG number, T newVal

// Arguments passed on to the core.
#define VX_ARGS_None()
#define VX_ARGS_L1(a) a
#define VX_ARGS_L2(a, b) a, b
#define VX_ARGS_Get(T) pVal
#define VX_ARGS_Put(T) newVal
#define VX_ARGS_GetAt(T) number, pVal
#define VX_ARGS_PutAt(T) number, newVal

// The C++ name widl gives the member.
#define VX_CXX_NAME_Method(name) name
#define VX_CXX_NAME_Get(name) get_##name
#define VX_CXX_NAME_Put(name) put_##name
#define VX_CXX_NAME(kind, name) VX_CAT(VX_CXX_NAME_, kind)(name)
