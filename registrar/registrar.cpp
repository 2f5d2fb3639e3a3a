#include "registrar/registrar.h"

namespace vx::reg {

namespace {

bool same_ascii_nocase(const std::wstring& a, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x -= 32;
    if (y >= L'a' && y <= L'z') y -= 32;
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

bool is_space(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

struct Token {
  std::wstring text;
  bool quoted = false;
  bool is(const wchar_t* word) const { return !quoted && same_ascii_nocase(text, word); }
};

class Lexer {
 public:
  explicit Lexer(const std::wstring& s) : m_s(s) {}

  // False at the end of the text; a broken quote sets error.
  bool next(Token* t) {
    while (m_pos < m_s.size() && is_space(m_s[m_pos])) ++m_pos;
    if (m_pos >= m_s.size()) return false;
    t->text.clear();
    t->quoted = m_s[m_pos] == L'\'';
    if (t->quoted) {
      for (++m_pos;; ++m_pos) {
        if (m_pos >= m_s.size()) {
          error = true;
          return false;
        }
        if (m_s[m_pos] == L'\'') {
          if (m_pos + 1 < m_s.size() && m_s[m_pos + 1] == L'\'') {
            t->text += L'\'';
            ++m_pos;
            continue;
          }
          ++m_pos;
          return true;
        }
        t->text += m_s[m_pos];
      }
    }
    while (m_pos < m_s.size() && !is_space(m_s[m_pos])) t->text += m_s[m_pos++];
    return true;
  }

  bool peek(Token* t) {
    std::size_t saved = m_pos;
    bool got = next(t);
    m_pos = saved;
    return got;
  }

  bool error = false;

 private:
  const std::wstring& m_s;
  std::size_t m_pos = 0;
};

bool parse_root(const Token& t, Root* r) {
  static const struct {
    const wchar_t* name;
    Root root;
  } kRoots[] = {
      {L"HKCR", Root::kClassesRoot},  {L"HKEY_CLASSES_ROOT", Root::kClassesRoot},
      {L"HKCU", Root::kCurrentUser},  {L"HKEY_CURRENT_USER", Root::kCurrentUser},
      {L"HKLM", Root::kLocalMachine}, {L"HKEY_LOCAL_MACHINE", Root::kLocalMachine},
      {L"HKU", Root::kUsers},         {L"HKEY_USERS", Root::kUsers},
  };
  for (const auto& k : kRoots)
    if (t.is(k.name)) {
      *r = k.root;
      return true;
    }
  return false;
}

// "= s 'text'" after a key or value name.
bool parse_string_value(Lexer& lx, std::wstring* data) {
  Token eq, type, text;
  if (!lx.next(&eq) || !eq.is(L"=")) return false;
  if (!lx.next(&type) || !type.is(L"s")) return false;
  if (!lx.next(&text) || !text.quoted) return false;
  *data = text.text;
  return true;
}

// Items up to and including the closing brace.
bool parse_items(Lexer& lx, std::vector<Node>* out) {
  for (;;) {
    Token t;
    if (!lx.next(&t)) return false;
    if (t.is(L"}")) return true;
    Node n;
    if (t.is(L"val")) {
      n.is_value = true;
      if (!lx.next(&t) || t.is(L"{") || t.is(L"}")) return false;
      n.name = t.text;
      if (!parse_string_value(lx, &n.data)) return false;
      n.has_data = true;
      out->push_back(std::move(n));
      continue;
    }
    if (t.is(L"NoRemove") || t.is(L"ForceRemove")) {
      n.mark = t.is(L"NoRemove") ? Mark::kNoRemove : Mark::kForceRemove;
      if (!lx.next(&t)) return false;
    }
    if (t.is(L"{") || t.is(L"}") || t.is(L"=") || t.text.empty()) return false;
    n.name = t.text;
    Token ahead;
    if (lx.peek(&ahead) && ahead.is(L"=")) {
      if (!parse_string_value(lx, &n.data)) return false;
      n.has_data = true;
    }
    if (lx.peek(&ahead) && ahead.is(L"{")) {
      lx.next(&ahead);
      if (!parse_items(lx, &n.children)) return false;
    }
    out->push_back(std::move(n));
  }
}

Status apply_items(Registry& reg, Registry::Key parent, const std::vector<Node>& items,
                   bool do_register) {
  for (const Node& n : items) {
    std::int32_t err = 0;
    if (n.is_value) {
      if (do_register) {
        err = reg.set_string(parent, n.name, n.data);
      } else {
        err = reg.delete_value(parent, n.name);
        if (err == kErrorFileNotFound) err = 0;
      }
      if (err) return from_win32(err);
      continue;
    }
    if (do_register) {
      if (n.mark == Mark::kForceRemove) {
        err = reg.delete_tree(parent, n.name);
        if (err && err != kErrorFileNotFound) return from_win32(err);
      }
      Registry::Key key = 0;
      if ((err = reg.create_key(parent, n.name, &key))) return from_win32(err);
      Status st = kOk;
      if (n.has_data) st = from_win32(reg.set_string(key, std::wstring(), n.data));
      if (st == kOk) st = apply_items(reg, key, n.children, true);
      reg.close_key(key);
      if (st != kOk) return st;
    } else if (n.mark == Mark::kNoRemove) {
      Registry::Key key = 0;
      err = reg.open_key(parent, n.name, &key);
      if (err == kErrorFileNotFound) continue;
      if (err) return from_win32(err);
      Status st = apply_items(reg, key, n.children, false);
      reg.close_key(key);
      if (st != kOk) return st;
    } else {
      err = reg.delete_tree(parent, n.name);
      if (err && err != kErrorFileNotFound) return from_win32(err);
    }
  }
  return kOk;
}

}  // namespace

Status expand(const std::wstring& text, const std::vector<Replacement>& replacements,
              std::wstring* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'%') {
      *out += text[i];
      continue;
    }
    std::size_t end = text.find(L'%', i + 1);
    if (end == std::wstring::npos) return kSyntaxError;
    std::wstring name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      *out += L'%';
    } else {
      const Replacement* found = nullptr;
      for (const auto& r : replacements)
        if (same_ascii_nocase(name, r.name.c_str())) found = &r;
      if (!found) return kSyntaxError;
      *out += found->value;
    }
    i = end;
  }
  return kOk;
}

Status parse(const std::wstring& text, std::vector<RootBlock>* out) {
  out->clear();
  Lexer lx(text);
  Token t;
  while (lx.next(&t)) {
    RootBlock block;
    if (!parse_root(t, &block.root)) return kSyntaxError;
    if (!lx.next(&t) || !t.is(L"{")) return kSyntaxError;
    if (!parse_items(lx, &block.children)) return kSyntaxError;
    out->push_back(std::move(block));
  }
  return lx.error ? kSyntaxError : kOk;
}

Status apply(Registry& registry, const std::vector<RootBlock>& script, bool do_register) {
  for (const RootBlock& block : script) {
    Status st = apply_items(registry, registry.root(block.root), block.children, do_register);
    if (st != kOk) return st;
  }
  return kOk;
}

Status run_script(Registry& registry, const std::wstring& text,
                  const std::vector<Replacement>& replacements, bool do_register) {
  std::wstring expanded;
  Status st = expand(text, replacements, &expanded);
  if (st != kOk) return st;
  std::vector<RootBlock> script;
  if ((st = parse(expanded, &script)) != kOk) return st;
  return apply(registry, script, do_register);
}

}  // namespace vx::reg
