// The registrar's parser and applier against an in-memory registry: the server's two scripts
// in both modes, the markers, the replacements and the syntax errors.
#include "registrar/registrar.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

using vx::reg::Root;
using vx::reg::Status;

// Keys by full path ("HKCR\\A\\B"), each with its values ("" is the default value).
class FakeRegistry final : public vx::reg::Registry {
 public:
  // Every root but the classes root becomes the one key OTHER, so a script applied under a wrong
  // root shows up as a missing HKCR path. The root goes into paths_ but never into keys.
  Key root(Root r) override { return intern(r == Root::kClassesRoot ? L"HKCR" : L"OTHER"); }
  std::int32_t create_key(Key parent, const wchar_t* name, Key* out) override {
    // The match is on the name passed to this one call, not on the full path, so any key of that
    // name fails wherever it lies. The empty default matches no named key.
    if (fail_create == name) return 5;  // access denied
    std::wstring path = paths_[parent] + L"\\" + name;
    // The subscript inserts an empty value map for a new key and leaves the values of an existing
    // one untouched, so creating is also opening.
    keys[path];
    *out = intern(path);
    return 0;
  }
  std::int32_t open_key(Key parent, const wchar_t* name, Key* out) override {
    std::wstring path = paths_[parent] + L"\\" + name;
    if (!keys.count(path)) return vx::reg::kErrorFileNotFound;
    *out = intern(path);
    return 0;
  }
  void close_key(Key) override {}
  std::int32_t set_string(Key key, const wchar_t* name, const wchar_t* data) override {
    keys[paths_[key]][name] = data;
    return 0;
  }
  // The erase count, 1 or 0, decides the result: deleting a value that isn't there reports file
  // not found, as a missing key does in the two methods around this one.
  std::int32_t delete_value(Key key, const wchar_t* name) override {
    return keys[paths_[key]].erase(name) ? 0 : vx::reg::kErrorFileNotFound;
  }
  std::int32_t delete_tree(Key parent, const wchar_t* name) override {
    std::wstring path = paths_[parent] + L"\\" + name;
    if (!keys.count(path)) return vx::reg::kErrorFileNotFound;
    // Keys lie flat in the map, so subkeys must be found by prefix. The prefix ends in a backslash
    // so that siblings survive: deleting "HKCR\Vm4825X7_RS232.VX" must not take
    // "HKCR\Vm4825X7_RS232.VX.1" with it.
    for (auto it = keys.begin(); it != keys.end();)
      it = (it->first == path || it->first.rfind(path + L"\\", 0) == 0) ? keys.erase(it) : ++it;
    return 0;
  }

  bool has(const std::wstring& path) const { return keys.count(path) != 0; }
  // A missing key and a missing value give different marker texts, so a failed comparison tells
  // which of the two was absent.
  std::wstring get(const std::wstring& path, const std::wstring& name = L"") const {
    auto k = keys.find(path);
    if (k == keys.end()) return L"(no key)";
    auto v = k->second.find(name);
    return v == k->second.end() ? L"(no value)" : v->second;
  }

  // Public so that tests can plant keys and values between runs. Parents aren't implied: a planted
  // "HKCR\A\B" doesn't make has("HKCR\A") true.
  std::map<std::wstring, std::map<std::wstring, std::wstring>> keys;
  std::wstring fail_create;

 private:
  // Gives the same handle for the same path each time. Entries are never erased, so size() + 1 is
  // always unused, and numbering starts at 1. A handle outlives the deletion of its key and is
  // found again when the key is re-created.
  Key intern(const std::wstring& path) {
    for (auto& [k, p] : paths_)
      if (p == path) return k;
    Key k = paths_.size() + 1;
    paths_[k] = path;
    return k;
  }
  std::map<Key, std::wstring> paths_;
};

constexpr wchar_t kClsid[] = L"{B693E501-C02D-44D3-8B73-A593DB304B10}";
constexpr wchar_t kLibId[] = L"{DF8AB886-1B2F-4394-B5DC-37D496C1525B}";

// A script as the server carries it: the file's bytes widened one to one (the scripts are ASCII),
// with LF line ends or with CR LF as in the DLL's resource.
std::wstring load_script(const char* name, bool crlf = false) {
  // Binary mode hands over the bytes as stored, with no line end translation by the platform, so
  // the loop below alone decides what line ends the script has.
  std::ifstream in(std::string(VX_RGS_DIR) + "/" + name, std::ios::binary);
  // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a function
  // that returns one. A missing file then yields an empty script.
  EXPECT_TRUE(in) << name;
  std::wstring text;
  for (char c; in.get(c);) {
    // Dropping stored CRs first makes the result independent of how the file was saved: "a\r\nb"
    // gives "a\nb", or "a\r\nb" again when crlf is set, never a doubled CR.
    if (c == '\r') continue;
    if (c == '\n' && crlf) text += L'\r';
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended where
    // char is signed.
    text += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return text;
}

std::wstring clsid_key(const std::wstring& below = L"") {
  return std::wstring(L"HKCR\\CLSID\\") + kClsid + (below.empty() ? L"" : L"\\" + below);
}

// The doubled quote is the script's escape inside a quoted string. Expansion copies it as it is,
// and the parser then reads it as one quote.
const vx::reg::Replacement kReplacements[] = {{L"APPID", L"{A1}"},
                                              {L"Module", L"C:\\it''s here\\x.dll"}};

// The literal 2 is the length of kReplacements. A new entry needs it raised here and in the call
// to expand in the Replacements test.
Status run(FakeRegistry& r, const std::wstring& script, bool do_register) {
  return vx::reg::run_script(r, script.c_str(), script.size(), kReplacements, 2, do_register);
}

TEST(Registrar, RegistersBothScripts) {
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CR LF" : "LF");
    // A new registry for each line end mode, so that the second pass can't succeed on keys left by
    // the first.
    FakeRegistry r;
    ASSERT_EQ(run(r, load_script("appid.rgs", crlf), true), 0);
    ASSERT_EQ(run(r, load_script("vx.rgs", crlf), true), 0);
    EXPECT_EQ(r.get(L"HKCR\\AppID\\{A1}"), L"Vm4825X7_RS232");
    EXPECT_EQ(r.get(L"HKCR\\AppID\\Vm4825X7_RS232.DLL", L"AppID"), L"{A1}");
    // The key holds a named value only; creating it must not set a default value as well.
    EXPECT_EQ(r.get(L"HKCR\\AppID\\Vm4825X7_RS232.DLL"), L"(no value)");
    EXPECT_EQ(r.get(L"HKCR\\Vm4825X7_RS232.VX.1"), L"VX Class");
    EXPECT_EQ(r.get(L"HKCR\\Vm4825X7_RS232.VX.1\\CLSID"), kClsid);
    EXPECT_EQ(r.get(L"HKCR\\Vm4825X7_RS232.VX"), L"VX Class");
    EXPECT_EQ(r.get(L"HKCR\\Vm4825X7_RS232.VX\\CLSID"), kClsid);
    EXPECT_EQ(r.get(L"HKCR\\Vm4825X7_RS232.VX\\CurVer"), L"Vm4825X7_RS232.VX.1");
    EXPECT_EQ(r.get(clsid_key()), L"VX Class");
    EXPECT_EQ(r.get(clsid_key(), L"AppID"), L"{A1}");
    EXPECT_EQ(r.get(clsid_key(L"ProgID")), L"Vm4825X7_RS232.VX.1");
    EXPECT_EQ(r.get(clsid_key(L"VersionIndependentProgID")), L"Vm4825X7_RS232.VX");
    // get alone can't be read as proof that the key was made properly, so presence is checked
    // first and then the lack of a default value.
    EXPECT_TRUE(r.has(clsid_key(L"Programmable")));
    EXPECT_EQ(r.get(clsid_key(L"Programmable")), L"(no value)");
    // The doubled quote of the replacement is read back as one.
    EXPECT_EQ(r.get(clsid_key(L"InprocServer32")), L"C:\\it's here\\x.dll");
    EXPECT_EQ(r.get(clsid_key(L"InprocServer32"), L"ThreadingModel"), L"Free");
    EXPECT_EQ(r.get(clsid_key(L"TypeLib")), kLibId);
  }
}

TEST(Registrar, ForceRemoveRebuildsTheClassKey) {
  FakeRegistry r;
  ASSERT_EQ(run(r, load_script("vx.rgs"), true), 0);
  // A subkey and a value that the script doesn't name are planted inside the class key. Both must
  // vanish in the second run, which shows that the key is deleted and rebuilt, not just written
  // over.
  r.keys[clsid_key(L"Extra")][L""] = L"x";
  r.keys[clsid_key()][L"Stale"] = L"x";
  // The bare subscript is enough to create a key without values.
  r.keys[L"HKCR\\Vm4825X7_RS232.VX.1\\Kept"];
  ASSERT_EQ(run(r, load_script("vx.rgs"), true), 0);
  EXPECT_FALSE(r.has(clsid_key(L"Extra")));
  EXPECT_EQ(r.get(clsid_key(), L"Stale"), L"(no value)");
  EXPECT_TRUE(r.has(L"HKCR\\Vm4825X7_RS232.VX.1\\Kept"));  // no marker: only created if missing
}

TEST(Registrar, UnregisterKeepsNoRemoveKeys) {
  FakeRegistry r;
  // Foreign entries under the two shared parents. They are lost if unregistering deletes CLSID or
  // AppID as a whole instead of only the keys the scripts own.
  r.keys[L"HKCR\\CLSID\\{Other}"];
  r.keys[L"HKCR\\AppID\\{Other}"];
  ASSERT_EQ(run(r, load_script("appid.rgs"), true), 0);
  ASSERT_EQ(run(r, load_script("vx.rgs"), true), 0);
  ASSERT_EQ(run(r, load_script("vx.rgs"), false), 0);
  ASSERT_EQ(run(r, load_script("appid.rgs"), false), 0);
  EXPECT_FALSE(r.has(L"HKCR\\Vm4825X7_RS232.VX.1"));
  // Subkeys are checked on their own because the flat map would keep them if only the parent's
  // entry were erased.
  EXPECT_FALSE(r.has(L"HKCR\\Vm4825X7_RS232.VX.1\\CLSID"));
  EXPECT_FALSE(r.has(L"HKCR\\Vm4825X7_RS232.VX"));
  EXPECT_FALSE(r.has(clsid_key()));
  EXPECT_FALSE(r.has(clsid_key(L"InprocServer32")));
  EXPECT_FALSE(r.has(L"HKCR\\AppID\\{A1}"));
  EXPECT_FALSE(r.has(L"HKCR\\AppID\\Vm4825X7_RS232.DLL"));
  EXPECT_TRUE(r.has(L"HKCR\\CLSID\\{Other}"));
  EXPECT_TRUE(r.has(L"HKCR\\AppID\\{Other}"));
  // What is already gone is no failure.
  EXPECT_EQ(run(r, load_script("vx.rgs"), false), 0);
}

TEST(Registrar, FirstFailureStops) {
  FakeRegistry r;
  r.fail_create = L"InprocServer32";
  // The registry's error 5 must come back converted by from_win32. What was written before the
  // failure stays: Programmable is there, while TypeLib, which comes later, was never reached.
  EXPECT_EQ(run(r, load_script("vx.rgs"), true), vx::reg::from_win32(5));
  EXPECT_TRUE(r.has(clsid_key(L"Programmable")));
  EXPECT_FALSE(r.has(clsid_key(L"TypeLib")));
}

// Names between percent signs match in any case, and a doubled percent sign stands for one, so
// "100%%" gives "100%". An unknown name or an unpaired sign is an error and isn't copied through.
TEST(Registrar, Replacements) {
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
    vx::reg::Text out;
    Status st = vx::reg::expand(c.text, wcslen(c.text), kReplacements, 2, &out);
    if (c.expanded) {
      EXPECT_EQ(st, 0) << std::string(c.text, c.text + wcslen(c.text));
      // Building the string from pointer and size checks the reported size too, not just the
      // characters up to a terminator.
      EXPECT_EQ(std::wstring(out.c_str(), out.size()), c.expanded);
    } else {
      EXPECT_EQ(st, vx::reg::kSyntaxError);
    }
  }
}

TEST(Registrar, SyntaxErrors) {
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
    EXPECT_EQ(vx::reg::check(text, wcslen(text)), vx::reg::kSyntaxError)
        << std::string(text, text + wcslen(text));
    // The whole script is read before anything is written.
    FakeRegistry r;
    // The valid block in front would create HKCR\Before if the applier wrote while parsing, so an
    // empty registry afterwards proves that parsing finishes first.
    EXPECT_EQ(run(r, std::wstring(L"HKCR { Before }\n") + text, true), vx::reg::kSyntaxError);
    EXPECT_TRUE(r.keys.empty());
  }
  // Words are matched without regard to case; a NoRemove key keeps all but what it names.
  const std::wstring text = L"hkey_classes_root { noremove A { VAL x = S 'y' } }";
  EXPECT_EQ(vx::reg::check(text.c_str(), text.size()), 0);
  FakeRegistry r;
  ASSERT_EQ(run(r, text, true), 0);
  EXPECT_EQ(r.get(L"HKCR\\A", L"x"), L"y");
  // A value the script doesn't name, added to see that unregistering takes x out of A and leaves
  // both A and its other value.
  r.keys[L"HKCR\\A"][L"other"] = L"z";
  ASSERT_EQ(run(r, text, false), 0);
  EXPECT_EQ(r.get(L"HKCR\\A", L"x"), L"(no value)");
  EXPECT_EQ(r.get(L"HKCR\\A", L"other"), L"z");
}

}  // namespace
