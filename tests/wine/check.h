// A small checker for the Wine test programs: each failed case names its line and what differed,
// and the program ends with a summary and a non-zero exit code when anything failed.
#pragma once

#include <cstdio>
#include <string>

namespace vxtest {

struct Counts {
  int passed = 0;
  int failed = 0;
};

inline Counts& counts() {
  static Counts c;
  return c;
}

inline std::string narrow(const wchar_t* w) {
  std::string s;
  if (!w) return "(null)";
  for (; *w; ++w) s += (*w < 128) ? static_cast<char>(*w) : '?';
  return s;
}

inline bool report(bool ok, int line, const std::string& what) {
  if (ok) {
    ++counts().passed;
  } else {
    ++counts().failed;
    std::printf("FAIL line %d: %s\n", line, what.c_str());
    std::fflush(stdout);
  }
  return ok;
}

inline std::string str(long long v) {
  return std::to_string(v);
}
inline std::string str(const wchar_t* w) {
  return "\"" + narrow(w) + "\"";
}
inline std::string str(const std::wstring& w) {
  return str(w.c_str());
}
inline std::string str(const char* s) {
  return std::string("\"") + (s ? s : "(null)") + "\"";
}
inline std::string str(const std::string& s) {
  return str(s.c_str());
}

inline int finish(const char* program) {
  std::printf("%s: %d passed, %d failed\n", program, counts().passed, counts().failed);
  return counts().failed ? 1 : 0;
}

}  // namespace vxtest

#define CHECK(cond) ::vxtest::report(static_cast<bool>(cond), __LINE__, #cond)
// ctx is a string naming the case, e.g. the member under test.
#define CHECK_EQ_CTX(ctx, actual, expected)                                              \
  [&](const auto& a_, const auto& e_) {                                                  \
    return ::vxtest::report(a_ == e_, __LINE__,                                          \
                            std::string(ctx) + ": " #actual " is " + ::vxtest::str(a_) + \
                                ", expected " + ::vxtest::str(e_));                      \
  }(actual, expected)
#define CHECK_EQ(actual, expected) CHECK_EQ_CTX("", actual, expected)
