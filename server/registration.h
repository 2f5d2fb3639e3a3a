// Registration of the server: the AppID script, the class script and the type library, in
// that order, and their removal in the reverse order.
#pragma once

#include <windows.h>

namespace vx::com {

constexpr UINT kAppIdScript = 101;
constexpr UINT kClassScript = 102;

HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace vx::com
