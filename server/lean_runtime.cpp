// Our own versions of two pieces of the static C++ runtime, so that the linker leaves out
// libstdc++'s: its verbose terminate handler brings the demangler, and its std::__throw_*
// helpers bring the standard exception classes with their string messages.
// Nothing in the DLL catches a particular library exception: the exports' guard turns
// std::bad_alloc into E_OUTOFMEMORY and anything else into E_UNEXPECTED, and so it still does.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

namespace {

// Stands for the library's logic_error and runtime_error families.
class LibraryError : public std::exception {
 public:
  explicit LibraryError(const char* what) noexcept : m_what(what ? what : "library error") {}
  const char* what() const noexcept override { return m_what; }

 private:
  const char* m_what;
};

}  // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  std::fputs("terminate called\n", stderr);
  std::abort();
}

}  // namespace __gnu_cxx

// libstdc++ keeps all of these in one object: a missing one would bring it back, and with it
// duplicate definitions.
namespace std {

void __throw_bad_alloc() {
  throw std::bad_alloc();
}
void __throw_bad_array_new_length() {
  throw std::bad_array_new_length();
}
void __throw_bad_cast() {
  throw std::bad_cast();
}
void __throw_bad_typeid() {
  throw std::bad_typeid();
}
void __throw_bad_exception() {
  throw std::bad_exception();
}
void __throw_logic_error(const char* s) {
  throw LibraryError(s);
}
void __throw_domain_error(const char* s) {
  throw LibraryError(s);
}
void __throw_invalid_argument(const char* s) {
  throw LibraryError(s);
}
void __throw_length_error(const char* s) {
  throw LibraryError(s);
}
void __throw_out_of_range(const char* s) {
  throw LibraryError(s);
}
void __throw_out_of_range_fmt(const char* s, ...) {
  throw LibraryError(s);
}
void __throw_runtime_error(const char* s) {
  throw LibraryError(s);
}
void __throw_range_error(const char* s) {
  throw LibraryError(s);
}
void __throw_overflow_error(const char* s) {
  throw LibraryError(s);
}
void __throw_underflow_error(const char* s) {
  throw LibraryError(s);
}

}  // namespace std
