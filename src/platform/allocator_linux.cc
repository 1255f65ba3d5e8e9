// glibc's malloc: fixed mmap and trim thresholds (setting them turns off their
// growth), so blocks of 256 KiB and more are mapped on their own and unmapped when
// freed, and free memory at the top of a heap goes back to the system past 1 MiB.

#include <malloc.h>

#include "platform/allocator.h"

namespace plovex::platform {

void TuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace plovex::platform
