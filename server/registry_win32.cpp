/*
 * Carries the registrar's key and value operations over to the Win32 registry API and hands its
 * error codes back unchanged. Keys travel as opaque values that are cast to HKEY and back. A
 * caller starts from root, creates or opens keys below it, and closes those itself.
 */
#include "server/registry_win32.h"

#include <windows.h>

namespace vx::reg {

namespace {

HKEY hkey(Registry::Key k) {
  return reinterpret_cast<HKEY>(k);
}

const wchar_t* value_name(const wchar_t* name) {
  // An empty name stands for the key's default value, which the Win32 calls are given as null.
  return *name ? name : nullptr;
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

std::int32_t Win32Registry::create_key(Key parent, const wchar_t* name, Key* out) {
  HKEY h = nullptr;
  LONG err = RegCreateKeyExW(hkey(parent), name, 0, nullptr, 0, KEY_READ | KEY_WRITE | DELETE,
                             nullptr, &h, nullptr);
  *out = reinterpret_cast<Key>(h);
  return err;
}

std::int32_t Win32Registry::open_key(Key parent, const wchar_t* name, Key* out) {
  HKEY h = nullptr;
  LONG err = RegOpenKeyExW(hkey(parent), name, 0, KEY_READ | KEY_WRITE | DELETE, &h);
  *out = reinterpret_cast<Key>(h);
  return err;
}

void Win32Registry::close_key(Key key) {
  if (key) RegCloseKey(hkey(key));
}

std::int32_t Win32Registry::set_string(Key key, const wchar_t* name, const wchar_t* data) {
  // The size is in bytes and includes the terminator, as REG_SZ requires: data of 2 characters
  // gives (2 + 1) * 2 = 6.
  return RegSetValueExW(hkey(key), value_name(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                        static_cast<DWORD>((lstrlenW(data) + 1) * sizeof(wchar_t)));
}

std::int32_t Win32Registry::delete_value(Key key, const wchar_t* name) {
  return RegDeleteValueW(hkey(key), value_name(name));
}

std::int32_t Win32Registry::delete_tree(Key parent, const wchar_t* name) {
  return RegDeleteTreeW(hkey(parent), name);
}

}  // namespace vx::reg
