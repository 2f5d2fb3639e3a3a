// The result codes every operation of the interface returns in place of a COM status.
#pragma once

#include "platform/platform.h"

namespace vx {

inline constexpr Result kOk = 0;
inline constexpr Result kPortFailed = -1;     // opening or configuring the port failed
inline constexpr Result kBadAddress = -2;     // ID outside 1..999
inline constexpr Result kWriteFailed = -3;    // frame not written whole
inline constexpr Result kBadReply = -4;       // no reply, or a reply of the wrong length
inline constexpr Result kReadOnly = -5;       // WeightStr cannot be written
inline constexpr Result kNoSuchSetting = -6;  // not a system setting number
// A string could not be allocated: the platform's E_OUTOFMEMORY, so that it reaches a COM
// caller as itself.
inline constexpr Result kOutOfMemory = static_cast<Result>(0x8007000EL);

}  // namespace vx
