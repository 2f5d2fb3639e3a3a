// The registrar's registry on Windows: the process's own view of the real registry. The scripts
// name HKCR; a per-user registration hands in HKCU\Software\Classes to stand for it.
#pragma once

#include "registrar/registrar.h"

namespace vx::reg {

class Win32Registry final : public Registry {
 public:
  // classes_root: an open key that HKCR stands for; 0 for HKCR itself. Borrowed.
  explicit Win32Registry(Key classes_root = 0) : m_classesRoot(classes_root) {}
  Key root(Root r) override;
  std::int32_t create_key(Key parent, const wchar_t* name, Key* out) override;
  std::int32_t open_key(Key parent, const wchar_t* name, Key* out) override;
  void close_key(Key key) override;
  std::int32_t set_string(Key key, const wchar_t* name, const wchar_t* data) override;
  std::int32_t delete_value(Key key, const wchar_t* name) override;
  std::int32_t delete_tree(Key parent, const wchar_t* name) override;

 private:
  Key m_classesRoot;
};

}  // namespace vx::reg
