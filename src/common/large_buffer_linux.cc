// Linux: madvise(MADV_HUGEPAGE) on the 2 MiB-aligned part of the buffer.

#include <sys/mman.h>

#include <cstdint>

#include "common/large_buffer.h"

namespace plovex {
namespace {

constexpr std::uintptr_t kHugePage = 2u << 20;

}  // namespace

void AdviseHugePages(void* data, std::size_t size) {
  // Below two huge pages, at most one whole one fits: not worth a system call.
  if (data == nullptr || size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last <= first) return;
  // Fails only where huge pages are off or unsupported: the buffer then uses small ones.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void ReserveLarge(std::string* s, std::size_t n) {
  if (n <= s->capacity()) return;
  // The advice must come before the first touch, so what `s` holds is copied only
  // once the new room has it.
  std::string room;
  room.reserve(n);
  AdviseHugePages(room.data(), room.capacity());
  room.append(*s);
  s->swap(room);
}

}  // namespace plovex
