// The allocation hook: malloc, calloc, realloc and the aligned forms are defined here and
// forward to glibc's own entry points, counting on threads that asked for it. Defined in the
// executable, they take the place of the C library's for every shared object as well.
#include "alloc_hook.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

thread_local bool t_counting = false;
thread_local std::uint64_t t_count = 0;
bool g_seen = false;

inline void note() {
  g_seen = true;
  if (t_counting) ++t_count;
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}

void* calloc(std::size_t count, std::size_t n) {
  note();
  return __libc_calloc(count, n);
}

void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}

void* memalign(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  note();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void free(void* p) {
  __libc_free(p);
}

}  // extern "C"

namespace vxbench {

void alloc_count_begin() {
  t_count = 0;
  t_counting = true;
}

std::uint64_t alloc_count_end() {
  t_counting = false;
  return t_count;
}

bool alloc_hook_active() {
  return g_seen;
}

}  // namespace vxbench
