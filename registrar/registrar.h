// The registrar for the server's registry scripts: a reader for the script text that registers
// or unregisters what a script names through a small registry interface. It is free of Windows
// types so the native tests can run it against an in-memory registry, and it raises no
// exceptions: the DLL that links it has none, and an allocation that fails is a result.
//
// Script format: a root key (HKCR, HKCU, HKLM, HKU or their long names), then a braced list of
// items. An item is a key, optionally marked NoRemove or ForceRemove, optionally "= s 'text'"
// for its default value, optionally followed by a braced list of its own items; or a named value
// "val Name = s 'text'". Quoted text doubles a single quote. %NAME% is replaced (names matched
// without regard to case) before the text is read; %% stands for a percent sign.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::reg {

using Status = std::int32_t;  // HRESULT-compatible: 0 or a failure

constexpr Status kOk = 0;
constexpr Status kSyntaxError = static_cast<Status>(0x80020009);  // DISP_E_EXCEPTION
constexpr Status kOutOfMemory = static_cast<Status>(0x8007000E);  // E_OUTOFMEMORY
constexpr std::int32_t kErrorFileNotFound = 2;

constexpr Status from_win32(std::int32_t error) {
  return error <= 0 ? error : static_cast<Status>((error & 0xFFFF) | 0x80070000u);
}

enum class Root { kClassesRoot, kCurrentUser, kLocalMachine, kUsers };

struct Replacement {
  const wchar_t* name;  // without the percent signs
  const wchar_t* value;
};

// A zero-terminated wide text in storage of its own.
class Text {
 public:
  Text() = default;
  ~Text();
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  // Room for n characters and the terminator, which is written; false when out of memory.
  bool resize(std::size_t n);
  wchar_t* data() { return m_p; }
  const wchar_t* c_str() const { return m_p ? m_p : L""; }
  std::size_t size() const { return m_n; }

 private:
  wchar_t* m_p = nullptr;
  std::size_t m_n = 0;
};

// Replaces every %NAME% in the n characters of text. An unknown name or a lone % is a syntax
// error.
Status expand(const wchar_t* text, std::size_t n, const Replacement* replacements,
              std::size_t count, Text* out);

// Reads an expanded script without applying it: kOk or kSyntaxError.
Status check(const wchar_t* text, std::size_t n);

// What the applier needs of a registry. Names and data are zero-terminated; an empty name is a
// key's default value. Errors are Win32 error codes (0 for success, 2 for a key or value that
// does not exist).
class Registry {
 public:
  using Key = std::uintptr_t;
  virtual ~Registry() = default;
  virtual Key root(Root r) = 0;
  virtual std::int32_t create_key(Key parent, const wchar_t* name, Key* out) = 0;
  virtual std::int32_t open_key(Key parent, const wchar_t* name, Key* out) = 0;
  virtual void close_key(Key key) = 0;
  virtual std::int32_t set_string(Key key, const wchar_t* name, const wchar_t* data) = 0;
  virtual std::int32_t delete_value(Key key, const wchar_t* name) = 0;
  // Deletes the subkey with everything beneath it.
  virtual std::int32_t delete_tree(Key parent, const wchar_t* name) = 0;
};

// Expands the script, reads it whole, and only then applies it. Register: every key is created
// if missing (a ForceRemove key is deleted first) and its values written. Unregister: a
// NoRemove key stays and only what the script names inside it goes; any other key is deleted
// with everything beneath it; what is already missing is no failure. Stops at the first
// failure.
Status run_script(Registry& registry, const wchar_t* text, std::size_t n,
                  const Replacement* replacements, std::size_t count, bool do_register);

}  // namespace vx::reg
