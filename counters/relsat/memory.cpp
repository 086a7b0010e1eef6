// The end of a run that the system refuses memory, whoever asked for it.
//
// BuDDy leaves some of its allocations unchecked (the arrays of
// bdd_setvarnum, the nodes of its block tree) and writes through whatever
// malloc gave; GMP aborts on a refusal; operator new throws. Under an
// address-space limit any of them can be the first to be refused, and each
// ended the run differently (SIGSEGV, SIGFPE, SIGABRT). So the program's own
// malloc, calloc and realloc, which the libraries' calls reach too, turn a
// refusal into the one out-of-memory end.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "counters/relsat/relsat.h"

void out_of_memory() {
  // Nothing of the report has been written yet (it is printed whole at the
  // end), so the line goes out by itself, without stdio's buffer.
  static const char text[] = "relsat: out of memory, no count\n";
  ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof text - 1);
  (void)ignored;
  ::_exit(RELSAT_NO_MEMORY);
}

namespace {

void* gmp_allocate(std::size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) out_of_memory();
  return p;
}

void* gmp_reallocate(void* old, std::size_t, std::size_t size) {
  void* p = std::realloc(old, size);
  if (p == nullptr) out_of_memory();
  return p;
}

void gmp_free(void* p, std::size_t) { std::free(p); }

}  // namespace

// A sanitizer brings its own allocator, which these must not bypass; its
// builds rely on the two hooks of guard_memory() alone.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);

void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  if (p == nullptr) out_of_memory();
  return p;
}

void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) out_of_memory();
  return p;
}

// realloc(p, 0) frees p and gives back no block: not a refusal.
void* realloc(void* old, std::size_t size) {
  void* p = __libc_realloc(old, size);
  if (p == nullptr && size != 0) out_of_memory();
  return p;
}
}
#endif

void guard_memory() {
  std::set_new_handler(out_of_memory);
  mp_set_memory_functions(gmp_allocate, gmp_reallocate, gmp_free);
}
