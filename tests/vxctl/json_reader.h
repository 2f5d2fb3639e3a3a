// Just enough JSON to check vxctl's output: a strict reader of objects, arrays, strings,
// numbers, true, false and null. A parse error throws, which fails the test with its place.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testjson {

// Turns JSON text into a tree of values that tests can index and compare. A single forward pass
// moves one shared position through the text: the value parser recurses for each nested element,
// and the helpers either advance that position or throw with it. Each node carries a kind, and
// only the member matching that kind is filled; the rest keep their defaults. Lookups by key or
// index and integer reads check the kind first and throw on a mismatch.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;
  // The map sorts its keys, so the written order survives only here.
  std::vector<std::string> keys;  // object keys in the order written

  // An absent key throws, while a key written as null returns a value of kind kNull, so the two
  // can be told apart.
  const Value& operator[](const std::string& key) const {
    const auto it = object.find(key);
    if (kind != Kind::kObject || it == object.end()) throw std::runtime_error("no key " + key);
    return it->second;
  }
  const Value& operator[](std::size_t i) const {
    if (kind != Kind::kArray || i >= array.size()) throw std::runtime_error("no element");
    return array[i];
  }
  // A fraction is cut toward zero: 2.9 gives 2.
  long long integer() const {
    if (kind != Kind::kNumber) throw std::runtime_error("not a number");
    return static_cast<long long>(number);
  }
};

class Reader {
 public:
  explicit Reader(const std::string& text) : m_s(text) {}

  Value document() {
    Value v = value();
    space();
    // Trailing whitespace, such as a final newline, is allowed; a second value is not.
    if (m_at != m_s.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " at " + std::to_string(m_at) + " in " + m_s);
  }
  void space() {
    while (m_at < m_s.size() &&
           (m_s[m_at] == ' ' || m_s[m_at] == '\n' || m_s[m_at] == '\t' || m_s[m_at] == '\r')) {
      ++m_at;
    }
  }
  // Whitespace is skipped even when the answer is false, so the position may move without a match.
  bool take(char c) {
    space();
    if (m_at < m_s.size() && m_s[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail("expected punctuation");
  }
  // A mismatch leaves the position alone, so the next alternative is tried at the same place.
  bool word(const char* w) {
    const std::string s(w);
    if (m_s.compare(m_at, s.size(), s) != 0) return false;
    m_at += s.size();
    return true;
  }

  Value value() {
    space();
    if (m_at >= m_s.size()) fail("end of text");
    Value v;
    const char c = m_s[m_at];
    if (c == '{') {
      ++m_at;
      v.kind = Value::Kind::kObject;
      if (take('}')) return v;
      do {
        // string_literal skips no whitespace itself and needs the position on the opening quote.
        space();
        const std::string k = string_literal();
        expect(':');
        if (v.object.count(k) != 0) fail("duplicate key");
        v.keys.push_back(k);
        v.object[k] = value();
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++m_at;
      v.kind = Value::Kind::kArray;
      if (take(']')) return v;
      do {
        // After a comma another value must follow: in [1,] the recursive call meets the bracket
        // and fails with "not a value".
        v.array.push_back(value());
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      v.kind = Value::Kind::kString;
      v.string = string_literal();
    } else if (word("true") || word("false")) {
      v.kind = Value::Kind::kBool;
      // The word is already consumed, so its last two letters decide: "ue" is true, "se" is false.
      v.boolean = m_s[m_at - 1] == 'e' && m_s[m_at - 2] == 'u';
    } else if (word("null")) {
      v.kind = Value::Kind::kNull;
    } else {
      const char* begin = m_s.c_str() + m_at;
      char* end = nullptr;
      v.kind = Value::Kind::kNumber;
      v.number = std::strtod(begin, &end);
      if (end == begin) fail("not a value");
      m_at += static_cast<std::size_t>(end - begin);
    }
    return v;
  }

  std::string string_literal() {
    if (m_at >= m_s.size() || m_s[m_at] != '"') fail("expected a string");
    ++m_at;
    std::string out;
    while (true) {
      if (m_at >= m_s.size()) fail("unterminated string");
      const char c = m_s[m_at++];
      if (c == '"') return out;
      // Where char is signed, bytes of 0x80 and up are negative; without the cast, UTF-8 text
      // would be rejected here.
      if (static_cast<unsigned char>(c) < 0x20) fail("raw control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_at >= m_s.size()) fail("unterminated escape");
      const char e = m_s[m_at++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (m_at + 4 > m_s.size()) fail("short \\u escape");
          const unsigned long cp = std::strtoul(m_s.substr(m_at, 4).c_str(), nullptr, 16);
          m_at += 4;
          // Below 0x80 a code point is one UTF-8 byte, so the cast suffices: 0041 becomes 0x41,
          // the letter A.
          if (cp >= 0x80) fail("only ASCII \\u escapes are expected");
          out += static_cast<char>(cp);
          break;
        }
        default:
          fail("unknown escape");
      }
    }
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string& m_s;
  std::size_t m_at = 0;
};

// The returned tree owns its strings, so it stays valid after the text is gone.
inline Value parse(const std::string& text) {
  return Reader(text).document();
}

}  // namespace testjson
