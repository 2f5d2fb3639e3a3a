// Registration of the server: the AppID script, the class script and the type library, in
// that order, and their removal in the reverse order. Machine-wide under HKCR, or for the
// current user under HKCU\Software\Classes with the type library registered for the user.
#pragma once

#include <windows.h>

namespace vx::com {

constexpr UINT kAppIdScript = 101;
constexpr UINT kClassScript = 102;

enum class Scope { kMachine, kUser };

HRESULT RegisterServer(Scope scope = Scope::kMachine);
HRESULT UnregisterServer(Scope scope = Scope::kMachine);

}  // namespace vx::com
