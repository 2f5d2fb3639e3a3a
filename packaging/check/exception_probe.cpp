// A DLL of one export, built by the packages suite with the server's flags, once with each of
// the constructs below and once with none, so that the suite sees scripts/check_exception_free.sh
// tell a DLL that brings the runtime's exception support from one that does not.
#if defined(VX_PROBE_STRING)
#include <string>
#endif

extern "C" __declspec(dllexport) int probe(int n) {
#if defined(VX_PROBE_GUARDED_STATIC)
  static const int first = [n] { return n * 3; }();
  return first + n;
#elif defined(VX_PROBE_STRING)
  return static_cast<int>(std::string(static_cast<unsigned>(n), 'x').size());
#else
  return n + 1;
#endif
}
