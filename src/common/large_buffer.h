#pragma once
// Large buffers that are written once from end to end: a job's request body, its
// payload text and its decoded bytes (a 16 MiB job is 22 MB of Base64).
//
// Large blocks are mapped fresh for each use and returned when freed (see
// platform/allocator.h), and the first touch of fresh memory costs one page fault per
// 4 KiB page: thousands for such a buffer, about a tenth of a second on a virtual
// machine. Where the system offers it (Linux with transparent huge pages in "madvise"
// mode), the whole 2 MiB pages inside the buffer are backed by huge pages instead, a
// few faults in all. Elsewhere these calls only reserve.
//
// Thread safety: the functions keep no state.

#include <cstddef>
#include <string>

namespace plovex {

// Asks for huge pages for the whole 2 MiB pages within [data, data + size), before
// they are first touched. Does nothing for buffers of a few MiB or less, or where the
// system has no such advice. Never fails: it is advice.
void AdviseHugePages(void* data, std::size_t size);

// Reserves room for `n` characters in `s` and advises huge pages for it (above).
void ReserveLarge(std::string* s, std::size_t n);

}  // namespace plovex
