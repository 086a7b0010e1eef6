// Every heap allocation of the cachet program, C++ and GMP alike, goes
// through here and is counted, so that -m bounds the whole process: the
// cache gives way as the total nears the bound (see ComponentCache), and an
// allocation that would pass it, or that the system refuses, ends the
// process through the handler that main installs. Nothing here throws:
// an exhausted heap is an end, never an exception through the search or GMP.
#include "counters/cachet/allocator.h"

#include <gmp.h>
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "counters/cachet/heap.h"

namespace cachet::heap {

namespace {

std::size_t limit = static_cast<std::size_t>(-1);
void (*exhausted)(bool refused) = nullptr;

[[noreturn]] void give_up(bool refused) {
  if (exhausted) exhausted(refused);
  std::abort();
}

void* take(void* p) {
  if (!p) give_up(true);
  const std::size_t size = malloc_usable_size(p);
  if (bytes_in_use.fetch_add(size, std::memory_order_relaxed) + size > limit) give_up(false);
  return p;
}

void release(void* p) {
  if (!p) return;
  bytes_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* gmp_alloc(std::size_t size) { return take(std::malloc(size)); }

void* gmp_realloc(void* p, std::size_t, std::size_t size) {
  const std::size_t before = malloc_usable_size(p);
  void* q = std::realloc(p, size);
  if (!q) give_up(true);
  bytes_in_use.fetch_sub(before, std::memory_order_relaxed);
  return take(q);
}

void gmp_free(void* p, std::size_t) { release(p); }

void* aligned(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  return take(std::aligned_alloc(a, (size + a - 1) / a * a));
}

}  // namespace

void bound(std::size_t bytes, void (*on_exhausted)(bool refused)) {
  limit = bytes;
  exhausted = on_exhausted;
  mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
}

}  // namespace cachet::heap

using cachet::heap::aligned;
using cachet::heap::release;
using cachet::heap::take;

void* operator new(std::size_t size) { return take(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size) { return take(std::malloc(size ? size : 1)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return take(std::malloc(size ? size : 1));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return take(std::malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t align) { return aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return aligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
