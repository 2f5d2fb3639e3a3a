/*
 * Turns script text into registry changes in three steps: expand() fills in the %NAME% parts, a
 * Reader without a registry checks the whole result, and a second Reader over the same text
 * applies it. Lexer cuts the text into tokens that point into it, and Reader walks them by
 * recursive descent, one items() call for each braced list. The order matters: a syntax error is
 * found before the first registry call, while a registry failure midway leaves the earlier changes
 * in place.
 */
#include "registrar/registrar.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace vx::reg {

Text::~Text() {
  std::free(m_p);
}

bool Text::resize(std::size_t n) {
  if (n + 1 > static_cast<std::size_t>(-1) / sizeof(wchar_t)) return false;
  void* p = std::realloc(m_p, (n + 1) * sizeof(wchar_t));
  // A failed realloc leaves the old block alone, so m_p and m_n still describe it and the
  // destructor frees it.
  if (!p) return false;
  m_p = static_cast<wchar_t*>(p);
  m_n = n;
  m_p[n] = L'\0';
  return true;
}

namespace {

// Only b must be zero-terminated. Both have to end together: "HKC" against "HKCU" stops at i = 3
// with b[3] still 'U', so it is no match.
bool same_ascii_nocase(const wchar_t* a, std::size_t n, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < n && b[i]; ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x -= 32;
    if (y >= L'a' && y <= L'z') y -= 32;
    if (x != y) return false;
  }
  return i == n && !b[i];
}

bool is_space(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// A token as it stands in the text: a word, or quoted text with its quotes.
struct Token {
  const wchar_t* p = nullptr;
  std::size_t n = 0;
  bool quoted = false;
  // Quoted text never counts as a keyword or brace, so a key called val can be written 'val'.
  bool is(const wchar_t* word) const { return !quoted && same_ascii_nocase(p, n, word); }
  bool empty() const { return n == (quoted ? 2u : 0u); }
};

// Words end only at white space, so a brace must stand apart: "Key{" is one word.
class Lexer {
 public:
  Lexer(const wchar_t* s, std::size_t n) : m_s(s), m_n(n) {}

  // False at the end of the text; a broken quote sets error.
  bool next(Token* t) {
    while (m_pos < m_n && is_space(m_s[m_pos])) ++m_pos;
    if (m_pos >= m_n) return false;
    const std::size_t start = m_pos;
    t->p = m_s + start;
    t->quoted = m_s[m_pos] == L'\'';
    if (t->quoted) {
      for (++m_pos;; ++m_pos) {
        if (m_pos >= m_n) {
          error = true;
          return false;
        }
        if (m_s[m_pos] != L'\'') continue;
        // A doubled quote stays inside the token: both characters are stepped over here, and
        // decode() makes them one.
        if (m_pos + 1 < m_n && m_s[m_pos + 1] == L'\'') {
          ++m_pos;
          continue;
        }
        ++m_pos;
        break;
      }
    } else {
      while (m_pos < m_n && !is_space(m_s[m_pos])) ++m_pos;
    }
    t->n = m_pos - start;
    return true;
  }

  bool peek(Token* t) {
    const std::size_t saved = m_pos;
    const bool got = next(t);
    m_pos = saved;
    return got;
  }

  bool error = false;

 private:
  const wchar_t* m_s;
  std::size_t m_n;
  std::size_t m_pos = 0;
};

// The token's text, a doubled quote read as one, zero-terminated into out (room enough: the
// script's length).
const wchar_t* decode(const Token& t, Text* out) {
  wchar_t* o = out->data();
  if (!t.quoted) {
    std::memcpy(o, t.p, t.n * sizeof(wchar_t));
    o[t.n] = L'\0';
    return o;
  }
  std::size_t k = 0;
  // Runs between the outer quotes. For 'it''s' (n = 7) i takes 1, 2, 3, then 5, which gives it's.
  for (std::size_t i = 1; i + 1 < t.n; ++i) {
    o[k++] = t.p[i];
    if (t.p[i] == L'\'') ++i;
  }
  o[k] = L'\0';
  return o;
}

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

// kNoRemove matters only when unregistering, kForceRemove only when registering.
enum class Mark { kNone, kNoRemove, kForceRemove };

// One reading of the script. Without a registry it only reads; with one it applies what it
// reads, into two scratch texts for the name and the data of the item at hand (an item's
// children are read once the item itself is applied, so they may reuse both).
class Reader {
 public:
  Reader(const wchar_t* text, std::size_t n, Registry* reg, bool do_register, Text* name,
         Text* data)
      : m_lx(text, n), m_reg(reg), m_register(do_register), m_name(name), m_data(data) {}

  Status run() {
    Token t;
    while (m_lx.next(&t)) {
      Root root;
      if (!parse_root(t, &root)) return kSyntaxError;
      if (!m_lx.next(&t) || !t.is(L"{")) return kSyntaxError;
      const Status st = items(m_reg ? m_reg->root(root) : 0, m_reg != nullptr);
      if (st != kOk) return st;
    }
    // next() also returns false on an unclosed quote; without this test such a script would pass
    // as complete.
    return m_lx.error ? kSyntaxError : kOk;
  }

 private:
  // "= s 'text'" after a key or value name.
  bool string_value(Token* text) {
    Token eq, type;
    if (!m_lx.next(&eq) || !eq.is(L"=")) return false;
    if (!m_lx.next(&type) || !type.is(L"s")) return false;
    return m_lx.next(text) && text->quoted;
  }

  // Items up to and including the closing brace, under parent when apply is set.
  Status items(Registry::Key parent, bool apply) {
    for (;;) {
      Token t;
      if (!m_lx.next(&t)) return kSyntaxError;
      if (t.is(L"}")) return kOk;
      if (t.is(L"val")) {
        Token name, text;
        if (!m_lx.next(&name) || name.is(L"{") || name.is(L"}")) return kSyntaxError;
        if (!string_value(&text)) return kSyntaxError;
        if (apply) {
          const Status st = value(parent, decode(name, m_name), decode(text, m_data));
          if (st != kOk) return st;
        }
        continue;
      }
      Mark mark = Mark::kNone;
      if (t.is(L"NoRemove") || t.is(L"ForceRemove")) {
        mark = t.is(L"NoRemove") ? Mark::kNoRemove : Mark::kForceRemove;
        if (!m_lx.next(&t)) return kSyntaxError;
      }
      // An empty quoted name is refused for a key, whereas after val it is accepted and means the
      // default value.
      if (t.is(L"{") || t.is(L"}") || t.is(L"=") || t.empty()) return kSyntaxError;
      const Token name = t;
      Token text, ahead;
      // Only peeked at: without a "=" the token belongs to what follows this item's name.
      const bool has_data = m_lx.peek(&ahead) && ahead.is(L"=");
      if (has_data && !string_value(&text)) return kSyntaxError;
      const bool has_children = m_lx.peek(&ahead) && ahead.is(L"{");
      if (has_children) m_lx.next(&ahead);
      Status st = kOk;
      Registry::Key key = 0;
      bool child_apply = false;
      if (apply) {
        st = key_item(parent, mark, decode(name, m_name), has_data ? decode(text, m_data) : nullptr,
                      &key);
        // Without an open key the children are still read, to bring the lexer past their closing
        // brace, but not applied.
        child_apply = key != 0;
      }
      if (st == kOk && has_children) st = items(key, child_apply);
      // Reached on failure too: key_item() may have opened the key before set_string failed, and a
      // child may have failed.
      if (key) m_reg->close_key(key);
      if (st != kOk) return st;
    }
  }

  Status value(Registry::Key parent, const wchar_t* name, const wchar_t* data) {
    std::int32_t err =
        m_register ? m_reg->set_string(parent, name, data) : m_reg->delete_value(parent, name);
    if (!m_register && err == kErrorFileNotFound) err = 0;
    return from_win32(err);
  }

  // Applies a key; *key is the open key whose children are to be applied, or 0 when they are
  // only read.
  Status key_item(Registry::Key parent, Mark mark, const wchar_t* name, const wchar_t* data,
                  Registry::Key* key) {
    std::int32_t err = 0;
    if (m_register) {
      // Deleting first keeps old values and subkeys from surviving; a key that was not there is
      // fine.
      if (mark == Mark::kForceRemove) {
        err = m_reg->delete_tree(parent, name);
        if (err && err != kErrorFileNotFound) return from_win32(err);
      }
      if ((err = m_reg->create_key(parent, name, key))) return from_win32(err);
      if (data && (err = m_reg->set_string(*key, L"", data))) return from_win32(err);
      return kOk;
    }
    // Unregistering leaves the default value of a NoRemove key as it is: data is not used from
    // here on.
    if (mark == Mark::kNoRemove) {
      err = m_reg->open_key(parent, name, key);
      if (err == kErrorFileNotFound) {
        *key = 0;
        return kOk;
      }
      return from_win32(err);
    }
    err = m_reg->delete_tree(parent, name);
    return err && err != kErrorFileNotFound ? from_win32(err) : kOk;
  }

  Lexer m_lx;
  Registry* m_reg;
  bool m_register;
  Text* m_name;
  Text* m_data;
};

}  // namespace

Status expand(const wchar_t* text, std::size_t n, const Replacement* replacements,
              std::size_t count, Text* out) {
  // Twice over the text: to measure, then to write.
  std::size_t size = 0;
  // The first pass has no buffer, so put() only counts, and errors return before out is touched.
  // With X = "12", "a%X%b" measures 4. Inserted values are not scanned again, so a percent sign in
  // one stays.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !out->resize(size)) return kOutOfMemory;
    wchar_t* o = pass == 1 ? out->data() : nullptr;
    std::size_t k = 0;
    auto put = [&](const wchar_t* s, std::size_t len) {
      if (o) std::memcpy(o + k, s, len * sizeof(wchar_t));
      k += len;
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (text[i] != L'%') {
        put(text + i, 1);
        continue;
      }
      std::size_t end = i + 1;
      while (end < n && text[end] != L'%') ++end;
      if (end >= n) return kSyntaxError;
      if (end == i + 1) {
        put(L"%", 1);
      } else {
        const Replacement* found = nullptr;
        // The search does not stop at a match, so the last of several equal names wins.
        for (std::size_t r = 0; r < count; ++r)
          if (same_ascii_nocase(text + i + 1, end - i - 1, replacements[r].name))
            found = &replacements[r];
        if (!found) return kSyntaxError;
        put(found->value, std::wcslen(found->value));
      }
      // Leaves i on the closing percent sign; the loop's own step moves past it.
      i = end;
    }
    size = k;
  }
  return kOk;
}

// The null texts are never touched, since decode() is called only when applying.
Status check(const wchar_t* text, std::size_t n) {
  return Reader(text, n, nullptr, false, nullptr, nullptr).run();
}

Status run_script(Registry& registry, const wchar_t* text, std::size_t n,
                  const Replacement* replacements, std::size_t count, bool do_register) {
  Text expanded;
  Status st = expand(text, n, replacements, count, &expanded);
  if (st != kOk) return st;
  if ((st = check(expanded.c_str(), expanded.size())) != kOk) return st;
  Text name, data;
  // No token is longer than the script, so decode() needs no bounds check. Allocating here means
  // running out of memory for these leaves the registry unchanged.
  if (!name.resize(expanded.size()) || !data.resize(expanded.size())) return kOutOfMemory;
  return Reader(expanded.c_str(), expanded.size(), &registry, do_register, &name, &data).run();
}

}  // namespace vx::reg
