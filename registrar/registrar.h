// The registrar for the server's registry scripts: a parser for the script text and an applier
// that registers or unregisters what a script names through a small registry interface. Both are
// free of Windows types so the native tests can run them against an in-memory registry.
//
// Script format: a root key (HKCR, HKCU, HKLM, HKU or their long names), then a braced list of
// items. An item is a key, optionally marked NoRemove or ForceRemove, optionally "= s 'text'"
// for its default value, optionally followed by a braced list of its own items; or a named value
// "val Name = s 'text'". Quoted text doubles a single quote. %NAME% is replaced (names matched
// without regard to case) before the text is read; %% stands for a percent sign.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx::reg {

using Status = std::int32_t;  // HRESULT-compatible: 0 or a failure

constexpr Status kOk = 0;
constexpr Status kSyntaxError = static_cast<Status>(0x80020009);  // DISP_E_EXCEPTION
constexpr std::int32_t kErrorFileNotFound = 2;

constexpr Status from_win32(std::int32_t error) {
  return error <= 0 ? error : static_cast<Status>((error & 0xFFFF) | 0x80070000u);
}

enum class Root { kClassesRoot, kCurrentUser, kLocalMachine, kUsers };
enum class Mark { kNone, kNoRemove, kForceRemove };

struct Node {
  bool is_value = false;  // a named value; otherwise a key
  Mark mark = Mark::kNone;
  std::wstring name;
  bool has_data = false;  // a key's default value, or the value's text
  std::wstring data;
  std::vector<Node> children;  // keys only, in script order
};

struct RootBlock {
  Root root;
  std::vector<Node> children;
};

struct Replacement {
  std::wstring name;  // without the percent signs
  std::wstring value;
};

// Replaces every %NAME% in text. An unknown name or a lone % is a syntax error.
Status expand(const std::wstring& text, const std::vector<Replacement>& replacements,
              std::wstring* out);

// Reads an expanded script.
Status parse(const std::wstring& text, std::vector<RootBlock>* out);

// What the applier needs of a registry. Errors are Win32 error codes (0 for success, 2 for a key
// or value that does not exist).
class Registry {
 public:
  using Key = std::uintptr_t;
  virtual ~Registry() = default;
  virtual Key root(Root r) = 0;
  virtual std::int32_t create_key(Key parent, const std::wstring& name, Key* out) = 0;
  virtual std::int32_t open_key(Key parent, const std::wstring& name, Key* out) = 0;
  virtual void close_key(Key key) = 0;
  // An empty name sets the key's default value.
  virtual std::int32_t set_string(Key key, const std::wstring& name, const std::wstring& data) = 0;
  virtual std::int32_t delete_value(Key key, const std::wstring& name) = 0;
  // Deletes the subkey with everything beneath it.
  virtual std::int32_t delete_tree(Key parent, const std::wstring& name) = 0;
};

// Register: every key is created if missing (a ForceRemove key is deleted first) and its values
// written. Unregister: a NoRemove key stays and only what the script names inside it goes; any
// other key is deleted with everything beneath it; what is already missing is no failure.
// Stops at the first failure.
Status apply(Registry& registry, const std::vector<RootBlock>& script, bool do_register);

// expand, parse and apply in one.
Status run_script(Registry& registry, const std::wstring& text,
                  const std::vector<Replacement>& replacements, bool do_register);

}  // namespace vx::reg
