// A failed allocation ends the process at once with one line that names the
// size, rather than unwinding through code that cannot cope with it.

#include "support/io.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

namespace {

// Formats into a stack buffer so the report itself needs no heap; 96 bytes hold the message with
// any 64-bit size.
[[noreturn]] void allocation_failed(std::size_t size) noexcept {
  char line[96];
  const int len = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  // write_all allocates nothing, which is what this path needs.
  if (len > 0) {
    (void)support::write_all(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(len)));
  }
  std::abort();
}

void* allocate(std::size_t size) noexcept {
  // A zero-size request gets one byte, so it still yields a distinct pointer to free later.
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (!p) allocation_failed(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
  if (size == 0) size = 1;
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment: 10 bytes at alignment 64
  // become 64. The report still names the size asked for.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (!p) allocation_failed(size);
  return p;
}

}  // namespace

// None of these throws or returns null: every failure ends in allocation_failed, the nothrow forms
// included.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
// Memory from both malloc and aligned_alloc is released with free, so every delete form ignores
// its size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
