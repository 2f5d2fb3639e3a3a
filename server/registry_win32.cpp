#include "server/registry_win32.h"

#include <windows.h>

namespace vx::reg {

namespace {

HKEY hkey(Registry::Key k) {
  return reinterpret_cast<HKEY>(k);
}

const wchar_t* value_name(const std::wstring& name) {
  return name.empty() ? nullptr : name.c_str();
}

}  // namespace

Registry::Key Win32Registry::root(Root r) {
  switch (r) {
    case Root::kCurrentUser:
      return reinterpret_cast<Key>(HKEY_CURRENT_USER);
    case Root::kLocalMachine:
      return reinterpret_cast<Key>(HKEY_LOCAL_MACHINE);
    case Root::kUsers:
      return reinterpret_cast<Key>(HKEY_USERS);
    case Root::kClassesRoot:
      break;
  }
  return m_classesRoot ? m_classesRoot : reinterpret_cast<Key>(HKEY_CLASSES_ROOT);
}

std::int32_t Win32Registry::create_key(Key parent, const std::wstring& name, Key* out) {
  HKEY h = nullptr;
  LONG err = RegCreateKeyExW(hkey(parent), name.c_str(), 0, nullptr, 0,
                             KEY_READ | KEY_WRITE | DELETE, nullptr, &h, nullptr);
  *out = reinterpret_cast<Key>(h);
  return err;
}

std::int32_t Win32Registry::open_key(Key parent, const std::wstring& name, Key* out) {
  HKEY h = nullptr;
  LONG err = RegOpenKeyExW(hkey(parent), name.c_str(), 0, KEY_READ | KEY_WRITE | DELETE, &h);
  *out = reinterpret_cast<Key>(h);
  return err;
}

void Win32Registry::close_key(Key key) {
  if (key) RegCloseKey(hkey(key));
}

std::int32_t Win32Registry::set_string(Key key, const std::wstring& name,
                                       const std::wstring& data) {
  return RegSetValueExW(hkey(key), value_name(name), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

std::int32_t Win32Registry::delete_value(Key key, const std::wstring& name) {
  return RegDeleteValueW(hkey(key), value_name(name));
}

std::int32_t Win32Registry::delete_tree(Key parent, const std::wstring& name) {
  return RegDeleteTreeW(hkey(parent), name.c_str());
}

}  // namespace vx::reg
