// The server module of tests/wine/server_module.h and a snapshot of everything an object
// shows through its function table, for the programs of the reliability suite.
#pragma once

#include <ole2.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Vm4825X7_RS232.h"
#include "tests/wine/check.h"
#include "tests/wine/com_ptr.h"
#include "tests/wine/server_module.h"

namespace vxstress {

using vxtest::CanUnloadFn;
using vxtest::GetClassObjectFn;
using vxtest::Module;
using vxtest::RegisterFn;

// Consumes s: the text is copied and the BSTR freed, so the caller must not use or free it
// afterwards. SysStringLen keeps embedded zero characters, and a null BSTR reads as "(null)",
// which keeps it apart from an empty string.
inline std::wstring take(BSTR s) {
  std::wstring w = s ? std::wstring(s, SysStringLen(s)) : L"(null)";
  SysFreeString(s);
  return w;
}

// The position in this list, not the setting number, indexes State::settings: number 18 sits at
// index 10. The literal 24 in State must follow any change in length.
inline const LONG kSettingNumbers[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                                       20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};

// Everything an object shows, read through the function table.
struct State {
  LONG id = 0;
  LONG bt[7] = {};
  LONGLONG under = 0;
  LONG settings[24] = {};
  LONG flags[7] = {};
  std::wstring weight, written, read;

  // The getters' results are not checked, so one that fails without writing leaves the zero from
  // the member initialisers.
  static State of(IVX* vx) {
    State s;
    vx->get_ID(&s.id);
    vx->get_bt_code(&s.bt[0]);
    vx->get_bt_final(&s.bt[1]);
    vx->get_bt_optional(&s.bt[2]);
    vx->get_bt_preliminary(&s.bt[3]);
    vx->get_bt_fall(&s.bt[4]);
    vx->get_bt_over(&s.bt[5]);
    vx->get_bt_zeroband(&s.bt[6]);
    vx->get_bt_under(&s.under);
    for (int i = 0; i < 24; ++i) vx->get_SystemSettings(kSettingNumbers[i], &s.settings[i]);
    vx->get_IsZero(&s.flags[0]);
    vx->get_IsTare(&s.flags[1]);
    vx->get_IsGross(&s.flags[2]);
    vx->get_IsHold(&s.flags[3]);
    vx->get_IsLow(&s.flags[4]);
    vx->get_IsHigh(&s.flags[5]);
    vx->get_IsStable(&s.flags[6]);
    BSTR b = nullptr;
    vx->get_WeightStr(&b);
    s.weight = take(b);
    // take has freed the last string, so the pointer is cleared; a getter that writes nothing then
    // gives "(null)" instead of a second free.
    b = nullptr;
    vx->get_WriteStr(&b);
    s.written = take(b);
    b = nullptr;
    vx->get_ReadStr(&b);
    s.read = take(b);
    return s;
  }
  bool operator==(const State& o) const {
    return id == o.id && std::equal(bt, bt + 7, o.bt) && under == o.under &&
           std::equal(settings, settings + 24, o.settings) &&
           std::equal(flags, flags + 7, o.flags) && weight == o.weight && written == o.written &&
           read == o.read;
  }
  bool operator!=(const State& o) const { return !(*this == o); }
};

}  // namespace vxstress
