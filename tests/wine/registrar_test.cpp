// The registrar's parser and applier against an in-memory registry: the server's two scripts
// in both modes, the markers, the replacements and the syntax errors.
#include "server/registrar.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <memory>
#include <string>

namespace {

using vx::reg::Root;
using vx::reg::Status;

// Keys by full path ("HKCR\\A\\B"), each with its values ("" is the default value).
class FakeRegistry final : public vx::reg::Registry {
 public:
  // A root gets a handle but no entry in keys, so has(L"HKCR") is false while paths below it still
  // resolve.
  Key root(Root r) override { return intern(r == Root::kClassesRoot ? L"HKCR" : L"OTHER"); }
  std::int32_t create_key(Key parent, const std::wstring& name, Key* out) override {
    // The refusal comes before keys is touched, so a refused key leaves no trace. The comparison
    // is with the key's own name, whatever its parent.
    if (fail_create == name) return 5;  // access denied
    std::wstring path = paths_[parent] + L"\\" + name;
    // Indexing inserts an empty key if the path is missing and leaves the values of an existing
    // one alone, so creating doubles as opening.
    keys[path];
    *out = intern(path);
    return 0;
  }
  std::int32_t open_key(Key parent, const std::wstring& name, Key* out) override {
    std::wstring path = paths_[parent] + L"\\" + name;
    // The lookup uses count because indexing would create the very key whose absence is being
    // reported.
    if (!keys.count(path)) return vx::reg::kErrorFileNotFound;
    *out = intern(path);
    return 0;
  }
  // Handles stay valid as long as the registry object, so there is nothing to release.
  void close_key(Key) override {}
  std::int32_t set_string(Key key, const std::wstring& name, const std::wstring& data) override {
    keys[paths_[key]][name] = data;
    return 0;
  }
  std::int32_t delete_value(Key key, const std::wstring& name) override {
    return keys[paths_[key]].erase(name) ? 0 : vx::reg::kErrorFileNotFound;
  }
  std::int32_t delete_tree(Key parent, const std::wstring& name) override {
    std::wstring path = paths_[parent] + L"\\" + name;
    if (!keys.count(path)) return vx::reg::kErrorFileNotFound;
    // The trailing backslash in the prefix limits the match to real descendants: deleting Vm.VX.1
    // takes Vm.VX.1\CLSID with it but would spare a sibling named Vm.VX.10.
    for (auto it = keys.begin(); it != keys.end();)
      it = (it->first == path || it->first.rfind(path + L"\\", 0) == 0) ? keys.erase(it) : ++it;
    return 0;
  }

  bool has(const std::wstring& path) const { return keys.count(path) != 0; }
  // The two placeholder texts let a failed expectation tell a missing key from a key that lacks
  // the value. Using find keeps the check from adding entries.
  std::wstring get(const std::wstring& path, const std::wstring& name = L"") const {
    auto k = keys.find(path);
    if (k == keys.end()) return L"(no key)";
    auto v = k->second.find(name);
    return v == k->second.end() ? L"(no value)" : v->second;
  }

  std::map<std::wstring, std::map<std::wstring, std::wstring>> keys;
  std::wstring fail_create;

 private:
  // The same path gives the same handle each time. Entries are not removed, so size plus one is a
  // free number: the first path becomes 1, the next new one 2, and 0 is not handed out.
  Key intern(const std::wstring& path) {
    for (auto& [k, p] : paths_)
      if (p == path) return k;
    Key k = paths_.size() + 1;
    paths_[k] = path;
    return k;
  }
  std::map<Key, std::wstring> paths_;
};

const wchar_t kAppIdScript[] =
    L"HKCR\r\n{\r\n\tNoRemove AppID\r\n\t{\r\n\t\t'%APPID%' = s 'Vm4825X7_RS232'\r\n"
    L"\t\t'Vm4825X7_RS232.DLL'\r\n\t\t{\r\n\t\t\tval AppID = s '%APPID%'\r\n\t\t}\r\n\t}\r\n}\r\n";

// Covers the three cases of marking: Vm.VX.1 has none, CLSID is NoRemove, {C1} is ForceRemove. The
// order of the entries matters to FirstFailureStops.
const wchar_t kClassScript[] =
    L"HKCR\r\n{\r\n"
    L"\tVm.VX.1 = s 'VX Class'\r\n\t{\r\n\t\tCLSID = s '{C1}'\r\n\t}\r\n"
    L"\tNoRemove CLSID\r\n\t{\r\n"
    L"\t\tForceRemove {C1} = s 'VX Class'\r\n\t\t{\r\n"
    L"\t\t\tForceRemove Programmable\r\n"
    L"\t\t\tInprocServer32 = s '%MODULE%'\r\n\t\t\t{\r\n\t\t\t\tval ThreadingModel = s 'Free'\r\n"
    L"\t\t\t}\r\n\t\t\tval AppID = s '%APPID%'\r\n\t\t\t'TypeLib' = s "
    L"'{L1}'\r\n\t\t}\r\n\t}\r\n}\r\n";

// The path lands inside a quoted string of the script, so its apostrophe has to be doubled. The
// name Module differs in case from %MODULE% in the script, which makes the lookup ignore case.
const std::vector<vx::reg::Replacement> kReplacements = {{L"APPID", L"{A1}"},
                                                         {L"Module", L"C:\\it''s here\\x.dll"}};

Status run(FakeRegistry& r, const wchar_t* script, bool do_register) {
  return vx::reg::run_script(r, script, kReplacements, do_register);
}

TEST(Registrar, RegistersBothScripts) {
  FakeRegistry r;
  ASSERT_EQ(run(r, kAppIdScript, true), 0);
  ASSERT_EQ(run(r, kClassScript, true), 0);
  EXPECT_EQ(r.get(L"HKCR\\AppID\\{A1}"), L"Vm4825X7_RS232");
  EXPECT_EQ(r.get(L"HKCR\\AppID\\Vm4825X7_RS232.DLL", L"AppID"), L"{A1}");
  // The key exists, but the script gives it no default data, only the named value.
  EXPECT_EQ(r.get(L"HKCR\\AppID\\Vm4825X7_RS232.DLL"), L"(no value)");
  EXPECT_EQ(r.get(L"HKCR\\Vm.VX.1"), L"VX Class");
  EXPECT_EQ(r.get(L"HKCR\\Vm.VX.1\\CLSID"), L"{C1}");
  EXPECT_EQ(r.get(L"HKCR\\CLSID\\{C1}"), L"VX Class");
  EXPECT_EQ(r.get(L"HKCR\\CLSID\\{C1}", L"AppID"), L"{A1}");
  EXPECT_TRUE(r.has(L"HKCR\\CLSID\\{C1}\\Programmable"));
  EXPECT_EQ(r.get(L"HKCR\\CLSID\\{C1}\\Programmable"), L"(no value)");
  // The doubled quote of the replacement is read back as one.
  EXPECT_EQ(r.get(L"HKCR\\CLSID\\{C1}\\InprocServer32"), L"C:\\it's here\\x.dll");
  EXPECT_EQ(r.get(L"HKCR\\CLSID\\{C1}\\InprocServer32", L"ThreadingModel"), L"Free");
  EXPECT_EQ(r.get(L"HKCR\\CLSID\\{C1}\\TypeLib"), L"{L1}");
}

TEST(Registrar, ForceRemoveRebuildsTheClassKey) {
  FakeRegistry r;
  ASSERT_EQ(run(r, kClassScript, true), 0);
  // Plants a foreign subkey and a stale value under the ForceRemove key, and a subkey under an
  // unmarked key, so that the second registration shows which of them survive.
  r.keys[L"HKCR\\CLSID\\{C1}\\Extra"][L""] = L"x";
  r.keys[L"HKCR\\CLSID\\{C1}"][L"Stale"] = L"x";
  r.keys[L"HKCR\\Vm.VX.1\\Kept"];
  ASSERT_EQ(run(r, kClassScript, true), 0);
  EXPECT_FALSE(r.has(L"HKCR\\CLSID\\{C1}\\Extra"));
  EXPECT_EQ(r.get(L"HKCR\\CLSID\\{C1}", L"Stale"), L"(no value)");
  EXPECT_TRUE(r.has(L"HKCR\\Vm.VX.1\\Kept"));  // no marker: only created if missing
}

TEST(Registrar, UnregisterKeepsNoRemoveKeys) {
  FakeRegistry r;
  // Neighbours that the scripts do not mention; they would vanish if unregistration deleted the
  // NoRemove containers above them.
  r.keys[L"HKCR\\CLSID\\{Other}"];
  r.keys[L"HKCR\\AppID\\{Other}"];
  ASSERT_EQ(run(r, kAppIdScript, true), 0);
  ASSERT_EQ(run(r, kClassScript, true), 0);
  // The NoRemove key stays, yet its children are still processed, so {C1} below it goes.
  ASSERT_EQ(run(r, kClassScript, false), 0);
  ASSERT_EQ(run(r, kAppIdScript, false), 0);
  EXPECT_FALSE(r.has(L"HKCR\\Vm.VX.1"));
  EXPECT_FALSE(r.has(L"HKCR\\Vm.VX.1\\CLSID"));
  EXPECT_FALSE(r.has(L"HKCR\\CLSID\\{C1}"));
  EXPECT_FALSE(r.has(L"HKCR\\CLSID\\{C1}\\InprocServer32"));
  EXPECT_FALSE(r.has(L"HKCR\\AppID\\{A1}"));
  EXPECT_FALSE(r.has(L"HKCR\\AppID\\Vm4825X7_RS232.DLL"));
  EXPECT_TRUE(r.has(L"HKCR\\CLSID\\{Other}"));
  EXPECT_TRUE(r.has(L"HKCR\\AppID\\{Other}"));
  // What is already gone is no failure.
  EXPECT_EQ(run(r, kClassScript, false), 0);
}

TEST(Registrar, FirstFailureStops) {
  FakeRegistry r;
  r.fail_create = L"InprocServer32";
  EXPECT_EQ(run(r, kClassScript, true), vx::reg::from_win32(5));
  // Programmable precedes InprocServer32 in the script and TypeLib follows it. What was written
  // before the failure stays, and nothing after it is attempted.
  EXPECT_TRUE(r.has(L"HKCR\\CLSID\\{C1}\\Programmable"));
  EXPECT_FALSE(r.has(L"HKCR\\CLSID\\{C1}\\TypeLib"));
}

TEST(Registrar, Replacements) {
  // In the second case the two adjacent percent signs close one name and open the next, whereas in
  // 100%% they stand for one literal sign. Expansion leaves doubled quotes as they are; undoubling
  // them comes later, when the string is read.
  static const struct {
    const wchar_t* text;
    const wchar_t* expanded;  // null: a syntax error
  } kCases[] = {
      {L"a %APPID% b", L"a {A1} b"},
      {L"%appid%%Module%", L"{A1}C:\\it''s here\\x.dll"},
      {L"%MODULE%", L"C:\\it''s here\\x.dll"},
      {L"100%%", L"100%"},
      {L"%UNKNOWN%", nullptr},
      {L"lone % sign", nullptr},
  };
  for (const auto& c : kCases) {
    std::wstring out;
    Status st = vx::reg::expand(c.text, kReplacements, &out);
    if (c.expanded) {
      // Copying character by character narrows the text for the message, which is enough because
      // the cases are plain ASCII.
      EXPECT_EQ(st, 0) << std::string(c.text, c.text + wcslen(c.text));
      EXPECT_EQ(out, c.expanded);
    } else {
      EXPECT_EQ(st, vx::reg::kSyntaxError);
    }
  }
}

TEST(Registrar, SyntaxErrors) {
  // Each text breaks one rule. In the last two, val has no value name and NoRemove has no key name
  // after it.
  static const wchar_t* const kBad[] = {
      L"HKCR { A = s 'unterminated }",
      L"HKCR { A = d '1' }",  // only string values
      L"HKCR { A = s unquoted }",
      L"HKCR { A { B }",  // unbalanced
      L"NOSUCHROOT { A }",
      L"HKCR A",
      L"HKCR { val = s 'x' }",
      L"HKCR { NoRemove }",
  };
  for (const wchar_t* text : kBad) {
    std::vector<vx::reg::RootBlock> script;
    EXPECT_EQ(vx::reg::parse(text, &script), vx::reg::kSyntaxError)
        << std::string(text, text + wcslen(text));
  }
  std::vector<vx::reg::RootBlock> script;
  // The counterpart to the bad texts: the root's long name is accepted, and keywords, markers and
  // the type letter match in any case.
  EXPECT_EQ(vx::reg::parse(L"hkey_classes_root { noremove A { VAL x = S 'y' } }", &script), 0);
  // The sizes are asserted, not merely expected, because the indexing that follows would be out of
  // bounds on an empty list.
  ASSERT_EQ(script.size(), 1u);
  ASSERT_EQ(script[0].children.size(), 1u);
  EXPECT_EQ(script[0].children[0].mark, vx::reg::Mark::kNoRemove);
  ASSERT_EQ(script[0].children[0].children.size(), 1u);
  // Values share the children list with subkeys, and this flag tells them apart.
  EXPECT_TRUE(script[0].children[0].children[0].is_value);
}

}  // namespace
